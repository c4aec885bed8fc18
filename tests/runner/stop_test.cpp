// The owner's switches: stopping a member whose agent (the scripted fake Claude) is at work, the
// pause of a project, the hold for an update, the exit hook and the work-until-done wait.
#include "runner/stop.hpp"
#include "runner/commands.hpp"

#include <signal.h>
#include <stdlib.h>

#include <thread>

#include "core/files.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/runner_fixture.hpp"
#include "runner/send.hpp"
#include "runner/state.hpp"
#include "runner/status.hpp"
#include "runner/turn.hpp"
#include "runner/worker.hpp"
#include "support/eventually.hpp"

namespace molvane::runner::testing {
namespace {
using molvane::testing::eventually;

const std::string fakes = std::string(MOLVANE_SOURCE_DIR) + "/tests/fakes";

// Project t with members a and b on top of the runner fixture. Spawned workers are collected
// instead of started, so a test decides when run_spawned executes them and when finish_turn ends
// the turn, and can look at the queues in between.
class StopTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    app::testing::add_rows(*state, command_rows());
    // Each event adds the project's name, so a test can count how often a resume or a lifted hold
    // asked for a goal check. The mutex is the same one that guards the spawned list.
    events->subscribe<runner::GoalCheckDue>([this](app::AppState&, const runner::GoalCheckDue& due) {
      const std::string& team = due.team;
      std::lock_guard g(mutex);
      goal_checks.push_back(team);
    });
    add_team(*state, "t", {"a", "b"});
  }
  // A failed ASSERT in here leaves only this helper: the refused send is recorded as a failure,
  // but the calling test runs on.
  void send(const std::string& member, const std::string& text) {
    ASSERT_TRUE(call(*state, "send_user", {{"team", "t"}, {"agent", member}, {"text", text}}));
  }
  // Keeps the member's entries in log order, so back() is the newest one.
  std::vector<Json> log_of(const std::string& member) {
    std::vector<Json> out;
    for (auto& e : read_log_tail(facts_of(*state).logs_dir, "t", 1000))
      if (e["agent"] == member) out.push_back(e);
    return out;
  }
  // Hands out a copy taken under the lock; call it again after each step to see changes. Because
  // of operator[], asking for a member without a run state creates an empty one.
  runner::MemberRun run_of(const std::string& member) {
    return (*runner::state_of(*state).runs.lock())[runner::member_key("t", member)];
  }

  // Duplicates are kept on purpose, because the tests count repeated checks for the same project.
  std::vector<std::string> goal_checks;
};

// A real turn: the member worker starts the fake Claude, which keeps working until it is killed.
class StopRunningTest : public StopTest {
 protected:
  void SetUp() override {
    StopTest::SetUp();
    // With member_worker in the seam, a spawned body goes through the real process start, reading
    // and clean-up.
    seams->turn_runner = member_worker;
    project = dir / "project";
    fake_dir = dir / "fake";
    // Only the working directory is made here. Files under fake_dir turn up as the fake process
    // writes them, which lets start_working take fake_dir/stdin as a signal.
    fs::create_directories(project);
    ::setenv("FAKE_CLAUDE_DIR", fake_dir.c_str(), 1);
    ::setenv("FAKE_CLAUDE_HANG", "1", 1);
    ::unsetenv("FAKE_CLAUDE_SCRIPT");
    // The environment is shared by the whole test process, so values left by another test would
    // change how the fake behaves.
    for (auto v : {"FAKE_CLAUDE_STDERR", "FAKE_CLAUDE_EXIT", "FAKE_CLAUDE_WAIT"}) ::unsetenv(v);
    *facts_of(*state).bridge_port.lock() = 4711;
    auto cfg = facts_of(*state).config.lock();
    cfg->settings.claude_path = fakes + "/claude-fake";
    cfg->teams[0].cwd = project.string();
  }
  void TearDown() override {
    ::unsetenv("FAKE_CLAUDE_HANG");
    // A worker that is still joinable means the test left before its own join. The fake hangs
    // until it is killed, so joining without the SIGKILL would never return, and destroying a
    // joinable std::thread would terminate the program.
    if (worker.joinable()) {
      if (auto pid = run_of("a").pid) ::kill(static_cast<pid_t>(*pid), SIGKILL);
      worker.join();
    }
    // The worker works on the fixture's state, so the base may be torn down only after the join.
    StopTest::TearDown();
  }
  // Starts the spawned worker on a thread of its own and waits until the agent has read its input.
  pid_t start_working() {
    std::function<void(std::stop_token)> body;
    {
      // The body is moved out under the lock and run outside it. Erasing the entry keeps this
      // worker out of later spawned_count checks, which look for workers started after it.
      std::lock_guard g(mutex);
      EXPECT_EQ(spawned.size(), 1u);
      // ASSERT macros need a function that returns void, so this one checks with EXPECT and
      // returns by hand.
      if (spawned.empty()) return 0;
      body = std::move(spawned.front().body);
      spawned.erase(spawned.begin());
    }
    worker = std::thread(body, stops.get_token());
    // The pid is read only after this wait, as a run state has none before the process is up.
    EXPECT_TRUE(eventually([&] { return fs::exists(fake_dir / "stdin"); })) << "the agent reading its input";
    auto pid = run_of("a").pid;
    EXPECT_TRUE(pid.has_value());
    // 0 means that no agent was found. Callers must check for it before using kill, where pid 0
    // addresses the whole process group.
    return pid ? static_cast<pid_t>(*pid) : 0;
  }

  fs::path project;
  fs::path fake_dir;
  std::thread worker;
};

// A turn is at work, one more message waits behind it, and a and b each have an open approval. One
// stop must end the process, empty queue and batch, deny a's approval alone and leave the member
// idle.
TEST_F(StopRunningTest, StopAgentEndsTheTurnAndLeavesTheMemberIdle) {
  std::vector<std::pair<std::string, std::string>> decided;
  std::vector<std::string> skipped;
  // Each approval's answer shows how it was decided.
  auto answer_of = [&](const std::string& id) {
    return [&decided, id](const Json& d) {
      decided.push_back(
          {id, std::string(d["allowed"].get<bool>() ? "allow" : "deny") + "|" + d["note"].get<std::string>()});
    };
  };
  // The id q-own travels from open_questions_of through this event into skipped, which shows that
  // the stop looked up the member's questions and passed them on.
  events->subscribe<runner::MemberStopped>([&](app::AppState&, const runner::MemberStopped& stopped) {
    for (const auto& id : stopped.questions) skipped.push_back(id);
  });
  // Coordination answers which of the member's questions are its own (not the program's).
  asks->answers.open_questions_of = [](app::AppState&, const std::string& team, const std::string& agent) {
    return team == "t" && agent == "a" ? std::vector<std::string>{"q-own"} : std::vector<std::string>{};
  };
  {
    // The approval of b is there to stay undecided. The scope gives the lock back before the turn
    // starts.
    auto approvals = runner::state_of(*state).approvals.lock();
    (*approvals)["ap-a"] = {.record = Json::object(), .team = "t", .agent = "a", .answer = answer_of("ap-a")};
    (*approvals)["ap-b"] = {.record = Json::object(), .team = "t", .agent = "b", .answer = answer_of("ap-b")};
  }

  send("a", "Please run the tests");
  pid_t pid = start_working();
  ASSERT_GT(pid, 0);
  send("a", "and then the linter");  // waits behind the running turn
  ASSERT_EQ(run_of("a").queue.size(), 1u);
  // Shows that the messages had reached the disk; without it the "{}" after the stop would prove
  // nothing.
  EXPECT_NE(read(dir / "pending.json"), "{}");

  ASSERT_TRUE(call(*state, "stop_agent", {{"team", "t"}, {"agent", "a"}}));
  // The stop is asked for on this thread while the turn unwinds on the other, so the checks below
  // hold only once the worker has finished.
  worker.join();

  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie would still count, so
  // this also shows that the process was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the agent outlived the stop";
  auto run = run_of("a");
  EXPECT_TRUE(run.queue.empty());
  EXPECT_TRUE(run.batch.empty());
  EXPECT_FALSE(run.running);
  EXPECT_FALSE(run.pid.has_value());
  EXPECT_TRUE(member_idle(*state, "t", "a"));
  EXPECT_EQ(read(dir / "pending.json"), "{}");
  // The message that waited behind the turn must not start a new one.
  EXPECT_EQ(spawned_count(ThreadKind::worker), 0u);

  // This local hides the fixture's event bus for the rest of the test.
  auto events = log_of("a");
  std::vector<std::string> infos;
  for (auto& e : events) {
    // The agent dies by a signal here, but that is the wanted end and must not be logged as a
    // failure.
    EXPECT_NE(e["kind"], "error") << e.dump();
    if (e["kind"] == "info") infos.push_back(e["text"]);
    if (e["text"] == "Stopped at the owner's request") EXPECT_EQ(e["data"], Json::object());
  }
  // Two threads take part in the stop, the caller and the worker, yet the owner must see one
  // notice.
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "Stopped at the owner's request"), 1);
  EXPECT_EQ(events.back()["kind"], "status");
  EXPECT_EQ(events.back()["text"], "idle");

  // answer_of joins the decision and the note with a bar: allowed false and the note "Stopped by
  // the owner" give "deny|Stopped by the owner". An entry for ap-b would break the comparison.
  EXPECT_EQ(decided, (std::vector<std::pair<std::string, std::string>>{{"ap-a", "deny|Stopped by the owner"}}));
  EXPECT_EQ(skipped, std::vector<std::string>{"q-own"});
}

// The agent had already written a failure line when the owner stopped it: the stop wins over the
// limit or retry that line would otherwise bring.
class StopAfterFailureLineTest : public StopRunningTest, public ::testing::WithParamInterface<const char*> {};

// The parameters are an overload, a usage limit and a low credit balance. After each of them the
// stop must leave no entry in limits, no retry_kick thread and no error in the log.
TEST_P(StopAfterFailureLineTest, StopIsNotTurnedIntoAParkedAccount) {
  // The fake is given the path of this file, not the text.
  ASSERT_TRUE(write_file_atomic(dir / "stderr.txt", std::string(GetParam()) + "\n"));
  ::setenv("FAKE_CLAUDE_STDERR", (dir / "stderr.txt").c_str(), 1);
  send("a", "Please run the tests");
  pid_t pid = start_working();
  ASSERT_GT(pid, 0);
  // Having read its input does not mean that the agent has printed the line yet. Without this
  // second wait the stop could come first, and the case under test would not arise.
  ASSERT_TRUE(eventually([&] { return fs::exists(fake_dir / "stderr-written"); })) << "the agent's failure line";

  ASSERT_TRUE(call(*state, "stop_agent", {{"team", "t"}, {"agent", "a"}}));
  worker.join();
  ::unsetenv("FAKE_CLAUDE_STDERR");

  auto run = run_of("a");
  EXPECT_TRUE(run.queue.empty());
  EXPECT_TRUE(run.batch.empty());
  EXPECT_FALSE(run.running);
  EXPECT_TRUE(runner::state_of(*state).limits.lock()->empty());
  EXPECT_EQ(read(dir / "pending.json"), "{}");
  EXPECT_EQ(spawned_count(ThreadKind::retry_kick), 0u);
  int notices = 0;
  for (auto& e : log_of("a")) {
    EXPECT_NE(e["kind"], "error") << e.dump();
    if (e["text"] == "Stopped at the owner's request") ++notices;
  }
  EXPECT_EQ(notices, 1);
}

INSTANTIATE_TEST_SUITE_P(Lines, StopAfterFailureLineTest,
                         ::testing::Values("API Error: 529 Overloaded, retrying", "Claude usage limit reached",
                                           "Credit balance is too low"));

// Ending the program kills the process as a stop does, but the work must survive: the message in
// the running batch and the one queued behind it both have to be in pending.json, in that order.
TEST_F(StopRunningTest, ExitHookEndsTheAgentAndKeepsTheBatchForTheNextStart) {
  send("a", "Please run the tests");
  pid_t pid = start_working();
  ASSERT_GT(pid, 0);
  send("a", "and then the linter");

  stop_all_members(*state);
  worker.join();

  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(facts_of(*state).closing.load());
  // The interrupted batch comes back first, marked resumed, then the waiting message.
  auto pending = parse_json(read(dir / "pending.json"));
  ASSERT_TRUE(pending.has_value());
  // The file maps a member key to that member's messages, oldest first.
  auto& messages = (*pending)[runner::member_key("t", "a")];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["text"], "Please run the tests");
  EXPECT_EQ(messages[0]["resumed"], true);
  EXPECT_EQ(messages[1]["text"], "and then the linter");
  // The notice is kept for a stop by the owner; closing the program must not look like one in the
  // log.
  for (auto& e : log_of("a")) EXPECT_NE(e["text"], "Stopped at the owner's request");
}

// With no turn to end, a stop still has to drop what is waiting, in memory and on disk.
TEST_F(StopTest, StopAgentOnAnIdleMemberClearsItsQueue) {
  send("a", "first");
  run_spawned(ThreadKind::worker);
  finish_turn(*state, "t", "a");
  // A teammate's message gathers before it wakes the member.
  post_message(*state, "t", "a", new_inbox(*state, "Name-b", "later", Wake::yes));
  ASSERT_EQ(run_of("a").queue.size(), 1u);

  ASSERT_TRUE(call(*state, "stop_agent", {{"team", "t"}, {"agent", "a"}}));
  auto run = run_of("a");
  EXPECT_TRUE(run.queue.empty());
  // No turn is running that could use up the flag, so a flag left set would be there for the next
  // turn to find.
  EXPECT_FALSE(run.stop);
  EXPECT_EQ(read(dir / "pending.json"), "{}");

  // Unknown projects and members are no error.
  EXPECT_TRUE(call(*state, "stop_agent", {{"team", "nope"}, {"agent", "x"}}));
  // Unknown names are accepted, but a call without the agent argument is refused.
  EXPECT_FALSE(call(*state, "stop_agent", {{"team", "t"}}));
}

// For a member with a Codex turn the stop is one JSON-RPC line written to its stdin. The id turn-9
// ends up in the params together with th-1; an empty turn id writes nothing, as there is no turn
// to name.
TEST_F(StopTest, StopInterruptsARunningCodexAppServerTurnOnce) {
  struct Case {
    std::string turn_id;
    std::vector<std::string> written;
  };
  for (
      Case c :
      {Case{
           "turn-9",
           {R"({"jsonrpc":"2.0","id":4000000001,"method":"turn/interrupt","params":{"threadId":"th-1","turnId":"turn-9"}})"
            "\n"}},
       Case{"", {}}}) {
    std::vector<std::string> written;
    std::vector<std::string> asked;
    seams->codex_turn = [&, c](app::AppState&, const std::string& key) -> std::optional<CodexTurn> {
      asked.push_back(key);
      return CodexTurn{
          .thread_id = "th-1", .turn_id = c.turn_id, .write_stdin = [&](std::string_view line) -> Result<void> {
            // Copied at once, because a string_view does not own its characters.
            written.emplace_back(line);
            return ok();
          }};
    };
    stop_member(*state, "t", "b");
    // One entry means that the seam was asked once, and for b's key.
    EXPECT_EQ(asked, std::vector<std::string>{runner::member_key("t", "b")});
    EXPECT_EQ(written, c.written) << c.turn_id;
  }
}

// A message sent during the pause is kept in the queue, and the resume itself starts the worker,
// with no further message needed.
TEST_F(StopTest, PausedProjectStartsNoTurnUntilResumed) {
  ASSERT_TRUE(call(*state, "set_paused", {{"team", "t"}, {"paused", true}}));
  EXPECT_EQ(paused_teams(*state), std::vector<std::string>{"t"});
  send("a", "hello");
  EXPECT_EQ(spawned_count(ThreadKind::worker), 0u);
  EXPECT_EQ(run_of("a").queue.size(), 1u);

  ASSERT_TRUE(call(*state, "set_paused", {{"team", "t"}, {"paused", false}}));
  EXPECT_TRUE(paused_teams(*state).empty());
  EXPECT_EQ(spawned_count(ThreadKind::worker), 1u);
  EXPECT_TRUE(run_of("a").running);
  // The single entry comes from the resume; the pause before it asked for no goal check.
  EXPECT_EQ(goal_checks, std::vector<std::string>{"t"});

  std::vector<Json> team_events;
  // Entries with an empty agent concern the project as a whole, which sets these two notices apart
  // from the members' own lines.
  for (auto& e : read_log_tail(facts_of(*state).logs_dir, "t", 100))
    if (e["agent"] == "" && e["kind"] == "info") team_events.push_back(e);
  ASSERT_EQ(team_events.size(), 2u);
  EXPECT_EQ(team_events[0]["text"], "Team paused");
  EXPECT_EQ(team_events[0]["data"], Json({{"paused", true}}));
  EXPECT_EQ(team_events[1]["text"], "Team resumed");
  EXPECT_EQ(team_events[1]["data"], Json({{"paused", false}}));

  // Resuming a project that is not paused does it again.
  set_team_paused(*state, "t", Paused::no);
  EXPECT_EQ(goal_checks.size(), 2u);
  // The flag has to be a boolean; the string "yes" is refused, not read as true.
  EXPECT_FALSE(call(*state, "set_paused", {{"team", "t"}, {"paused", "yes"}}));
}

// A pause holds back the next turn only: the running one goes on without a stop flag, and the
// message sent meanwhile is still queued after it ends.
TEST_F(StopTest, PauseLeavesTheRunningTurnAlone) {
  send("a", "hello");
  run_spawned(ThreadKind::worker);
  set_team_paused(*state, "t", Paused::yes);
  EXPECT_TRUE(run_of("a").running);
  EXPECT_FALSE(run_of("a").stop);
  send("a", "next");
  finish_turn(*state, "t", "a");
  EXPECT_EQ(spawned_count(ThreadKind::worker), 0u);
  EXPECT_EQ(run_of("a").queue.size(), 1u);
}

// Setting the hold twice still takes one call to lift it, and lifting it again does nothing. A
// repeated resume of a project, by contrast, asks for a goal check each time.
TEST_F(StopTest, HoldForUpdateKicksOnceWhenLifted) {
  ASSERT_TRUE(call(*state, "update_when_idle", {{"on", true}}));
  ASSERT_TRUE(call(*state, "update_when_idle", {{"on", true}}));
  send("a", "hello");
  send("b", "hello");
  EXPECT_EQ(spawned_count(ThreadKind::worker), 0u);

  ASSERT_TRUE(call(*state, "update_when_idle", {{"on", false}}));
  // Workers are started per waiting member, goal checks per project: a and b both wait in t, which
  // gives 2 and 1.
  EXPECT_EQ(spawned_count(ThreadKind::worker), 2u);
  EXPECT_EQ(goal_checks, std::vector<std::string>{"t"});
  ASSERT_TRUE(call(*state, "update_when_idle", {{"on", false}}));
  EXPECT_EQ(goal_checks.size(), 1u);
}

// finish_turn runs after the hook has saved the file. If it wrote pending.json once more, the
// interrupted message could be lost, so the content must stay exactly the same.
TEST_F(StopTest, ExitHookFreezesPendingAsWritten) {
  send("a", "hello");
  run_spawned(ThreadKind::worker);
  stop_all_members(*state);
  EXPECT_TRUE(run_of("a").stop);
  std::string saved = read(dir / "pending.json");
  EXPECT_NE(saved.find("\"resumed\":true"), std::string::npos) << saved;
  finish_turn(*state, "t", "a");
  EXPECT_EQ(read(dir / "pending.json"), saved);
}

// Every reason to wait but the last is cleared before the next is set, so each true result has a
// single cause. An unknown member or project counts as waiting too.
TEST_F(StopTest, TeamWaiting) {
  EXPECT_FALSE(team_waiting(*state, "t", "a"));
  EXPECT_TRUE(team_waiting(*state, "t", "gone"));
  EXPECT_TRUE(team_waiting(*state, "nope", "a"));

  mark_team_paused(*state, "t");
  EXPECT_TRUE(team_waiting(*state, "t", "a"));
  runner::state_of(*state).paused.lock()->clear();

  (*runner::state_of(*state).approvals.lock())["ap"] = {
      .record = Json::object(), .team = "t", .agent = "b", .answer = nullptr};
  // The approval belongs to b, yet a has to wait: the check goes by project, not by member.
  EXPECT_TRUE(team_waiting(*state, "t", "a"));
  runner::state_of(*state).approvals.lock()->clear();

  asks->answers.project_has_questions = [](app::AppState&, const std::string& team) { return team == "t"; };
  EXPECT_TRUE(team_waiting(*state, "t", "a"));
  asks->answers.project_has_questions = nullptr;

  std::string key;
  {
    // Limits are filed by provider and account, so the key must be the one that a's own settings
    // give. The scope frees the config lock before team_waiting is called.
    auto cfg = facts_of(*state).config.lock();
    key = "claude:" + account_key(cfg->settings, cfg->teams[0].agents[0]);
  }
  runner::Limit limit;
  limit.provider = "claude";
  (*runner::state_of(*state).limits.lock())[key] = limit;
  EXPECT_TRUE(team_waiting(*state, "t", "a"));
}

}  // namespace
}  // namespace molvane::runner::testing
