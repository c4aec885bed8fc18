// The team's status for the chat: every project in order, whether it is paused, its members and
// its board, and what waits for the owner.
#include <gtest/gtest.h>

#include "board/board.hpp"
#include "cloud/remote.hpp"
#include "config/config.hpp"
#include "runner/stop.hpp"
#include "support/test_copy.hpp"

using namespace molvane;

namespace {

class StatusSnapshot : public test_support::TestCopy {};

// Builds two projects that differ in members, pause and board, then compares the whole snapshot,
// so a field added to it or a changed order fails here.
TEST_F(StatusSnapshot, GivesEachProjectsPauseMembersAndBoard) {
  load_copy("molvane-status");
  {
    // The block ends the lock before the pause and the board change, which work on the same state.
    auto cfg = state->config.lock();
    for (std::string id : {"shop", "blog"}) {
      config::Team t = config::default_team();
      t.id = id;
      t.name = id == "shop" ? "Shop" : "Blog";
      t.cwd = dir.string();
      for (std::string m : {"a", "b"}) {
        config::Agent agent = config::default_agent();
        agent.id = id + m;
        agent.name = m;
        // Shop gets members "shopa" and "shopb", Blog just "bloga", which is why two idle members
        // are expected for the one and one for the other.
        if (id == "shop" || m == "a") t.agents.push_back(agent);
      }
      cfg->teams.push_back(t);
    }
  }
  runner::set_team_paused(*state, "blog", runner::Paused::yes);
  auto changed = board::change_stored_board(*state, "shop", [](board::Board& b) -> Result<bool> {
    for (uint32_t id : {1u, 2u, 3u}) {
      board::Task t;
      t.id = id;
      t.title = "task " + std::to_string(id);
      // Of tasks 1, 2 and 3 the second alone is done, which gives Shop's board done 1 of all 3.
      t.status = id == 2 ? "done" : "todo";
      b.tasks.push_back(t);
    }
    return true;
  });
  ASSERT_TRUE(changed) << changed.error();

  const Json got = cloud::status_snapshot(*state);
  // No member was started, so all of them read as not running. Blog, given no tasks, still has a
  // board with zero counts.
  const Json idle{{"running", false}};
  EXPECT_EQ(got, (Json{{"projects", Json::array({Json{{"name", "Shop"},
                                                      {"paused", false},
                                                      {"members", Json::array({idle, idle})},
                                                      {"board", {{"done", 1}, {"all", 3}}}},
                                                 Json{{"name", "Blog"},
                                                      {"paused", true},
                                                      {"members", Json::array({idle})},
                                                      {"board", {{"done", 0}, {"all", 0}}}}})},
                       {"approvals", Json::array()},
                       {"questions", Json::array()}}));
}

}  // namespace
