#pragma once
// The path rules the access guard and the shell analysis share: canonical paths whose tail may not
// exist yet, tool path arguments made absolute, and where a member may write without asking.
// Nothing here keeps state or fails.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace molvane::bridge {

namespace fs = std::filesystem;

// The absolute canonical form of `path` with links followed; names at the end that do not exist yet
// are kept as given. `path` unchanged when nothing of it resolves.
fs::path resolve_path(const fs::path& path);

// A tool's path argument (or a shell word) as a resolved absolute path: "~" and "~/…" from `home`,
// anything else from `working` (an absolute text replaces it). Each ".." is applied to the folder as
// the file system has it, after the links before it are followed, so "link/../x" lands where the
// system would really put it.
fs::path normalise_tool_path(std::string_view text, const fs::path& working, const fs::path& home);

// The components of `path` below `root`, compared component by component; none when `path` is not
// `root` or below it (an empty list when it is `root` itself).
std::optional<std::vector<std::string>> components_below(const fs::path& path, const fs::path& root);
// True when `path` is `root` or lies below it.
bool path_within(const fs::path& path, const fs::path& root);

// The allowed roots, each resolved: the project folder and the member's own folder (each when not
// blank), then the system's temporary folder.
std::vector<fs::path> allowed_roots(std::string_view project_folder, std::string_view member_folder);

// True when `path` lies in one of `private_folders` and not below a root that itself lies inside
// that folder (a member's own workspace under the data folder stays theirs; the rest of the data
// folder and the other members' workspaces stay private).
bool is_private_path(const fs::path& path, std::span<const fs::path> private_folders, std::span<const fs::path> roots);

// True when `path` lies below one of `roots` (not the root itself) and touches none of the protected
// project names (.git, .molvane, .claude, …); the agents' worktrees under .claude/worktrees are theirs.
bool is_writable_path(const fs::path& path, std::span<const fs::path> roots);

}  // namespace molvane::bridge
