#pragma once
// The runner's test state with the board answering and listening to the runner as the desk wires it,
// the board's own asks answered by the test, a project of members and small helpers to read and
// write its board file.
#include <gtest/gtest.h>

// Records are built with designated initializers that name only the fields a test cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <string>
#include <vector>

#include "board/asks.hpp"
#include "board/board.hpp"
#include "board/commands.hpp"
#include "board/handout.hpp"
#include "board/tool.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/runner_fixture.hpp"
#include "runner/state.hpp"
#include "support/fake_app_asks.hpp"
#include "support/fake_board_asks.hpp"

namespace molvane::board::testing {

inline const fs::path fakes_dir = fs::path(MOLVANE_SOURCE_DIR) / "tests" / "fakes";

class BoardTest : public runner::testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    facts_of(*state).board_asks = board_asks;
    facts_of(*state).board_events = board_told;
    answer_for_the_board();
    apply_lang("en");
    facts_of(*state).tool_path.lock()->text = fakes_dir.string() + ":/usr/local/bin:/usr/bin:/bin";
    project = dir / "project";
    fs::create_directories(project);
  }

  // What the board answers and hears of the runner and the application state.
  void answer_for_the_board() {
    asks->answers.current_task = current_runner_task;
    asks->answers.board_tasks = [](const fs::path& data_dir, const std::string& team) {
      return std::optional(runner_tasks(data_dir, team));
    };
    asks->answers.render_board = render_runner_tasks;
    events->subscribe<runner::TaskUsage>(
        [](app::AppState& s, const runner::TaskUsage& e) { add_task_usage(s, e.team, e.task, e.tokens); });
    events->subscribe<runner::TurnEnded>(
        [](app::AppState& s, const runner::TurnEnded& e) { start_ready_tasks(s, e.team); });
    auto& app_asks = app::testing::fake_app_asks(*state);
    app_asks.answers.serve_tasks = serve_tasks;
    app_asks.answers.board_text = board_text;
  }

  // A project "p" with members a, b and c (names Ann, Bob, Cy), boss `boss` (may be empty).
  void add_project(const std::string& boss = "a", const std::string& team = "p") {
    auto cfg = facts_of(*state).config.lock();
    config::Team t = config::default_team();
    t.id = team;
    t.name = team;
    t.cwd = project.string();
    t.boss_id = boss;
    const std::vector<std::pair<std::string, std::string>> people = {{"a", "Ann"}, {"b", "Bob"}, {"c", "Cy"}};
    for (const auto& [id, name] : people) {
      config::Agent m = config::default_agent();
      m.id = id;
      m.name = name;
      t.agents.push_back(m);
    }
    cfg->teams.push_back(t);
  }

  template <typename F>
  void edit_team(F&& f, const std::string& team = "p") {
    auto cfg = facts_of(*state).config.lock();
    f(*config::find_team(cfg->teams, team));
  }

  fs::path board_file(const std::string& team = "p") { return dir / "boards" / (team + ".json"); }
  Board board(const std::string& team = "p") { return load_board(facts_of(*state).data_dir, team); }
  void store(const Board& b, const std::string& team = "p") { ASSERT_TRUE(save_board(dir, team, b, 1)); }

  // The queue of a member: the texts waiting for it.
  std::vector<runner::Inbox> queue_of(const std::string& member, const std::string& team = "p") {
    auto runs = runner::state_of(*state).runs.lock();
    auto it = runs->find(runner::member_key(team, member));
    if (it == runs->end()) return {};
    std::vector<runner::Inbox> out(it->second.queue.begin(), it->second.queue.end());
    out.insert(out.end(), it->second.batch.begin(), it->second.batch.end());
    return out;
  }

  // What told the page of the board: the whole board or what changed of it.
  size_t board_events() { return recorder.payloads("board").size() + recorder.payloads("board_change").size(); }

  std::shared_ptr<FakeBoardAsks> board_asks = std::make_shared<FakeBoardAsks>();
  std::shared_ptr<Events> board_told = std::make_shared<Events>();
  fs::path project;
};

inline Task make_task(uint32_t id, std::string status, std::string assignee = "", std::vector<uint32_t> deps = {}) {
  Task t;
  t.id = id;
  t.title = "task " + std::to_string(id);
  t.status = std::move(status);
  t.assignee = std::move(assignee);
  t.deps = std::move(deps);
  return t;
}

}  // namespace molvane::board::testing
