/*
 * Checks what the status table reports about members and what makes a waiting member start: a
 * waking message, a model reset or a kick for its provider. Messages are posted or put straight
 * into the run registry, and started_turns() then runs the kept worker bodies to show which turns
 * began. The last test covers the paused set and the cached search path, whose age is measured on
 * the manual clock.
 */
#include "runner/status.hpp"
#include "frame/process.hpp"
#include "runner/commands.hpp"
#include "runner/state.hpp"
#include "runner_fixture.hpp"

namespace molvane::runner::testing {
namespace {

using StatusTest = RunnerTest;

TEST_F(StatusTest, MembersWithoutRunStateAndWithWaitingMessages) {
  add_team(*state, "t1", {"a", "b"});
  EXPECT_FALSE(member_status(*state).contains("t1/a"));
  // A member with no run entry is missing from the table, yet counts as idle.
  EXPECT_TRUE(member_idle(*state, "t1", "a"));
  EXPECT_FALSE(member_running(*state, "t1", "a"));

  // Wake::no only queues the message, so the member is neither running nor idle.
  post_message(*state, "t1", "b", new_inbox(*state, "Name-a", "x", Wake::no));
  post_message(*state, "t1", "b", new_inbox(*state, "Name-a", "y", Wake::no));
  Json table = member_status(*state);
  ASSERT_TRUE(table.contains("t1/b"));
  EXPECT_EQ(table["t1/b"]["running"], false);
  EXPECT_EQ(table["t1/b"]["queued"], 2);
  EXPECT_EQ(dump_compact(table["t1/b"]["usage"]),
            R"({"cost_usd":0.0,"input_tokens":0,"output_tokens":0,"turns":0,"tool_calls":0})");
  EXPECT_FALSE(member_idle(*state, "t1", "b"));

  EXPECT_FALSE(table["t1/b"].contains("since"));

  // A turn that starts carries its start, for the page's "working for" time.
  clock.advance(5000);
  post_message(*state, "t1", "a", new_inbox(*state, "you", "go", Wake::yes));
  EXPECT_TRUE(member_running(*state, "t1", "a"));
  EXPECT_FALSE(member_idle(*state, "t1", "a"));
  // The clock was moved 5,000 ms first, so a value left at the fixture's starting time would not
  // match.
  EXPECT_EQ(member_status(*state)["t1/a"]["since"], clock.now_ms());
}

TEST_F(StatusTest, ResetMemberModelCreatesNoRunStateButKicks) {
  add_team(*state, "t1", {"a", "b"});
  // Not configured: the kick stops before it looks at the registry, so nothing is created.
  reset_member_model(*state, "t1", "ghost");
  EXPECT_EQ(runner::state_of(*state).runs.lock()->count("t1/ghost"), 0u);
  {
    // Filling the queue directly avoids the kick that posting would cause. The block frees the
    // lock before the reset, which needs the same registry.
    auto runs = runner::state_of(*state).runs.lock();
    (*runs)["t1/b"].model = "opus";
    (*runs)["t1/b"].queue.push_back(new_inbox(*state, "you", "x", Wake::yes));
  }
  reset_member_model(*state, "t1", "b");
  EXPECT_EQ(runner::state_of(*state).runs.lock()->at("t1/b").model, "");
  // The message was already waiting, so the one turn comes from the reset's own kick.
  EXPECT_EQ(started_turns().size(), 1u);
}

TEST_F(StatusTest, KickProviderMembersByExactWord) {
  add_team(*state, "t1", {"a", "b"});
  facts_of(*state).config.lock()->teams[0].agents[1].provider = config::Provider::codex;
  for (auto id : {"a", "b"})
    (*runner::state_of(*state).runs.lock())[std::string("t1/") + id].queue.push_back(
        new_inbox(*state, "you", "x", Wake::yes));
  // Neither a product name nor different capitals match; only "codex" does, and it starts "b"
  // alone, since "a" keeps the provider claude.
  kick_provider_members(*state, "ChatGPT");
  kick_provider_members(*state, "Codex");
  EXPECT_TRUE(started_turns().empty());
  kick_provider_members(*state, "codex");
  auto turns = started_turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].member.id, "b");
}

TEST_F(StatusTest, PausedAndSearchPath) {
  mark_team_paused(*state, "t1");
  EXPECT_TRUE(runner::state_of(*state).paused.lock()->contains("t1"));
  *facts_of(*state).tool_path.lock() = app::ToolPath{"/usr/bin:/bin", clock.monotonic_ms()};
  EXPECT_EQ(cli_path(*state), "/usr/bin:/bin");
  // Kept for 10 s after it was built, then built again.
  clock.advance(9'999);
  refresh_cli_path(*state);
  EXPECT_EQ(cli_path(*state), "/usr/bin:/bin");
  // The age goes from 9,999 to 10,000 ms, the first at which the path is rebuilt.
  clock.advance(1);
  refresh_cli_path(*state);
  EXPECT_EQ(cli_path(*state), refresh_path());
  // The rebuild stamps the current time, so a new 10 s period starts here.
  EXPECT_EQ(facts_of(*state).tool_path.lock()->built_ms, clock.monotonic_ms());
}

}  // namespace
}  // namespace molvane::runner::testing
