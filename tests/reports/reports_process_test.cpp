// The report commands through the real desk: answers for unknown and unsafe ids, the audit file of a
// headless run, and the doctor's worker on a short pace writing what it told.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "support/desk_run.hpp"
#include "support/eventually.hpp"

using namespace molvane;
namespace fs = std::filesystem;
using molvane::testing::eventually;

namespace {

// Runs the built desk program on a temporary data folder and checks the report commands and the
// doctor from outside. SetUp writes the config and the logs first, because each test then starts a
// RunningDesk on that folder. Commands go in through invoke and come back as an object with "ok"
// and "value"; the doctor's work is seen by polling the file it writes. The last test runs two
// desks one after the other on the same folder, so what the first wrote is the starting state of
// the second.
class ReportsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part gives each test its own folder, so runs at the same time do not share files.
    dir = fs::temp_directory_path() / ("molvane-reports-" + random_hex(6));
    fs::create_directories(dir / "logs");
    Json agents = Json::array();
    for (auto [id, name] : {std::pair{"b1", "Boss"}, {"m1", "Mia"}})
      agents.push_back({{"id", id}, {"name", name}, {"session_id", "s1"}});
    // claude_path names a program that exists, because the doctor also lists members whose program
    // is missing, and the scan below expects exactly one row.
    Json config = {{"settings", {{"lang", "en"}, {"doctor_auto", false}, {"claude_path", "sh"}}},
                   {"teams", Json::array({{{"id", "p1"}, {"name", "Shop"}, {"boss_id", "b1"}, {"agents", agents}}})}};
    ASSERT_TRUE(write_json_file(dir / "config.json", config));
    // The desk is a separate process on the real clock, so the records are stamped a minute before
    // the actual time to fall within recent periods.
    const uint64_t ts = static_cast<uint64_t>(now_ms()) - 60'000;
    std::string log;
    // Case, path and number differ, yet all three fold to "failed at <path> line #" and so form
    // one problem with count 3.
    for (const char* text : {"Failed at /a/b line 12", "failed at /c line 7", "Failed at /d line 9"})
      log += dump_compact(Json{{"id", 1},
                               {"ts", ts},
                               {"team", "p1"},
                               {"agent", "m1"},
                               {"kind", "error"},
                               {"text", text},
                               {"data", nullptr}}) +
             "\n";
    // The command starts with "=", which a spreadsheet would take for a formula; the audit test
    // looks for it with a quote put in front.
    log += dump_compact(Json{{"id", 2},
                             {"ts", ts},
                             {"team", "p1"},
                             {"agent", "m1"},
                             {"kind", "tool"},
                             {"text", "Bash"},
                             {"data", {{"input", {{"command", "=SUM(1)"}}}}}}) +
           "\n";
    // This text has the form of a credential, so the audit test can check that its value does not
    // reach the exported file.
    log += dump_compact(Json{{"id", 3},
                             {"ts", ts},
                             {"team", "p1"},
                             {"agent", "m1"},
                             {"kind", "held"},
                             {"text", "password = hunter2"},
                             {"data", nullptr}}) +
           "\n";
    ASSERT_TRUE(write_file_atomic(dir / "logs" / "p1.jsonl", log));
    // A log beside the data folder that only a path in an id could reach.
    ASSERT_TRUE(write_file_atomic(dir / "x.jsonl", log));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Takes the value out of an answer. A missing or failed answer marks the test as failed but does
  // not stop it, and the caller goes on with a null value.
  static Json value_of(std::optional<Json> answer) {
    EXPECT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : "no answer");
    return answer ? (*answer)["value"] : Json();
  }
  fs::path dir;
};

TEST_F(ReportsProcess, CommandsAnswerAsThePageExpects) {
  molvane::testing::RunningDesk desk(MOLVANE_BINARY, dir);
  ASSERT_TRUE(desk.ready()) << desk.stderr_text();
  Json rows = value_of(desk.invoke("doctor_scan", {{"team", "p1"}}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["key"], "error|m1|failed at <path> line #");
  EXPECT_EQ(rows[0]["count"], 3);
  // A log with the same records lies at that path, so an empty list shows that the id was not
  // followed there.
  EXPECT_EQ(value_of(desk.invoke("doctor_scan", {{"team", "../x"}})), Json::array());
  const Json week = value_of(desk.invoke("doctor_week", {{"team", "none"}}));
  EXPECT_EQ(week.size(), 15u);
  for (const auto& [key, value] : week.items()) EXPECT_EQ(value, 0) << key;
  // Zero days is raised to one, leaving today alone; the next command's 500 days are cut to 90.
  Json usage = value_of(desk.invoke("usage_report", {{"team", "p1"}, {"days", 0}}));
  ASSERT_EQ(usage["days"].size(), 1u);
  EXPECT_EQ(usage["days"][0]["day"], usage["today"]);
  EXPECT_EQ(value_of(desk.invoke("usage_all", {{"days", 500}}))["days"], 90);
  // An unknown project is an error here, while the scan, week and insights commands answer it with
  // empty or zero results.
  auto missing = desk.invoke("work_report", {{"team", "missing"}, {"from", 0}, {"to", 1}});
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["ok"], false);
  EXPECT_NE(missing->dump().find("Project not found"), std::string::npos) << missing->dump();
  Json insights = value_of(desk.invoke("team_insights", {{"team", "nope"}, {"hours", 500}}));
  EXPECT_EQ(insights["hours"], 168);
  EXPECT_EQ(insights["members"], Json::array());
  EXPECT_EQ(insights["boss"], "");

  const std::string path = value_of(desk.invoke("audit_export", {{"team", "p1"}, {"days", 0}}));
  const fs::path file(path);
  // The temporary folder may be reached through a symbolic link, so the expected path is resolved
  // before it is compared.
  EXPECT_EQ(file.parent_path(), fs::canonical(dir) / "reports");
  const std::string name = file.filename().string();
  // "audit-Shop-" has 11 characters and ".csv" has 4, which leaves 13 between them in a name of
  // 28.
  EXPECT_TRUE(name.starts_with("audit-Shop-") && name.ends_with(".csv") && name.size() == 28) << name;
  auto text = read_file(file);
  ASSERT_TRUE(text);
  // The file opens with the UTF-8 byte order mark, by which spreadsheet programs recognise the
  // encoding, and then the column names.
  EXPECT_TRUE(
      text->starts_with("\xEF\xBB\xBF"
                        "time,who,what,detail,result\n"))
      << *text;
  // The search starts at the comma after the time, which varies, and expects the member's name
  // rather than the id m1.
  EXPECT_NE(text->find(",Mia,command,'=SUM(1),Bash\n"), std::string::npos) << *text;
  EXPECT_EQ(text->find("hunter2"), std::string::npos) << *text;
}

TEST_F(ReportsProcess, DoctorOnAShortPaceRemembersWhatItTold) {
  molvane::testing::RunningDesk desk(MOLVANE_BINARY, dir, {{"MOLVANE_DOCTOR_EVERY", "2"}});
  ASSERT_TRUE(desk.ready()) << desk.stderr_text();
  std::string told;
  eventually(
      [&] {
        auto text = read_file(dir / "doctor-told.json");
        if (text) told = *text;
        return text.has_value();
      },
      std::chrono::seconds(90));
  // Each key is the project id in front of the scan's own key, and the value is the count at the
  // time of telling.
  EXPECT_EQ(told, "{\"p1|error|m1|failed at <path> line #\":3}");
  // Off: no member was given a message and nothing was logged by the doctor.
  auto log = read_file(dir / "logs" / "p1.jsonl");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->find("\"doctor\":true"), std::string::npos);
  auto pending = read_file(dir / "pending.json");
  // The pending file need not exist; if it does, it must hold no message from the doctor.
  EXPECT_TRUE(!pending || pending->find("Team doctor") == std::string::npos);
}

TEST_F(ReportsProcess, DoctorKilledAndStartedAgainDoesNotTellTheSameProblemAgain) {
  // Polls until the told file parses as an object holding the key, then returns the whole object,
  // so other keys can be checked from the same state. A file that is absent or does not parse just
  // means another try; after 90 seconds without the key the result is empty.
  auto told_once = [&](const std::string& key) -> std::optional<Json> {
    std::optional<Json> told;
    eventually(
        [&] {
          if (auto text = read_file(dir / "doctor-told.json"))
            if (auto doc = parse_json(*text); doc && doc->is_object() && doc->contains(key)) told = *doc;
          return told.has_value();
        },
        std::chrono::seconds(90));
    return told;
  };
  const std::string p1_key = "p1|error|m1|failed at <path> line #";
  {
    // The inner block ends this desk before the logs and config are changed, so the next one finds
    // them complete when it starts.
    molvane::testing::RunningDesk desk(MOLVANE_BINARY, dir, {{"MOLVANE_DOCTOR_EVERY", "2"}});
    ASSERT_TRUE(desk.ready()) << desk.stderr_text();
    ASSERT_TRUE(told_once(p1_key));
  }  // killed
  // Grown by two (not yet worth telling again), and a second project with a new problem that marks
  // the first round of the next run.
  const uint64_t ts = static_cast<uint64_t>(now_ms()) - 60'000;
  // The line numbers differ but fold to "#", so all n records share one signature.
  auto errors = [&](const std::string& team, int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
      text += dump_compact(Json{{"id", 10 + i},
                                {"ts", ts},
                                {"team", team},
                                {"agent", "m1"},
                                {"kind", "error"},
                                {"text", "Failed at /e line " + std::to_string(i)},
                                {"data", nullptr}}) +
              "\n";
    return text;
  };
  auto log = read_file(dir / "logs" / "p1.jsonl");
  ASSERT_TRUE(log);
  // The log now holds 3 + 2 = 5 matching errors for p1.
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "p1.jsonl", *log + errors("p1", 2)));
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "p2.jsonl", errors("p2", 3)));
  auto config = parse_json(*read_file(dir / "config.json"));
  ASSERT_TRUE(config);
  // Copying the whole project keeps member m1, whose id is part of the new key.
  Json second = (*config)["teams"][0];
  second["id"] = "p2";
  second["name"] = "Cafe";
  (*config)["teams"].push_back(second);
  ASSERT_TRUE(write_json_file(dir / "config.json", *config));
  molvane::testing::RunningDesk desk(MOLVANE_BINARY, dir, {{"MOLVANE_DOCTOR_EVERY", "2"}});
  ASSERT_TRUE(desk.ready()) << desk.stderr_text();
  // The p1 entry is on disk from the first run, so reading it at once would prove nothing. Waiting
  // for the p2 key makes sure the second desk has written the file.
  auto told = told_once("p2|error|m1|failed at <path> line #");
  ASSERT_TRUE(told);
  // Still 3 and not 5: the growth by two was not told as a new problem.
  EXPECT_EQ((*told)[p1_key], 3) << told->dump();
  EXPECT_EQ((*told)["p2|error|m1|failed at <path> line #"], 3);
}

}  // namespace
