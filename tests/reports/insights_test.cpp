// The team's last hours: busy stretches, turns started by teammates, the owner's waiting questions.
#include <gtest/gtest.h>

#include "reports/insights.hpp"
#include "reports/reports_fixture.hpp"

namespace molvane::reports::testing {
namespace {

// Feeds hand-made log records to the insights calculation and compares the answers with sums
// worked out by hand. The first tests pass records, members, window start and now straight to
// build_insights, so neither a clock nor a file plays a part. The fixture tests go through
// team_insights, which starts from a project id and a number of hours and reads the project's log.
Json rec(uint64_t ts, std::string agent, std::string kind, Json data = nullptr) {
  return Json{{"ts", ts}, {"agent", agent}, {"kind", kind}, {"data", data}};
}
Json status(uint64_t ts, std::string agent, bool running) { return rec(ts, agent, "status", {{"running", running}}); }

// The order matters: the tests read members[0] as a and members[1] as b.
const std::vector<std::pair<std::string, std::string>> two = {{"a", "Ann"}, {"b", "Bob"}};

TEST(BuildInsights, BusyStretchesAndTheirUnion) {
  // a: busy from the window's start (its first record ends a run) to 400; b: 300 to now (1000).
  Json out =
      build_insights({status(300, "b", true), status(400, "a", false), status(2000, "b", false)}, two, 100, 1000);
  EXPECT_EQ(out["members"][0]["busy_ms"], 300);
  EXPECT_EQ(out["members"][1]["busy_ms"], 700);
  // Both work from 300 to 400, so the stretches add up to 1000 but their union, 100 to 1000, is
  // 900.
  EXPECT_EQ(out["any_ms"], 900);
  // Member a is idle while b works from 400 to 1000.
  EXPECT_EQ(out["members"][0]["idle_others_ms"], 600);
  EXPECT_DOUBLE_EQ(out["avg_at_work"].get<double>(), 1000.0 / 900.0);
}

TEST(BuildInsights, TurnsStartedByMates) {
  struct Case {
    Json from;
    int tools;
    uint64_t mate, idle;
  };
  // A "system" entry beside alice stops the turn counting as a mate's, and a second tool call
  // stops a mate's turn counting as idle.
  const std::vector<Case> cases = {{Json::array({"alice"}), 1, 1, 1},
                                   {Json::array({"you"}), 1, 0, 0},
                                   {Json::array({"alice", "system"}), 1, 0, 0},
                                   {Json::array({"alice"}), 2, 1, 0},
                                   {nullptr, 0, 0, 0}};
  for (const auto& c : cases) {
    // The tool at 150 precedes the prompt and must stay out of the turn; counted, it would give
    // the first case two tools and no idle turn.
    std::vector<Json> records = {rec(150, "a", "tool"), rec(200, "a", "prompt", {{"from", c.from}})};
    for (int i = 0; i < c.tools; ++i) records.push_back(rec(300, "a", "tool"));
    records.push_back(rec(400, "a", "usage", {{"turn", {{"input", 70}}}}));
    Json m = build_insights(records, two, 100, 1000)["members"][0];
    EXPECT_EQ(m["turns"], 1) << c.from;
    EXPECT_EQ(m["mate_turns"], c.mate) << c.from;
    EXPECT_EQ(m["idle_turns"], c.idle) << c.from;
    EXPECT_EQ(m["read"], 70);
  }
}

TEST(BuildInsights, QuestionsStayOpenWhilePendingOrAsked) {
  Json out = build_insights(
      {
          rec(1000, "a", "question", {{"id", "q1"}, {"state", "pending"}}),
          rec(2000, "a", "question", {{"id", "q1"}, {"state", "asked"}}),
          rec(4000, "a", "question", {{"id", "q1"}, {"state", "answered"}}),
          rec(5000, "a", "question", {{"id", "q2"}, {"state", "asked"}}), rec(6000, "x", "held"),
          rec(6000, "x", "msg", {{"news", true}}), rec(6000, "x", "info", {{"fresh", 0}}),
          rec(6000, "x", "info", {{"fresh", 0}, {"doctor", true}}), rec(20000, "a", "held"),  // after now
      },
      {}, 0, 10000);
  // q1 waits from 1000 to 4000, its change to asked not restarting the time; q2 is unanswered, so
  // it runs from 5000 to now.
  EXPECT_EQ(out["owner_wait_ms"], 3000 + 5000);
  EXPECT_EQ(out["owner_open"], 1);
  EXPECT_EQ(out["held"], 1);
  EXPECT_EQ(out["news"], 1);
  // Records are counted, not their values, which are 0 in both; the one marked doctor is left out.
  EXPECT_EQ(out["fresh"], 1);
  EXPECT_EQ(out["members"], Json::array());
}

using InsightsTest = ReportsTest;

TEST_F(InsightsTest, UnknownProjectAndClampedHours) {
  Json out = team_insights(*state, "nope", 500);
  EXPECT_EQ(out["hours"], 168);
  EXPECT_EQ(out["members"], Json::array());
  EXPECT_EQ(out["boss"], "");
  EXPECT_EQ(out["since"], now() - 168 * hour_ms);
  EXPECT_EQ(team_insights(*state, "p1", 0)["hours"], 1);
  EXPECT_EQ(team_insights(*state, "p1", 0)["boss"], "b1");
  // A log only a path in the id could reach is never read.
  ASSERT_TRUE(write_file_atomic(facts_of(*state).data_dir / "x.jsonl",
                                dump_compact(Json{{"ts", now()}, {"kind", "held"}}) + "\n"));
  // The same record counts in p1, so the 0 for "../x" comes from the id.
  write_log("p1", {Json{{"ts", now()}, {"kind", "held"}}});
  EXPECT_EQ(team_insights(*state, "p1", 5)["held"], 1);
  EXPECT_EQ(team_insights(*state, "../x", 5)["held"], 0);
}

}  // namespace
}  // namespace molvane::reports::testing
