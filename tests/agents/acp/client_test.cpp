// The ACP client over a pipe: the request sequence and its answers, the configuration picks, the
// model fallback and the error texts; the agent's updates turned into events; the tool-server
// entries, OpenCode's configuration and the permission answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "agents/acp/client.hpp"
#include "agents/acp/opencode.hpp"
#include "agents/parse.hpp"
#include "agents/parse_io.hpp"
#include "agents/recording_sink.hpp"
#include "core/json.hpp"
#include "core/version.hpp"
#include "frame/i18n.hpp"
#include "support/manual_clock.hpp"

using namespace molvane;
using namespace molvane::agents;

namespace {

// Drives the ACP client with no agent process: the client writes JSON lines into a pipe, sent()
// reads them back, and answer() or refuse() play the agent's reply to the request still pending. A
// session thus moves from initialize through opening, configuring and prompting to finished, each
// reply causing the next request to be written. Agent updates take another path, through update()
// into the shared TurnState, whose events the recording sink collects for the tests to compare.
// Mapping, picking and configuration helpers are called directly with literal JSON.
class AcpTest : public reader_testing::RecordingSink {
 protected:
  void SetUp() override {
    apply_lang("en");
    int fds[2];
    // Non-blocking matters to sent(): the write end stays open for the whole test, so a blocking
    // read on the drained pipe would hang instead of ending the loop.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end = UniqueFd(fds[0]);
    input = std::make_shared<SharedStdin>(UniqueFd(fds[1]));
    member = config::default_agent();
    member.id = "m1";
    member.provider = config::Provider::opencode;
    // The member is filled in before the turn is built from it. Its provider and the account "acc"
    // come back in the session record "opencode s-1 acc".
    turn = std::make_unique<TurnState>("t1", member, "acc", sink());
  }

  // The lines the client wrote since the last call.
  std::vector<Json> sent() {
    std::string bytes;
    char buf[65536];
    // Ends when the read returns -1 on an empty pipe. Since the pipe is drained, a test can call
    // sent() just to discard earlier lines.
    for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
    std::vector<Json> out;
    size_t start = 0;
    // Only text closed by a line feed is parsed; an unfinished last line would be dropped, not
    // kept for the next call.
    for (size_t lf; (lf = bytes.find('\n', start)) != std::string::npos; start = lf + 1)
      out.push_back(Json::parse(bytes.substr(start, lf - start)));
    return out;
  }

  // An empty model or effort asks for no configuration pick. Of the two tool servers, "crew" has
  // no type and "web" is an http entry, so a test can see which kinds reach an agent.
  AcpSession session(std::string model = "", std::string effort = "", std::optional<std::string> resume = {}) {
    return acp_session_new(
        {.stdin = input,
         .prompt = "Do the work",
         .instructions = "Be kind",
         .mcp_servers = {Json::object({{"name", "crew"}}), Json::object({{"type", "http"}, {"name", "web"}})},
         .cwd = "/w",
         .resume_id = std::move(resume),
         .model = std::move(model),
         .effort = std::move(effort)});
  }
  // The id is taken from the session, so the reply matches the request just sent. A request must
  // therefore be outstanding when this or refuse() is called.
  void answer(AcpSession& s, Json result) { acp_on_response(s, s.pending_id, false, result); }
  void refuse(AcpSession& s, Json error) { acp_on_response(s, s.pending_id, true, error); }
  // Wraps the update as the params of a notification and hands it over directly, bypassing
  // handle_acp_line and the pipe.
  void update(AcpSession& s, std::string_view json) {
    handle_session_update(*turn, s, Json::object({{"update", Json::parse(json)}}));
  }
  UniqueFd read_end;
  std::shared_ptr<SharedStdin> input;
  config::Agent member;
  std::unique_ptr<TurnState> turn;
};

// The model option mixes a nested group with plain values, so readers must flatten it. Its
// currentValue "gpt-x" is deliberately not among the values offered, which the fallback test
// relies on.
const Json model_options = Json::parse(R"([
  {"id":"mode","category":"mode","options":[{"value":"build"},{"value":"plan"}]},
  {"id":"effort","category":"thought_level","options":[{"value":"low"},{"value":"high"}]},
  {"id":"model","category":"model","currentValue":"gpt-x",
   "options":[{"options":[{"value":"claude-sonnet-4"},{"value":"claude-opus-4"}]},{"value":"y-large"},{"value":"big-pickle"}]}
])");

TEST_F(AcpTest, InitializeThenNewSessionConfigurationAndPrompt) {
  AcpSession s = session("Sonnet", "HIGH");
  // Plan mode adds a pick of its own, so together with model and effort three configuration
  // requests precede the prompt.
  s.plan_mode = true;
  ASSERT_TRUE(acp_initialize(s));
  auto init = sent();
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(dump_compact(init[0]),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":)"
            R"({"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":)"
            R"({"name":"molvane","title":"Molvane","version":")" +
                std::string(app_version) + R"("}}})");

  // No agentCapabilities: no systemPrompt, http entries left out.
  answer(s, Json::object());
  auto opened = sent();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(dump_compact(opened[0]["params"]), R"({"cwd":"/w","mcpServers":[{"name":"crew"}]})");
  EXPECT_EQ(s.stage, AcpStage::opening);

  answer(s, Json::object({{"sessionId", "s-1"}, {"configOptions", model_options}}));
  // The group's two values and the two plain ones end up in one list, in the order offered.
  EXPECT_EQ(s.model_choices, (std::vector<std::string>{"claude-sonnet-4", "claude-opus-4", "y-large", "big-pickle"}));
  std::vector<std::string> configured;
  // One request is outstanding at a time: each round finds exactly one line, and only its answer
  // releases the next. The third answer releases the prompt.
  for (int i = 0; i < 3; ++i) {
    auto line = sent();
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0]["method"], "session/set_config_option");
    configured.push_back(line[0]["params"]["configId"].get<std::string>() + "=" +
                         line[0]["params"]["value"].get<std::string>());
    answer(s, Json::object());
  }
  // Wishes match loosely: "HIGH" finds "high" regardless of case, and "Sonnet" finds
  // "claude-sonnet-4" as a part of it. What is sent is the agent's own spelling.
  EXPECT_EQ(configured, (std::vector<std::string>{"mode=plan", "effort=high", "model=claude-sonnet-4"}));
  auto prompt = sent();
  ASSERT_EQ(prompt.size(), 1u);
  // Ids count up per request: initialize 1, session/new 2, the three picks 3 to 5, the prompt 6.
  EXPECT_EQ(prompt[0]["id"], 6);
  // This agent takes no system prompt, so the instructions travel in front of the prompt text, set
  // apart by a rule.
  EXPECT_EQ(prompt[0]["params"]["prompt"][0]["text"], "Be kind\n\n---\n\nDo the work");

  // Without a stopReason the turn counts as "end_turn". Cached reads are added to the input: 1000
  // + 5 = 1005.
  answer(s, Json::parse(R"({"usage":{"inputTokens":1000,"cachedReadTokens":5,"outputTokens":200}})"));
  EXPECT_EQ(s.stage, AcpStage::finished);
  EXPECT_EQ(s.stop_reason, "end_turn");
  EXPECT_EQ(s.input_tokens, 1005u);
  EXPECT_EQ(s.output_tokens, 200u);
}

TEST_F(AcpTest, SystemPromptModesAndReopening) {
  struct Case {
    const char* caps;
    bool append;
  };
  // The presence of systemPrompt is enough, and an empty modes list still means append. Only a
  // list that names modes without "append" rules it out.
  for (const Case& c : {Case{R"({"systemPrompt":{}})", true}, Case{R"({"systemPrompt":{"modes":[]}})", true},
                        Case{R"({"systemPrompt":{"modes":["append","replace"]}})", true},
                        Case{R"({"systemPrompt":{"modes":["replace"]}})", false}}) {
    AcpSession s = session();
    // The capabilities are set by hand, so acp_prompt_mode can be asked without an initialize
    // exchange.
    s.agent_info = Json::object({{"agentCapabilities", {{"sessionCapabilities", Json::parse(c.caps)}}}});
    EXPECT_EQ(acp_prompt_mode(s).has_value(), c.append) << c.caps;
  }

  // A stored session is loaded (replaying) and, once refused, a new one is opened.
  AcpSession s = session("", "", std::string("old-1"));
  acp_initialize(s);
  // loadSession selects session/load, where the agent sends the old conversation again; replaying
  // marks those updates so that they are not shown twice.
  answer(s, Json::parse(R"({"agentCapabilities":{"loadSession":true}})"));
  auto lines = sent();
  // Nothing was read since initialize, so that line is still in front and the reopening request is
  // the last one.
  EXPECT_EQ(lines.back()["method"], "session/load");
  EXPECT_EQ(lines.back()["params"]["sessionId"], "old-1");
  EXPECT_TRUE(s.replaying);
  // A refusal that is not about signing in drops the stored id and opens a new session, so a lost
  // session does not cost the turn.
  refuse(s, Json::object({{"code", -32602}, {"message", "no such session"}}));
  EXPECT_EQ(sent().back()["method"], "session/new");
  EXPECT_FALSE(s.resume_id.has_value());
  EXPECT_TRUE(s.fresh_session);

  // A blank stored id is none; a sign-in refusal of a reopening finishes.
  EXPECT_FALSE(session("", "", std::string("  ")).resume_id.has_value());
  AcpSession t = session("", "", std::string("old-2"));
  acp_initialize(t);
  // With the resume capability instead of loadSession the request is session/resume.
  answer(t, Json::parse(R"({"agentCapabilities":{"sessionCapabilities":{"resume":{}}}})"));
  EXPECT_EQ(sent().back()["method"], "session/resume");
  // The code -32000 alone marks a sign-in refusal; the message "x" says nothing. The session
  // finishes here and does not go on to session/new as above.
  refuse(t, Json::object({{"code", -32000}, {"message", "x"}}));
  EXPECT_EQ(t.stage, AcpStage::finished);
}

TEST_F(AcpTest, ModelFallbackOnceThenFinishes) {
  AcpSession s = session("gpt-x");
  acp_initialize(s);
  answer(s, Json::object());
  // "gpt-x" is only the current value, not an offered one, so no pick is queued and the prompt
  // goes out at once.
  answer(s, Json::object({{"sessionId", "s-1"}, {"configOptions", model_options}}));
  // Discards the initialize, session/new and prompt lines, so the next read holds only what the
  // refusal causes.
  sent();
  EXPECT_TRUE(s.config_queue.empty());  // nothing matches gpt-x
  EXPECT_EQ(s.stage, AcpStage::prompting);
  // The message text shows that the model is the trouble. The client then switches to an offered
  // value and keeps the session, before prompting again.
  refuse(s, Json::object({{"code", -32603}, {"message", "Model not found: gpt-x"}}));
  auto lines = sent();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(dump_compact(lines[0]["params"]), R"({"sessionId":"s-1","configId":"model","value":"big-pickle"})");
  ASSERT_TRUE(s.fallback);
  // The pair holds the model asked for and the one used instead; finish_acp_turn builds its notice
  // from both.
  EXPECT_EQ(s.fallback->second, "big-pickle");
  answer(s, Json::object());
  EXPECT_EQ(sent()[0]["method"], "session/prompt");
  // A fallback is already recorded, so a second model refusal ends the session with its error.
  // Without that limit, refusals could go round without end.
  refuse(s, Json::object({{"message", "Model not found: big-pickle"}}));
  EXPECT_EQ(s.stage, AcpStage::finished);
  EXPECT_TRUE(s.error.has_value());
}

TEST_F(AcpTest, PicksAndErrorTexts) {
  // The result is a pair whose second half is the value to send. A blank wish, or options that are
  // not a list, gives no pick.
  EXPECT_EQ(pick_config_value(model_options, "model", "Sonnet")->second, "claude-sonnet-4");
  EXPECT_FALSE(pick_config_value(model_options, "model", " "));
  EXPECT_FALSE(pick_config_value(Json::object(), "model", "a"));
  // The option is found by its category although its id is "m". The wish "big" matches the display
  // name "Big", but the value "x" is returned.
  EXPECT_EQ(pick_config_value(Json::parse(R"([{"id":"m","category":"model","options":[{"value":"x","name":"Big"}]}])"),
                              "model", "big")
                ->second,
            "x");

  struct Text {
    const char* error;
    const char* text;
    bool sign_in;
  };
  // Data is appended to the message unless the message already contains it: "Bad" and "Bad
  // request" give "Bad: Bad request", while "request" adds nothing to "Bad request". A missing
  // message reads "error", and an object's own message serves as data. Sign-in is told by the code
  // -32000 or by the wording, so the general code -32603 can mean it too.
  for (const Text& c : {Text{R"({"message":"Bad","data":"Bad request"})", "Bad: Bad request", false},
                        Text{R"({"message":"Bad request","data":"request"})", "Bad request", false},
                        Text{R"({"data":{"message":"m"}})", "error: m", false},
                        Text{R"({"code":-32000,"message":"whatever"})", "whatever", true},
                        Text{R"({"code":-32603,"message":"Authentication required"})", "Authentication required", true},
                        Text{R"({"message":"AUTH_REQUIRED now"})", "AUTH_REQUIRED now", true}}) {
    Json e = Json::parse(c.error);
    EXPECT_EQ(rpc_error_text(e), c.text);
    EXPECT_EQ(acp_needs_sign_in(e), c.sign_in) << c.error;
  }
  EXPECT_TRUE(model_unavailable(Json::object({{"message", "Unknown model 'q'"}})));
  EXPECT_FALSE(model_unavailable(Json::object({{"message", "rate limited"}})));
}

TEST_F(AcpTest, SplitsMessages) {
  // Names the kind of a message, or "none" when split_rpc_message rejects it.
  auto kind = [](const char* line) -> std::string {
    auto m = split_rpc_message(Json::parse(line));
    if (!m) return "none";
    return m->kind == RpcMessage::Kind::request    ? "request"
           : m->kind == RpcMessage::Kind::response ? "response"
                                                   : "note";
  };
  // A request's id belongs to the agent and may be a string. A response must carry a non-negative
  // number, as the client numbers its own requests, so "3" and -1 are rejected. A method with a
  // null id is a notification.
  EXPECT_EQ(kind(R"({"method":"a","id":"x"})"), "request");
  EXPECT_EQ(kind(R"({"method":"a","id":null})"), "note");
  EXPECT_EQ(kind(R"({"id":3,"result":{}})"), "response");
  EXPECT_EQ(kind(R"({"id":"3","result":{}})"), "none");
  EXPECT_EQ(kind(R"({"id":-1,"error":{}})"), "none");
  EXPECT_EQ(kind(R"([1])"), "none");
  // When both are present the error wins, and value holds the error object, not the result 5.
  auto err = split_rpc_message(Json::parse(R"({"id":2,"error":{"code":1},"result":5})"));
  EXPECT_TRUE(err->is_error);
  EXPECT_EQ(err->value["code"], 1);
}

TEST_F(AcpTest, TextIsThrottledAndFlushedThinkingFirst) {
  AcpSession s = session();
  // Moves the clock on so that the first chunk is shown at once. The second comes 10 later and is
  // held back from the live display, though its text is kept.
  clock->advance(1000);
  update(s, R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hel"}})");
  clock->advance(10);
  update(s, R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"lo "}})");
  clock->advance(100);
  update(s, R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"  x  "}})");
  // Live text is passed on as received, spaces included; the log entries below are trimmed.
  EXPECT_EQ(live, (std::vector<std::string>{"text:Hel", "thinking:  x  "}));
  // A tool call first flushes what has gathered, thinking before text even though the thought
  // arrived last, so the log keeps both ahead of the tool.
  update(
      s,
      R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read a","kind":"read","locations":[{"path":"a.ts"}]})");
  ASSERT_EQ(kinds(), (std::vector<std::string>{"thinking", "text", "tool"}));
  EXPECT_EQ(logged[0].text, "x");
  EXPECT_EQ(logged[1].text, "Hello");
  EXPECT_EQ(logged[2].text, "Read");
  // There is no rawInput, so the path comes from the first location.
  EXPECT_EQ(dump_compact(logged[2].data), R"({"id":"t1","input":"a.ts","args":{"file_path":"a.ts"}})");
  EXPECT_EQ(tool_calls, 1);
  EXPECT_TRUE(turn->replied);
}

TEST_F(AcpTest, ToolCallsShownOnceWithTheirResults) {
  AcpSession s = session();
  // A shell call waits for its command line.
  update(s, R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Run","kind":"execute"})");
  // The call is kept back under its id, because a shell entry without its command would tell the
  // reader nothing.
  EXPECT_TRUE(logged.empty());
  // The update carries only the command; kind and title come from the stored call. The argument
  // list is joined with spaces to "git status", and the title "Run" becomes the description.
  update(
      s,
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress","rawInput":{"command":["git","status"]}})");
  update(
      s,
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"ok"}}]})");
  // Never reported, failed, raw output only.
  update(s, R"({"sessionUpdate":"tool_call_update","toolCallId":"c9","status":"failed","rawOutput":{"exit":1}})");
  // A raw output that is a string is shown as it is, while the object before it is shown as
  // compact JSON.
  update(s, R"({"sessionUpdate":"tool_call_update","toolCallId":"c8","status":"failed","rawOutput":"boom"})");
  // The desk's own tools stay hidden, results included.
  update(s, R"({"sessionUpdate":"tool_call","toolCallId":"h1","title":"crew.message_teammate"})");
  // This update has no title to recognise, so the hidden call must be remembered by its id "h1".
  update(s, R"({"sessionUpdate":"tool_call_update","toolCallId":"h1","status":"completed"})");
  // The path is taken from the diff. The completion brings no text of its own, so the result names
  // the edited file instead.
  update(
      s,
      R"({"sessionUpdate":"tool_call","toolCallId":"d1","kind":"edit","title":"e","content":[{"type":"diff","path":"src/a.ts"}]})");
  update(s, R"({"sessionUpdate":"tool_call_update","toolCallId":"d1","status":"completed"})");

  // Four visible calls give four pairs: c1, c9, c8 and d1. For c9 and c8, which were never
  // announced, a tool event is made first, so that no result stands without its call.
  ASSERT_EQ(kinds(), (std::vector<std::string>{"tool", "tool_result", "tool", "tool_result", "tool", "tool_result",
                                               "tool", "tool_result"}));
  EXPECT_EQ(logged[0].text, "shell");
  EXPECT_EQ(dump_compact(logged[0].data["args"]), R"({"command":"git status","description":"Run"})");
  EXPECT_EQ(logged[1].text, "ok");
  EXPECT_EQ(logged[1].data, Json::parse(R"({"id":"c1","error":false})"));
  EXPECT_EQ(logged[2].text, "other");
  EXPECT_EQ(logged[3].text, R"({"exit":1})");
  EXPECT_EQ(logged[3].data["error"], true);
  EXPECT_EQ(logged[5].text, "boom");
  EXPECT_EQ(logged[6].text, "Edit");
  EXPECT_EQ(logged[7].text, "src/a.ts (edited)");
}

TEST_F(AcpTest, MapsToolCallsAndTellsCrewTools) {
  struct Map {
    const char* call;
    const char* name;
    const char* input;
  };
  // Known kinds get a fixed tool name and argument names, so filePath and path both become
  // file_path and query becomes pattern. A move without input uses its title as the path. An empty
  // command stays empty and is not replaced by the title. Other kinds keep their own name and raw
  // input; with no kind the name is used, and failing that "tool".
  for (const Map& c : {
           Map{R"({"kind":"read","rawInput":{"filePath":"f"}})", "Read", R"({"file_path":"f"})"},
           Map{R"({"kind":"move","title":"mv"})", "Edit", R"({"file_path":"mv","title":"mv","kind":"move"})"},
           Map{R"({"kind":"delete","title":"t","rawInput":{"path":"p"}})", "Edit",
               R"({"file_path":"p","title":"t","kind":"delete"})"},
           Map{R"({"kind":"fetch","title":"t","rawInput":{"url":"u"}})", "WebFetch", R"({"url":"u"})"},
           Map{R"({"kind":"search","title":"t","rawInput":{"query":"q"}})", "Grep", R"({"pattern":"q"})"},
           Map{R"({"kind":"execute","title":"t","rawInput":{"command":""}})", "Bash",
               R"({"command":"","description":"t"})"},
           Map{R"({"kind":"think","rawInput":{"a":1}})", "think", R"({"a":1})"},
           Map{R"({"kind":"","title":"t"})", "tool", R"({"title":"t"})"},
           Map{R"({"title":"t","name":"lookup"})", "lookup", R"({"title":"t"})"},
       }) {
    AcpTool t = map_acp_tool_call(Json::parse(c.call));
    EXPECT_EQ(t.name, c.name) << c.call;
    EXPECT_EQ(dump_compact(t.input), c.input) << c.call;
  }
  struct Crew {
    const char* call;
    bool crew;
  };
  // "crew" must start a word and be followed by a separator and more text. "screw_driver" fails on
  // the letter before it, "crewmate" on the letter after it, and a bare "crew" names no tool.
  for (const Crew& c : {Crew{R"({"title":"crew.message_teammate"})", true}, Crew{R"({"name":"mcp__crew__ask"})", true},
                        Crew{R"({"title":"Crew ask"})", true}, Crew{R"({"title":"run crew_status now"})", true},
                        Crew{R"({"title":"cat screw.txt"})", false}, Crew{R"({"title":"screw_driver"})", false},
                        Crew{R"({"title":"crew"})", false}, Crew{R"({"title":"crewmate"})", false}}) {
    EXPECT_EQ(is_crew_tool(Json::parse(c.call)), c.crew) << c.call;
  }
}

TEST_F(AcpTest, PlanBecomesTheTodoList) {
  AcpSession s = session();
  // Malformed entries keep their place: content that is not a string becomes empty text and a
  // missing status becomes "pending", but an empty status that was given is kept.
  update(s, R"({"sessionUpdate":"plan","entries":[{"content":"A","status":"completed"},{"content":5},{"status":""}]})");
  EXPECT_EQ(dump_compact(todos),
            R"([{"text":"A","status":"completed"},{"text":"","status":"pending"},{"text":"","status":""}])");
  ASSERT_EQ(kinds(), std::vector<std::string>{"todo"});
  EXPECT_EQ(logged[0].data["items"], todos);
  // Replayed updates of a loaded session are not shown again.
  s.replaying = true;
  // Without the replay check this empty plan would log a second event.
  update(s, R"({"sessionUpdate":"plan","entries":[]})");
  EXPECT_EQ(logged.size(), 1u);
}

TEST_F(AcpTest, RequestsOfTheAgent) {
  AcpSession s = session();
  // Stands for a call announced earlier without its command, which the permission request below
  // completes.
  s.pending_tools["c3"] = Json::parse(R"({"toolCallId":"c3","kind":"execute","title":"old"})");
  std::vector<PermissionAsk> asked;
  // Only collects the question. The answer is made later by permission_answer, which is why the
  // pipe holds one line after two requests.
  auto on_permission = [&](PermissionAsk a) { asked.push_back(std::move(a)); };
  handle_acp_line(*turn, s, Json::parse(R"({"jsonrpc":"2.0","id":"r1","method":"fs/read_text_file","params":{}})"),
                  on_permission);
  // The request is laid over the stored call: the null title does not erase "old", the kind comes
  // from the store, and the command is new. Together they map to Bash.
  handle_acp_line(*turn, s, Json::parse(R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{
                    "toolCall":{"toolCallId":"c3","title":null,"rawInput":{"command":"rm x"}},
                    "options":[{"optionId":"a","kind":"allow_always"},{"optionId":"r","kind":"reject_once"}]}})"),
                  on_permission);
  auto lines = sent();
  ASSERT_EQ(lines.size(), 1u);
  // A method the client does not offer is still answered, with the request's own string id, so the
  // agent is not left waiting.
  EXPECT_EQ(
      dump_compact(lines[0]),
      R"({"jsonrpc":"2.0","id":"r1","error":{"code":-32601,"message":"fs/read_text_file is not offered by this client"}})");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].tool.name, "Bash");
  EXPECT_EQ(dump_compact(asked[0].tool.input), R"({"command":"rm x","description":"old"})");
  EXPECT_EQ(s.pending_tools["c3"]["title"], "old");  // the merged call is not stored

  // The choice goes by the option's kind, not its id or place: allow_always serves as a yes when
  // it is the only allowing option. If no kind fits, or there are no options, the outcome is
  // "cancelled".
  EXPECT_EQ(dump_compact(permission_outcome(asked[0].options, true)), R"({"outcome":"selected","optionId":"a"})");
  EXPECT_EQ(dump_compact(permission_outcome(asked[0].options, false)), R"({"outcome":"selected","optionId":"r"})");
  EXPECT_EQ(dump_compact(permission_outcome(Json::parse(R"([{"optionId":"x","kind":"other"}])"), true)),
            R"({"outcome":"cancelled"})");
  EXPECT_EQ(dump_compact(permission_outcome(Json(), true)), R"({"outcome":"cancelled"})");
  // The outcome object sits under a key of the same name, hence the doubled word, and the numeric
  // id returns as a number.
  EXPECT_EQ(dump_compact(permission_answer(7, permission_outcome(Json(), false))),
            R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"cancelled"}}})");
}

TEST_F(AcpTest, EndOfTurnUsageFallbackAndFailures) {
  AcpSession s = session("gpt-x");
  // The end state is set by hand, so finish_acp_turn is tested apart from the request sequence.
  s.session_id = "s-1";
  s.fallback = std::make_pair(std::string("gpt-x"), std::string("big-pickle"));
  s.stop_reason = "end_turn";
  s.input_tokens = 1000;
  s.output_tokens = 200;
  // Text not yet logged is flushed and trimmed first, ahead of the fallback notice and the usage.
  turn->live_text = "done ";
  AcpEnd end = finish_acp_turn(*turn, s, 0, "OpenCode", "OpenCode");
  EXPECT_FALSE(end.error);
  ASSERT_EQ(kinds(), (std::vector<std::string>{"text", "info", "usage"}));
  EXPECT_EQ(logged[1].text, "gpt-x is not available right now: this turn used big-pickle instead");
  EXPECT_EQ(logged[1].data, Json::object({{"fallback", "big-pickle"}}));
  EXPECT_EQ(dump_compact(logged[2].data["turn"]), R"({"input":1000,"output":200,"cost":0.0,"ms":0})");
  EXPECT_EQ(sessions, std::vector<std::string>{"opencode s-1 acc"});
  EXPECT_TRUE(turn->ended);

  AcpSession signin = session();
  signin.error = Json::object({{"message", "Authentication required"}});
  // A missing sign-in is not returned as an error; it goes into the turn's limit text with advice
  // and the agent's own message.
  EXPECT_FALSE(finish_acp_turn(*turn, signin, 0, "OpenCode", "OpenCode").error);
  EXPECT_EQ(turn->limit_text,
            "OpenCode needs a sign-in first: use that agent's own login in Terminal, then try again "
            "(Authentication required): not signed in");

  AcpSession odd = session();
  odd.error = Json::object({{"message", "something odd"}});
  // The two names differ here to show that the last argument is the one put before the error.
  EXPECT_EQ(finish_acp_turn(*turn, odd, 0, "Agent X", "agent-x").error, "agent-x: something odd");
}

TEST(AcpEntries, ToolServersAndOpenCodeConfiguration) {
  // The crew server is the program itself started with --mcp-bridge; its variables become name and
  // value objects in the order given.
  EXPECT_EQ(
      dump_compact(crew_mcp_entry("/bin/molvane", {{"MOLVANE_PORT", "1"}, {"MOLVANE_TOKEN", "t"}})),
      R"({"name":"crew","command":"/bin/molvane","args":["--mcp-bridge"],"env":[{"name":"MOLVANE_PORT","value":"1"},{"name":"MOLVANE_TOKEN","value":"t"}]})");
  // A url makes the entry http even though a command is set; command, arguments and variables are
  // then left out. The name sent is the argument "My_Server_", not the configured "w".
  config::McpServer web{
      .id = "1", .name = "w", .command = "x", .args = {"a"}, .env = {{"K", "v"}}, .url = "https://h/"};
  EXPECT_EQ(dump_compact(acp_mcp_entry(web, "My_Server_")),
            R"({"type":"http","name":"My_Server_","url":"https://h/","headers":[]})");
  // An empty url gives a command entry without a type. The variables come out ordered by name: A
  // before Z.
  config::McpServer stdio{
      .id = "2", .name = "s", .command = "srv", .args = {}, .env = {{"Z", "1"}, {"A", "2"}}, .url = ""};
  EXPECT_EQ(dump_compact(acp_mcp_entry(stdio, "s")),
            R"({"name":"s","command":"srv","args":[],"env":[{"name":"A","value":"2"},{"name":"Z","value":"1"}]})");

  // With no mode, edits are allowed while shell commands and fetches ask. "plan" denies edits, and
  // "commands" also allows the shell.
  EXPECT_EQ(dump_compact(opencode_config("", {})),
            R"({"permission":{"edit":"allow","bash":"ask","webfetch":"ask"},"share":"disabled","autoupdate":false})");
  EXPECT_EQ(opencode_config("plan", {})["permission"], Json::parse(R"({"edit":"deny","bash":"ask","webfetch":"ask"})"));
  EXPECT_EQ(opencode_config("commands", {})["permission"],
            Json::parse(R"({"edit":"allow","bash":"allow","webfetch":"ask"})"));
  // Only a local server with models gets a provider entry, so the empty ollama list adds none.
  Json lm = opencode_config("", {.ollama = {}, .lmstudio = {"qwen"}});
  ASSERT_TRUE(lm.contains("provider"));
  EXPECT_FALSE(lm["provider"].contains("ollama"));
  EXPECT_EQ(lm["provider"]["lmstudio"]["options"]["baseURL"], "http://127.0.0.1:1234/v1");
}

}  // namespace
