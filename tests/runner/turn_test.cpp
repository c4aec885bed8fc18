// One turn of the scripted fake Claude end to end (kick → worker → run_turn → reader → log), the
// turn's outcomes, and the command lines of the other providers.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "agents/parse.hpp"
#include "app/state.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/launch.hpp"
#include "runner/log.hpp"
#include "runner/message.hpp"
#include "runner/runner_fixture.hpp"
#include "runner/state.hpp"
#include "runner/status.hpp"
#include "runner/turn.hpp"
#include "runner/worker.hpp"
#include "support/fake_launcher.hpp"

namespace molvane::runner::testing {
namespace {

using molvane::testing::FakeLauncher;

const std::string fakes = std::string(MOLVANE_SOURCE_DIR) + "/tests/fakes";

// NUL-separated fields of a file the fake wrote.
std::vector<std::string> nul_fields(const std::string& text) {
  // A field is stored when its closing NUL is reached, so text after the last NUL is dropped and
  // empty fields are kept: "a", NUL, NUL gives "a" and "".
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

// Cuts at the first '=', so a value may hold more of them: "A=b=c" gives A the value "b=c". An
// entry with no '=' is skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> env_map(const std::string& text) {
  std::map<std::string, std::string> out;
  for (auto& entry : nul_fields(text)) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

// Fixture that points the real turn code at the scripted fake through the configured claude_path
// and FAKE_CLAUDE_* variables. Tests either post a message and run the worker, or call run() for a
// bare turn. Afterwards they read the log, the recorder and the files in fake_dir. The variables
// are process-wide, which is why SetUp sets or clears them afresh before each test.
class TurnTest : public RunnerTest {
 protected:
  void SetUp() override {
    // The base set-up goes first, because the lines below use its state, seams and dir.
    RunnerTest::SetUp();
    // The tests compare whole English sentences, so the language is fixed here.
    apply_lang("en");
    seams->turn_runner = member_worker;
    // The fixture keeps the started threads; the worker itself runs in the test.
    project = dir / "project";
    fake_dir = dir / "fake";
    fs::create_directories(project);
    ::setenv("FAKE_CLAUDE_DIR", fake_dir.c_str(), 1);
    ::setenv("FAKE_CLAUDE_SCRIPT", (fakes + "/claude/conversation.jsonl").c_str(), 1);
    ::setenv("CLAUDECODE", "1", 1);
    ::setenv("CLAUDE_CODE_ENTRYPOINT", "cli", 1);
    // The environment outlives a test: an exit code or wait left by the one before would steer
    // this one's fake.
    for (auto v : {"FAKE_CLAUDE_STDERR", "FAKE_CLAUDE_EXIT", "FAKE_CLAUDE_WAIT", "FAKE_CLAUDE_THEN"}) ::unsetenv(v);
    *facts_of(*state).bridge_port.lock() = 4711;
    add_team(*state, "t1", {"m1", "m2"});
    // The guard is held to the end of SetUp, and the team reference taken below is used under it.
    auto cfg = facts_of(*state).config.lock();
    cfg->settings.claude_path = fakes + "/claude-fake";
    // The space in the name is deliberate test data: the server has to come out as files_box in
    // the tool list and in the MCP configuration. The secret in env is later searched for in the
    // command line.
    config::McpServer files{.id = "srv1",
                            .name = "files box",
                            .command = "files-mcp",
                            .args = {"--root", "/"},
                            .env = {{"API_TOKEN", "s3cret"}},
                            .url = ""};
    cfg->mcp_servers.push_back(files);
    auto& team = cfg->teams[0];
    team.cwd = project.string();
    team.agents[0].mcp = {"srv1"};
    team.agents[0].allowed_tools = {"db:main", "Bash(git:*)"};
  }

  // The lock lasts for this one statement and a copy is returned, so a turn can take the config
  // afterwards. A copy does not follow later changes; call again to see what a turn has saved.
  config::Team team_copy() { return facts_of(*state).config.lock()->teams[0]; }

  // Runs a turn directly, without post_message or the worker. No "status" records surround it
  // then, so a log made this way starts with the prompt and a good turn's ends with usage. The
  // member must exist in the team, because the pointer found for it is dereferenced unchecked.
  TurnOutcome run(const std::string& member = "m1", Resume resume = Resume::no) {
    config::Team team = team_copy();
    const config::Agent* m = config::find_member(team.agents, member);
    // The member pointer leads into the local team copy, which lives until run_turn has returned.
    return run_turn(*state, team, *m, {}, {new_inbox(*state, "you", "Please run the tests", Wake::yes)}, "", resume);
  }

  std::vector<Json> log_of(const std::string& member) {
    std::vector<Json> out;
    // The tail covers all members of the team, so the other members' records are dropped here; the
    // order of the log is kept.
    for (auto& e : read_log_tail(facts_of(*state).logs_dir, "t1", 1000))
      if (e["agent"] == member) out.push_back(e);
    return out;
  }
  static std::vector<std::string> kinds_of(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e["kind"].get<std::string>());
    return out;
  }

  fs::path project;
  // The fake leaves what it received here (args, env, stdin and so on), and a test can drop a "go"
  // file here to let it continue.
  fs::path fake_dir;
};

TEST_F(TurnTest, OwnerMessageRunsOneClaudeTurnEndToEnd) {
  Inbox message = new_inbox(*state, "you", "Please run the tests", Wake::yes);
  // The id is read before the message is moved away; the usage record must name it as answered
  // further down.
  const uint64_t message_id = message.id;
  post_message(*state, "t1", "m1", std::move(message));
  // The worker runs to its end inside this call, so everything checked below belongs to a finished
  // turn.
  run_spawned(ThreadKind::worker);

  // The log, in order, and the same records on the "event" stream.
  auto events = log_of("m1");
  std::vector<std::string> expected = {"status", "prompt",      "text", "tool",  "tool_result", "tool",
                                       "todo",   "tool_result", "text", "usage", "status"};
  ASSERT_EQ(kinds_of(events), expected);
  std::vector<Json> streamed;
  for (auto& e : recorder.payloads("event"))
    if (e["agent"] == "m1") streamed.push_back(e);
  EXPECT_EQ(streamed, events);

  EXPECT_EQ(events[0]["text"], "running");
  EXPECT_EQ(events[0]["data"], Json::object({{"running", true}}));
  const Json& prompt = events[1];
  EXPECT_EQ(prompt["text"], "Please run the tests");
  EXPECT_EQ(prompt["data"]["provider"], "claude");
  EXPECT_EQ(prompt["data"]["cwd"], project.string());
  EXPECT_EQ(events[2]["text"], "Looking at the tests first.");
  EXPECT_EQ(events[3]["text"], "Bash");
  EXPECT_EQ(
      dump_compact(events[3]["data"]),
      R"({"id":"toolu_1","input":"npm test","args":{"command":"npm test","description":"Run the tests"},"sub":false})");
  EXPECT_EQ(events[4]["text"], "2 passing");
  EXPECT_EQ(events[5]["text"], "TodoWrite");
  EXPECT_EQ(
      dump_compact(events[6]["data"]),
      R"({"items":[{"text":"Run the tests","status":"completed"},{"text":"Fix the login form","status":"in_progress"}]})");
  EXPECT_EQ(events[8]["text"], "All tests pass.");
  EXPECT_EQ(
      dump_compact(events[9]["data"]),
      R"({"cost_usd":0.0421,"input_tokens":11221,"output_tokens":59,"turns":1,"tool_calls":2,)"
      R"("turn":{"input":11221,"output":59,"cost":0.0421,"ms":)" +
          dump_compact(events[9]["data"]["turn"]["ms"]) +
          R"(,"context":4104,"cache_read":10700,"cache_write":500,"cache_ttl":300,"model":"claude-sonnet-4-5","ai":"claude"},)"
          R"("answered":[)" +
          std::to_string(message_id) + "]}");
  EXPECT_EQ(events[10]["text"], "idle");
  EXPECT_EQ(events[10]["data"], Json::object({{"running", false}}));

  // The page's live text was closed; the member is idle with its session and to-dos kept.
  auto deltas = recorder.payloads("delta");
  // Stops the test here if there is nothing, since back() on an empty list is undefined.
  ASSERT_FALSE(deltas.empty());
  EXPECT_EQ(dump_compact(deltas.back()), R"({"team":"t1","agent":"m1","kind":"end","text":""})");
  EXPECT_TRUE(member_idle(*state, "t1", "m1"));
  {
    // The block limits the lock: run is a reference into the guarded map and must not be used
    // after it ends.
    auto runs = runner::state_of(*state).runs.lock();
    auto& run = (*runs)["t1/m1"];
    EXPECT_FALSE(run.pid);
    EXPECT_EQ(run.context, 4104u);
    EXPECT_EQ(run.todos.size(), 2u);
  }
  EXPECT_TRUE(runner::state_of(*state).live_stdin.lock()->empty());
  // Needs a fresh copy, because the session id was written to the config during the turn.
  EXPECT_EQ(team_copy().agents[0].session_id, "sess-1");

  // What the fake saw: the command line…
  fs::path run_dir = dir / "run";
  std::vector<std::string> args = nul_fields(read(fake_dir / "args"));
  // The list is compared whole and in order, so an added or moved option fails here. Of the two
  // configured allowed tools Bash(git:*) is passed on, while db:main does not appear.
  std::vector<std::string> expected_args = {"-p",
                                            "--output-format",
                                            "stream-json",
                                            "--verbose",
                                            "--include-partial-messages",
                                            "--append-system-prompt-file",
                                            (run_dir / "t1-m1-system.txt").string(),
                                            "--mcp-config",
                                            (run_dir / "mcp-t1-m1.json").string(),
                                            "--allowedTools",
                                            "mcp__crew,mcp__files_box,Bash(git:*)",
                                            "--disallowedTools",
                                            "SendMessage,TeamCreate,TeamDelete,Workflow,ReportFindings,ListAgents",
                                            "--permission-prompt-tool",
                                            "mcp__crew__approve",
                                            "--input-format",
                                            "stream-json"};
  EXPECT_EQ(args, expected_args);
  // The system prompt goes to the program by file, and the log's prompt record has to hold exactly
  // the same text.
  EXPECT_EQ(read(run_dir / "t1-m1-system.txt"), prompt["data"]["system"].get<std::string>());

  // …its environment (own process group, tool PATH, no secrets, the desk's Claude variables gone)…
  auto env = env_map(read(fake_dir / "env"));
  EXPECT_EQ(env["PATH"], cli_path(*state));
  EXPECT_EQ(env["CLAUDE_CODE_DISABLE_GIT_INSTRUCTIONS"], "1");
  EXPECT_EQ(env["MCP_TOOL_TIMEOUT"], "86400000");
  // SetUp put the first two into this process's environment, so their absence shows they were
  // removed for the child. count() is used because operator[] would insert the missing name.
  for (auto gone : {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "MOLVANE_TOKEN", "MOLVANE_TEAM", "ANTHROPIC_BASE_URL"})
    EXPECT_EQ(env.count(gone), 0u) << gone;
  // A process whose group id equals its own pid leads that group, so one signal to the group can
  // reach its children as well.
  EXPECT_EQ(read(fake_dir / "pgid"), read(fake_dir / "pid"));
  EXPECT_EQ(trim(read(fake_dir / "cwd")), project.string());

  // …its first input, one stream-JSON line, and the input closed after the result.
  EXPECT_EQ(read(fake_dir / "stdin"),
            R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"Please run the tests"}]}})"
            "\n");
  EXPECT_EQ(read(fake_dir / "stdin-closed"), "closed\n");

  // The MCP configuration: owner-only, with the member's token and the server's secret, there
  // for the turn only.
  EXPECT_EQ(read(fake_dir / "mcp-config-mode"), "600\n");
  EXPECT_FALSE(fs::exists(run_dir / "mcp-t1-m1.json"));
  // The real file is already gone, so this parses the copy the fake took while it was running.
  Json mcp = Json::parse(read(fake_dir / "mcp-config"));
  std::string token = agent_token(facts_of(*state).bridge_token, "t1", "m1");
  // Pins the exact text that is signed. The token is a keyed hash over team and member, so it
  // differs between members, and a change to this text changes the tokens.
  EXPECT_EQ(token, hmac_sha256_hex(facts_of(*state).bridge_token, "crew/2:t1/2:m1"));
  // The command and the token are left empty here and filled in below, since both depend on the
  // running test. Port 4711 is the one SetUp stored, passed on as a string.
  Json expected_mcp = Json::parse(R"({"mcpServers":{"crew":{"command":"","args":["--mcp-bridge"],"env":{
      "MOLVANE_PORT":"4711","MOLVANE_TOKEN":"","MOLVANE_TEAM":"t1","MOLVANE_AGENT":"m1","MOLVANE_V":"21",
      "MOLVANE_LANG":"en","MOLVANE_MEMBER":"0","MOLVANE_UP_FRONT":"1"},"timeout":86400000},
      "files_box":{"command":"files-mcp","args":["--root","/"],"env":{"API_TOKEN":"s3cret"}}}})");
  expected_mcp["mcpServers"]["crew"]["command"] = facts_of(*state).exe_path.string();
  expected_mcp["mcpServers"]["crew"]["env"]["MOLVANE_TOKEN"] = token;
  EXPECT_EQ(mcp, expected_mcp);
  // Other processes on the machine can usually read a command line, so neither the member's token
  // nor the server's secret may appear in an argument.
  for (auto& a : args) {
    EXPECT_EQ(a.find(token), std::string::npos);
    EXPECT_EQ(a.find("s3cret"), std::string::npos);
  }
}

// An output line nested 100,000 deep is not JSON to the reader: it is skipped and the turn goes on.
// A piece of live text reaches the page while the agent goes quiet after it, not only with the
// agent's next output: the fake writes two pieces at once and waits until the page has shown both.
TEST_F(TurnTest, LiveTextShowsWithoutTheNextPiece) {
  ::setenv("FAKE_CLAUDE_SCRIPT", (fakes + "/claude/live-piece.jsonl").c_str(), 1);
  ::setenv("FAKE_CLAUDE_THEN", (fakes + "/claude/live-rest.jsonl").c_str(), 1);
  // Written by the turn's thread and read after join(), which is what makes the access free of a
  // race.
  std::optional<TurnOutcome> outcome;
  // The turn needs its own thread: the fake holds back its remaining output until the "go" file
  // exists, and this thread has to write that file.
  std::thread turn([&] { outcome = run(); });
  bool shown = recorder.wait_until([](const std::vector<app::EmitRecorder::Event>& events) {
    return std::ranges::any_of(
        events, [](const auto& e) { return e.name == "delta" && e.payload["text"] == "Reading the code"; });
  });
  // Written whether or not the text was shown, otherwise the fake would keep waiting and the join
  // below could hang.
  std::ofstream(fake_dir / "go") << "go";
  turn.join();
  // Checked after the join on purpose: a fatal assertion earlier would leave the function with a
  // joinable thread, and its destructor ends the whole process.
  EXPECT_TRUE(shown);
  ASSERT_TRUE(outcome);
  // The live pieces went to the page; the log gets the finished text once, with its full stop.
  EXPECT_EQ(recorder.log_texts("text"), std::vector<std::string>{"Reading the code."});
}

TEST_F(TurnTest, DeeplyNestedOutputLinesAreSkipped) {
  std::string arrays = std::string(100000, '[') + std::string(100000, ']');
  fs::path script = dir / "deep.jsonl";
  // The second form hides the nesting inside a tool call's input, so the line begins like an
  // ordinary record and the depth shows up late.
  std::string tool_call =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t9","name":"Bash","input":{"x":)" + arrays +
      "}}]}}";
  // The normal conversation follows both deep lines, so its usage record can be logged only if the
  // reader got past them.
  ASSERT_TRUE(write_file_atomic(script, arrays + "\n" + tool_call + "\n" + read(fakes + "/claude/conversation.jsonl")));
  ::setenv("FAKE_CLAUDE_SCRIPT", script.c_str(), 1);
  TurnOutcome outcome = run();
  EXPECT_TRUE(outcome.done());
  auto events = log_of("m1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "usage");
}

// The golden file `name` (tests/runner/golden) holds `actual`; MOLVANE_UPDATE_GOLDEN=1 writes it.
void expect_golden(const std::string& name, const std::string& actual) {
  // The path lies in the source tree, so an update rewrites the checked-in file rather than a
  // copy.
  fs::path file = fs::path(MOLVANE_SOURCE_DIR) / "tests" / "runner" / "golden" / name;
  const char* update = std::getenv("MOLVANE_UPDATE_GOLDEN");
  // Only the exact value "1" updates. An update returns without comparing, so such a run cannot
  // reveal a difference.
  if (update && std::string(update) == "1") {
    ASSERT_TRUE(write_file_atomic(file, actual).has_value());
    return;
  }
  auto expected = read_file(file);
  // A missing golden file becomes the text "<missing>", so the failure shows what was expected
  // next to the actual output.
  EXPECT_EQ(actual, expected ? *expected : std::string("<missing>")) << "golden file " << name;
}

// A fixed stream of every kind of record the reader meets (escapes, other member orders, blanks,
// sub-agents, hidden tools, tasks, a CR line, a bad byte, a repeated key, non-JSON) gives the same
// log bytes, the same lines to the page and the same live frames, byte for byte.
TEST_F(TurnTest, AMixedStreamGivesTheSameLogBytesAndFrames) {
  ::setenv("FAKE_CLAUDE_SCRIPT", (fakes + "/claude/mixed.jsonl").c_str(), 1);
  std::mutex lines_mutex;
  std::string streamed;
  // Collects the raw text sent to the page before any parsing, because the comparison is about
  // bytes and not about equal JSON. The mutex lets the emitter be called from a thread other than
  // the test's.
  state->set_lines_emitter([&](std::string_view name, std::string_view lines) {
    std::lock_guard g(lines_mutex);
    if (name != "event") return;
    streamed.append(lines);
    // Adds the line end where a chunk comes without one, so the collected text can be compared
    // directly with the log file.
    if (!streamed.ends_with('\n')) streamed.push_back('\n');
  });
  TurnOutcome outcome = run();
  EXPECT_TRUE(outcome.done());

  // The agent's records: what follows the turn's prompt.
  std::string log = read(facts_of(*state).logs_dir / "t1.jsonl");
  size_t prompt = log.find(R"("kind":"prompt")");
  ASSERT_NE(prompt, std::string::npos);
  // The slice starts after the newline that ends the prompt's line. The prompt record holds the
  // test's own directory, which does not belong in a golden file.
  std::string agent_part = log.substr(log.find('\n', prompt) + 1);
  expect_golden("mixed_stream_log.jsonl", agent_part);
  {
    std::lock_guard g(lines_mutex);
    // Here the whole log is compared, prompt included: the page must get the same bytes that were
    // written to disk.
    EXPECT_EQ(streamed, log);
  }
  std::string deltas;
  for (auto& e : recorder.payloads("delta")) deltas += dump_compact(e) + "\n";
  expect_golden("mixed_stream_deltas.jsonl", deltas);
}

// Starts the process's peak resident memory (VmHWM) afresh; false where the system cannot.
bool reset_peak_memory() {
  std::ofstream reset("/proc/self/clear_refs");
  // On Linux this value sets the peak back to the current resident size; other systems have no
  // such file and the stream is then already in a failed state.
  reset << "5";
  // The write is buffered until the close, so a refusal by the kernel shows in the stream's state
  // only after this line.
  reset.close();
  return static_cast<bool>(reset);
}
// A "VmRSS:"-like field of /proc/self/status, in KiB.
int64_t status_kib(std::string_view field) {
  // An unreadable file counts as empty text and leads to the 0 below. For a line such as "VmRSS:
  // 5120 kB" the rest is trimmed to "5120 kB", and stoll stops at the space and gives 5120.
  for (auto& line : split(read_file("/proc/self/status").value_or(""), '\n'))
    if (starts_with(line, field)) return std::stoll(std::string(trim(line.substr(field.size()))));
  return 0;
}

// A 48 MiB line reaches the turn cut at the reader's bound: the log says it was cut, nothing of that
// size is logged or sent to the page, the turn goes on, and the desk's memory stays near where it was.
TEST_F(TurnTest, AnOverlongLineIsCutAndMemoryStaysBounded) {
  constexpr size_t length = size_t{48} << 20;
  fs::path script = dir / "long.jsonl";
  {
    std::string line = R"({"type":"assistant","message":{"content":[{"type":"text","text":")";
    // The 6 is the five closing characters added next plus the newline, so the line with its
    // newline is exactly 48 MiB, or 50331648 bytes.
    line.append(length - line.size() - 6, 'x');
    line += R"("}]}})";
    line.push_back('\n');
    ASSERT_TRUE(write_file_atomic(script, line + read(fakes + "/claude/conversation.jsonl")));
  }
  ::setenv("FAKE_CLAUDE_SCRIPT", script.c_str(), 1);
  // Taken after the block above has released the big string, so the test's own 48 MiB is not
  // counted as the turn's peak. The reset comes before the baseline is read.
  const bool measured = reset_peak_memory();
  const int64_t before_kib = status_kib("VmRSS:");

  TurnOutcome outcome = run();
  // Read straight after the turn, before the checks below allocate memory by dumping the records.
  const int64_t peak_kib = status_kib("VmHWM:");
  EXPECT_TRUE(outcome.done());
  auto events = log_of("m1");
  std::vector<Json> cut;
  for (auto& e : events) {
    // The line is cut at 8 MiB; the ninth leaves room for the record around the text.
    EXPECT_LT(e.dump().size(), size_t{9} << 20);
    if (e["kind"] == "info" && e["data"].contains("cut_line_bytes")) cut.push_back(e);
  }
  ASSERT_EQ(cut.size(), 1u);
  // The reported size is that of the full line before the cut, without its newline: 50331648 - 1 =
  // 50331647.
  EXPECT_EQ(cut[0]["data"]["cut_line_bytes"], length - 1);
  EXPECT_EQ(cut[0]["text"], "A line of the agent's output was longer than 8 MiB, so it was cut");
  for (auto& e : recorder.payloads("event")) EXPECT_LT(e.dump().size(), size_t{9} << 20);
  EXPECT_EQ(events.back()["kind"], "usage");
  // Allows 100 MiB of growth, counted in KiB. Where the peak could not be reset it may stem from
  // earlier work in this process, so it is not judged.
  if (measured) EXPECT_LT(peak_kib - before_kib, 100 * 1024) << "peak " << peak_kib << " KiB from " << before_kib;
}

// Drives the sink directly, with no process and no reader, and checks that its calls end up in the
// run state, the page's stream and the config.
TEST_F(TurnTest, TheReaderSinkWritesTheMembersRunState) {
  TurnSink sink(*state, "t1", "m1");
  EXPECT_EQ(&sink.clock(), facts_of(*state).clock.get());
  // The tool call and the model are noted first because add_usage reports them in its totals: one
  // call and one turn, with the model set just before.
  sink.count_tool_call();
  sink.set_model("claude-opus");
  agents::UsageTotals totals = sink.add_usage(0.5, 100, 7);
  EXPECT_EQ(totals.model, "claude-opus");
  EXPECT_EQ(dump_compact(totals.totals),
            R"({"cost_usd":0.5,"input_tokens":100,"output_tokens":7,"turns":1,"tool_calls":1})");
  // The edit is made through a callback and the changed list is returned; the next line checks
  // that the stored list was changed too.
  EXPECT_EQ(sink.change_todos([](Json& todos) { todos.push_back("x"); }), std::optional<Json>(Json::array({"x"})));
  EXPECT_EQ(runner::state_of(*state).runs.lock()->at("t1/m1").todos, Json::array({"x"}));

  EXPECT_EQ(sink.stop(), agents::TurnStop::none);
  (*runner::state_of(*state).runs.lock())["t1/m1"].stop = true;
  EXPECT_EQ(sink.stop(), agents::TurnStop::by_owner);
  // The owner's stop is still set at this point, so the next check also shows that a closing desk
  // takes precedence over it.
  facts_of(*state).closing = true;
  EXPECT_EQ(sink.stop(), agents::TurnStop::desk_closing);
  facts_of(*state).closing = false;

  sink.live("text", "hel");
  EXPECT_EQ(dump_compact(recorder.payloads("delta").back()),
            R"({"team":"t1","agent":"m1","kind":"text","text":"hel"})");

  // A session is kept only while the member runs the provider that reported it, and then saved.
  sink.remember_session(config::Provider::codex, "s-1", "");
  // The member runs claude, so the session reported for codex is dropped and the id stays empty.
  EXPECT_EQ(team_copy().agents[0].session_id, "");
  sink.remember_session(config::Provider::claude, "s-1", "acc");
  EXPECT_EQ(team_copy().agents[0].session_id, "s-1");
  EXPECT_EQ(team_copy().agents[0].session_account, "acc");
  EXPECT_NE(read(dir / "config.json").find("\"s-1\""), std::string::npos);
}

TEST_F(TurnTest, RateLimitRecordParksWithItsResetTime) {
  ::setenv("FAKE_CLAUDE_SCRIPT", (fakes + "/claude/rate-limited.jsonl").c_str(), 1);
  TurnOutcome outcome = run();
  // The accessor's result is dereferenced below, so the test has to end here if the turn did not
  // fail.
  ASSERT_TRUE(outcome.failed());
  EXPECT_EQ(outcome.failed()->text, "Claude: quota used up (five_hour)");
  EXPECT_EQ(outcome.failed()->resets_at, 4102444800000u);
  EXPECT_FALSE(outcome.failed()->transient);
  EXPECT_FALSE(outcome.acted);
  // A failed turn is not accounted and its synthetic text is not shown.
  EXPECT_EQ(kinds_of(log_of("m1")), (std::vector<std::string>{"prompt"}));
}

// A good answer's usage record names the messages of its batch, so a start after a crash knows
// they were answered; each one tied to a task is told as answered. A failed turn names nothing.
TEST_F(TurnTest, AGoodAnswersRecordNamesItsBatch) {
  std::vector<TaskMessageAnswered> told;
  events->subscribe<TaskMessageAnswered>([&](app::AppState&, const TaskMessageAnswered& e) { told.push_back(e); });
  // The batch has one message tied to a task and one plain one from the owner. Both must be listed
  // as answered, but only the first may raise a TaskMessageAnswered event.
  Inbox start = system_inbox(*state, "Task T7 is yours");
  start.task = 7;
  const Inbox owner = new_inbox(*state, "you", "and look at the form", Wake::yes);
  config::Team team = team_copy();
  ASSERT_TRUE(run_turn(*state, team, team.agents[0], {}, {start, owner}, "", Resume::no).done());
  std::vector<Json> usage;
  for (const auto& e : log_of("m1"))
    if (e["kind"] == "usage") usage.push_back(e);
  ASSERT_EQ(usage.size(), 1u);
  // The ids are compared in the order in which the messages were given to the turn.
  EXPECT_EQ(usage[0]["data"]["answered"], Json::array({start.id, owner.id}));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].team, "t1");
  EXPECT_EQ(told[0].member, "m1");
  EXPECT_EQ(told[0].task, 7u);
  EXPECT_EQ(told[0].message, start.id);
  // Reads the answer back from the log on disk, the way a later start would learn of it.
  EXPECT_EQ(answered_messages(facts_of(*state).logs_dir, "t1")["m1"], (std::set<uint64_t>{start.id, owner.id}));

  ::setenv("FAKE_CLAUDE_SCRIPT", (fakes + "/claude/rate-limited.jsonl").c_str(), 1);
  const Inbox parked = new_inbox(*state, "you", "one more", Wake::yes);
  ASSERT_TRUE(run_turn(*state, team, team.agents[0], {}, {parked}, "", Resume::no).failed());
  EXPECT_FALSE(answered_messages(facts_of(*state).logs_dir, "t1")["m1"].contains(parked.id));
  // Still the one event from the good turn: the failed one added none.
  EXPECT_EQ(told.size(), 1u);
}

// Only the agent's own word that the saved conversation is not there marks a failed resumed turn as
// a refused session: not an exit status, a crash or a missing program, nor the words in a turn that
// did not resume.
TEST_F(TurnTest, ASessionIsRefusedOnlyInTheAgentsOwnWords) {
  struct Case {
    std::string errors;
    std::string exit;
    Resume resume;
    SessionRefused refused;
  };
  // The first and third rows have the same words and exit code and differ only in whether the turn
  // resumed, which alone decides the result.
  const std::vector<Case> cases = {
      {"No conversation found with session ID: gone-1\n", "1", Resume::yes, SessionRefused::yes},
      {"Error: thread/resume: thread/resume failed: no rollout found for thread id 0199 (code -32600)\n", "1",
       Resume::yes, SessionRefused::yes},
      {"No conversation found with session ID: gone-1\n", "1", Resume::no, SessionRefused::no},
      {"boom\n", "3", Resume::yes, SessionRefused::no},
      {"", "139", Resume::yes, SessionRefused::no},
      {"/usr/bin/env: 'node': No such file or directory\n", "127", Resume::yes, SessionRefused::no},
  };
  // Gives the member a saved session, so the resuming rows have something to resume.
  facts_of(*state).config.lock()->teams[0].agents[0].session_id = "gone-1";
  const fs::path err = dir / "stderr.txt";
  ::setenv("FAKE_CLAUDE_WAIT", "0", 1);
  ::unsetenv("FAKE_CLAUDE_SCRIPT");
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(err, c.errors));
    ::setenv("FAKE_CLAUDE_STDERR", err.c_str(), 1);
    ::setenv("FAKE_CLAUDE_EXIT", c.exit.c_str(), 1);
    TurnOutcome outcome = run("m1", c.resume);
    ASSERT_TRUE(outcome.error()) << c.errors;
    EXPECT_EQ(outcome.error()->refused, c.refused) << c.errors << " " << c.exit;
  }
}

TEST_F(TurnTest, SignInFailureIsClassifiedAsSignIn) {
  ::setenv("FAKE_CLAUDE_SCRIPT", (fakes + "/claude/signed-out.jsonl").c_str(), 1);
  TurnOutcome outcome = run();
  ASSERT_TRUE(outcome.failed());
  EXPECT_EQ(outcome.failed()->text, "Invalid API key · Please run /login");
  EXPECT_FALSE(outcome.failed()->transient);
  // The kind is worked out from the message text alone, so rewording that text could change how
  // the failure is classified.
  EXPECT_EQ(agents::classify_agent_error(outcome.failed()->text), agents::FailureKind::sign_in);
}

// Covers turns in which the agent prints no result, so the outcome rests on its error output and
// exit code.
TEST_F(TurnTest, EndsWithoutAResultByErrorOutputAndExitCode) {
  struct Case {
    std::string stderr_text;
    std::string exit;
    std::string kind;  // done, failed, transient, error
    std::string text;
  };
  std::string many;
  for (int i = 1; i <= 14; ++i) many += "line " + std::to_string(i) + "\n";
  std::string last11;
  // Of the fourteen lines the error keeps the last eleven, 4 to 14, with the final newline.
  for (int i = 4; i <= 14; ++i) last11 += "line " + std::to_string(i) + "\n";
  // Recognised wording wins over the exit code: "Usage limit reached" fails the turn even with
  // exit 0. Such text is trimmed, while the general error keeps the output as it came, after a
  // line with the exit code.
  std::vector<Case> cases = {
      {"", "0", "done", ""},
      {"boom\n", "3", "error", "The process ended abnormally (exit code: 3)\nboom\n"},
      {"  Error: Not logged in · Please run /login\n", "1", "failed", "Error: Not logged in · Please run /login"},
      {"Request failed: rate limit\n", "1", "transient", "Request failed: rate limit"},
      {"Usage limit reached\n", "0", "failed", "Usage limit reached"},
      {many, "2", "error", "The process ended abnormally (exit code: 2)\n" + last11},
  };
  fs::path err = dir / "stderr.txt";
  ::setenv("FAKE_CLAUDE_WAIT", "0", 1);
  ::unsetenv("FAKE_CLAUDE_SCRIPT");
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(err, c.stderr_text));
    ::setenv("FAKE_CLAUDE_STDERR", err.c_str(), 1);
    ::setenv("FAKE_CLAUDE_EXIT", c.exit.c_str(), 1);
    TurnOutcome outcome = run();
    EXPECT_FALSE(outcome.acted);
    if (c.kind == "done") {
      EXPECT_TRUE(outcome.done()) << c.stderr_text;
    } else if (c.kind == "error") {
      ASSERT_TRUE(outcome.error()) << c.stderr_text;
      EXPECT_EQ(outcome.error()->text, c.text);
    } else {
      ASSERT_TRUE(outcome.failed()) << c.stderr_text;
      EXPECT_EQ(outcome.failed()->text, c.text);
      EXPECT_EQ(outcome.failed()->transient, c.kind == "transient");
    }
  }
}

// The counterpart to the table above: once the agent has given its result, exit code 1 no longer
// turns the outcome into an error.
TEST_F(TurnTest, AResultCountsWhateverTheExitCode) {
  ::setenv("FAKE_CLAUDE_EXIT", "1", 1);
  TurnOutcome outcome = run();
  EXPECT_TRUE(outcome.done());
  EXPECT_TRUE(outcome.acted);
  EXPECT_EQ(read(fake_dir / "stdin-closed"), "closed\n");
}

TEST_F(TurnTest, StopRequestedWhileStartingEndsTheTree) {
  // operator[] creates the member's run entry before the turn exists. The turn must respect a stop
  // flag that is already set and not clear it at its start.
  runner::state_of(*state).runs.lock()->operator[]("t1/m1").stop = true;
  TurnOutcome outcome = run();
  ASSERT_TRUE(outcome.error());
  EXPECT_EQ(outcome.error()->text, "Stopped at the owner's request");
  EXPECT_FALSE(runner::state_of(*state).runs.lock()->operator[]("t1/m1").pid);
}

TEST_F(TurnTest, ProgramThatCannotStart) {
  facts_of(*state).config.lock()->settings.claude_path = (dir / "no-such-claude").string();
  TurnOutcome outcome = run();
  ASSERT_TRUE(outcome.error());
  EXPECT_EQ(outcome.error()->text, "Could not start " + (dir / "no-such-claude").string() +
                                       ": No such file or directory (the path can be set in Settings)");
  // Tells the caller that no process ever ran, as opposed to one that started and then ended
  // badly.
  EXPECT_EQ(outcome.error()->started, Started::no);
}

// Out of descriptors is a shortage that passes as other children end: the start is tried again
// until it goes, and no text sends the owner to a path setting.
TEST_F(TurnTest, AStartRefusedForWantOfDescriptorsIsTriedAgain) {
  const std::string claude = fakes + "/claude-fake";
  // EMFILE is the limit of this process and ENFILE that of the whole system; both have to be
  // treated as passing.
  for (int err : {EMFILE, ENFILE}) {
    auto launcher = std::make_shared<FakeLauncher>(FakeLauncher::Unmatched::run_for_real);
    // Refuses the first three starts; after that the launcher runs the real fake, so the turn can
    // still complete.
    launcher->refuse_spawn(claude, std::strerror(err), 3);
    facts_of(*state).launcher = launcher;
    TurnOutcome outcome = run();
    EXPECT_TRUE(outcome.done()) << std::strerror(err);
    size_t starts = 0;
    // Adds 1 for a matching program and 0 for others. Three refusals and one success make the 4
    // expected below; the launcher is new for each error, so the count starts at zero.
    for (const auto& call : launcher->spawns()) starts += call.program == claude;
    EXPECT_EQ(starts, 4u) << std::strerror(err);
  }
}

TEST_F(TurnTest, AnAcpAgentThatIsNotInstalledFailsClearlyWithoutStarting) {
  facts_of(*state).config.lock()->teams[0].agents[1].provider = config::Provider::acp;
  TurnOutcome outcome = run("m2");
  ASSERT_TRUE(outcome.error());
  EXPECT_EQ(outcome.error()->text,
            "This member's agent is not installed on this computer: install it on AI accounts & models → other agents "
            "from the ACP Registry");
}

// ---- the launch: fork bookkeeping and the crew environment -----------------------------------------

class CommandTest : public TurnTest {};

TEST_F(CommandTest, ForkBookkeepingKeepsTheLastFive) {
  {
    auto cfg = facts_of(*state).config.lock();
    auto& m = cfg->teams[0].agents[0];
    m.fork_next = true;
    // The list is already full with five, so the new id has to push out the oldest, "a".
    m.forked = {"a", "b", "c", "d", "e"};
  }
  // The lock above ends with its block, before this call changes the same member in the config.
  note_forked_session(*state, "t1", "m1", "s9");
  auto m = team_copy().agents[0];
  // The request to fork is used up once the new session is noted, so the flag must be cleared.
  EXPECT_FALSE(m.fork_next);
  EXPECT_EQ(m.forked, (std::vector<std::string>{"b", "c", "d", "e", "s9"}));
}

TEST_F(CommandTest, CrewEnvironment) {
  auto cfg_team = team_copy();
  // Changes the local copy only; crew_env is given the team as an argument, so the stored config
  // stays without this boss.
  cfg_team.boss_id = "m2";
  EnvPairs env = crew_env(*state, cfg_team, cfg_team.agents[0]);
  // The checks below go by position, so the order of the pairs matters as well as their number.
  ASSERT_EQ(env.size(), 7u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"MOLVANE_PORT", "4711"}));
  // A SHA-256 hash written in hex: 32 bytes make 64 characters.
  EXPECT_EQ(env[1].second.size(), 64u);
  EXPECT_EQ(env[4].second, "21");
  // This flag is "1" for m1 while m2 is the boss, and "0" for m2 itself.
  EXPECT_EQ(env[6].second, "1");
  EXPECT_EQ(crew_env(*state, cfg_team, cfg_team.agents[1])[6].second, "0");  // the boss itself
  // A boss id that matches nobody in the team counts as having no boss, so m1's flag falls back to
  // "0".
  cfg_team.boss_id = "gone";
  EXPECT_EQ(crew_env(*state, cfg_team, cfg_team.agents[0])[6].second, "0");
}

}  // namespace
}  // namespace molvane::runner::testing
