// The audit export: its cells, its masking of secrets, its rows and the golden file it writes.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>

#include "reports/audit.hpp"
#include "reports/reports_fixture.hpp"
#include "support/log_gen.hpp"

namespace molvane::reports::testing {
namespace {

TEST(CsvCell, QuotesLineEndsAndFormulaOpenings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain; text", "plain; text"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\r\nlines", "two  lines"},
      {"=SUM(1)", "'=SUM(1)"},
      {"-1,2", "\"'-1,2\""},
      {"+x", "'+x"},
      {"@me", "'@me"},
      {"\tA", "'\tA"},
      {" lead", " lead"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(csv_cell(in), want) << in;
}

TEST(MaskSecrets, WordsAssignmentsAndKeys) {
  EXPECT_EQ(mask_secrets(""), "");
  EXPECT_EQ(mask_secrets("nothing to see here"), "nothing to see here");
  EXPECT_EQ(mask_secrets("password = hunter2"), "password = [password or key: …]");
  EXPECT_EQ(mask_secrets("PASSWORD: hunter2 later"), "PASSWORD: [password or key: …] later");
  EXPECT_EQ(mask_secrets("db_password=Sup3rS3cretValue\tnext"), "db_password=[password or key: Sup3…ue]\tnext");
  const std::string token = "ghp_" + std::string("abcdefghijklmnopqrstuvwxyz0123456789");
  const std::string masked = mask_secrets("use " + token + " now");
  EXPECT_EQ(masked.find(token), std::string::npos) << masked;
  EXPECT_TRUE(masked.starts_with("use ") && masked.ends_with(" now")) << masked;
  EXPECT_EQ(mask_secrets("key: -----BEGIN RSA PRIVATE KEY-----\nMIIEabc\n-----END RSA PRIVATE KEY----- done"),
            "key: [private key] done");
}

TEST(MaskSecrets, FlagsShortNamesUrlsAndTheMysqlClient) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"psql --password hunter2 -h db", "psql --password [password or key: …] -h db"},
      {"tool --db-pass=hunter2", "tool --db-pass=[password or key: …]"},
      {"pass: hunter2", "pass: [password or key: …]"},
      {"DB_PASS=hunter2 npm start", "DB_PASS=[password or key: …] npm start"},
      {"mysql -uroot -phunter2 shop", "mysql -uroot -p[password or key: …] shop"},
      {"mysql -uroot -p shop", "mysql -uroot -p shop"},  // asks for it: nothing to mask
      {"git log -p3", "git log -p3"},                    // -p of another program is no password
      {"psql postgres://app:hunter2@db:5432/shop", "psql postgres://app:[password or key: …]@db:5432/shop"},
      {"curl https://example.com/a:b@c", "curl https://example.com/a:b@c"},  // not the user part
      {"bypass the cache", "bypass the cache"},
  };
  for (const auto& [in, want] : cases) {
    const std::string got = mask_secrets(in);
    EXPECT_EQ(got.find("hunter2"), std::string::npos) << in << " -> " << got;
    EXPECT_EQ(got, want) << in;
  }
}

TEST(ToolCallSummary, FileAndCommandTools) {
  struct Case {
    std::string name;
    Json input;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Edit", {{"file_path", "src/app.ts"}}, "src/app.ts"},
      {"NotebookEdit", {{"notebook_path", "n.ipynb"}, {"path", 3}}, "n.ipynb"},
      {"Write", nullptr, "Write"},
      {"Bash", {{"command", "ls -la"}}, "ls -la"},
      {"shell", {{"command", {"git", 1, "status"}}}, "git status"},
      {"exec_command", {{"cmd", std::string(500, 'c')}}, std::string(400, 'c')},
      {"Bash", {{"command", 5}}, std::nullopt},
      {"Read", {{"file_path", "a"}}, std::nullopt},
      {"Grep", {{"pattern", "a"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_call_summary(c.name, c.input), c.want) << c.name;
}

TEST(AuditFileName, SlugOfTheName) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const uint64_t at = 1'700'000'000'000;
  EXPECT_EQ(audit_file_name("Sales App: beta", at), "audit-Sales-App--beta-20231114-2213.csv");
  EXPECT_EQ(audit_file_name("", at), "audit--20231114-2213.csv");
  EXPECT_EQ(audit_file_name("Café 2", at), "audit-Café-2-20231114-2213.csv");
  EXPECT_EQ(audit_file_name(std::string(60, 'a'), at), "audit-" + std::string(40, 'a') + "-20231114-2213.csv");
  EXPECT_EQ(audit_file_name("../a\\b\n.", at), "audit----a-b---20231114-2213.csv");
  // The stamp and the time cells are local: Bangkok is already on the next day.
  ::setenv("TZ", "Asia/Bangkok", 1);
  ::tzset();
  EXPECT_EQ(audit_file_name("Shop", at), "audit-Shop-20231115-0513.csv");
  EXPECT_EQ(audit_csv({{at, "a", "turn", "-", ""}}),
            "\xEF\xBB\xBF"
            "time,who,what,detail,result\n2023-11-15 05:13:20,a,turn,'-,\n");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

class CountingAsks final : public Asks {
 public:
  Result<void> show_file(const std::filesystem::path& p) const override {
    shown.push_back(p);
    return ok();
  }
  mutable std::vector<std::filesystem::path> shown;
};

class AuditTest : public ReportsTest {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ReportsTest::SetUp();
  }
};

TEST_F(AuditTest, GoldenFileOfTheLastDay) {
  const uint64_t t = now() - hour_ms;
  write_log(
      "p1",
      {
          record(t, "m1", "msg", "hi, \"you\"", {{"to", "m2"}, {"news", true}}),
          record(t, "m1", "tool", "Bash", {{"input", {{"command", "=SUM(1)"}}}}),
          record(t, "m1", "tool", "Read", {{"input", {{"file_path", "a.ts"}}}}),
          record(t, "m1", "tool", "Write", {{"input", {{"file_path", "src/app.ts"}}}}),
          record(t, "m2", "held", "password = hunter2"),
          record(t, "b1", "prompt", "", {{"provider", "claude"}, {"model", "opus"}, {"from", {"you", "m1"}}}),
          record(t, "m1", "approval", "Bash", {{"state", "pending"}, {"args", {{"command", "ls"}}}}),
          record(t, "", "approval", "Bash", {{"state", "denied"}}),
          record(t, "m1", "tool_result", "secret output"),
          record(t, "", "info", "deploying", {{"deploy", "vercel"}, {"running", true}}),
          record(t, "", "info", "deployed", {{"deploy", "vercel"}, {"url", "https://x "}, {"ok", false}}),
          record(t, "m1", "question", "Which?", {{"state", "answered"}, {"answers", {"\tA", 2, "B"}}}),
          record(t, "m1", "msg", "key: -----BEGIN RSA PRIVATE KEY-----\nMIIEabc\n-----END RSA PRIVATE KEY----- done",
                 {{"to", "m2"}}),
          record(now() - 2 * 24 * hour_ms, "m1", "held", "too old"),
      });
  CountingAsks asks;
  auto path = audit_export(*state, asks, "p1", 0);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (facts_of(*state).data_dir / "reports" / "audit-Shop-20231114-2213.csv").string());
  const std::string at = "2023-11-14 21:13:20,";
  EXPECT_EQ(read(*path),
            "\xEF\xBB\xBF"
            "time,who,what,detail,result\n" +
                at + "Mia,member message,\"→ Max: hi, \"\"you\"\"\",news\n" + at + "Mia,command,'=SUM(1),Bash\n" + at +
                "Mia,file written,src/app.ts,Write\n" + at + "Max,message held,password = [password or key: …],\n" +
                at + "Boss,turn,claude opus,\"woken by owner, m1\"\n" + at +
                "Mia,permission asked,\"Bash {\"\"command\"\":\"\"ls\"\"}\",\n" + at +
                "owner,permission answered,Bash (app),denied\n" + at + "app,deploy,vercel https://x,failed\n" + at +
                "owner,owner answer,Which?,'\tA · B\n" + at + "Mia,member message,→ Max: key: [private key] done,\n");
  EXPECT_TRUE(asks.shown.empty());  // headless
  facts_of(*state).run_mode.headless = false;
  ASSERT_TRUE(audit_export(*state, asks, "p1", 0));
  ASSERT_EQ(asks.shown.size(), 1u);
  EXPECT_EQ(asks.shown[0], *path);
}

TEST_F(AuditTest, AnExportOfTheSameMinuteReplacesTheFile) {
  write_log("p1", {record(now() - 1000, "m1", "held", "first")});
  CountingAsks asks;
  auto first = audit_export(*state, asks, "p1", 0);
  ASSERT_TRUE(first) << first.error();
  write_log("p1", {record(now() - 1000, "m1", "held", "second")});
  auto second = audit_export(*state, asks, "p1", 0);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_NE(read(*second).find("second"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(facts_of(*state).data_dir / "reports"))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"audit-Shop-20231114-2213.csv"});  // no temporary file left
}

TEST_F(AuditTest, RevealShowsOnlyFilesOfTheReportsFolder) {
  CountingAsks asks;
  auto path = audit_export(*state, asks, "p1", 1);
  ASSERT_TRUE(path) << path.error();
  const fs::path reports = facts_of(*state).data_dir / "reports";
  const fs::path outside = facts_of(*state).data_dir / "config.json";
  ASSERT_TRUE(write_file_atomic(outside, "{}"));
  fs::create_symlink(outside, reports / "link-out.csv");
  fs::create_directories(reports / "sub");
  facts_of(*state).run_mode.headless = false;
  struct Case {
    std::string path;
    std::string error;  // empty: shown
  };
  const std::string name = fs::path(*path).filename().string();
  const Case cases[] = {
      {*path, ""},
      {name, ""},
      {(reports / "sub" / ".." / name).string(), ""},
      {"", "Outside the reports folder"},
      {reports.string(), "Outside the reports folder"},
      {"../config.json", "Outside the reports folder"},
      {outside.string(), "Outside the reports folder"},
      {(reports / ".." / "config.json").string(), "Outside the reports folder"},
      {"link-out.csv", "Outside the reports folder"},
      {"sub", "File not found"},
      {"missing.csv", "File not found"},
  };
  for (const auto& c : cases) {
    asks.shown.clear();
    auto r = reveal_report(*state, asks, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      ASSERT_EQ(asks.shown.size(), 1u) << c.path;
      EXPECT_EQ(asks.shown[0], fs::canonical(*path)) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
      EXPECT_TRUE(asks.shown.empty()) << c.path;
    }
  }
  facts_of(*state).run_mode.headless = true;
  asks.shown.clear();
  ASSERT_TRUE(reveal_report(*state, asks, name));  // nothing is drawn headless
  EXPECT_TRUE(asks.shown.empty());
}

TEST_F(AuditTest, ASevenDayExportHoldsEveryRowOfItsPeriodHoweverFarBackItBegins) {
  const fs::path log = facts_of(*state).logs_dir / "p1.jsonl";
  fs::create_directories(facts_of(*state).logs_dir);
  const uint64_t day = 24 * hour_ms;
  const uint64_t since = now() - 7 * day;
  // Turns from before the period into its first days; then more than the 512 MiB any reader held at
  // once (the zeros a crash leaves, so the test writes little); then the period's last days.
  const auto first = molvane::testing::append_generated_log(
      log, {.first_ts = since - 2 * day, .last_ts = now() - 4 * day, .bytes = 2u << 20, .count_from = since});
  std::error_code ec;
  fs::resize_file(log, fs::file_size(log) + (520ull << 20), ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto last = molvane::testing::append_generated_log(log, {.first_ts = now() - 3 * day,
                                                                 .last_ts = now() - 60'000,
                                                                 .bytes = 2u << 20,
                                                                 .count_from = since,
                                                                 .first_id = first.last_id + 1});
  ASSERT_GT(first.audit_rows, 100u);
  CountingAsks asks;
  auto path = audit_export(*state, asks, "p1", 7);
  ASSERT_TRUE(path) << path.error();
  const std::string text = read(*path);
  ASSERT_TRUE(text.starts_with(audit_csv_head));
  const auto rows = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')) - 1;
  EXPECT_EQ(rows, first.audit_rows + last.audit_rows);
  // The oldest row is the period's first turn, not one from before it.
  const size_t second_line = text.find('\n') + 1;
  const auto seconds = static_cast<time_t>(since / 1000);
  struct tm utc{};
  char stamp[32];
  ASSERT_TRUE(gmtime_r(&seconds, &utc) && strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc));
  EXPECT_GE(text.substr(second_line, 19), std::string(stamp)) << text.substr(second_line, 80);
}

TEST_F(AuditTest, EmptyPeriodAndUnknownProject) {
  CountingAsks asks;
  auto path = audit_export(*state, asks, "p1", 365);
  ASSERT_TRUE(path);
  EXPECT_EQ(read(*path),
            "\xEF\xBB\xBF"
            "time,who,what,detail,result\n");
  auto missing = audit_export(*state, asks, "nope", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Project not found");
}

}  // namespace
}  // namespace molvane::reports::testing
