#pragma once
// The runner's test state with the board's slots filled, a project of members and small helpers to
// read and write its board file.
#include <gtest/gtest.h>

// Records are built with designated initializers that name only the fields a test cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/commands.hpp"
#include "board/services.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/runner_fixture.hpp"
#include "runner/state.hpp"

namespace molvane::board::testing {

inline const fs::path fakes_dir = fs::path(MOLVANE_SOURCE_DIR) / "tests" / "fakes";

class BoardTest : public runner::testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    state->board_services = board_services;
    install_board_services(*state);
    apply_lang("en");
    state->tool_path.lock()->text = fakes_dir.string() + ":/usr/local/bin:/usr/bin:/bin";
    project = dir / "project";
    fs::create_directories(project);
  }

  // A project "p" with members a, b and c (names Ann, Bob, Cy), boss `boss` (may be empty).
  void add_project(const std::string& boss = "a", const std::string& team = "p") {
    auto cfg = state->config.lock();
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
    auto cfg = state->config.lock();
    f(*config::find_team(cfg->teams, team));
  }

  fs::path board_file(const std::string& team = "p") { return dir / "boards" / (team + ".json"); }
  Board board(const std::string& team = "p") { return load_board(state->data_dir, team); }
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

  size_t board_events() { return recorder.payloads("board").size(); }

  std::shared_ptr<Services> board_services = std::make_shared<Services>();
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
