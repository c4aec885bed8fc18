#include "runner/slim.hpp"
#include "runner/log.hpp"
#include "runner_fixture.hpp"

namespace molvane::runner::testing {
namespace {

using SlimTest = RunnerTest;

std::string prompt(uint64_t id, const std::string& agent, Json data, const char* end = "\n") {
  return log_line({.id = id, .ts = 1, .team = "t1", .agent = agent, .kind = "prompt", .text = "", .data = data}) + end;
}
std::string text_line(uint64_t id) {
  return log_line({.id = id, .ts = 1, .team = "t1", .agent = "a", .kind = "text", .text = "hi", .data = nullptr}) +
         "\n";
}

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
  log += "not json \"kind\":\"prompt\"\r\n";
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "t1.jsonl", log));
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "t2.jsonl.slim", "left over"));
  state->logged_prompts.lock()->insert({"t1/a", {"S1", 1}});

  ::testing::internal::CaptureStderr();
  slim_logs_pass(*state);
  std::string err = ::testing::internal::GetCapturedStderr();

  std::string want;
  want += prompt(1, "a", Json{{"system", "S1"}, {"extra", 1}});
  want += text_line(2);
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
  EXPECT_EQ(read(dir / "logs" / "slim-v1.json"), fmt::format(R"({{"t1":{}}})", want.size()));
  EXPECT_EQ(state->logged_prompts.lock()->count("t1/a"), 0u);
  EXPECT_EQ(find_prompt_system(dir / "logs" / "t1.jsonl", 6), "S2");

  // A log already listed is not opened again, even when it would slim.
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "t1.jsonl", log));
  slim_logs_pass(*state);
  EXPECT_EQ(read(dir / "logs" / "t1.jsonl"), log);
}

TEST_F(SlimTest, UnchangedLogIsRecordedBrokenLogIsNot) {
  fs::create_directories(dir / "logs");
  std::string plain = prompt(1, "a", Json{{"system", "S1"}}) + prompt(2, "a", Json{{"system", "S2"}});
  std::string broken = prompt(1, "a", Json{{"system", "S1"}}) + "\xff\xfe\n" + prompt(2, "a", Json{{"system", "S1"}});
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "plain.jsonl", plain));
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "broken.jsonl", broken));
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "slim-v1.json", "not json"));
  ::testing::internal::CaptureStderr();
  slim_logs_pass(*state);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read(dir / "logs" / "plain.jsonl"), plain);
  EXPECT_EQ(read(dir / "logs" / "broken.jsonl"), broken);
  EXPECT_NE(err.find("log broken: not rewritten ("), std::string::npos) << err;
  auto marker = parse_json(read(dir / "logs" / "slim-v1.json"));
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(dump_compact(*marker), fmt::format(R"({{"plain":{}}})", plain.size()));
  EXPECT_FALSE(fs::exists(dir / "logs" / "plain.jsonl.slim"));
}

TEST_F(SlimTest, NoLogIsBegunOnceClosing) {
  fs::create_directories(dir / "logs");
  std::string log = prompt(1, "a", Json{{"system", "S"}}) + prompt(2, "a", Json{{"system", "S"}});
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "t1.jsonl", log));
  state->closing.store(true);
  slim_logs_pass(*state);
  EXPECT_EQ(read(dir / "logs" / "t1.jsonl"), log);
  EXPECT_FALSE(fs::exists(dir / "logs" / "slim-v1.json"));
}

TEST_F(SlimTest, ThreadWaitsTwentySeconds) {
  ASSERT_TRUE(start_slim_logs(state));
  ASSERT_TRUE(run_one(ThreadKind::slim_logs));
  EXPECT_EQ(clock.now_ms(), 1'700'000'020'000);
  EXPECT_EQ(counts_to_json({{"a\"b", 1}, {"c", 0}}), R"({"a\"b":1,"c":0})");
}

}  // namespace
}  // namespace molvane::runner::testing
