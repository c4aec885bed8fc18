// Failure classification, "try again at" times, the shared text routines and the process-side
// readers of agent output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "agents/parse.hpp"
#include "agents/parse_io.hpp"
#include "core/text.hpp"

using namespace molvane;
using namespace molvane::agents;

namespace {

TEST(ClassifyAgentError, PhrasesByGroupInOrder) {
  struct Case {
    std::string text;
    FailureKind kind;
  };
  std::vector<Case> cases = {
      {"Error: Invalid API key, please run /login", FailureKind::sign_in},
      {"Usage limit reached for this account", FailureKind::usage_limit},
      {"API Error: 529 Overloaded", FailureKind::transient},
      {"Credit balance is too low", FailureKind::billing},
      {"Something odd happened", FailureKind::none},
      {"rate limit hit, usage limit too", FailureKind::usage_limit},
      {"login required; payment required", FailureKind::sign_in},
      {"{\"status\":\"unavailable\"}", FailureKind::transient},
      {"the thing is unavailable", FailureKind::none},
      {"API Error: 503", FailureKind::transient},
      {"NOT LOGGED IN", FailureKind::sign_in},
      {"read ECONNRESET", FailureKind::transient},
      {"You've hit your limit · resets 3pm", FailureKind::usage_limit},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_agent_error(c.text), c.kind) << c.text;
}

class TryAgainAt : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    old_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (old_tz)
      setenv("TZ", old_tz->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  void zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Unix ms of a local date and time in the current zone.
  static int64_t local_ms(int y, int mo, int d, int h, int mi) {
    struct tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t)) * 1000;
  }
  std::optional<std::string> old_tz;
};

TEST_F(TryAgainAt, TimeOfDayAndDatedForms) {
  zone("ICT-7");  // UTC+7, no daylight saving
  int64_t now = local_ms(2026, 3, 10, 10, 0);
  EXPECT_EQ(parse_try_again_at("You've hit your limit. Try again at 3:45 PM.", now), local_ms(2026, 3, 10, 15, 45));
  EXPECT_EQ(parse_try_again_at("Please try again at 3:45 PM...", now), local_ms(2026, 3, 10, 15, 45));
  EXPECT_EQ(parse_try_again_at("try again at 12:05 am", now), std::nullopt);  // 00:05, already past
  EXPECT_EQ(parse_try_again_at("try again at 9:30 AM", now), std::nullopt);   // past, no roll-over
  EXPECT_EQ(parse_try_again_at("Try again at Jan 5th, 2027 3:00 PM.", now), local_ms(2027, 1, 5, 15, 0));
  EXPECT_EQ(parse_try_again_at("try again at Jan 5, 2027 3:00 PM", now), local_ms(2027, 1, 5, 15, 0));
  EXPECT_EQ(parse_try_again_at("try again at January 22nd, 2027 11:59 PM", now), local_ms(2027, 1, 22, 23, 59));
  for (auto text : {"try again at 15:45", "try again at 3pm", "try again at 3:45 PM UTC", "no phrase here",
                    "try again at Jan 5 2027 3:00 PM", "try again at Foo 5, 2027 3:00 PM"})
    EXPECT_EQ(parse_try_again_at(text, now), std::nullopt) << text;
  // The first phrase counts.
  EXPECT_EQ(parse_try_again_at("TRY AGAIN AT 4:00 PM, or try again at 5:00 PM", now), std::nullopt);
}

TEST_F(TryAgainAt, LocalTimesThatDoNotExistOrRepeat) {
  zone("EST5EDT,M3.2.0,M11.1.0");
  int64_t now = local_ms(2026, 1, 1, 0, 0);
  // Clocks go forward at 2:00 on 8 March 2026: 2:30 never happens.
  EXPECT_EQ(parse_try_again_at("try again at Mar 8, 2026 2:30 AM", now), std::nullopt);
  // Clocks go back at 2:00 on 1 November 2026: 1:30 happens twice; the earlier instant (EDT) is taken.
  auto twice = parse_try_again_at("try again at Nov 1, 2026 1:30 AM", now);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, 1793511000000u);  // 2026-11-01 05:30 UTC
}

TEST(SharedRoutines, ShortenMiddleJsonAndSummary) {
  std::string long_text;
  for (int i = 0; i < 10000; ++i) long_text.push_back(static_cast<char>('a' + i % 26));
  std::string cut = shorten_middle(long_text, 8000);
  EXPECT_EQ(cut, long_text.substr(0, 6000) + "\n…\n" + long_text.substr(8000));
  EXPECT_EQ(shorten_middle(long_text.substr(0, 8000), 8000), long_text.substr(0, 8000));
  EXPECT_EQ(shorten_middle("ก" + std::string(9, 'x'), 8), "กxxxxx\n…\nxx");  // characters, not bytes

  Json v = Json::parse(R"({"a":"xxxx","b":[1,true,null,"yy"],"c":{"d":"zzzzz"}})");
  EXPECT_EQ(dump_compact(shorten_json(v, 4)), R"({"a":"xxxx","b":[1,true,null,"yy"],"c":{"d":"zzzz…"}})");

  EXPECT_EQ(input_summary(Json::parse(R"({"path":"a","file_path":"b"})")), "b");
  EXPECT_EQ(input_summary(Json::parse(R"({"x":1})")), R"({"x":1})");
  EXPECT_EQ(input_summary(Json::parse(R"({"command":7,"url":"u"})")), "u");
  std::string big = "{\"x\":\"" + std::string(400, 'q') + "\"}";
  EXPECT_EQ(input_summary(Json::parse(big)), big.substr(0, 300) + "…");
}

TEST(NoteFailureText, SlotsKeepTheirFirstText) {
  ReaderSink quiet;
  TurnState turn("t", config::default_agent(), "", quiet);
  note_failure_text(turn, "  API Error: 529 Overloaded ", std::nullopt);
  EXPECT_EQ(turn.first_error, "API Error: 529 Overloaded");
  note_failure_text(turn, "rate limit again", std::nullopt);
  EXPECT_EQ(turn.first_error, "API Error: 529 Overloaded");
  EXPECT_FALSE(turn.limit_text);

  // A transient text with a reset time is a limit; later limits do not replace it.
  note_failure_text(turn, "rate limit", 1234u);
  EXPECT_EQ(turn.limit_text, "rate limit");
  EXPECT_EQ(turn.limit_resets_at, 1234u);
  note_failure_text(turn, "Usage limit reached", std::nullopt);
  EXPECT_EQ(turn.limit_text, "rate limit");

  TurnState other("t", config::default_agent(), "", quiet);
  std::string long_limit(400, 'L');
  note_failure_text(other, long_limit, std::nullopt);
  EXPECT_EQ(other.limit_text, std::string(300, 'L') + "…");
  EXPECT_FALSE(other.limit_resets_at);
}

// A pipe with `bytes` written and the write end closed.
UniqueFd pipe_with(std::string_view bytes) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  std::thread writer([fd = std::move(w), data = std::string(bytes)]() mutable { (void)write_all(fd.get(), data); });
  writer.detach();
  return r;
}

TEST(LineReader, TrimsLineEndsAndReplacesBadBytes) {
  UniqueFd r = pipe_with("one\r\r\n\r\r\nbad \xff byte\nlast without end");
  LineReader reader(r.get());
  EXPECT_EQ(reader.next(), "one");
  EXPECT_EQ(reader.next(), "");
  EXPECT_EQ(reader.next(), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(reader.next(), "last without end");
  EXPECT_EQ(reader.next(), std::nullopt);
}

// The reader's hook (where the log's held lines are written) runs before every wait for output,
// never while read lines remain; a viewed line holds until the next call.
TEST(LineReader, HookRunsBeforeEachWaitAndViewsHoldTillTheNextCall) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  LineReader reader(r.get());
  int waits = 0;
  reader.set_before_wait([&] { ++waits; });
  ASSERT_TRUE(write_all(w.get(), "one\nbad \xff\n"));
  auto first = reader.next_view();
  EXPECT_EQ(first, "one");
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(reader.next_view(), "bad \xEF\xBF\xBD");
  EXPECT_EQ(waits, 1);
  ASSERT_TRUE(write_all(w.get(), "tail"));
  w.reset();
  EXPECT_EQ(reader.next_view(), "tail");
  EXPECT_GE(waits, 2);
  int before_end = waits;
  EXPECT_EQ(reader.next_view(), std::nullopt);
  EXPECT_EQ(waits, before_end);  // the end was already seen: nothing more to wait for
}

// A line past the bound keeps its first bytes (cut at a character) and a mark, says how long it was,
// and the lines after it come whole; a cut last line without a line feed too.
TEST(LineReader, CutsALinePastItsBound) {
  constexpr size_t cap = 100;
  std::string long_line = std::string(cap - 1, 'a') + "\u00e9" + std::string(3 * LineReader::read_chunk, 'b');
  UniqueFd r = pipe_with("short\n" + long_line + "\r\nafter\n" + std::string(cap + 1, 'c'));
  LineReader reader(r.get(), cap);
  struct Want {
    std::string line;
    size_t cut_length;
  };
  const Want wants[] = {
      {"short", 0},
      {std::string(cap - 1, 'a') + "\u2026", long_line.size() + 1},
      {"after", 0},
      {std::string(cap, 'c') + "\u2026", cap + 1},
  };
  for (const auto& want : wants) {
    EXPECT_EQ(reader.next(), want.line);
    EXPECT_EQ(reader.cut_length(), want.cut_length);
  }
  EXPECT_EQ(reader.next(), std::nullopt);
}

TEST(CollectStderr, KeepsAboutEightThousandBytes) {
  std::string input;
  std::string line(100, 'e');
  for (int i = 0; i < 200; ++i) input += line + "\n";
  auto kept = std::make_shared<KeptText>();
  collect_stderr(pipe_with(input), kept);
  EXPECT_TRUE(kept->wait_done(0));
  // The 80th line starts at 7979 bytes, below the bound, so it is kept whole; the rest is dropped.
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += line + "\n";
  EXPECT_EQ(kept->copy(), expected);
  EXPECT_EQ(kept->copy().size(), 8080u);
}

// However long one line is, it adds no more than the bound to the kept text, cut at a character.
TEST(CollectStderr, OneLongLineIsCutAtTheBound) {
  const std::string thai = "\u0e01";  // three bytes a character
  std::string big_thai;
  for (int i = 0; i < 1000000; ++i) big_thai += thai;
  struct Case {
    std::string input;
    std::string head;
  };
  const std::vector<Case> cases = {
      {std::string(3 << 20, 'x'), "xxxx"},
      {"first\n" + std::string(3 << 20, 'y') + "\nlast\n", "first\nyyyy"},
      {big_thai + "\n", thai + thai},
  };
  for (const auto& c : cases) {
    auto kept = std::make_shared<KeptText>();
    collect_stderr(pipe_with(c.input), kept);
    std::string text = kept->copy();
    EXPECT_LE(text.size(), KeptText::kept_cap) << c.head;
    EXPECT_GE(text.size(), KeptText::kept_full) << c.head;
    EXPECT_TRUE(text.starts_with(c.head)) << c.head;
    EXPECT_TRUE(text.ends_with("\u2026\n")) << c.head;
    EXPECT_EQ(to_valid_utf8(text), text) << c.head;
    EXPECT_EQ(text.find("last"), std::string::npos);
  }
}

TEST(ExitStatusText, DecimalOrHex) {
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(0), "exit code: 0");
  EXPECT_EQ(exit_status_text(0xC0000005u), "exit code: 0xc0000005");
}

TEST(SharedStdin, ClosedInputRefusesWrites) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]);
  SharedStdin input{UniqueFd(fds[1])};
  EXPECT_TRUE(write_json_line(input, Json::object({{"a", 1}})));
  char buf[16] = {};
  ASSERT_EQ(::read(r.get(), buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "{\"a\":1}\n");
  input.close();
  EXPECT_FALSE(input.is_open());
  EXPECT_FALSE(write_json_line(input, Json(1)));
}

}  // namespace
