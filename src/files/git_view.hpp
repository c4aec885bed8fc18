#pragma once
// The code view's git commands: the repository's state, the changed files, a file as committed,
// throwing one file's changes away, the basic actions and cloning. Every git call carries the desk's
// fixed settings, hooks off and a deadline.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "runner/workspace.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::files {

// git in the project folder; its output, or the failure text ("Project folder not found" without one).
Result<std::string> git_in_project(app::AppState& state, std::string_view team, const std::vector<std::string>& args,
                                   uint64_t deadline_s);
// Where a canonical folder stands in git: the canonical top folder of the repository that holds it
// (none outside one), and whether that is the folder itself.
struct RepositoryTop {
  std::optional<std::string> top;
  bool own = false;
};
RepositoryTop repository_top(app::AppState& state, const std::string& folder);
// git --literal-pathspecs with standard output byte for byte; the failure is standard error.
Result<std::string> git_capture(app::AppState& state, const std::filesystem::path& folder,
                                const std::vector<std::string>& args, uint64_t deadline_s = 60);
// A path relative to the project folder: not empty, no leading "/", no "\", no empty or ".." part.
Result<void> check_git_path(std::string_view path);
// Moves a file or folder to the desktop's trash.
Result<void> send_to_trash(app::AppState& state, const std::filesystem::path& path);

// The rows of `git status --porcelain=v1 -z -uall` output: {path, status, staged}.
Json parse_porcelain_z(std::string_view output);
// The folder name git clone would make of the address; "project" when none is left.
std::string clone_folder_name(std::string_view url);

Json git_info(app::AppState& state, std::string_view team);
Result<Json> git_changes(app::AppState& state, std::string_view team);
Result<std::string> git_head_file(app::AppState& state, std::string_view team, std::string_view path);
Result<void> git_discard(app::AppState& state, std::string_view team, std::string_view path);
// A commit without a name and e-mail git would take is refused with a text that starts with
// `no_identity_prefix`: the page asks for them (the "identity" action) and commits again.
inline constexpr std::string_view no_identity_prefix = "NO_IDENTITY: ";
Result<std::string> git_action(app::AppState& state, std::string_view team, std::string_view action,
                               const std::string& a, const std::string& b);
Result<std::string> git_clone(app::AppState& state, std::string_view url, std::string_view parent);

}  // namespace molvane::files
