/*
 * Runs failed turns through park_failed_turn and checks what is left behind: the member's queue,
 * the limits table, the log, the events sent to the app and the notices to the owner. A failure
 * marked transient leads to a growing wait, while a hard one parks the account and may switch to
 * another signed-in account. Limits are keyed by provider and account, as in "claude:work", and an
 * empty account, "claude:", is the main one. Members on OpenRouter first move through their
 * fallback models and park the account when none is left. Much of the state carries over from one
 * call to the next, so the order of calls within a test matters.
 */
#include "runner/park.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/state.hpp"
#include "runner_fixture.hpp"

namespace molvane::runner::testing {
namespace {

class ParkTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    add_team(*state, "t", {"a", "b"});
    // Each notice is kept as "title|body". The tests read the title "t", the team, in front of the
    // bar.
    events->subscribe<runner::OwnerNotice>([this](app::AppState&, const runner::OwnerNotice& notice) {
      const auto& title = notice.title;
      const auto& body = notice.body;
      notices.push_back(title + "|" + body);
    });
  }
  // Copies the team and the member out of the configuration under its lock, so changes made before
  // the call are seen and later ones are not. The member must be in the first team, since the
  // result of the search is used unchecked.
  WorkerStart start_for(const std::string& member, std::string account = "", std::vector<runner::Inbox> batch = {}) {
    auto cfg = facts_of(*state).config.lock();
    WorkerStart w;
    w.state = state;
    w.team = cfg->teams[0];
    w.member = *config::find_member(w.team.agents, member);
    w.batch = std::move(batch);
    w.account = std::move(account);
    return w;
  }
  // Reads just the newest record of the team's log; at(0) throws if there is none.
  Json last_event() { return read_log_tail(facts_of(*state).logs_dir, "t", 1).at(0); }
  std::vector<std::string> notices;
};

TEST_F(ParkTest, BatchGoesBackToTheHeadInOrder) {
  std::vector<runner::Inbox> batch;
  for (std::string t : {"1", "2", "3"}) {
    // Made with Wake::no on purpose: the check below that wake is true then proves that parking
    // turned it on. The news flag and the task number must come through unchanged.
    runner::Inbox m = new_inbox(*state, "you", t, Wake::no);
    m.news = true;
    m.task = 7;
    batch.push_back(m);
  }
  (*runner::state_of(*state).runs.lock())["t/a"].queue.push_back(
      new_inbox(*state, "Name-b", "arrived meanwhile", Wake::yes));
  runner::state_of(*state).paused.lock()->insert("t");
  park_failed_turn(*state, start_for("a", "", batch),
                   {.resets_at = std::nullopt, .text = "overloaded", .transient = true});
  // Takes a copy, so the lock on the runs is already released when the checks start.
  auto q = runner::state_of(*state).runs.lock()->at("t/a").queue;
  ASSERT_EQ(q.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(q[i].text, std::to_string(i + 1));
    EXPECT_TRUE(q[i].wake);
    EXPECT_TRUE(q[i].resumed);
    EXPECT_TRUE(q[i].news);
    EXPECT_EQ(q[i].task, 7u);
  }
  EXPECT_EQ(q[3].text, "arrived meanwhile");
}

TEST_F(ParkTest, BackOffGrowsToTenMinutesAndAGoodTurnResetsIt) {
  std::vector<uint64_t> got;
  for (int i = 0; i < 6; ++i) {
    // The step of 1,000,000 ms is longer than the longest wait of 600,000 ms, so each failure
    // comes after the previous wait has run out.
    clock.advance(1'000'000);
    uint64_t now = static_cast<uint64_t>(clock.now_ms());
    park_failed_turn(*state, start_for("a", "work"),
                     {.resets_at = std::nullopt, .text = "529 overloaded", .transient = true});
    auto limit = runner::state_of(*state).limits.lock()->at("claude:work");
    EXPECT_TRUE(limit.busy);
    EXPECT_EQ(limit.since, now);
    EXPECT_EQ(limit.why, "");
    got.push_back(*limit.resets_at - now);
    // Needed before the next round: a transient failure on an account that is still parked records
    // nothing new. The failure count is not kept in this table, so the wait keeps growing.
    runner::state_of(*state).limits.lock()->clear();  // the watcher lifts it
  }
  // The wait starts at 45 s and doubles: 45, 90, 180, 360. The fifth would be 720 s and is held at
  // 600 s, as is the sixth.
  EXPECT_EQ(got, (std::vector<uint64_t>{45000, 90000, 180000, 360000, 600000, 600000}));
  EXPECT_TRUE(notices.empty());  // passing failures don't bother the owner

  // Resets the count for this member's provider and the account "work", so the next failure waits
  // 45 s again instead of 600 s.
  clear_backoff(*state, start_for("a").member, "work");
  uint64_t now = static_cast<uint64_t>(clock.now_ms());
  park_failed_turn(*state, start_for("a", "work"),
                   {.resets_at = std::nullopt, .text = "overloaded", .transient = true});
  EXPECT_EQ(*runner::state_of(*state).limits.lock()->at("claude:work").resets_at - now, 45000u);
  // Even a count of 100 gives the ceiling; plain doubling that often would run far past 64 bits.
  EXPECT_EQ(backoff_ms(100), 600000u);
}

TEST_F(ParkTest, TransientOnAParkedAccountRecordsNothingNew) {
  runner::Limit parked{.provider = "claude",
                       .account = "",
                       .message = "usage limit",
                       .resets_at = 5,
                       .since = 1,
                       .busy = false,
                       .why = ""};
  (*runner::state_of(*state).limits.lock())["claude:"] = parked;
  // The limit already there wins: its message stays and no failure is counted. The logged event
  // mixes both sources, with "busy" true from this failure and "resets_at" 5 from the existing
  // limit.
  park_failed_turn(*state, start_for("a"), {.resets_at = std::nullopt, .text = "overloaded", .transient = true});
  EXPECT_EQ(runner::state_of(*state).limits.lock()->at("claude:").message, "usage limit");
  EXPECT_TRUE(runner::state_of(*state).transient_failures.lock()->empty());
  EXPECT_EQ(last_event()["kind"], "limit");
  EXPECT_EQ(last_event()["data"].dump(),
            R"({"provider":"claude","account":"","resets_at":5,"switched_to":null,"busy":true,"why":""})");
  // The app is still told once, although the table did not change.
  EXPECT_EQ(recorder.payloads("limits").size(), 1u);
  EXPECT_TRUE(notices.empty());
}

TEST_F(ParkTest, HardLimitsReplaceAndTellTheOwner) {
  // Without automatic failover no other account is tried, so "switched_to" stays null and the
  // notice speaks of waiting for the reset.
  facts_of(*state).config.lock()->settings.auto_failover = false;
  park_failed_turn(*state, start_for("a"), {.resets_at = std::nullopt, .text = "overloaded", .transient = true});
  // Unlike a transient failure, a hard limit overwrites the entry for the same account: busy turns
  // false and the given reset time is taken over.
  park_failed_turn(*state, start_for("a"),
                   {.resets_at = 1'800'000'000'000, .text = "You've hit your usage limit", .transient = false});
  auto limit = runner::state_of(*state).limits.lock()->at("claude:");
  EXPECT_FALSE(limit.busy);
  EXPECT_EQ(limit.resets_at, 1'800'000'000'000u);
  EXPECT_EQ(last_event()["data"].dump(),
            R"({"provider":"claude","account":"","resets_at":1800000000000,"switched_to":null,"busy":false,"why":""})");
  EXPECT_EQ(last_event()["text"], "You've hit your usage limit");
  auto limits = recorder.payloads("limits");
  // One payload for each of the two failures; the second carries the replaced limit as its first
  // entry.
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_EQ(limits[1][0]["message"], "You've hit your usage limit");
  // The single notice comes from the hard limit, as the overload before it told the owner nothing.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            "t|AI quota ran out. Work is parked and continues by itself after the reset — or open the app to move the "
            "members to another AI for now.");

  // The reason is worked out from the message text: this one gives "signin" and the one about the
  // credit balance gives "billing". Each has its own notice to the owner, and each replaces the
  // limit before it.
  park_failed_turn(*state, start_for("a"),
                   {.resets_at = std::nullopt, .text = "Invalid API key · Please run /login", .transient = false});
  EXPECT_EQ(runner::state_of(*state).limits.lock()->at("claude:").why, "signin");
  EXPECT_EQ(last_event()["data"]["why"], "signin");
  EXPECT_TRUE(notices.back().starts_with("t|An AI is signed out."));
  park_failed_turn(*state, start_for("a"),
                   {.resets_at = std::nullopt, .text = "Your credit balance is too low", .transient = false});
  EXPECT_EQ(last_event()["data"]["why"], "billing");
  EXPECT_TRUE(notices.back().starts_with("t|API credit ran out"));
}

TEST_F(ParkTest, FailoverPicksTheNextSignedInUnparkedAccount) {
  std::vector<std::string> asked;
  {
    auto cfg = facts_of(*state).config.lock();
    // Each account stands for one case: the first has a limit, the second will report that it is
    // signed out, the third belongs to another provider, and the last one qualifies.
    cfg->settings.accounts = {{"parked", "claude", "P", "/homes/p"},
                              {"out", "claude", "O", "/homes/o"},
                              {"cx", "codex", "C", "/homes/c"},
                              {"good", "claude", "G", "/homes/g"}};
  }
  runner::Limit parked;
  parked.provider = "claude";
  parked.account = "parked";
  (*runner::state_of(*state).limits.lock())["claude:parked"] = parked;
  asks->answers.sign_in_status = [&](app::AppState&, const std::string& provider, const std::string& home,
                                     const std::string&) {
    asked.push_back(provider + "@" + home);
    // The codex home would also count as signed in, so its absence from the list of questions
    // shows that the provider rules it out, not its sign-in state.
    return Json{{"logged_in", home == "/homes/g" || home == "/homes/c"}};
  };
  ParkResult r = park_failed_turn(*state, start_for("a"),
                                  {.resets_at = std::nullopt, .text = "usage limit reached", .transient = false});
  EXPECT_EQ(r.switched_to, "good");
  EXPECT_EQ(r.after, AfterPark::end_of_turn);
  // The main account is the active one and the parked account is never asked.
  EXPECT_EQ(asked, (std::vector<std::string>{"claude@/homes/o", "claude@/homes/g"}));
  // The switch must reach both the settings in memory and config.json, or it would be lost when
  // the app is started again.
  EXPECT_EQ(facts_of(*state).config.lock()->settings.active_claude, "good");
  EXPECT_NE(read(dir / "config.json").find("\"active_claude\": \"good\""), std::string::npos);
  EXPECT_EQ(last_event()["data"]["switched_to"], "good");

  // From "good", the main account qualifies once it is no longer parked and is signed in.
  runner::state_of(*state).limits.lock()->erase("claude:");
  asked.clear();
  asks->answers.sign_in_status = [&](app::AppState&, const std::string& provider, const std::string& home,
                                     const std::string&) {
    asked.push_back(provider + "@" + home);
    // The main account is asked about with an empty home. An answer that is not an object, such as
    // "garbage", counts as not signed in.
    return home.empty() ? Json{{"logged_in", true}} : Json("garbage");
  };
  r = park_failed_turn(*state, start_for("a", "good"),
                       {.resets_at = std::nullopt, .text = "usage limit", .transient = false});
  // An empty text here means a switch to the main account. It is not the same as no value, which
  // means that no switch took place.
  EXPECT_EQ(r.switched_to, "");
  EXPECT_EQ(last_event()["data"]["switched_to"], "");
  EXPECT_EQ(facts_of(*state).config.lock()->settings.active_claude, "");
}

TEST_F(ParkTest, NoFailoverForTransientOrOtherProviders) {
  int asked = 0;
  asks->answers.sign_in_status = [&](app::AppState&, const std::string&, const std::string&, const std::string&) {
    ++asked;
    return Json{{"logged_in", true}};
  };
  {
    auto cfg = facts_of(*state).config.lock();
    // Both providers have a spare account that would answer as signed in, so a missing switch
    // can't be put down to a lack of candidates.
    cfg->settings.accounts = {{"g2", "gemini", "G", "/homes/g"}, {"c2", "claude", "C", "/homes/c"}};
    cfg->teams[0].agents[1].provider = config::Provider::gemini;
  }
  ParkResult r =
      park_failed_turn(*state, start_for("a"), {.resets_at = std::nullopt, .text = "overloaded", .transient = true});
  EXPECT_FALSE(r.switched_to);
  r = park_failed_turn(*state, start_for("b"),
                       {.resets_at = std::nullopt, .text = "quota exhausted", .transient = false});
  EXPECT_FALSE(r.switched_to);
  EXPECT_EQ(last_event()["data"]["switched_to"], nullptr);
  // Neither case gets as far as a sign-in check: the first because the failure is transient, the
  // second because the member is on gemini.
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(runner::state_of(*state).limits.lock()->contains("gemini:"));
}

TEST_F(ParkTest, OpenRouterMovesToTheNextFallbackModelThenParks) {
  {
    auto cfg = facts_of(*state).config.lock();
    auto& a = cfg->teams[0].agents[0];
    a.via = "openrouter";
    a.model = "m1";
    // Commas and line breaks both separate the models. The list also names m1, the model now in
    // use, which must be passed over after it fails.
    a.fallback = "m1, m2\nm3";
    a.effort = "high";
  }
  std::vector<runner::Inbox> batch = {new_inbox(*state, "you", "go", Wake::yes)};
  {
    auto runs = runner::state_of(*state).runs.lock();
    auto& run = (*runs)["t/a"];
    // Makes the run look active, so the checks below can show that end_now leaves it stopped,
    // without a pid, and with its batch moved back to the queue.
    run.running = true;
    run.pid = 42;
    run.batch = batch;
  }
  uint64_t now = static_cast<uint64_t>(clock.now_ms());
  ParkResult r = park_failed_turn(*state, start_for("a", "openrouter", batch),
                                  {.resets_at = now + 5000, .text = "provider returned 429", .transient = true});
  EXPECT_EQ(r.after, AfterPark::end_now);
  auto e = last_event();
  EXPECT_EQ(e["kind"], "info");
  EXPECT_EQ(e["text"], "OpenRouter turned m1 away for now: Name-a carries on with m2");
  EXPECT_EQ(e["data"].dump(), R"({"fallback":true,"next":"m2","message":"provider returned 429"})");
  {
    auto runs = runner::state_of(*state).runs.lock();
    const auto& run = runs->at("t/a");
    EXPECT_FALSE(run.running);
    EXPECT_FALSE(run.pid);
    EXPECT_TRUE(run.batch.empty());
    EXPECT_EQ(run.queue.size(), 1u);
  }
  // Just the model was turned away, so the account itself stays free for the other models.
  EXPECT_TRUE(runner::state_of(*state).limits.lock()->empty());

  // 1.5 s later the kick runs the member on m2, not m1 again.
  ASSERT_EQ(spawned_count(ThreadKind::retry_kick), 1u);
  // Runs the waiting kick at once within the test, which starts the queued turn.
  run_spawned(ThreadKind::retry_kick);
  auto turns = started_turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].member.model, "m2");
  // The effort "high" that was set along with m1 is not carried over to m2.
  EXPECT_EQ(turns[0].member.effort, "");
  EXPECT_EQ(turns[0].account, "openrouter");

  // m2 and then m3 fail too: with nothing left the "openrouter" account is parked.
  r = park_failed_turn(*state, turns[0], {.resets_at = std::nullopt, .text = "429", .transient = true});
  EXPECT_EQ(r.after, AfterPark::end_now);
  // Set by hand in place of running the next kick, so that the last model of the list is the one
  // that fails.
  turns[0].member.model = "m3";
  r = park_failed_turn(*state, turns[0], {.resets_at = std::nullopt, .text = "429", .transient = true});
  // m1 and m2 were turned away earlier and m3 has now failed, so this time the turn ends by
  // parking the account, which is keyed under the member's provider as "claude:openrouter".
  EXPECT_EQ(r.after, AfterPark::end_of_turn);
  EXPECT_TRUE(runner::state_of(*state).limits.lock()->contains("claude:openrouter"));
  EXPECT_EQ(last_event()["kind"], "limit");

  // Once its time is up, m1 is offered again.
  clock.advance(1800001);
  // The clock moved on by 30 minutes and 1 ms, far beyond the 5 s that came with the failure of
  // m1. From m3, the last in the list, the search goes back to the front.
  EXPECT_EQ(next_fallback_model(*state, "m3", now, "m1,m2,m3"), "m1");
}

}  // namespace
}  // namespace molvane::runner::testing
