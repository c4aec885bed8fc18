#pragma once
// Review of a task that a member calls finished: the diff of its work for the security gate, the
// project's checks, applying the change together with the checks' outcome, the notices that
// follow, and which proof entries a task may carry.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/asks.hpp"
#include "board/rules.hpp"
#include "bridge/security.hpp"
#include "config/config.hpp"
#include "frame/process.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::board {

enum class Outcome { none, passed, failed };

// Whether the secret scan leaves a path out (lock files, build output, …).
using ScanExempt = std::function<bool(std::string_view relative_path)>;

// Runs an outside program through the state's launcher with the tool PATH and the fixed tool
// settings.
RunResult run_tool(app::AppState& state, RunOptions run);
// git -C folder <args> with the desk's fixed settings, hooks off and a deadline; its standard
// output when it ended with 0, none otherwise.
std::optional<std::string> git_stdout(app::AppState& state, const fs::path& folder,
                                      const std::vector<std::string>& args);
// What the security gate reads of a folder's work.
enum class Untracked { scan, skip };
struct GateSources {
  // What `git diff` compares, each read whole as text (no textconv, no outside diff program, the
  // project's filters off): "HEAD" for the uncommitted work (the index when there is no commit
  // yet), "main...HEAD" for a branch's commits, "main...molvane/ann" for a branch not checked out.
  std::vector<std::string> diffs;
  // The files git neither tracks nor ignores, every byte of each, never through a link.
  Untracked untracked = Untracked::scan;
};
// What the gate found, and what it could not read whole ("name (why)"); it passes only with both
// empty.
struct GateScan {
  std::vector<bridge::SecretFinding> findings;
  std::vector<std::string> unscanned;
  bool passes() const { return findings.empty() && unscanned.empty(); }
  size_t count() const { return findings.size() + unscanned.size(); }
};
// The security gate's scan of the work in `folder` (a repository's work tree); callable before a
// commit (sources {"HEAD"} with the untracked files) or a merge (sources {"base...branch"}). Exempt
// paths' content is left out. Untracked content is read in bounded pieces up to a total budget;
// what lies past it is reported as unscanned.
GateScan scan_work_for_secrets(app::AppState& state, const fs::path& folder, const GateSources& sources,
                               const ScanExempt& exempt = bridge::is_scan_exempt);
// The refusal an agent reads for a scan that does not pass.
std::string gate_refusal(const GateScan& scan);
// The member's own folder when set, else the project folder.
fs::path member_work_folder(const std::string& project_cwd, const config::Agent* member);
// The proof entries that are neither an https (or local http) link nor an existing file inside the
// project, as given and in their order.
std::vector<std::string> unusable_proofs(const std::vector<std::string>& proof, const std::optional<std::string>& root);
// The model and effort joined by a blank, trimmed.
std::string member_model_text(const config::Agent& member);
// The last line whose trimmed form is not empty; empty when there is none.
std::string last_nonblank_line(std::string_view text);

// The gate's refusal for the work of the review's member, after logging its "info" event; none when
// the gate is off or finds nothing.
std::optional<std::string> security_gate_step(app::AppState& state, const config::Team& team, const Caller& caller,
                                              uint32_t task);
// The same for the work of a given member, its event logged for `agent`.
std::optional<std::string> security_gate_for_member(app::AppState& state, const config::Team& team,
                                                    const std::string& member_id, const std::string& agent,
                                                    uint32_t task);
// The project's checks for the review's member; none when there is no verdict.
std::optional<ChecksVerdict> checks_step(app::AppState& state, const config::Team& team, const Caller& caller,
                                         uint32_t task);
// Runs the check command itself: /bin/sh -c in the member's folder with a deadline, logging that it
// runs; none when the command is blank.
std::optional<ChecksVerdict> run_checks_directly(app::AppState& state, const config::Team& team,
                                                 const std::string& member);

// Applies the change under the project's store lock and records the outcome; the task's new failure count
// when the outcome is failed, else 0.
Result<uint32_t> apply_task_update_with_checks(app::AppState& state, const std::string& team, const Caller& caller,
                                               uint32_t task, const TaskFields& fields, Outcome outcome);
// " · your next task T… can start …" for a member that finished a task and has a ready one; empty
// otherwise.
std::string next_task_notice(app::AppState& state, const std::string& team, const Caller& caller, uint32_t task);

}  // namespace molvane::board
