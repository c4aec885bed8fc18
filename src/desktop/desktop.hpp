#pragma once
// The page's desktop conveniences (showing a file in the file manager, checking a local preview
// address, the theme, the test-copy flag, speech) and the rows of every command of the desktop
// helpers: statistics, menu, checks, reports, project context and these.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "browser/browser.hpp"
#include "browser/url.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::desktop {

using app::AppState;

// The rows of sys_stats, shortcuts, set_shortcut, import_claude_mcp, check_tools,
// csp_report, export_history, open_report, open_notices, sample_folder, project_context,
// template_place, check_project_folder, make_project_folder, perm_folders, set_theme, is_test_copy,
// reveal_file, preview_up and speak.
std::vector<app::CommandRow> desktop_command_rows();

// ---- the desktop -------------------------------------------------------------------------------
// Shows the file selected in the file manager (FileManager1 over D-Bus, else the default program of
// its folder). Does not wait for the file manager. The error is the system's text.
Result<void> reveal_in_file_manager(const std::filesystem::path& path);
// Opens the path with the desktop's default program for its type.
Result<void> open_with_default_program(const std::filesystem::path& path);

Result<Json> reveal_file(AppState& state, std::string_view team, std::string_view path);

// The browser area's rules for a page of this machine and for a preview that answers.
using browser::url_answers;
using molvane::is_local_web_url;
// Non-local addresses and plain text answer true without touching the network.
bool preview_up(std::string_view url);

// Takes 1 to 20 letters a-z; saves only when the value changed.
void set_theme(AppState& state, std::string_view theme);
// MOLVANE_DATA_DIR named this run's data folder (as the run mode read it at start).
bool is_test_copy(AppState& state);

}  // namespace molvane::desktop
