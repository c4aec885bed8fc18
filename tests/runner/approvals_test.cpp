// Tool approvals: standing rules, the pending request and its wait, the owner's decisions, the
// "always" rules saved to allowed_tools, the ends of a wait, and the test switch.
#include "runner/approvals.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/commands.hpp"
#include "app/state.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/runner_fixture.hpp"
#include "runner/state.hpp"
#include "runner/stop.hpp"

using namespace molvane;
using namespace molvane::runner;

namespace {

// A Bash rule ending in ":*" covers the command itself and the command followed by arguments.
// Shell operators, substitutions and line breaks are refused, because what follows them could run
// something the owner never agreed to.
TEST(RuleMatches, BashPrefixRulesRefuseShellOperators) {
  struct Case {
    const char* command;
    bool covered;
  };
  // The prefix has to end at a word boundary, so "npm testing" fails although it starts with the
  // same letters. Leading blanks are skipped, including the wide space U+3000.
  const Case cases[] = {
      {"npm test", true},
      {"npm test -- --watch", true},
      {"   npm test", true},
      {"\u3000npm test", true},
      {"npm testing", false},
      {"npm test && rm x", false},
      {"npm test; ls", false},
      {"npm test | tee log", false},
      {"npm test > out", false},
      {"echo $(npm test)", false},
      {"npm test `x`", false},
      {"npm test\nrm x", false},
      {"npm", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rule_matches("Bash(npm test:*)", "Bash", Json{{"command", c.command}}), c.covered) << c.command;
  EXPECT_FALSE(rule_matches("Bash(npm test:*)", "Edit", Json{{"command", "npm test"}}));
  // A rule that is only the tool's name does not look at the arguments, so operators and even null
  // arguments pass.
  EXPECT_TRUE(rule_matches("Bash", "Bash", Json{{"command", "npm test && rm x | tee"}}));
  EXPECT_TRUE(rule_matches("Edit", "Edit", nullptr));
}

TEST(RuleMatches, TeamManagementAndPreviewRulesAreExact) {
  // For manage_team the bare name covers nothing. A rule must name the action, so agreeing to one
  // action never agrees to another.
  EXPECT_FALSE(rule_matches("manage_team", "manage_team", Json{{"action", "add_member"}}));
  EXPECT_TRUE(rule_matches("manage_team(add_member)", "manage_team", Json{{"action", "add_member"}}));
  EXPECT_FALSE(rule_matches("manage_team(add_member)", "manage_team", Json{{"action", "set_role"}}));
  // These three actions are refused even when the rule names them exactly, so the owner is asked
  // each time.
  for (const char* action : {"remove_member", "new_project", "move_project"})
    EXPECT_FALSE(rule_matches(std::string("manage_team(") + action + ")", "manage_team", Json{{"action", action}}));

  EXPECT_TRUE(rule_matches("run_preview(npm run dev)", "run_preview", Json{{"command", "npm run dev"}}));
  // Unlike the Bash prefix rule, a preview rule compares the whole command, so one extra argument
  // makes it a different request.
  EXPECT_FALSE(
      rule_matches("run_preview(npm run dev)", "run_preview", Json{{"command", "npm run dev -- --port 3000"}}));
  // A command that is not a string counts as no match and must not throw.
  EXPECT_FALSE(rule_matches("run_preview(npm run dev)", "run_preview", Json{{"command", 5}}));
  EXPECT_FALSE(rule_matches("run_preview(npm run dev)", "Bash", Json{{"command", "npm run dev"}}));
  EXPECT_TRUE(rule_matches("run_preview", "run_preview", Json{{"command", "anything"}}));
}

TEST(AutoApproveSetting, DecisionAndDelay) {
  // The setting reads as a decision, then "@", then a delay in milliseconds. Without a usable
  // number the delay is 0.
  EXPECT_EQ(parse_auto_approve("deny@2000"), (AutoApprove{"deny", 2000}));
  EXPECT_EQ(parse_auto_approve("allow"), (AutoApprove{"allow", 0}));
  EXPECT_EQ(parse_auto_approve("allow@+250"), (AutoApprove{"allow", 250}));
  EXPECT_EQ(parse_auto_approve("allow@"), (AutoApprove{"allow", 0}));
  // The delay must be a number to its end: "2s" gives 0, not 2.
  EXPECT_EQ(parse_auto_approve("allow@2s"), (AutoApprove{"allow", 0}));
  // The split is at the first "@". That leaves "always:Bash" and "x@1", which is not a number, so
  // the delay is 0. A split at the last one would give "always:Bash@x" and 1.
  EXPECT_EQ(parse_auto_approve("always:Bash@x@1"), (AutoApprove{"always:Bash", 0}));
}

// Fixture for requests that really wait. ask runs ask_approval on a second thread and returns when
// the OwnerNotice handler has signalled that the request is pending, so the test can then decide
// it from its own thread. The handlers can run on the asking thread, so they take the mutex before
// touching the shared vectors and the promise.
class Approvals : public runner::testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    add_team(*state, "p1", {"ann"});
    facts_of(*state).config.lock()->teams[0].agents[0].allowed_tools = {"Bash(npm test:*)"};
    events->subscribe<runner::WaitingChanged>([this](app::AppState&, const runner::WaitingChanged& changed) {
      runner::WaitingAlert alert = changed.alert;
      std::lock_guard g(mutex);
      alerts.push_back(alert);
    });
    events->subscribe<runner::OwnerNotice>([this](app::AppState&, const runner::OwnerNotice& notice) {
      const auto& title = notice.title;
      const auto& body = notice.body;
      // The last step before the wait: the request is pending now.
      std::lock_guard g(mutex);
      notices.push_back(title + "|" + body);
      if (notice.reply.kind == runner::NoticeReply::Kind::approval) reply_ids.push_back(notice.reply.id);
      if (waiting) waiting->set_value();
      // A promise can be set only once. Dropping it here keeps a later notice, with no ask waiting
      // for it, from setting it again and throwing.
      waiting.reset();
    });
  }

  // Asks on a thread of its own and returns once the request is pending.
  std::future<ApprovalAnswer> ask(std::string tool, Json args, std::stop_token stop = {}) {
    std::promise<void> pending;
    auto recorded = pending.get_future();
    {
      // The promise is in place before the asking thread starts. Otherwise the notice could arrive
      // first and the signal would be lost.
      std::lock_guard g(mutex);
      waiting.emplace(std::move(pending));
    }
    // launch::async forces a real thread. A deferred call would not start until get(), and the
    // wait below would run out. The arguments are captured by value because the call outlives this
    // function.
    auto answer = std::async(std::launch::async,
                             [this, tool, args, stop] { return ask_approval(*state, "p1", "ann", tool, args, stop); });
    // The limit turns a request that never becomes pending into a failed check. Use ask only for
    // calls that no standing rule covers, since a covered call raises no notice.
    EXPECT_EQ(recorded.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return answer;
  }
  std::string only_pending_id() {
    Json list = list_approvals(*state);
    EXPECT_EQ(list.size(), 1u);
    // EXPECT does not stop the function, so an empty list has to be handled here before list[0] is
    // read.
    return list.empty() ? "" : list[0]["id"].get<std::string>();
  }
  std::vector<Json> approval_events() {
    std::vector<Json> out;
    for (auto& e : read_log_tail(facts_of(*state).logs_dir, "p1", 100))
      if (e["kind"] == "approval") out.push_back(e);
    return out;
  }
  std::vector<std::string> rules() { return facts_of(*state).config.lock()->teams[0].agents[0].allowed_tools; }

  // Empty unless an ask is waiting for its notice.
  std::optional<std::promise<void>> waiting;
  std::vector<std::string> notices;
  std::vector<std::string> reply_ids;  // the approvals the notices offer to answer
  std::vector<WaitingAlert> alerts;
};

TEST_F(Approvals, AStandingRuleClearsTheCallAtOnceWithNothingRecorded) {
  // Called directly on the test's thread. This works only because the rule clears the call; a
  // request left pending would block here with nobody to decide it.
  EXPECT_EQ(ask_approval(*state, "p1", "ann", "Bash", Json{{"command", "npm test -- --watch"}}),
            (ApprovalAnswer{true, ""}));
  EXPECT_TRUE(approval_events().empty());
  EXPECT_TRUE(recorder.payloads("approvals").empty());
  EXPECT_TRUE(notices.empty());
}

TEST_F(Approvals, AnUncoveredCallWaitsListedAndLoggedUntilTheOwnerDenies) {
  // The command starts with the allowed "npm test", but "&&" keeps the standing rule from covering
  // it.
  auto answer = ask("Bash", Json{{"command", "npm test && rm x"}});
  Json list = list_approvals(*state);
  ASSERT_EQ(list.size(), 1u);
  const Json& a = list[0];
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  // The keys are compared as a list, so their order is fixed as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "team", "agent", "tool", "args", "clipped", "ts"}));
  EXPECT_EQ(a["id"].get<std::string>().size(), 32u);
  {
    // The lock ends with this block. The decision below raises WaitingChanged, whose handler takes
    // the same mutex and could not finish while the test held it.
    std::lock_guard g(mutex);
    EXPECT_EQ(reply_ids, std::vector<std::string>{a["id"].get<std::string>()});  // the chat buttons answer it
  }
  EXPECT_EQ(a["tool"], "Bash");
  EXPECT_EQ(a["clipped"], false);
  EXPECT_EQ(a["ts"], clock.now_ms());
  auto events = approval_events();
  ASSERT_EQ(events.size(), 1u);
  // Comparing the dumped text also checks the order of the keys in the log entry.
  EXPECT_EQ(events[0]["data"].dump(), Json({{"id", a["id"]}, {"state", "pending"}, {"args", a["args"]}}).dump());
  EXPECT_EQ(notices, (std::vector<std::string>{"p1|Name-ann asks to use Bash"}));
  EXPECT_EQ(alerts, (std::vector<WaitingAlert>{WaitingAlert::new_item}));
  EXPECT_EQ(recorder.payloads("approvals").back(), list);

  decide_approval(*state, a["id"].get<std::string>(), "deny", "");
  // The deny was given an empty note, so the member receives the default sentence, and the log
  // entry carries the same text.
  EXPECT_EQ(answer.get(), (ApprovalAnswer{false, "The owner did not allow it"}));
  events = approval_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["data"].dump(),
            Json({{"id", a["id"]}, {"state", "denied"}, {"note", "The owner did not allow it"}}).dump());
  EXPECT_EQ(recorder.payloads("approvals").back(), Json::array());
  EXPECT_EQ(alerts.back(), WaitingAlert::recount);
  EXPECT_TRUE(list_approvals(*state).empty());
}

TEST_F(Approvals, EveryDecisionButDenyAllowsWithItsNote) {
  // Only "deny" refuses. An unknown word or an empty decision allows the call, so a caller must
  // spell a refusal exactly.
  for (const char* decision : {"allow", "yes", ""}) {
    auto answer = ask("Edit", Json{{"file_path", "a.txt"}});
    decide_approval(*state, only_pending_id(), decision, "go");
    EXPECT_EQ(answer.get(), (ApprovalAnswer{true, "go"})) << decision;
  }
  auto answer = ask("Edit", Json{{"file_path", "a.txt"}});
  decide_approval(*state, only_pending_id(), "deny", "not that file");
  EXPECT_EQ(answer.get(), (ApprovalAnswer{false, "not that file"}));
}

TEST_F(Approvals, AlwaysSavesTheRuleOnceInConfigJson) {
  // Two equal requests wait at the same time, so the second "always" finds its rule already saved
  // and must not add it again.
  auto first = ask("run_preview", Json{{"command", "npm start"}});
  auto second = ask("run_preview", Json{{"command", "npm start"}});
  Json pending = list_approvals(*state);
  ASSERT_EQ(pending.size(), 2u);
  // The decision names only the tool. The saved rule takes the command from the request's
  // arguments and becomes "run_preview(npm start)".
  for (const auto& a : pending) decide_approval(*state, a["id"].get<std::string>(), "always:run_preview", "");
  EXPECT_TRUE(first.get().allowed);
  EXPECT_TRUE(second.get().allowed);
  EXPECT_EQ(rules(), (std::vector<std::string>{"Bash(npm test:*)", "run_preview(npm start)"}));
  auto saved = parse_json(read(dir / "config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["teams"][0]["agents"][0]["allowed_tools"], Json({"Bash(npm test:*)", "run_preview(npm start)"}));
  // Now the rule covers the call itself.
  EXPECT_TRUE(ask_approval(*state, "p1", "ann", "run_preview", Json{{"command", "npm start"}}).allowed);
}

TEST_F(Approvals, AlwaysAnyPreviewReplacesTheSinglePreviewRules) {
  facts_of(*state).config.lock()->teams[0].agents[0].allowed_tools = {"run_preview(a)", "Edit", "run_preview(b)"};
  auto answer = ask("run_preview", Json{{"command", "c"}});
  // "(*)" asks for any preview and is stored as the bare "run_preview". The rules for "a" and "b"
  // are then redundant and are removed, while "Edit" stays.
  decide_approval(*state, only_pending_id(), "always:run_preview(*)", "");
  EXPECT_TRUE(answer.get().allowed);
  EXPECT_EQ(rules(), (std::vector<std::string>{"Edit", "run_preview"}));
}

TEST_F(Approvals, NoStandingRuleForRemovingAMemberButTheRequestIsAllowed) {
  recorder.clear();
  auto answer = ask("manage_team", Json{{"action", "remove_member"}});
  decide_approval(*state, only_pending_id(), "always:manage_team", "");
  EXPECT_TRUE(answer.get().allowed);
  // A rule for remove_member would never match, so none is saved. This one request is still
  // allowed, and the config is still sent once.
  EXPECT_EQ(rules(), (std::vector<std::string>{"Bash(npm test:*)"}));
  EXPECT_EQ(recorder.payloads("config").size(), 1u);

  answer = ask("manage_team", Json{{"action", "add_member"}});
  decide_approval(*state, only_pending_id(), "always:manage_team", "");
  EXPECT_TRUE(answer.get().allowed);
  // The same decision on add_member does save a rule, narrowed to that action.
  EXPECT_EQ(rules(), (std::vector<std::string>{"Bash(npm test:*)", "manage_team(add_member)"}));
}

TEST_F(Approvals, LongArgumentsAreClippedInTheRecord) {
  auto answer = ask("Write", Json{{"content", std::string(70000, 'x')}, {"file_path", "a"}});
  Json a = list_approvals(*state)[0];
  EXPECT_EQ(a["clipped"], true);
  // The text of 70000 characters is cut to its first 60000 and given an ellipsis. Each argument is
  // judged by itself, so the short file_path stays whole while the record as a whole is marked
  // clipped.
  EXPECT_EQ(a["args"]["content"], std::string(60000, 'x') + "…");
  EXPECT_EQ(a["args"]["file_path"], "a");
  decide_approval(*state, a["id"].get<std::string>(), "allow", "");
  answer.get();
}

TEST_F(Approvals, UnknownIdsChangeNothing) {
  auto answer = ask("Edit", Json::object());
  recorder.clear();
  // The return value tells whether a pending request was found. An unknown id leaves the real
  // request waiting and sends nothing to the page.
  EXPECT_FALSE(decide_approval(*state, "nope", "deny", ""));
  EXPECT_EQ(list_approvals(*state).size(), 1u);
  EXPECT_TRUE(recorder.events().empty());
  // The id is kept because the list is empty after the first decision, and the second attempt
  // needs the same id.
  const std::string id = only_pending_id();
  EXPECT_TRUE(decide_approval(*state, id, "allow", ""));
  answer.get();
  // A second decision of the same request (the page and a chat button at once) is not a decision.
  EXPECT_FALSE(decide_approval(*state, id, "deny", ""));
}

TEST_F(Approvals, StoppingTheMemberDeniesItsPendingRequest) {
  app::testing::add_rows(*state, stop_command_rows());
  auto answer = ask("Bash", Json{{"command", "rm -rf build"}});
  // The stop answers the waiting request itself, so answer.get() returns without any decision by
  // the owner.
  ASSERT_TRUE(runner::testing::call(*state, "stop_agent", {{"team", "p1"}, {"agent", "ann"}}));
  EXPECT_EQ(answer.get(), (ApprovalAnswer{false, "Stopped by the owner"}));
  EXPECT_EQ(approval_events().back()["data"]["note"], "Stopped by the owner");
}

TEST_F(Approvals, AWaitEndsCancelledAtExitOnTheCallersStopAndAfterClosing) {
  auto at_exit = ask("Edit", Json::object());
  // Ends every wait and leaves the state marked as closing, which the next request depends on.
  stop_all_members(*state);
  EXPECT_EQ(at_exit.get(), (ApprovalAnswer{false, "Cancelled"}));
  EXPECT_EQ(recorder.payloads("approvals").back(), Json::array());

  // Once the desk is closing a new request does not wait at all.
  EXPECT_EQ(ask_approval(*state, "p1", "ann", "Edit", Json::object()), (ApprovalAnswer{false, "Cancelled"}));
  // Cleared by hand, or the request below would be cancelled at once and never reach its wait, and
  // ask would time out.
  facts_of(*state).closing = false;

  std::stop_source source;
  auto dropped = ask("Edit", Json::object(), source.get_token());
  // The caller's own stop token ends the wait too. The request must also leave the list, so that
  // nobody can decide a call that is gone.
  source.request_stop();
  EXPECT_EQ(dropped.get(), (ApprovalAnswer{false, "Cancelled"}));
  EXPECT_TRUE(list_approvals(*state).empty());
}

TEST_F(Approvals, ResolveApprovalDecidesAndRestartsTheGoalRounds) {
  app::testing::add_rows(*state, approval_command_rows());
  std::vector<std::string> checks;
  events->subscribe<runner::GoalCheckDue>([&](app::AppState&, const runner::GoalCheckDue& due) {
    const std::string& team = due.team;
    checks.push_back(team);
  });
  add_team(*state, "p2", {"bo"});
  // Only p2 has autopilot on, so it alone is checked, although the request belongs to p1.
  facts_of(*state).config.lock()->teams[1].autopilot = true;
  auto answer = ask("Edit", Json::object());
  auto r = runner::testing::call(*state, "resolve_approval",
                                 {{"id", only_pending_id()}, {"decision", "deny"}, {"note", "no"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(answer.get(), (ApprovalAnswer{false, "no"}));
  // An id that is no longer pending is not an error for the command, and the goal check still
  // follows. That is why p2 appears twice in checks.
  EXPECT_TRUE(runner::testing::call(*state, "resolve_approval", {{"id", "gone"}, {"decision", "allow"}, {"note", ""}}));
  EXPECT_EQ(checks, (std::vector<std::string>{"p2", "p2"}));
  // The note may be empty but not absent. The error names the missing argument.
  auto missing = runner::testing::call(*state, "resolve_approval", {{"id", "x"}, {"decision", "allow"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("note"), std::string::npos);
}

TEST_F(Approvals, TheTestSwitchDecidesAfterItsDelayWithTheNoteSelftest) {
  std::optional<Json> seen;
  (*runner::state_of(*state).approvals.lock())["a1"] = {
      .record = Json{{"id", "a1"}}, .team = "p1", .agent = "ann", .answer = [&](const Json& d) { seen = d; }};
  std::stop_source source;
  const int64_t start = clock.now_ms();
  // The loop ends only when it is told to stop. This hook runs at its waits on the test clock and
  // requests the stop once the map is empty.
  clock.on_wait = [&](int64_t) {
    if (runner::state_of(*state).approvals.lock()->empty()) source.request_stop();
  };
  // Runs on the test's own thread, so everything after it sees the finished result. The clock
  // moves 500 + 2000 + 500 = 3000 ms.
  auto_approve_loop(state, {"deny", 2000}, source.get_token());
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, Json({{"allowed", false}, {"note", "selftest"}}));
  // One 500 ms look, the 2 s delay, then the look that finds nothing left.
  EXPECT_EQ(clock.now_ms() - start, 3000);
}

TEST_F(Approvals, TheTestSwitchRunsOnlyInATestCopyAndSaysSo) {
  facts_of(*state).run_mode.autoapprove = "allow";
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(start_auto_approve(state));
  const std::string warned = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warned.find("MOLVANE_AUTOAPPROVE is set"), std::string::npos);
  // The thread is started through the test seams, which count it by kind.
  EXPECT_EQ(spawned_count(ThreadKind::auto_approve), 1u);

  // A second state from the same directory, with the switch set but nothing that marks it as a
  // test copy.
  auto real =
      app::load_app_state(dir, {.emitter = nullptr, .clock = clock_owner, .run_mode = RunMode{.autoapprove = "allow"}});
  ASSERT_TRUE(real);
  (*real)->runner_seams = seams;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(start_auto_approve(*real));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // This state was given the same seams, so a thread started for it would have raised the count to
  // 2. The call still returns true: ignoring the switch is not a failure.
  EXPECT_EQ(spawned_count(ThreadKind::auto_approve), 1u);
}

}  // namespace
