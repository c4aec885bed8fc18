// The Gemini stream reader: conversation id, answers, tool steps with their results, usage, failures.
#include "agents/gemini/reader.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/parse.hpp"
#include "agents/recording_sink.hpp"
#include "core/json.hpp"
#include "frame/i18n.hpp"

using namespace molvane;
using namespace molvane::agents;

namespace {

// The turn is left for each test to build, because it is constructed from the member and so needs
// the member's provider and model set first.
class GeminiTest : public reader_testing::RecordingSink {
 protected:
  void SetUp() override {
    // Failure records are compared by their English wording below, so the language is fixed before
    // a reader runs.
    apply_lang("en");
    member = config::default_agent();
    member.id = "m1";
  }
  config::Agent member;
  std::unique_ptr<TurnState> turn;
};

TEST_F(GeminiTest, StreamEvents) {
  member.provider = config::Provider::gemini;
  // The spaces around the model name are deliberate: the usage record below must hold it trimmed,
  // as "gemini-pro".
  member.model = " gemini-pro ";
  turn = std::make_unique<TurnState>("t1", member, "", sink());
  // One GeminiSteps lives through the whole stream. It links events of the same step, so step 2,
  // which arrives twice, logs its call once.
  GeminiSteps steps;
  auto feed = [&](const char* line) { parse_gemini_event(*turn, steps, Json::parse(line)); };
  feed(R"({"event":"init","conversation_id":"c-1"})");
  // A RUNNING step logs nothing yet. Its "Hi " is joined with the "there " of the DONE event, and
  // the record comes out as "Hi there" without the end space.
  feed(
      R"({"event":"step_update","step_update":{"state":"RUNNING","step_index":1,"step_type":"agent_response","text_delta":"Hi "}})");
  feed(
      R"({"event":"step_update","step_update":{"state":"DONE","step_index":1,"step_type":"agent_response","text_delta":"there "}})");
  // The output text decides the error flag: code 1 gives true, and code 0 in the repeat gives
  // false. Both results carry the id "g2", from step index 2.
  feed(
      R"({"event":"step_update","step_update":{"state":"DONE","step_index":2,"step_type":"tool","tool_name":"run_command","tool_info":{"parameters":{"CommandLine":"make"},"output":"exited with code 1"}}})");
  feed(
      R"({"event":"step_update","step_update":{"state":"DONE","step_index":2,"step_type":"tool","tool_name":"run_command","tool_info":{"parameters":{"CommandLine":"make"},"output":"exited with code 0"}}})");
  // This step has no output, yet a tool_result still follows its call. The logged name joins
  // server and tool as "db.query".
  feed(
      R"({"event":"step_update","step_update":{"state":"DONE","step_index":3,"step_type":"tool","tool_name":"call_mcp_tool","tool_info":{"parameters":{"ServerName":"db","ToolName":"query","Arguments":{"q":1}}}}})");
  // The response repeats the text already logged, so no second text record appears. Cached tokens
  // count as input: 1000 + 500 = 1500.
  feed(
      R"({"event":"result","result":{"status":"SUCCESS","response":"Hi there","usage":{"input_tokens":1000,"cache_read_tokens":500,"output_tokens":20}}})");
  feed(R"({"event":"result","result":{"status":"FAILED"}})");
  feed(R"({"event":"error","error":{"message":"You exceeded your current quota"}})");

  // An assertion, not an expectation, since the checks below index up to logged[8].
  ASSERT_EQ(kinds(), (std::vector<std::string>{"text", "tool", "tool_result", "tool_result", "tool", "tool_result",
                                               "usage", "usage", "error"}));
  // The account is empty, which leaves the space at the end.
  EXPECT_EQ(sessions, std::vector<std::string>{"gemini c-1 "});
  EXPECT_EQ(logged[0].text, "Hi there");
  EXPECT_EQ(logged[1].text, "shell");
  EXPECT_EQ(logged[2].data, Json::parse(R"({"id":"g2","error":true})"));
  EXPECT_EQ(logged[3].data, Json::parse(R"({"id":"g2","error":false})"));
  EXPECT_EQ(logged[4].text, "db.query");
  EXPECT_EQ(dump_compact(logged[6].data["turn"]),
            R"({"input":1500,"output":20,"cost":0.0,"ms":0,"model":"gemini-pro","ai":"gemini"})");
  EXPECT_EQ(logged[8].text, "the turn did not finish");
  EXPECT_TRUE(turn->limit_text.has_value());  // the quota error is kept for the end of the turn
}

// What the turn held when its usage was added, and the records in order: a good answer is whole
// and free of failures before its usage (the turn's last record), and a failure the desk knows is
// kept before it, so the usage of a failed turn is never taken for an answer.
TEST(GeminiResult, TheUsageComesAfterTheAnswerAndAnyKnownFailure) {
  // Looks into the turn at the very moment its usage is added; checking after the event could not
  // show the order.
  struct Sink : ReaderSink {
    const TurnState* turn = nullptr;
    std::vector<std::string> kinds;
    // Stays empty if add_usage is never called, so a missing usage fails the comparison too.
    std::optional<bool> failing_at_usage;
    uint64_t append(std::string_view kind, std::string, Json) override {
      kinds.emplace_back(kind);
      return kinds.size();
    }
    UsageTotals add_usage(double, uint64_t, uint64_t) override {
      failing_at_usage = turn->first_error.has_value() || turn->limit_text.has_value();
      return {};
    }
  };
  struct Case {
    std::vector<std::string> lines;
    bool failing;
    std::vector<std::string> kinds;
  };
  const std::string busy = R"({"event":"error","error":{"message":"Too many requests"}})";
  // In turn: a success clears the earlier busy error; a quota text is kept before the usage and
  // logs no error record; a failure without text has nothing to keep, so its error record follows
  // the usage.
  const std::vector<Case> cases = {
      {{busy, R"({"event":"result","result":{"status":"SUCCESS","response":"Done."}})"}, false, {"text", "usage"}},
      {{R"({"event":"result","result":{"status":"FAILED","error":"You exceeded your current quota"}})"},
       true,
       {"usage"}},
      {{R"({"event":"result","result":{"status":"FAILED"}})"}, false, {"usage", "error"}},
  };
  apply_lang("en");
  config::Agent member = config::default_agent();
  member.provider = config::Provider::gemini;
  for (size_t i = 0; i < cases.size(); ++i) {
    Sink sink;
    TurnState turn("t1", member, "", sink);
    // The turn needs the sink to be constructed, so the pointer back can only be set afterwards,
    // and must be before the first event, as add_usage follows it.
    sink.turn = &turn;
    GeminiSteps steps;
    for (const auto& line : cases[i].lines) parse_gemini_event(turn, steps, Json::parse(line));
    EXPECT_EQ(sink.failing_at_usage, std::optional(cases[i].failing)) << i;
    EXPECT_EQ(sink.kinds, cases[i].kinds) << i;
  }
}

}  // namespace
