#pragma once
// The board's one services struct: its calls into the areas above it (coordination, provider
// accounts, pull requests, the browser, separate workspaces and merges). AppState holds one
// (board_services); the desk fills it. An empty slot turns its step off as each slot says.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::board {

// What the project's checks gave: whether they passed and the end of their output.
struct ChecksVerdict {
  bool passed = false;
  std::string output;
};

enum class WorkspaceSwitch { off, on };

struct Services {
  // {provider word: [{id, efforts}, …]}. Empty: no catalogue, so no model is refused as unknown.
  std::function<Json(app::AppState&)> model_catalogue;
  // Whether the project is in the middle of a pause hand-over. Empty: never.
  std::function<bool(const std::string& team)> handover_in_progress;
  // Runs the project's check command for a member; none when there is no verdict. Empty: the
  // board runs the command itself through the platform runner with a deadline.
  std::function<std::optional<ChecksVerdict>(app::AppState&, const config::Team& team, const std::string& member)>
      run_project_checks;
  // Opens the pull request of a finished task (on a thread of the board's). Empty: none is opened.
  std::function<void(app::AppState&, const std::string& team, const std::string& member, uint32_t task)>
      open_task_pull_request;
  // Whether a Chromium browser is installed. Empty: none is.
  std::function<bool()> find_browser;
  // Whether the member kept a browser picture at or after the moment (Unix ms). Empty: never.
  std::function<bool(app::AppState&, const std::string& team, const std::string& member, uint64_t since)>
      took_screenshot_since;
  // Switches a member's separate workspace (its own branch and worktree); the report or why not.
  // Empty: no task can be tried several ways.
  std::function<Result<std::string>(app::AppState&, const std::string& team, const std::string& member,
                                    WorkspaceSwitch wished)>
      set_separate_workspace;
  // Merges a member's branch into the project folder's branch, without gates; the merge report or
  // why not. Empty: no attempt can be picked.
  std::function<Result<std::string>(app::AppState&, const std::string& team, const std::string& member)>
      merge_member_branch;
};

// The state's board services; an empty set when it holds none.
const Services& services_of(app::AppState& state);

}  // namespace molvane::board
