// The Codex exec-dialect reader over recorded records, and the thread totals of codex-usage.json.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "agents/codex/reader.hpp"
#include "agents/codex/usage.hpp"
#include "agents/parse.hpp"
#include "agents/temp_dir.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "frame/i18n.hpp"
#include "support/held_write.hpp"
#include "support/manual_clock.hpp"
#include "support/no_descriptors.hpp"
#include "support/stalled_write.hpp"

using namespace molvane;
using namespace molvane::agents;
namespace fs = std::filesystem;

namespace {

// Feeds Codex records to parse_codex_event and checks what reaches a recording sink, then tests
// the parsers of two notices and the per-thread token totals kept in codex-usage.json. The sink
// writes each call into members of the fixture, so a test feeds a line and then reads the log,
// tally or context; a new turn does not clear those records. The usage tests call
// record_codex_usage with a book in memory and a temporary directory, some of them from two
// threads with a write held midway, to check that the book and the file end up in agreement.
struct Logged {
  std::string kind;
  std::string text;
  Json data;
};

class CodexReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logged texts are compared word for word below, so the language is fixed first.
    apply_lang("en");
    member = config::default_agent();
    member.id = "m1";
    member.provider = config::Provider::codex;
    // The blanks are there to be trimmed: the turn record is expected to say "gpt-5".
    member.model = " gpt-5 ";
    // Without a thread.started record the turn's tokens are asked for under this thread, as the
    // turn.completed test checks through asked.
    member.session_id = "old-thread";
    fresh();
  }
  // Replaces the turn alone. The log, tally, context and notices live in the fixture and carry
  // over, so a test that counts events from zero has to clear the log itself.
  void fresh() { turn = std::make_unique<TurnState>("t1", member, "acc", sink()); }

  // Records into the fixture.
  class Recorder final : public ReaderSink {
   public:
    explicit Recorder(CodexReader& t) : t_(t) {}
    // Returns the size after the push, so the first event is number 1, and numbering starts again
    // at 1 once a test clears the log.
    uint64_t append(std::string_view kind, std::string text, Json data) override {
      t_.logged.push_back({std::string(kind), std::move(text), std::move(data)});
      return static_cast<uint64_t>(t_.logged.size());
    }
    void set_context(uint64_t tokens) override { t_.context = tokens; }
    void count_tool_call() override { ++t_.tool_calls; }
    // The cost is ignored. Each call adds one to turns, and the totals run on across fresh(),
    // which lets a test count the completed turns it fed.
    UsageTotals add_usage(double, uint64_t input, uint64_t output) override {
      Json& tally = t_.tally;
      tally["input_tokens"] = tally.value("input_tokens", uint64_t{0}) + input;
      tally["output_tokens"] = tally.value("output_tokens", uint64_t{0}) + output;
      tally["turns"] = tally.value("turns", uint64_t{0}) + 1;
      return UsageTotals{.totals = tally, .model = ""};
    }
    std::optional<Json> change_todos(const std::function<void(Json&)>& change) override {
      change(t_.todos);
      return t_.todos;
    }
    void remember_session(config::Provider p, std::string_view id, std::string_view account) override {
      t_.sessions.push_back(std::string(config::provider_word(p)) + " " + std::string(id) + " " + std::string(account));
    }
    // Halving makes the source of a number visible: a record with 90000 input tokens must show up
    // as 45000, so a reader that used the raw thread total would fail.
    std::pair<uint64_t, uint64_t> codex_turn_tokens(std::string_view thread, uint64_t in, uint64_t out) override {
      t_.asked.push_back(std::string(thread));
      return std::pair{in / 2, out / 2};
    }
    // True just the first time a key is seen. The set outlives a turn, so the keys the reader
    // chooses decide which notices are repeated.
    bool first_notice(const std::string& key) override { return t_.notices.insert(key).second; }
    bool note_model_switch(const std::string& a, const std::string& b) override {
      t_.switches.push_back(a + ">" + b);
      return true;
    }
    const Clock& clock() const override { return *t_.clock; }

   private:
    CodexReader& t_;
  };
  ReaderSink& sink() { return recorder; }
  void feed(std::string_view line) { parse_codex_event(*turn, Json::parse(line)); }

  config::Agent member;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<TurnState> turn;
  std::vector<Logged> logged;
  Json tally = Json::object();
  Json todos = Json::array();
  uint64_t context = 0;
  uint64_t tool_calls = 0;
  std::vector<std::string> sessions, asked, switches;
  std::set<std::string> notices;
  Recorder recorder{*this};
};

TEST_F(CodexReader, ItemsBecomeTheLogEventsOfTable) {
  struct Case {
    const char* line;
    const char* kinds;  // the kinds logged, space-separated
    Json last_data;     // the data of the last event (null: not compared)
    // A null pointer leaves the text uncompared, while an empty string is compared and must match.
    const char* last_text;
  };
  // Cases that are easy to break: a null exit_code counts as 0 and no error; calls to the crew
  // server log nothing, neither at start nor at completion; an error object makes the result an
  // error even when status says "completed"; a single completed file_change logs both the call and
  // its result; an unknown type is passed over in silence.
  const Case cases[] = {
      {R"({"type":"item.completed","item":{"id":"a","type":"agent_message","text":" hi "}})", "text", Json::object(),
       " hi "},
      {R"({"type":"item.completed","item":{"id":"a","type":"agent_message","text":" \n "}})", "", nullptr, ""},
      {R"({"type":"item.completed","item":{"id":"c","type":"command_execution","aggregated_output":"out","exit_code":null}})",
       "tool_result", Json{{"id", "c"}, {"error", false}, {"exit_code", 0}}, "out"},
      {R"({"type":"item.completed","item":{"id":"c","type":"command_execution","exit_code":-1}})", "tool_result",
       Json{{"id", "c"}, {"error", true}, {"exit_code", -1}}, ""},
      {R"({"type":"item.started","item":{"id":"c","type":"command_execution","command":"ls -la"}})", "tool", nullptr,
       "shell"},
      {R"({"type":"item.started","item":{"id":"w","type":"web_search","query":"fmt"}})", "tool", nullptr, "web_search"},
      {R"({"type":"item.started","item":{"id":"k","type":"mcp_tool_call","server":"crew","tool":"tasks"}})", "",
       nullptr, ""},
      {R"({"type":"item.completed","item":{"id":"k","type":"mcp_tool_call","server":"crew","tool":"tasks"}})", "",
       nullptr, ""},
      {R"({"type":"item.started","item":{"id":"k","type":"mcp_tool_call","server":"db","tool":"q","arguments":{"a":1}}})",
       "tool", nullptr, "db.q"},
      {R"({"type":"item.completed","item":{"id":"k","type":"mcp_tool_call","server":"db","status":"completed","error":{"message":"boom"}}})",
       "tool_result", Json{{"id", "k"}, {"error", true}}, "boom"},
      {R"({"type":"item.completed","item":{"id":"k","type":"mcp_tool_call","server":"db","result":{"content":[{"text":"r1"},{"text":"r2"}]}}})",
       "tool_result", Json{{"id", "k"}, {"error", false}}, "r1\nr2"},
      {R"({"type":"item.completed","item":{"id":"f","type":"file_change","status":"failed","changes":[{"kind":"update","path":"src/main.ts"}]}})",
       "tool tool_result", Json{{"id", "f"}, {"error", true}}, ""},
      {R"({"type":"item.completed","item":{"id":"e","type":"error","message":"something broke"}})", "error",
       Json::object(), "something broke"},
      {R"({"type":"item.updated","item":{"id":"t","type":"todo_list","items":[{"text":"a","completed":true}]}})",
       "todo", nullptr, nullptr},
      {R"({"type":"error","message":"bad thing"})", "error", Json::object(), "bad thing"},
      {R"({"type":"mystery"})", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    // Log and turn both start anew, so no case depends on the one before it.
    logged.clear();
    fresh();
    feed(c.line);
    std::string kinds;
    // Joins the kinds in order, so a file change with its two events reads "tool tool_result".
    for (auto& l : logged) kinds += (kinds.empty() ? "" : " ") + l.kind;
    EXPECT_EQ(kinds, c.kinds) << c.line;
    // back() needs an element, so cases that expect no event end here, after their empty list of
    // kinds has been checked.
    if (logged.empty()) continue;
    if (!c.last_data.is_null()) EXPECT_EQ(logged.back().data, c.last_data) << c.line;
    if (c.last_text) EXPECT_EQ(logged.back().text, c.last_text) << c.line;
  }
}

TEST_F(CodexReader, FileChangeShowsItsLinesAndBlankMessagesLeaveTheTurnUnreplied) {
  feed(R"({"type":"item.completed","item":{"id":"a","type":"agent_message","text":"  "}})");
  EXPECT_FALSE(turn->replied);
  feed(
      R"({"type":"item.completed","item":{"id":"f","type":"file_change","changes":[{"kind":"update","path":"src/main.ts"},{"kind":"add"}]}})");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].text, "edit");
  // Two changes make one tool call with one line each. The second has no path and still gets its
  // line, "add " with the trailing blank.
  EXPECT_EQ(logged[0].data["input"], "update src/main.ts\nadd ");
  EXPECT_TRUE(turn->replied);
  EXPECT_EQ(tool_calls, 1u);
}

TEST_F(CodexReader, ThreadStartedKeepsTheSession) {
  feed(R"({"type":"thread.started","thread_id":"th-9"})");
  EXPECT_EQ(turn->session_id, "th-9");
  EXPECT_EQ(sessions, std::vector<std::string>{"codex th-9 acc"});
  // An id that is not a string is ignored, and the session already known stays.
  feed(R"({"type":"thread.started","thread_id":7})");
  EXPECT_EQ(turn->session_id, "th-9");
}

TEST_F(CodexReader, TurnCompletedCountsItsOwnTokensAndTheConversationSize) {
  // The turn took its start from this clock in SetUp, so moving it by 1500 gives exactly 1500 ms
  // in the record.
  clock->advance(1500);
  feed(R"({"type":"turn.completed","usage":{"input_tokens":90000,"output_tokens":400}})");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(asked, std::vector<std::string>{"old-thread"});
  const Json& t = logged[0].data["turn"];
  // The sink halves 90000 and 400 to 45000 and 200. With no tool calls the whole input is the
  // context, also 45000. Compared as text, so the order of the keys counts too.
  EXPECT_EQ(dump_compact(t),
            R"({"input":45000,"output":200,"cost":0.0,"ms":1500,"model":"gpt-5","ai":"codex","context":45000})");
  EXPECT_EQ(logged[0].data["turns"], 1);
  EXPECT_TRUE(turn->ended);
  EXPECT_EQ(context, 45000u);

  // Two tool calls divide the turn's input; the bridge's last_input_tokens wins over any count.
  fresh();
  logged.clear();
  // Two tool calls mean three requests, each sending the conversation again: 180000 halved is
  // 90000, and 90000 / 3 = 30000.
  turn->tool_calls = 2;
  feed(R"({"type":"turn.completed","usage":{"input_tokens":180000,"output_tokens":0}})");
  EXPECT_EQ(turn->context_tokens, 30000u);
  // 52000 is taken as it stands, neither halved by the sink nor divided by the tool calls still
  // set on this turn.
  feed(R"({"type":"turn.completed","usage":{"input_tokens":1,"last_input_tokens":52000}})");
  EXPECT_EQ(turn->context_tokens, 52000u);

  // Without usage: one turn, nothing counted, no size recorded.
  fresh();
  logged.clear();
  // fresh() leaves this value alone, so without the reset the size recorded by the turns above
  // would fail the check below.
  context = 0;
  feed(R"({"type":"turn.completed"})");
  EXPECT_EQ(dump_compact(logged[0].data["turn"]["input"]), "0");
  EXPECT_EQ(logged[0].data["turn"]["context"], 0);
  EXPECT_EQ(context, 0u);
  // Four turn.completed records were fed in this test, two of them to the same turn, and each
  // counts once, the one without usage included.
  EXPECT_EQ(tally["turns"], 4);
}

TEST_F(CodexReader, FailuresGoToTheFailureRecorderOrTheLog) {
  feed(R"({"type":"turn.failed","error":{"message":"You've hit your usage limit"}})");
  // A usage limit is kept in limit_text instead of being logged, and the turn stays open.
  EXPECT_TRUE(logged.empty());
  EXPECT_FALSE(turn->ended);
  EXPECT_TRUE(turn->limit_text.has_value());

  fresh();
  feed(R"({"type":"turn.failed","error":{"message":"sandbox denied"}})");
  EXPECT_TRUE(turn->ended);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].text, "sandbox denied");

  // The model-change notice: noted for an error record, an ordinary error inside turn.failed.
  const std::string change = "conversation recorded with model `gpt-5` but resuming with `gpt-5-mini`";
  logged.clear();
  fresh();
  // As a plain error record the notice is noted as a switch and leaves the log empty; the same
  // text inside turn.failed below adds no second switch, ends the turn and is logged.
  parse_codex_event(*turn, Json{{"type", "error"}, {"message", change}});
  EXPECT_EQ(switches, std::vector<std::string>{"gpt-5>gpt-5-mini"});
  EXPECT_TRUE(logged.empty());
  parse_codex_event(*turn, Json{{"type", "turn.failed"}, {"error", {{"message", change}}}});
  EXPECT_EQ(switches.size(), 1u);
  EXPECT_TRUE(turn->ended);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].kind, "error");
  // With the same model on both sides nothing changed, so the text is logged as an ordinary error.
  parse_codex_event(*turn, Json{{"type", "error"}, {"message", "recorded with model `a` but resuming with `a`"}});
  EXPECT_EQ(logged.size(), 2u);
  // turn.completed forgets a transient failure the turn got over.
  feed(R"({"type":"error","message":"stream disconnected before completion"})");
  EXPECT_TRUE(turn->first_error.has_value());
  feed(R"({"type":"turn.completed"})");
  EXPECT_FALSE(turn->first_error.has_value());
}

TEST_F(CodexReader, InstructionFileReadInPartIsToldOncePerSize) {
  // The counts come as text because they are placed in the message, from which the reader has to
  // parse them back into numbers.
  auto cut_item = [](const std::string& loaded, const std::string& total) {
    return Json{{"type", "item.completed"},
                {"item",
                 {{"type", "error"},
                  {"message", "Loaded only " + loaded + " of " + total + " bytes from `AGENTS.md`; the rest is cut"}}}};
  };
  parse_codex_event(*turn, cut_item("32768", "40000"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].kind, "info");
  // Sizes are in units of 1024 bytes with one decimal: 32768 / 1024 = 32.0 and 40000 / 1024 =
  // 39.06, shown as 39.1.
  EXPECT_EQ(logged[0].text,
            "ChatGPT members read only 32.0 KB of the 39.1 KB of AGENTS.md, so they miss the rest: shorten it, or move "
            "long parts to files they open when needed");
  EXPECT_EQ(logged[0].data, (Json{{"instructions_cut", {{"loaded", 32768}, {"total", 40000}, {"path", "AGENTS.md"}}}}));
  parse_codex_event(*turn, cut_item("32768", "40000"));
  EXPECT_EQ(logged.size(), 1u);
  // A new total is a new size, so the notice is told again, although the same file and the same
  // loaded count were reported before.
  parse_codex_event(*turn, cut_item("32768", "41000"));
  EXPECT_EQ(logged.size(), 2u);
  // Equal counts are no notice: an ordinary error.
  parse_codex_event(*turn, cut_item("40000", "40000"));
  EXPECT_EQ(logged.back().kind, "error");
}

TEST(CodexNotices, ParsersOfTheTwoNotices) {
  // Text around the notice, a plus sign before the number and a blank inside the path are all
  // accepted.
  auto cut = parse_instructions_cut("x Loaded only +10 of 20 bytes from `a b.md` y");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->loaded, 10u);
  EXPECT_EQ(cut->total, 20u);
  EXPECT_EQ(cut->path, "a b.md");
  // Refused in turn: an empty path, a count that is not a number, a notice that breaks off before
  // the path, and more bytes loaded than the file has.
  for (auto bad : {"Loaded only 10 of 20 bytes from ``", "Loaded only ten of 20 bytes from `a`", "Loaded only 10 of 20",
                   "Loaded only 30 of 20 bytes from `a`"})
    EXPECT_FALSE(parse_instructions_cut(bad)) << bad;
  // The words between the two halves are free, here just an ellipsis, but both names need their
  // backticks, as the refused text below shows.
  auto change = parse_model_change("recorded with model `a` … resuming with `b`");
  ASSERT_TRUE(change);
  EXPECT_EQ(change->first, "a");
  EXPECT_EQ(change->second, "b");
  EXPECT_FALSE(parse_model_change("recorded with model `a` resuming with b"));
  // A value that is not an array gives no lines instead of failing.
  EXPECT_EQ(file_change_lines(Json("x")), std::vector<std::string>{});
}

// ---- codex-usage.json -------------------------------------------------------------------------

class CodexUsage : public ::testing::Test {
 protected:
  // Each test gets its own directory, so it starts without a table unless it writes one itself.
  void SetUp() override { dir = molvane::agents::testing::make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(CodexUsage, TurnsCountTheGrowthOfTheirThread) {
  CodexUsageBook book;
  struct Step {
    const char* key;
    const char* thread;
    uint64_t in, out, want_in, want_out;
  };
  // The steps share one book and run in order. Growth is the new total less the stored one: 2000 -
  // 1200 = 800 in and 450 - 300 = 150 out. At 1900 the input fell while the output rose, and both
  // are then counted in full. The last step still gets 100 - 70 = 30, so the t/m entries in
  // between left t/x alone.
  const Step steps[] = {
      {"t/m", "t", 1200, 300, 1200, 300},  // first turn: in full
      {"t/m", "t", 2000, 450, 800, 150},   // the growth
      {"t/m", "t", 2000, 450, 0, 0},       // nothing new
      {"t/x", "u", 70, 7, 70, 7},          // another member keeps its own entry
      {"t/m", "t", 1900, 500, 1900, 500},  // a total went down: in full
      {"t/m", "n", 500, 100, 500, 100},    // a new thread replaces the entry
      {"t/x", "u", 100, 9, 30, 2},
  };
  for (const auto& s : steps) {
    auto got = record_codex_usage(book, dir, s.key, s.thread, s.in, s.out);
    EXPECT_EQ(got.input, s.want_in) << s.key << " " << s.in;
    EXPECT_EQ(got.output, s.want_out) << s.key << " " << s.in;
  }
  // The file keeps the latest totals of each thread, not the amounts counted per turn.
  EXPECT_EQ(*read_file(dir / "run" / "codex-usage.json"), R"({"t/m":["n",500,100],"t/x":["u",100,9]})");
  EXPECT_FALSE(fs::exists(dir / "run" / "codex-usage.json.tmp"));
}

TEST_F(CodexUsage, TwoRacingSavesEndWithTheNewestTable) {
  CodexUsageBook book;
  molvane::testing::HeldWrite held(dir / "run" / "codex-usage.json");
  // The key is copied because the returned lambda outlives this parameter; book and dir outlive
  // the race and are taken by reference.
  auto record = [&](const char* key) { return [&, key] { record_codex_usage(book, dir, key, "t", 10, 1); }; };
  molvane::testing::HeldRace race(held, record("t/a"));
  race.second(record("t/b"), [&] {
    // The other threads change this table, so it is read under the book's lock.
    MutexLock g(book.lock);
    return book.threads.contains("t/b");
  });
  EXPECT_FALSE(read_file(dir / "run" / "codex-usage.json"));  // not on disk yet
  EXPECT_FALSE(race.second_returned());                       // it waits for the write that holds its change
  // The held write was composed before the second change and has t/a alone. The second record
  // therefore needs a write of its own, after which the file has both.
  EXPECT_EQ(race.release(), R"({"t/a":["t",10,1]})");
  EXPECT_TRUE(race.second_returned());
  EXPECT_EQ(*read_file(dir / "run" / "codex-usage.json"), R"({"t/a":["t",10,1],"t/b":["t",10,1]})");
}

TEST_F(CodexUsage, TheFileCarriesTotalsAcrossRestartsUnlessItIsMisshapen) {
  {
    // This scope ends the first book, so the next one can learn the total of 2000 from the file
    // alone: 2100 - 2000 = 100.
    CodexUsageBook book;
    record_codex_usage(book, dir, "t/m", "t", 1200, 300);
    EXPECT_EQ(record_codex_usage(book, dir, "t/m", "t", 2000, 450).input, 800u);
    EXPECT_EQ(*read_file(dir / "run" / "codex-usage.json"), R"({"t/m":["t",2000,450]})");
  }
  CodexUsageBook again;
  EXPECT_EQ(record_codex_usage(again, dir, "t/m", "t", 2100, 450).input, 100u);

  // Four elements instead of three spoil the entry, so nothing is subtracted and 2100 counts in
  // full.
  ASSERT_TRUE(write_file_atomic(dir / "run" / "codex-usage.json", R"({"t/m":["t",2000,450,1]})"));
  CodexUsageBook misshapen;
  EXPECT_EQ(record_codex_usage(misshapen, dir, "t/m", "t", 2100, 450).input, 2100u);
}

// A table that is there but does not read (no descriptor left) is not taken for empty: nothing
// writes it over, the next turn reads it again and counts only its growth, and the totals seen
// meanwhile stay beside the file's.
TEST_F(CodexUsage, ATableThatDoesNotReadIsNotWrittenOver) {
  const fs::path file = dir / "run" / "codex-usage.json";
  ASSERT_TRUE(write_file_atomic(file, R"({"t/m":["t",2000,450]})"));
  CodexUsageBook book;
  ::testing::internal::CaptureStderr();
  {
    // Held for both records and released at the brace, since the checks below have to open files
    // again.
    molvane::testing::NoFreeDescriptors none;
    record_codex_usage(book, dir, "t/x", "u", 70, 7);
    record_codex_usage(book, dir, "t/x", "u", 80, 8);
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Two records failed to read the table, yet the message is expected once.
  EXPECT_EQ(said, "codex-usage.json could not be read (Too many open files); it is not written over until it reads\n");
  EXPECT_EQ(*read_file(file), R"({"t/m":["t",2000,450]})");
  // Now the table reads, so the growth is 2100 - 2000 = 100. The t/x totals seen meanwhile, last
  // 80 and 8, are saved along with it.
  EXPECT_EQ(record_codex_usage(book, dir, "t/m", "t", 2100, 450).input, 100u);
  EXPECT_EQ(*read_file(file), R"({"t/m":["t",2100,450],"t/x":["u",80,8]})");
}

// A misshapen table is kept aside before the first save replaces it.
TEST_F(CodexUsage, AMisshapenTableIsKeptAside) {
  const fs::path file = dir / "run" / "codex-usage.json";
  ASSERT_TRUE(write_file_atomic(file, R"({"t/m":"x"})"));
  CodexUsageBook book;
  record_codex_usage(book, dir, "t/m", "t", 10, 1);
  EXPECT_EQ(*read_file(file), R"({"t/m":["t",10,1]})");
  std::vector<std::string> kept;
  // The name goes on after the prefix, so the copy is searched for. Exactly one is expected, with
  // the old content unchanged.
  for (const auto& e : fs::directory_iterator(dir / "run"))
    if (e.path().filename().string().starts_with("codex-usage.broken-")) kept.push_back(*read_file(e.path()));
  EXPECT_EQ(kept, std::vector<std::string>{R"({"t/m":"x"})"});
}

TEST_F(CodexUsage, ATurnIsCountedWhileAnotherTurnsWriteOfTheFileIsHeldUp) {
  // A table larger than a pipe holds, so the first write stays inside write() until it is read.
  const fs::path file = dir / "run" / "codex-usage.json";
  Json table = Json::object();
  // 2000 entries with 40 characters each are 80000 bytes before keys and punctuation, more than
  // the 64 KB a Linux pipe holds by default.
  for (int i = 0; i < 2000; ++i) table["t/m" + std::to_string(i)] = Json::array({std::string(40, 'x'), 1, 1});
  ASSERT_TRUE(write_file_atomic(file, dump_compact(table)));
  CodexUsageBook book;
  molvane::testing::StalledWrite stalled(file);
  // Checked before the thread starts: a fatal assertion returns from the test, and destroying a
  // thread that is not joined ends the process. Up to the join below, only EXPECT is used.
  ASSERT_TRUE(stalled.made());
  std::thread first([&] { record_codex_usage(book, dir, "t/a", "t", 10, 1); });
  stalled.wait_until_writing();
  std::atomic<bool> second_back = false;
  // The async policy is needed: a deferred call would not run before get(), and the loop below
  // would wait for its entry without end.
  auto second = std::async(std::launch::async, [&] {
    auto got = record_codex_usage(book, dir, "t/b", "u", 20, 2);
    second_back = true;
    return got;
  });
  // Counted in the table while the first write is held; the turn is answered once a write holds it.
  auto counted = [&] {
    MutexLock g(book.lock);
    return book.threads.contains("t/b");
  };
  while (!counted()) std::this_thread::yield();
  // The stalled write has not touched the real file, which still has its 2000 old entries.
  EXPECT_EQ(parse_json(*read_file(file))->size(), 2000u);
  EXPECT_FALSE(second_back);
  // Has to come before the join, because the first thread is stuck in its write until this reads
  // the data out.
  const std::string first_write = stalled.release();
  first.join();
  // get() waits for the second turn and returns its count: 20 in full, as t/b had no entry. The
  // flag was set before that return, so it must be true afterwards.
  EXPECT_EQ(second.get().input, 20u);
  EXPECT_TRUE(second_back);
  EXPECT_NE(first_write.find(R"("t/a":["t",10,1])"), std::string::npos);
  auto saved = parse_json(*read_file(file));
  ASSERT_TRUE(saved);
  // The 2000 old entries plus t/a and t/b: neither write lost the other's change.
  EXPECT_EQ(saved->size(), 2002u);
  EXPECT_EQ((*saved)["t/a"], Json::parse(R"(["t",10,1])"));
  EXPECT_EQ((*saved)["t/b"], Json::parse(R"(["u",20,2])"));
}

}  // namespace
