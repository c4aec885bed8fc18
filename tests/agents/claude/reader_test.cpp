// The Claude stream-JSON reader over recorded lines: what each record logs, what it leaves in the
// turn state and what it hands the sink for the member (tally, model, to-dos, session, live text),
// rate limits and to-do lists.
#include <gtest/gtest.h>

#include <random>

#include "agents/claude/reader.hpp"
#include "agents/parse.hpp"
#include "agents/parse_todos.hpp"
#include "agents/recording_sink.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "frame/i18n.hpp"
#include "support/manual_clock.hpp"

using namespace molvane;
using namespace molvane::agents;

namespace {

class ClaudeReader : public reader_testing::RecordingSink {
 protected:
  // English is applied first because several tests compare whole sentences. The turn comes last,
  // since it is built from the member as filled in here.
  void SetUp() override {
    apply_lang("en");
    member = config::default_agent();
    member.id = "m1";
    member.name = "Ann";
    // The blanks around the name are deliberate input: the OpenRouter test expects "sonnet" and
    // "openrouter/sonnet" from it, so the reader has to trim the name before using it.
    member.model = " sonnet ";
    turn = std::make_unique<TurnState>("t1", member, "", sink());
  }

  // Goes through the full reading only. The tests of the straight reading call the take functions
  // themselves and use this path's result as the measure.
  void feed(std::string_view line) { parse_claude_event(*turn, Json::parse(line)); }
  // Everything the sink recorded so far, forgotten.
  void forget_records() {
    // Clears the records that the comparison tests put into a reading. The turn is untouched, and
    // so are sessions and quotas, so a test that needs fresh turn state must also build a new
    // turn.
    logged.clear();
    live.clear();
    todos = Json::array();
    tool_calls = 0;
    context = 0;
    tally = Json::object();
    model.clear();
  }

  config::Agent member;
  // Stands in for the recording sink in the one test that checks the reader against a sink with
  // nothing attached.
  ReaderSink quiet;  // keeps nothing
  // Held by pointer so that a test can swap in a new turn with another account or sink halfway
  // through.
  std::unique_ptr<TurnState> turn;
};

TEST_F(ClaudeReader, AssistantBlocksAndHiddenCrewTools) {
  // Seven blocks go in and three records come out. The blank text, the image, the crew tool and
  // ToolSearch leave no record. The name "mcp__crew_" has one underscore too few for the hidden
  // prefix, so it is logged like an ordinary tool.
  feed(R"({"type":"assistant","message":{"model":"m","content":[
      {"type":"text","text":"  "},
      {"type":"text","text":"Hello"},
      {"type":"thinking","thinking":"hmm"},
      {"type":"tool_use","id":"a","name":"mcp__crew__send","input":{"to":"boss"}},
      {"type":"tool_use","id":"b","name":"mcp__crew_","input":{"path":"x"}},
      {"type":"tool_use","id":"c","name":"ToolSearch","input":{}},
      {"type":"image"}],
      "usage":{"input_tokens":10,"cache_read_input_tokens":100,"cache_creation_input_tokens":5,
               "cache_creation":{"ephemeral_1h_input_tokens":5}}}})");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"text", "thinking", "tool"}));
  EXPECT_EQ(logged[0].text, "Hello");
  EXPECT_EQ(logged[2].text, "mcp__crew_");
  // "input" is the short form for display, here the value of path, while "args" keeps the whole
  // input.
  EXPECT_EQ(dump_compact(logged[2].data), R"({"id":"b","input":"x","args":{"path":"x"},"sub":false})");
  // The context is the sum of fresh, cache-read and cache-written input: 10 + 100 + 5 = 115.
  EXPECT_EQ(turn->context_tokens, 115u);
  // Tokens written to the one-hour cache make the lifetime 3600 seconds. Five-minute tokens would
  // give 300, as the test of init and result shows.
  EXPECT_EQ(turn->cache_ttl, 3600u);
  // Three tool_use blocks came in, but hidden tools do not count, neither here nor in the sink's
  // own counter below.
  EXPECT_EQ(turn->tool_calls, 1u);
  EXPECT_TRUE(turn->replied);
  EXPECT_EQ(tool_calls, 1);

  // Results of hidden calls are not logged; an array result joins its texts.
  feed(R"({"type":"user","message":{"content":[
      {"type":"tool_result","tool_use_id":"a","content":"sent"},
      {"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}],"is_error":true}]}})");
  // Three records were there and one is added. The result for "a" is dropped because its call was
  // hidden, so the turn has to remember hidden ids from the assistant record until the results
  // arrive.
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[3].kind, "tool_result");
  // The image between the two texts is skipped without leaving an empty line in the joined text.
  EXPECT_EQ(logged[3].text, "a\nb");
  EXPECT_EQ(dump_compact(logged[3].data), R"({"id":"b","error":true})");
}

TEST_F(ClaudeReader, SubAgentRecordsLogOnlyToolCalls) {
  // A parent_tool_use_id that is set marks the record as a sub-agent's. Its text and thinking are
  // dropped, and its tool call is logged with "sub" set.
  feed(R"({"type":"assistant","parent_tool_use_id":"p1","message":{"content":[
      {"type":"text","text":"inner"},{"type":"thinking","thinking":"inner"},
      {"type":"tool_use","id":"s1","name":"Read","input":{"file_path":"/a"}}],
      "usage":{"input_tokens":999,"cache_creation":{"ephemeral_5m_input_tokens":3}}}})");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"tool"}));
  EXPECT_EQ(logged[0].data["sub"], true);
  // The 999 tokens fill the sub-agent's context, not the member's. Taking them in would spoil the
  // figure that the turn's usage record reports, and the same goes for the cache lifetime.
  EXPECT_EQ(turn->context_tokens, 0u);
  EXPECT_EQ(turn->cache_ttl, 0u);
  // Stream events of sub-agents are ignored too.
  feed(
      R"({"type":"stream_event","parent_tool_use_id":"p1","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}})");
  EXPECT_EQ(turn->live_text, "");
}

TEST_F(ClaudeReader, SyntheticFailureIsNotShown) {
  // The model name "<synthetic>" marks text that did not come from a model. If the text is a known
  // failure it goes to limit_text instead of the log, and the turn does not count as replied.
  feed(
      R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"Invalid API key · Please run /login"}]}})");
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(turn->limit_text, "Invalid API key · Please run /login");
  // The kept text must still be recognisable to the classifier, so it is stored word for word.
  EXPECT_EQ(classify_agent_error(*turn->limit_text), FailureKind::sign_in);
  EXPECT_FALSE(turn->replied);
  // A synthetic text that is no known failure is shown.
  feed(
      R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"No response requested."}]}})");
  // One entry in all, from the second record: the failure before it never reached the log.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"text"}));
}

TEST_F(ClaudeReader, LiveDeltasAreThrottled) {
  // The 70 ms gap is also counted from the start of the turn, so without this step even the first
  // piece would be held back.
  clock->advance(100);  // the turn started more than 70 ms ago
  feed(R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})");
  feed(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})");
  clock->advance(10);
  // Only 10 ms after "a" was shown, so "b" stays in the buffer and nothing goes to the sink.
  feed(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"b"}}})");
  clock->advance(70);
  // Now 80 ms have passed since "a" was shown, so the buffer goes out again.
  feed(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"c"}}})");
  // Each showing carries the whole text so far, not the new piece. That is why "b" is not lost
  // although it never had a showing of its own: "a" at 100 ms, then "abc" at 180 ms.
  EXPECT_EQ(live, (std::vector<std::string>{"text:a", "text:abc"}));
  // A new text block empties only the text buffer.
  turn->live_thinking = "kept";
  feed(R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})");
  EXPECT_EQ(turn->live_text, "");
  EXPECT_EQ(turn->live_thinking, "kept");
  // Stream events feed the live view alone. The log gets its text from the assistant record that
  // follows.
  EXPECT_TRUE(logged.empty());
}

// A piece held back by the throttle and then logged whole is never shown after its record: the page
// would keep it as text cut short.
TEST_F(ClaudeReader, AHeldPieceOfALoggedBlockIsNotShownAfterIt) {
  // The clock is left where the turn began, so both pieces below fall inside the first 70 ms and
  // are held.
  feed(R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})");
  feed(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Look"}}})");
  feed(
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}}})");
  // Zero or more is the time until a held piece is due, and -1 means that nothing is held. The
  // assertion makes sure there is something to drop before the record arrives.
  ASSERT_GE(held_live_due_in(*turn), 0);  // within 70 ms of the start: held
  feed(
      R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"Look here."}]}})");
  // Logging the whole blocks has to drop the held text and thinking at once, not just when the
  // timer next asks.
  EXPECT_EQ(held_live_due_in(*turn), -1);
  clock->advance(100);
  // Well past the due time. Had the piece survived the record, this call would put "Look" on the
  // page after "Look here." was logged.
  show_held_live(*turn);
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(kinds(), (std::vector<std::string>{"thinking", "text"}));
}

// The delta lines read straight from the text leave what the full reading leaves; anything else is
// left to it.
TEST_F(ClaudeReader, DeltaLinesReadStraightMatchTheFullReading) {
  // The shared start of each delta line, up to the delta object. A case adds the delta and the
  // closing braces, so the cases differ only where it matters.
  const std::string head = R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":)";
  // The tail that closes a record of the member's own: the parent is named but null, which must
  // count the same as no parent at all.
  const std::string own = R"(,"session_id":"s","parent_tool_use_id":null,"uuid":"u"})";
  struct Case {
    std::string line;
    // Whether take_claude_delta_line is expected to take the line itself. False means that it must
    // decline, leaving the line to the full reading.
    bool straight;
  };
  // Lines to be taken hold a text or thinking delta with the type named first, escapes and
  // surrogate pairs included. A set parent, a parent named twice, another key order or another
  // kind of event must be declined. In the "twice" case a null parent comes first and "p" second,
  // so a reader that stopped at the null would take a sub-agent's text for the member's.
  const std::vector<Case> cases = {
      {head + R"({"type":"text_delta","text":"plain ตรวจ"}})" + own, true},
      {head + R"({"type":"thinking_delta","thinking":"hmm"}})" + own, true},
      {head + R"({"type":"text_delta","text":"q\"uote\\ \n \u0e01 \ud83d\ude00"}})" + own, true},
      {head + R"({"type":"text_delta","text":"x"}}})", true},  // no parent named
      {head + R"({"type":"text_delta","text":"sub"}},"parent_tool_use_id":"p1"})", false},
      {head + R"({"type":"text_delta","text":"twice"}},"parent_tool_use_id":null,"parent_tool_use_id":"p"})", false},
      {head + R"({"text":"x","type":"text_delta"}})" + own, false},  // another key order
      {head + R"({"type":"input_json_delta","partial_json":"{"}})" + own, false},
      {R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Two fresh turns share one sink, so the live list has to be emptied before each reading or
    // the second would include the first's showings.
    auto straight = std::make_unique<TurnState>("t1", member, "", sink());
    auto full = std::make_unique<TurnState>("t1", member, "", sink());
    live.clear();
    // Without this step the throttle would hold both pieces and the live lists would match by
    // being empty.
    clock->advance(100);  // both turns began more than 70 ms ago
    bool taken = take_claude_delta_line(*straight, c.line);
    EXPECT_EQ(taken, c.straight);
    // A declined line leaves nothing to compare; the refusal itself was the check.
    if (!taken) continue;
    std::vector<std::string> straight_live = live;
    live.clear();
    parse_claude_event(*full, Json::parse(c.line));
    // The buffers are compared as well as the showings, because later pieces are added to them.
    EXPECT_EQ(straight->live_text, full->live_text);
    EXPECT_EQ(straight->live_thinking, full->live_thinking);
    EXPECT_EQ(straight_live, live);
  }
}

// Everything a reading leaves behind: what was logged and shown, the sink's records and the turn.
std::string reading_of(const std::vector<reader_testing::Logged>& logged, const std::vector<std::string>& live,
                       const Json& todos, int tool_calls, uint64_t context, const TurnState& t) {
  // Flattens records and turn into one string, so that a single comparison covers them all and a
  // failure prints both readings side by side.
  std::string out;
  for (const auto& e : logged) out += e.kind + "|" + e.text + "|" + dump_compact(e.data) + "\n";
  for (const auto& l : live) out += "live " + l + "\n";
  out += "todos " + dump_compact(todos) + " calls " + std::to_string(tool_calls) + " context " +
         std::to_string(context) + " session " + t.session_id + "\n";
  // An unset error or limit is written as "-" to keep the fields in place. The three flags stand
  // together as digits, for example "110" for replied and text logged but not ended.
  out += "turn " + std::to_string(t.context_tokens) + " " + std::to_string(t.cache_ttl) + " " +
         std::to_string(t.tool_calls) + " " + std::to_string(t.replied) + std::to_string(t.text_logged) +
         std::to_string(t.ended) + " [" + t.live_text + "] [" + t.live_thinking + "] " + t.first_error.value_or("-") +
         " " + t.limit_text.value_or("-") + "\n";
  // These two do not show at once but steer later records: a hidden id suppresses its result, and
  // a kept subject becomes the text of a to-do once the result brings its number.
  for (const auto& id : t.hidden_tool_ids) out += "hidden " + id + "\n";
  for (const auto& [id, subject] : t.task_subjects) out += "subject " + id + " " + subject + "\n";
  return out;
}

// Records read straight from their lines leave what the full reading leaves; the others are left
// to it.
TEST_F(ClaudeReader, RecordLinesReadStraightMatchTheFullReading) {
  // Closes the record after its message with the outer fields of a member's own record. The null
  // parent keeps it from being read as a sub-agent's.
  const std::string own = R"(,"parent_tool_use_id":null,"session_id":"0b7c3c4e-5d6f","uuid":"6f1e2d3c"})";
  // Wraps a content array and a usage object in the fields around them, so that the straight
  // reading has to step over names it does not need, such as id, role and stop_reason.
  auto assistant = [&](const std::string& content, const std::string& usage = R"({"input_tokens":3})") {
    return R"({"type":"assistant","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet",)"
           R"("content":)" +
           content + R"(,"stop_reason":null,"usage":)" + usage + "}" + own;
  };
  auto user = [&](const std::string& content) {
    return R"({"type":"user","message":{"role":"user","content":)" + content + "}" + own;
  };
  // A tool result far longer than the others. Whatever the full reading makes of such a length,
  // the straight one has to make the same.
  const std::string long_text(9000, 'x');
  struct Case {
    // Read in order by the same turn, because a result depends on the call before it: hidden ids
    // and task subjects are carried from line to line.
    std::vector<std::string> lines;
    // Holds for each line of the case, so lines that are taken and lines that are not cannot share
    // a case.
    bool straight;
  };
  // Being taken does not mean being logged: hidden tools and sub-agent stream events are taken and
  // leave no record, whereas take_claude_delta_line declines a sub-agent's delta. Among the odd
  // numbers, 18446744073709551616 is 2^64, one more than 64 unsigned bits can hold, and 2.0 and
  // 1e2 are whole values written as fractions or powers. The last case lists what the straight
  // reading must decline, broken lines included.
  const std::vector<Case> cases = {
      {{assistant(R"([{"type":"text","text":"I'll look.\n\nDone: \"all\" pass ตรวจแล้ว \u2714 \ud83d\ude00 \/ \\"}])",
                  R"({"input_tokens":3,"cache_creation_input_tokens":1200,"cache_read_input_tokens":15000,)"
                  R"("cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":1200},)"
                  R"("output_tokens":2,"service_tier":"standard"})")},
       true},
      {{assistant(R"([{"type":"thinking","thinking":"Let me think\n about it","signature":"EqQB"}])",
                  R"({"input_tokens":5,"cache_creation":{"ephemeral_5m_input_tokens":9}})")},
       true},
      {{assistant(
            R"([{"type":"text","text":"two"},{"type":"text","text":" \n "},)"
            R"({"type":"tool_use","id":"toolu_01A","name":"Bash","input":{"command":"ls -la \"src\"","description":"List"}}])"),
        user(R"([{"tool_use_id":"toolu_01A","type":"tool_result","content":"a\nb","is_error":false}])")},
       true},
      {{assistant(
           R"([{"type":"tool_use","id":"t2","name":"TodoWrite","input":{"todos":[)"
           R"({"content":"Fix","status":"in_progress","activeForm":"Fixing"},{"content":"Test","status":"pending"}]}}])")},
       true},
      {{assistant(R"([{"type":"tool_use","id":"t3","name":"mcp__crew__send_message","input":{"to":"boss"}},)"
                  R"({"type":"tool_use","id":"t4","name":"ToolSearch","input":{}}])"),
        user(R"([{"tool_use_id":"t3","type":"tool_result","content":"sent"}])")},
       true},
      {{assistant(R"([{"type":"tool_use","id":"t5","name":"TaskCreate","input":{"subject":"Write the docs"}}])"),
        user(R"([{"tool_use_id":"t5","type":"tool_result","content":[{"type":"text","text":"Task #3 created"}]}])"),
        assistant(
            R"([{"type":"tool_use","id":"t6","name":"TaskUpdate","input":{"taskId":"3","status":"completed"}}])")},
       true},
      {{user(R"([{"tool_use_id":"t7","type":"tool_result","content":[{"type":"text","text":"one"},)"
             R"({"type":"image","source":{}},{"type":"text","text":"two"}],"is_error":true},)"
             R"({"type":"text","text":"not a result"},{"tool_use_id":"t8","type":"tool_result","content":")" +
             long_text + R"("}])")},
       true},
      {{R"({"type":"assistant","message":{"model":"m","content":[{"type":"text","text":"sub"},)"
        R"({"type":"tool_use","id":"s1","name":"Read","input":{"file_path":"/a"}}],"usage":{"input_tokens":99}},)"
        R"("parent_tool_use_id":"toolu_X","session_id":"s"})"},
       true},
      {{R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a\"b"}},"session_id":"s"})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"t"}},"parent_tool_use_id":null})",
        R"({"type":"stream_event","event":{"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}}})",
        R"({"type":"stream_event","event":{"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}}})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"sub"}},"parent_tool_use_id":"p"})"},
       true},
      {{R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":)"
        R"("API Error: 401 {\"type\":\"error\",\"error\":{\"type\":\"authentication_error\"}} · Please run /login"}]}})"},
       true},
      // Repeated names: the last one counts on both ways.
      {{R"({"type":"assistant","message":{"content":[{"type":"text","text":"first"}],"content":[{"type":"text","text":"second","text":"third"}]}})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"hidden"}]},"type":"user"})"},
       true},
      // Odd numbers, shapes and blanks.
      {{assistant(R"([])", R"({"input_tokens":-4,"cache_read_input_tokens":2.0,"cache_creation_input_tokens":1e2})"),
        assistant(R"([])", R"({"input_tokens":18446744073709551616,"cache_read_input_tokens":7})"),
        R"({"type":"assistant","message":{"content":"text"}})", R"({"type":"assistant","message":[1]})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","content":{"text":"x"}}]}})",
        R"({"type":"assistant", "message" : { "content" : [ {"type":"text" , "text":"spaced\u0000nul"} ] } }  )"},
       true},
      // Left to the full reading: escaped names, another order, other types, broken lines.
      {{R"({"type":"assistant","message":{"c\u006fntent":[{"type":"text","text":"escaped name"}]}})",
        R"({"t\u0079pe":"assistant","message":{"content":[{"type":"text","text":"escaped type"}]}})",
        R"({"message":{"content":[{"type":"text","text":"type last"}]},"type":"assistant"})",
        R"({"type":"system","subtype":"init","session_id":"s-1","model":"opus"})",
        R"({"type":"result","subtype":"success","is_error":false,"usage":{"input_tokens":1}})",
        "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"bad \xff byte\"}]}}",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"lone \ud800"}]}})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"cut"}]}} trailing)",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"huge"}],"usage":{"input_tokens":1e999}}})",
        R"({"type":"user")"},
       false},
  };
  int logging = 0;
  for (const auto& c : cases) {
    // Only the first line, cut to 160 characters, so that the 9000-character case does not flood a
    // failure message.
    SCOPED_TRACE(c.lines.front().substr(0, 160));
    auto straight = std::make_unique<TurnState>("t1", member, "", sink());
    auto full = std::make_unique<TurnState>("t1", member, "", sink());
    // Both turns exist before the clock moves, so the throttle and the turn's duration treat them
    // alike.
    clock->advance(100);  // both turns began more than 70 ms ago
    forget_records();
    for (const auto& line : c.lines) {
      // A taken line has already changed the turn, so it must not be parsed again; a declined one
      // must have changed nothing, or the full reading after it would count twice. A line that
      // parse_json cannot read feeds neither turn, which leaves the expected refusal as the real
      // check for broken lines.
      bool taken = take_claude_record_line(*straight, line);
      EXPECT_EQ(taken, c.straight) << line;
      if (!taken)
        if (auto value = parse_json(line)) parse_claude_event(*straight, *value);
    }
    // Must be built before the records are forgotten, since both turns write to the same sink.
    std::string straight_reading = reading_of(logged, live, todos, tool_calls, context, *straight);
    forget_records();
    for (const auto& line : c.lines)
      if (auto value = parse_json(line)) parse_claude_event(*full, *value);
    EXPECT_EQ(straight_reading, reading_of(logged, live, todos, tool_calls, context, *full));
    // At this point logged holds the full reading's records. Counting the cases that have some
    // keeps the table from passing because both readings were empty.
    if (c.straight && !logged.empty()) ++logging;
  }
  EXPECT_GE(logging, 8);  // the table is not empty-handed
}

// Record lines mangled at random (a fixed seed) read the same both ways, taken straight or not.
TEST_F(ClaudeReader, MangledRecordLinesReadTheSameBothWays) {
  // One seed for each type of record that can be taken straight, used in rotation by the rounds.
  const std::vector<std::string> seeds = {
      R"({"type":"assistant","message":{"model":"m","content":[{"type":"text","text":"a\"b ตรวจ"},)"
      R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}],"usage":{"input_tokens":5}},"parent_tool_use_id":null})",
      R"({"type":"user","message":{"content":[{"tool_use_id":"t1","type":"tool_result","content":[{"text":"x\u00e9"}],"is_error":true}]}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"d"}},"parent_tool_use_id":null})",
  };
  // Mostly characters that carry meaning in JSON, so that an edit is likely to break or shift the
  // structure, along with a control character and the byte 0xff, which valid UTF-8 never contains.
  const std::string pieces = "{}[]\":,\\u0aeE.-+ 9\x01\xff";
  // The standard fixes the sequence of mt19937 for a given seed, so a failing round comes back on
  // each run. Adding or reordering a call to random() changes all lines after it.
  std::mt19937 random(20261219);
  int straight_taken = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string line = seeds[round % seeds.size()];
    // One to three edits: few enough that some lines stay valid and are taken.
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      // The position may be one past the last character. An insertion there appends, and a
      // replacement is skipped because there is nothing to replace.
      size_t at = random() % (line.size() + 1);
      char piece = pieces[random() % pieces.size()];
      if (random() % 2)
        line.insert(at, 1, piece);
      else if (at < line.size())
        line[at] = piece;
    }
    auto straight = std::make_unique<TurnState>("t1", member, "", sink());
    auto full = std::make_unique<TurnState>("t1", member, "", sink());
    clock->advance(100);
    forget_records();
    // No expectation here, unlike in the table: a mangled line may go either way, and only what it
    // leaves behind has to agree.
    bool taken = take_claude_record_line(*straight, line);
    straight_taken += taken;
    if (!taken)
      if (auto value = parse_json(line)) parse_claude_event(*straight, *value);
    std::string straight_reading = reading_of(logged, live, todos, tool_calls, context, *straight);
    forget_records();
    if (auto value = parse_json(line)) parse_claude_event(*full, *value);
    // Stops at the first line that differs and prints it, ready to be added to the table above as
    // a case.
    ASSERT_EQ(straight_reading, reading_of(logged, live, todos, tool_calls, context, *full)) << line;
  }
  // If the straight reading declined nearly everything, the rounds would only compare the full
  // reading with itself. More than 100 of the 3000 have to be taken.
  EXPECT_GT(straight_taken, 100);
}

TEST_F(ClaudeReader, InitAndResultAccountTheTurn) {
  // The init record gives the sink the model and the session; the model comes back in the usage
  // record at the end of the turn.
  feed(R"({"type":"system","subtype":"init","session_id":"s-9","model":"claude-opus"})");
  EXPECT_EQ(model, "claude-opus");
  EXPECT_EQ(sessions, (std::vector<std::string>{"claude s-9 "}));
  // The last assistant record sets the context: 7 + 70 = 77. Its five-minute cache tokens set the
  // lifetime to 300 seconds.
  feed(R"({"type":"assistant","message":{"content":[],"usage":{"input_tokens":7,"cache_read_input_tokens":70,
          "cache_creation":{"ephemeral_5m_input_tokens":1}}}})");
  // Becomes "ms" in the usage record, the time from the start of the turn to its result.
  clock->advance(2500);
  feed(R"({"type":"result","subtype":"success","is_error":false,"total_cost_usd":0.25,"session_id":"s-9",
          "usage":{"input_tokens":10,"cache_read_input_tokens":100,"cache_creation_input_tokens":20,"output_tokens":5}})");
  EXPECT_TRUE(turn->ended);
  ASSERT_EQ(kinds(), (std::vector<std::string>{"usage"}));
  // The input is 10 + 100 + 20 = 130, fresh, read and written together. The context stays at 77
  // from the assistant record, because the result's figures are the turn's totals and not the size
  // of its last request. The comparison is of text, so the order of the keys counts too.
  EXPECT_EQ(dump_compact(logged[0].data),
            R"({"cost_usd":0.25,"input_tokens":130,"output_tokens":5,"turns":1,)"
            R"("turn":{"input":130,"output":5,"cost":0.25,"ms":2500,"context":77,"cache_read":100,"cache_write":20,)"
            R"("cache_ttl":300,"model":"claude-opus","ai":"claude"}})");
  EXPECT_EQ(context, 77u);
  EXPECT_EQ(sessions.size(), 2u);  // the result names the session again
}

TEST_F(ClaudeReader, ResultFailures) {
  struct Case {
    std::string record;
    // An empty list means that nothing was logged, not even usage: the failure is then kept in
    // first_error or limit_text instead of being shown.
    std::vector<std::string> kinds;
    std::optional<std::string> first_error;
    std::optional<std::string> limit;
    // Empty where nothing is logged, in which case the text is not checked.
    std::string last_text;
  };
  // What becomes of a failure depends on its text and status. Overload goes to first_error, and
  // "odd failure" goes there with status 503 but is logged with 400. An exhausted balance goes to
  // limit_text. With no result text, the errors are joined without the blank ones, and failing
  // that the subtype is named, as in "error: weird".
  std::vector<Case> cases = {
      {R"({"type":"result","is_error":true,"subtype":"error_max_turns"})",
       {"usage", "error"},
       {},
       {},
       "The AI stopped at the most steps one turn may take: tell it to go on"},
      {R"({"type":"result","is_error":true,"result":"API Error: 529 Overloaded"})",
       {},
       "API Error: 529 Overloaded",
       {},
       ""},
      {R"({"type":"result","is_error":true,"result":"odd failure","api_error_status":503})", {}, "odd failure", {}, ""},
      {R"({"type":"result","is_error":true,"result":"odd failure","api_error_status":400})",
       {"usage", "error"},
       {},
       {},
       "odd failure"},
      {R"({"type":"result","is_error":true,"errors":[" ","first","second"]})",
       {"usage", "error"},
       {},
       {},
       "first · second"},
      {R"({"type":"result","is_error":true,"result":"Credit balance is too low"})",
       {},
       {},
       "Credit balance is too low",
       ""},
      {R"({"type":"result","is_error":true,"subtype":"weird"})", {"usage", "error"}, {}, {}, "error: weird"},
  };
  for (const auto& c : cases) {
    logged.clear();
    // first_error and limit_text stay on a turn once set, so each case needs a new one.
    turn = std::make_unique<TurnState>("t1", member, "", sink());
    feed(c.record);
    EXPECT_EQ(kinds(), c.kinds) << c.record;
    EXPECT_EQ(turn->first_error, c.first_error) << c.record;
    EXPECT_EQ(turn->limit_text, c.limit) << c.record;
    // Also guards back(), which must not be called on an empty log.
    if (!c.last_text.empty()) {
      EXPECT_EQ(logged.back().text, c.last_text) << c.record;
    }
  }
}

TEST_F(ClaudeReader, StopRequestedTurnsErrorIntoNotice) {
  // Set before the result is read, because the reader asks for it when it meets the error. The
  // text "aborted" then gives way to the notice.
  stop = TurnStop::by_owner;
  feed(R"({"type":"result","is_error":true,"result":"aborted"})");
  // Usage is logged for a stopped turn too, so what it spent up to then is still accounted for.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"usage", "info"}));
  EXPECT_EQ(logged[1].text, "Stopped at the owner's request");
  EXPECT_EQ(dump_compact(logged[1].data), R"({"stopped":true})");
  // A desk that is closing says nothing of the stop.
  logged.clear();
  stop = TurnStop::desk_closing;
  feed(R"({"type":"result","is_error":true,"result":"aborted"})");
  // The usage remains and only the notice is left out.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"usage"}));
}

TEST_F(ClaudeReader, AnEmptySinkTakesEveryRecordQuietly) {
  turn = std::make_unique<TurnState>("t1", member, "", quiet);
  // Between them these records reach the sink for the model, session, log, live text, to-dos and
  // usage, so a call that needs something attached would fail here.
  for (
      auto record :
      {R"({"type":"system","subtype":"init","session_id":"s","model":"m"})",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"x","name":"TodoWrite","input":{"todos":[]}}]}})",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})",
       R"({"type":"result","is_error":true,"result":"aborted"})"})
    feed(record);
  // The turn's own state fills up as usual; it does not depend on the sink keeping anything.
  EXPECT_TRUE(turn->ended);
  EXPECT_TRUE(turn->replied);
  EXPECT_EQ(turn->tool_calls, 1u);
  EXPECT_TRUE(logged.empty());
}

TEST_F(ClaudeReader, OpenRouterCostComesFromPrices) {
  double spent_in = 0;
  std::string spent_model;
  // Knows just one name, the trimmed model behind "openrouter/". Any other spelling gets no price
  // and the cost below would not come out.
  price = [](std::string_view model) -> std::optional<ModelPrice> {
    if (model == "openrouter/sonnet") return ModelPrice{3, 15};
    return std::nullopt;
  };
  spend = [&](std::string_view model, uint64_t in, uint64_t) {
    spent_model = model;
    spent_in = static_cast<double>(in);
  };
  // The account name "openrouter" is what switches the turn to priced costs. The turn is rebuilt
  // because the account is given on construction.
  turn = std::make_unique<TurnState>("t1", member, "openrouter", sink());
  feed(R"({"type":"result","is_error":false,"total_cost_usd":9,
          "usage":{"input_tokens":1000,"cache_read_input_tokens":500,"output_tokens":200}})");
  ASSERT_EQ(kinds(), (std::vector<std::string>{"usage"}));
  // Prices are per million tokens: 1500 in at 3 is 0.0045, 200 out at 15 is 0.003, together
  // 0.0075. The 9 reported in the record is not used.
  EXPECT_DOUBLE_EQ(logged[0].data["turn"]["cost"].get<double>(), 0.0075);
  // The log shows the model without the prefix, while prices and spending are kept under the
  // prefixed name.
  EXPECT_EQ(logged[0].data["turn"]["model"], "sonnet");
  EXPECT_EQ(spent_model, "openrouter/sonnet");
  // Cache reads count as input here: 1000 + 500.
  EXPECT_EQ(spent_in, 1500);
}

TEST_F(ClaudeReader, RateLimitRecords) {
  feed(
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning","rateLimitType":"seven_day","utilization":0.8,"resetsAt":100}})");
  ASSERT_EQ(quotas.size(), 1u);
  EXPECT_EQ(quotas[0].provider, "claude");
  ASSERT_EQ(quotas[0].windows.size(), 1u);
  EXPECT_EQ(quotas[0].windows[0].kind, "seven_day");
  // The record gives a fraction and the window keeps a percentage, so 0.8 becomes 80.
  EXPECT_DOUBLE_EQ(*quotas[0].windows[0].used, 80);
  EXPECT_TRUE(quotas[0].windows[0].warning);
  // The record counts in seconds and the window in milliseconds, so 100 becomes 100000.
  EXPECT_EQ(quotas[0].windows[0].resets_at, 100000u);
  EXPECT_FALSE(quotas[0].overage);
  // A warning is saved as a quota but does not stop the turn.
  EXPECT_FALSE(turn->limit_text);

  feed(
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"five_hour","resetsAt":2000000000,"isUsingOverage":false,"overageStatus":"rejected"}})");
  EXPECT_EQ(turn->limit_text, "Claude: quota used up (five_hour)");
  EXPECT_EQ(turn->limit_resets_at, 2000000000000u);
  EXPECT_TRUE(turn->limit_from_rate_event);
  EXPECT_EQ(quotas.back().overage, false);
  // No utilization was given, so the figure stays unset; 0 would claim an unused window.
  EXPECT_EQ(quotas.back().windows[0].used, std::nullopt);

  // A second rejection leaves the limit and clears the flag; a successful result would keep it.
  feed(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"seven_day"}})");
  // The first rejection keeps its place: the text still names five_hour although seven_day was
  // refused after it.
  EXPECT_EQ(turn->limit_text, "Claude: quota used up (five_hour)");
  EXPECT_FALSE(turn->limit_from_rate_event);

  // Paid usage beyond the plan: saved, no limit.
  turn = std::make_unique<TurnState>("t1", member, "acc-2", sink());
  // The plan's window is refused, but the overage status still allows work, so the turn must not
  // be treated as out of quota. The window is saved under the account the turn was built with.
  feed(
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"five_hour","overageStatus":"allowed_warning"}})");
  EXPECT_FALSE(turn->limit_text);
  EXPECT_EQ(quotas.back().account, "acc-2");
  // Nothing usable: no save at all; a limit without a type is named "limit".
  size_t saves = quotas.size();
  // Without a rateLimitType there is no window to save, yet the refusal itself still sets the
  // limit. With no resetsAt the reset time stays unset.
  feed(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})");
  EXPECT_EQ(quotas.size(), saves);
  EXPECT_EQ(turn->limit_text, "Claude: quota used up (limit)");
  EXPECT_FALSE(turn->limit_resets_at);
}

TEST_F(ClaudeReader, SuccessfulResultWithdrawsARateLimitNotice) {
  feed(
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"five_hour","resetsAt":5}})");
  // The limit has to be there first, or its absence after the result would prove nothing.
  ASSERT_TRUE(turn->limit_text);
  // The turn ended well after all, so a limit that came only from a rate event is withdrawn and
  // the turn is logged as a normal one.
  feed(R"({"type":"result","is_error":false,"usage":{}})");
  EXPECT_FALSE(turn->limit_text);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"usage"}));
}

TEST(ClaudeLimitWindow, UsedPercent) {
  // Puts the number into the record as raw JSON text, so that each form is read as it would
  // arrive. Gives no value when there is no window or the window has no figure.
  auto used = [](std::string_view u) {
    auto w = claude_limit_window(
        Json::parse(std::string(R"({"status":"allowed","rateLimitType":"x","utilization":)") + std::string(u) + "}"));
    return w ? w->used : std::nullopt;
  };
  // A fraction is multiplied by 100 and kept within 0 to 100: 1 gives 100, 150 is cut to 100, -0.5
  // is raised to 0 and 0.004 gives 0.4.
  EXPECT_DOUBLE_EQ(*used("1"), 100);
  EXPECT_DOUBLE_EQ(*used("150"), 100);
  EXPECT_DOUBLE_EQ(*used("-0.5"), 0);
  EXPECT_DOUBLE_EQ(*used("0.004"), 0.4);
  // A window needs both a type and a status; either one alone gives none.
  EXPECT_FALSE(claude_limit_window(Json::parse(R"({"status":"allowed"})")));
  EXPECT_FALSE(claude_limit_window(Json::parse(R"({"rateLimitType":"x"})")));
  // With no utilization, the threshold already passed serves as the figure: 0.5 gives 50.
  auto w = claude_limit_window(Json::parse(R"({"status":"allowed","rateLimitType":"x","surpassedThreshold":0.5})"));
  EXPECT_DOUBLE_EQ(*w->used, 50);
  EXPECT_FALSE(w->warning);
}

TEST_F(ClaudeReader, TodoListsFromTools) {
  // The call carries only the subject. The number is assigned later, so the subject waits on the
  // turn until the result with the same id arrives.
  feed(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"TaskCreate","input":{"subject":"Add login"}}]}})");
  feed(
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"Task #12 created successfully"}]}})");
  // The id "12" is taken from the result's text "Task #12 created successfully", and a new task
  // starts as pending.
  EXPECT_EQ(dump_compact(todos), R"([{"id":"12","text":"Add login","status":"pending"}])");
  feed(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t2","name":"TaskUpdate","input":{"taskId":7,"status":"completed"}}]}})");
  // Task 7 was never created in this turn, so the update adds it under a made-up text, "Task #7".
  // Its id came as a number and is kept as text, like the others.
  EXPECT_EQ(dump_compact(todos),
            R"([{"id":"12","text":"Add login","status":"pending"},{"id":"7","text":"Task #7","status":"completed"}])");
  feed(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t3","name":"TaskUpdate","input":{"taskId":"12","status":"deleted"}}]}})");
  // The status "deleted" removes the entry and is not stored as a status.
  EXPECT_EQ(dump_compact(todos), R"([{"id":"7","text":"Task #7","status":"completed"}])");
  feed(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t4","name":"TodoWrite","input":{"todos":[
      {"content":"Write tests","status":"in_progress"},{"content":"Fix login"}]}}]}})");
  EXPECT_EQ(dump_compact(todos),
            R"([{"text":"Write tests","status":"in_progress"},{"text":"Fix login","status":"pending"}])");
  // Each change logged a "todo" with the whole list, after its tool call.
  std::vector<std::string> expected = {"tool", "tool_result", "todo", "tool", "todo", "tool", "todo", "tool", "todo"};
  EXPECT_EQ(kinds(), expected);
  // The last record carries the same list the sink holds, not just the change.
  EXPECT_EQ(logged.back().data, Json::object({{"items", todos}}));
}

TEST(TodoItems, FromInputs) {
  EXPECT_EQ(dump_compact(todo_items_from_input(Json::parse(R"({"todos":[],"items":[{"text":"a"}]})"))), "[]");
  // Entries of this form have a completed flag in place of a status; without the flag they are
  // pending.
  EXPECT_EQ(
      dump_compact(todo_items_from_input(Json::parse(R"({"items":[{"text":"a","completed":true},{"text":"b"}]})"))),
      R"([{"text":"a","status":"completed"},{"text":"b","status":"pending"}])");
  // Only a missing status is filled in. One that is present but empty is kept as it is.
  EXPECT_EQ(dump_compact(todo_items_from_input(Json::parse(R"({"todos":[{"status":""}]})"))),
            R"([{"text":"","status":""}])");
  EXPECT_EQ(dump_compact(todo_items_from_input(Json(nullptr))), "[]");
  EXPECT_EQ(task_update_id(Json::parse(R"({"taskId":3})")), "3");
  // A missing id gives the text "null" and no failure, so callers always have a string to work
  // with.
  EXPECT_EQ(task_update_id(Json::object()), "null");
}

TEST_F(ClaudeReader, TaskCreateResultWithoutNumberAddsNothing) {
  // The first result has no "Task #" at all, and the second has no digits after it. The loop uses
  // the same call id twice, which works because the subject is dropped with the first result.
  for (auto result : {"created", "Task #abc"}) {
    feed(
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"x","name":"TaskCreate","input":{"subject":"s"}}]}})");
    feed(std::string(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"x","content":")") +
         result + "\"}]}}");
  }
  EXPECT_EQ(dump_compact(todos), "[]");
  // The subject is forgotten even though no to-do came of it, so it cannot be attached to a later
  // result.
  EXPECT_TRUE(turn->task_subjects.empty());
}

TEST_F(ClaudeReader, SummaryAndUnknownRecords) {
  feed(R"({"type":"system","subtype":"post_turn_summary","status_detail":"Waiting for review","needs_action":true})");
  // An empty detail has nothing to show, so it leaves no summary.
  feed(R"({"type":"system","subtype":"post_turn_summary","status_detail":""})");
  feed(R"({"type":"whatever"})");
  // A record that is no object, or whose message is none, must be passed over without an
  // exception, since the feed calls here have nothing to catch one.
  feed(R"([1,2])");
  feed(R"({"type":"assistant","message":"not an object"})");
  ASSERT_EQ(kinds(), (std::vector<std::string>{"summary"}));
  // The category was not in the record and is logged as null, so the key is present either way.
  EXPECT_EQ(dump_compact(logged[0].data), R"({"needs_action":true,"category":null})");
}

}  // namespace
