// Usage per day, member and model; the comparison of all projects; the work report with real git.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

#include "board/board.hpp"
#include "frame/process.hpp"
#include "reports/insights.hpp"
#include "reports/reports_fixture.hpp"
#include "reports/usage_reports.hpp"

namespace molvane::reports::testing {
namespace {

// The zone of this process for one test.
class Zone {
 public:
  // The old value is copied into a string before setenv, because the pointer getenv returns may
  // not outlive the change of the variable. tzset then makes the C library take up the new zone,
  // so local times asked for after it follow tz.
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Runs at the end of the scope, also when a failed ASSERT leaves the test early, so the zone
  // does not leak into the next test. A variable that was not set is removed again instead of set
  // to an empty text, since the C library does not treat the two alike: unset means the system's
  // own zone.
  ~Zone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor must tell apart from a TZ that was set
  // to an empty text.
  std::optional<std::string> old_;
};

// Builds the log record of one finished turn. The duration is fixed at 10 ms and ai at "claude",
// so expected sums follow from the number of turns: two counted turns give 20 ms in a work report.
Json usage(uint64_t ts, std::string agent, std::string model, uint64_t in, uint64_t out, double cost) {
  return Json{
      {"ts", ts},
      {"agent", agent},
      {"kind", "usage"},
      {"text", ""},
      {"data",
       {{"turn", {{"input", in}, {"output", out}, {"cost", cost}, {"ms", 10}, {"model", model}, {"ai", "claude"}}}}}};
}

using UsageTest = ReportsTest;

// The requested days are held between 1 and 90, and both ends are tried from either side: 0
// becomes 1, 90 stays, 91 becomes 90.
TEST_F(UsageTest, WindowClampsTheDays) {
  const std::vector<std::pair<uint32_t, uint32_t>> cases = {{0, 1}, {1, 1}, {90, 90}, {91, 90}, {500, 90}};
  for (const auto& [days, want] : cases) {
    const auto w = usage_window(days, 10 * day_ms);
    EXPECT_EQ(w.days, want);
    // The clock stands at day 10, so a window of 90 days would start before zero. Its start stops
    // at 0 instead of wrapping round as an unsigned number: for 90 days min(90, 10) is 10 and
    // since is 0, for 1 day it is the start of day 9.
    EXPECT_EQ(w.since, 10 * day_ms - std::min<uint64_t>(want, 10) * day_ms);
  }
  EXPECT_EQ(usage_window(3, day_ms).since, 0u);
}

TEST_F(UsageTest, ReportRowsPerLocalDay) {
  // The same log is written and read under two zones, so the rows have to follow the local day and
  // not the UTC one. The counts expected are the same in both rounds, which holds because
  // write_log replaces the project's log and does not add to it.
  for (const char* tz : {"UTC", "Asia/Bangkok"}) {
    Zone zone(tz);
    // Three turns of m1 lie three days back, a millisecond apart, under two models. The turn of m2
    // is eight days old and falls outside the seven days asked for, so neither m2 nor model "x"
    // may show up below.
    write_log(
        "p1",
        {usage(now() - 3 * day_ms, "m1", "opus", 10, 5, 0.5), usage(now() - 3 * day_ms + 1, "m1", "opus", 1, 1, 0.25),
         usage(now() - 3 * day_ms + 2, "m1", "sonnet", 100, 0, 0), usage(now() - 8 * day_ms, "m2", "x", 1, 1, 1)});
    Json r = usage_report(*state, "p1", 7);
    ASSERT_EQ(r["days"].size(), 7u) << tz;
    EXPECT_EQ(r["today"], providers::day_stamp(now()));
    // Rows run from the oldest day to today, so with seven of them today is index 6 and the day
    // three days back is index 3.
    EXPECT_EQ(r["days"][6]["day"], r["today"]);
    EXPECT_EQ(r["days"][3]["day"], providers::day_stamp(now() - 3 * day_ms));
    // The member's row adds up both models: input 10 + 1 + 100 = 111, output 5 + 1 + 0 = 6, cost
    // 0.5 + 0.25 + 0 = 0.75, three turns.
    EXPECT_EQ(r["days"][3]["members"]["m1"], (Json{{"input", 111}, {"output", 6}, {"cost", 0.75}, {"turns", 3}}));
    // A day without turns still has its row, with an empty object for the members, so a reader can
    // draw the days without filling gaps.
    for (int i : {0, 1, 2, 4, 5, 6}) EXPECT_EQ(r["days"][i]["members"], Json::object()) << i;
    ASSERT_EQ(r["by_model"].size(), 2u);
    // The model with more tokens comes first, not the one with more turns or cost: sonnet has 100
    // tokens from one turn, opus 10 + 5 + 1 + 1 = 17 from two.
    EXPECT_EQ(r["by_model"][0]["model"], "sonnet");
    EXPECT_EQ(r["budget_day"], 0);
    Json one = usage_report(*state, "p1", 0);
    ASSERT_EQ(one["days"].size(), 1u);
    EXPECT_EQ(one["days"][0]["day"], one["today"]);
  }
  ASSERT_TRUE(write_file_atomic(facts_of(*state).data_dir / "x.jsonl",
                                dump_compact(usage(now(), "m1", "opus", 1, 1, 1)) + "\n"));
  // A project id with a path step in it reads no log. The data folder has just been given an
  // x.jsonl with a turn of today, so the empty rows and the zero total cannot be put down to there
  // being nothing to count.
  Json none = usage_report(*state, "../x", 3);
  EXPECT_EQ(none["by_model"], Json::array());
  EXPECT_EQ(none["days"][0]["members"], Json::object());
  EXPECT_EQ(none["spent_today"], 0);
}

// Local days here last 25 or 23 hours, so stepping back 24 hours at a time would name a day twice
// or leave one out. The rows have to be consecutive calendar dates, and a turn must land in the
// row of the date it had locally.
TEST_F(UsageTest, DaysAcrossTheClockChangeAreCalendarDays) {
  Zone zone("America/New_York");
  struct Case {
    uint64_t now;
    std::vector<std::string> days;
    // In November 23 hours before 23:30 EST is 01:30 EDT of the same long day, so row 2. In March
    // 23 hours before 00:30 EDT is 00:30 EST of the day before, so row 1.
    size_t row_23h_back;  // the row of a turn 23 hours before now
  };
  const std::vector<Case> cases = {
      // 2024-11-03 23:30 EST: 24 hours earlier was the same local day.
      {1730694600000, {"2024-11-01", "2024-11-02", "2024-11-03"}, 2},
      // 2024-03-11 00:30 EDT: 24 hours earlier was already 2024-03-09.
      {1710131400000, {"2024-03-09", "2024-03-10", "2024-03-11"}, 1},
  };
  for (const auto& c : cases) {
    // The clock is moved before the log is written, because now() reads it both for the stamps of
    // the records and for the report's idea of today.
    clock.set(static_cast<int64_t>(c.now));
    write_log("p1", {usage(now() - 1000, "m1", "opus", 1, 1, 0), usage(now() - 23 * hour_ms, "m2", "opus", 1, 1, 0)});
    Json r = usage_report(*state, "p1", 3);
    ASSERT_EQ(r["days"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r["days"][i]["day"], c.days[i]) << c.now << " " << i;
    EXPECT_EQ(r["days"][2]["day"], r["today"]);
    EXPECT_EQ(r["days"][2]["members"]["m1"]["turns"], 1) << c.now;
    EXPECT_EQ(r["days"][c.row_23h_back]["members"]["m2"]["turns"], 1) << c.now;
  }
}

// Rows go by input plus output, largest first, then by model and then by ai. Here z has 9 tokens
// and the other three have 5 each (a/claude as 2 + 3), so the names alone decide the order of
// those three. The same model under two ais stays two rows.
TEST_F(UsageTest, ModelRowsOrderedByTokensThenNames) {
  std::vector<providers::UsageRecord> records = {{.model = "b", .ai = "claude", .input = 5},
                                                 {.model = "a", .ai = "codex", .input = 5},
                                                 {.model = "a", .ai = "claude", .input = 2, .output = 3},
                                                 {.model = "z", .ai = "claude", .input = 9}};
  Json rows = tally_by_model(records);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r["model"].get<std::string>() + "/" + r["ai"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"z/claude", "a/claude", "a/codex", "b/claude"}));
  EXPECT_EQ(rows[1],
            (Json{{"model", "a"}, {"ai", "claude"}, {"input", 2}, {"output", 3}, {"cost", 0.0}, {"turns", 1}}));
}

TEST_F(UsageTest, AllProjectsWithTheirPullRequests) {
  {
    // The block ends before any report is asked for, so the lock on the configuration is released
    // by then. The new projects are stored after p1, an order the ranking below falls back on.
    auto cfg = facts_of(*state).config.lock();
    for (const char* id : {"p2", "p3", "p4"}) {
      config::Team t = config::default_team();
      t.id = id;
      t.name = std::string("N") + id;
      cfg->teams.push_back(t);
    }
  }
  // Takes the number as Json so that a case can also give it as text, which the count of pull
  // requests does not accept.
  auto pr = [&](uint64_t ts, Json n) {
    return Json{{"ts", ts},
                {"kind", "info"},
                {"text", "Pull request"},
                {"data", {{"pr", n}, {"url", "u"}, {"state", "opened"}}}};
  };
  write_log("p1", {usage(now() - 1000, "m1", "opus", 5, 5, 1)});
  // Pull request 7 is recorded twice and counts once, and "8" is text and does not count. Number 9
  // is 30 days old: inside the 90 days of usage_all, giving 2, but outside the single day asked of
  // count_opened_prs, giving 1.
  write_log("p2", {pr(now() - 1000, 7), pr(now() - 500, 7), pr(now() - 400, "8"), pr(now() - 30 * day_ms, 9)});
  write_log("p3", {usage(now() - 1000, "m1", "opus", 6, 4, 2)});
  Json all = usage_all(*state, 500);
  EXPECT_EQ(all["days"], 90);
  // p4 has no log and is left out. p2 has no turns at all but keeps its place through its pull
  // requests, last because it has no tokens.
  ASSERT_EQ(all["projects"].size(), 3u);
  EXPECT_EQ(all["projects"][0]["team"], "p1");  // equal totals keep the stored order
  EXPECT_EQ(all["projects"][1]["team"], "p3");
  EXPECT_EQ(
      all["projects"][2],
      (Json{{"team", "p2"}, {"name", "Np2"}, {"input", 0}, {"output", 0}, {"cost", 0.0}, {"turns", 0}, {"prs", 2}}));
  EXPECT_EQ(count_opened_prs(facts_of(*state).logs_dir, "p2", now() - day_ms), 1u);
  // The model rows run across projects: one opus turn from p1 and one from p3.
  EXPECT_EQ(all["by_model"][0]["turns"], 2);
}

TEST_F(UsageTest, ALineThatIsNotUtf8CountsTheSameInEveryReport) {
  // Four turns today; the second and third lines hold bytes that are not UTF-8 (a torn character, a
  // stray byte), and between them a line that is not a record at all.
  std::string log;
  for (int i = 0; i < 4; ++i) {
    std::string line = dump_compact(usage(now() - 1000 + i, "m1", "opus", 10, 5, 0.5));
    // The offset 8 is the length of the text key, its colon and the opening quote, so the bytes go
    // inside the empty string. They are put in after the record was written out, which leaves the
    // JSON around them intact: the line has a bad text but still a readable turn.
    if (i == 1) line.insert(line.find(R"("text":"")") + 8, "\xE0\xB8");
    if (i == 2) line.insert(line.find(R"("text":"")") + 8, "caf\xE9");
    log += line + "\n";
    if (i == 1) log += "\xFF\xFE not json\n";
  }
  ASSERT_TRUE(write_file_atomic(facts_of(*state).logs_dir / "p1.jsonl", log));
  // From here on the name usage means this report and hides the helper that builds records. The
  // four reports are asked over the same log, so a difference between their turn counts would come
  // from how each one reads its lines.
  const Json usage = usage_report(*state, "p1", 1);
  const Json all = usage_all(*state, 1);
  auto work = build_work_report(*state, "p1", 0, now());
  ASSERT_TRUE(work) << work.error();
  const Json insights = team_insights(*state, "p1", 1);
  EXPECT_EQ(usage["days"][0]["members"]["m1"]["turns"], 4);
  EXPECT_EQ(usage["by_model"][0]["turns"], 4);
  // Four turns of 10 + 5 tokens. The insights below count what was read, so there the same turns
  // give 4 * 10 = 40.
  EXPECT_EQ(usage["spent_today"], 60);
  EXPECT_EQ(all["projects"][0]["turns"], 4);
  EXPECT_EQ((*work)["totals"]["turns"], 4);
  EXPECT_EQ((*work)["members"][0]["turns"], 4);
  EXPECT_EQ(insights["members"][1]["read"], 40);  // b1, m1, m2
}

TEST_F(UsageTest, AReportOverTheWholeMonthGivesTheBudgetTotalsItCounted) {
  Zone zone("UTC");
  const providers::PeriodStarts starts = providers::period_starts(static_cast<int64_t>(now()));
  // Needed for the record one millisecond before the month begins: at a start of 0 the unsigned
  // subtraction would wrap to a huge moment.
  ASSERT_GT(starts.month, 0u);
  // Each amount has its own decimal place, so a wrong total shows which record was miscounted. The
  // 1000 belongs to the month before. The month holds 100 + (10 + 1) + 1 = 112 and today 11 + 1 =
  // 12.
  write_log("p1", {usage(starts.month - 1, "m1", "opus", 1000, 0, 0), usage(starts.month, "m1", "opus", 100, 0, 0),
                   usage(starts.day, "m1", "opus", 10, 1, 0), usage(now(), "m2", "opus", 1, 0, 0)});
  // On the first day of a month both periods start at the same moment, so the record of 100
  // belongs to today as well and today's total is 112.
  const bool same_day = starts.day == starts.month;
  // Forty days reach back past the start of any month, so this one read sees the whole month and
  // can supply the budget's totals too.
  const Json r = usage_report(*state, "p1", 40);
  EXPECT_EQ(r["spent_today"], 12 + (same_day ? 100 : 0));
  EXPECT_EQ(r["spent_month"], 112);
  // Kept from that one read: a record the log gains behind the desk's back is not read again.
  ASSERT_TRUE(append_line(facts_of(*state).logs_dir / "p1.jsonl", dump_compact(usage(now(), "m1", "opus", 5, 0, 0))));
  EXPECT_EQ(providers::tokens_used_this_month(*state, "p1"), 112u);
  EXPECT_EQ(providers::tokens_used_today(*state, "p1"), 12u + (same_day ? 100 : 0));
}

TEST(LocalRfc3339, OffsetAndMilliseconds) {
  const uint64_t at = 1714528800000;  // 2024-05-01 02:00:00 UTC
  {
    Zone zone("Asia/Bangkok");
    // The fraction is written only when there are milliseconds to show: 250 gives .250, and a
    // whole second has no fraction at all.
    EXPECT_EQ(local_rfc3339(at + 250), "2024-05-01T09:00:00.250+07:00");
    EXPECT_EQ(local_rfc3339(at), "2024-05-01T09:00:00+07:00");
  }
  {
    Zone zone("UTC");
    // UTC is written as a numeric offset too, not as Z.
    EXPECT_EQ(local_rfc3339(at), "2024-05-01T02:00:00+00:00");
  }
  // A moment too large for a calendar date gives an empty text.
  EXPECT_EQ(local_rfc3339(UINT64_MAX), "");
}

// A folder is dropped only when the path goes on with a separator or ends there, so "shopping" is
// not inside "shop". The comparison uses the path as it was written: a path with backslashes keeps
// its prefix when the folder is given with forward slashes, and loses it when both are spelled
// alike. Backslashes turn into slashes in the result either way, and separators at the end of the
// folder make no difference.
TEST(ReportPath, DropsOnlyAWholeFolder) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/w/shop/src/app.ts", "/w/shop", "src/app.ts"},
      {"/w/shop/\\src\\app.ts", "/w/shop", "src/app.ts"},
      {"/w/shopping/a.ts", "/w/shop", "/w/shopping/a.ts"},
      {"C:\\work\\shop\\src\\app.ts", "C:/work/shop", "C:/work/shop/src/app.ts"},
      {"D:\\notes\\plan.md", "C:/work/shop", "D:/notes/plan.md"},
      {"/w/shop", "/w/shop", ""},
      {"/w/shop/src/app.ts", "/w/shop/", "src/app.ts"},
      {"C:\\work\\shop\\a.ts", "C:\\work\\shop\\", "a.ts"},
  };
  for (const auto& [path, folder, want] : cases) EXPECT_EQ(report_path(path, folder), want) << path;
}

class WorkReportTest : public ReportsTest {
 protected:
  // Runs the real git in repo with a fixed name and mail address, so that a commit does not depend
  // on the settings of the machine. A date, when given, is set for author and committer alike,
  // which puts the commit at a known place inside or outside a report's period.
  void git(const std::vector<std::string>& args, const std::string& date = "") {
    RunOptions run{
        .program = "git", .args = {"-c", "user.name=Test", "-c", "user.email=t@example.invalid"}, .cwd = repo};
    // The -c options are git's own and must stand before the subcommand, so the caller's arguments
    // are added after them.
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.stdin_from = StdinFrom::null_device;
    if (!date.empty()) run.env = {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}};
    add_tool_settings(run);
    auto r = run_with_deadline(run);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->stderr : r.error().message);
  }
  // The working folder of git(); a test sets it and creates the folder before its first call.
  fs::path repo;
};

TEST_F(WorkReportTest, UnknownProjectFails) {
  auto r = build_work_report(*state, "missing", 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Project not found");
}

TEST_F(WorkReportTest, TotalsTasksFilesAndCommitsOfThePeriod) {
  Zone zone("Asia/Bangkok");
  repo = dir / "shop";
  fs::create_directories(repo / "src");
  {
    auto cfg = facts_of(*state).config.lock();
    cfg->teams[0].cwd = repo.string();
  }
  git({"init", "-q"});
  ASSERT_TRUE(write_file_atomic(repo / "src/app.ts", "1"));
  git({"add", "."});
  // A day before the period, so it must not be listed. It also makes the file a tracked one, which
  // the later commit with -a needs to pick up the change.
  git({"commit", "-q", "-m", "before"}, "2024-04-30T12:00:00+07:00");
  ASSERT_TRUE(write_file_atomic(repo / "src/app.ts", "2"));
  git({"commit", "-q", "-am",
       "first\x1f"
       "inside"},
      "2024-05-01T09:00:00+07:00");
  // From 08:00 to 10:00 on 1 May in Bangkok, with the second commit at 09:00 in the middle.
  const uint64_t from = 1714528800000 - hour_ms, to = 1714528800000 + hour_ms;
  const std::string folder = repo.string();
  // Both ends of the period belong to it: the turns at from and at to count, the one a millisecond
  // later does not. The member "gone" is not in the team, so its turn is in the totals but has no
  // member row. Of the tools, the two writes count as edits and the other two do not. A record
  // that names two files counts one edit for each.
  write_log("p1", {
                      usage(from, "m1", "opus", 10, 5, 0.5),
                      usage(to + 1, "m1", "opus", 10, 5, 0.5),
                      usage(to, "gone", "opus", 1, 1, 0.25),
                      record(from + 5, "m1", "tool", "Write", {{"args", {{"file_path", folder + "/src/app.ts"}}}}),
                      record(from + 6, "m1", "tool", "functions.write_file",
                             {{"args", {{"file_path", folder + "/src/app.ts"}, {"path", folder + "/README.md"}}}}),
                      record(from + 7, "m1", "tool", "Read", {{"args", {{"file_path", folder + "/x"}}}}),
                      record(from + 8, "m1", "tool", "apply_patch", {{"args", {{"path", folder + "/x"}}}}),
                  });
  // A name written with escapes is still an edit tool's.
  ASSERT_TRUE(append_line(facts_of(*state).logs_dir / "p1.jsonl",
                          fmt::format(R"({{"ts":{},"agent":"m1","kind":"tool","text":"Multi\u0045DIT","data":)"
                                      R"({{"args":{{"file_path":"{}/src/app.ts"}}}}}})",
                                      from + 9, folder)));
  board::Board b;
  // Only task 1 is to be listed: the status of task 2 differs in its capital letter, and task 3
  // was updated just after the period.
  for (auto [id, status, updated] : {std::tuple{1u, "done", from + 1}, {2u, "Done", from + 1}, {3u, "done", to + 1}}) {
    board::Task t;
    t.id = id;
    t.title = "t" + std::to_string(id);
    t.status = status;
    t.updated = updated;
    b.tasks.push_back(t);
  }
  ASSERT_TRUE(board::save_board(facts_of(*state).data_dir, "p1", b, now() / 1000));
  auto r = build_work_report(*state, "p1", from, to);
  ASSERT_TRUE(r) << r.error();
  const Json& w = *r;
  EXPECT_EQ(w["project"], "Shop");
  // The turn at from plus the one at to: input 10 + 1, output 5 + 1, cost 0.5 + 0.25, and 10 ms
  // each.
  EXPECT_EQ(w["totals"], (Json{{"turns", 2}, {"ms", 20}, {"input", 11}, {"output", 6}, {"cost", 0.75}}));
  ASSERT_EQ(w["days"].size(), 1u);
  EXPECT_EQ(w["days"][0]["day"], "2024-05-01");
  ASSERT_EQ(w["members"].size(), 1u);
  EXPECT_EQ(w["members"][0]["id"], "m1");
  EXPECT_EQ(w["members"][0]["tokens"], 15);
  ASSERT_EQ(w["tasks"].size(), 1u);
  EXPECT_EQ(w["tasks"][0]["id"], 1);
  // The file with more edits comes first. src/app.ts has three: from Write, from
  // functions.write_file and from the tool name written with an escape.
  EXPECT_EQ(w["files"], (Json{{{"path", "src/app.ts"}, {"edits", 3}}, {{"path", "README.md"}, {"edits", 1}}}));
  ASSERT_EQ(w["commits"].size(), 1u);
  EXPECT_EQ(w["commits"][0]["at"], "2024-05-01T09:00:00+07:00");
  // The control character inside the subject has to come back unchanged, without cutting the
  // subject in two.
  EXPECT_EQ(w["commits"][0]["subject"],
            "first\x1f"
            "inside");
  EXPECT_EQ(w["commits"][0]["hash"].get<std::string>().size() >= 7, true);
}

// A member's own workspace names the project's files too, and the merge of its work is listed.
TEST_F(WorkReportTest, AWorkspaceEditIsTheProjectsFileAndItsMergeIsListed) {
  Zone zone("Asia/Bangkok");
  repo = dir / "shop";
  // This folder is never created: the paths in the log are matched against the workspace set for
  // the member, and the files themselves are not needed.
  const fs::path workspace = dir / "data" / "worktrees" / "shop" / "Korn";
  fs::create_directories(repo / "src");
  {
    auto cfg = facts_of(*state).config.lock();
    cfg->teams[0].cwd = repo.string();
    for (auto& a : cfg->teams[0].agents)
      if (a.id == "m1") {
        a.isolated = true;
        a.cwd = workspace.string();
      }
  }
  // The branch name is given because git's default depends on its settings, and the checkout of
  // main further down relies on it.
  git({"init", "-q", "-b", "main"});
  ASSERT_TRUE(write_file_atomic(repo / "src/app.ts", "1"));
  git({"add", "."});
  git({"commit", "-q", "-m", "before"}, "2024-04-30T12:00:00+07:00");
  git({"checkout", "-q", "-b", "molvane/Korn"});
  ASSERT_TRUE(write_file_atomic(repo / "src/feature.txt", "new"));
  git({"add", "."});
  git({"commit", "-q", "-m", "the feature"}, "2024-05-01T09:00:00+07:00");
  git({"checkout", "-q", "main"});
  // main has not moved since the branch was made, so without --no-ff git would only advance it and
  // there would be no merge commit to list.
  git({"merge", "-q", "--no-ff", "-m", "Merge Korn's work", "molvane/Korn"}, "2024-05-01T09:10:00+07:00");
  const uint64_t from = 1714528800000 - hour_ms, to = 1714528800000 + hour_ms;
  write_log("p1", {record(from + 5, "m1", "tool", "Write",
                          {{"args", {{"file_path", (workspace / "src" / "feature.txt").string()}}}})});
  auto r = build_work_report(*state, "p1", from, to);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["files"], (Json{{{"path", "src/feature.txt"}, {"edits", 1}}}));
  std::vector<std::string> subjects;
  for (const Json& c : (*r)["commits"]) subjects.push_back(c["subject"]);
  // Newest first: the merge of 09:10, then the feature of 09:00. The commit of the day before is
  // outside the period.
  EXPECT_EQ(subjects, (std::vector<std::string>{"Merge Korn's work", "the feature"}));
}

// A log of every shape a record can take to the fields the report reads (keys given twice, written
// with escapes, of the wrong type, numbers out of range, lines too deep, not JSON or not UTF-8) gives
// the report this answer, to the byte.
TEST_F(WorkReportTest, AnswerOnAFixedLogIsKept) {
  Zone zone("UTC");
  {
    auto cfg = facts_of(*state).config.lock();
    cfg->teams[0].cwd = "/w/shop";
    for (auto& a : cfg->teams[0].agents)
      if (a.id == "m2") {
        a.isolated = true;
        a.cwd = "/w/ws/m2";
      }
  }
  const uint64_t at = 1714528800000;  // 2024-05-01 02:00:00 UTC
  // 600 arrays inside one another, valid as JSON but deeper than the report accepts, so the turn
  // on that line is not counted.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::vector<std::string> lines = {
      R"({"ts":{0},"agent":"m1","kind":"usage","text":"","data":{"turn":{"input":10,"output":5,"cost":0.5,"ms":100}}})",
      R"({"ts":{1},"agent":"m2","kind":"usage","data":{"turn":{"input":-3,"output":4,"cost":2,"ms":7.5}}})",
      R"({"ts":{2},"agent":"m1","kind":"usage","data":{"turn":{"input":1000}},"data":1})",
      R"({"ts":{3},"agent":"m1","kind":"usage","data":5,"data":{"turn":{"input":7,"output":1,"cost":0.25,"ms":3}}})",
      R"({"ts":{4},"agent":"m2","kind":"usage","data":{"turn":{"input":100,"output":100},"turn":{"output":2}}})",
      R"({"ts":{5},"agent":"m2","kind":"usage","data":{"turn":{"input":5,"input":"x","ms":true,"cost":"1"}}})",
      R"({"ts":1,"ts":{6},"agent":"m1","kind":"usage","data":{"turn":{"input":1,"cost":null}}})",
      R"({"ts":{7},"ts":"late","agent":"m1","kind":"usage","data":{"turn":{"input":1}}})",
      R"({"t\u0073":{8},"agent":"m\u0031","kind":"usage","data":{"tu\u0072n":{"inp\u0075t":3,"output":5.0}}})",
      R"({"ts":{9},"agent":"m1","kind":"usage","kind":"tool_x","text":"Edit",)"
      R"("data":{"args":{"file_path":"/w/shop/a.ts"}}})",
      R"({"ts":{10},"agent":"m1","kind":"usage","data":{"turn":[1,2]}})",
      R"({"ts":{11},"agent":"m1","kind":"usage","data":{"turn":{"input":1}}})",
      R"({"ts":{12},"agent":5,"kind":"usage","data":{"turn":{"input":2,"output":2}}})",
      R"([{"kind":"usage","ts":{13}}])",
      R"({"ts":{14},"kind":"usage","data":{"turn":{"input":1}})",
      R"({"ts":{15},"kind":"usage","data":{"turn":{"input":1}}} x)",
      R"({"ts":{16},"agent":"m1","kind":"usage","data":{"turn":{"input":1},"more":{deep}}})",
      R"({"ts":{17},"agent":"m1","kind":"usage","data":{"turn":{"input":18446744073709551615,)"
      R"("output":18446744073709551616}}})",
      R"({"ts":{18},"agent":"m1","kind":"usage","data":{"turn":{"input":1,"cost":1e400}}})",
      R"({"ts":{19},"agent":"m1","kind":"usage","data":{"turn":{"input":4,"output":4,"cost":0.125,"ms":9}},)"
      R"("data":{"turn":{"input":6}}})",
      R"({"ts":{20},"agent":"m1","kind":"tool","text":"Write","data":{"args":{"file_path":"/w/shop/src/app.ts"}}})",
      R"({"ts":{21},"agent":"m1","kind":"tool","text":"functions.write_file",)"
      R"("data":{"args":{"notebook_path":"/w/shop/n.ipynb","path":"/w/shop/README.md",)"
      R"("file_path":"/w/shop/src/app.ts"}}})",
      R"({"ts":{22},"agent":"m1","kind":"tool","text":"MultiEdit","data":{"args":{"changes":[{"path":"/w/shop/a"},)"
      R"(5,{"path":7},{"path":"b","path":"/w/shop/c"},[],{"x":{"path":"no"}}]}}})",
      R"({"ts":{23},"agent":"m1","kind":"tool","text":"Multi\u0045DIT",)"
      R"("data":{"args":{"file_path":"/w/shop/src/app.ts"}}})",
      R"({"ts":{24},"agent":"m1","kind":"tool","text":"Read","data":{"args":{"file_path":"/w/shop/edit.ts"}}})",
      R"({"ts":{25},"agent":"m1","kind":"tool","text":"x.edit","data":{"args":{"path":"/w/shop/x.md"}}})",
      R"({"ts":{26},"agent":"m1","kind":"tool","text":"xedit","data":{"args":{"path":"/w/shop/y.md"}}})",
      R"({"ts":{27},"agent":"m1","kind":"tool","text":"Edit","data":{"args":{"file_path":"/w/shop/a"},)"
      R"("args":{"path":"/w/shop/b"}}})",
      R"({"ts":{28},"agent":"m1","kind":"tool","text":"Edit","data":{"args":{"file_path":"/w/shop/d"}},)"
      R"("data":{"args":3}})",
      R"({"ts":{29},"agent":"m1","kind":"tool","text":"EDIT","data":{"args":{"file_path":"/w/shop/src/app.ts",)"
      R"("file_path":"/w/shop/e"}}})",
      R"({"ts":{30},"agent":"m1","kind":"tool","text":"ÉDIT","data":{"args":{"file_path":"/w/shop/edit.ts"}}})",
      R"({"ts":{31},"agent":"m1","kind":"tool","text":"Ed\u0069t","data":{"args":{"file_path":"/w/shop/f"}}})",
      R"({"ts":{32},"agent":"m2","kind":"tool","text":"Write","data":{"args":{"file_path":"/w/ws/m2/src/x.ts",)"
      R"("path":"/w/shop/src/x.ts"}}})",
      R"({"ts":{33},"agent":"m1","kind":"prompt","text":"edit","data":{"kind":"tool","args":{"path":"/w/shop/p.md"}}})",
      R"({"ts":{34},"agent":"m1","kind":"tool","text":"Edit","data":{"args":{"file_path":7,)"
      R"("changes":{"path":"/w/shop/g"}}}})",
      "{\"ts\":{35},\"agent\":\"m\xff\",\"kind\":\"usage\",\"data\":{\"turn\":{\"input\":1,\"output\":1}}}",
      R"({"ts":{36},"agent":"m2","kind":"usage","data":{"turn":{"input":20,"output":1,"cost":0.5,"ms":40}}})"
      "\r",
      R"({"ts":{37},"agent":"m1","kind":"tool","text":"Edit","data":{"args":{"file_path":"/w/shop/late"}}})",
      R"({"ts":{38},"agent":"m1","kind":"tool","text":"write","data":{"input":{"file_path":"/w/shop/h"}}})",
      R"({"ts":{39},"agent":"m1","kind":"tool","text":"Edit","data":{"args":{"file_path":"/w/shop/src/app.ts"},)"
      R"("turn":{"input":9}}})",
  };
  // Each line's ts: most within the hour after `at`, a few a day later, two past the period's end.
  auto ts_of = [&](size_t i) -> uint64_t {
    // Three days on, while the period asked for ends after two, so these two otherwise good
    // records must leave no trace.
    if (i == 11 || i == 37) return at + 3 * day_ms;
    // Indexes 3, 10, 17, 24, 31 and 38 fall on 2 May at 08:00 UTC, which gives the report its
    // second day.
    if (i % 7 == 3) return at + 30 * hour_ms + i;
    return at + i * 1000;
  };
  std::string log;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    // The marks are replaced by hand because the lines are full of JSON braces, which a format
    // string would need doubled. A mark includes its closing brace, so {1} does not match inside
    // {12}, and the loop ends because the number put in contains no braces.
    for (size_t k = lines.size(); k-- > 0;) {
      const std::string mark = "{" + std::to_string(k) + "}";
      for (size_t p; (p = line.find(mark)) != std::string::npos;)
        line.replace(p, mark.size(), std::to_string(ts_of(k)));
    }
    for (size_t p; (p = line.find("{deep}")) != std::string::npos;) line.replace(p, 6, deep);
    log += line + "\n";
  }
  ASSERT_TRUE(write_file_atomic(facts_of(*state).logs_dir / "p1.jsonl", log));
  auto r = build_work_report(*state, "p1", at, at + 2 * day_ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      dump_compact(*r),
      R"json({"project":"Shop","from":1714528800000,"to":1714701600000,"totals":{"turns":12,"ms":143,"input":49,)json"
      R"json("output":16,"cost":3.25},"days":[{"day":"2024-05-01","turns":10,"ms":140,"tokens":58,"cost":3.0},)json"
      R"json({"day":"2024-05-02","turns":2,"ms":3,"tokens":7,"cost":0.25}],"members":[{"id":"m1","name":"Mia",)json"
      R"json("role":"","turns":6,"ms":103,"tokens":32,"cost":0.75},{"id":"m2","name":"Max","role":"","turns":4,)json"
      R"json("ms":40,"tokens":27,"cost":2.5}],"tasks":[],"files":[{"path":"src/app.ts","edits":4},)json"
      R"json({"path":"src/x.ts","edits":2},{"path":"README.md","edits":1},{"path":"a","edits":1},{"path":"a.ts",)json"
      R"json("edits":1},{"path":"b","edits":1},{"path":"c","edits":1},{"path":"e","edits":1},{"path":"f",)json"
      R"json("edits":1},{"path":"n.ipynb","edits":1},{"path":"p.md","edits":1},{"path":"x.md","edits":1}],)json"
      R"json("commits":[]})json");
}

// Turns every 17 minutes across clock changes, one where midnight itself is skipped or comes twice,
// each counted on the local day its own moment has.
TEST_F(WorkReportTest, TurnsAcrossAClockChangeCountOnTheirLocalDays) {
  const std::vector<std::pair<const char*, uint64_t>> changes = {
      {"America/New_York", 1710054000000},   // 2024-03-10 02:00 EST, on to 03:00
      {"America/New_York", 1730613600000},   // 2024-11-03 02:00 EDT, back to 01:00
      {"America/Sao_Paulo", 1541300400000},  // 2018-11-04 00:00, on to 01:00
      {"America/Sao_Paulo", 1550368800000},  // 2019-02-17 00:00, back to 23:00 the day before
      {"Asia/Tehran", 1663788600000},        // 2022-09-21 24:00, back to 23:00
  };
  for (const auto& [tz, at] : changes) {
    Zone zone(tz);
    const uint64_t from = at - 40 * hour_ms, to = at + 40 * hour_ms;
    std::vector<Json> records;
    std::map<std::string, uint64_t> want;
    // 17 shares no factor with 60, so the turns wander through the minutes of the hour and come
    // close to midnight from both sides.
    for (uint64_t ts = from + 7000; ts <= to; ts += 17 * 60'000) {
      records.push_back(usage(ts, "m1", "opus", 1, 0, 0));
      // The expected day is worked out from each moment by itself, with no step from one day to
      // the next, so it is a separate check on the report's own grouping.
      ++want[providers::day_stamp(ts)];
    }
    write_log("p1", records);
    auto r = build_work_report(*state, "p1", from, to);
    ASSERT_TRUE(r) << r.error();
    std::map<std::string, uint64_t> got;
    for (const Json& row : (*r)["days"]) got[row["day"].get<std::string>()] = row["turns"].get<uint64_t>();
    // Comparing whole maps also catches a day that is missing, one that is named wrongly, or a row
    // without turns.
    EXPECT_EQ(got, want) << tz << " " << at;
  }
}

}  // namespace
}  // namespace molvane::reports::testing
