#pragma once
// The first phase of a turn: which model and effort the member runs on this time (the turn
// member), the board task it works on, and a copy of the settings for the launch.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/facts.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "runner/asks_fwd.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

namespace fs = std::filesystem;

// What a turn reads of a board task.
struct BoardTask {
  uint32_t id = 0;
  std::string title;
  std::string detail;
  std::string status;
  std::string assignee;
  std::string model;
  std::string model_ai;
  std::string effort;
  Json stored;  // the whole task as the board keeps it, for the board's own text of it
};

struct TurnSettings {
  config::Agent member;           // the turn member: the member with this turn's model and effort
  std::optional<BoardTask> task;  // the current board task
  config::Settings settings;      // copied under the configuration lock, for the launch
};

// Settles the turn member: records the current task in the member's run state, applies the task's
// model and effort, keeps an open Codex conversation on its model, lowers light tasks to "low",
// gives the boss "medium" and applies the project's effort cap. May save the configuration (the
// Codex conversation's model). Call with no lock of the state held.
TurnSettings turn_settings(app::AppState& state, const config::Team& team, const config::Agent& member,
                           const std::vector<Inbox>& batch, const Asks& asks = no_asks())
    EXCLUDES(facts_of(state).config);

// ---- pure steps, for tests and other callers

// 0 minimal … 5 max for the six effort words (trimmed, ASCII case ignored); none otherwise.
std::optional<int> effort_rank(std::string_view word);
// A task without its own effort whose title names light work and nothing heavy.
bool is_light_task(const BoardTask& task);
// The batch's board task numbers (not 0), in batch order.
std::vector<uint32_t> batch_tasks(const std::vector<Inbox>& batch);
// The task's own model and effort, when the task names the member's provider.
config::Agent apply_task_settings(config::Agent member, const std::optional<BoardTask>& task);
// The effort rules after the model is settled: light tasks at "low", the boss at "medium", the
// project's cap.
config::Agent apply_effort_rules(const config::Team& team, config::Agent member, const std::optional<BoardTask>& task);
// The effort after the project's cap: blank efforts of Claude and Codex members take the cap, higher
// ranks come down to it, anything else stays.
std::string capped_effort(std::string_view effort, std::string_view cap, config::Provider provider);

}  // namespace molvane::runner
