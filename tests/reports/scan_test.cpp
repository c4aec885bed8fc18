// The log problem scan: signatures, commands, ordinary failures, and the rows it makes of records.
#include <gtest/gtest.h>

#include "reports/scan.hpp"

namespace molvane::reports {
namespace {

// Checks how log records become problem rows, from the small text helpers up to the full scan.
// Signatures fold away the parts of a message that vary, commands lose their shell wrapping, and
// ordinary failures are recognised so they can be left out. scan_member_logs takes the records, a
// context cap, the member names and the boss id, and returns rows of repeated problems grouped by
// key. All input is built in memory, so no clock, file or fixture is involved.
Json rec(std::string agent, std::string kind, std::string text, Json data = nullptr, uint64_t ts = 100) {
  return Json{{"ts", ts}, {"agent", agent}, {"kind", kind}, {"text", text}, {"data", data}};
}

// The first line with text is used, trimmed and cut to 120 characters. In "retry 3 4 times" the
// second number disappears but the spaces on both sides stay, hence the double space. Lowercasing
// leaves the accented capital É as it is.
TEST(TextSignature, FoldsPathsDigitsAndCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Error: cannot open /home/u/x.txt (code 13)", "error: cannot open <path> (code #)"},
      {"\n  Exit code 127", "exit code #"},
      {"Failed at /a/b line 12", "failed at <path> line #"},
      {"retry 3 4 times", "retry #  times"},
      {"C:\\x\\y broke", "<path> broke"},
      {"   \n\t\n", ""},
      {std::string(200, 'A'), std::string(120, 'a')},
      {"ÉCHEC 42", "Échec #"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(text_signature(text), want) << text;
}

// Peeling goes from the outside in: the first case loses the bash wrapper with its quotes, then
// the "set" part, then "cd web &&", and "npm test" remains. Repeated "set" and "cd" steps go too,
// but a "cd" with no command after it is kept, as it is the whole command.
TEST(CleanCommand, DropsShellWrapperSetAndCd) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/bin/bash -lc 'set -euo pipefail; cd web && npm test'", "npm test"},
      {"bash -c \"set -e && cd a && cd b && make\"", "make"},
      {"'npm test'", "'npm test'"},  // no wrapper: the quotes stay
      {"sh -c ''''", ""},
      {"cd web", "cd web"},
      {"set -o pipefail;\n set -e; ls", "ls"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(clean_command(input), want) << input;
}

TEST(IgnorableFailure, TestRunsAndAnsweringCommands) {
  struct Case {
    std::string command, signature;
    bool ignorable;
  };
  // A failure is ordinary when the command did its job and the answer was no: tests that ran and
  // failed, a grep without a match, a diff that found changes. The same commands count as real
  // problems when they could not run, such as a missing script or file. The signatures are given
  // already folded, so "1 failing" appears as "# failing".
  const std::vector<Case> cases = {
      {"npm test", "error: missing script: test", false},
      {"npm test", "# failing", true},
      {"npm run test:unit", "# failing", true},
      {"npx vitest src/a.spec.ts", "", true},
      {"grep foo x.txt", "", true},
      {"grep foo x.txt", "grep: x.txt: no such file or directory", false},
      {"git diff --quiet", "exit code #", true},
      {"make build", "exit code #", false},
      {"", "", false},
      {"cargo clippy", "clippy is not installed", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ignorable_failure(c.command, c.signature), c.ignorable) << c.command;
}

TEST(RecordOccurrence, KeepsThreeDistinctTrimmedExamples) {
  ProblemTally t;
  record_occurrence(t, "a", 5, "  one ");
  record_occurrence(t, "b", 3, "one");
  record_occurrence(t, "c", 9, "   ");
  record_occurrence(t, "c", 1, "two");
  record_occurrence(t, "c", 1, "three");
  record_occurrence(t, "c", 1, "four");
  record_occurrence(t, "d", 1, std::string(400, 'x'));
  // All seven calls count, including the blank and the repeated text, which add no example.
  EXPECT_EQ(t.count, 7u);
  // The member is that of the last call, while last_at is the highest time seen, 9, although later
  // calls carry 1.
  EXPECT_EQ(t.member, "d");
  EXPECT_EQ(t.last_at, 9u);
  // Both spellings of "one" are equal once trimmed, and the list is full at three, so "four" and
  // the long text are dropped.
  EXPECT_EQ(t.examples, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(ScanMemberLogs, GroupsErrorsUnderOneSignature) {
  const std::vector<Json> records = {
      rec("m1", "error", "Failed at /a/b line 12", nullptr, 10), rec("m1", "error", "failed at /c line 7", nullptr, 30),
      rec("m1", "error", "Failed at /d line 9", nullptr, 20), rec("m1", "error", "other", nullptr, 40)};
  auto rows = scan_member_logs(records, 200000, {{"m1", "Mia"}}, "");
  // "other" occurs once and makes no row. The times come in the order 10, 30, 20, so the expected
  // last_at of 30 is the highest rather than the last.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Json{{"key", "error|m1|failed at <path> line #"},
                           {"kind", "errors"},
                           {"member", "m1"},
                           {"member_name", "Mia"},
                           {"title", "failed at <path> line #"},
                           {"count", 3},
                           {"last_at", 30},
                           {"examples", {"Failed at /a/b line 12", "failed at /c line 7", "Failed at /d line 9"}}}));
}

TEST(ScanMemberLogs, QuotaCountsFromTwoAndSkipsBusy) {
  const std::vector<Json> records = {rec("m1", "limit", "out", {{"provider", "claude"}}),
                                     rec("m2", "limit", "out", {{"provider", "claude"}}),
                                     rec("m1", "limit", "out", {{"provider", "codex"}, {"busy", true}}),
                                     rec("m1", "limit", "out", {{"provider", "codex"}, {"busy", true}})};
  auto rows = scan_member_logs(records, 0, {}, "");
  ASSERT_EQ(rows.size(), 1u);
  // The key names the provider and no member, so one hit each from m1 and m2 add up to 2. The two
  // codex records would reach that number as well if busy ones were counted.
  EXPECT_EQ(rows[0]["key"], "limit|claude");
  EXPECT_EQ(rows[0]["member"], "m2");
  EXPECT_EQ(rows[0]["count"], 2);
}

TEST(ScanMemberLogs, LongThresholdIsNineTenthsWithoutOverflow) {
  auto usage = [](uint64_t context) { return rec("m1", "usage", "", {{"turn", {{"context", context}}}}); };
  struct Case {
    uint64_t cap, context;
    bool counted;
  };
  // The threshold itself counts: 900 of 1000 is in, 899 is out. A cap of 0 turns the check off,
  // whatever the context.
  const std::vector<Case> cases = {{1000, 900, true},
                                   {1000, 899, false},
                                   {0, 1'000'000, false},
                                   {UINT64_MAX, UINT64_MAX / 10 * 9 + 3, false},
                                   {UINT64_MAX, UINT64_MAX / 10 * 9 + 4, true}};
  for (const auto& c : cases) {
    // Three equal records are passed so that a context over the threshold repeats often enough to
    // make a row.
    auto rows = scan_member_logs({usage(c.context), usage(c.context), usage(c.context)}, c.cap, {}, "");
    EXPECT_EQ(rows.size(), c.counted ? 1u : 0u) << c.cap << " " << c.context;
  }
  EXPECT_EQ(long_threshold(200000), 180000u);
  // Multiplying the largest value by 9 first would wrap around. Dividing by 10 first loses the
  // remainder 5, whose nine tenths, 4.5, must be added back as 4; that is the +4 in the last case
  // above.
  EXPECT_EQ(long_threshold(UINT64_MAX), 16602069666338596453u);
}

TEST(ScanMemberLogs, FailingCommandsAndDeniedRequests) {
  std::vector<Json> records;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "t" + std::to_string(i);
    records.push_back(rec("m1", "tool", "Bash", {{"id", id}, {"input", "bash -lc 'npm run build --x'"}}));
    // The result carries the id of the tool call before it, and through that id the scan finds the
    // tool name and the command.
    records.push_back(rec("m1", "tool_result", "$ npm run build\nexit 1", {{"id", id}, {"error", true}}));
    // Its text looks like a failure, but error is false, so it makes no row.
    records.push_back(rec("m1", "tool_result", "1 failing", {{"id", "nope"}, {"error", false}}));
    // With no id there is no tool call to join, which leaves the tool part of the key empty:
    // "tool|m2||grep: ...".
    records.push_back(rec("m2", "tool_result", "grep: x: No such file or directory", {{"error", true}}));
    records.push_back(rec("m2", "approval", "Bash", {{"state", "denied"}, {"args", {{"n", i}}}}));
  }
  auto rows = scan_member_logs(records, 0, {{"m1", "Mia"}}, "");
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, Json> by_key;
  // Rows are looked up by key, so the checks do not depend on the order of rows with equal counts.
  for (auto& r : rows) by_key[r["key"]] = r;
  ASSERT_TRUE(by_key.contains("tool|m1|Bash|$ npm run"));
  ASSERT_TRUE(by_key.contains("tool|m2||grep: x: no such file or directory"));
  ASSERT_TRUE(by_key.contains("deny|m2|Bash|{\"n\":#}"));
  const Json& build = by_key["tool|m1|Bash|$ npm run"];
  EXPECT_EQ(build["title"], "Bash: $ npm run");
  EXPECT_EQ(build["examples"][0], "bash -lc 'npm run build --x' → $ npm run build\nexit 1");
  // The numbers 0, 1 and 2 fold to "#" in the key, but the examples keep the original arguments
  // and so stay distinct.
  EXPECT_EQ(by_key["deny|m2|Bash|{\"n\":#}"]["examples"].size(), 3u);
}

TEST(ScanMemberLogs, BossBusyRowComesLastFromTwentyFiveSteps) {
  std::vector<Json> records;
  // Adds one turn: a prompt if wanted, the given number of tool calls, and the usage record that
  // ends it.
  auto turn = [&](int steps, bool prompted) {
    if (prompted) records.push_back(rec("b1", "prompt", ""));
    for (int i = 0; i < steps; ++i) records.push_back(rec("b1", "tool", "Read"));
    records.push_back(rec("b1", "usage", "", nullptr, 500 + records.size()));
  };
  turn(25, true);
  turn(24, true);
  turn(30, true);
  turn(40, false);  // no prompt since the last turn end
  for (int i = 0; i < 5; ++i) records.push_back(rec("m1", "error", "boom"));
  auto rows = scan_member_logs(records, 0, {{"b1", "Boss"}}, "b1");
  ASSERT_EQ(rows.size(), 1u);  // two busy turns: no row yet
  // The second scan gets the whole list again and finds turns of 25, 30 and 26 steps. A count of
  // 3, not 5, shows that a scan keeps nothing from the one before. The maximum is 30 because the
  // turn of 40 had no prompt.
  turn(26, true);
  rows = scan_member_logs(records, 0, {{"b1", "Boss"}}, "b1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["kind"], "errors");
  EXPECT_EQ(rows[1]["key"], "boss_busy|b1");
  EXPECT_EQ(rows[1]["title"], "3 × ≥25 steps (max 30)");
  EXPECT_EQ(rows[1]["count"], 3);
  EXPECT_EQ(rows[1]["examples"], Json::array());
}

TEST(ProblemOrder, MoreFirstThenLater) {
  auto row = [](uint64_t count, Json last) { return Json{{"count", count}, {"last_at", last}}; };
  EXPECT_TRUE(problem_order(row(4, 1), row(3, 9)));
  EXPECT_TRUE(problem_order(row(3, 9), row(3, 1)));
  EXPECT_TRUE(problem_order(row(3, 0), row(3, nullptr)));
  // Equal rows must compare false both ways, as std::sort requires of an ordering. The line before
  // puts a row without a time after one with time 0.
  EXPECT_FALSE(problem_order(row(3, 1), row(3, 1)));
}

}  // namespace
}  // namespace molvane::reports
