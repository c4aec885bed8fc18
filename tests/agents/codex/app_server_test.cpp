// One Codex turn through a kept app server, against the scripted fake server: the exec-dialect
// lines, reuse and restart of the server, the handshake's failures, a server that hangs or crashes,
// approvals declined, steering and the interrupt when the client is gone. The item table too.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <limits>

#include "agents/codex/app_server.hpp"
#include "agents/temp_dir.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "support/manual_clock.hpp"

using namespace molvane;
using namespace molvane::agents;
namespace fs = std::filesystem;

namespace {

// The program that the tests launch as codex, and also the name under which a failed handshake is
// remembered.
const std::string fake = std::string(MOLVANE_SOURCE_DIR) + "/tests/fakes/codex-app-server-fake";

// Signal 0 sends nothing and only checks that the process exists. A process that has ended but has
// not been waited for still exists, so a false answer means it was ended and reaped.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Puts a NUL after each part, the last included, which is the form in which the fake server writes
// down its arguments.
std::string nul_joined(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p + '\0';
  return out;
}

// Runs turns against the fake server, which writes what it was started with and what it was sent
// into files in dir. The kept servers live as long as the fixture, so successive runs can reuse
// one. Time for the turns comes from the manual clock, so deadlines and idle times pass only when
// a test moves it.
class AppServerTurnTest : public ::testing::Test {
 protected:
  // The modes are set in this process's own environment, so one left by an earlier test would
  // change the server of the next.
  void SetUp() override {
    dir = molvane::agents::testing::make_temp_dir();
    for (auto v : {"FAKE_CODEX_MODE", "FAKE_CODEX_TOTALS", "FAKE_CODEX_BANNER", "FAKE_CODEX_THREAD"}) ::unsetenv(v);
  }
  void TearDown() override {
    // The servers go first, because they write into the directory that is removed next.
    stop_kept_processes(servers);
    fs::remove_all(dir);
  }

  // Builds the exec command line that the turn is translated from. Extra arguments go before the
  // closing "-", and the prompt is handed over separately.
  AppServerTurn request(std::vector<std::string> extra = {}) {
    std::vector<std::string> command = {fake, "exec", "--json", "-C", dir.string(), "-s", "workspace-write"};
    command.insert(command.end(), extra.begin(), extra.end());
    command.push_back("-");
    return {"t/m",
            command,
            {{"FAKE_CODEX_DIR", dir.string()}, {"MOLVANE_TOKEN", "secret-token"}},
            "/usr/bin:/bin",
            "Do it"};
  }
  AppServerOutcome run(const AppServerTurn& turn) {
    {
      // Locked only while the list is emptied. Holding the lock during the turn would block the
      // callback, which takes the same mutex.
      std::lock_guard g(mutex);
      lines.clear();
    }
    return run_app_server_turn(servers, world, turn, [this](const Json& line) {
      std::lock_guard g(mutex);
      // Recorded before the answer is given, so a line that the client refuses still shows in
      // lines.
      lines.push_back(dump_compact(line));
      if (accept_lines == 0) return false;
      if (accept_lines > 0) --accept_lines;
      return true;
    });
  }
  // Runs the turn on a thread and, once `from_line` lines were sent, moves the clock on until the
  // turn gives up on a server that never answers.
  AppServerOutcome run_past_deadlines(const AppServerTurn& turn, size_t from_line) {
    // Runs on its own thread because run blocks until the turn is over, while this thread moves
    // the clock. After the awaited lines, each 20 ms of real time without an outcome adds 61
    // seconds to the clock.
    auto done = std::async(std::launch::async, [&] { return run(turn); });
    // Waits until the turn has come far enough, so that the deadline passed is the one under test.
    // With from_line 0 it goes on at once.
    for (;;) {
      {
        std::lock_guard g(mutex);
        if (lines.size() >= from_line) break;
      }
      std::this_thread::yield();
    }
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) clock.advance(61'000);
    return done.get();
  }
  // The messages the server was sent, in order and across restarts within a test. No file yet
  // means none.
  std::vector<Json> received() {
    std::vector<Json> out;
    auto text = read_file(dir / "received");
    if (!text) return out;
    for (auto& l : split(*text, '\n'))
      if (!l.empty()) out.push_back(Json::parse(l));
    return out;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    // A message without a method is the client's answer to a request the server made.
    for (auto& m : received()) out.push_back(m.contains("method") ? m["method"].get<std::string>() : "(answer)");
    return out;
  }
  // The file has one line with a process id for each start, so its length tells whether a server
  // was reused.
  size_t starts() {
    auto text = read_file(dir / "starts");
    return text ? split(trim(*text), '\n').size() : 0;
  }
  pid_t last_pid() {
    // Needs at least one start; the file is read without a check.
    auto pieces = split(trim(*read_file(dir / "starts")), '\n');
    return static_cast<pid_t>(std::stol(pieces.back()));
  }

  fs::path dir;
  CodexServers servers;
  PosixLauncher launcher;
  ManualClock clock;
  // Must stay below the launcher and the clock it is built from, since members are initialized in
  // the order they are declared.
  AppServerWorld world{launcher, clock, "1.2.3"};
  // Guards lines and accept_lines, which the turn's callback uses on another thread in several
  // tests.
  std::mutex mutex;
  std::vector<std::string> lines;
  int accept_lines = -1;  // lines the client takes before it goes away; -1: all
};

TEST_F(AppServerTurnTest, ATurnStreamsExecLinesAndTheNextReusesTheServer) {
  ::setenv("FAKE_CODEX_TOTALS", "1200,300;2000,450", 1);
  ::setenv("FAKE_CODEX_BANNER", "1", 1);
  // Of these options the model and the effort travel with the conversation or the turn, and "x=1"
  // goes to the server's own start.
  auto outcome = run(request({"-m", "gpt-5", "-c", "model_reasoning_effort=\"high\"", "-c", "x=1"}));
  EXPECT_EQ(outcome.kind, AppServerOutcome::Kind::done);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"type":"thread.started","thread_id":"t"})",
          R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"ls","aggregated_output":null,"exit_code":null,"status":"in_progress"}})",
          R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"ls","aggregated_output":"a\nb","exit_code":-1,"status":"failed"}})",
          R"({"type":"item.completed","item":{"id":"m1","type":"agent_message","text":"Done: Do it"}})",
          R"({"type":"turn.completed","usage":{"input_tokens":1200,"cached_input_tokens":0,"output_tokens":300,"last_input_tokens":700}})",
      }));
  // The order is fixed: initialize, the initialized notice, which has no id, then the
  // conversation, then the turn.
  auto got = received();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(
      dump_compact(got[0]),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"molvane","version":"1.2.3"},"capabilities":null}})");
  EXPECT_EQ(dump_compact(got[1]), R"({"jsonrpc":"2.0","method":"initialized"})");
  // -C, -s and -m of the exec command become cwd, sandbox and model here.
  EXPECT_EQ(
      dump_compact(got[2]["params"]),
      R"({"cwd":")" + dir.string() + R"(","approvalPolicy":"never","sandbox":"workspace-write","model":"gpt-5"})");
  EXPECT_EQ(got[2]["id"], 2);
  // The effort comes from the -c override, with the quotes around "high" taken off.
  EXPECT_EQ(
      dump_compact(got[3]["params"]),
      R"({"threadId":"t","input":[{"type":"text","text":"Do it","text_elements":[]}],"model":"gpt-5","effort":"high"})");
  // Started as app-server with the overrides, the request's environment and PATH; the token only
  // in the environment.
  auto args = read_file(dir / "args");
  // The effort override is missing from the arguments because it was sent with the turn. As a
  // start argument it would tie the server to one effort.
  EXPECT_EQ(*args, nul_joined({"app-server", "-c", "x=1"}));
  auto env = *read_file(dir / "env");
  // The length is given because a plain C string would stop at the NUL. With it the match covers
  // the whole value: 26 characters and the NUL make 27.
  EXPECT_NE(env.find(std::string("MOLVANE_TOKEN=secret-token\0", 27)), std::string::npos);
  EXPECT_NE(env.find(std::string("PATH=/usr/bin:/bin\0", 19)), std::string::npos);
  EXPECT_FALSE(running_turn(servers, "t/m"));

  // The same conversation again: no new server, no thread/resume.
  outcome = run(request({"resume", "t", "-m", "gpt-5-mini", "-c", "x=1"}));
  EXPECT_EQ(outcome.kind, AppServerOutcome::Kind::done);
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(lines.front(), R"({"type":"thread.started","thread_id":"t"})");
  EXPECT_NE(lines.back().find(R"("input_tokens":2000)"), std::string::npos);
  auto m = methods();
  // The server still has conversation "t" open, so a turn can start on it directly.
  EXPECT_EQ(std::count(m.begin(), m.end(), "thread/resume"), 0);
  // The new model reaches the same server through the turn's parameters.
  EXPECT_EQ(received().back()["params"]["model"], "gpt-5-mini");

  // Another conversation to resume asks for it; no resume at all opens a new one.
  run(request({"resume", "other", "-c", "x=1"}));
  run(request({"-c", "x=1"}));
  m = methods();
  EXPECT_EQ(std::count(m.begin(), m.end(), "thread/resume"), 1);
  // One from the first run and one from the run without resume. The run that resumed "other" asked
  // with thread/resume instead.
  EXPECT_EQ(std::count(m.begin(), m.end(), "thread/start"), 2);
  EXPECT_EQ(starts(), 1u);
}

TEST_F(AppServerTurnTest, TwoTurnsOfOneMemberTakeTheServerInTurn) {
  // Both runs use the same key and so the same server. Which comes first is open, so only the
  // outcomes and the counts are checked.
  auto first = std::async(std::launch::async, [&] { return run(request()); });
  auto second = std::async(std::launch::async, [&] { return run(request()); });
  EXPECT_EQ(first.get().kind, AppServerOutcome::Kind::done);
  EXPECT_EQ(second.get().kind, AppServerOutcome::Kind::done);
  EXPECT_EQ(starts(), 1u);
  auto m = methods();
  EXPECT_EQ(std::count(m.begin(), m.end(), "turn/start"), 2);
}

TEST_F(AppServerTurnTest, AChangedStartSignatureRestartsTheServer) {
  run(request());
  pid_t first = last_pid();
  // Model and effort are no part of the signature, since each turn can carry its own.
  run(request({"-m", "other-model", "-c", "model_reasoning_effort=low"}));
  EXPECT_EQ(starts(), 1u);
  // An extra writable directory is set when the server starts, so the kept one cannot serve this
  // turn and is replaced.
  run(request({"--add-dir", "/tmp/x y"}));
  EXPECT_EQ(starts(), 2u);
  EXPECT_FALSE(process_alive(first));
  // The path is quoted inside the override, which keeps the blank in "/tmp/x y" within one
  // argument.
  EXPECT_EQ(*read_file(dir / "args"),
            nul_joined({"app-server", "-c", "sandbox_workspace_write.writable_roots=[\"/tmp/x y\"]"}));
  run(request({"-s", "read-only"}));
  EXPECT_EQ(starts(), 3u);
}

TEST_F(AppServerTurnTest, AnotherMembersTurnEndsServersIdleForHalfAnHour) {
  run(request());
  pid_t idle = last_pid();
  auto other = request();
  other.key = "t/other";
  // 1800 seconds in the clock's milliseconds, exactly the limit. Idle servers are ended by the
  // next turn of another member, not by a timer.
  clock.advance(1800 * 1000);
  run(other);
  EXPECT_TRUE(process_alive(idle));  // exactly 30 minutes is not more than 30
  // One millisecond more, at 1,800,001, puts the first server past the limit.
  clock.advance(1);
  pid_t second = last_pid();
  run(other);
  EXPECT_FALSE(process_alive(idle));
  EXPECT_TRUE(process_alive(second));  // its own server is never reaped by its own turn
  EXPECT_EQ(starts(), 2u);
  // The reaped member's next turn starts a new server.
  run(request());
  EXPECT_EQ(starts(), 3u);
}

TEST_F(AppServerTurnTest, HandshakeFailuresHandTheTurnToCodexAndMarkTheProgram) {
  struct Case {
    const char* mode;
    const char* reason;
  };
  for (const Case& c : {Case{"fail-handshake", "unsupported client"}, Case{"crash-handshake", "codex app-server ended"},
                        Case{"hang-handshake", "no answer from codex app-server"}}) {
    // A failed handshake marks the program as unusable, so the mark has to go before the next mode
    // can be tried with the same program.
    servers.unusable.lock()->clear();
    ::setenv("FAKE_CODEX_MODE", c.mode, 1);
    // Only the server that never answers needs the clock moved.
    auto outcome = std::string(c.mode) == "hang-handshake" ? run_past_deadlines(request(), 0) : run(request());
    // Nothing of the turn has begun, so it can be handed over to run through codex exec.
    EXPECT_EQ(outcome.kind, AppServerOutcome::Kind::exec) << c.mode;
    EXPECT_EQ(outcome.text, c.reason) << c.mode;
    EXPECT_TRUE(app_server_unusable(servers, fake)) << c.mode;
    EXPECT_FALSE(process_alive(last_pid())) << c.mode;
    // The client must not have seen a line, or the run through exec would repeat it.
    EXPECT_TRUE(lines.empty());
  }
  auto missing = request();
  // Here the launch itself fails, before there is a process. Only the start of the message is
  // checked, as the rest is the reason for the failure.
  missing.command[0] = (dir / "no-such-codex").string();
  auto outcome = run(missing);
  EXPECT_EQ(outcome.kind, AppServerOutcome::Kind::exec);
  EXPECT_TRUE(starts_with(outcome.text, "codex app-server: ")) << outcome.text;
}

TEST_F(AppServerTurnTest, AServerThatHangsOrCrashesMidTurnIsEnded) {
  for (const char* mode : {"hang-turn", "crash-turn"}) {
    ::setenv("FAKE_CODEX_MODE", mode, 1);
    // Each mode needs a server of its own; the one from the round before was ended.
    size_t before = starts();
    // The hanging one is given up on once its turn is under way (thread.started, item.started).
    auto outcome = std::string(mode) == "hang-turn" ? run_past_deadlines(request(), 2) : run(request());
    // Failed and not exec: the turn was under way, and running it again could repeat work already
    // done.
    EXPECT_EQ(outcome.kind, AppServerOutcome::Kind::failed) << mode;
    EXPECT_EQ(outcome.text, "codex app-server stopped answering") << mode;
    EXPECT_EQ(starts(), before + 1) << mode;
    EXPECT_FALSE(process_alive(last_pid())) << mode;
    EXPECT_FALSE(running_turn(servers, "t/m"));
    // The handshake went well, so the program is not marked and the next turn may use a server
    // again.
    EXPECT_FALSE(app_server_unusable(servers, fake));
  }
  // The next turn starts a new server.
  ::unsetenv("FAKE_CODEX_MODE");
  EXPECT_EQ(run(request()).kind, AppServerOutcome::Kind::done);
}

TEST_F(AppServerTurnTest, ARefusedConversationKeepsTheServerAndAnUnansweredOneEndsIt) {
  ::setenv("FAKE_CODEX_MODE", "fail-thread", 1);
  auto outcome = run(request());
  EXPECT_EQ(outcome.kind, AppServerOutcome::Kind::failed);
  EXPECT_EQ(outcome.text, "no such model");
  // A refusal is still an answer, so the server is in order and is kept.
  EXPECT_TRUE(process_alive(last_pid()));

  ::setenv("FAKE_CODEX_MODE", "hang-thread", 1);
  // The extra override changes the start signature. That brings a new server, started with the new
  // mode, in place of the one still running in the old.
  auto hanging = request({"-c", "restart=1"});
  EXPECT_EQ(run(hanging).kind, AppServerOutcome::Kind::done);
  // Started and past its handshake, so only the unanswered request is waited out.
  outcome = run_past_deadlines(hanging, 0);
  EXPECT_EQ(outcome.text, "no answer from codex app-server");
  // The second run went to the server that the first had started; only then was that server ended
  // for not answering.
  EXPECT_EQ(starts(), 2u);
  EXPECT_FALSE(process_alive(last_pid()));
  EXPECT_FALSE(app_server_unusable(servers, fake));
}

TEST_F(AppServerTurnTest, StoppingTheKeptServersEndsIdleOnesAndReleasesABusyOne) {
  auto other = request();
  other.key = "t/other";
  run(other);
  pid_t idle = last_pid();
  ::setenv("FAKE_CODEX_MODE", "hang-turn", 1);
  auto busy = std::async(std::launch::async, [&] { return run(request()); });
  while (!running_turn(servers, "t/m")) std::this_thread::yield();
  // The busy server was started last, so its id is the last in the file.
  pid_t hanging = last_pid();
  stop_kept_processes(servers);
  EXPECT_FALSE(process_alive(idle));
  EXPECT_TRUE(servers.kept.lock()->empty());
  // The busy turn gives up on its server at once, without the clock moving.
  auto outcome = busy.get();
  // As the clock stands still, no deadline can have passed; it is the end of the server that
  // releases the turn.
  EXPECT_EQ(outcome.text, "codex app-server stopped answering");
  EXPECT_FALSE(process_alive(hanging));
}

TEST_F(AppServerTurnTest, ApprovalRequestsAreDeclined) {
  ::setenv("FAKE_CODEX_MODE", "approval", 1);
  EXPECT_EQ(run(request()).kind, AppServerOutcome::Kind::done);
  // The fake asks under id 900. The answer is the message with that id and a result, and declining
  // must not keep the turn from completing.
  bool declined = false;
  for (auto& m : received())
    if (m.value("id", Json()) == 900 && m.contains("result")) declined = m["result"] == Json{{"decision", "decline"}};
  EXPECT_TRUE(declined);
  EXPECT_NE(lines.back().find("turn.completed"), std::string::npos);
}

TEST_F(AppServerTurnTest, SteeringReachesTheRunningTurnAndAGoneClientInterruptsIt) {
  ::setenv("FAKE_CODEX_MODE", "hold", 1);
  auto turn = std::async(std::launch::async, [&] { return run(request()); });
  // Set only while a turn is under way, so the loop waits until there are ids to steer with.
  std::optional<RunningTurn> running;
  while (!(running = running_turn(servers, "t/m"))) std::this_thread::yield();
  EXPECT_EQ(running->thread_id, "t");
  EXPECT_EQ(running->turn_id, "turn-1");
  // Written to the server's input from this thread while the turn waits on its own. The turn's id
  // goes along as expectedTurnId.
  ASSERT_TRUE(running->stdin->write(steer_line("t", "turn-1", "also this")));
  EXPECT_EQ(turn.get().kind, AppServerOutcome::Kind::done);
  // The steering request uses id 4000000000, far above the small ids that the turn's own requests
  // count up from 1.
  bool steered = false;
  for (auto& m : received())
    if (m.value("method", "") == "turn/steer")
      steered =
          dump_compact(m) ==
          R"({"jsonrpc":"2.0","id":4000000000,"method":"turn/steer","params":{"threadId":"t","input":[{"type":"text","text":"also this","text_elements":[]}],"expectedTurnId":"turn-1"}})";
  EXPECT_TRUE(steered);

  // The client goes away after the first line: the turn is interrupted and followed to its end.
  accept_lines = 1;
  EXPECT_EQ(run(request({"resume", "t"})).kind, AppServerOutcome::Kind::done);
  EXPECT_EQ(lines.size(), 2u);  // thread.started, then the line refused
  // The interrupt names "turn-2" because this is the second turn on the same server.
  Json interrupt;
  for (auto& m : received())
    if (m.value("method", "") == "turn/interrupt") interrupt = m["params"];
  EXPECT_EQ(interrupt, (Json{{"threadId", "t"}, {"turnId", "turn-2"}}));
  EXPECT_FALSE(running_turn(servers, "t/m"));

  // Gone before the first line: no turn is started.
  accept_lines = 0;
  EXPECT_EQ(run(request({"resume", "t"})).kind, AppServerOutcome::Kind::done);
  auto m = methods();
  // The two turns from before and none for this run: with the client gone at thread.started, there
  // is nobody to work for.
  EXPECT_EQ(std::count(m.begin(), m.end(), "turn/start"), 2);
}

// The kept server's output is read a line at a time with a bound: a line that never ends costs the
// desk no more than the bound, and the lines after it still come.
TEST(AppServerLines, ALineThatNeverEndsStaysWithinTheBound) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto lines = std::make_shared<LineChannel>();
  // The reader takes over the read end and runs beside the writes below. Without it the first
  // large write would fill the pipe and block for good.
  std::jthread reader([&](std::stop_token stop) { read_app_server_lines(std::move(read_end), lines, stop); });
  // The second number in statm is the resident size in pages, so it is multiplied by the page
  // size. An unreadable file counts as 0.
  auto resident_bytes = [] {
    long pages = 0;
    long resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
      if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
      std::fclose(f);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
  };
  const long before = resident_bytes();
  const std::string piece(1 << 20, 'x');
  // A write to a pipe may take only part of the bytes, so the rest is sent again until none is
  // left.
  auto write_all = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(write_end.get(), bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  };
  write_all("{\"big\":\"");
  // 96 pieces of 1 MiB without a line break. Growth has to stay under 48 MiB, half of that, which
  // a reader that stored the line could not manage.
  for (int i = 0; i < 96; ++i) write_all(piece);
  // All but a pipe's worth has been read by now, and none of it may be kept.
  EXPECT_LT(resident_bytes() - before, long{48} << 20);
  // The line break ends the overlong line, and the short line after it shows that reading has
  // found its place again.
  write_all("\"}\n{\"after\":1}\n");
  // Closing the write end gives the reader the end of its input, which the last receive sees as
  // closed.
  write_end.reset();
  ManualClock clock;
  Json got;
  // The deadline is the largest possible, so the call waits for a line or the end and cannot time
  // out.
  ASSERT_EQ(lines->receive(clock, std::numeric_limits<int64_t>::max(), got), LineChannel::Got::value);
  EXPECT_TRUE(got.is_object() && got.contains("after"));  // not the cut line (too big to print)
  EXPECT_EQ(lines->receive(clock, std::numeric_limits<int64_t>::max(), got), LineChannel::Got::closed);
}

TEST(AppServerItems, TranslateItemTable) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: no item
  };
  // Missing fields become null, apart from a missing status, which becomes an empty text. Parts of
  // a reasoning item that are no text are skipped, while a change that is no object keeps its
  // place with nulls. A change's kind is cut down to its type, and "inProgress" is rewritten as
  // "in_progress". User messages, and items without a readable type, give nothing.
  const Case cases[] = {
      {R"({"type":"agentMessage","id":"a","text":"hi"})", R"({"id":"a","type":"agent_message","text":"hi"})"},
      {R"({"type":"reasoning","id":"r","summary":["s1",3,"s2"],"content":["c1"]})",
       R"({"id":"r","type":"reasoning","text":"s1\ns2\nc1"})"},
      {R"({"type":"reasoning"})", R"({"id":null,"type":"reasoning","text":""})"},
      {R"({"type":"webSearch","id":"w","query":"q"})", R"({"id":"w","type":"web_search","query":"q"})"},
      {R"({"type":"commandExecution","id":"c","command":"ls","aggregatedOutput":"o","exitCode":0,"status":"inProgress"})",
       R"({"id":"c","type":"command_execution","command":"ls","aggregated_output":"o","exit_code":0,"status":"in_progress"})"},
      {R"({"type":"commandExecution","id":"c"})",
       R"({"id":"c","type":"command_execution","command":null,"aggregated_output":null,"exit_code":null,"status":""})"},
      {R"({"type":"fileChange","id":"f","changes":[{"path":"a","kind":{"type":"add"}},7,{"path":"b"}],"status":"completed"})",
       R"({"id":"f","type":"file_change","changes":[{"path":"a","kind":"add"},{"path":null,"kind":null},{"path":"b","kind":null}],"status":"completed"})"},
      {R"({"type":"mcpToolCall","id":"m","server":"s","tool":"t","arguments":{},"status":"failed"})",
       R"({"id":"m","type":"mcp_tool_call","server":"s","tool":"t","arguments":{},"result":null,"error":null,"status":"failed"})"},
      {R"({"type":"userMessage","id":"u"})", nullptr},
      {R"({"type":3})", nullptr},
      {R"("text")", nullptr},
  };
  for (const auto& c : cases) {
    auto out = translate_item(Json::parse(c.in));
    if (!c.out) {
      EXPECT_FALSE(out) << c.in;
      continue;
    }
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(dump_compact(*out), c.out) << c.in;
  }
}

}  // namespace
