#pragma once
// The member's working folder and its separate workspace: a git worktree under the data
// directory's worktrees folder on the branch molvane/<slug>, brought up to date with the base
// branch at the start of every turn that finds it clean.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "core/result.hpp"
#include "runner/asks_fwd.hpp"

namespace molvane::runner {

namespace fs = std::filesystem;

// What a git run gave: whether it ended with exit code 0, and its trimmed combined output (or the
// failure text).
struct CliOutput {
  bool ok = false;
  std::string output;
  bool cut = false;  // the program wrote more than its cap: `output` holds its first part
};

// The committer of the merges the desk makes on a member's behalf; never leaves the machine.
inline constexpr std::string_view merge_committer_email = "molvane@localhost";

// Runs git in `folder` with the fixed tool settings, the tool PATH of the state and the project's
// hooks switched off (core.hooksPath=/dev/null). Never throws; a timeout or a missing git is a
// failed run. A read (is_git_read) also runs with every filter driver off (git_filters_off).
CliOutput run_git(app::AppState& state, const fs::path& folder, const std::vector<std::string>& args,
                  uint64_t deadline_s);

// The settings that turn off every filter driver the folder's git configuration names (its clean,
// smudge and process commands blank, none required), so a read of the work runs none of the
// project's programs. Empty when none is configured.
std::vector<std::pair<std::string, std::string>> git_filters_off(app::AppState& state, const fs::path& folder);
// True for git arguments (after any leading "-c"/"-C" pairs) whose subcommand only reads: status,
// diff, show, log, ls-files and the like. Writes (add, commit, merge, checkout) keep the filters the
// project's files rely on.
bool is_git_read(const std::vector<std::string>& args);
// The read's arguments with the project's external diff and textconv programs switched off where the
// subcommand would run them (diff, show, log).
std::vector<std::string> without_project_programs(std::vector<std::string> args);

// slug(name); slug(id) for a name without letters or digits, else "member".
std::string member_slug(const config::Agent& member);
// The branch of an isolated member: "molvane/" + member_slug.
std::string member_branch(const config::Agent& member);
// A worktree whose making was cut off (the desk killed during `git worktree add`) has no index: every
// file of its branch reads as deleted, and the member's next commit would delete them all. Its
// missing files are written from its branch; what is already there stays as it is.
void finish_cut_off_worktree(app::AppState& state, const fs::path& workspace);
// Why `member` may not be renamed to `name`: its own workspace's branch and folder carry its name.
// None when it has no workspace or the name keeps its branch.
std::optional<std::string> rename_refusal(const config::Agent& member, std::string_view name);
// The base branch of the project folder (git rev-parse --abbrev-ref HEAD), "main" when that fails
// or prints nothing.
std::string base_branch(app::AppState& state, const fs::path& project_folder);
// The default folder of a member's separate workspace: <data dir>/worktrees/<team id>/<slug>.
Result<fs::path> default_worktree_path(const fs::path& data_dir, std::string_view team, const config::Agent& member);

// Readies a freshly created workspace (copies the project's untracked worktree_copy files, runs its
// worktree_setup command); a text to show the owner, or none. Supplied by the project-files area.
using WorktreePreparer = std::function<std::optional<std::string>(
    app::AppState& state, const config::Team& team, const fs::path& project_folder, const fs::path& workspace)>;

// Adds the member's worktree at `workspace` on its branch (made from the project's HEAD when it
// does not exist yet) after pruning the entries of removed worktrees, then readies it with
// `prepare` and logs what that did. The error is the system's or git's text.
Result<void> add_member_worktree(app::AppState& state, const config::Team& team, const config::Agent& member,
                                 const fs::path& project_folder, const fs::path& workspace,
                                 const WorktreePreparer& prepare);

struct Workspace {
  std::string cwd;                  // the working folder of the turn
  std::optional<std::string> note;  // the workspace text for the turn message
};

// The working folder (the member's cwd, else the project's, else the home folder), created when
// missing (an "info" event says so); then, for an isolated member of a project whose folder is found,
// its worktree created when missing and merged with the base branch when it holds no uncommitted
// work. The error is the text that ends the turn: the working folder could not be created.
Result<Workspace> prepare_workspace(app::AppState& state, const config::Team& team, const config::Agent& turn_member,
                                    const Asks& asks = no_asks());

// Only the separate-workspace step (creation and merge) for a known project folder; the workspace
// text, or none.
std::optional<std::string> update_separate_workspace(app::AppState& state, const config::Team& team,
                                                     const config::Agent& turn_member, const fs::path& project_folder,
                                                     const Asks& asks = no_asks());

}  // namespace molvane::runner
