#pragma once
// Members' pull requests: the tracked table (prs.json), opening one from a member's branch, fixing and
// merging it, and the watcher that follows its checks and review comments.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "git/state.hpp"

namespace molvane::git {

// The tracked table under its lock, read from prs.json on the first lock of the process. A change is
// saved before the lock goes, so the file follows the table in order; no git or gh runs under it.
class PrsLock {
 public:
  explicit PrsLock(app::AppState& state);
  PrTable& operator*() { return lock_->table; }
  PrTable* operator->() { return &lock_->table; }

 private:
  Guarded<PrSlot>::Lock lock_;
};
PrsLock lock_prs(app::AppState& state);
// Writes the whole table to prs.json (through a .tmp, synced, and a rename); the caller holds the lock.
void save_prs(app::AppState& state, const PrTable& table);
// The same, giving the failure to a caller that must not go on without the record.
Result<void> write_prs(app::AppState& state, const PrTable& table);
std::string pr_key(std::string_view team, std::string_view member);
Tracked* find_pr(PrTable& table, std::string_view key);
std::optional<Tracked> tracked_pr(app::AppState& state, std::string_view team, std::string_view member);
// A moved or removed project's records go; nothing is written when it has none.
void forget_project_prs(app::AppState& state, std::string_view team);
// prs.json's text and its reader (none for anything malformed).
std::string prs_text(const PrTable& table);
std::optional<PrTable> read_prs_text(std::string_view text);

// What one project's sweep may spend: every gh and git call of it ends by the deadline (monotonic
// milliseconds; 0: none), and a stop asked for ends the running call at once. The page's commands
// pass none.
struct SweepBounds {
  int64_t deadline_ms = 0;
  std::stop_token stop{};
  // Past the deadline, or stopped: nothing more may start.
  bool over() const;
  // A call's own limit in seconds, cut to what is left (at least 1 while anything is).
  uint64_t limit(uint64_t own_s) const;
};

// gh pr view of the branch in the folder, as JSON; none when gh fails or prints no JSON.
std::optional<Json> view_pr(app::AppState& state, const std::string& folder, const std::string& branch,
                            const SweepBounds& bounds = {});
// Pushes the member's branch and opens (or adopts the open) pull request of it, then records and logs it.
Result<Tracked> open_member_pr(app::AppState& state, const std::string& team, const std::string& member,
                               const std::vector<uint32_t>& tasks);
// The board's opening for a task gone to review or done; a failure is logged.
void open_task_pr(app::AppState& state, const std::string& team, const std::string& member, uint32_t task);
// After a member's turn: pushes the branch of its tracked pull request, when it has one.
void push_pr_branch(app::AppState& state, const std::string& team, const std::string& member);

struct CheckSummary {
  std::string checks;  // "pass", "fail", "pending" or "none"
  std::vector<std::string> failing;
};
CheckSummary check_rollup(const Json& rollup);
// Hands the failed checks of the member's pull request to the member. The round is recorded (on the
// disk) before it goes, so a desk ended between the two never sends it twice; a round that cannot be
// recorded is not sent.
Result<std::string> pr_fix_round(app::AppState& state, const std::string& team, const std::string& member,
                                 const SweepBounds& bounds = {});
// What follows a merge: the record goes, the folder is pulled when clean, the log says so.
void pr_merged(app::AppState& state, const std::string& team, const std::string& member, const Tracked& before,
               const SweepBounds& bounds = {});
enum class WhenReady { no, yes };
Result<std::string> pr_merge(app::AppState& state, const std::string& team, const std::string& member, WhenReady when);
Json pr_state(app::AppState& state, const std::string& team);

// The review comments' message for the member: the new ones, numbered; an outsider's labelled. At
// most max_listed_comments of them and about max_comments_text_bytes, then a count of the rest.
inline constexpr size_t max_listed_comments = 30;
inline constexpr size_t max_comments_text_bytes = 48 * 1024;
std::string review_comments_text(uint64_t number, const std::vector<Json>& comments);
// Concatenated JSON arrays (gh api --paginate) as one list; none when the text is not that. Of a
// text `cut` short, the pages read whole before the cut stand.
enum class PagesCut { no, yes };
std::optional<std::vector<Json>> read_pages(std::string_view text, PagesCut cut = PagesCut::no);

struct SweepOptions {
  std::stop_token stop{};
  uint64_t project_deadline_s = 90;  // one project's whole share of a sweep
  size_t projects_at_once = 8;
};
// One sweep over every tracked pull request. Each project is swept apart, on a thread of its own
// (at most projects_at_once at a time) and within its deadline, so a gh that hangs on one project
// holds no other; the stop is looked at between records and ends running calls.
void pr_sweep_once(app::AppState& state, const SweepOptions& options = {});
// The watcher's body: a sweep every 120 seconds, the first 120 seconds after the start.
void watch_prs(app::AppState& state, std::stop_token stop);

std::vector<app::CommandRow> pr_command_rows();

}  // namespace molvane::git
