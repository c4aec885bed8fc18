#pragma once
// The owner's switches over the runner: stop one member now, pause a project (no new turns), hold
// every new turn for an update, and the exit hook that stops every member when the desk ends.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "core/result.hpp"

namespace molvane::runner {

// A member's running Codex app-server turn, as the agent back ends keep it.
struct CodexTurn {
  std::string thread_id;
  std::string turn_id;
  std::function<Result<void>(std::string_view line)> write_stdin;
};

// Seams to areas that land later (approvals, questions, the Codex app server, the browser bridge).
// Process-wide; an empty member skips its step.
struct StopServices {
  std::function<void(app::AppState&, const std::string& id, const std::string& decision, const std::string& note)>
      decide_approval;
  std::function<void(app::AppState&, const std::string& id)> mark_question_skipped;
  // The member's running app-server turn, looked up by registry key; none when there is none.
  std::function<std::optional<CodexTurn>(app::AppState&, const std::string& key)> codex_turn;
  std::function<void(const std::string& key)> close_browser_session;
};
StopServices stop_services();
void update_stop_services(const std::function<void(StopServices&)>& change);
void reset_stop_services();

// The compact JSON-RPC line (with its line feed) that interrupts an app-server turn.
std::string codex_interrupt_line(std::string_view thread_id, std::string_view turn_id);

// Drops every waiting message of the member and saves pending.json (also when nothing was there).
void clear_queue(app::AppState& state, std::string_view team, std::string_view agent);
// Stops the member's turn under way: drops its batch, marks the stop, denies its approvals, skips
// the questions it asked itself, interrupts a Codex app-server turn and ends its process tree.
// Logs nothing itself: the worker logs the stop when the killed turn ends. Call without locks.
void stop_member(app::AppState& state, std::string_view team, std::string_view agent);
// A member that leaves: queue dropped, turn stopped, browser session closed.
void drop_member(app::AppState& state, std::string_view team, std::string_view agent);

// Pauses (no new turns) or resumes (kicks every member, then the work-until-done check) a project,
// and logs it. Repeating either does the steps again.
void set_team_paused(app::AppState& state, std::string_view team, bool paused);
// The ids of the paused projects.
std::vector<std::string> paused_teams(app::AppState& state);
// Sets or clears the hold on new turns; clearing a set hold kicks every member of every project.
void update_when_idle(app::AppState& state, bool on);
// The exit hook: saves pending.json once more, sets closing, then ends every running turn's
// process tree. Batches and queues stay as they are so the next start resumes them.
void stop_all_members(app::AppState& state);
// Whether a project's work-until-done round must wait (paused, approvals or questions open, the
// member gone, or its account parked).
bool team_waiting(app::AppState& state, std::string_view team, std::string_view agent);

// Registers stop_agent, set_paused and update_when_idle with the dispatcher. Harmless to repeat.
void register_stop_commands();
// Fills the state's drop_member service slot.
void install_stop_services(app::AppState& state);

}  // namespace molvane::runner
