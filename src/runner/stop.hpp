#pragma once
// The owner's switches over the runner: stop one member now, pause a project (no new turns), hold
// every new turn for an update, and the exit hook that stops every member when the desk ends.
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "core/result.hpp"

namespace molvane::runner {

// The compact JSON-RPC line (with its line feed) that interrupts an app-server turn.
std::string codex_interrupt_line(std::string_view thread_id, std::string_view turn_id);

// Drops every waiting message of the member and saves pending.json (also when nothing was there).
void clear_queue(app::AppState& state, std::string_view team, std::string_view agent);
// Stops the member's turn under way: drops its batch, marks the stop, denies its approvals, skips
// the questions it asked itself (told as MemberStopped), interrupts a Codex app-server turn and ends
// its process tree.
// Logs nothing itself: the worker logs the stop when the killed turn ends. Call without locks.
void stop_member(app::AppState& state, std::string_view team, std::string_view agent) EXCLUDES(facts_of(state).config);
// A member that leaves: queue dropped, turn stopped, browser session closed.
void drop_member(app::AppState& state, std::string_view team, std::string_view agent);

// Pauses (no new turns) or resumes (kicks every member, then the work-until-done check) a project,
// and logs it. Repeating either does the steps again.
enum class Paused { no, yes };
void set_team_paused(app::AppState& state, std::string_view team, Paused paused);
// The ids of the paused projects.
std::vector<std::string> paused_teams(app::AppState& state);
// Sets or clears the hold on new turns; clearing a set hold kicks every member of every project.
enum class Hold { off, on };
void update_when_idle(app::AppState& state, Hold hold);
// Whether new turns are held now (the page's settings show it after a reload).
bool turns_held(app::AppState& state);
// Kicks every member of every project (no work-until-done check).
void kick_every_member(app::AppState& state);
// The exit hook: saves pending.json once more, sets closing, cancels the pending approvals, then
// ends every running turn's process tree. Batches and queues stay as they are so the next start resumes them.
void stop_all_members(app::AppState& state);
// Whether a project's work-until-done round must wait (paused, approvals or questions open, the
// member gone, or its account parked).
bool team_waiting(app::AppState& state, std::string_view team, std::string_view agent);

// The rows of stop_agent, set_paused and update_when_idle.
std::vector<app::CommandRow> stop_command_rows();

}  // namespace molvane::runner
