// The log tail people see and the few-field summaries of members, tool calls and answers.
#include "rooms/team_items.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/crypto.hpp"

using namespace molvane;
namespace fs = std::filesystem;

namespace {

// Checks the helpers that turn raw records into the little that people see. The fixture writes log
// files with exact bytes into a folder of its own and reads them back through
// rooms::recent_log_events. The plain tests after it pass hand-made values to the summaries of
// members, tool arguments and answers, to the record search and to the work-level access check,
// and compare the results with exact texts.
class RecentLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("molvane-recent-" + random_hex(6));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Each call replaces the whole log. The stream is a temporary, so the file is flushed and closed
  // before the next statement reads it. Binary mode keeps the byte counts exact.
  void write(const std::string& text) { std::ofstream(dir / "p1.jsonl", std::ios::binary) << text; }
  std::vector<Json> read() { return rooms::recent_log_events(dir, "p1"); }

  fs::path dir;
};

// A line of exactly `size` bytes (line feed included) holding {"n":n,"pad":"…"}.
std::string line_of(int n, size_t size, const std::string& fill = "x") {
  std::string head = "{\"n\":" + std::to_string(n) + ",\"pad\":\"";
  // The 3 counts the closing quote, the brace and the line feed. With a three-byte fill and size
  // 1001, a one-digit n leaves 984 bytes, exactly 328 characters; a two-digit n leaves 983, so 327
  // characters and two "x" make up the size.
  std::string pad;
  while (head.size() + pad.size() + fill.size() + 3 <= size) pad += fill;
  while (head.size() + pad.size() + 3 < size) pad += "x";
  return head + pad + "\"}\n";
}

TEST_F(RecentLog, SmallLogGivesEveryLineAndSkipsWhatIsNotJson) {
  std::string text;
  for (int n = 0; n < 50; ++n) text += line_of(n, 1000);
  text += "not json\n\n" + line_of(50, 100) + "{\"n\":51,\"half";  // a line still being written
  write(text);
  auto events = read();
  ASSERT_EQ(events.size(), 51u);
  EXPECT_EQ(events.front()["n"], 0);
  EXPECT_EQ(events.back()["n"], 50);
}

TEST_F(RecentLog, LongLogKeepsWholeLinesOfItsLastWindow) {
  // Thai characters are three bytes each: the window's start falls inside one of them.
  std::string text;
  int n = 0;
  while (text.size() < 200'000) text += line_of(n++, 1001, "ก");
  write(text);
  auto events = read();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["n"], n - 1);
  // Only the lines wholly inside the last 98,304 bytes.
  EXPECT_EQ(events.size(), 98'304u / 1001);
  EXPECT_EQ(events.front()["n"], n - static_cast<int>(events.size()));
}

TEST_F(RecentLog, NothingWithoutAWholeLineOrAFileAndNoLineThatIsNotText) {
  // Longer than the window and without a single line feed, so there is no whole line to give.
  write(std::string(100'000, 'a'));
  EXPECT_TRUE(read().empty());
  // A record torn inside a Thai character, the next one written on after it.
  write(line_of(1, 50) + "{\"n\":9,\"text\":\"\xe0\xb8" + line_of(3, 50) + "\xff\xfe\n" + line_of(2, 50));
  auto events = read();
  // The torn record has no line feed of its own, so n 3 stands on the same line and is lost with
  // it. The line after that is not valid UTF-8 either. Only n 1 and n 2 are left.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["n"], 1);
  EXPECT_EQ(events[1]["n"], 2);
  fs::remove(dir / "p1.jsonl");
  EXPECT_TRUE(read().empty());
  EXPECT_TRUE(rooms::recent_log_events(dir, "../p1").empty());
}

// The boss is set to the id "boss", so a member counts as the boss only when a test gives it that
// id.
config::Team project_with(const config::Agent& member) {
  config::Team team;
  team.id = "p1";
  team.boss_id = "boss";
  team.agents.push_back(member);
  return team;
}

TEST(MemberItem, DescribesOneMemberInItsFields) {
  config::Agent m;
  m.id = "m1";
  m.name = "Nok";
  m.role = "Builds the shop\r\nand tests it";
  m.provider = config::Provider::codex;
  const config::Team team = project_with(m);
  const std::string long_tool(100, 't');
  // The newest record is last. The member's latest tool call wins over "old", and neither another
  // member's call nor the later talking replaces it.
  const std::vector<Json> recent = {
      {{"agent", "m1"}, {"kind", "tool"}, {"text", "old"}},
      {{"agent", "m1"}, {"kind", "tool"}, {"text", long_tool}},
      {{"agent", "m2"}, {"kind", "tool"}, {"text", "someone else"}},
      {{"agent", "m1"}, {"kind", "text"}, {"text", "talking"}},
  };
  const Json running = {{"p1/m1", {{"running", true}, {"queued", 2}}}};
  Json item = rooms::member_item(team, m, running, recent);
  // Comparing the dumped text also fixes the order of the fields and the cut of the role at its
  // first line.
  EXPECT_EQ(dump_compact(item),
            "{\"id\":\"m1\",\"name\":\"Nok\",\"role\":\"Builds the shop\",\"provider\":\"codex\","
            "\"boss\":false,\"running\":true,\"doing\":\"" +
                std::string(60, 't') + "…\",\"queued\":2}");

  // Not running: nothing is being done, even with tool events; no status at all: nothing queued.
  item = rooms::member_item(team, m, {{"p1/m1", {{"running", false}, {"queued", 1}}}}, recent);
  EXPECT_EQ(item["doing"], "");
  EXPECT_EQ(item["queued"], 1);
  item = rooms::member_item(team, m, Json::object(), recent);
  EXPECT_EQ(item["running"], false);
  EXPECT_EQ(item["queued"], 0);

  m.id = "boss";
  m.role = std::string(90, 'r');
  // The running table may be null as well as empty. The role is cut from 90 letters to 80 and "…".
  item = rooms::member_item(project_with(m), m, nullptr, {});
  EXPECT_EQ(item["boss"], true);
  EXPECT_EQ(item["role"], std::string(80, 'r') + "…");
}

TEST(ToolArgsSummary, TakesTheFirstTextMemberElseTheCompactArguments) {
  struct Case {
    Json args;
    std::string summary;
  };
  // A member that is not a text is passed over, but an empty text is taken and ends the search.
  // "name" is not among the members looked for. Masking comes before the cut at 600: 575 letters
  // and the 18 of " mysql --password=" leave room for 7 more, which is "<secret" without its
  // closing sign.
  const Case cases[] = {
      {{{"path", 5}, {"url", "  https://a.example/x \n"}}, "https://a.example/x"},
      {{{"path", "src/a.cpp"}, {"command", ""}}, ""},  // command is a text and comes first
      {{{"name", "n"}, {"query", "q"}}, "q"},
      {nullptr, ""},
      {Json::array({"a", 1}), "[\"a\",1]"},
      {"plain", "\"plain\""},
      {{{"other", 1}}, "{\"other\":1}"},
      {{{"command", std::string(700, 'c')}}, std::string(600, 'c') + "…"},
      // A secret across the cut is masked whole, not left as its first letters.
      {{{"command", std::string(575, 'c') + " mysql --password=hunter2hunter2hunter2 db"}},
       std::string(575, 'c') + " mysql --password=<secret…"},
      {{{"command", std::string(583, 'c') + " PGPASSWORD=hunter2hunter2hunter2 psql"}},
       std::string(583, 'c') + " PGPASSWORD=<secr…"},
  };
  for (const auto& c : cases) EXPECT_EQ(rooms::tool_args_summary(c.args), c.summary) << c.args;
}

TEST(WorkAccess, JudgesAtTheWorkLevelWhateverTheProjectsOwn) {
  const fs::path dir = fs::temp_directory_path() / ("molvane-work-" + random_hex(6));
  fs::create_directories(dir);
  config::Agent m;
  m.id = "m1";
  config::Team team = project_with(m);
  team.cwd = dir.string();
  team.access = "";  // the owner asks about everything
  // The places are built from a data folder inside the project's own, and the same ones serve each
  // call below.
  const auto places = bridge::guard_places(dir / "data");
  EXPECT_TRUE(
      rooms::work_access_allows(team, {{"agent", "m1"}, {"tool", "Bash"}, {"args", {{"command", "ls"}}}}, places));
  EXPECT_TRUE(rooms::work_access_allows(
      team, {{"agent", "m1"}, {"tool", "Read"}, {"args", {{"file_path", (dir / "a.txt").string()}}}}, places));
  EXPECT_FALSE(rooms::work_access_allows(team, {{"agent", "m1"}, {"tool", "Bash"}, {"args", {{"command", "rm -rf ~"}}}},
                                         places));
  // An agent that is not in the project is refused even for a harmless command, and so is one
  // whose id is not a text.
  EXPECT_FALSE(
      rooms::work_access_allows(team, {{"agent", "m9"}, {"tool", "Bash"}, {"args", {{"command", "ls"}}}}, places));
  EXPECT_FALSE(rooms::work_access_allows(team, {{"agent", 1}, {"tool", "Read"}}, places));
  fs::remove_all(dir);
}

TEST(FindTeamRecord, MatchesIdAndProjectBothAsTexts) {
  const std::vector<Json> records = {
      "not an object",
      {{"id", "a1"}, {"team", "p2"}, {"n", 1}},
      {{"id", 7}, {"team", "p1"}},
      {{"id", "a1"}, {"team", "p1"}, {"n", 2}},
      {{"id", "a1"}, {"team", "p1"}, {"n", 3}},
  };
  // The earlier record with this id belongs to p2 and is passed over. Of the two that match, the
  // first wins, so n is 2.
  auto found = rooms::find_team_record(records, "a1", "p1");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["n"], 2);
  EXPECT_FALSE(rooms::find_team_record(records, "a2", "p2"));
  EXPECT_FALSE(rooms::find_team_record(records, "a1", "p3"));  // exists in another project only
}

TEST(AnswerTexts, TakesTextElementsInOrderCutAndCounted) {
  const Json answers = Json::array({"yes", 3, std::string(2100, 'a'), "third"});
  EXPECT_EQ(rooms::answer_texts(answers, 1), std::vector<std::string>{"yes"});
  EXPECT_EQ(rooms::answer_texts(answers, 6), (std::vector<std::string>{"yes", std::string(2000, 'a') + "…", "third"}));
  // Anything but an array gives no answers, an object with texts inside it included.
  EXPECT_TRUE(rooms::answer_texts("yes", 6).empty());
  EXPECT_TRUE(rooms::answer_texts({{"a", "b"}}, 6).empty());
  EXPECT_TRUE(rooms::answer_texts(nullptr, 6).empty());
}

}  // namespace
