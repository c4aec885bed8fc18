// Provider limits after parking: clearing them, the watcher's due rules, the wake-ups 4 seconds
// apart, and the "quota is back" notice.
#include "runner/limits.hpp"

#include <gtest/gtest.h>

#include "frame/i18n.hpp"
#include "runner/runner_fixture.hpp"
#include "runner/state.hpp"

using namespace molvane;
using namespace molvane::runner;

namespace {

// The fixture's clock starts at this same instant, so a test that never sets the clock can still
// count from t0: three waits of 10 s end at t0 + 30000.
constexpr uint64_t t0 = 1'700'000'000'000;

// Only the fields that decide when a limit ends vary between the tests. An empty why means no
// reason was given, and since falls on t0 unless the caller moves it.
runner::Limit limit(std::string provider, std::string account, std::optional<uint64_t> resets_at, bool busy,
                    std::string why = "", uint64_t since = t0) {
  return {.provider = std::move(provider),
          .account = std::move(account),
          .message = "limit hit",
          .resets_at = resets_at,
          .since = since,
          .busy = busy,
          .why = std::move(why)};
}

// A known reset time gives the due time: one minute later for a parked limit, at the reset itself
// for a busy one. Without a reset, a parked limit is due 30 minutes after since, here t0 +
// 1800000. A busy limit, or one with a reason such as billing or signin, then has no due time at
// all.
TEST(LimitDue, ByResetTimeBusyAndWhy) {
  EXPECT_EQ(limit_due_at(limit("claude", "", t0, false)), t0 + 60000);
  EXPECT_EQ(limit_due_at(limit("claude", "", t0, true)), t0);
  EXPECT_EQ(limit_due_at(limit("claude", "", std::nullopt, false)), t0 + 1800000);
  EXPECT_EQ(limit_due_at(limit("claude", "", std::nullopt, true)), std::nullopt);
  EXPECT_EQ(limit_due_at(limit("claude", "", std::nullopt, false, "billing")), std::nullopt);
  EXPECT_EQ(limit_due_at(limit("claude", "", std::nullopt, false, "signin")), std::nullopt);
  // A known reset time wins over the reason: the same signin limit that had no due time above is
  // due at t0 + 60000.
  EXPECT_EQ(limit_due_at(limit("claude", "", t0, false, "signin")), t0 + 60000);
}

// Compares dumped text rather than objects, so a change in key order fails too. An unknown reset
// stays in the object as null, while an empty why leaves its key out.
TEST(LimitJson, KeysInOrderWithWhyOnlyWhenSet) {
  EXPECT_EQ(runner::limit_json(limit("codex", "a", std::nullopt, true)).dump(),
            R"({"provider":"codex","account":"a","message":"limit hit","resets_at":null,"since":1700000000000,)"
            R"("busy":true})");
  EXPECT_EQ(runner::limit_json(limit("claude", "", 5, false, "signin")).dump(),
            R"({"provider":"claude","account":"","message":"limit hit","resets_at":5,"since":1700000000000,)"
            R"("busy":false,"why":"signin"})");
}

TEST(ProviderDisplay, NamesPeopleRead) {
  EXPECT_EQ(provider_display("claude"), "Claude");
  EXPECT_EQ(provider_display("codex"), "ChatGPT");
  EXPECT_EQ(provider_display("gemini"), "Gemini");
  EXPECT_EQ(provider_display("opencode"), "OpenCode");
  EXPECT_EQ(provider_display("acp"), "AI");
}

// Gives the limit tests a page language, a list of the owner notices heard, and ways to set
// limits, providers and queues directly. Nothing put in place by these helpers clears a limit or
// starts a turn, so what a test sees comes from the call it makes.
class Limits : public runner::testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    // The notices are compared as whole English sentences, so the language has to be fixed before
    // a test runs.
    apply_lang("en");
    events->subscribe<runner::OwnerNotice>([this](app::AppState&, const runner::OwnerNotice& notice) {
      const auto& title = notice.title;
      const auto& body = notice.body;
      notices.push_back(title + "|" + body);
    });
  }
  // Writes straight into the map, so no limits payload reaches the page. The key is provider and
  // account joined by a colon: an empty account gives "codex:", and a second put for the same pair
  // replaces the first.
  void put(const runner::Limit& l) { (*runner::state_of(*state).limits.lock())[l.provider + ":" + l.account] = l; }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (auto& [k, v] : *runner::state_of(*state).limits.lock()) out.push_back(k);
    return out;
  }
  void set_provider(size_t team, size_t member, config::Provider p) {
    facts_of(*state).config.lock()->teams[team].agents[member].provider = p;
  }
  // A waiting owner's message in the member's queue, put there without a kick.
  void queue_message(const std::string& team, const std::string& member, bool wake = true) {
    // A message with Wake::no waits in the queue but is no reason to start a turn, which the
    // Rekick tests use for member c.
    auto m = new_inbox(*state, "you", "go on", wake ? Wake::yes : Wake::no);
    (*runner::state_of(*state).runs.lock())[runner::member_key(team, member)].queue.push_back(m);
  }
  std::vector<std::string> notices;
};

TEST_F(Limits, ClearLimitEndsEveryAccountOfTheWordOnlyAndTellsThePage) {
  add_team(*state, "p1", {"ann"});
  put(limit("claude", "a", t0, false));
  put(limit("claude", "b", t0, true));
  put(limit("codex", "x", t0, false));
  clear_limit(*state, "Claude");
  // The provider word is matched exactly: "Claude" with a capital ends nothing.
  EXPECT_EQ(keys(), (std::vector<std::string>{"claude:a", "claude:b", "codex:x"}));
  clear_limit(*state, "claude");
  EXPECT_EQ(keys(), (std::vector<std::string>{"codex:x"}));
  auto sent = recorder.payloads("limits");
  // Two calls, two payloads: the page is also told after the call that ended nothing. Each payload
  // is the whole list left, not the change.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], Json::array({runner::limit_json(limit("codex", "x", t0, false))}));
}

TEST_F(Limits, ClearLimitKicksTheProvidersMembersAndRestartsTheGoalRounds) {
  add_team(*state, "p1", {"ann", "bob"});
  // bob leaves claude but has a waking message just like ann, so only his provider can keep him
  // from being kicked.
  set_provider(0, 1, config::Provider::codex);
  facts_of(*state).config.lock()->teams[0].autopilot = true;
  std::vector<std::string> checks;
  events->subscribe<runner::GoalCheckDue>([&](app::AppState&, const runner::GoalCheckDue& due) {
    const std::string& team = due.team;
    checks.push_back(team);
  });
  put(limit("claude", "", t0, false));
  queue_message("p1", "ann");
  queue_message("p1", "bob");
  clear_limit(*state, "claude");
  auto turns = started_turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].member.id, "ann");
  EXPECT_EQ(checks, (std::vector<std::string>{"p1"}));
}

// A member is on a fallback when its home names the provider that is back while it runs on
// another. There is one notice for each team with such a member, and ann, who has no home set, is
// not named.
TEST_F(Limits, QuotaBackNamesTheMembersOnAFallbackPerProject) {
  add_team(*state, "p1", {"ann", "bob"});
  add_team(*state, "p2", {"cy"});
  add_team(*state, "p3", {"dee"});
  {
    // The config lock is released at the end of this block, before clear_limit has to look at the
    // same members.
    auto cfg = facts_of(*state).config.lock();
    for (auto* a : {&cfg->teams[0].agents[1], &cfg->teams[1].agents[0]}) {
      a->provider = config::Provider::codex;
      a->home = config::Home{.provider = config::Provider::claude};
    }
    cfg->teams[2].agents[0].home = config::Home{.provider = config::Provider::codex};
  }
  // No limit is stored here, so the notices follow from the members' homes and not from what was
  // removed.
  clear_limit(*state, "claude");
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "p1|Claude quota is back. Name-bob can move back to Claude: open the app to decide.",
                         "p2|Claude quota is back. Name-cy can move back to Claude: open the app to decide."}));
  notices.clear();
  notify_quota_back(*state, "codex");
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "p3|ChatGPT quota is back. Name-dee can move back to ChatGPT: open the app to decide."}));
  notices.clear();
  notify_quota_back(*state, "gemini");
  EXPECT_TRUE(notices.empty());
}

TEST_F(Limits, TheWatcherRemovesAParkedLimitAMinuteAfterItsResetAndKicks) {
  add_team(*state, "p1", {"ann"});
  {
    auto cfg = facts_of(*state).config.lock();
    // bob is a copy of ann moved to gemini with claude as his home, which gives the notice someone
    // to name. His name is still ann's.
    cfg->teams[0].agents.push_back(cfg->teams[0].agents[0]);
    cfg->teams[0].agents[1].id = "bob";
    cfg->teams[0].agents[1].home = config::Home{.provider = config::Provider::claude};
    cfg->teams[0].agents[1].provider = config::Provider::gemini;
  }
  put(limit("claude", "", t0 + 5000, false));
  queue_message("p1", "ann");
  // Due at reset plus a minute: t0 + 5000 + 60000 = t0 + 65000. One millisecond earlier the pass
  // must leave everything as it is.
  clock.set(t0 + 64999);
  limit_watcher_pass(state);
  EXPECT_EQ(keys().size(), 1u);
  EXPECT_TRUE(started_turns().empty());

  clock.set(t0 + 65000);
  limit_watcher_pass(state);
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(recorder.payloads("limits").back(), Json::array());
  // A parked limit kicks its members within the pass itself. A busy one leaves that to a separate
  // rekick_provider thread.
  EXPECT_EQ(started_turns().size(), 1u);
  ASSERT_EQ(notices.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(notices[0].rfind("p1|Claude quota is back. ", 0), 0u);
}

TEST_F(Limits, ALimitWithoutResetEndsAfterHalfAnHourWithoutANotice) {
  add_team(*state, "p1", {"ann"});
  facts_of(*state).config.lock()->teams[0].agents[0].home = config::Home{.provider = config::Provider::claude};
  put(limit("claude", "", std::nullopt, false));
  put(limit("codex", "", std::nullopt, false, "billing"));
  // Exactly since + 1800000, the first moment the claude limit is due. The billing limit has no
  // due time and stays.
  clock.set(t0 + 1800000);
  limit_watcher_pass(state);
  EXPECT_EQ(keys(), (std::vector<std::string>{"codex:"}));
  EXPECT_TRUE(notices.empty());
  // A thousand half hours, about 20 days, do not end it either: time alone never makes a billing
  // limit due.
  clock.set(t0 + 1000 * 1800000ULL);
  limit_watcher_pass(state);
  EXPECT_EQ(keys(), (std::vector<std::string>{"codex:"}));
}

TEST_F(Limits, TheWatcherLoopsEveryTenSecondsOnTheClock) {
  put(limit("claude", "", t0 + 15000, true));
  std::stop_source source;
  std::vector<size_t> left_at_waits;
  // Notes how many limits are left at each wait. The third wait asks for the stop, without which
  // limit_watcher would not return to this thread.
  clock.on_wait = [&](int64_t) {
    left_at_waits.push_back(keys().size());
    if (left_at_waits.size() == 3) source.request_stop();
  };
  limit_watcher(state, source.get_token());
  // The pass at 10 s finds nothing due, the one at 20 s ends the back-off; the stop ends the third wait.
  EXPECT_EQ(left_at_waits, (std::vector<size_t>{1, 1, 0}));
  // Three waits of 10 s, the stopped one included.
  EXPECT_EQ(clock.now_ms(), static_cast<int64_t>(t0 + 30000));
  EXPECT_EQ(spawned_count(ThreadKind::rekick_provider), 1u);
}

// Five codex members with queued messages, of whom only a, d and e can be woken. The wait hook
// notes how many workers had been started when each pause began, which shows the order of kicks
// and pauses.
class Rekick : public Limits {
 protected:
  void SetUp() override {
    Limits::SetUp();
    add_team(*state, "p1", {"a", "b", "c", "d", "e"});
    for (size_t i = 0; i < 5; ++i) set_provider(0, i, config::Provider::codex);
    queue_message("p1", "a");
    queue_message("p1", "b");  // running: passed over
    (*runner::state_of(*state).runs.lock())[runner::member_key("p1", "b")].running = true;
    queue_message("p1", "c", false);  // nothing waking: passed over
    queue_message("p1", "d");
    queue_message("p1", "e");
    clock.on_wait = [this](int64_t) { kicks_at_waits.push_back(spawned_count(ThreadKind::worker)); };
  }
  std::vector<std::string> kicked() {
    std::vector<std::string> out;
    for (auto& t : started_turns()) out.push_back(t.member.id);
    return out;
  }
  std::vector<size_t> kicks_at_waits;
};

TEST_F(Rekick, ADueBusyLimitWakesTheIdleMembersFourSecondsApart) {
  put(limit("codex", "", t0, true));
  limit_watcher_pass(state);
  EXPECT_TRUE(keys().empty());
  // The pass removes the limit and only starts the thread. No member wakes until that thread runs,
  // so the pauses do not hold up the watcher.
  EXPECT_EQ(spawned_count(ThreadKind::worker), 0u);
  ASSERT_TRUE(run_one(ThreadKind::rekick_provider));
  // One kick before each 4 s pause: a, d, e; b and c cost no pause.
  EXPECT_EQ(kicks_at_waits, (std::vector<size_t>{1, 2, 3}));
  // Three pauses of 4000 ms, so one follows the last kick too.
  EXPECT_EQ(clock.now_ms(), static_cast<int64_t>(t0 + 12000));
  EXPECT_EQ(kicked(), (std::vector<std::string>{"a", "d", "e"}));
}

TEST_F(Rekick, ANewLimitOfTheProviderStopsTheRest) {
  // Takes the place of the fixture's hook and adds a limit during the first pause. It belongs to
  // another account, yet it stops the rest, as any account of the same provider counts: d and e
  // are not kicked.
  clock.on_wait = [this](int64_t) {
    kicks_at_waits.push_back(spawned_count(ThreadKind::worker));
    put(limit("codex", "other", std::nullopt, true));
  };
  rekick_provider(state, "codex", {});
  EXPECT_EQ(kicks_at_waits, (std::vector<size_t>{1}));
  EXPECT_EQ(kicked(), (std::vector<std::string>{"a"}));
}

}  // namespace
