// A Codex member's turns end to end: the runner starts `molvane --codex-turn`, which hands the turn
// to a real bridge; the bridge runs it in the member's kept app server (the scripted fake) and the
// runner reads the streamed exec lines. Also Codex run directly, the fallback when the app server
// cannot start, steering and stopping a running turn.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "agents/codex/app_server.hpp"
#include "app/state.hpp"
#include "bridge/bridge.hpp"
#include "bridge/listener.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/codex.hpp"
#include "runner/launch.hpp"
#include "runner/log.hpp"
#include "runner/runner_fixture.hpp"
#include "runner/status.hpp"
#include "runner/stop.hpp"
#include "runner/teammates.hpp"
#include "runner/worker.hpp"
#include "support/eventually.hpp"

namespace molvane::runner::testing {
namespace {

const std::string fakes = std::string(MOLVANE_SOURCE_DIR) + "/tests/fakes";

// Turns here cross process borders. A test posts a message, the worker starts the program at
// `exe_path`, and that reaches the bridge set up here, whose callbacks lead back into the runner
// working on the same state. Codex itself is a script that leaves its arguments, environment,
// input and starts as files in `fake_dir`, which the tests read back.
class CodexTurnTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    seams->turn_runner = member_worker;
    keep_codex_servers(*seams);
    app::testing::add_rows(*state, codex_command_rows());
    // The settings for the fake go through this process's environment, which child processes
    // inherit. `FAKE_CODEX_TOTALS` holds one input,output pair per turn, as running totals:
    // 1200,300 after the first and 2000,450 after the second.
    fake_dir = dir / "fake";
    ::setenv("FAKE_CODEX_DIR", fake_dir.c_str(), 1);
    ::setenv("FAKE_CODEX_SERVER", "1", 1);
    ::setenv("FAKE_CODEX_TOTALS", "1200,300;2000,450", 1);
    // `setenv` lasts for the whole process, so a mode set by an earlier test would otherwise carry
    // over into this one.
    for (auto v : {"FAKE_CODEX_MODE", "FAKE_CODEX_SCRIPT"}) ::unsetenv(v);
    facts_of(*state).exe_path = MOLVANE_BINARY;
    fs::create_directories(dir / "project");
    add_team(*state, "t1", {"m1"});
    {
      // The guard holds the config until the closing brace. The block ends before the bridge
      // starts serving, as the callbacks below lock the same config.
      auto cfg = facts_of(*state).config.lock();
      cfg->settings.codex_path = fakes + "/codex-exec-fake";
      auto& team = cfg->teams[0];
      team.cwd = (dir / "project").string();
      team.agents[0].provider = config::Provider::codex;
      team.agents[0].mcp = {"srv1"};
      // The member refers to this entry by its id, `srv1`, while Codex's own settings use the
      // name, as in `mcp_servers.files`. The environment value is the secret the first test looks
      // for on the command line.
      cfg->mcp_servers.push_back(config::McpServer{.id = "srv1",
                                                   .name = "files",
                                                   .command = "files-mcp",
                                                   .args = {},
                                                   .env = {{"API_TOKEN", "s3cret"}},
                                                   .url = ""});
    }
    bridge::BridgeServices b;
    b.bridge_token = facts_of(*state).bridge_token;
    b.file_token = facts_of(*state).file_token;
    // The callbacks capture a plain pointer, so the state has to outlive every request the bridge
    // still answers; `TearDown` therefore stops the listener first.
    auto* s = state.get();
    // `t` points into the locked config, so the member is looked up while `cfg` is still held. An
    // unknown team and an unknown member both give false.
    b.is_member = [s](std::string_view team, std::string_view agent) {
      auto cfg = s->config.lock();
      const config::Team* t = config::find_team(cfg->teams, team);
      return t && config::find_member(t->agents, agent);
    };
    // Gives the arguments, environment and path the runner prepared for the turn now running. With
    // no running turn for this member there is nothing to hand over, and the result is empty.
    b.prepared_codex_turn = [s](std::string_view team,
                                std::string_view agent) -> std::optional<bridge::PreparedCodexTurn> {
      auto turn = running_codex_turn(*s, team, agent);
      if (!turn) return std::nullopt;
      return bridge::PreparedCodexTurn{turn->args, turn->env, turn->path};
    };
    b.codex_turn_worker = [s](const bridge::CodexTurn& t, bridge::ChunkSender& out) { codex_turn_worker(*s, t, out); };
    bridge = std::make_unique<bridge::Bridge>(std::move(b));
    // The order matters: bind, attach the bridge, start, then publish the port. No test body runs
    // before the port is stored, so a turn finds a bridge that already answers.
    listener = std::move(*bridge::Listener::bind_loopback());
    bridge->serve(*listener);
    ASSERT_TRUE(listener->start());
    *facts_of(*state).bridge_port.lock() = listener->port();
  }
  // Stops from the outside in: first the listener, so no further turn is handed over, then the
  // kept servers while the state they belong to is still there, and the base fixture last.
  void TearDown() override {
    listener->stop();
    stop_codex_servers(*state);
    RunnerTest::TearDown();
  }

  // Runs one whole turn on the calling thread: the message wakes the member, and `run_spawned`
  // returns once the worker is done, so the log can be read right after. Tests that must act
  // during a turn call `run_spawned` on a thread of their own instead.
  void owner_turn(const std::string& text = "Please fix it") {
    post_message(*state, "t1", "m1", new_inbox(*state, "you", text, Wake::yes));
    run_spawned(ThreadKind::worker);
  }
  std::vector<Json> log() { return read_log_tail(facts_of(*state).logs_dir, "t1", 1000); }
  std::vector<Json> of_kind(const std::string& kind) {
    std::vector<Json> out;
    for (auto& e : log())
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }
  // The messages the fake server was sent, one JSON object per line and in order of arrival. Lines
  // that do not begin with a brace are skipped.
  std::vector<Json> received() {
    std::vector<Json> out;
    for (auto& l : split(read(fake_dir / "received"), '\n'))
      if (!l.empty() && l[0] == '{') out.push_back(Json::parse(l));
    return out;
  }
  // The fake adds a line with its pid at each start, so the number of lines is the number of
  // starts. Trimming drops the last newline, which would otherwise count as one more line; a file
  // not yet written means zero.
  size_t server_starts() {
    auto text = read_file(fake_dir / "starts");
    return text ? split(trim(*text), '\n').size() : 0;
  }

  fs::path fake_dir;
  std::unique_ptr<bridge::Bridge> bridge;
  std::unique_ptr<bridge::Listener> listener;
};

TEST_F(CodexTurnTest, TurnsRunInTheKeptAppServerAndCountTheirOwnTokens) {
  owner_turn();
  std::vector<std::string> kinds;
  for (auto& e : log()) kinds.push_back(e["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"status", "prompt", "tool", "tool_result", "text", "usage", "status"}));
  auto events = log();
  EXPECT_EQ(events[0]["text"], "running");
  EXPECT_EQ(events[1]["data"]["provider"], "codex");
  EXPECT_EQ(events[2]["text"], "shell");
  EXPECT_EQ(events[3]["data"], (Json{{"id", "c1"}, {"error", true}, {"exit_code", -1}}));
  EXPECT_TRUE(starts_with(events[4]["text"].get<std::string>(), "Done: ")) << events[4];
  EXPECT_EQ(events[5]["data"]["turn"]["input"], 1200);
  EXPECT_EQ(events[5]["data"]["turn"]["output"], 300);
  EXPECT_EQ(events[5]["data"]["turn"]["ai"], "codex");
  EXPECT_EQ(events[5]["data"]["turn"]["context"], 700);
  EXPECT_EQ(events[6]["text"], "idle");
  std::vector<Json> streamed;
  // What was sent out live as `event` has to match the stored log, entry for entry and in the same
  // order.
  for (auto& e : recorder.payloads("event")) streamed.push_back(e);
  EXPECT_EQ(streamed, events);
  EXPECT_EQ(facts_of(*state).config.lock()->teams[0].agents[0].session_id, "t");

  // The next turn resumes the thread in the same server and counts only the growth.
  owner_turn("And the rest");
  auto usage = of_kind("usage");
  ASSERT_EQ(usage.size(), 2u);
  // The fake reports totals for the whole thread, so this turn's share is the difference: 2000 -
  // 1200 = 800 in and 450 - 300 = 150 out. `input_tokens` beside it keeps the total.
  EXPECT_EQ(usage[1]["data"]["turn"]["input"], 800);
  EXPECT_EQ(usage[1]["data"]["turn"]["output"], 150);
  EXPECT_EQ(usage[1]["data"]["input_tokens"], 2000);
  EXPECT_EQ(server_starts(), 1u);
  // The record is keyed by team and member and holds the thread id with its last totals, not the
  // growth.
  EXPECT_EQ(read(dir / "run" / "codex-usage.json"), R"({"t1/m1":["t",2000,450]})");
  // Resuming the thread the server has loaded sends no thread/resume.
  for (auto& m : received()) EXPECT_NE(m.value("method", ""), "thread/resume");

  // No token or MCP secret on the server's command line; both in its environment.
  std::string token = agent_token(facts_of(*state).bridge_token, "t1", "m1");
  std::string args = read(fake_dir / "args");
  EXPECT_EQ(args.find(token), std::string::npos);
  EXPECT_EQ(args.find("s3cret"), std::string::npos);
  std::string env = read(fake_dir / "env");
  EXPECT_NE(env.find("MOLVANE_TOKEN=" + token), std::string::npos);
  EXPECT_NE(env.find("API_TOKEN=s3cret"), std::string::npos);
  // The command line carries just the variable's name; the value travels in the environment
  // checked above.
  EXPECT_NE(args.find("mcp_servers.files.env_vars=[\"API_TOKEN\"]"), std::string::npos);
}

TEST_F(CodexTurnTest, AModelChangeKeepsTheServerAndASandboxChangeRestartsIt) {
  owner_turn();
  // The lock is a temporary that ends with this statement, so the turn that follows can take the
  // config itself.
  facts_of(*state).config.lock()->teams[0].agents[0].model = "gpt-5-mini";
  owner_turn();
  EXPECT_EQ(server_starts(), 1u);
  facts_of(*state).config.lock()->teams[0].agents[0].permission = "read-only";
  owner_turn();
  // The count runs over all three turns: still 1 after the model change, 2 once the permission
  // differs.
  EXPECT_EQ(server_starts(), 2u);
}

TEST_F(CodexTurnTest, AnAppServerThatCannotStartFallsBackToExecAndSaysSoOnce) {
  ::setenv("FAKE_CODEX_MODE", "fail-handshake", 1);
  owner_turn();
  auto infos = of_kind("info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(
      starts_with(infos[0]["text"].get<std::string>(), "The installed Codex cannot be kept open between turns"));
  EXPECT_EQ(infos[0]["data"], (Json{{"codex_exec", "unsupported client"}}));
  auto texts = of_kind("text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]["text"], "exec answer");
  // Codex ran directly with the command line the runner made, the prompt on its input.
  EXPECT_NE(read(fake_dir / "exec-args").find(std::string("exec\0--json", 11)), std::string::npos);
  // The fake stores arguments separated by zero bytes. The text searched for above therefore needs
  // its length given, 4 + 1 + 6 = 11, or it would end after `exec`.
  EXPECT_NE(read(fake_dir / "exec-stdin").find("Please fix it"), std::string::npos);

  // Later turns run Codex directly at once, without a word.
  fs::remove(fake_dir / "exec-args");
  owner_turn();
  EXPECT_EQ(of_kind("info").size(), 1u);
  // The one start is the failed handshake of the first turn; a second would mean the app server
  // had been tried again.
  EXPECT_EQ(server_starts(), 1u);
  EXPECT_EQ(read(fake_dir / "exec-args").find("--codex-turn"), std::string::npos);
  EXPECT_EQ(of_kind("text").size(), 2u);
}

TEST_F(CodexTurnTest, CodexRunDirectlyIsReadTheSameWay) {
  // With this setting the app server is not tried at all, so there is neither a start nor an
  // `info` entry about a fallback.
  facts_of(*state).config.lock()->settings.codex_exec = true;
  owner_turn();
  std::vector<std::string> kinds;
  for (auto& e : log()) kinds.push_back(e["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"status", "prompt", "text", "usage", "status"}));
  EXPECT_EQ(of_kind("usage")[0]["data"]["turn"]["input"], 100);
  EXPECT_EQ(server_starts(), 0u);
  std::string token = agent_token(facts_of(*state).bridge_token, "t1", "m1");
  EXPECT_EQ(read(fake_dir / "exec-args").find(token), std::string::npos);
  EXPECT_NE(read(fake_dir / "exec-env").find("MOLVANE_TOKEN=" + token), std::string::npos);
  // The direct run reports a thread id of its own, `t-exec`, where the app server's is `t`.
  EXPECT_EQ(facts_of(*state).config.lock()->teams[0].agents[0].session_id, "t-exec");
}

TEST_F(CodexTurnTest, SteeringAndStoppingReachARunningTurn) {
  // Idle: nothing to steer, nothing logged.
  auto idle = call(*state, "steer", Json{{"team", "t1"}, {"agent", "m1"}, {"text", "hello"}});
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, Json(false));
  EXPECT_TRUE(log().empty());

  ::setenv("FAKE_CODEX_MODE", "hold", 1);
  post_message(*state, "t1", "m1", new_inbox(*state, "you", "Start", Wake::yes));
  // The held turn keeps `run_spawned` busy, so it gets its own thread while this one steers. The
  // loop below waits until the turn is registered; steering earlier would give false, as in the
  // idle case above.
  std::thread worker([&] { run_spawned(ThreadKind::worker); });
  while (!agents::running_turn(*seams->codex, "t1/m1")) std::this_thread::yield();
  auto steered = call(*state, "steer", Json{{"team", "t1"}, {"agent", "m1"}, {"text", "  also this  "}});
  ASSERT_TRUE(steered);
  EXPECT_EQ(*steered, Json(true));
  worker.join();
  auto users = of_kind("user");
  ASSERT_EQ(users.size(), 1u);
  // The log keeps the owner's words, with the blanks around them trimmed. The sentence put before
  // them, checked below, is seen by Codex alone.
  EXPECT_EQ(users[0]["text"], "also this");
  EXPECT_EQ(users[0]["data"], (Json{{"to", "m1"}, {"steer", true}}));
  EXPECT_TRUE(
      starts_with(of_kind("text").back()["text"].get<std::string>(),
                  "Done: The owner adds this while you work: read it and adjust the work in progress\n\nalso this"));

  // Stopping writes exactly one turn/interrupt with its fixed id.
  post_message(*state, "t1", "m1", new_inbox(*state, "you", "Again", Wake::yes));
  std::thread second([&] { run_spawned(ThreadKind::worker); });
  while (!agents::running_turn(*seams->codex, "t1/m1")) std::this_thread::yield();
  stop_member(*state, "t1", "m1");
  second.join();
  // `received()` covers both turns, so a count of one also shows that the steered turn was not
  // interrupted.
  int interrupts = 0;
  for (auto& m : received())
    if (m.value("method", "") == "turn/interrupt") {
      ++interrupts;
      EXPECT_EQ(m["id"], 4000000001ULL);
    }
  EXPECT_EQ(interrupts, 1);
  EXPECT_TRUE(member_idle(*state, "t1", "m1"));
}

// Whether any process of the group is still alive (a zombie awaiting its reaper counts as ended).
bool group_alive(pid_t group) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto stat = read_file(entry.path() / "stat");
    // A process can end between the listing and the read, and many entries of `/proc` are not
    // processes; both are passed over.
    if (!stat) continue;
    // The second field is the program's name in parentheses, which may itself hold blanks and
    // parentheses. Reading starts after the last one: in `12 (a) b) S 1 12` that leaves state S,
    // parent 1 and group 12.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z') return true;
  }
  return false;
}

// Polls up to a minute: the bound only ends a failing test.
template <typename F>
bool within_a_minute(F&& done) {
  return molvane::testing::eventually(std::forward<F>(done), std::chrono::minutes(1));
}

// A member stopped while its turn runs a command: nothing the turn started keeps running. The
// server cleans the turn's terminals; when that leaves something running, the desk ends the whole
// server and starts it again on the same conversation.
TEST_F(CodexTurnTest, StoppingEndsWhatTheTurnStarted) {
  // One way for the stop to go: the fake's mode, the server starts expected by the end, and
  // whether the conversation is resumed afterwards.
  struct Case {
    const char* mode;
    size_t starts;
    bool resumed;
  };
  // In the first case cleaning the terminals is enough and the same server stays, 1 start. In the
  // second the command survives the cleaning, so the server is replaced, 2 starts, and resumes the
  // thread.
  const Case cases[] = {{"command", 1, false}, {"command-stuck", 2, true}};
  ::setenv("FAKE_CODEX_COMMAND", "sleep 40; echo done > finished.txt", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ::setenv("FAKE_CODEX_MODE", c.mode, 1);
    post_message(*state, "t1", "m1", new_inbox(*state, "you", "Run it", Wake::yes));
    std::thread worker([&] { run_spawned(ThreadKind::worker); });
    // However the case ends, the member is stopped and its turn's thread joined.
    struct Ender {
      // Declared after `worker`, so it is destroyed first. A failing `ASSERT_TRUE` returns from
      // the test, and destroying a `std::thread` that is still joinable would terminate the
      // program.
      std::function<void()> end;
      ~Ender() { end(); }
    } ender{[&] {
      // On the normal path the body has already joined the thread, and nothing is left to do.
      if (!worker.joinable()) return;
      stop_member(*state, "t1", "m1");
      worker.join();
    }};
    // The fake writes the pid after creating the file: only a whole line is read.
    ASSERT_TRUE(within_a_minute([&] {
      return agents::running_turn(*seams->codex, "t1/m1") && read(fake_dir / "command-pid").ends_with('\n');
    }));
    // The pid serves as the group id too. Seeing the group alive before the stop proves that its
    // later absence is an ending, not a group that never existed.
    const pid_t command = std::stoi(read(fake_dir / "command-pid"));
    ASSERT_TRUE(group_alive(command));
    stop_member(*state, "t1", "m1");
    worker.join();
    EXPECT_TRUE(member_idle(*state, "t1", "m1"));

    EXPECT_TRUE(within_a_minute([&] { return !group_alive(command); })) << "the turn's command outlived the stop";
    EXPECT_FALSE(fs::exists(fake_dir / "finished.txt"));
    // Resumed on the conversation after the cleaning, by a server started again.
    auto resumed = [&] {
      // A resume counts only after the cleaning, and it must name thread `t`. Without one the
      // answer is false, which is what the first case expects.
      bool cleaned = false;
      for (auto& m : received()) {
        cleaned = cleaned || m.value("method", "") == "thread/backgroundTerminals/clean";
        if (cleaned && m.value("method", "") == "thread/resume") return m["params"]["threadId"] == "t";
      }
      return false;
    };
    EXPECT_TRUE(within_a_minute([&] { return server_starts() == c.starts && resumed() == c.resumed; }))
        << server_starts() << read(fake_dir / "received");
    int cleans = 0;
    for (auto& m : received()) cleans += m.value("method", "") == "thread/backgroundTerminals/clean";
    // Replacing the server does not repeat the cleaning, so both cases expect one.
    EXPECT_EQ(cleans, 1);

    // The next case starts from a fresh server and record.
    stop_codex_servers(*state);
    ASSERT_TRUE(within_a_minute([&] {
      // `kill` with signal 0 sends nothing and just tells whether the pid exists. A zombie still
      // passes that test, so the group is checked as well.
      for (auto& l : split(trim(read_file(fake_dir / "starts").value_or("")), '\n'))
        if (!l.empty() && ::kill(std::stoi(l), 0) == 0 && group_alive(std::stoi(l))) return false;
      return true;
    }));
    // Removed only once the servers are gone, as a living one could still write here. The next
    // case then counts its starts from zero.
    fs::remove_all(fake_dir);
  }
  ::unsetenv("FAKE_CODEX_COMMAND");
}

}  // namespace
}  // namespace molvane::runner::testing

namespace molvane::runner::testing {
namespace {

// Needs no bridge or fake Codex, since the notice is written straight to the team's log without
// running a turn.
class CodexNoticeTest : public RunnerTest {};

TEST_F(CodexNoticeTest, VariablesLeftOutAreToldOncePerProjectAndList) {
  apply_lang("en");
  keep_codex_servers(*seams);
  tell_withheld_once(*state, "t1", "m1", {"crew: MOLVANE_TOKEN", "files: API_TOKEN"});
  // Another member of the same team with the same list adds nothing, and neither does the empty
  // list after it, so one entry remains from three calls.
  tell_withheld_once(*state, "t1", "m2", {"crew: MOLVANE_TOKEN", "files: API_TOKEN"});
  tell_withheld_once(*state, "t1", "m1", {});
  auto events = read_log_tail(facts_of(*state).logs_dir, "t1", 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "info");
  EXPECT_EQ(events[0]["text"],
            "The installed Codex cannot take tool secrets through env_vars, so these were left out: crew: "
            "MOLVANE_TOKEN, files: API_TOKEN (update Codex to use these tools)");
  // The text joins the names into one sentence, while the data keeps them as separate entries.
  EXPECT_EQ(events[0]["data"]["withheld"].size(), 2u);
}

}  // namespace
}  // namespace molvane::runner::testing
