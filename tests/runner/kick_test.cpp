/*
 * Checks how queued messages become member turns. Table and helper tests cover the pure decisions:
 * when a queue is due, which account a member uses, which fallback models a text lists. The
 * fixture tests then post messages or kick a member and read the outcome from the started turns,
 * the spawned threads and the shared run record under "t1/a". Scheduled starts run only when a
 * test calls run_one or run_spawned, mostly on a manual clock, so waits take no real time. Limits,
 * pauses, holds, refused threads and stops are set first, to show that work stays queued until a
 * later kick can take it.
 */
#include "app/state.hpp"
#include "frame/secrets.hpp"
#include "runner/log.hpp"
#include "runner/state.hpp"
#include "runner_fixture.hpp"

namespace molvane::runner::testing {
namespace {

using KickTest = RunnerTest;

// Milliseconds. The fixture's manual clock also begins at this value, which is why wake_at and
// now_ms are compared with T0 plus an offset.
constexpr uint64_t T0 = 1'700'000'000'000;

runner::Inbox m(std::string from, uint64_t at, bool wake = true) {
  runner::Inbox x;
  x.from = std::move(from);
  x.at = at;
  x.wake = wake;
  return x;
}
// Wakes by default like any message from m. A secs of 0 is stored as it is; turning it into 600 s
// is left to queue_due.
runner::Inbox news(uint64_t at, uint64_t secs) {
  runner::Inbox x = m("Name-b", at);
  x.news = true;
  x.news_secs = secs;
  return x;
}
// Only the provider is filled in. The tests insert it under "claude:", with nothing after the
// colon, matching the empty account that the started Claude turns report.
runner::Limit parked_limit() {
  runner::Limit l;
  l.provider = "claude";
  return l;
}
runner::Inbox resumed(runner::Inbox x) {
  x.resumed = true;
  return x;
}

// The wanted pair is whether to wait and for how many milliseconds: {false, 0} starts now, {true,
// never_due} means nothing in the queue will start a turn by itself.
TEST(QueueDue, Table) {
  struct Case {
    const char* name;
    std::vector<runner::Inbox> queue;
    // Seconds, whereas now and the message times are milliseconds, so a gather of 30 shows up as
    // 30000 in want.
    uint64_t gather;
    uint64_t now;
    Due want;
  };
  // Gathering counts from the newest waking teammate message: T0 and T0 + 10000 with 30 s are due
  // at T0 + 40000, which leaves 30000 at T0 + 10000. News counts from its own time and the
  // earliest wins: T0 + 600000 against T0 + 1000 + 120000 gives T0 + 121000, so 120000 remain at
  // T0 + 1000. In the mixed row the news at T0 + 50000 does not push the teammate's T0 + 30000
  // back.
  std::vector<Case> cases = {
      {"nothing wakes", {m("you", T0, false)}, 5, T0, {true, never_due}},
      {"owner at once", {m("Name-b", T0), m("you", T0)}, 30, T0, {false, 0}},
      {"system at once", {m("system", T0)}, 30, T0, {false, 0}},
      {"resumed at once", {resumed(m("Name-b", T0))}, 30, T0, {false, 0}},
      {"a non-waking owner message does not hurry", {m("you", T0, false), m("Name-b", T0)}, 30, T0, {true, 30000}},
      {"gather from the latest", {m("Name-b", T0), m("Name-c", T0 + 10000)}, 30, T0 + 10000, {true, 30000}},
      {"gather 0 at once", {m("Name-b", T0)}, 0, T0, {false, 0}},
      {"due time equal to now", {m("Name-b", T0)}, 5, T0 + 5000, {false, 0}},
      {"past due", {m("Name-b", T0)}, 5, T0 + 9000, {false, 0}},
      {"news 0 means 600 s", {news(T0, 0)}, 5, T0, {true, 600000}},
      {"earliest news", {news(T0, 0), news(T0 + 1000, 120)}, 5, T0 + 1000, {true, 120000}},
      {"news ignores gather 0", {news(T0, 60)}, 0, T0, {true, 60000}},
      {"news beside a teammate: gathering of the teammate only",
       {news(T0 + 50000, 0), m("Name-b", T0)},
       30,
       T0,
       {true, 30000}},
  };
  for (const auto& c : cases) {
    runner::MemberRun run;
    run.queue.assign(c.queue.begin(), c.queue.end());
    // A non-fatal check, so one wrong row does not hide the others, and the name tells which row
    // failed.
    EXPECT_EQ(queue_due(run, c.gather, c.now), c.want) << c.name;
  }
}

TEST(KickHelpers, SplitHopAccount) {
  // Commas and line breaks both separate, blanks and the carriage return are trimmed, empty pieces
  // vanish and a repeated name keeps its first place: a, b, a, c, b becomes a, b, c.
  EXPECT_EQ(split_model_list("a, b\n\n  a ,c\r\n b"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_model_list(" , \n").empty());
  runner::Inbox cc = m("CC: Name-a", 0);
  // Larger than the teammate's 2 on purpose: if copies marked "CC: " counted, the mixed batch
  // below would give 9 instead of 2.
  cc.hop = 9;
  runner::Inbox mate = m("Name-a", 0);
  mate.hop = 2;
  EXPECT_EQ(batch_hop({}), 0u);
  EXPECT_EQ(batch_hop({cc}), 0u);
  EXPECT_EQ(batch_hop({cc, mate}), 2u);

  config::Settings s;
  s.active_claude = "work";
  s.active_codex = "cx";
  config::Agent a = config::default_agent();
  EXPECT_EQ(account_key(s, a), "work");
  // The same agent is changed step by step, so via stays "openrouter" for the providers after it.
  // Codex, acp and gemini must ignore it, as the expected keys show.
  a.via = "openrouter";
  EXPECT_EQ(account_key(s, a), "openrouter");
  a.provider = config::Provider::codex;
  EXPECT_EQ(account_key(s, a), "cx");
  a.provider = config::Provider::acp;
  a.acp = "goose";
  EXPECT_EQ(account_key(s, a), "acp:goose");
  a.provider = config::Provider::gemini;
  EXPECT_EQ(account_key(s, a), "");
}

TEST_F(KickTest, McpServersOfMemberAndProject) {
  add_team(*state, "t1", {"a"});
  {
    // The guard lives only in this block, so the config is free again when copy() reads it below.
    auto cfg = facts_of(*state).config.lock();
    for (auto id : {"s1", "s2", "s3"}) {
      config::McpServer s;
      s.id = id;
      cfg->mcp_servers.push_back(s);
    }
    cfg->teams[0].mcp = {"s3"};
    // "nope" matches no configured server and must drop out silently, while s2 is chosen by
    // neither the member nor the team. That leaves s1 from the member and s3 from the team.
    cfg->teams[0].agents[0].mcp = {"s1", "nope"};
  }
  auto cfg = facts_of(*state).config.copy();
  auto got = member_mcp_servers(cfg, cfg.teams[0], cfg.teams[0].agents[0]);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "s1");
  EXPECT_EQ(got[1].id, "s3");
}

TEST_F(KickTest, GatheringOfTeammatesMessages) {
  add_team(*state, "t1", {"a"}, 30);
  post_message(*state, "t1", "a", new_inbox(*state, "Name-b", "first", Wake::yes));  // at 0 s
  EXPECT_EQ(spawned_count(ThreadKind::delayed_kick), 1u);
  EXPECT_EQ(runner::state_of(*state).runs.lock()->at("t1/a").wake_at, T0 + 30000);

  clock.advance(10000);
  post_message(*state, "t1", "a", new_inbox(*state, "Name-c", "second", Wake::yes));  // at 10 s, due at 40 s
  EXPECT_EQ(spawned_count(ThreadKind::delayed_kick), 1u);                             // the start at 30 s decides again
  EXPECT_EQ(runner::state_of(*state).runs.lock()->at("t1/a").wake_at, T0 + 30000);

  // The scheduled start sleeps 30 s on the manual clock (from 10 s to 40 s here, as it was started
  // at 0 s, that is the test's doing), clears wake_at and kicks.
  clock.set(T0);
  ASSERT_TRUE(run_one(ThreadKind::delayed_kick));
  EXPECT_EQ(clock.now_ms(), static_cast<int64_t>(T0 + 30000));
  EXPECT_TRUE(started_turns().empty());
  // The kick at T0 + 30000 finds the second message, sent at T0 + 10000, still gathering until T0
  // + 40000, so it schedules again instead of starting a turn.
  EXPECT_EQ(runner::state_of(*state).runs.lock()->at("t1/a").wake_at, T0 + 40000);
  // run_one used up the first scheduled start, so this one is the new start for the remaining 10
  // s.
  EXPECT_EQ(spawned_count(ThreadKind::delayed_kick), 1u);

  ASSERT_TRUE(run_one(ThreadKind::delayed_kick));  // sleeps the remaining 10 s
  auto turns = started_turns();
  ASSERT_EQ(turns.size(), 1u);
  ASSERT_EQ(turns[0].batch.size(), 2u);
  EXPECT_EQ(turns[0].batch[0].text, "first");
  EXPECT_EQ(turns[0].batch[1].text, "second");
  // Zero means that no start is scheduled.
  EXPECT_EQ(runner::state_of(*state).runs.lock()->at("t1/a").wake_at, 0u);
}

TEST_F(KickTest, OwnerMessageStartsAtOnceAndTakesTheWholeQueue) {
  // With 300 s of gathering, the two teammate messages alone could not start a turn here; only the
  // owner's "go" does, and it takes the earlier ones along, even the one that does not wake.
  add_team(*state, "t1", {"a"}, 300);
  post_message(*state, "t1", "a", new_inbox(*state, "Name-b", "fyi", Wake::no));
  runner::Inbox task = new_inbox(*state, "Name-b", "T4 is yours", Wake::yes);
  task.task = 4;
  task.hop = 3;
  post_message(*state, "t1", "a", task);
  post_message(*state, "t1", "a", new_inbox(*state, "you", "go", Wake::yes));
  auto turns = started_turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].batch.size(), 3u);
  EXPECT_EQ(turns[0].account, "");
  EXPECT_EQ(turns[0].team.id, "t1");
  // The guard is held to the end of the test because run refers into the locked map.
  auto runs = runner::state_of(*state).runs.lock();
  const auto& run = runs->at("t1/a");
  EXPECT_TRUE(run.running);
  EXPECT_TRUE(run.queue.empty());
  EXPECT_EQ(run.batch.size(), 3u);
  // The batch's hop comes from the task message, the only one given a hop here.
  EXPECT_EQ(run.hop, 3u);
  EXPECT_EQ(run.task, 0u);  // the worker records the batch's task
}

TEST_F(KickTest, RunningMemberGetsNoSecondWorker) {
  add_team(*state, "t1", {"a"});
  post_message(*state, "t1", "a", new_inbox(*state, "you", "one", Wake::yes));
  post_message(*state, "t1", "a", new_inbox(*state, "you", "two", Wake::yes));
  EXPECT_EQ(started_turns().size(), 1u);
  EXPECT_EQ(runner::state_of(*state).runs.lock()->at("t1/a").queue.size(), 1u);
  // Ending the turn is enough to start the next one: "two" waited in the queue and needs no
  // further post or kick.
  finish_turn(*state, "t1", "a");
  auto turns = started_turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1].batch[0].text, "two");
}

TEST_F(KickTest, NothingStartsWhilePausedHeldUnknownOrWithoutWake) {
  add_team(*state, "t1", {"a"});
  post_message(*state, "t1", "a", new_inbox(*state, "you", "no wake", Wake::no));
  kick_member(*state, "t1", "a");
  post_message(*state, "t1", "ghost", new_inbox(*state, "you", "nobody", Wake::yes));
  // From here on the queue will hold a waking message, so the pause alone has to keep it from
  // starting.
  runner::state_of(*state).paused.lock()->insert("t1");
  post_message(*state, "t1", "a", new_inbox(*state, "you", "paused", Wake::yes));
  runner::state_of(*state).paused.lock()->clear();
  // The hold is set before the next kick and the pause is already lifted, so this kick tests the
  // hold by itself.
  runner::state_of(*state).hold_turns.store(true);
  kick_member(*state, "t1", "a");
  EXPECT_TRUE(started_turns().empty());
  EXPECT_EQ(spawned_count(ThreadKind::delayed_kick), 0u);
  runner::state_of(*state).hold_turns.store(false);
  // No new message is posted. That a turn starts now shows that the queue was ready and only the
  // hold stood in the way.
  kick_member(*state, "t1", "a");
  ASSERT_EQ(started_turns().size(), 1u);
}

TEST_F(KickTest, RefusedWorkerThreadPutsTheBatchBack) {
  add_team(*state, "t1", {"a"});
  post_message(*state, "t1", "a", new_inbox(*state, "Name-b", "earlier", Wake::no));
  refuse_threads = true;
  ::testing::internal::CaptureStderr();
  post_message(*state, "t1", "a", new_inbox(*state, "you", "now", Wake::yes));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("start turn: "), std::string::npos);
  {
    // The block releases runs before the later post, which has to change the same record.
    auto runs = runner::state_of(*state).runs.lock();
    const auto& run = runs->at("t1/a");
    EXPECT_FALSE(run.running);
    EXPECT_TRUE(run.batch.empty());
    // The batch was already taken when the thread was refused, so it must return in its old order,
    // with running cleared; otherwise the member would look busy for good.
    ASSERT_EQ(run.queue.size(), 2u);
    EXPECT_EQ(run.queue[0].text, "earlier");
    // A resumed message is due at once whoever sent it, so a put-back must not set that mark,
    // neither in memory nor in the saved file.
    EXPECT_FALSE(run.queue[1].resumed);
  }
  auto saved = read_pending_text(read(dir / "pending.json"));
  ASSERT_TRUE(saved.has_value());
  // The file must hold the put-back messages too, or a restart would lose them.
  ASSERT_EQ((*saved)["t1/a"].size(), 2u);
  EXPECT_FALSE((*saved)["t1/a"][1].resumed);

  refuse_threads = false;
  post_message(*state, "t1", "a", new_inbox(*state, "you", "again", Wake::yes));
  auto turns = started_turns();
  ASSERT_EQ(turns.size(), 1u);
  ASSERT_EQ(turns[0].batch.size(), 3u);
  EXPECT_EQ(turns[0].batch[0].text, "earlier");
  EXPECT_EQ(turns[0].batch[2].text, "again");
}

TEST_F(KickTest, RefusedScheduleLeavesNoStaleWakeAt) {
  add_team(*state, "t1", {"a"}, 30);
  refuse_threads = true;
  ::testing::internal::CaptureStderr();
  post_message(*state, "t1", "a", new_inbox(*state, "Name-b", "x", Wake::yes));
  (void)::testing::internal::GetCapturedStderr();
  // A wake_at left behind would make later kicks believe that a start is already coming, and the
  // message would wait for a thread that does not exist.
  EXPECT_EQ(runner::state_of(*state).runs.lock()->at("t1/a").wake_at, 0u);
  refuse_threads = false;
  kick_member(*state, "t1", "a");
  EXPECT_EQ(spawned_count(ThreadKind::delayed_kick), 1u);
}

TEST_F(KickTest, DelayedKickLeavesALaterScheduleAlone) {
  add_team(*state, "t1", {"a"});
  (*runner::state_of(*state).runs.lock())["t1/a"].wake_at = T0 + 99;
  // This start was scheduled for T0 + 5, but the record now says T0 + 99, which belongs to another
  // schedule and must stay.
  delayed_kick(state, "t1", "a", 5, T0 + 5, {});
  EXPECT_EQ(runner::state_of(*state).runs.lock()->at("t1/a").wake_at, T0 + 99);
  // Here the time matches the record, so the start clears its own entry to 0.
  delayed_kick(state, "t1", "a", 0, T0 + 99, {});
  EXPECT_EQ(runner::state_of(*state).runs.lock()->at("t1/a").wake_at, 0u);
  EXPECT_EQ(runner::state_of(*state).runs.lock()->count("t1/ghost"), 0u);
  delayed_kick(state, "t1", "ghost", 0, 1, {});
}

TEST_F(KickTest, RetryKickWaitsOneAndAHalfSeconds) {
  add_team(*state, "t1", {"a"});
  (*runner::state_of(*state).runs.lock())["t1/a"].queue.push_back(new_inbox(*state, "you", "x", Wake::yes));
  // The message was put straight into the queue rather than posted, because a post would have
  // started the turn at once and left nothing to retry.
  ASSERT_TRUE(start_retry_kick(*state, "t1", "a"));
  EXPECT_TRUE(started_turns().empty());
  run_spawned(ThreadKind::retry_kick);
  EXPECT_EQ(clock.now_ms(), static_cast<int64_t>(T0 + 1500));
  EXPECT_EQ(started_turns().size(), 1u);
}

TEST_F(KickTest, AStopDuringTheWaitEndsScheduledStartsWithoutAKick) {
  add_team(*state, "t1", {"a", "b"}, 30);
  (*runner::state_of(*state).runs.lock())["t1/a"].queue.push_back(new_inbox(*state, "you", "x", Wake::yes));
  ASSERT_TRUE(start_retry_kick(*state, "t1", "a"));
  post_message(*state, "t1", "b", new_inbox(*state, "Name-a", "gathering", Wake::yes));
  ASSERT_EQ(spawned_count(ThreadKind::delayed_kick), 1u);
  // Requested before either thread body runs, so both meet the stop at their wait. Member a holds
  // an owner message that any kick would start immediately, which makes a stray kick visible.
  stops.request_stop();
  run_spawned(ThreadKind::retry_kick);
  run_spawned(ThreadKind::delayed_kick);
  EXPECT_TRUE(started_turns().empty());
  // An unmoved clock shows that the waits were cut short, not slept through.
  EXPECT_EQ(clock.now_ms(), static_cast<int64_t>(T0));
}

TEST_F(KickTest, WithoutTheSeamScheduledStartsRunOnTheStateWorkersAndWakeAtTheirStop) {
  // The system clock: the scheduled start really waits its 30 seconds unless the stop wakes it.
  auto real = app::load_app_state(dir, {.emitter = nullptr, .clock = nullptr, .launcher = nullptr});
  ASSERT_TRUE(real.has_value());
  // Only the turn runner is replaced. Thread starts are left alone, so the scheduled start goes to
  // the state's own workers.
  auto own = std::make_shared<Seams>();
  own->turn_runner = [](WorkerStart) {};
  (*real)->runner_seams = own;
  add_team(**real, "t1", {"a"}, 30);
  post_message(**real, "t1", "a", new_inbox(**real, "Name-b", "gathering", Wake::yes));
  EXPECT_EQ((*real)->workers.running(), 1u);
  // The limit of 20 s is shorter than the 30 s of gathering, so the join can only succeed in time
  // if the stop wakes the sleeping start.
  EXPECT_TRUE((*real)->workers.stop_and_join(std::chrono::seconds(20)).empty());
  EXPECT_EQ((*real)->workers.running(), 0u);
  EXPECT_TRUE(started_turns().empty());
}

// ---- parked accounts and the OpenRouter fallback ---------------------------------------------------

TEST_F(KickTest, ParkedAccountKeepsWorkWaiting) {
  add_team(*state, "t1", {"a"});
  runner::state_of(*state).limits.lock()->insert({"claude:", parked_limit()});
  post_message(*state, "t1", "a", new_inbox(*state, "you", "x", Wake::yes));
  EXPECT_TRUE(started_turns().empty());
  EXPECT_EQ(runner::state_of(*state).runs.lock()->at("t1/a").queue.size(), 1u);
  runner::state_of(*state).limits.lock()->clear();
  // Lifting the limit is followed by an explicit kick, which picks up the message that stayed
  // queued; nothing is posted again.
  kick_member(*state, "t1", "a");
  EXPECT_EQ(started_turns().size(), 1u);
}

TEST_F(KickTest, ClaudeFallsBackThroughOpenRouterAndComesBack) {
  add_team(*state, "t1", {"a"});
  // Reduces to model/a and model/b: the repeat and the blank line drop out.
  facts_of(*state).config.lock()->teams[0].agents[0].fallback = "model/a, model/a\n  \nmodel/b";
  facts_of(*state).config.lock()->teams[0].agents[0].effort = "high";
  runner::state_of(*state).limits.lock()->insert({"claude:", parked_limit()});

  // Without a key it stays parked.
  post_message(*state, "t1", "a", new_inbox(*state, "you", "one", Wake::yes));
  EXPECT_TRUE(started_turns().empty());

  // The blanks around the key must not keep it from counting as present.
  ASSERT_TRUE(facts_of(*state).secrets.set("openrouter-key", "  sk-or  "));
  // Turned away until T0 + 60000 while the clock stands at T0, so the choice moves on to model/b.
  turn_away_model(*state, "model/a", T0 + 60000);
  kick_member(*state, "t1", "a");
  auto turns = started_turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].member.model, "model/b");
  // The configured "high" is dropped for the fallback turn, which runs on a changed copy of the
  // member.
  EXPECT_EQ(turns[0].member.effort, "");
  EXPECT_EQ(turns[0].member.via, "openrouter");
  EXPECT_EQ(turns[0].account, "openrouter");
  EXPECT_EQ(facts_of(*state).config.lock()->teams[0].agents[0].via, "");  // the configuration is untouched
  auto events = recorder.payloads("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(dump_compact(events[0]["data"]), R"({"fallback":true})");
  EXPECT_NE(events[0]["text"].get<std::string>().find("Name-a"), std::string::npos);
  EXPECT_NE(events[0]["text"].get<std::string>().find("model/b"), std::string::npos);

  // Later kicks on the fallback add no notice.
  finish_turn(*state, "t1", "a");
  post_message(*state, "t1", "a", new_inbox(*state, "you", "two", Wake::yes));
  EXPECT_EQ(started_turns().size(), 2u);
  EXPECT_EQ(recorder.payloads("event").size(), 1u);

  // The limit is gone: back on Claude with the return notice.
  finish_turn(*state, "t1", "a");
  runner::state_of(*state).limits.lock()->clear();
  post_message(*state, "t1", "a", new_inbox(*state, "you", "three", Wake::yes));
  turns = started_turns();
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[2].member.via, "");
  EXPECT_EQ(turns[2].account, "");
  events = recorder.payloads("event");
  // One notice for going to the fallback and one for coming back; the second fallback turn in
  // between added none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(dump_compact(events[1]["data"]), R"({"fallback":false})");
}

TEST_F(KickTest, AllFallbacksTurnedAwayOrCapReachedStaysParked) {
  add_team(*state, "t1", {"a"});
  facts_of(*state).config.lock()->teams[0].agents[0].fallback = "model/a,model/b";
  runner::state_of(*state).limits.lock()->insert({"claude:", parked_limit()});
  ASSERT_TRUE(facts_of(*state).secrets.set("openrouter-key", "sk-or"));
  // Both times lie ahead of the clock at T0, so no model is left and the message waits although a
  // key is set.
  turn_away_model(*state, "model/a", T0 + 1000);
  turn_away_model(*state, "model/b", T0 + 2000);
  post_message(*state, "t1", "a", new_inbox(*state, "you", "x", Wake::yes));
  EXPECT_TRUE(started_turns().empty());

  clock.advance(1000);  // model/a's time has come
  bool cap = true;
  // Captures cap by reference, so changing the variable below changes the answer without
  // installing a new one.
  asks->answers.openrouter_cap_reached = [&](app::AppState&) { return cap; };
  kick_member(*state, "t1", "a");
  // At T0 + 1000 model/a is usable again, the end time itself included, so only the cap blocks
  // this kick. Model/b stays out until T0 + 2000.
  EXPECT_TRUE(started_turns().empty());
  cap = false;
  kick_member(*state, "t1", "a");
  auto turns = started_turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].member.model, "model/a");
}

TEST_F(KickTest, TwoRacingKicksStartOneWorker) {
  add_team(*state, "t1", {"a"});
  (*runner::state_of(*state).runs.lock())["t1/a"].queue.push_back(new_inbox(*state, "you", "x", Wake::yes));
  std::vector<std::thread> threads;
  // Real threads compete for a single message. Finding the member idle and marking it running must
  // be one step under the lock, or two kicks could both start a worker.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { kick_member(*state, "t1", "a"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(started_turns().size(), 1u);
}

}  // namespace
}  // namespace molvane::runner::testing
