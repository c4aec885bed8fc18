// Moving a project's members between providers: for now while the old one is parked (with the way
// back kept in `home`), back again, or kept where they are.
#include "runner/provider_switch.hpp"

#include <gtest/gtest.h>

#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/runner_fixture.hpp"
#include "runner/state.hpp"

using namespace molvane;
using namespace molvane::runner;

namespace {

// One team with ann and bob on Claude and cy already on Codex, so each test can see both who moves
// and who must be left alone.
class ProviderSwitch : public runner::testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    app::testing::add_rows(*state, provider_switch_command_rows());
    add_team(*state, "p1", {"ann", "bob", "cy"});
    // The lock lives until SetUp returns; the tests' own helpers and commands can take it again
    // only after that.
    auto cfg = facts_of(*state).config.lock();
    // Both members get settings that differ from empty ones, so the return test can tell restored
    // values from defaults.
    for (auto* a : {&cfg->teams[0].agents[0], &cfg->teams[0].agents[1]}) {
      a->model = "opus";
      a->effort = "high";
      a->permission = "acceptEdits";
      a->allowed_tools = {"Edit"};
      // A non-empty session lets the switch test see that moving a member clears it.
      a->session_id = "s";
    }
    cfg->teams[0].agents[2].provider = config::Provider::codex;
  }
  // Marks Claude as out of quota. The key is the provider, a colon and the account, which is empty
  // here, hence "claude:". Call it before the switch, since that is when the way back is kept or
  // not.
  void park_claude() {
    (*runner::state_of(*state).limits.lock())["claude:"] = {
        .provider = "claude", .account = "", .message = "limit", .since = 1};
  }
  // Returns a copy taken under the lock, which is released on return. The copy does not follow
  // later commands, so call this again after each one.
  config::Agent member(size_t i) { return facts_of(*state).config.lock()->teams[0].agents[i]; }
  // Reads the project's log from disk and keeps the info lines in log order, so back() is the
  // newest notice. Only the last 100 entries are looked at.
  std::vector<Json> infos() {
    std::vector<Json> out;
    for (auto& e : read_log_tail(facts_of(*state).logs_dir, "p1", 100))
      if (e["kind"] == "info") out.push_back(e);
    return out;
  }
  Result<Json> run(std::string_view cmd, Json args) {
    args["team"] = "p1";
    return runner::testing::call(*state, cmd, std::move(args));
  }
};

TEST_F(ProviderSwitch, ForNowWhileParkedThenBackRestoresTheHomes) {
  // The shown model is set by hand so that the switch has something to clear in the run state.
  park_claude();
  (*runner::state_of(*state).runs.lock())[runner::member_key("p1", "ann")].model = "opus shown";
  auto r = run("switch_team_provider", {{"from", "claude"}, {"to", "gpt"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json(nullptr));
  for (size_t i : {0u, 1u}) {
    auto m = member(i);
    EXPECT_EQ(m.provider, config::Provider::codex);
    ASSERT_TRUE(m.home);
    EXPECT_EQ(m.home->provider, config::Provider::claude);
    EXPECT_EQ(m.session_id, "");
  }
  // Two members moved but one line is logged: the notice is per switch, not per member.
  ASSERT_EQ(infos().size(), 1u);
  EXPECT_EQ(infos()[0]["text"],
            "Moved Name-ann, Name-bob to ChatGPT for now — a summary of the work so far is handed over; they can move "
            "back when the quota returns");
  // An empty agent makes the notice the project's rather than one member's.
  EXPECT_EQ(infos()[0]["agent"], "");
  EXPECT_EQ(infos()[0]["data"], Json::object());
  EXPECT_EQ(runner::state_of(*state).runs.lock()->at(runner::member_key("p1", "ann")).model, "");
  // The file is read as well as the state in memory, because the switch has to survive a restart.
  auto saved = parse_json(read(dir / "config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["teams"][0]["agents"][0]["provider"], "codex");

  ASSERT_TRUE(run("return_team_provider", {{"provider", "claude"}}));
  for (size_t i : {0u, 1u}) {
    auto m = member(i);
    EXPECT_EQ(m.provider, config::Provider::claude);
    EXPECT_FALSE(m.home);
    EXPECT_EQ(m.model, "opus");
    EXPECT_EQ(m.effort, "high");
    EXPECT_EQ(m.permission, "acceptEdits");
    EXPECT_EQ(m.allowed_tools, (std::vector<std::string>{"Edit"}));
  }
  // cy was on Codex from the start and has no home, so the return leaves it there.
  EXPECT_EQ(member(2).provider, config::Provider::codex);
  ASSERT_EQ(infos().size(), 2u);
  EXPECT_EQ(infos()[1]["text"],
            "Moved Name-ann, Name-bob to Claude — a summary of the work so far is handed over to them");
}

TEST_F(ProviderSwitch, WithoutAParkedProviderNoWayBackIsKept) {
  ASSERT_TRUE(run("switch_team_provider", {{"from", "claude"}, {"to", "gemini"}}));
  EXPECT_EQ(member(0).provider, config::Provider::gemini);
  EXPECT_FALSE(member(0).home);
  EXPECT_EQ(infos().back()["text"],
            "Moved Name-ann, Name-bob to Gemini — a summary of the work so far is handed over to them");
  // With no home to go to, the return still succeeds, moves nobody and logs nothing, so the count
  // stays at 1.
  ASSERT_TRUE(run("return_team_provider", {{"provider", "claude"}}));
  EXPECT_EQ(member(0).provider, config::Provider::gemini);
  EXPECT_EQ(infos().size(), 1u);
}

TEST_F(ProviderSwitch, FromIsAnExactKeyToIsAnAlias) {
  // The capital letter keeps "Claude" from matching any member as a source, yet the command
  // reports success.
  ASSERT_TRUE(run("switch_team_provider", {{"from", "Claude"}, {"to", "gemini"}}));
  EXPECT_EQ(member(0).provider, config::Provider::claude);
  EXPECT_TRUE(infos().empty());
  // An unknown target is Codex; the member already there is neither moved nor named.
  ASSERT_TRUE(run("switch_team_provider", {{"from", "codex"}, {"to", "whatever"}}));
  EXPECT_TRUE(infos().empty());
  ASSERT_TRUE(run("switch_team_provider", {{"from", "claude"}, {"to", "nonsense"}}));
  EXPECT_EQ(member(0).provider, config::Provider::codex);
  EXPECT_EQ(infos().back()["text"],
            "Moved Name-ann, Name-bob to ChatGPT — a summary of the work so far is handed over to them");
  // All three are on Codex by now, so cy moves too; the same spelling that failed as a source
  // works as a target.
  ASSERT_TRUE(run("switch_team_provider", {{"from", "codex"}, {"to", "Claude"}}));
  EXPECT_EQ(member(2).provider, config::Provider::claude);
  // An unknown project is no error either.
  EXPECT_TRUE(
      runner::testing::call(*state, "switch_team_provider", {{"team", "p9"}, {"from", "claude"}, {"to", "gpt"}}));
}

TEST_F(ProviderSwitch, KeepForgetsOnlyTheWaysBackToThatProvider) {
  {
    // The inner block drops the config lock before the command runs.
    auto cfg = facts_of(*state).config.lock();
    cfg->teams[0].agents[0].home = config::Home{.provider = config::Provider::codex};
    cfg->teams[0].agents[1].home = config::Home{.provider = config::Provider::gemini};
  }
  // Drops earlier events so that the single config event below can only come from the keep
  // command.
  recorder.clear();
  ASSERT_TRUE(run("keep_team_provider", {{"provider", "codex"}}));
  EXPECT_FALSE(member(0).home);
  EXPECT_TRUE(member(1).home);
  EXPECT_EQ(recorder.payloads("config").size(), 1u);
  EXPECT_TRUE(infos().empty());
  EXPECT_TRUE(started_turns().empty());
}

}  // namespace
