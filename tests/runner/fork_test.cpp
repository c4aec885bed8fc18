// The owner's levers over a conversation and the autopilot: fork, back, the autopilot switch and
// the note of a Codex conversation that began on another model.
#include "runner/fork.hpp"

#include <gtest/gtest.h>

#include "frame/i18n.hpp"
#include "runner/launch.hpp"
#include "runner/log.hpp"
#include "runner/runner_fixture.hpp"

using namespace molvane;
using namespace molvane::runner;

namespace {

// The fixture gives one team two members so that the reasons for a refusal can be told apart. Ann
// stays on the provider add_team gave her, with session s0, and cody is put on Codex with c0. Both
// have a conversation, so a refusal to cody can only come from his provider.
class Fork : public runner::testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    app::testing::add_rows(*state, fork_command_rows());
    add_team(*state, "p1", {"ann", "cody"});
    auto cfg = facts_of(*state).config.lock();
    cfg->teams[0].agents[0].session_id = "s0";
    cfg->teams[0].agents[1].provider = config::Provider::codex;
    cfg->teams[0].agents[1].session_id = "c0";
  }
  // Hands out a copy made under the lock, so a value taken before a command does not show what the
  // command changed. The tests call it anew for each check.
  config::Agent member(size_t i = 0) { return facts_of(*state).config.lock()->teams[0].agents[i]; }
  Json last_event() {
    auto events = read_log_tail(facts_of(*state).logs_dir, "p1", 1);
    return events.empty() ? Json() : events.back();
  }
  Result<Json> fork(std::string agent = "ann") {
    return runner::testing::call(*state, "fork_session", {{"team", "p1"}, {"agent", agent}});
  }
  Result<Json> back() { return runner::testing::call(*state, "back_session", {{"team", "p1"}, {"agent", "ann"}}); }
  // What the next turn does with a fork asked for: it resumes forking and gets a new session.
  void turn_forks(const std::string& new_session) {
    // The session id read here is still the old one. It has to be noted before the next line
    // overwrites it, or back would have no earlier conversation to return to.
    note_forked_session(*state, "p1", "ann", member().session_id);
    facts_of(*state).config.lock()->teams[0].agents[0].session_id = new_session;
  }
};

TEST_F(Fork, OnlyAClaudeMemberWithAConversationForks) {
  const std::string refusal = "Only a member on Claude with a conversation going can fork it";
  auto codex = fork("cody");
  ASSERT_FALSE(codex);
  EXPECT_EQ(codex.error(), refusal);
  EXPECT_FALSE(member(1).fork_next);
  facts_of(*state).config.lock()->teams[0].agents[0].session_id.clear();
  EXPECT_EQ(fork().error(), refusal);
  EXPECT_EQ(fork("nobody").error(), "Member not found");
  EXPECT_EQ(runner::testing::call(*state, "fork_session", {{"team", "p9"}, {"agent", "ann"}}).error(),
            "Member not found");
  EXPECT_TRUE(read_log_tail(facts_of(*state).logs_dir, "p1", 10).empty());
}

TEST_F(Fork, AForkIsSavedAndLogged) {
  auto text = fork();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "Name-ann's next message forks the conversation to try another way (everything said so far is kept); the "
            "old one stays to go back to");
  EXPECT_TRUE(member().fork_next);
  auto saved = parse_json(read(dir / "config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["teams"][0]["agents"][0]["fork_next"], true);
  EXPECT_EQ(last_event()["kind"], "info");
  EXPECT_EQ(last_event()["agent"], "ann");
  EXPECT_EQ(last_event()["data"], Json({{"fork", true}}));
  // Nothing to go back to before a turn took the fork; the fork stays asked for.
  EXPECT_EQ(back().error(), "There is no conversation from before a fork to go back to");
  EXPECT_TRUE(member().fork_next);
}

TEST_F(Fork, SixForksKeepFiveToGoBackTo) {
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(fork());
    turn_forks("s" + std::to_string(i));
  }
  // Six turns note s0 to s5 in that order while ann moves on to s6. The list holds five, so s0,
  // the oldest, is pushed out.
  EXPECT_EQ(member().forked, (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5"}));
  set_member_context(*state, "p1", "ann", 90000);
  // Each back takes the newest entry off the list: from s6 to s5, then s4, down to s1, after which
  // the list is empty and a sixth back fails.
  for (int i = 5; i >= 1; --i) {
    auto text = back();
    ASSERT_TRUE(text) << i;
    EXPECT_EQ(member().session_id, "s" + std::to_string(i));
  }
  EXPECT_EQ(cached_context(*state, "p1", "ann"), 0u);
  EXPECT_EQ(last_event()["data"], Json({{"fork", "back"}}));
  EXPECT_EQ(last_event()["text"],
            "Name-ann is back on the conversation from before the fork: its next message carries on from there");
  EXPECT_FALSE(back());
  EXPECT_FALSE(member().fork_next);
}

TEST_F(Fork, AutopilotRoundsAreClampedAndTheGoalStateForgotten) {
  std::vector<std::string> calls;
  events->subscribe<runner::GoalReset>([&](app::AppState&, const runner::GoalReset& reset) {
    const std::string& t = reset.team;
    calls.push_back("clear " + t);
  });
  events->subscribe<runner::GoalCheckDue>([&](app::AppState&, const runner::GoalCheckDue& due) {
    const std::string& t = due.team;
    calls.push_back("check " + t);
  });
  struct Case {
    uint32_t max, stored;
  };
  // The limit is kept within 1 to 200: 500 comes down to 200, 0 goes up to 1, and 7 and 200 pass
  // as they are.
  for (auto c : {Case{500, 200}, Case{0, 1}, Case{7, 7}, Case{200, 200}}) {
    auto r = runner::testing::call(*state, "set_autopilot", {{"team", "p1"}, {"on", true}, {"max", c.max}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Json(nullptr));
    EXPECT_EQ(facts_of(*state).config.lock()->teams[0].autopilot_max, c.stored) << c.max;
  }
  // Drops what the four switch-ons above recorded, so that only the switch-off is left to compare;
  // it must forget the goal state and ask for no check.
  calls.clear();
  ASSERT_TRUE(runner::testing::call(*state, "set_autopilot", {{"team", "p1"}, {"on", false}, {"max", 3}}));
  EXPECT_FALSE(facts_of(*state).config.lock()->teams[0].autopilot);
  EXPECT_EQ(calls, (std::vector<std::string>{"clear p1"}));
  EXPECT_EQ(runner::testing::call(*state, "set_autopilot", {{"team", "p9"}, {"on", true}, {"max", 3}}).error(),
            "Project not found");
  // A negative number is refused and not clamped to 1 as 0 is.
  EXPECT_FALSE(runner::testing::call(*state, "set_autopilot", {{"team", "p1"}, {"on", true}, {"max", -1}}));
}

TEST_F(Fork, AModelSwitchDropsTheConversation) {
  facts_of(*state).config.lock()->teams[0].agents[1].session_account = "acc";
  set_member_context(*state, "p1", "cody", 5000);
  note_model_switch(*state, "p1", "cody", "gpt-5", "gpt-5.1");
  EXPECT_EQ(member(1).session_id, "");
  EXPECT_EQ(member(1).session_account, "");
  EXPECT_EQ(cached_context(*state, "p1", "cody"), 0u);
  EXPECT_EQ(last_event()["text"],
            "Name-cody's conversation began on gpt-5 and now goes on with gpt-5.1: its next message starts a new "
            "conversation on gpt-5.1 with a brief of the work, by itself");
  // The count here is 0 although 5000 tokens were cached a moment ago: this event does not report
  // the size of the dropped conversation, only that the model switched.
  EXPECT_EQ(last_event()["data"].dump(), R"({"fresh":0,"model_switched":true})");
  // No member has the id gone; had this call logged an event for it, the last one would no longer
  // name cody.
  note_model_switch(*state, "p1", "gone", "a", "b");
  EXPECT_EQ(last_event()["agent"], "cody");
}

}  // namespace
