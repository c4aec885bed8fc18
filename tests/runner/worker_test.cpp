// The member worker end to end with the scripted fake Claude: one owner message → one turn → idle,
// parking a limit and failing over, the fresh-conversation rules, the OpenRouter checks, the one
// retry, the restore point and its changed files, and the closing question.
#include <stdlib.h>

#include <cstring>

#include "app/state.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "frame/secrets.hpp"
#include "runner/commands.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/runner_fixture.hpp"
#include "runner/send.hpp"
#include "runner/state.hpp"
#include "runner/status.hpp"
#include "runner/turn.hpp"
#include "runner/worker.hpp"
#include "support/fake_launcher.hpp"

namespace molvane::runner::testing {
namespace {

const std::string fakes = std::string(MOLVANE_SOURCE_DIR) + "/tests/fakes";

class WorkerTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    seams->turn_runner = member_worker;
    app::testing::add_rows(*state, command_rows());
    project = dir / "project";
    fake_dir = dir / "fake";
    fs::create_directories(project);
    ::setenv("FAKE_CLAUDE_DIR", fake_dir.c_str(), 1);
    script("conversation.jsonl");
    for (auto v : {"FAKE_CLAUDE_STDERR", "FAKE_CLAUDE_EXIT", "FAKE_CLAUDE_WAIT"}) ::unsetenv(v);
    *facts_of(*state).bridge_port.lock() = 4711;
    add_team(*state, "t", {"a", "b"});
    auto cfg = facts_of(*state).config.lock();
    cfg->settings.claude_path = fakes + "/claude-fake";
    cfg->teams[0].cwd = project.string();
  }
  void script(const std::string& name) { ::setenv("FAKE_CLAUDE_SCRIPT", (fakes + "/claude/" + name).c_str(), 1); }
  void own_script(const std::string& lines) {
    fs::path p = dir / "script.jsonl";
    ASSERT_TRUE(write_file_atomic(p, lines));
    ::setenv("FAKE_CLAUDE_SCRIPT", p.c_str(), 1);
  }
  void send(const std::string& member, const std::string& text) {
    ASSERT_TRUE(call(*state, "send_user", {{"team", "t"}, {"agent", member}, {"text", text}}));
  }
  // Runs started workers one at a time until none is left (a turn may start the next).
  void run_workers(int most = 5) {
    while (most-- > 0 && run_one(ThreadKind::worker)) {
    }
  }
  std::vector<Json> log_of(const std::string& member) {
    std::vector<Json> out;
    for (auto& e : read_log_tail(facts_of(*state).logs_dir, "t", 1000))
      if (e["agent"] == member) out.push_back(e);
    return out;
  }
  std::vector<Json> of_kind(const std::string& member, const std::string& kind) {
    std::vector<Json> out;
    for (auto& e : log_of(member))
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }
  void set_member(const std::function<void(config::Agent&)>& f, int i = 0) {
    auto cfg = facts_of(*state).config.lock();
    f(cfg->teams[0].agents.at(static_cast<size_t>(i)));
  }
  std::string fake_args() { return read(fake_dir / "args"); }

  fs::path project;
  fs::path fake_dir;
};

TEST_F(WorkerTest, OwnerMessageToIdleEndToEnd) {
  send("a", "Please run the tests");
  ASSERT_EQ(spawned_count(ThreadKind::worker), 1u);
  run_workers();

  auto events = log_of("a");
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front()["kind"], "user");
  EXPECT_EQ(events[1]["kind"], "status");
  EXPECT_EQ(events[1]["data"], Json::object({{"running", true}}));
  auto texts = of_kind("a", "text");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back()["text"], "All tests pass.");
  EXPECT_EQ(events.back()["kind"], "status");
  EXPECT_EQ(events.back()["text"], "idle");
  EXPECT_EQ(events.back()["data"], Json::object({{"running", false}}));

  // The same records went out on the stream.
  std::vector<Json> streamed;
  for (auto& e : recorder.payloads("event"))
    if (e["agent"] == "a") streamed.push_back(e);
  EXPECT_EQ(streamed, events);

  EXPECT_FALSE(member_running(*state, "t", "a"));
  EXPECT_TRUE(member_idle(*state, "t", "a"));
  EXPECT_EQ(read(dir / "pending.json"), "{}");
  EXPECT_EQ(spawned_count(ThreadKind::worker), 0u);
  EXPECT_EQ(folder_turns_in_progress(*state, project), 0u);
  // The new conversation was remembered.
  EXPECT_EQ(facts_of(*state).config.lock()->teams[0].agents[0].session_id, "sess-1");
}

TEST_F(WorkerTest, QuotaMessageParksTheMember) {
  script("rate-limited.jsonl");
  int ready = 0, goal = 0;
  events->subscribe<runner::TurnEnded>([&](app::AppState&, const runner::TurnEnded&) { ++ready; });
  events->subscribe<runner::GoalCheckDue>([&](app::AppState&, const runner::GoalCheckDue&) { ++goal; });
  send("a", "go on");
  run_workers();
  auto limits = of_kind("a", "limit");
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_NE(limits[0]["text"].get<std::string>().find("quota"), std::string::npos);
  EXPECT_EQ(limits[0]["data"]["provider"], "claude");
  EXPECT_EQ(limits[0]["data"]["account"], "");
  EXPECT_EQ(limits[0]["data"]["switched_to"], nullptr);
  EXPECT_EQ(limits[0]["data"]["busy"], false);
  EXPECT_TRUE(runner::state_of(*state).limits.lock()->contains("claude:"));
  EXPECT_EQ(log_of("a").back()["text"], "idle");
  // The message waits at the head of the queue (and in pending.json) while the account is parked.
  auto q = runner::state_of(*state).runs.lock()->at("t/a").queue;
  ASSERT_EQ(q.size(), 1u);
  EXPECT_TRUE(q[0].resumed);
  EXPECT_NE(read(dir / "pending.json").find("go on"), std::string::npos);
  EXPECT_EQ(spawned_count(ThreadKind::worker), 0u);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(goal, 1);
}

TEST_F(WorkerTest, FailoverSetsTheActiveAccountAndKicksTheMembers) {
  script("rate-limited.jsonl");
  {
    auto cfg = facts_of(*state).config.lock();
    cfg->settings.accounts = {{"second", "claude", "Second", (dir / "second-home").string()}};
  }
  asks->answers.sign_in_status = [](app::AppState&, const std::string&, const std::string& home, const std::string&) {
    return Json{{"logged_in", !home.empty()}};
  };
  runner::state_of(*state).paused.lock()->insert("t");
  send("a", "go on");
  send("b", "waiting for a turn");
  runner::state_of(*state).paused.lock()->erase("t");
  kick_member(*state, "t", "a");
  ASSERT_EQ(spawned_count(ThreadKind::worker), 1u);
  // The turns after this one are only recorded.
  seams->turn_runner = [this](WorkerStart start) {
    std::lock_guard g(mutex);
    turns.push_back(std::move(start));
  };
  ASSERT_TRUE(run_one(ThreadKind::worker));

  EXPECT_EQ(facts_of(*state).config.lock()->settings.active_claude, "second");
  EXPECT_EQ(of_kind("a", "limit").at(0)["data"]["switched_to"], "second");
  // Both Claude members start again on the other account.
  auto turns = started_turns();
  std::vector<std::string> who;
  for (auto& t : turns) who.push_back(t.member.id + "@" + t.account);
  std::sort(who.begin(), who.end());
  EXPECT_EQ(who, (std::vector<std::string>{"a@second", "b@second"}));
}

TEST_F(WorkerTest, ContextCapStartsANewConversationForTheBoss) {
  facts_of(*state).config.lock()->teams[0].boss_id = "a";
  set_member([](config::Agent& a) { a.session_id = "old-1"; });
  set_member([](config::Agent& b) { b.session_id = "old-2"; }, 1);
  set_member_context(*state, "t", "a", 130000);
  set_member_context(*state, "t", "b", 130000);

  send("a", "next step");
  run_workers();
  auto infos = of_kind("a", "info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]["text"],
            "Name-a starts a new conversation with a brief of the work: the old one read 130000 tokens a call, past "
            "the cap you set (saves quota)");
  EXPECT_EQ(infos[0]["data"], Json::object({{"fresh", 130000}}));
  EXPECT_EQ(fake_args().find("--resume"), std::string::npos);

  send("b", "next step");
  run_workers();
  EXPECT_TRUE(of_kind("b", "info").empty());
  EXPECT_NE(fake_args().find(std::string("--resume") + '\0' + "old-2"), std::string::npos);
}

TEST_F(WorkerTest, NewTaskStartsANewConversationPastSixtyThousand) {
  // The board says the member works on the batch's task.
  asks->answers.current_task = [](const fs::path&, const std::string&, const std::string&,
                                  const std::vector<uint32_t>& tasks) -> std::optional<BoardTask> {
    if (tasks.empty()) return std::nullopt;
    BoardTask t;
    t.id = tasks.front();
    return t;
  };
  set_member([](config::Agent& a) { a.session_id = "old-1"; });
  set_member_context(*state, "t", "a", 70000);
  runner::Inbox m = new_inbox(*state, "you", "do T4", Wake::yes);
  m.task = 4;
  post_message(*state, "t", "a", m);
  run_workers();
  auto infos = of_kind("a", "info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]["data"], Json::object({{"fresh", 70000}, {"task", 4}}));
  EXPECT_NE(infos[0]["text"].get<std::string>().find("Name-a starts T4 in a new conversation"), std::string::npos);

  // The same task again continues.
  set_member([](config::Agent& a) {
    a.session_id = "old-1";
    a.session_account = "";
  });
  set_member_context(*state, "t", "a", 70000);
  post_message(*state, "t", "a", m);
  run_workers();
  EXPECT_EQ(of_kind("a", "info").size(), 1u);

  // Another task at 60000 tokens continues too.
  set_member([](config::Agent& a) { a.session_id = "old-1"; });
  set_member_context(*state, "t", "a", 60000);
  m.task = 5;
  post_message(*state, "t", "a", m);
  run_workers();
  EXPECT_EQ(of_kind("a", "info").size(), 1u);
  EXPECT_NE(fake_args().find(std::string("--resume") + '\0' + "old-1"), std::string::npos);
}

TEST_F(WorkerTest, OpenRouterChecksComeBeforeTheAgent) {
  set_member([](config::Agent& a) {
    a.via = "openrouter";
    a.model = "";
  });
  send("a", "hi");
  run_workers();
  EXPECT_EQ(of_kind("a", "error").at(0)["text"],
            "This member runs through OpenRouter, but there is no key yet: add it on the AI accounts & models screen");
  EXPECT_FALSE(fs::exists(fake_dir / "args"));

  ASSERT_TRUE(facts_of(*state).secrets.set("openrouter-key", "sk-or-test"));
  send("a", "hi");
  run_workers();
  EXPECT_EQ(of_kind("a", "error").at(1)["text"], "A member running through OpenRouter needs a model chosen first");
  for (auto& e : of_kind("a", "error")) EXPECT_EQ(e["data"], Json::object());

  set_member([](config::Agent& a) { a.model = "vendor/model"; });
  asks->answers.openrouter_cap_reached = [](app::AppState&) { return true; };
  send("a", "hi");
  run_workers();
  auto limit = of_kind("a", "limit").at(0);
  EXPECT_EQ(limit["data"]["account"], "openrouter");
  EXPECT_EQ(limit["data"]["resets_at"], *next_local_midnight(static_cast<uint64_t>(clock.now_ms())));
  EXPECT_TRUE(limit["text"].get<std::string>().starts_with("Today's OpenRouter spending cap is reached"));
  EXPECT_FALSE(fs::exists(fake_dir / "args"));
}

// The agent refuses the saved conversation in its own words: the message runs once more in a new one.
TEST_F(WorkerTest, RefusedContinuationIsRetriedOnceInANewConversation) {
  ::setenv("FAKE_CLAUDE_WAIT", "0", 1);
  ::setenv("FAKE_CLAUDE_EXIT", "1", 1);
  ::unsetenv("FAKE_CLAUDE_SCRIPT");
  const fs::path err = dir / "refused.txt";
  ASSERT_TRUE(write_file_atomic(err, "No conversation found with session ID: gone-session\n"));
  ::setenv("FAKE_CLAUDE_STDERR", err.c_str(), 1);
  set_member([](config::Agent& a) { a.session_id = "gone-session"; });
  send("a", "continue");
  run_workers();
  auto infos = of_kind("a", "info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]["text"],
            "Could not continue the earlier conversation — starting a new one with a summary of the work so far");
  EXPECT_TRUE(infos[0]["data"]["reason"].get<std::string>().starts_with("The process ended abnormally (exit code: 1)"));
  EXPECT_NE(infos[0]["data"]["reason"].get<std::string>().find("No conversation found"), std::string::npos);
  EXPECT_EQ(of_kind("a", "prompt").size(), 2u);
  ASSERT_EQ(of_kind("a", "error").size(), 1u);
  EXPECT_EQ(of_kind("a", "error")[0]["data"], Json::object());
  EXPECT_EQ(fake_args().find("--resume"), std::string::npos);  // the second run

  // A new conversation that fails is not retried.
  set_member([](config::Agent& a) { a.session_id.clear(); });
  send("a", "again");
  run_workers();
  EXPECT_EQ(of_kind("a", "prompt").size(), 3u);
  EXPECT_EQ(of_kind("a", "info").size(), 1u);
}

// A resumed turn that fails for any other reason (an exit status alone, a crash, a program missing
// behind the command) runs once: one "Sent to …" row, no new conversation, the saved one kept.
TEST_F(WorkerTest, OnlyARefusedSessionStartsANewConversation) {
  struct Case {
    std::string name;
    std::string program;  // a script of its own; empty: the fake, ending with status 3
  };
  const std::vector<Case> cases = {
      {"exit status", ""},
      {"crash", "#!/bin/sh\necho 'Segmentation fault' >&2\nkill -SEGV $$\n"},
      {"missing program", "#!/bin/sh\nexec " + (dir / "gone" / "claude").string() + " \"$@\"\n"},
  };
  ::setenv("FAKE_CLAUDE_WAIT", "0", 1);
  ::setenv("FAKE_CLAUDE_EXIT", "3", 1);
  ::unsetenv("FAKE_CLAUDE_SCRIPT");
  for (const auto& c : cases) {
    const size_t prompts = of_kind("a", "prompt").size();
    std::string program = fakes + "/claude-fake";
    if (!c.program.empty()) {
      program = (dir / ("claude-" + std::to_string(&c - cases.data()))).string();
      ASSERT_TRUE(write_file_atomic(program, c.program));
      fs::permissions(program, fs::perms::owner_all);
    }
    facts_of(*state).config.lock()->settings.claude_path = program;
    set_member([](config::Agent& a) { a.session_id = "kept-session"; });
    send("a", "continue");
    run_workers();
    EXPECT_EQ(of_kind("a", "prompt").size(), prompts + 1) << c.name;
    for (const auto& info : of_kind("a", "info"))
      EXPECT_EQ(info["text"].get<std::string>().find("Could not continue"), std::string::npos) << c.name;
    EXPECT_EQ(facts_of(*state).config.lock()->teams[0].agents[0].session_id, "kept-session") << c.name;
  }
  EXPECT_EQ(of_kind("a", "error").size(), cases.size());
}

// A member with a saved conversation whose program is missing never started: the owner reads that it
// could not start and where its path is set, not that the conversation could not be continued.
TEST_F(WorkerTest, AProgramThatCannotStartIsNotAFailedContinuation) {
  const std::string missing = (dir / "no-such-claude").string();
  facts_of(*state).config.lock()->settings.claude_path = missing;
  set_member([](config::Agent& a) { a.session_id = "kept-session"; });
  send("a", "continue");
  run_workers();
  for (const auto& info : of_kind("a", "info"))
    EXPECT_EQ(info["text"].get<std::string>().find("Could not continue"), std::string::npos) << info["text"];
  auto errors = of_kind("a", "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["text"],
            "Could not start " + missing + ": No such file or directory (the path can be set in Settings)");
  // Once the program is there, the saved conversation goes on.
  EXPECT_EQ(facts_of(*state).config.lock()->teams[0].agents[0].session_id, "kept-session");
}

// A member whose program is not on the PATH: its turn ends once, before anything is asked of the
// program, naming it and which provider's program to install or set a path for.
TEST_F(WorkerTest, AProgramNotOnThePathFailsTheTurnOnceSayingItIsNotInstalled) {
  facts_of(*state).config.lock()->settings.claude_path = "no-such-agent-program";
  send("a", "build it");
  run_workers();
  auto errors = of_kind("a", "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["text"], "no-such-agent-program is not installed");
  EXPECT_EQ(errors[0]["data"]["missing_program"], "claude");
  EXPECT_EQ(errors[0]["data"]["program"], "no-such-agent-program");
  EXPECT_EQ(of_kind("a", "prompt").size(), 1u);
  EXPECT_TRUE(of_kind("a", "info").empty());
}

// A start refused for want of descriptors past the turn's own tries: the message stays queued (no
// error, nothing dropped) and is tried again after a backoff; a later start answers it.
TEST_F(WorkerTest, ATurnThatCannotStartForAShortageKeepsItsMessageQueued) {
  const std::string claude = fakes + "/claude-fake";
  auto refusing =
      std::make_shared<molvane::testing::FakeLauncher>(molvane::testing::FakeLauncher::Unmatched::run_for_real);
  refusing->refuse_spawn(claude, std::strerror(EMFILE));
  facts_of(*state).launcher = refusing;
  send("a", "build it");
  run_workers();
  EXPECT_TRUE(of_kind("a", "error").empty());
  auto infos = of_kind("a", "info");
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back()["text"], "The turn could not start for now (Could not start " + claude + ": " +
                                      std::strerror(EMFILE) +
                                      "): the messages wait in the queue and are tried again "
                                      "in 5 s");
  {
    auto runs = state_of(*state).runs.lock();
    auto& run = (*runs)["t/a"];
    EXPECT_FALSE(run.running);
    EXPECT_FALSE(run.failed);
    ASSERT_EQ(run.queue.size(), 1u);
    EXPECT_EQ(run.queue.front().text, "build it");
  }
  EXPECT_NE(read(dir / "pending.json").find("build it"), std::string::npos);  // kept across a restart too
  // Still short: the next wait is longer.
  ASSERT_TRUE(run_one(ThreadKind::delayed_kick));
  run_workers();
  EXPECT_EQ(of_kind("a", "info").back()["data"]["retry_in"], 10000);
  facts_of(*state).launcher =
      std::make_shared<molvane::testing::FakeLauncher>(molvane::testing::FakeLauncher::Unmatched::run_for_real);
  ASSERT_TRUE(run_one(ThreadKind::delayed_kick));
  run_workers();
  EXPECT_TRUE(of_kind("a", "error").empty());
  auto texts = of_kind("a", "text");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back()["text"], "All tests pass.");
  EXPECT_EQ(read(dir / "pending.json"), "{}");
  auto runs = state_of(*state).runs.lock();
  EXPECT_TRUE((*runs)["t/a"].queue.empty());
  EXPECT_EQ((*runs)["t/a"].start_retries, 0u);
}

// A batch put back in the queue after a start refused for a shortage is no longer the turn's batch:
// a save at that moment keeps each message once.
TEST_F(WorkerTest, AMessageBackInTheQueueAfterAShortageIsSavedOnce) {
  const std::string claude = fakes + "/claude-fake";
  auto refusing =
      std::make_shared<molvane::testing::FakeLauncher>(molvane::testing::FakeLauncher::Unmatched::run_for_real);
  refusing->refuse_spawn(claude, std::strerror(EMFILE));
  facts_of(*state).launcher = refusing;
  std::vector<std::string> saved_then;
  app::Emitter recording = recorder.emitter();
  state->set_emitter([&](std::string_view name, const Json& payload) {
    recording(name, payload);
    if (name == "event" && payload["text"].is_string() &&
        payload["text"].get<std::string>().starts_with("The turn could not start for now"))
      saved_then.push_back(dump_compact(pending_document(*state)));
  });
  send("a", "build it");
  run_workers();
  ASSERT_EQ(saved_then.size(), 1u);
  auto read_back = read_pending_text(saved_then[0]);
  ASSERT_TRUE(read_back) << saved_then[0];
  ASSERT_EQ((*read_back)["t/a"].size(), 1u) << saved_then[0];
  EXPECT_EQ((*read_back)["t/a"][0].text, "build it");
}

// The dot counts a member whose turn stopped on an error; its next turn that ends well clears it.
TEST_F(WorkerTest, ATurnEndedOnAnErrorMarksTheMemberUntilTheNextTurn) {
  auto failed = [&] { return (*state_of(*state).runs.lock())["t/a"].failed; };
  ::setenv("FAKE_CLAUDE_WAIT", "0", 1);
  ::setenv("FAKE_CLAUDE_EXIT", "3", 1);
  ::unsetenv("FAKE_CLAUDE_SCRIPT");
  send("a", "build it");
  run_workers();
  ASSERT_EQ(of_kind("a", "error").size(), 1u);
  EXPECT_TRUE(failed());
  ::unsetenv("FAKE_CLAUDE_EXIT");
  script("conversation.jsonl");
  send("a", "again");
  run_workers();
  EXPECT_EQ(of_kind("a", "error").size(), 1u);
  EXPECT_FALSE(failed());
}

// A program that ends well after a result marked as an error leaves the member needing the owner too.
TEST_F(WorkerTest, AResultMarkedAsAnErrorMarksTheMember) {
  own_script(R"({"type":"system","subtype":"init","session_id":"s-err","model":"claude-sonnet-4-5"})"
             "\n"
             R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"The tool crashed",)"
             R"("session_id":"s-err","usage":{"input_tokens":1,"output_tokens":1}})"
             "\n");
  send("a", "build it");
  run_workers();
  ASSERT_EQ(of_kind("a", "error").size(), 1u);
  EXPECT_TRUE((*state_of(*state).runs.lock())["t/a"].failed);
}

// The point is asked for before the turn and the files it changed after it, in the turn's folder;
// the files go into the idle status as they came (the restore points' own tests use real git).
TEST_F(WorkerTest, TheRestorePointNamesTheTurnAndItsChangedFiles) {
  asks->answers.take_restore_point = [&](app::AppState&, const config::Team&, const config::Agent&,
                                         const fs::path& folder) -> std::optional<RestorePoint> {
    EXPECT_EQ(folder, project);
    return RestorePoint{dir / "shadow.git", std::string(40, 'c')};
  };
  std::vector<RestorePoint> asked;
  asks->answers.restore_point_changes = [&](app::AppState&, const RestorePoint& point,
                                            const fs::path& folder) -> std::optional<ChangedFiles> {
    EXPECT_EQ(folder, project);
    asked.push_back(point);
    return ChangedFiles{Json::parse(R"([["a.txt",3,1]])"), Json::parse("[31,40,1]"), 31};
  };
  send("a", "edit things");
  run_workers();
  auto status = of_kind("a", "status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0]["data"], Json({{"running", true}, {"checkpoint", std::string(40, 'c')}}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].git_dir, dir / "shadow.git");
  EXPECT_EQ(status[1]["data"], Json::parse(R"({"running":false,"files":[["a.txt",3,1]],"files_sum":[31,40,1]})"));

  // No changed file: the idle status says only that.
  asks->answers.restore_point_changes = [](app::AppState&, const RestorePoint&, const fs::path&) {
    return std::optional<ChangedFiles>(ChangedFiles{});
  };
  send("a", "look only");
  run_workers();
  EXPECT_EQ(of_kind("a", "status").back()["data"], Json({{"running", false}}));
}

TEST(ClosingText, Questions) {
  struct Case {
    const char* text;
    bool asks;
  };
  std::vector<Case> cases = {
      {"Shall I deploy?", true},  {"Deploy now? Or later.", true},
      {"Is it **ready?**", true}, {"พร้อมไหม？", true},
      {"(really?)", true},        {"a?b", false},
      {"```\nwhat?\n```", false}, {"    indented?", false},
      {"> quoted?", false},       {"run `ls?` then", false},
      {"all done.", false},
  };
  for (const auto& t : cases) EXPECT_EQ(asks_question(t.text), t.asks) << t.text;
}

TEST_F(WorkerTest, ClosingQuestionIsAskedOnce) {
  own_script(
      R"({"type":"system","subtype":"init","session_id":"s9","model":"claude-sonnet-4-5"})"
      "\n"
      R"({"type":"assistant","message":{"model":"claude-sonnet-4-5","role":"assistant","content":[{"type":"text","text":"The page is done.\n\nShould I deploy it?"}]},"session_id":"s9"})"
      "\n"
      R"({"type":"result","subtype":"success","is_error":false,"result":"","session_id":"s9","total_cost_usd":0,"usage":{"input_tokens":1,"output_tokens":1}})"
      "\n");
  std::vector<std::string> asked;
  events->subscribe<runner::ClosingQuestion>([&](app::AppState&, const runner::ClosingQuestion& closing) {
    const std::string& agent = closing.agent;
    const std::string& q = closing.question;
    asked.push_back(agent + ": " + q);
  });
  send("a", "build the page");
  run_workers();
  run_spawned(ThreadKind::final_question);
  EXPECT_EQ(asked, std::vector<std::string>{"a: Should I deploy it?"});

  // The next turn ends without new text (an OpenRouter set-up error): no second question.
  set_member([](config::Agent& a) { a.via = "openrouter"; });
  send("a", "x");
  // The owner's message is newer than the prompt, so that alone stops it; check the table too by
  // ending a turn that logs nothing new after the same prompt.
  run_workers();
  run_spawned(ThreadKind::final_question);
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(WorkerTest, ClosingStopsTheWorkerQuietly) {
  send("a", "hello");
  facts_of(*state).closing = true;
  run_workers();
  EXPECT_NE(log_of("a").back()["text"], "idle");
  EXPECT_EQ(spawned_count(ThreadKind::worker), 0u);
}

}  // namespace
}  // namespace molvane::runner::testing

namespace molvane::runner::testing {
namespace {

TEST_F(WorkerTest, TurnedAwayModelEndsTheTurnCountAndItsQuestions) {
  fs::path err = dir / "stderr.txt";
  ASSERT_TRUE(write_file_atomic(err, "Request failed: rate limit\n"));
  ::setenv("FAKE_CLAUDE_STDERR", err.c_str(), 1);
  ::setenv("FAKE_CLAUDE_EXIT", "1", 1);
  ::setenv("FAKE_CLAUDE_WAIT", "0", 1);
  ::unsetenv("FAKE_CLAUDE_SCRIPT");
  ASSERT_TRUE(facts_of(*state).secrets.set("openrouter-key", "sk-or-test"));
  set_member([](config::Agent& a) {
    a.via = "openrouter";
    a.model = "m1";
    a.fallback = "m2";
  });
  std::vector<std::string> turn_ended;  // the members whose open questions were marked
  asks->answers.questions_turn_ended = [&](app::AppState&, const std::string& team, const std::string& agent) {
    turn_ended.push_back(team + "/" + agent);
  };

  send("a", "go");
  run_workers(1);
  EXPECT_EQ(of_kind("a", "info").back()["text"], "OpenRouter turned m1 away for now: Name-a carries on with m2");
  EXPECT_EQ(of_kind("a", "status").size(), 1u);  // no idle: retry_kick starts the next turn
  EXPECT_EQ(folder_turns_in_progress(*state, project), 0u);
  ASSERT_FALSE(turn_ended.empty());
  EXPECT_EQ(turn_ended.front(), "t/a");
  EXPECT_FALSE(member_running(*state, "t", "a"));
  EXPECT_EQ(spawned_count(ThreadKind::retry_kick), 1u);
}

}  // namespace
}  // namespace molvane::runner::testing
