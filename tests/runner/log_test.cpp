#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/state.hpp"
#include "frame/i18n.hpp"
#include "runner/commands.hpp"
#include "runner/events.hpp"
#include "runner/log.hpp"
#include "runner/next_marker.hpp"
#include "runner/state.hpp"
#include "runner_fixture.hpp"

namespace molvane::runner::testing {
namespace {

using LogTest = RunnerTest;

// Splits at line feeds and drops them, so an empty line in the middle gives an empty string. The
// text has to end with a line feed, as a log does after an append.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST_F(LogTest, LineIsByteExactWithThaiAndControlCharacters) {
  facts_of(*state).next_event_id.store(1700000000000000);
  Json data = Json::object();
  data["tool"] = "อ่านไฟล์";
  data["ratio"] = 0.1;
  data["whole"] = 2.0;
  data["list"] = Json::array({true, nullptr, -3});
  std::string text = "สวัสดี \"ครับ\"\\\n\t\r\x01\x1f\x7f é 😀";
  uint64_t id = append_event(*state, "t1", "a1", "tool", text, data);
  EXPECT_EQ(id, 1700000000000000u);

  std::string expected =
      "{\"id\":1700000000000000,\"ts\":1700000000000,\"team\":\"t1\",\"agent\":\"a1\",\"kind\":\"tool\","
      "\"text\":\"สวัสดี \\\"ครับ\\\"\\\\\\n\\t\\r\\u0001\\u001f\x7f é 😀\","
      "\"data\":{\"tool\":\"อ่านไฟล์\",\"ratio\":0.1,\"whole\":2.0,\"list\":[true,null,-3]}}\n";
  EXPECT_EQ(read(dir / "logs" / "t1.jsonl"), expected);

  // The stream carries the very same object, and null data is written as null.
  auto events = recorder.payloads("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(dump_compact(events[0]) + "\n", expected);
  append_event(*state, "t1", "", "info", "");
  auto lines = lines_of(read(dir / "logs" / "t1.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "{\"id\":1700000000000001,\"ts\":1700000000000,\"team\":\"t1\",\"agent\":\"\",\"kind\":\"info\","
            "\"text\":\"\",\"data\":null}");
}

// The line is written straight, without the record object: it stays what serialising the
// record gives, byte for byte.
TEST(LogLine, SameBytesAsTheSerialisedRecord) {
  Json data = Json::object();
  data["turn"] = Json{{"input", 130}, {"cost", 0.25}, {"ms", uint64_t{18446744073709551615u}}, {"model", "opus"}};
  data["args"] = Json{{"command", "ls \"a b\"\n"}, {"list", Json::array({1.5, -2, nullptr, false})}};
  data["next"] = "run the tests";
  auto event = [](uint64_t id, uint64_t ts, std::string team, std::string agent, std::string kind, std::string text,
                  Json data) {
    return LogEvent{.id = id, .ts = ts, .team = team, .agent = agent, .kind = kind, .text = text, .data = data};
  };
  // The largest 64-bit value: it shows an id or time written in full, neither as a negative number
  // nor rounded as a floating one would be.
  const uint64_t most = 18446744073709551615u;
  // The rows cover what a line written by hand could get wrong: non-ASCII names, escapes inside
  // team and agent, bytes that are not UTF-8, a zero byte inside the text (hence the explicit
  // length of 8) and data that is no object.
  const std::vector<LogEvent> events = {
      event(1, 0, "t1", "a1", "text", "hello", nullptr),
      event(1700000000000000, 1700000000000, "ทีม", "ผู้ช่วย", "usage", "", data),
      event(most, most, "", "", "", "", Json::object()),
      event(7, 8, "t\"1", "a\\1", "tool", "q\"\\/\b\f\n\r\t\x01\x1f\x7f é 😀", Json::array({"x"})),
      event(9, 10, "bad\xff", "cut\xe0\xb8", "text", "half \xc3 and \xed\xa0\x80", Json{{"s", "fine"}}),
      event(11, 12, "t1", "a1", "thinking", std::string("nul\0byte", 8), 3),
  };
  for (const auto& e : events) EXPECT_EQ(log_line(e), dump_compact(log_event_json(e))) << e.text;
}

// The page gets the very text the log line holds, for any kind of event.
TEST_F(LogTest, PageEventTextIsTheLogLine) {
  std::vector<std::string> texts;
  // With a text emitter set, events arrive here as text and no longer reach the recorder. Other
  // names are ignored.
  state->set_text_emitter([&](std::string_view name, std::string_view json) {
    if (name == "event") texts.emplace_back(json);
  });
  append_event(*state, "t1", "a1", "text", "Done.\n[[next: run the tests]]");
  append_event(*state, "t1", "a1", "tool", "Bash", Json{{"id", "toolu_1"}, {"input", "ls"}, {"sub", false}});
  append_event(*state, "t1", "a1", "usage", "", Json{{"turn", Json{{"input", 5}, {"cost", 0.1}}}});
  append_event(*state, "t1", "", "info", "สวัสดี \"ครับ\"\t\x01 bad \xff");
  append_event(*state, "t1", "a1", "tool_result", "", Json{{"id", "toolu_1"}, {"error", true}});
  auto lines = lines_of(read(dir / "logs" / "t1.jsonl"));
  ASSERT_EQ(lines.size(), 5u);
  // Equal without any parsing: the page gets each line's bytes, less the line feed.
  EXPECT_EQ(texts, lines);
  // And what the record object serialises to.
  auto first = parse_json(lines[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(dump_compact(*first), lines[0]);
  // The marker at the end of the first text was moved into data before the line was written, so
  // page and file agree on that as well.
  EXPECT_EQ((*first)["data"], (Json{{"next", "run the tests"}}));
  // Without a text emitter the page gets the parsed payload, as it always had.
  EXPECT_TRUE(recorder.payloads("event").empty());
  state->set_text_emitter(nullptr);
  append_event(*state, "t1", "a1", "text", "again");
  auto events = recorder.payloads("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(dump_compact(events[0]), lines_of(read(dir / "logs" / "t1.jsonl")).back());
}

// A marker counts only when nothing but white space follows it and its opening is spelled exactly,
// small letters and no space after the brackets. With several markers the last one is taken. The
// text before it loses white space at its end but keeps it at its start.
TEST_F(LogTest, NextMarkerTable) {
  struct Case {
    std::string text;
    // The text before the marker and the step it names; nullopt when the text holds no marker to
    // split off.
    std::optional<std::pair<std::string, std::string>> want;
  };
  std::string long_step(130, 'x');
  // 125 Thai characters of three bytes each. The step is cut to 120 characters, 360 bytes, so a
  // cut that counted bytes would give a shorter result and fail.
  std::string thai_step;
  for (int i = 0; i < 125; ++i) thai_step += "ก";
  std::string thai_cut;
  for (int i = 0; i < 120; ++i) thai_cut += "ก";
  // A step that is blank, holds a line break or holds another opening still has its marker taken
  // off, but the step comes back empty. Callers must therefore tell an empty step from no marker
  // at all.
  std::vector<Case> cases = {
      {"Done. [[next: run the migration]]", {{"Done.", "run the migration"}}},
      {"Done.\n[[next: deploy]]\n  \n", {{"Done.", "deploy"}}},
      {"  lead kept\n[[next: x]]", {{"  lead kept", "x"}}},
      {"Done. [[next: a]] more words", std::nullopt},
      {"Done. [[Next: a]]", std::nullopt},
      {"Done. [[ next: a]]", std::nullopt},
      {"one [[next: a]] two [[next: b]]", {{"one [[next: a]] two", "b"}}},
      {"x [[next:   ]]", {{"x", ""}}},
      {"x [[next: line\nbreak]]", {{"x", ""}}},
      {"x [[next: a [[ b]]", {{"x", ""}}},
      {"[[next: only]]", {{"", "only"}}},
      {"x [[next: " + long_step + "]]", {{"x", std::string(120, 'x')}}},
      {"x [[next: " + thai_step + "]]", {{"x", thai_cut}}},
      {"]]", std::nullopt},
      {"x\u3000[[next: wide space]]\u3000", {{"x", "wide space"}}},
  };
  for (const auto& c : cases) {
    auto got = split_next_marker(c.text);
    // These texts must be refused whole; a result with an empty step would be wrong here.
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->before, c.want->first) << c.text;
    EXPECT_EQ(got->next, c.want->second) << c.text;
  }
}

TEST_F(LogTest, MarkerMovesIntoDataOnlyForText) {
  append_event(*state, "t1", "a", "text", "Done. [[next: run the migration]]", nullptr);
  Json obj = Json::object();
  obj["k"] = 1;
  obj["next"] = "old";
  obj["z"] = 2;
  append_event(*state, "t1", "a", "text", "Ok [[next: new]]", obj);
  append_event(*state, "t1", "a", "text", "Ok [[next: arr]]", Json::array({1, 2}));
  append_event(*state, "t1", "a", "Text", "Ok [[next: no]]", nullptr);
  append_event(*state, "t1", "a", "info", "Ok [[next: no]]", nullptr);
  append_event(*state, "t1", "a", "text", "[[next: all]]", nullptr);
  auto ev = read_log_tail(facts_of(*state).logs_dir, "t1", 100);
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[0]["text"], "Done.");
  EXPECT_EQ(dump_compact(ev[0]["data"]), R"({"next":"run the migration"})");
  EXPECT_EQ(dump_compact(ev[1]["data"]), R"({"k":1,"next":"new","z":2})");
  EXPECT_EQ(dump_compact(ev[2]["data"]), R"({"next":"arr"})");
  EXPECT_EQ(ev[3]["text"], "Ok [[next: no]]");
  EXPECT_TRUE(ev[3]["data"].is_null());
  EXPECT_EQ(ev[4]["text"], "Ok [[next: no]]");
  EXPECT_EQ(ev[5]["text"], "");
  EXPECT_EQ(dump_compact(ev[5]["data"]), R"({"next":"all"})");
}

TEST_F(LogTest, UsageReachesBudgetsAndTheBoardTaskInHand) {
  std::vector<std::string> calls;
  events->subscribe<runner::UsageRecorded>([&](app::AppState&, const runner::UsageRecorded& usage) {
    const std::string& team = usage.team;
    calls.push_back("budget " + team);
  });
  events->subscribe<runner::TaskUsage>([&](app::AppState&, const runner::TaskUsage& usage) {
    calls.push_back(
        fmt::format("task {} T{} {} by {} from {}", usage.team, usage.task, usage.tokens, usage.agent, usage.started));
  });
  events->subscribe<runner::RecordLogged>([&](app::AppState&, const runner::RecordLogged& record) {
    const std::string agent(record.agent), kind(record.kind);
    calls.push_back("relay " + agent + " " + kind);
  });
  Json data = Json::parse(R"({"turn":{"input":100,"output":-5,"context":7}})");
  append_event(*state, "t1", "a", "usage", "", data);  // no run state: budgets only
  {
    auto runs = runner::state_of(*state).runs.lock();
    (*runs)["t1/a"].task = 7;
    (*runs)["t1/a"].running_since = 1234;
  }
  append_event(*state, "t1", "a", "usage", "", Json::parse(R"({"turn":{"input":100,"output":20}})"));
  append_event(*state, "t1", "a", "usage", "", data);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"budget t1", "relay a usage", "budget t1", "task t1 T7 120 by a from 1234",
                                      "relay a usage", "budget t1", "task t1 T7 100 by a from 1234", "relay a usage"}));
}

TEST_F(LogTest, IdsThatAreNotPlainNamesNeverBecomePaths) {
  for (const std::string& bad : std::vector<std::string>{"", "..", "../evil", "a/b", "a\\b", std::string("a\0b", 3)}) {
    uint64_t id = append_event(*state, bad, "a", "info", "x");
    EXPECT_GT(id, 0u);
    EXPECT_TRUE(read_log_tail(facts_of(*state).logs_dir, bad, 10).empty());
  }
  // Nothing was written anywhere: not in logs/, not beside it.
  std::error_code ec;
  EXPECT_FALSE(fs::exists(dir / "evil.jsonl", ec));
  EXPECT_FALSE(fs::exists(dir / "logs" / ".jsonl", ec));
  EXPECT_FALSE(fs::exists(dir / "logs.jsonl", ec));
  // Still emitted, like any event whose line could not be written.
  EXPECT_EQ(recorder.payloads("event").size(), 6u);

  // clear_log cannot delete outside logs/ either.
  ASSERT_TRUE(write_file_atomic(dir / "keep.jsonl", "x"));
  clear_log(*state, "../keep");
  EXPECT_TRUE(fs::exists(dir / "keep.jsonl", ec));

  app::testing::add_rows(*state, command_rows());
  auto r = call(*state, "prompt_system", Json{{"team", "../keep"}, {"id", 1}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
}

TEST_F(LogTest, UnwritableLogsFolderStillEmits) {
  // A plain file takes the folder's place, so neither the folder nor a log in it can be created.
  ASSERT_TRUE(write_file_atomic(dir / "logs", "a file where the folder should be"));
  append_event(*state, "t1", "a", "info", "x");
  EXPECT_EQ(recorder.payloads("event").size(), 1u);
}

// A full disk, the file-size limit standing in for it (past it a write is cut short, then refused):
// the failed appends leave the log as it was, the failure is said once on standard error and once
// to the owner, and the first record after room came back is a whole line of its own.
TEST_F(LogTest, AFullDiskLeavesNoTornLineAndIsSaidOnce) {
  apply_lang("en");
  add_team(*state, "t1", {"a"});
  std::vector<std::string> notices;
  // Heard as the desk hears it: the notice goes to the page, which flushes a batch in hand.
  events->subscribe<OwnerNotice>([&](app::AppState& s, const OwnerNotice& n) {
    notices.push_back(n.title + " | " + n.body);
    // Emitting from inside the notice comes back into the batch that is just failing to write, so
    // the flush has to stand being entered again.
    app::emit(s, "say", Json{{"title", n.title}, {"body", n.body}});
  });
  append_event(*state, "t1", "a", "info", "before");
  const fs::path log = dir / "logs" / "t1.jsonl";
  const std::string before = read(log);

  struct sigaction ignore{}, old_action{};
  // Going past the file-size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // leaves write to fail with EFBIG, the "File too large" expected below.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Only the soft limit is lowered, so the process can raise it again afterwards.
  rlimit small = saved;
  // Room for 100 bytes more, while each of the failing records is over 400. The first write
  // therefore stops partway through a line, which is the torn line the log must not keep.
  small.rlim_cur = before.size() + 100;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  {
    // A reading thread's batch: 100 bytes go, then no more.
    LogBatch batch(*state);
    append_event(*state, "t1", "a", "text", std::string(400, 'x'));
    append_event(*state, "t1", "a", "text", std::string(400, 'y'));
  }
  // A third lost record, this time outside a batch. It meets the same failure and must not be
  // reported again.
  append_event(*state, "t1", "a", "text", std::string(400, 'z'));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  // The part of a line that did fit was taken back, so the file ends where it did before.
  EXPECT_EQ(read(log), before);
  EXPECT_EQ(err, "log t1: File too large\n");
  EXPECT_EQ(notices, std::vector<std::string>{"t1 | The project's log could not be written (File too large): new "
                                              "records are lost until the disk has room again"});
  // The page heard of every record all the same.
  EXPECT_EQ(recorder.payloads("event").size(), 4u);

  // A write that succeeds also ends the run of failures, so the next one is reported anew.
  append_event(*state, "t1", "a", "info", "after");
  auto lines = lines_of(read(log));
  ASSERT_EQ(lines.size(), 2u) << read(log);
  EXPECT_EQ((*parse_json(lines[1]))["text"], "after");
  // Failing again later is news again.
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
  append_event(*state, "t1", "a", "text", std::string(400, 'w'));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "log t1: File too large\n");
  // The count covers the whole test: one notice for the first run of failures and one for the
  // second.
  EXPECT_EQ(notices.size(), 2u);
}

// A last line left without its line feed (a desk that died mid-write) is closed before the next
// record, which stays whole and readable.
TEST_F(LogTest, ATornLastLineIsClosedBeforeTheNextRecord) {
  const fs::path log = dir / "logs" / "t1.jsonl";
  ASSERT_TRUE(
      write_file_atomic(log, "{\"id\":1,\"ts\":1,\"team\":\"t1\",\"agent\":\"a\",\"kind\":\"text\",\"text\":\"cut he"));
  append_event(*state, "t1", "a", "info", "next");
  auto lines = lines_of(read(log));
  ASSERT_EQ(lines.size(), 2u) << read(log);
  EXPECT_FALSE(parse_json(lines[0]));
  auto tail = read_log_tail(facts_of(*state).logs_dir, "t1", 10);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0]["text"], "next");
}

// Eight threads write 200 records each, 1600 in all. Every thread fills its text with its own
// letter, and records mixed together in the file would give lines that do not parse or a wrong
// count.
TEST_F(LogTest, ConcurrentAppendsKeepWholeLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        append_event(*state, "t1", fmt::format("m{}", t), "text", std::string(500, 'a' + t));
    });
  for (auto& th : threads) th.join();
  auto lines = lines_of(read(dir / "logs" / "t1.jsonl"));
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) EXPECT_TRUE(parse_json(l).has_value());
}

// A reading thread's batch: its events reach the file in one write and the page right after,
// before anything else the thread sends; another thread's event, a usage record and a clearing
// take what waits first. The file's ids rise, and the page hears them in the file's order.
TEST_F(LogTest, ABatchHoldsEventsUntilItWritesThemInOrder) {
  std::mutex mutex;
  std::vector<std::string> page;  // "event <id>" or the name of another event
  auto ids_on_page = [&] {
    std::lock_guard g(mutex);
    return page;
  };
  state->set_text_emitter([&](std::string_view name, std::string_view json) {
    std::lock_guard g(mutex);
    page.push_back(fmt::format("{} {}", name, (*parse_json(json))["id"].get<uint64_t>()));
  });
  state->set_emitter([&](std::string_view name, const Json&) {
    std::lock_guard g(mutex);
    page.emplace_back(name);
  });
  const fs::path log = dir / "logs" / "t1.jsonl";
  auto ids_in_file = [&] {
    std::vector<std::string> out;
    for (const auto& line : lines_of(read(log)))
      out.push_back(fmt::format("event {}", (*parse_json(line))["id"].get<uint64_t>()));
    return out;
  };
  facts_of(*state).next_event_id.store(1);
  {
    LogBatch batch(*state);
    append_event(*state, "t1", "a", "text", "one");
    append_event(*state, "t1", "a", "tool", "two");
    EXPECT_FALSE(fs::exists(log));
    EXPECT_TRUE(ids_on_page().empty());
    // Live text goes after what was logged before it.
    app::emit(*state, "delta", Json::object());
    EXPECT_EQ(ids_on_page(), (std::vector<std::string>{"event 1", "event 2", "delta"}));
    EXPECT_EQ(ids_in_file(), (std::vector<std::string>{"event 1", "event 2"}));

    append_event(*state, "t1", "a", "text", "three");
    std::thread([&] { append_event(*state, "t1", "b", "info", "four, from another thread"); }).join();
    append_event(*state, "t1", "a", "text", "five");
    append_event(*state, "t1", "a", "usage", "", Json{{"turn", Json{{"input", 1}}}});
    EXPECT_EQ(ids_in_file(),
              (std::vector<std::string>{"event 1", "event 2", "event 3", "event 4", "event 5", "event 6"}));
    append_event(*state, "t1", "a", "text", "seven");
    batch.flush();
    append_event(*state, "t1", "a", "text", "eight");
  }
  const std::vector<std::string> all = {"event 1", "event 2", "event 3", "event 4",
                                        "event 5", "event 6", "event 7", "event 8"};
  EXPECT_EQ(ids_in_file(), all);
  std::vector<std::string> events = ids_on_page();
  events.erase(std::remove(events.begin(), events.end(), "delta"), events.end());
  EXPECT_EQ(events, all);

  // Clearing sends what waits, so the page's clearing takes it too.
  {
    LogBatch batch(*state);
    append_event(*state, "t1", "a", "text", "nine");
    clear_log(*state, "t1");
    EXPECT_EQ(ids_on_page().back(), "event 9");
    EXPECT_FALSE(fs::exists(log));
  }
  EXPECT_FALSE(fs::exists(log));
}

// A batch's events reach a lines emitter in one call, in the file's order; an event outside a
// batch in a call of its own.
TEST_F(LogTest, ABatchReachesTheLinesEmitterInOneCall) {
  std::vector<std::string> calls;
  // Given whole lines with their line feeds, so the text can be compared with the file directly.
  state->set_lines_emitter([&](std::string_view name, std::string_view lines) {
    if (name == "event") calls.emplace_back(lines);
  });
  {
    LogBatch batch(*state);
    append_event(*state, "t1", "a", "text", "one");
    append_event(*state, "t1", "a", "tool", "two");
    append_event(*state, "t1", "a", "text", "สาม");
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], read(dir / "logs" / "t1.jsonl"));
  // Three records in the one call: they were joined, not sent one by one.
  EXPECT_EQ(lines_of(calls[0]).size(), 3u);
  append_event(*state, "t1", "a", "text", "four");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0] + calls[1], read(dir / "logs" / "t1.jsonl"));
  // The emitter refers to the local list of calls, so it is taken off before that list goes away.
  state->set_lines_emitter(nullptr);
}

// What the page heard and the file holds, as "event <id>" (or the name of another event), with a
// wait for the page to have heard a number of them.
class PageAndFile {
 public:
  PageAndFile(app::AppState& state, fs::path log) : log_(std::move(log)) {
    state.set_lines_emitter([this](std::string_view name, std::string_view lines) {
      std::lock_guard g(mutex_);
      for (const auto& line : lines_of(std::string(lines)))
        page_.push_back(fmt::format("{} {}", name, (*parse_json(line))["id"].get<uint64_t>()));
      changed_.notify_all();
    });
    state.set_emitter([this](std::string_view name, const Json&) {
      std::lock_guard g(mutex_);
      page_.emplace_back(name);
    });
  }
  std::vector<std::string> page() {
    std::lock_guard g(mutex_);
    return page_;
  }
  // False when fewer than `count` events came within five seconds.
  bool wait_events(size_t count) {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, std::chrono::seconds(5), [&] {
      return static_cast<size_t>(std::count_if(page_.begin(), page_.end(),
                                               [](const std::string& e) { return e.starts_with("event "); })) >= count;
    });
  }
  std::vector<std::string> file() const {
    std::vector<std::string> out;
    if (!fs::exists(log_)) return out;
    for (const auto& line : lines_of(read_file(log_).value_or(std::string())))
      out.push_back(fmt::format("event {}", (*parse_json(line))["id"].get<uint64_t>()));
    return out;
  }

 private:
  fs::path log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> page_;
};

std::vector<std::string> event_names(uint64_t from, uint64_t to) {
  std::vector<std::string> out;
  for (uint64_t i = from; i <= to; ++i) out.push_back(fmt::format("event {}", i));
  return out;
}

// Handed off, a batch's lines are written and sent behind its thread, which goes on without a
// flush; another thread's record, a usage record and an emit of the batch's thread still come after
// every line before them, in the ids' order, in the file and on the page alike.
TEST_F(LogTest, AHandedOffBatchIsWrittenBehindItsThreadInOrder) {
  PageAndFile seen(*state, dir / "logs" / "t1.jsonl");
  facts_of(*state).next_event_id.store(1);
  {
    LogBatch batch(*state);
    append_event(*state, "t1", "a", "text", "one");
    append_event(*state, "t1", "a", "tool", "two");
    batch.hand_off();
    ASSERT_TRUE(seen.wait_events(2));
    EXPECT_EQ(seen.file(), event_names(1, 2));

    append_event(*state, "t1", "a", "text", "three");
    batch.hand_off();
    std::thread([&] { append_event(*state, "t1", "b", "info", "four, from another thread"); }).join();
    EXPECT_EQ(seen.file(), event_names(1, 4));
    append_event(*state, "t1", "a", "text", "five");
    batch.hand_off();
    append_event(*state, "t1", "a", "usage", "", Json{{"turn", Json{{"input", 1}}}});
    EXPECT_EQ(seen.file(), event_names(1, 6));
    EXPECT_EQ(seen.page(), event_names(1, 6));

    append_event(*state, "t1", "a", "text", "seven");
    batch.hand_off();
    app::emit(*state, "delta", Json::object());
    std::vector<std::string> expected = event_names(1, 7);
    expected.emplace_back("delta");
    EXPECT_EQ(seen.page(), expected);
    append_event(*state, "t1", "a", "text", "eight");
  }
  EXPECT_EQ(seen.file(), event_names(1, 8));
  state->set_lines_emitter(nullptr);
}

// A reading thread handing off while others log into the same project: every record is written
// once, whole, the ids rise through the file, and the page hears them in the file's order.
TEST_F(LogTest, HandOffsBesideOtherWritersKeepTheFileAndPageInOneOrder) {
  PageAndFile seen(*state, dir / "logs" / "t1.jsonl");
  constexpr int reader_lines = 3000, others = 3, other_lines = 200;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    LogBatch batch(*state);
    for (int i = 0; i < reader_lines; ++i) {
      append_event(*state, "t1", "a", "text", std::string(100 + i % 300, 'r'));
      if (i % 7 == 0) batch.hand_off();
      if (i % 500 == 0) app::emit(*state, "delta", Json::object());
    }
  });
  for (int t = 0; t < others; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < other_lines; ++i) append_event(*state, "t1", fmt::format("m{}", t), "info", "x");
    });
  for (auto& th : threads) th.join();
  std::vector<std::string> file = seen.file();
  ASSERT_EQ(file.size(), static_cast<size_t>(reader_lines + others * other_lines));
  std::vector<std::string> sorted = file;
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return std::stoull(a.substr(6)) < std::stoull(b.substr(6));
  });
  EXPECT_EQ(file, sorted);
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  std::vector<std::string> page = seen.page();
  std::erase(page, "delta");
  EXPECT_EQ(page, file);
  state->set_lines_emitter(nullptr);
}

// Something at the log's name that is not a file (a FIFO no one reads) is refused at once: a
// write into it would wait for ever with the log's lock held, and the turn's end would wait behind it.
TEST_F(LogTest, ALogNameThatIsNotAFileLosesTheLinesWithoutAWait) {
  const fs::path log = dir / "logs" / "t1.jsonl";
  fs::create_directories(log.parent_path());
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  std::promise<void> done;
  auto ended = done.get_future();
  std::thread turn([&] {
    {
      LogBatch batch(*state);
      for (int i = 0; i < 40; ++i) append_event(*state, "t1", "a", "text", std::string(8192, 'x'));
      batch.hand_off();
      append_event(*state, "t1", "a", "usage", "", Json{{"turn", Json{{"input", 1}}}});
    }
    done.set_value();
  });
  const bool in_time = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!in_time) {
    // Drained so the thread ends and the test can report.
    std::thread([&] {
      char buf[65536];
      const int fd = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
      while (ended.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        (void)!::read(fd, buf, sizeof buf);
      ::close(fd);
    }).join();
  }
  turn.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(in_time);
  EXPECT_NE(err.find("log t1: "), std::string::npos) << err;
  EXPECT_TRUE(fs::is_fifo(log));
  // The page still heard of every record.
  EXPECT_EQ(recorder.payloads("event").size(), 41u);
}

// ---- the tail -----------------------------------------------------------------------------------

fs::path write_log(const fs::path& p, const std::string& bytes) {
  EXPECT_TRUE(write_file_atomic(p, bytes));
  return p;
}

// One log line without its line feed. The pad lengthens the text, which lets a test choose how
// many lines fit in a block.
std::string record(uint64_t i, size_t pad = 0) {
  return fmt::format(
      "{{\"id\":{},\"ts\":0,\"team\":\"t\",\"agent\":\"a\",\"kind\":\"text\",\"text\":\"{}\",\"data\":null}}", i,
      std::string(pad, 'x'));
}

TEST_F(LogTest, TailTable) {
  fs::path p = dir / "t.jsonl";
  // limit 0, missing file, empty file
  write_log(p, record(1) + "\n");
  // A limit of 0 gives nothing although the file holds a record. A missing file gives an empty
  // tail as well, not an error.
  EXPECT_TRUE(read_tail_of(p, 0).events.empty());
  EXPECT_TRUE(read_tail_of(dir / "none.jsonl", 10).events.empty());
  write_log(p, "");
  EXPECT_TRUE(read_tail_of(p, 10).events.empty());

  // Ten lines, the last without its line feed; CRLF lines; a blank and a broken line that count.
  std::string text;
  for (int i = 1; i <= 10; ++i) text += record(i) + (i == 3 ? "\r\n" : "\n");
  // Cuts off the last line feed: the tenth record must still count as a line.
  write_log(p, text.substr(0, text.size() - 1));
  auto got = read_tail_of(p, 1500).events;
  ASSERT_EQ(got.size(), 10u);
  // The third line ends in "\r\n" and still parses.
  EXPECT_EQ(got[2]["id"], 3);
  EXPECT_EQ(got[9]["id"], 10);

  // The last three lines are the broken one and records 2 and 3, so two events come back. Record 1
  // is not fetched to make up the number.
  write_log(p, record(1) + "\n\n{broken\n" + record(2) + "\n" + record(3) + "\n");
  got = read_tail_of(p, 3).events;
  ASSERT_EQ(got.size(), 2u);  // the blank and the broken line count towards the three
  EXPECT_EQ(got[0]["id"], 2);

  // Invalid UTF-8 inside a string still parses, with U+FFFD.
  write_log(p, "{\"id\":1,\"text\":\"a\xff\"}\n");
  got = read_tail_of(p, 5).events;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["text"], "a\xEF\xBF\xBD");
}

// With a part asked for, the same last lines are looked at and only those holding it are given.
TEST_F(LogTest, TailWithAPartKeepsItsWindow) {
  fs::path p = dir / "t.jsonl";
  std::string text;
  for (int i = 1; i <= 10; ++i)
    text += fmt::format(R"({{"id":{},"agent":"{}","kind":"{}"}})", i, i % 2 ? "a" : "b",
                        i == 3 || i == 8 ? "todo" : "text") +
            "\n";
  write_log(p, text);
  struct Case {
    uint64_t limit;
    std::string part;
    std::vector<int> ids;
  };
  for (const Case& c : {Case{10, R"("todo")", {3, 8}}, Case{5, R"("todo")", {8}}, Case{2, R"("todo")", {}},
                        Case{4, R"("a")", {7, 9}}, Case{3, "", {8, 9, 10}}}) {
    std::vector<int> ids;
    for (const auto& e : read_tail_of(p, c.limit, c.part).events) ids.push_back(e["id"].get<int>());
    EXPECT_EQ(ids, c.ids) << c.limit << " " << c.part;
  }
}

TEST_F(LogTest, LargeLogReadsOnlyItsTail) {
  fs::path p = dir / "big.jsonl";
  std::string text;
  const uint64_t n = 100000;  // about 20 MB
  size_t line_size = 0;
  for (uint64_t i = 1; i <= n; ++i) {
    std::string r = record(i, 120) + "\n";
    // Keeps the size of the last line, whose id has the most digits: 200 bytes.
    line_size = r.size();
    text += r;
  }
  // These two checks guard the sizes the test relies on. At 200 bytes a line, a block of 262144
  // bytes holds about 1310 lines and two hold about 2621, so 1500 lines need exactly two blocks.
  ASSERT_GT(line_size, 262144 / 1500);  // one block holds fewer than 1501 line feeds
  ASSERT_LT(line_size, 262144 / 760);   // two hold more
  write_log(p, text);
  auto tail = read_tail_of(p, 1500);
  ASSERT_EQ(tail.events.size(), 1500u);
  EXPECT_EQ(tail.events.front()["id"], n - 1499);
  EXPECT_EQ(tail.events.back()["id"], n);
  // Half a megabyte read out of about 20: the cost follows the limit, not the length of the log.
  EXPECT_EQ(tail.bytes_read, 2u * 262144);

  // Records cut by the block edge are never parsed halfway: every one returned is whole.
  auto few = read_tail_of(p, 3000);
  ASSERT_EQ(few.events.size(), 3000u);
  // 3000 lines are about 600000 bytes, so block edges fall inside the range. The unbroken run of
  // ids shows that no record was lost or given twice there.
  for (size_t i = 0; i < few.events.size(); ++i) EXPECT_EQ(few.events[i]["id"], n - 2999 + i);
}

// A tail longer than the first room read for it, up to the whole file, and a byte that is not
// UTF-8 in it: the same lines as a whole read of the file gives.
TEST_F(LogTest, LongTailsReadAsTheWholeFile) {
  fs::path p = dir / "long.jsonl";
  std::string text;
  const uint64_t n = 12000;  // about 2 MB: eight blocks
  for (uint64_t i = 1; i <= n; ++i) text += record(i, i == 7000 ? 60 : 150) + "\n";
  text.insert(text.find("\"id\":7000,") + 80, "\xff");
  write_log(p, text);
  struct Case {
    uint64_t limit;
    std::string part;
    uint64_t count;  // the records given, the newest last
  };
  for (const Case& c : {Case{1500, "", 1500}, Case{6000, "", 6000}, Case{n, "", n}, Case{n + 5, "", n},
                        Case{6000, "\"id\":1100", 10}, Case{n, "\xEF\xBF\xBD", 1}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.limit, c.part));
    auto tail = read_tail_of(p, c.limit, c.part);
    ASSERT_EQ(tail.events.size(), c.count);
    if (c.part.empty()) {
      for (size_t i = 0; i < tail.events.size(); ++i) ASSERT_EQ(tail.events[i]["id"], n - c.count + 1 + i);
    } else if (c.count == 1) {
      EXPECT_EQ(tail.events[0]["id"], 7000);
      EXPECT_NE(tail.events[0]["text"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
    }
  }
}

// A log that ends in a long run without a line feed (a crash's zeros, a broken writer) is read only
// as far as the tail's byte bound: what lies past the cut is a partial line, never given.
TEST_F(LogTest, ATailReadsAtMostItsByteBound) {
  constexpr uint64_t bound = uint64_t{64} << 20;
  struct Case {
    std::string before;  // the records, then a gigabyte of zeros (a hole: no disk taken)
    std::string after;   // what is written past the zeros
    std::vector<int> ids;
  };
  for (const Case& c :
       {Case{record(1) + "\n", "", {}}, Case{record(1) + "\n", "\n" + record(2) + "\n" + record(3), {2, 3}}}) {
    fs::path p = dir / "holed.jsonl";
    write_log(p, c.before);
    {
      int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
      ASSERT_EQ(::pwrite(fd, c.after.data(), c.after.size(), off_t{1} << 30), static_cast<ssize_t>(c.after.size()));
      ::close(fd);
    }
    auto tail = read_tail_of(p, 4000);
    EXPECT_LE(tail.bytes_read, bound);
    std::vector<int> ids;
    for (const auto& e : tail.events) ids.push_back(e["id"].get<int>());
    EXPECT_EQ(ids, c.ids);
    fs::remove(p);
  }
}

TEST_F(LogTest, GetEventsAndClearLogCommands) {
  app::testing::add_rows(*state, command_rows());
  for (int i = 0; i < 5; ++i) append_event(*state, "t1", "a", "info", fmt::format("n{}", i));
  auto r = call(*state, "get_events", Json{{"team", "t1"}, {"limit", 3}});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0]["text"], "n2");
  // Only a whole number that is not negative is a limit: -1, the floating 1500.0 and the text "10"
  // are each refused with an error.
  for (Json bad : {Json(-1), Json(1500.0), Json("10")}) {
    auto e = call(*state, "get_events", Json{{"team", "t1"}, {"limit", bad}});
    EXPECT_FALSE(e.has_value()) << bad;
  }
  runner::state_of(*state).logged_prompts.lock()->insert({"t1/a", {"x", 1}});
  // A team whose name begins with the cleared one's. Its entry has to survive, so the match must
  // include the slash after the team.
  runner::state_of(*state).logged_prompts.lock()->insert({"t10/a", {"x", 1}});
  auto c = call(*state, "clear_log", Json{{"team", "t1"}});
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->is_null());
  EXPECT_TRUE(call(*state, "get_events", Json{{"team", "t1"}, {"limit", 1500}})->empty());
  EXPECT_EQ(runner::state_of(*state).logged_prompts.lock()->count("t1/a"), 0u);
  EXPECT_EQ(runner::state_of(*state).logged_prompts.lock()->count("t10/a"), 1u);
  // Clearing a team that has no log is no error and gives the same null answer.
  EXPECT_TRUE(call(*state, "clear_log", Json{{"team", "never"}})->is_null());
}

// The size noted on the member's run comes first; without one, the member's newest usage record in
// the log decides. With neither, the answer is 0.
TEST_F(LogTest, MemberContextPrefersTheRunThenTheNewestUsage) {
  EXPECT_EQ(member_context(*state, "t1", "a"), 0u);
  append_event(*state, "t1", "a", "usage", "", Json::parse(R"({"turn":{"context":500}})"));
  append_event(*state, "t1", "b", "usage", "", Json::parse(R"({"turn":{"context":900}})"));
  EXPECT_EQ(member_context(*state, "t1", "a"), 500u);
  append_event(*state, "t1", "a", "usage", "", Json::parse(R"({"turn":{"context":"big"}})"));
  // The older record's 500 is not used again once a newer record exists.
  EXPECT_EQ(member_context(*state, "t1", "a"), 0u);  // the newest decides, even without a number
  set_member_context(*state, "t1", "a", 42);
  EXPECT_EQ(member_context(*state, "t1", "a"), 42u);
  // cached_context does not go to the log: b has a record of 900 there and still gets 0.
  EXPECT_EQ(cached_context(*state, "t1", "b"), 0u);
}

TEST_F(LogTest, PromptSystemFollowsReferences) {
  fs::path p = dir / "logs" / "t1.jsonl";
  // Builds the line with log_line, so the lookup meets the same bytes that append_event writes.
  auto prompt = [](uint64_t id, Json data) {
    return log_line({.id = id, .ts = 0, .team = "t1", .agent = "a", .kind = "prompt", .text = "", .data = data}) + "\n";
  };
  std::string text;
  // Id 120 stands before id 12, so a search that took "12" as the start of a longer number would
  // return the wrong text.
  text += prompt(120, Json{{"system", "wrong"}});
  text += prompt(12, Json{{"system", "right"}});
  text += prompt(13, Json{{"system_at", 12}});
  // Refers to itself and has its own text. The text is taken first, so the reference is never
  // followed round in a circle.
  text += prompt(14, Json{{"system_at", 14}, {"system", "self"}});
  text += prompt(15, Json{{"other", 1}});
  // A chain of nine references: 100 -> 101 -> ... -> 109 (which has the text).
  for (uint64_t i = 100; i < 109; ++i) text += prompt(i, Json{{"system_at", i + 1}});
  text += prompt(109, Json{{"system", "far"}});
  // This reference points forward to a later line; the one in 13 points back. Both directions have
  // to work.
  text += prompt(201, Json{{"system_at", 202}});
  text += prompt(202, Json{{"system", "near"}});
  write_log(p, text);
  EXPECT_EQ(find_prompt_system(p, 12), "right");
  EXPECT_EQ(find_prompt_system(p, 13), "right");
  EXPECT_EQ(find_prompt_system(p, 14), "self");
  // The record exists but has neither a text nor a reference, while the 99 below does not exist at
  // all. Both give nullopt.
  EXPECT_EQ(find_prompt_system(p, 15), std::nullopt);
  EXPECT_EQ(find_prompt_system(p, 99), std::nullopt);
  // From 101 to 109 is eight steps, the most that are followed. Starting at 100 needs one more and
  // finds nothing, which also bounds the work on a chain that never ends.
  EXPECT_EQ(find_prompt_system(p, 101), "far");         // eight references
  EXPECT_EQ(find_prompt_system(p, 100), std::nullopt);  // nine
  EXPECT_EQ(find_prompt_system(dir / "none.jsonl", 12), std::nullopt);

  app::testing::add_rows(*state, command_rows());
  EXPECT_EQ(*call(*state, "prompt_system", Json{{"team", "t1"}, {"id", 201}}), "near");
  // The command turns every failed lookup into an empty text: a chain that is too long here, a
  // team without a log below.
  EXPECT_EQ(*call(*state, "prompt_system", Json{{"team", "t1"}, {"id", 100}}), "");
  EXPECT_EQ(*call(*state, "prompt_system", Json{{"team", "none"}, {"id", 1}}), "");
}

// Lines longer than a block are put together in the file's order; one longer than the tail's bound
// (64 MiB) is passed over, and the look-up goes on before it.
TEST_F(LogTest, PromptLookUpReadsLongLinesAndPassesOverlongOnes) {
  fs::path p = dir / "logs" / "t1.jsonl";
  std::string numbered;
  for (int i = 0; numbered.size() < (3u << 20); ++i) numbered += fmt::format("{:07},", i);
  std::string text = log_line({.id = 1, .team = "t1", .agent = "a", .kind = "prompt", .data = {{"system", "S"}}});
  text += "\n" + log_line({.id = 2, .team = "t1", .agent = "a", .kind = "prompt", .data = {{"system", numbered}}});
  text += "\n{\"id\":3,\"kind\":\"prompt\",\"data\":{\"system\":\"" + std::string((64u << 20) + 10, 'x') + "\"}}\n";
  write_log(p, text);
  text.clear();
  EXPECT_EQ(find_prompt_system(p, 3), std::nullopt);
  EXPECT_EQ(find_prompt_system(p, 2), numbered);
  EXPECT_EQ(find_prompt_system(p, 1), "S");
  fs::remove(p);
}

}  // namespace
}  // namespace molvane::runner::testing
