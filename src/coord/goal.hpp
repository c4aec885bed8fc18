#pragma once
// Work-until-done: each project's Goal record (AppState::goals), goals.json, the round that nudges
// the boss when the team goes quiet, the goal report and goal check tools, and the count of held
// messages the boss sends on.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "coord/state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::coord {

// ---- state and goals.json ----------------------------------------------------------------------

// The compact text of goals.json: per project its six stored fields, in their order.
std::string goals_file_text(const std::map<std::string, coord::Goal>& goals);
// Reads goals.json text; a duplicate key, a wrong type or an out-of-range number refuses the whole.
Result<std::map<std::string, coord::Goal>> read_goals_text(std::string_view text);

// The project's record, inserted with defaults when absent. Hold the goals lock.
coord::Goal& goal_entry(std::map<std::string, coord::Goal>& goals, const std::string& team);

// Writes goals.json (one writer at a time, no lock held while it writes, the newest map last) and
// emits "goals".
void save_goals(app::AppState& state);
// Forgets the project's record and saves.
void clear_goal(app::AppState& state, const std::string& team);
// {project id: {on, max, state, rounds, note}} in the configuration's order.
Json goals_snapshot(app::AppState& state);
// Stops or marks the goal with a notice: the record, an info event, the owner told, saved.
void set_goal_state(app::AppState& state, const std::string& team, const std::string& title, const std::string& word,
                    const std::string& text);
// Reads goals.json at start-up, then starts a check for every project with work-until-done on.
void load_goals(app::AppState& state);

// The goal side of set_autopilot, after the switch and the limit were saved: forgets the round
// and, when switched on, starts the check.
void autopilot_changed(app::AppState& state, const std::string& team, bool on);

// Whether the boss may send held messages on now; a text refuses.
std::optional<std::string> count_held_release(app::AppState& state, const std::string& team, uint32_t limit);

// ---- pieces of the round -----------------------------------------------------------------------

// `updated` of the board's tasks that are "done" or "review", in board order.
std::vector<uint64_t> done_task_times(const Json& tasks);
// The tasks of the project's board as its store holds it, empty when there is none.
Json board_tasks(app::AppState& state, const std::string& team);
// Whether "msg", "tool" or "held" work was logged since the event counter stood at `since`.
bool work_since(app::AppState& state, const std::string& team, uint64_t since);
std::string round_prompt(uint32_t round, uint32_t max);
// The board cut to 41 lines for a nudge, two line breaks first; empty without a board.
std::string board_excerpt_of(std::string_view rendering);
std::string held_note(app::AppState& state, const std::string& team, uint32_t max_hops);

// ---- the round ---------------------------------------------------------------------------------

// Schedules one check of the project on a thread of its own; at most one at a time.
void start_goal_check(app::AppState& state, const std::string& team);
// The body of that thread: waits 4 s on the state's clock, then acts at most once.
void run_goal_check(app::AppState& state, const std::string& team, std::stop_token stop);

// ---- the goal tools ----------------------------------------------------------------------------

struct GoalLink {
  std::string label;
  std::string url;
};
std::vector<GoalLink> parse_links(const Json& links);
Json links_json(const std::vector<GoalLink>& links);
std::string decision_text(const std::string& note, const std::vector<GoalLink>& links);
// The checker's member id: a QA or tester first, then a reviewer; none without one. In a project
// without a boss the reporting member is left out.
std::optional<std::string> choose_checker(const config::Team& team, const std::string& reporter);
std::optional<std::string> choose_checker(const config::Team& team);
std::string checker_brief(const std::string& brief, const std::string& note, const std::vector<GoalLink>& links);

// /goal: "done" or "blocked" from the boss (any member when the project has none).
Result<std::string> report_goal(app::AppState& state, const std::string& team, const std::string& agent,
                                const std::string& status, const std::string& note, const Json& options,
                                const Json& links);
// /goal_check from the member asked to check.
Result<std::string> serve_goal_check(app::AppState& state, const std::string& team, const std::string& agent, bool pass,
                                     const std::string& note);

}  // namespace molvane::coord
