// The desk's wiring: what the runner and the application state ask and tell reaches the areas
// that answer and listen.
#include "desk/wiring.hpp"

#include <gtest/gtest.h>

#include "board/commands.hpp"
#include "frame/i18n.hpp"
#include "runner/asks.hpp"
#include "runner/queue.hpp"
#include "runner/runner_fixture.hpp"

using namespace molvane;

namespace {

class Wiring : public runner::testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    add_team(*state, "t1", {"a"});
    desk::wire_areas(*state);
    // The fixture's seams stay, so turns are captured rather than run.
    state->runner_seams = seams;
  }
};

TEST_F(Wiring, ASavedConfigurationKicksTheProvidersWaitingMembers) {
  (*state->runs.lock())["t1/a"].queue.push_back(runner::new_inbox(*state, "you", "x", runner::Wake::yes));
  app::announce(*state, app::AccountsMayHaveChanged{"claude"});
  EXPECT_EQ(started_turns().size(), 1u);
}

TEST_F(Wiring, ARemovedProjectWithNothingRunningChangesNothing) {
  app::announce(*state, app::ProjectRemoved{"t1"});
  app::announce(*state, app::ProjectMoved{"t1"});
  EXPECT_TRUE(state->preview_runs.lock()->empty());
  EXPECT_TRUE(state->terminals.lock()->empty());
}

TEST_F(Wiring, TheTurnAsksTheBoard) {
  auto id = board::add_board_task(*state, "t1", Json{{"title", "x"}, {"assignee", "a"}});
  ASSERT_TRUE(id) << id.error();
  const runner::Asks& asks = runner::asks_of(*state);
  auto task = asks.current_task(state->data_dir, "t1", "a", {*id});
  ASSERT_TRUE(task);
  EXPECT_EQ(task->title, "x");
  auto tasks = asks.board_tasks(state->data_dir, "t1");
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->size(), 1u);
  EXPECT_FALSE(app::ask(*state).board_text(*state, "t1").empty());
}

}  // namespace
