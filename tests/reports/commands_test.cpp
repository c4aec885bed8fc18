// The report commands as the page calls them: every report runs on the task pool, so the loop that
// delivers page calls goes on answering while one reads a big log.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "app/commands.hpp"
#include "reports/commands.hpp"
#include "reports/reports_fixture.hpp"

namespace molvane::reports::testing {
namespace {

using ReportCommandsTest = ReportsTest;

TEST_F(ReportCommandsTest, EveryReportRunsOnThePool) {
  ASSERT_TRUE(commands_of(*state).add({"reports", command_rows(nullptr)}));
  for (const char* name :
       {"doctor_scan", "doctor_week", "usage_report", "usage_all", "work_report", "team_insights", "audit_export"}) {
    auto row = commands_of(*state).find(name);
    ASSERT_TRUE(row) << name;
    EXPECT_EQ(row->row.mode, app::Mode::task) << name;
  }
}

TEST_F(ReportCommandsTest, APageCallAnswersWhileAUsageReportCannotFinish) {
  ASSERT_TRUE(commands_of(*state).add({"reports", command_rows(nullptr)}));
  std::promise<Result<Json>> report, lang;
  auto report_answer = report.get_future();
  auto lang_answer = lang.get_future();
  // The report waits for the configuration, held here; the loop delivers the next call meanwhile.
  std::optional<decltype(facts_of(*state).config)::Lock> held;
  held.emplace(facts_of(*state).config);
  std::thread loop([&] {
    app::dispatch_command(*state, "usage_report", Json{{"team", "p1"}, {"days", 7}},
                          [&](Result<Json> r) { report.set_value(std::move(r)); });
    app::dispatch_command(*state, "get_lang", Json::object(), [&](Result<Json> r) { lang.set_value(std::move(r)); });
  });
  // The bound only ends a run in which the loop is held: an answer comes at once otherwise.
  const bool answered = lang_answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "get_lang waited for usage_report";
  EXPECT_EQ(report_answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  held.reset();
  loop.join();
  if (answered) EXPECT_EQ(lang_answer.get(), Json("en"));
  auto r = report_answer.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["days"].size(), 7u);
}

}  // namespace
}  // namespace molvane::reports::testing
