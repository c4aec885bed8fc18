#pragma once
// Separate workspaces: a member's git worktree under <data>/worktrees/<team>/<slug> on its own
// branch molvane/<slug>, switched on and off, readied, its leftover work committed; and the owner's
// worktree commands (status rows, a branch's diff).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::files {

enum class Workspace { off, on };
// What switching off does with a repository of the member's own whose commits are on no remote:
// refuses (naming it), or moves it to the Trash with the rest once the owner has said yes.
enum class Unpushed { refuse, to_trash };

// Switches the member's separate workspace; the success text, or why not. Switching off is refused
// while the member works; it commits leftover work first and keeps the workspace when that work
// cannot be saved; what git does not track there goes to the Trash as one folder the text names.
Result<std::string> set_separate_workspace(app::AppState& state, std::string_view team, std::string_view member,
                                           Workspace wished, Unpushed unpushed = Unpushed::refuse);

// Copies the project's untracked copy-list files into a new worktree, kept out of every commit made
// there, and runs its setup command; the report, or none.
std::optional<std::string> prepare_worktree(app::AppState& state, const config::Team& team,
                                            const std::filesystem::path& project_folder,
                                            const std::filesystem::path& worktree);

// A relative path of plain names only (no "..", root, drive, ":" or "~").
bool is_safe_relative_path(std::string_view text);

// Commits what the member left in its workspace under its own name, hooks off; logs the outcome.
// Repositories the member made inside are left out; a commit the secret scan finds anything in is
// not made. False when work is left that could not be committed.
bool commit_member_work(app::AppState& state, std::string_view team, const config::Agent& member,
                        std::string_view message);

// "{name} → `{branch}`" for every other member, in order.
std::vector<std::string> other_member_branches(const std::vector<config::Agent>& members, const config::Agent& current);

// The committer address of a member's commits.
std::string member_email(const config::Agent& member);

// rev-list --count of the range, 0 for anything that does not read as a number.
uint64_t count_commits(app::AppState& state, const std::filesystem::path& folder, std::string_view range);
// An unsigned decimal with an optional leading "+"; 0 for anything else or an overflow.
uint64_t read_count(std::string_view text);

// {base, members: [rows]}, or [] for an unknown project or folder.
Json worktree_status(app::AppState& state, std::string_view team);
// The member branch's diff against the base, at most 300,000 characters.
Result<std::string> worktree_diff(app::AppState& state, std::string_view team, std::string_view member);

}  // namespace molvane::files
