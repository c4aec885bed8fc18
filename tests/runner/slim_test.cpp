/*
 * Runs slim_logs_pass over small and large logs and checks that a prompt record repeating its
 * member's latest full system text is cut down to a system_at reference to the record holding that
 * text. The same helpers build the input and the expected lines, so whole files can be compared
 * byte for byte. A log the pass has dealt with is entered in slim-v1.json, which later passes
 * consult, and a .slim file stands beside a log while it is rewritten. Further tests cover logs
 * the pass must leave alone, its delayed start, and lines appended while it runs.
 */
#include "runner/slim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runner/commands.hpp"
#include "runner/log.hpp"
#include "runner_fixture.hpp"

#include <fmt/format.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "runner/send.hpp"
#include "runner/state.hpp"

namespace molvane::runner::testing {
namespace {

using SlimTest = RunnerTest;

// `end` stays outside the JSON, so a test can give one record a Windows line end and see what the
// pass makes of it.
std::string prompt(uint64_t id, const std::string& agent, Json data, const char* end = "\n") {
  return log_line({.id = id, .ts = 1, .team = "t1", .agent = agent, .kind = "prompt", .text = "", .data = data}) + end;
}
std::string text_line(uint64_t id) {
  return log_line({.id = id, .ts = 1, .team = "t1", .agent = "a", .kind = "text", .text = "hi", .data = nullptr}) +
         "\n";
}

// A repeat is judged against the member's latest full text only. Record 3 matches S1 of record 1
// and becomes system_at 1; record 6 matches S2 of record 5 and becomes system_at 5. Record 7
// carries S1 again, but the latest full text is S2 by then, so it stays full.
TEST_F(SlimTest, RepeatedFullTextsBecomeReferences) {
  fs::create_directories(dir / "logs");
  std::string log;
  log += prompt(1, "a", Json{{"system", "S1"}, {"extra", 1}});
  log += text_line(2);
  log += prompt(3, "a", Json{{"system", "S1"}, {"extra", 2}}, "\r\n");
  log += prompt(4, "b", Json{{"system", "S1"}});  // another member keeps its first full text
  log += prompt(5, "a", Json{{"system", "S2"}});
  log += prompt(6, "a", Json{{"system", "S2"}});
  log += prompt(7, "a", Json{{"system", "S1"}});  // back to an older text: full again
  log += prompt(8, "a", Json{{"system_at", 1}});  // already a reference: copied
  // Holds the text that marks a prompt record but does not parse; the line must survive, with only
  // its line end changed.
  log += "not json \"kind\":\"prompt\"\r\n";
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "t1.jsonl", log));
  // There is no t2.jsonl, so this file has to be cleared away without its log being met.
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "t2.jsonl.slim", "left over"));
  // An entry for a member of the log about to be rewritten; the pass must drop it, as the count of
  // 0 below checks.
  runner::state_of(*state).logged_prompts.lock()->insert({"t1/a", {"S1", 1}});

  ::testing::internal::CaptureStderr();
  slim_logs_pass(*state);
  std::string err = ::testing::internal::GetCapturedStderr();

  std::string want;
  want += prompt(1, "a", Json{{"system", "S1"}, {"extra", 1}});
  want += text_line(2);
  // The system text goes, system_at follows the fields that stay, and "\r\n" becomes "\n".
  want += prompt(3, "a", Json{{"extra", 2}, {"system_at", 1}});
  want += prompt(4, "b", Json{{"system", "S1"}});
  want += prompt(5, "a", Json{{"system", "S2"}});
  want += prompt(6, "a", Json{{"system_at", 5}});
  want += prompt(7, "a", Json{{"system", "S1"}});
  want += prompt(8, "a", Json{{"system_at", 1}});
  want += "not json \"kind\":\"prompt\"\n";
  EXPECT_EQ(read(dir / "logs" / "t1.jsonl"), want);
  EXPECT_EQ(err, fmt::format("log t1: {} → {} bytes\n", log.size(), want.size()));
  EXPECT_FALSE(fs::exists(dir / "logs" / "t2.jsonl.slim"));
  EXPECT_FALSE(fs::exists(dir / "logs" / "t1.jsonl.slim"));
  // The marker maps the log's name, without its extension, to its size after slimming.
  EXPECT_EQ(read(dir / "logs" / "slim-v1.json"), fmt::format(R"({{"t1":{}}})", want.size()));
  EXPECT_EQ(runner::state_of(*state).logged_prompts.lock()->count("t1/a"), 0u);
  // Record 6 now holds only system_at 5, so the lookup has to follow it to record 5 to find S2.
  EXPECT_EQ(find_prompt_system(dir / "logs" / "t1.jsonl", 6), "S2");

  // A log already listed is not opened again, even when it would slim.
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "t1.jsonl", log));
  // The file is longer again than the size in the marker, yet it is skipped: being listed by name
  // is enough.
  slim_logs_pass(*state);
  EXPECT_EQ(read(dir / "logs" / "t1.jsonl"), log);
}

TEST_F(SlimTest, UnchangedLogIsRecordedBrokenLogIsNot) {
  fs::create_directories(dir / "logs");
  std::string plain = prompt(1, "a", Json{{"system", "S1"}}) + prompt(2, "a", Json{{"system", "S2"}});
  // The bytes 0xff 0xfe are not valid UTF-8. The record after them would slim, so an untouched
  // file shows that the whole log is given up, not just the bad line.
  std::string broken = prompt(1, "a", Json{{"system", "S1"}}) + "\xff\xfe\n" + prompt(2, "a", Json{{"system", "S1"}});
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "plain.jsonl", plain));
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "broken.jsonl", broken));
  // A marker that does not parse must not stop the pass; it ends up replaced by a valid one.
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "slim-v1.json", "not json"));
  ::testing::internal::CaptureStderr();
  slim_logs_pass(*state);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read(dir / "logs" / "plain.jsonl"), plain);
  EXPECT_EQ(read(dir / "logs" / "broken.jsonl"), broken);
  EXPECT_NE(err.find("log broken: not rewritten ("), std::string::npos) << err;
  auto marker = parse_json(read(dir / "logs" / "slim-v1.json"));
  ASSERT_TRUE(marker.has_value());
  // The log with nothing to shorten is listed, so it is not read again; the broken one is left out
  // and stays open to a later pass.
  EXPECT_EQ(dump_compact(*marker), fmt::format(R"({{"plain":{}}})", plain.size()));
  EXPECT_FALSE(fs::exists(dir / "logs" / "plain.jsonl.slim"));
}

// A FIFO by a log's name is no log: the pass goes on past it without waiting for a writer, and a
// plain log beside it is still slimmed.
TEST_F(SlimTest, ALogNameThatIsNotAFileIsPassedWithoutAWait) {
  fs::create_directories(dir / "logs");
  const fs::path fifo = dir / "logs" / "a.jsonl";
  // Opening a FIFO for reading normally blocks until a writer opens it, which is why the pass runs
  // on a thread with a time limit.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "t1.jsonl",
                                prompt(1, "a", Json{{"system", "S"}}) + prompt(2, "a", Json{{"system", "S"}})));
  ::testing::internal::CaptureStderr();
  std::promise<void> done;
  auto ended = done.get_future();
  std::thread pass([&] {
    slim_logs_pass(*state);
    done.set_value();
  });
  const bool in_time = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!in_time) {
    // A writer comes and goes so the pass ends and the test can report.
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ::close(fd);
  }
  // Joined before the locals the thread uses go away; destroying a joinable std::thread would end
  // the whole program.
  pass.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_NE(read(dir / "logs" / "t1.jsonl").find("system_at"), std::string::npos);
}

TEST_F(SlimTest, NoLogIsBegunOnceClosing) {
  fs::create_directories(dir / "logs");
  std::string log = prompt(1, "a", Json{{"system", "S"}}) + prompt(2, "a", Json{{"system", "S"}});
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "t1.jsonl", log));
  // Set before the pass begins, so neither the log nor the marker may be written.
  facts_of(*state).closing.store(true);
  slim_logs_pass(*state);
  EXPECT_EQ(read(dir / "logs" / "t1.jsonl"), log);
  EXPECT_FALSE(fs::exists(dir / "logs" / "slim-v1.json"));
}

TEST_F(SlimTest, ThreadWaitsTwentySeconds) {
  ASSERT_TRUE(start_slim_logs(state));
  ASSERT_TRUE(run_one(ThreadKind::slim_logs));
  // The body waits on the manual clock, which moves from 1'700'000'000'000 by 20'000 ms without
  // real sleeping.
  EXPECT_EQ(clock.now_ms(), 1'700'000'020'000);
  EXPECT_EQ(counts_to_json({{"a\"b", 1}, {"c", 0}}), R"({"a\"b":1,"c":0})");
}

// A big log being slimmed holds up neither another project nor its own project's new lines, and
// the lines logged meanwhile are in the slimmed log.
TEST_F(SlimTest, BigLogSlimmedWhileProjectsKeepLogging) {
  app::testing::add_rows(*state, command_rows());
  // send_user refuses a project missing from the configuration, so "b" is added; "a" exists only
  // as a log file.
  add_team(*state, "b", {"m"});
  fs::create_directories(dir / "logs");
  {
    std::FILE* f = std::fopen((dir / "logs" / "a.jsonl").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string system(4000, 's');
    std::string chunk;
    // All records share one text and the ids repeat in each chunk, so just the first of the 48,000
    // records stays full and the rest refer to id 1.
    for (uint64_t id = 1; id <= 1000; ++id) chunk += prompt(id, "m", Json{{"system", system}});
    for (int i = 0; i < 48; ++i) ASSERT_EQ(std::fwrite(chunk.data(), 1, chunk.size(), f), chunk.size());  // ~190 MB
    std::fclose(f);
  }
  std::atomic<bool> slimmed{false};
  ::testing::internal::CaptureStderr();
  // The loop below waits for the .slim file, so the send and the append can fall within the
  // rewrite; the flag ends that wait if the pass finishes first.
  std::thread slimming([&] {
    slim_logs_pass(*state);
    slimmed.store(true);
  });
  while (!slimmed.load() && !fs::exists(dir / "logs" / "a.jsonl.slim")) std::this_thread::yield();

  auto sent = call(*state, "send_user", {{"team", "b"}, {"agent", "m"}, {"text", "still there?"}});
  EXPECT_TRUE(sent.has_value()) << sent.error();
  uint64_t during = append_event(*state, "a", "m", "info", "logged during the slimming");
  slimming.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("log a: "), std::string::npos) << err;

  auto b = read_log_tail(facts_of(*state).logs_dir, "b", 10);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["text"], "still there?");
  auto a = read_log_tail(facts_of(*state).logs_dir, "a", 2);
  ASSERT_EQ(a.size(), 2u);
  // The last old record comes just before the line logged meanwhile, so that line was neither lost
  // nor put out of order.
  EXPECT_EQ(a[0]["data"].dump(), R"({"system_at":1})");
  EXPECT_EQ(a[1]["id"], during);
  // Appends after the swap go to the slimmed file, not to the replaced one.
  uint64_t after = append_event(*state, "a", "m", "info", "after");
  EXPECT_EQ(read_log_tail(facts_of(*state).logs_dir, "a", 1).at(0)["id"], after);
  // 10 MiB over 48,000 records is about 218 bytes each, far less than one 4,000-character text.
  EXPECT_LT(fs::file_size(dir / "logs" / "a.jsonl"), 10u << 20);
}

}  // namespace
}  // namespace molvane::runner::testing
