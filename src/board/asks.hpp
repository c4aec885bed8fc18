#pragma once
// What the board asks the areas above it (coordination, provider accounts, the browser, separate
// workspaces and merges) and what it tells them (pull requests). The desk answers and subscribes
// once, in its wiring; each default is the answer of an area that is not there.
#include <cstdint>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "core/event_list.hpp"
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

class Asks {
 public:
  virtual ~Asks() = default;
  // {provider word: [{id, efforts}, …]}. {} by default: no catalogue, so no model is refused as unknown.
  virtual Json model_catalogue(app::AppState& state) const;
  // Whether the project is in the middle of a pause hand-over. Never by default.
  virtual bool handover_in_progress(app::AppState& state, const std::string& team) const;
  // Runs the project's check command for a member; none when there is no verdict. By default the
  // board runs the command itself through the platform runner with a deadline.
  virtual std::optional<ChecksVerdict> run_project_checks(app::AppState& state, const config::Team& team,
                                                          const std::string& member) const;
  // Whether a Chromium browser is installed. None is by default.
  virtual bool find_browser() const;
  // Whether the member kept a browser picture at or after the moment (Unix ms). Never by default.
  virtual bool took_screenshot_since(app::AppState& state, const std::string& team, const std::string& member,
                                     uint64_t since) const;
  // Switches a member's separate workspace (its own branch and worktree); the report or why not.
  // By default there are none, so no task can be tried several ways.
  virtual Result<std::string> set_separate_workspace(app::AppState& state, const std::string& team,
                                                     const std::string& member, WorkspaceSwitch wished) const;
  // Merges a member's branch into the project folder's branch, without gates; the merge report or
  // why not. By default merging is not available, so no attempt can be picked.
  virtual Result<std::string> merge_member_branch(app::AppState& state, const std::string& team,
                                                  const std::string& member) const;
  // A restore point of the project folder before a merge writes into it (`meta` its record): its id,
  // none when the project keeps no points, or why it could not be taken. None by default: there are
  // no restore points.
  virtual Result<std::optional<std::string>> point_before_merge(app::AppState& state, const std::string& team,
                                                                const Json& meta) const;
};

// A member finished a board task: its pull request may be opened. Told on a thread of the board's.
struct TaskFinished {
  std::string team;
  std::string member;
  uint32_t task = 0;
};
class Events : public EventList<app::AppState, TaskFinished> {};

// The state's board asks; unanswered ones when it holds none.
const Asks& asks_of(app::AppState& state);

}  // namespace molvane::board
