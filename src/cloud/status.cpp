/*
 * Builds the JSON picture of the desk from the settings, the runner, the boards and the open
 * questions. The config is copied first, then each project is looked up by id, so the parts are
 * read one after another and not at a single instant.
 */
#include <algorithm>

#include "app/state.hpp"
#include "board/board.hpp"
#include "cloud/remote.hpp"
#include "coord/ask.hpp"
#include "runner/approvals.hpp"
#include "runner/status.hpp"
#include "runner/stop.hpp"

namespace molvane::cloud {

Json status_snapshot(app::AppState& state) {
  struct Project {
    std::string id;
    std::string name;
    std::vector<std::string> members;
  };
  std::vector<Project> projects;
  {
    // The lock lives only in this block; the copied ids and names let the runner and board calls
    // below run without holding it.
    auto cfg = state.config.lock();
    for (const auto& t : cfg->teams) {
      Project p{t.id, t.name, {}};
      for (const auto& a : t.agents) p.members.push_back(a.id);
      projects.push_back(std::move(p));
    }
  }
  // Fetched once, so that one list decides the pause flag of each project.
  const auto paused = runner::paused_teams(state);
  Json list = Json::array();
  for (const auto& p : projects) {
    Json members = Json::array();
    for (const auto& m : p.members) members.push_back(Json{{"running", runner::member_running(state, p.id, m)}});
    const board::Board b = board::current_board(state, p.id);
    const auto done = std::ranges::count_if(b.tasks, [](const board::Task& t) { return t.status == "done"; });
    list.push_back(Json{{"name", p.name},
                        {"paused", std::ranges::find(paused, p.id) != paused.end()},
                        {"members", std::move(members)},
                        {"board", {{"done", done}, {"all", b.tasks.size()}}}});
  }
  return Json{{"projects", std::move(list)},
              {"approvals", runner::list_approvals(state)},
              {"questions", coord::pending_questions(state)}};
}

}  // namespace molvane::cloud
