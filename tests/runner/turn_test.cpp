// One turn of the scripted fake Claude end to end (kick → worker → run_turn → reader → log), the
// turn's outcomes, and the command lines of the other providers.
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "agents/parse.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/launch.hpp"
#include "runner/log.hpp"
#include "runner/message.hpp"
#include "runner/runner_fixture.hpp"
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

std::map<std::string, std::string> env_map(const std::string& text) {
  std::map<std::string, std::string> out;
  for (auto& entry : nul_fields(text)) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

class TurnTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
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
    for (auto v : {"FAKE_CLAUDE_STDERR", "FAKE_CLAUDE_EXIT", "FAKE_CLAUDE_WAIT"}) ::unsetenv(v);
    *state->bridge_port.lock() = 4711;
    add_team(*state, "t1", {"m1", "m2"});
    auto cfg = state->config.lock();
    cfg->settings.claude_path = fakes + "/claude-fake";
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

  config::Team team_copy() { return state->config.lock()->teams[0]; }

  TurnOutcome run(const std::string& member = "m1", Resume resume = Resume::no) {
    config::Team team = team_copy();
    const config::Agent* m = config::find_member(team.agents, member);
    return run_turn(*state, team, *m, {}, {new_inbox(*state, "you", "Please run the tests", Wake::yes)}, "", resume);
  }

  std::vector<Json> log_of(const std::string& member) {
    std::vector<Json> out;
    for (auto& e : read_log_tail(state->logs_dir, "t1", 1000))
      if (e["agent"] == member) out.push_back(e);
    return out;
  }
  static std::vector<std::string> kinds_of(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e["kind"].get<std::string>());
    return out;
  }

  fs::path project;
  fs::path fake_dir;
};

TEST_F(TurnTest, OwnerMessageRunsOneClaudeTurnEndToEnd) {
  post_message(*state, "t1", "m1", new_inbox(*state, "you", "Please run the tests", Wake::yes));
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
          R"(,"context":4104,"cache_read":10700,"cache_write":500,"cache_ttl":300,"model":"claude-sonnet-4-5","ai":"claude"}})");
  EXPECT_EQ(events[10]["text"], "idle");
  EXPECT_EQ(events[10]["data"], Json::object({{"running", false}}));

  // The page's live text was closed; the member is idle with its session and to-dos kept.
  auto deltas = recorder.payloads("delta");
  ASSERT_FALSE(deltas.empty());
  EXPECT_EQ(dump_compact(deltas.back()), R"({"team":"t1","agent":"m1","kind":"end","text":""})");
  EXPECT_TRUE(member_idle(*state, "t1", "m1"));
  {
    auto runs = state->runs.lock();
    auto& run = (*runs)["t1/m1"];
    EXPECT_FALSE(run.pid);
    EXPECT_EQ(run.context, 4104u);
    EXPECT_EQ(run.todos.size(), 2u);
  }
  EXPECT_TRUE(state->live_stdin.lock()->empty());
  EXPECT_EQ(team_copy().agents[0].session_id, "sess-1");

  // What the fake saw: the command line…
  fs::path run_dir = dir / "run";
  std::vector<std::string> args = nul_fields(read(fake_dir / "args"));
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
  EXPECT_EQ(read(run_dir / "t1-m1-system.txt"), prompt["data"]["system"].get<std::string>());

  // …its environment (own process group, tool PATH, no secrets, the desk's Claude variables gone)…
  auto env = env_map(read(fake_dir / "env"));
  EXPECT_EQ(env["PATH"], cli_path(*state));
  EXPECT_EQ(env["CLAUDE_CODE_DISABLE_GIT_INSTRUCTIONS"], "1");
  EXPECT_EQ(env["MCP_TOOL_TIMEOUT"], "86400000");
  for (auto gone : {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "MOLVANE_TOKEN", "MOLVANE_TEAM", "ANTHROPIC_BASE_URL"})
    EXPECT_EQ(env.count(gone), 0u) << gone;
  EXPECT_EQ(read(fake_dir / "pgid"), read(fake_dir / "pid"));
  EXPECT_EQ(trim(read(fake_dir / "cwd")), project.string());

  // …its first input, one stream-JSON line, and the input closed after the result.
  EXPECT_EQ(read(fake_dir / "stdin"),
            R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"Please run the tests"}]}})"
            "\n");
  EXPECT_EQ(read(fake_dir / "stdin-closed"), "closed\n");

  // The MCP configuration: owner-only, with the member's token and the server's secret.
  struct stat st {};
  ASSERT_EQ(::stat((run_dir / "mcp-t1-m1.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json mcp = Json::parse(read(run_dir / "mcp-t1-m1.json"));
  std::string token = agent_token(state->bridge_token, "t1", "m1");
  EXPECT_EQ(token, hmac_sha256_hex(state->bridge_token, "crew/2:t1/2:m1"));
  Json expected_mcp = Json::parse(R"({"mcpServers":{"crew":{"command":"","args":["--mcp-bridge"],"env":{
      "MOLVANE_PORT":"4711","MOLVANE_TOKEN":"","MOLVANE_TEAM":"t1","MOLVANE_AGENT":"m1","MOLVANE_V":"21",
      "MOLVANE_LANG":"en","MOLVANE_MEMBER":"0","MOLVANE_UP_FRONT":"1"},"timeout":86400000},
      "files_box":{"command":"files-mcp","args":["--root","/"],"env":{"API_TOKEN":"s3cret"}}}})");
  expected_mcp["mcpServers"]["crew"]["command"] = state->exe_path.string();
  expected_mcp["mcpServers"]["crew"]["env"]["MOLVANE_TOKEN"] = token;
  EXPECT_EQ(mcp, expected_mcp);
  for (auto& a : args) {
    EXPECT_EQ(a.find(token), std::string::npos);
    EXPECT_EQ(a.find("s3cret"), std::string::npos);
  }
}

// An output line nested 100,000 deep is not JSON to the reader: it is skipped and the turn goes on.
TEST_F(TurnTest, DeeplyNestedOutputLinesAreSkipped) {
  std::string arrays = std::string(100000, '[') + std::string(100000, ']');
  fs::path script = dir / "deep.jsonl";
  std::string tool_call =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t9","name":"Bash","input":{"x":)" + arrays +
      "}}]}}";
  ASSERT_TRUE(write_file_atomic(script, arrays + "\n" + tool_call + "\n" + read(fakes + "/claude/conversation.jsonl")));
  ::setenv("FAKE_CLAUDE_SCRIPT", script.c_str(), 1);
  TurnOutcome outcome = run();
  EXPECT_TRUE(outcome.done());
  auto events = log_of("m1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "usage");
}

TEST_F(TurnTest, TheReaderSinkWritesTheMembersRunState) {
  agents::ReaderSink sink = turn_reader_sink(*state, "t1", "m1");
  EXPECT_EQ(sink.clock, state->clock);
  sink.count_tool_call();
  sink.set_model("claude-opus");
  agents::UsageTotals totals = sink.add_usage(0.5, 100, 7);
  EXPECT_EQ(totals.model, "claude-opus");
  EXPECT_EQ(dump_compact(totals.totals),
            R"({"cost_usd":0.5,"input_tokens":100,"output_tokens":7,"turns":1,"tool_calls":1})");
  EXPECT_EQ(sink.change_todos([](Json& todos) { todos.push_back("x"); }), Json::array({"x"}));
  EXPECT_EQ(state->runs.lock()->at("t1/m1").todos, Json::array({"x"}));

  EXPECT_EQ(sink.stop(), agents::TurnStop::none);
  (*state->runs.lock())["t1/m1"].stop = true;
  EXPECT_EQ(sink.stop(), agents::TurnStop::by_owner);
  state->closing = true;
  EXPECT_EQ(sink.stop(), agents::TurnStop::desk_closing);
  state->closing = false;

  sink.live("text", "hel");
  EXPECT_EQ(dump_compact(recorder.payloads("delta").back()),
            R"({"team":"t1","agent":"m1","kind":"text","text":"hel"})");

  // A session is kept only while the member runs the provider that reported it, and then saved.
  sink.remember_session(config::Provider::codex, "s-1", "");
  EXPECT_EQ(team_copy().agents[0].session_id, "");
  sink.remember_session(config::Provider::claude, "s-1", "acc");
  EXPECT_EQ(team_copy().agents[0].session_id, "s-1");
  EXPECT_EQ(team_copy().agents[0].session_account, "acc");
  EXPECT_NE(read(dir / "config.json").find("\"s-1\""), std::string::npos);
}

TEST_F(TurnTest, RateLimitRecordParksWithItsResetTime) {
  ::setenv("FAKE_CLAUDE_SCRIPT", (fakes + "/claude/rate-limited.jsonl").c_str(), 1);
  TurnOutcome outcome = run();
  ASSERT_TRUE(outcome.failed());
  EXPECT_EQ(outcome.failed()->text, "Claude: quota used up (five_hour)");
  EXPECT_EQ(outcome.failed()->resets_at, 4102444800000u);
  EXPECT_FALSE(outcome.failed()->transient);
  EXPECT_FALSE(outcome.acted);
  // A failed turn is not accounted and its synthetic text is not shown.
  EXPECT_EQ(kinds_of(log_of("m1")), (std::vector<std::string>{"prompt"}));
}

TEST_F(TurnTest, SignInFailureIsClassifiedAsSignIn) {
  ::setenv("FAKE_CLAUDE_SCRIPT", (fakes + "/claude/signed-out.jsonl").c_str(), 1);
  TurnOutcome outcome = run();
  ASSERT_TRUE(outcome.failed());
  EXPECT_EQ(outcome.failed()->text, "Invalid API key · Please run /login");
  EXPECT_FALSE(outcome.failed()->transient);
  EXPECT_EQ(agents::classify_agent_error(outcome.failed()->text), agents::FailureKind::sign_in);
}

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
  for (int i = 4; i <= 14; ++i) last11 += "line " + std::to_string(i) + "\n";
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

TEST_F(TurnTest, AResultCountsWhateverTheExitCode) {
  ::setenv("FAKE_CLAUDE_EXIT", "1", 1);
  TurnOutcome outcome = run();
  EXPECT_TRUE(outcome.done());
  EXPECT_TRUE(outcome.acted);
  EXPECT_EQ(read(fake_dir / "stdin-closed"), "closed\n");
}

TEST_F(TurnTest, StopRequestedWhileStartingEndsTheTree) {
  state->runs.lock()->operator[]("t1/m1").stop = true;
  TurnOutcome outcome = run();
  ASSERT_TRUE(outcome.error());
  EXPECT_EQ(outcome.error()->text, "Stopped at the owner's request");
  EXPECT_FALSE(state->runs.lock()->operator[]("t1/m1").pid);
}

TEST_F(TurnTest, ProgramThatCannotStart) {
  state->config.lock()->settings.claude_path = (dir / "no-such-claude").string();
  TurnOutcome outcome = run();
  ASSERT_TRUE(outcome.error());
  EXPECT_EQ(outcome.error()->text, "Could not start " + (dir / "no-such-claude").string() +
                                       ": No such file or directory (the path can be set in Project settings)");
}

TEST_F(TurnTest, AnAcpAgentThatIsNotInstalledFailsClearlyWithoutStarting) {
  state->config.lock()->teams[0].agents[1].provider = config::Provider::acp;
  TurnOutcome outcome = run("m2");
  ASSERT_TRUE(outcome.error());
  EXPECT_EQ(outcome.error()->text,
            "This member's agent is not installed on this computer: install it on AI accounts & models → other agents "
            "from the ACP Registry");
}

// ---- command lines ------------------------------------------------------------------------------

class CommandTest : public TurnTest {
 protected:
  LaunchInput input(const config::Agent& m, bool resume = false) {
    return LaunchInput{.team = team,
                       .member = m,
                       .settings = settings,
                       .cwd = project.string(),
                       .message = "MSG",
                       .instructions = "SYS",
                       .mcp = mcp,
                       .account = account,
                       .resume = resume};
  }
  config::Agent member() {
    config::Agent m = config::default_agent();
    m.id = "m1";
    m.name = "Ann";
    return m;
  }
  config::Team team = config::default_team();
  config::Settings settings;
  std::vector<config::McpServer> mcp;
  std::string account;
  EnvPairs crew = {{"MOLVANE_PORT", "1"}, {"MOLVANE_TOKEN", "tok-secret-77"}, {"MOLVANE_TEAM", "t1"}};
};

TEST_F(CommandTest, ClaudePermissionsModelEffortAndResume) {
  team.id = "t1";
  config::Agent m = member();
  auto args_of = [&](const config::Agent& a, bool resume = false) {
    auto cmd = claude_command(*state, input(a, resume), crew);
    EXPECT_TRUE(cmd.has_value());
    return cmd ? cmd->args : std::vector<std::string>{};
  };
  auto has = [](const std::vector<std::string>& args, std::string_view v) {
    return std::find(args.begin(), args.end(), v) != args.end();
  };
  auto after = [](const std::vector<std::string>& args, std::string_view flag) -> std::string {
    auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? "<none>" : *(it + 1);
  };
  settings.ask_permission = true;
  m.permission = "bypassPermissions";
  auto a = args_of(m);
  EXPECT_EQ(after(a, "--disallowedTools"),
            "SendMessage,TeamCreate,TeamDelete,AskUserQuestion,Workflow,ReportFindings,ListAgents");
  EXPECT_FALSE(has(a, "--permission-prompt-tool"));
  EXPECT_EQ(after(a, "--permission-mode"), "bypassPermissions");
  m.permission = "default";
  a = args_of(m);
  EXPECT_FALSE(has(a, "--permission-mode"));
  EXPECT_EQ(after(a, "--permission-prompt-tool"), "mcp__crew__approve");
  settings.ask_permission = false;
  EXPECT_FALSE(has(args_of(m), "--permission-prompt-tool"));

  m.model = "  opus ";
  m.effort = "high";
  a = args_of(m);
  EXPECT_EQ(after(a, "--model"), "opus");
  EXPECT_EQ(after(a, "--effort"), "high");

  // Through OpenRouter: the trimmed model everywhere, no effort.
  account = "openrouter";
  auto cmd = claude_command(*state, input(m), crew);
  ASSERT_TRUE(cmd);
  EXPECT_FALSE(has(cmd->args, "--effort"));
  std::map<std::string, std::string> env;
  for (auto& v : cmd->env) env[v.name] = v.value.value_or("<unset>");
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "https://openrouter.ai/api");
  EXPECT_EQ(env["ANTHROPIC_AUTH_TOKEN"], "");
  EXPECT_EQ(env["ANTHROPIC_API_KEY"], "");
  EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], (dir / "accounts" / "claude-openrouter").string());
  EXPECT_EQ(env["ANTHROPIC_SMALL_FAST_MODEL"], "opus");
  EXPECT_EQ(env["ANTHROPIC_DEFAULT_OPUS_MODEL"], "opus");
  account.clear();

  m.session_id = "s1";
  m.fork_next = true;
  m.isolated = true;
  team.cwd = "/proj";
  a = args_of(m, true);
  EXPECT_EQ(after(a, "--resume"), "s1");
  EXPECT_TRUE(has(a, "--fork-session"));
  EXPECT_EQ(after(a, "--add-dir"), "/proj");
  EXPECT_EQ(std::vector<std::string>(a.end() - 2, a.end()),
            (std::vector<std::string>{"--input-format", "stream-json"}));
}

// Two projects whose ids joined with "-" read alike never share a member's run files: each agent
// starts with its own instructions and its own project's token.
TEST_F(CommandTest, RunFilesOfLookAlikePairsStaySeparate) {
  auto after = [](const std::vector<std::string>& args, std::string_view flag) -> std::string {
    auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? "<none>" : *(it + 1);
  };
  struct Pair {
    std::string team, member;
  };
  const std::vector<std::vector<Pair>> groups = {
      {{"a-b", "c"}, {"a", "b-c"}},
      {{"a%2Db", "c"}, {"a-b", "c"}},
      {{"x.y", "z"}, {"x_y", "z"}},
  };
  for (const auto& group : groups) {
    std::set<std::string> system_files, mcp_files, records;
    for (const auto& p : group) {
      team.id = p.team;
      config::Agent m = member();
      m.id = p.member;
      auto in = input(m);
      in.instructions = "SYS of " + p.team + "/" + p.member;
      EnvPairs own = {{"MOLVANE_TOKEN", "tok-" + p.team + "/" + p.member}};
      auto cmd = claude_command(*state, in, own);
      ASSERT_TRUE(cmd) << p.team;
      system_files.insert(after(cmd->args, "--append-system-prompt-file"));
      mcp_files.insert(after(cmd->args, "--mcp-config"));
      auto record = instructions_record_path(dir, p.team, p.member);
      ASSERT_TRUE(record);
      records.insert(record->string());
    }
    for (const auto& p : group) {
      team.id = p.team;
      auto system_file = run_file(dir, p.team, p.member, RunFile::system_prompt);
      auto mcp_file = run_file(dir, p.team, p.member, RunFile::mcp_config);
      ASSERT_TRUE(system_file && mcp_file);
      EXPECT_TRUE(system_files.contains(system_file->string()));
      EXPECT_EQ(read(*system_file), "SYS of " + p.team + "/" + p.member);
      EXPECT_EQ(Json::parse(read(*mcp_file))["mcpServers"]["crew"]["env"]["MOLVANE_TOKEN"],
                "tok-" + p.team + "/" + p.member);
    }
    EXPECT_EQ(system_files.size(), group.size()) << group[0].team;
    EXPECT_EQ(mcp_files.size(), group.size()) << group[0].team;
    EXPECT_EQ(records.size(), group.size()) << group[0].team;
  }
  // Plain ids keep their plain names.
  EXPECT_EQ(run_file(dir, "t1", "m1", RunFile::mcp_config), dir / "run" / "mcp-t1-m1.json");
  EXPECT_EQ(run_file(dir, "a-b", "c", RunFile::system_prompt), dir / "run" / "a%2Db-c-system.txt");
  EXPECT_FALSE(run_file(dir, "..", "c", RunFile::system_prompt));
}

TEST_F(CommandTest, ForkBookkeepingKeepsTheLastFive) {
  {
    auto cfg = state->config.lock();
    auto& m = cfg->teams[0].agents[0];
    m.fork_next = true;
    m.forked = {"a", "b", "c", "d", "e"};
  }
  note_forked_session(*state, "t1", "m1", "s9");
  auto m = team_copy().agents[0];
  EXPECT_FALSE(m.fork_next);
  EXPECT_EQ(m.forked, (std::vector<std::string>{"b", "c", "d", "e", "s9"}));
}

TEST_F(CommandTest, Gemini) {
  config::Agent m = member();
  m.model = "gem-pro";
  m.effort = "high";
  m.permission = "commands";
  AgentCommand cmd = gemini_command(input(m), crew);
  EXPECT_EQ(cmd.args,
            (std::vector<std::string>{"--output-format", "stream-json", "--mode", "accept-edits", "--settings",
                                      R"x({"permissions":{"allow":["mcp(molvane-crew/*)","command(*)"]}})x", "--model",
                                      "gem-pro", "--input-format", "stream-json", "--print", ""}));
  EXPECT_EQ(cmd.first_input, R"({"event":"user","message":{"role":"user","content":"SYS\n\n---\n\nMSG"}})"
                             "\n");
  ASSERT_EQ(cmd.env.size(), 3u);
  EXPECT_EQ(cmd.env[1].name, "MOLVANE_TOKEN");
  m.permission = "plan";
  m.model = "";
  m.session_id = "c1";
  cmd = gemini_command(input(m, true), crew);
  EXPECT_EQ(cmd.args,
            (std::vector<std::string>{"--output-format", "stream-json", "--mode", "plan", "--settings",
                                      R"x({"permissions":{"allow":["mcp(molvane-crew/*)"]}})x", "--effort", "high",
                                      "--conversation", "c1", "--input-format", "stream-json", "--print", ""}));
  EXPECT_EQ(cmd.first_input, R"({"event":"user","message":{"role":"user","content":"MSG"}})"
                             "\n");
}

TEST_F(CommandTest, GeminiRegistersTheCrewServerOnce) {
  const std::string exe = state->exe_path.string();
  const std::string add = "gemini mcp add molvane-crew -- " + exe + " --mcp-bridge";
  struct Case {
    std::string name;
    std::optional<RunResult> listed;  // none: the list cannot run at all
    std::vector<std::string> runs;
  };
  std::vector<Case> cases = {
      {"registered",
       FakeLauncher::exited(0, "molvane-crew: " + exe + " --mcp-bridge (connected)\n"),
       {"gemini mcp list"}},
      {"another executable's entry",
       FakeLauncher::exited(0, "molvane-crew: /old/molvane --mcp-bridge\n"),
       {"gemini mcp list", add}},
      {"list fails", FakeLauncher::exited(1, "", "boom"), {"gemini mcp list", add}},
      {"gemini missing", std::nullopt, {"gemini mcp list", add}},
  };
  for (const auto& c : cases) {
    state = load();
    auto fake = std::make_shared<FakeLauncher>();
    if (c.listed) fake->on_run("gemini", {"mcp", "list"}, *c.listed);
    fake->on_run("gemini", {"mcp", "add"}, FakeLauncher::exited(0));
    state->launcher = fake;
    register_gemini_crew(*state, "gemini");
    register_gemini_crew(*state, "gemini");  // once per state
    EXPECT_EQ(fake->run_lines(), c.runs) << c.name;
    for (const auto& run : fake->runs()) {
      auto path = std::find_if(run.env.begin(), run.env.end(), [](const EnvVar& v) { return v.name == "PATH"; });
      EXPECT_TRUE(path != run.env.end() && path->value == cli_path(*state)) << c.name;
    }
  }
}

TEST_F(CommandTest, AGeminiRegistrationUnderWayHoldsNoOtherCallerBack) {
  auto fake = std::make_shared<FakeLauncher>();
  std::promise<void> listing, release;
  auto released = release.get_future().share();
  fake->on_run("gemini", {"mcp", "list"}, [&listing, released](const RunOptions&) {
    listing.set_value();
    released.wait();  // the first caller's run is under way until the test lets it end
    return FakeLauncher::exited(0);
  });
  fake->on_run("gemini", {"mcp", "add"}, FakeLauncher::exited(0));
  state->launcher = fake;
  std::thread first([&] { register_gemini_crew(*state, "gemini"); });
  listing.get_future().wait();
  register_gemini_crew(*state, "gemini");  // returns at once, running nothing
  EXPECT_EQ(fake->run_lines(), (std::vector<std::string>{"gemini mcp list"}));
  release.set_value();
  first.join();
  EXPECT_EQ(fake->runs().size(), 2u);
}

TEST_F(CommandTest, CodexKeepsSecretsOffTheCommandLine) {
  config::Agent m = member();
  m.effort = "high";
  settings.codex_path = "codex";
  mcp = {
      config::McpServer{.id = "a",
                        .name = "A",
                        .command = "a-mcp",
                        .args = {"x"},
                        .env = {{"API_TOKEN", "one"}, {"PATH", "/p"}},
                        .url = ""},
      config::McpServer{
          .id = "b", .name = "B", .command = "b-mcp", .args = {}, .env = {{"API_TOKEN", "two"}}, .url = ""},
      config::McpServer{.id = "c", .name = "C", .command = "", .args = {}, .env = {{"K", "v"}}, .url = "http://h/mcp"}};
  CodexCommand out = codex_command("/bin/molvane", input(m), crew, {.accepts_env_vars = true, .app_server = false});
  const auto& a = out.command.args;
  std::vector<std::string> expected = {"exec",
                                       "--json",
                                       "--skip-git-repo-check",
                                       "-C",
                                       project.string(),
                                       "-s",
                                       "workspace-write",
                                       "-c",
                                       "model_reasoning_effort=\"high\"",
                                       "-c",
                                       "approval_policy=\"never\"",
                                       "-c",
                                       "tool_output_token_limit=10000",
                                       "-c",
                                       "mcp_servers.crew.command=\"/bin/molvane\"",
                                       "-c",
                                       "mcp_servers.crew.args=[\"--mcp-bridge\"]",
                                       "-c",
                                       "mcp_servers.crew.env={MOLVANE_PORT=\"1\", MOLVANE_TEAM=\"t1\"}",
                                       "-c",
                                       "mcp_servers.crew.env_vars=[\"MOLVANE_TOKEN\"]",
                                       "-c",
                                       "mcp_servers.crew.tool_timeout_sec=86400",
                                       "-c",
                                       "mcp_servers.crew.default_tools_approval_mode=\"approve\"",
                                       "-c",
                                       "mcp_servers.A.default_tools_approval_mode=\"approve\"",
                                       "-c",
                                       "mcp_servers.A.command=\"a-mcp\"",
                                       "-c",
                                       "mcp_servers.A.args=[\"x\"]",
                                       "-c",
                                       "mcp_servers.A.env_vars=[\"API_TOKEN\"]",
                                       "-c",
                                       "mcp_servers.B.default_tools_approval_mode=\"approve\"",
                                       "-c",
                                       "mcp_servers.B.command=\"b-mcp\"",
                                       "-c",
                                       "mcp_servers.C.default_tools_approval_mode=\"approve\"",
                                       "-c",
                                       "mcp_servers.C.url=\"http://h/mcp\"",
                                       "-"};
  EXPECT_EQ(a, expected);
  EXPECT_EQ(out.withheld, (std::vector<std::string>{"A: PATH", "B: API_TOKEN"}));
  ASSERT_EQ(out.command.env.size(), 2u);
  EXPECT_EQ(out.command.env[0].name, "MOLVANE_TOKEN");
  EXPECT_EQ(out.command.env[1].name, "API_TOKEN");
  EXPECT_EQ(out.command.env[1].value, "one");
  EXPECT_EQ(out.command.first_input, "SYS\n\n---\n\nMSG");

  // Resumed through the codex-turn client: the Codex command line travels in the environment.
  m.session_id = "th1";
  out = codex_command("/bin/molvane", input(m, true), crew, {.accepts_env_vars = false, .app_server = true});
  EXPECT_EQ(out.command.program, "/bin/molvane");
  EXPECT_EQ(out.command.args, (std::vector<std::string>{"--codex-turn"}));
  EXPECT_EQ(out.command.first_input, "MSG");
  Json codex_args = Json::parse(out.command.env[0].value.value());
  EXPECT_EQ(out.command.env[0].name, "MOLVANE_CODEX_ARGS");
  EXPECT_EQ(codex_args[0], "codex");
  EXPECT_EQ(codex_args[1], "exec");
  EXPECT_EQ(codex_args[codex_args.size() - 3], "resume");
  EXPECT_EQ(codex_args[codex_args.size() - 2], "th1");
  EXPECT_EQ(dump_compact(codex_args).find("tok-secret-77"), std::string::npos);
  EXPECT_EQ(dump_compact(codex_args).find("one"), std::string::npos);
}

TEST_F(CommandTest, OpenCodeAndAcpAgents) {
  config::Agent m = member();
  AgentCommand cmd = opencode_command(input(m), crew, "{\"cfg\":1}", "  ");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"acp"}));
  ASSERT_EQ(cmd.env.size(), 4u);
  EXPECT_EQ(cmd.env[0].name, "OPENCODE_CONFIG_CONTENT");
  EXPECT_EQ(cmd.env[1].name, "MOLVANE_PORT");
  m.provider = config::Provider::acp;
  m.acp = "goose";
  EXPECT_FALSE(acp_command(input(m), crew));
  settings.acp_agents.push_back({.id = "goose",
                                 .name = "Goose",
                                 .version = "1",
                                 .command = "npx",
                                 .args = {"goose", "acp"},
                                 .env = {{"A", "1"}},
                                 .website = ""});
  auto acp = acp_command(input(m), crew);
  ASSERT_TRUE(acp);
  EXPECT_EQ(acp->program, "npx");
  EXPECT_EQ(acp->args, (std::vector<std::string>{"goose", "acp"}));
  EXPECT_EQ(acp->env[0].name, "A");
  EXPECT_EQ(acp->env[1].name, "MOLVANE_PORT");
}

TEST_F(CommandTest, CrewEnvironment) {
  auto cfg_team = team_copy();
  cfg_team.boss_id = "m2";
  EnvPairs env = crew_env(*state, cfg_team, cfg_team.agents[0]);
  ASSERT_EQ(env.size(), 7u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"MOLVANE_PORT", "4711"}));
  EXPECT_EQ(env[1].second.size(), 64u);
  EXPECT_EQ(env[4].second, "21");
  EXPECT_EQ(env[6].second, "1");
  EXPECT_EQ(crew_env(*state, cfg_team, cfg_team.agents[1])[6].second, "0");  // the boss itself
  cfg_team.boss_id = "gone";
  EXPECT_EQ(crew_env(*state, cfg_team, cfg_team.agents[0])[6].second, "0");
  EXPECT_EQ(mcp_server_key("files box/é"), "files_box__");
  EXPECT_EQ(mcp_server_key(""), "mcp");
}

}  // namespace
}  // namespace molvane::runner::testing
