// The runner's own state: the usage counters rebuilt from the logs, the records' page forms.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>

#include "core/files.hpp"
#include "runner/state.hpp"
#include "support/app_fixture.hpp"

namespace molvane::runner {
namespace {

namespace fs = std::filesystem;

class RunnerState : public app::testing::DataDir {};

TEST_F(RunnerState, StartsEmptyAndNotHolding) {
  // A configuration that cannot be read: the desk starts empty, and so does the runner.
  write_config_text("{\"teams\": [{\"id\": \"t1\", \"agents\": [{\"id\": \"a\", \"isolated\": \"yes\"}]}]}\r\n");
  ::testing::internal::CaptureStderr();
  auto state = load();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state);
  load_usage(*state);
  EXPECT_TRUE(state_of(*state).runs.copy().empty());
  EXPECT_FALSE(state_of(*state).hold_turns);
  EXPECT_EQ(&state_of(*state), &state_of(*state));  // made once
}

// A log name that is not a plain file (a pipe nobody writes, a folder, one not readable) is passed
// over: the count must end, since no turn starts until it has.
TEST(UsageFromLogs, PassesOverLogsThatAreNotPlainFiles) {
  auto dir = app::testing::make_temp_dir();
  fs::create_directories(dir / "logs" / "folder.jsonl");
  ASSERT_EQ(::mkfifo((dir / "logs" / "pipe.jsonl").c_str(), 0600), 0);
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "shut.jsonl", "{\"kind\":\"usage\"}\n"));
  fs::permissions(dir / "logs" / "shut.jsonl", fs::perms::none);
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "t1.jsonl",
                                "{\"kind\":\"usage\",\"team\":\"t1\",\"agent\":\"a\",\"data\":{\"turns\":3}}\n"));
  auto counting = std::async(std::launch::async, [&] { return usage_from_logs(dir / "logs"); });
  if (counting.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Let the stuck count go so the test ends.
    int w = ::open((dir / "logs" / "pipe.jsonl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
    FAIL() << "the count waited on the pipe";
  }
  auto tallies = counting.get();
  ASSERT_TRUE(tallies.contains("t1/a"));
  EXPECT_EQ(tallies.at("t1/a").turns, 3u);
  fs::permissions(dir / "logs" / "shut.jsonl", fs::perms::owner_all);
  fs::remove_all(dir);
}

TEST(UsageFromLogs, RebuildsTalliesFromRunningTotals) {
  auto dir = app::testing::make_temp_dir();
  auto usage = [](std::string team, std::string agent, int turns, int input, double cost) {
    Json j = {
        {"id", 1},
        {"ts", 2},
        {"team", team},
        {"agent", agent},
        {"kind", "usage"},
        {"text", ""},
        {"data",
         {{"cost_usd", cost}, {"input_tokens", input}, {"output_tokens", 1}, {"turns", turns}, {"tool_calls", 2}}}};
    return dump_compact(j);
  };
  std::string log;
  log += usage("t1", "a", 10, 100, 1.0) + "\n";
  log += "{\"kind\":\"text\",\"team\":\"t1\",\"agent\":\"a\",\"data\":{\"turns\":999}}\n";
  log += usage("t1", "a", 20, 200, 2.0) + "\r\n";
  log += "{\"kind\":\"usage\" broken\n";
  log += usage("t1", "a", 5, 300, 0.5) + "\n";
  log += usage("t1", "b", 1, 10, 0.1) + "\n";
  log += usage("t1", "b", 2, 20, 0.2);  // no line end at the end
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "t1.jsonl", log));
  ASSERT_TRUE(
      write_file_atomic(dir / "logs" / "other.jsonl",
                        "{\"kind\":\"usage\",\"data\":{\"turns\":3,\"input_tokens\":-4,\"tool_calls\":1.5}}\n"));
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "latin1.jsonl", usage("t1", "a", 50, 5000, 9) + "\xE9\n"));
  fs::create_directories(dir / "logs" / "sub");
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "sub" / "t9.jsonl", usage("t9", "z", 1, 1, 1) + "\n"));

  auto tallies = usage_from_logs(dir / "logs");
  ASSERT_EQ(tallies.size(), 3u);
  const auto& a = tallies.at("t1/a");  // the series 10, 20 ended, then 5 began
  EXPECT_EQ(a.turns, 25u);
  EXPECT_EQ(a.input_tokens, 500u);
  EXPECT_DOUBLE_EQ(a.cost_usd, 2.5);
  EXPECT_EQ(a.tool_calls, 4u);
  const auto& b = tallies.at("t1/b");  // never went down: the last record alone
  EXPECT_EQ(b.turns, 2u);
  EXPECT_EQ(b.input_tokens, 20u);
  const auto& none = tallies.at("/");
  EXPECT_EQ(none.turns, 3u);
  EXPECT_EQ(none.input_tokens, 0u);
  EXPECT_EQ(none.tool_calls, 0u);
  fs::remove_all(dir);
}

// The totals of a big log are kept in an index beside the logs: a log that only grew is read from
// where the last start left it, one changed otherwise is read again from its start.
TEST(UsageFromLogs, BigLogIsReadOnceThenOnlyWhatWasAppended) {
  auto dir = app::testing::make_temp_dir();
  fs::path log = dir / "logs" / "t1.jsonl";
  auto usage = [](int turns, int input) {
    return fmt::format(
        R"({{"id":1,"ts":2,"team":"t1","agent":"a","kind":"usage","text":"","data":{{"cost_usd":0.5,"input_tokens":{},"output_tokens":1,"turns":{},"tool_calls":0}}}})"
        "\n",
        input, turns);
  };
  {
    fs::create_directories(dir / "logs");
    std::FILE* f = std::fopen(log.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string filler;
    while (filler.size() < (4u << 20))
      filler += R"({"id":7,"ts":2,"team":"t1","agent":"a","kind":"text","text":"ตรวจแล้ว ผ่าน","data":null})"
                "\n";
    std::string first = usage(10, 100);
    ASSERT_EQ(std::fwrite(first.data(), 1, first.size(), f), first.size());
    for (int i = 0; i < 32; ++i) ASSERT_EQ(std::fwrite(filler.data(), 1, filler.size(), f), filler.size());  // 128 MB
    std::fclose(f);
  }
  auto tallies = usage_from_logs(dir / "logs");
  EXPECT_EQ(tallies.at("t1/a").turns, 10u);
  ASSERT_TRUE(fs::exists(dir / "logs" / "usage-v1.json"));

  // Appended: a new series (turns went down) and one line still without its line end.
  {
    std::FILE* f = std::fopen(log.c_str(), "ab");
    std::string more = usage(3, 30) + usage(4, 40).substr(0, usage(4, 40).size() - 1);
    std::fwrite(more.data(), 1, more.size(), f);
    std::fclose(f);
  }
  tallies = usage_from_logs(dir / "logs");
  EXPECT_EQ(tallies.at("t1/a").turns, 14u);
  EXPECT_EQ(tallies.at("t1/a").input_tokens, 140u);
  EXPECT_DOUBLE_EQ(tallies.at("t1/a").cost_usd, 1.0);

  // The first record changed in place (same length) while the log grew: the part read before is
  // not read again.
  {
    std::FILE* f = std::fopen(log.c_str(), "r+b");
    std::string changed = usage(90, 900);
    ASSERT_EQ(changed.size(), usage(10, 100).size());
    std::fwrite(changed.data(), 1, changed.size(), f);
    std::fseek(f, 0, SEEK_END);
    std::fputc('\n', f);
    std::fclose(f);
  }
  tallies = usage_from_logs(dir / "logs");
  EXPECT_EQ(tallies.at("t1/a").turns, 14u);

  // A log replaced by another file is read from its start.
  std::string small = usage(5, 50);
  ASSERT_TRUE(write_file_atomic(log, small));
  tallies = usage_from_logs(dir / "logs");
  EXPECT_EQ(tallies.at("t1/a").turns, 5u);
  // A broken index is rebuilt.
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "usage-v1.json", "{\"t1.jsonl\":[1,2]}"));
  EXPECT_EQ(usage_from_logs(dir / "logs").at("t1/a").turns, 5u);
  fs::remove_all(dir);
}

TEST_F(RunnerState, TalliesLandInTheRegistry) {
  ASSERT_TRUE(write_file_atomic(
      dir / "logs" / "t1.jsonl",
      "{\"team\":\"t1\",\"agent\":\"a\",\"kind\":\"usage\",\"data\":{\"turns\":4,\"input_tokens\":9}}\n"));
  auto state = load();
  EXPECT_TRUE(state_of(*state).runs.copy().empty());  // the shared state reads no log
  load_usage(*state);
  auto runs = state_of(*state).runs.copy();
  ASSERT_EQ(runs.count("t1/a"), 1u);
  EXPECT_EQ(runs.at("t1/a").usage.turns, 4u);
  EXPECT_FALSE(runs.at("t1/a").running);
}

TEST(Records, LimitAndStatusForms) {
  Limit l;
  l.provider = "claude";
  l.message = "m";
  l.since = 5;
  l.busy = true;
  EXPECT_EQ(limit_json(l).dump(),
            R"({"provider":"claude","account":"","message":"m","resets_at":null,"since":5,"busy":true})");
  Json j = limit_json(l);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "account", "message", "resets_at", "since", "busy"}));
  l.why = "billing";
  l.resets_at = 9;
  EXPECT_EQ(limit_json(l)["why"], "billing");
  EXPECT_EQ(limit_json(l)["resets_at"], 9);

  MemberRun run;
  run.queue.resize(2);
  run.usage.turns = 3;
  Json s = member_status_json(run);
  EXPECT_EQ(s.dump(), R"({"running":false,"queued":2,"queued_records":[],"usage":{"cost_usd":0.0,"input_tokens":0,)"
                      R"("output_tokens":0,"turns":3,"tool_calls":0},"context":0,"model":null,"failed":false})");
  // A member stopped on an error waits for the owner until its next turn runs.
  run.failed = true;
  EXPECT_EQ(member_status_json(run)["failed"], true);
  run.running = true;
  EXPECT_EQ(member_status_json(run)["failed"], false);
}

}  // namespace
}  // namespace molvane::runner
