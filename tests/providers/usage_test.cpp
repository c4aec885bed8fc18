/*
 * Checks that recorded turns add up per day and month and that reaching a token budget pauses the
 * team and tells its owner. A turn is appended to the team's log, which raises a usage event, and
 * its subscriber passes the turn to the budget code. Totals are held in memory and can be rebuilt
 * from the log, so a turn must not be counted from both.
 */
#include "providers/usage.hpp"
#include "app/state.hpp"
#include "frame/i18n.hpp"
#include "providers/fixture.hpp"
#include "providers/install.hpp"
#include "runner/events.hpp"
#include "runner/log.hpp"
#include "runner/stop.hpp"

namespace molvane::providers::testing {
namespace {

using test_support::ScopedEnv;

// Gives each test one team, "t1", with a daily budget of one million tokens and no monthly one
// set.
class BudgetTest : public ProvidersTest {
 protected:
  // The base runs first because st() needs its folders, environment and clock.
  void SetUp() override {
    ProvidersTest::SetUp();
    // A usage record reaches the budgets, as the desk wires it.
    auto events = std::make_shared<runner::Events>();
    // Without this subscription a turn would be logged but would not be checked against the
    // budgets.
    events->subscribe<runner::UsageRecorded>(
        [](app::AppState& s, const runner::UsageRecorded& e) { record_turn_usage(s, e.team, e.data); });
    st().runner_events = events;
    config::Team team;
    team.id = "t1";
    team.name = "Proj";
    team.budget_day = 1'000'000;
    st().config.lock()->teams.push_back(team);
  }
  // Records one turn as the runner does, through the log. Input and output tokens both count
  // towards the budget.
  void usage(uint64_t input, uint64_t output) {
    Json turn = Json::object();
    turn["input"] = input;
    turn["output"] = output;
    turn["cost"] = 0.1;
    turn["model"] = "m";
    turn["ai"] = "claude";
    runner::append_event(st(), "t1", "dev", "usage", "", Json{{"turn", turn}});
  }
};

TEST_F(BudgetTest, ReachingTheDailyBudgetPausesAndTellsOnce) {
  usage(990'000, 0);
  EXPECT_TRUE(runner::paused_teams(st()).empty());
  // 990,000 + 4,000 + 6,000 is exactly the budget: reaching it is enough to pause.
  usage(4'000, 6'000);
  EXPECT_EQ(runner::paused_teams(st()), std::vector<std::string>{"t1"});
  usage(1, 1);
  auto infos = recorder.log_texts("info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0],
            "Daily token budget reached (1.0M of 1.0M): the team is paused. Work in progress finishes; nothing new "
            "starts until you resume the team or raise the budget (Usage).");
  auto says = recorder.payloads("say");
  ASSERT_EQ(says.size(), 1u);
  EXPECT_EQ(says[0]["title"], "Proj");
  EXPECT_EQ(says[0]["body"], "Daily token budget reached: the team is paused");
  // Turns after the pause are still counted, though they are not announced again.
  EXPECT_EQ(tokens_used_today(st(), "t1"), 1'000'002u);
}

TEST_F(BudgetTest, OneTurnOverBothBudgetsTellsMonthlyFirstAndPausesOnce) {
  // A single turn of a million tokens passes this limit and the daily one together.
  st().config.lock()->teams[0].budget_month = 500;
  usage(1'000'000, 0);
  auto infos = recorder.log_texts("info");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].rfind("Monthly token budget reached (1.0M of 500): ", 0), 0u) << infos[0];
  EXPECT_EQ(infos[1].rfind("Daily token budget reached (1.0M of 1.0M): ", 0), 0u) << infos[1];
  EXPECT_EQ(recorder.payloads("say").size(), 2u);
  EXPECT_EQ(runner::paused_teams(st()), std::vector<std::string>{"t1"});
  // Resumed by the owner, the project is not paused again in the same period.
  runner::set_team_paused(st(), "t1", runner::Paused::no);
  usage(5, 5);
  EXPECT_TRUE(runner::paused_teams(st()).empty());
}

TEST_F(BudgetTest, TotalsComeFromTheLogOncePerPeriodAndCountEachTurnOnce) {
  usage(100, 50);
  EXPECT_EQ(tokens_used_today(st(), "t1"), 150u);
  // A fresh run reads the log: what was recorded there is counted exactly once.
  tables_of(st()).day_totals.lock()->clear();
  tables_of(st()).month_totals.lock()->clear();
  usage(10, 0);
  EXPECT_EQ(tokens_used_today(st(), "t1"), 160u);
  EXPECT_EQ(tokens_used_this_month(st(), "t1"), 160u);
  // One day on is 15 November: a new day, but the same month.
  clock->advance(24 * 3600 * 1000);
  EXPECT_EQ(tokens_used_today(st(), "t1"), 0u);
  EXPECT_EQ(tokens_used_this_month(st(), "t1"), 160u);
  auto records = read_usage_records(st().logs_dir, "t1", 0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].agent, "dev");
  EXPECT_DOUBLE_EQ(records[0].cost, 0.1);
}

TEST(FormatCount, ShortTexts) {
  EXPECT_EQ(format_count(0), "0");
  EXPECT_EQ(format_count(999), "999");
  EXPECT_EQ(format_count(1'000), "1K");
  // Halves go to the even digit: 1.5 becomes 2, and 2.5 becomes 2 as well.
  EXPECT_EQ(format_count(1'500), "2K");
  EXPECT_EQ(format_count(2'500), "2K");
  // The unit is picked before rounding, so a value just under a million stays in K.
  EXPECT_EQ(format_count(999'999), "1000K");
  EXPECT_EQ(format_count(1'500'000), "1.5M");
  EXPECT_EQ(format_count(2'000'000'000), "2.0B");
}

}  // namespace
}  // namespace molvane::providers::testing
