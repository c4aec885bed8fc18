#pragma once
// Trying a task several ways: one temporary attempt member per candidate, each on a branch and in
// a worktree of its own; their reports through the tasks tool; the judging once they are quiet;
// and the pick that merges the winner, closes the task and clears the attempt members away.
// A task's pick and judging run under its claim (PickClaim), one at a time; the configuration lock
// and the board's store lock are taken and released inside, and no lock is held while git, the
// checks, the scan, the merge, an emit or a save run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "board/board.hpp"
#include "config/config.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::board {

// ---- starting

// None when the folder is a git repository with a first commit, else the refusal text.
std::optional<std::string> several_ways_git_check(app::AppState& state, const std::string& folder);
// Starts a task whose several-ways record is not started yet; every outcome is told through the
// board, messages and the log. Call with no lock held.
void try_several_ways(app::AppState& state, const std::string& team, uint32_t task);
// Start-up, on a thread of its own: attempt members no undecided set names are removed (a set-up cut
// short, or a pick whose clearing was), a set claimed whose attempts were never stored goes back to
// "todo" and is started again, and every set whose attempts are all in and nobody was asked is
// judged once its members are quiet; a set the boss was asked about is asked again (the question did
// not outlive the restart). A task whose claim someone holds is left alone.
void resume_several_ways(app::AppState& state);
// The start message of attempt `index` (from 0) of `count` at the task.
std::string attempt_start_text(const std::vector<Task>& tasks, const Task& task, size_t index, size_t count);
// Blocks the task with the reason and tells the boss without waking it.
void give_up_several_ways(app::AppState& state, const std::string& team, uint32_t task, const std::string& reason);
// One "working" attempt per member, in the same order.
std::vector<Attempt> attempts_from_members(const std::vector<config::Agent>& members);
// Stores the attempts on the task and sets it doing.
Result<void> start_attempts(app::AppState& state, const std::string& team, uint32_t task,
                            const std::vector<Attempt>& attempts);
// Stops and removes the attempt members and their worktrees; only the winner's branch is deleted.
void remove_attempt_members(app::AppState& state, const std::string& team, const std::vector<config::Agent>& members,
                            const std::optional<std::string>& winner);
// "Claude · opus · high", empty parts left out.
std::string attempt_label(const Attempt& attempt);
// "Mia-t12-1 (Claude · opus · high)" per member.
std::vector<std::string> attempt_roster(const std::vector<config::Agent>& members);
// The tool's update with `best`: sets the candidates (and `ask`) of a todo task that has an
// assignee; that assignee when the task was ready, else none.
Result<std::optional<std::string>> set_several_ways(app::AppState& state, const std::string& team, uint32_t task,
                                                    const Best& planned);

// ---- judging and picking

// The mark that a several-ways task is being picked or judged (board/state.hpp's `picking`): set and
// tested under that table's lock only, held for the whole pick with no lock held. `held()` is false
// when someone else holds it.
class PickClaim {
 public:
  PickClaim(app::AppState& state, std::string team, uint32_t task);
  ~PickClaim();
  PickClaim(const PickClaim&) = delete;
  PickClaim& operator=(const PickClaim&) = delete;
  bool held() const { return held_; }

 private:
  app::AppState& state_;
  std::pair<std::string, uint32_t> key_;
  bool held_;
};

// Thread body: waits (500 ms at a time, at most 30 minutes, on the state's clock) until no attempt
// member runs a turn, then judges under the task's claim; none when a pick holds it. A stop ends it
// without judging.
// `again` judges a set already asked about, as the start-up does when the boss's question was lost.
enum class Judging { first, again };
void judge_when_quiet(app::AppState& state, const std::string& team, uint32_t task, std::stop_token stop,
                      Judging judging = Judging::first);
// Gives up, lets the app pick the one attempt that made it, or asks the boss or the owner. Call
// under the task's claim.
void judge_attempts(app::AppState& state, const std::string& team, uint32_t task, Judging judging = Judging::first);
// Picks an attempt: merges its branch, marks the task done, removes the attempt members; the pick
// line and the merge report. `picker` is "you", "app" or "boss". Call under the task's claim.
Result<std::string> pick_attempt(app::AppState& state, const std::string& team, uint32_t task,
                                 const std::string& attempt, const std::string& why, const std::string& picker);
// pick_attempt under the task's claim: the boss's and the owner's picks. While another pick or the
// judging holds the claim it is refused as decided already.
Result<std::string> pick_attempt_locked(app::AppState& state, const std::string& team, uint32_t task,
                                        const std::string& attempt, const std::string& why, const std::string& picker);
// The board write of a pick, handing out what it makes ready.
Result<void> apply_pick(app::AppState& state, const std::string& team, uint32_t task, const std::string& winner,
                        const std::string& checks, const std::string& why, const std::string& picker,
                        const std::string& pick_line);
// The project's members that are the agents of the attempts, in attempt order.
std::vector<config::Agent> attempt_members_of(const config::Team& team, const std::vector<Attempt>& attempts);

// ---- reports

// An attempt member's update of its task: checks, the diff's size, the record, and the judging once
// no attempt works any more. The text is the answer; an error is a refusal.
Result<std::string> report_attempt(app::AppState& state, const std::string& team, const std::string& caller,
                                   uint32_t task, const std::string& status, const std::string& note);

struct AttemptReport {
  bool checks_failed = false;
  std::string state;
  std::string checks;  // empty: left as it was
  std::string note;
  std::string stat;
};
// Records a report on the caller's attempt; whether the attempt is now out of the comparison.
Result<bool> record_attempt_report(app::AppState& state, const std::string& team, uint32_t task,
                                   const std::string& agent, const AttemptReport& report);
size_t count_working_attempts(const Best& best);

// The row of the page's best_pick.
std::vector<app::CommandRow> best_command_rows();

}  // namespace molvane::board
