// The usage count after a start: it runs behind the start, turns wait for it (a usage record or a
// budget check on a half count would be wrong), and a count stopped halfway is finished by the next.
#include <fmt/format.h>

#include <stop_token>

#include "core/files.hpp"
#include "runner/state.hpp"
#include "runner/status.hpp"
#include "runner_fixture.hpp"

namespace molvane::runner {
namespace {

using namespace testing;

std::string usage_line(std::string_view team, std::string_view agent, int turns, int input) {
  return fmt::format(
      R"({{"id":1,"ts":2,"team":"{}","agent":"{}","kind":"usage","text":"","data":{{"cost_usd":0.5,"input_tokens":{},"output_tokens":1,"turns":{},"tool_calls":0}}}})"
      "\n",
      team, agent, input, turns);
}

class UsageCount : public RunnerTest {};

TEST_F(UsageCount, StartsCountingTurnsWaitThenTheCountIsInAndTheyStart) {
  add_team(*state, "t1", {"a"});
  ASSERT_TRUE(
      write_file_atomic(dir / "logs" / "t1.jsonl", usage_line("t1", "a", 3, 30) + usage_line("t1", "a", 7, 70)));
  ASSERT_TRUE(start_usage_count(*state));
  // The start goes on at once: the count is a thread of its own, not yet run.
  EXPECT_TRUE(usage_counting(*state));
  EXPECT_EQ(spawned_count(ThreadKind::usage_count), 1u);

  // The owner's message waits, queued, neither refused nor started on a count of nothing.
  post_message(*state, "t1", "a", new_inbox(*state, "you", "hello", Wake::yes));
  EXPECT_TRUE(started_turns().empty());
  EXPECT_EQ(member_status(*state)["t1/a"]["queued"], 1);
  EXPECT_TRUE(recorder.payloads("usage_counted").empty());

  run_spawned(ThreadKind::usage_count);
  EXPECT_FALSE(usage_counting(*state));
  auto told = recorder.payloads("usage_counted");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["status"]["t1/a"]["usage"]["turns"], 7);
  auto turns = started_turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].batch[0].text, "hello");
  EXPECT_EQ(state_of(*state).runs.lock()->at("t1/a").usage.input_tokens, 70u);
}

TEST_F(UsageCount, ACountThatCannotStartCountsNothingAndHoldsNoTurn) {
  refuse_threads = true;
  EXPECT_FALSE(start_usage_count(*state));
  EXPECT_FALSE(usage_counting(*state));
}

// A desk closed mid-count keeps what was read; the logs it had not reached keep their entries, so
// the next count finishes with the totals a count from nothing gives.
TEST_F(UsageCount, StoppedCountIsFinishedByTheNext) {
  fs::path logs = dir / "logs";
  ASSERT_TRUE(write_file_atomic(logs / "t1.jsonl", usage_line("t1", "a", 2, 20)));
  ASSERT_TRUE(write_file_atomic(logs / "t2.jsonl", usage_line("t2", "b", 5, 50)));
  ASSERT_EQ(usage_from_logs(logs).size(), 2u);
  {  // both grew since
    std::string more = usage_line("t1", "a", 4, 40) + usage_line("t1", "a", 1, 10);
    ASSERT_TRUE(append_line(logs / "t1.jsonl", more.substr(0, more.size() - 1)));
    std::string line = usage_line("t2", "b", 6, 60);
    ASSERT_TRUE(append_line(logs / "t2.jsonl", line.substr(0, line.size() - 1)));
  }
  std::stop_source closing;
  closing.request_stop();
  EXPECT_FALSE(count_usage(logs, closing.get_token()).has_value());
  auto kept = parse_json(*read_file(logs / "usage-v1.json"));
  ASSERT_TRUE(kept && kept->contains("t1.jsonl") && kept->contains("t2.jsonl"));
  // Meanwhile a log is replaced by its slimmed copy (another file): it is read again from its start.
  ASSERT_TRUE(write_file_atomic(logs / "t2.jsonl", usage_line("t2", "b", 9, 90)));

  auto next = count_usage(logs, std::stop_token());
  ASSERT_TRUE(next.has_value());
  fs::remove(logs / "usage-v1.json");
  auto fresh = usage_from_logs(logs);
  ASSERT_EQ(next->size(), fresh.size());
  for (const auto& [key, tally] : fresh) {
    EXPECT_EQ(next->at(key).turns, tally.turns) << key;
    EXPECT_EQ(next->at(key).input_tokens, tally.input_tokens) << key;
  }
  EXPECT_EQ(fresh.at("t1/a").turns, 5u);  // 4, then a new series of 1
  EXPECT_EQ(fresh.at("t2/b").turns, 9u);
}

}  // namespace
}  // namespace molvane::runner
