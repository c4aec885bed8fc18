// The desk's wiring: what the runner and the application state ask and tell reaches the areas
// that answer and listen.
#include "desk/wiring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stop_token>
#include <thread>

#include "account/state.hpp"
#include "app/state.hpp"
#include "board/asks.hpp"
#include "board/commands.hpp"
#include "browser/browser.hpp"
#include "browser/state.hpp"
#include "coord/ask.hpp"
#include "coord/goal.hpp"
#include "coord/state.hpp"
#include "files/state.hpp"
#include "frame/i18n.hpp"
#include "git/pr.hpp"
#include "reports/doctor.hpp"
#include "runner/asks.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/runner_fixture.hpp"
#include "runner/state.hpp"
#include "runner/stop.hpp"
#include "support/app_fixture.hpp"

using namespace molvane;

namespace {

class Wiring : public runner::testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    add_team(*state, "t1", {"a"});
    // Wired once the team exists; the tests then use announcements and the ask tables rather than
    // calling the listening areas' handlers themselves.
    desk::wire_areas(*state);
    // The fixture's seams stay, so turns are captured rather than run.
    facts_of(*state).runner_seams = seams;
  }
};

TEST_F(Wiring, ASavedConfigurationKicksTheProvidersWaitingMembers) {
  (*runner::state_of(*state).runs.lock())["t1/a"].queue.push_back(
      runner::new_inbox(*state, "you", "x", runner::Wake::yes));
  app::announce(*state, app::AccountsMayHaveChanged{"claude"});
  EXPECT_EQ(started_turns().size(), 1u);
}

// A saved settings change (here the language) is the backup's mark.
TEST_F(Wiring, ASavedSettingsChangeMarksTheWorkspaceBackup) {
  EXPECT_FALSE(account::state_of(*state).settings_changed_at.copy());
  ASSERT_TRUE(app::testing::call(*state, "set_lang", {{"lang", "th"}}));
  // The command was given "th"; this returns to the English that SetUp applied.
  apply_lang("en");
  EXPECT_TRUE(account::state_of(*state).settings_changed_at.copy());
}

// Project t1 has no preview run or terminal here, so both listeners meet an absent entry and must
// not create one while looking.
TEST_F(Wiring, ARemovedProjectWithNothingRunningChangesNothing) {
  app::announce(*state, app::ProjectRemoved{"t1"});
  app::announce(*state, app::ProjectMoved{"t1"});
  EXPECT_TRUE(files::state_of(*state).preview_runs.lock()->empty());
  EXPECT_TRUE(files::state_of(*state).terminals.lock()->empty());
}

TEST_F(Wiring, AMovedProjectForgetsItsPullRequestsAndAFinishedTaskOpensOne) {
  {
    auto prs = git::lock_prs(*state);
    prs->emplace_back("t1/a", git::Tracked{.number = 1});
    // "t10/a" also begins with "t1": a listener that matched keys by the bare project id, without
    // the slash, would forget this one too.
    prs->emplace_back("t10/a", git::Tracked{.number = 2});
    git::save_prs(*state, *prs);
  }
  app::announce(*state, app::ProjectMoved{"t1"});
  EXPECT_FALSE(git::tracked_pr(*state, "t1", "a"));
  EXPECT_TRUE(git::tracked_pr(*state, "t10", "a"));

  // Member a has no separate workspace, so opening the pull request fails. The failure has to end
  // up in the team's log, where the owner can read it, rather than vanish inside the listener.
  facts_of(*state).board_events->tell(*state, board::TaskFinished{"t1", "a", 4});
  auto log = runner::read_log_tail(facts_of(*state).logs_dir, "t1", 10);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["kind"], "error");
  EXPECT_EQ(log.back()["text"],
            "Could not open the pull request of T4: This member does not work in a separate workspace: turn that on "
            "first, and the pull request comes from its branch");
  // Compared as dumped text, so an additional field or a different order of keys fails as well.
  EXPECT_EQ(log.back()["data"].dump(), R"({"task":4,"pr":"failed"})");
}

TEST_F(Wiring, TheTurnAsksTheBoard) {
  auto id = board::add_board_task(*state, "t1", Json{{"title", "x"}, {"assignee", "a"}});
  ASSERT_TRUE(id) << id.error();
  const runner::Asks& asks = runner::asks_of(*state);
  auto task = asks.current_task(facts_of(*state).data_dir, "t1", "a", {*id});
  ASSERT_TRUE(task);
  EXPECT_EQ(task->title, "x");
  auto tasks = asks.board_tasks(facts_of(*state).data_dir, "t1");
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->size(), 1u);
  // This goes through the application state's own table of asks, which is wired apart from the
  // runner's table used above.
  EXPECT_FALSE(app::ask(*state).board_text(*state, "t1").empty());
}

// What the runner asks of a member's questions when it stops or its turn ends comes from
// coordination's table.
TEST_F(Wiring, TheRunnerAsksCoordinationOfTheQuestions) {
  {
    auto questions = coord::state_of(*state).questions.lock();
    coord::PendingQuestion own;
    own.team = "t1";
    own.agent = "a";
    own.record = Json{{"id", "q-own"}};
    (*questions)["q-own"] = own;
    // Copied from the first question so that only the flag and the id differ: the flag alone keeps
    // "q-desk" out of the member's open questions below.
    coord::PendingQuestion desk = own;
    desk.asked_by_program = true;
    desk.record = Json{{"id", "q-desk"}};
    (*questions)["q-desk"] = desk;
  }
  const runner::Asks& asks = runner::asks_of(*state);
  EXPECT_EQ(asks.open_questions_of(*state, "t1", "a"), std::vector<std::string>{"q-own"});
  EXPECT_TRUE(asks.project_has_questions(*state, "t1"));
  EXPECT_FALSE(asks.project_has_questions(*state, "t2"));
  asks.questions_turn_ended(*state, "t1", "a");
  // The end of the turn marks the question but leaves it in the table; at() would throw if it had
  // been removed.
  EXPECT_TRUE(coord::state_of(*state).questions.lock()->at("q-own").turn_ended);
}

// Every notice to the owner reaches the page as `say` {title, body cut to 240 characters}: what the
// lower areas tell (the several-ways judging, limits), a goal's end and a member's question.
TEST_F(Wiring, EveryOwnerNoticeReachesThePageAsSay) {
  runner::tell(*state, runner::OwnerNotice{"t1", "T1: 2 attempts are ready: pick the best on the task board"});
  // Exactly 240 characters, the longest body that passes uncut.
  coord::notify_owner(*state, "t1", std::string(240, 'y'));
  // 239 letters and three Thai ones make 242 characters. The cut keeps 240, that is the x's and
  // the first Thai letter, and then adds the ellipsis. Counting bytes would go wrong here, since a
  // Thai letter takes three in UTF-8.
  coord::notify_owner(*state, "t1", std::string(239, 'x') + "ยาว");
  coord::set_goal_state(*state, "t1", "t1", "done", "The goal is reached");
  std::stop_source stop;
  // Asking blocks until there is an answer or a stop, and nobody answers here, so it runs on a
  // thread of its own.
  std::thread asker([&] {
    (void)coord::ask_owner_and_wait(*state, "t1", "a", Json::array({{{"question", "Which database?"}}}),
                                    {.stop = stop.get_token()});
  });
  // The stop waits for the notice to be recorded; requested earlier, it could end the question
  // before the owner was told.
  bool asked = recorder.wait_until([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.name == "say" && e.payload["body"] == "Name-a asks you: Which database?";
    });
  });
  stop.request_stop();
  asker.join();
  // Checked only after the join: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  ASSERT_TRUE(asked);
  std::vector<Json> expected = {
      {{"title", "t1"}, {"body", "T1: 2 attempts are ready: pick the best on the task board"}},
      {{"title", "t1"}, {"body", std::string(240, 'y')}},
      {{"title", "t1"}, {"body", std::string(239, 'x') + "ย…"}},
      {{"title", "t1"}, {"body", "The goal is reached"}},
  };
  auto says = recorder.payloads("say");
  // The additional one is the member's question. The size is settled first because the range and
  // back() below rely on it.
  ASSERT_EQ(says.size(), expected.size() + 1);
  // Whole payloads are compared, so these four carry a title and a body and nothing else; the
  // question's notice has more fields and is checked by itself.
  EXPECT_EQ(std::vector<Json>(says.begin(), says.end() - 1), expected);
  // The question's notice says which set it is, for the page to take it down once answered.
  const Json& asked_say = says.back();
  EXPECT_EQ(asked_say["body"], "Name-a asks you: Which database?");
  EXPECT_EQ(asked_say["key"], "sayAsksYou");
  EXPECT_EQ(asked_say["values"], (Json{{"name", "Name-a"}, {"text", "Which database?"}}));
  EXPECT_EQ(asked_say["team"], "t1");
  // The id is not known in advance, so only its presence is checked.
  EXPECT_TRUE(asked_say["question"].is_string() && !asked_say["question"].get<std::string>().empty());
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// A registered browser session without a browser; its profile folder shows when it is let go.
fs::path register_browser(app::AppState& s, const std::string& key) {
  browser::BrowserSession session;
  // The slash is dropped from the key to give a single folder name: "t1/a" becomes "cdp-t1a".
  session.profile_dir = s.data_dir / "run" / ("cdp-" + key.substr(0, key.find('/')) + key.substr(key.find('/') + 1));
  fs::create_directories(session.profile_dir);
  auto& b = browser::state_of(s);
  // Held until the return, because the map is both written and read below.
  MutexLock registry(b.sessions_lock);
  b.sessions[key] = std::make_shared<browser::SessionHolder>(std::move(session));
  // The path is read from the stored holder, since the local session has been moved from.
  return b.sessions[key]->session.profile_dir;
}

TEST_F(Wiring, ARemovedMemberOrAMovedProjectClosesItsBrowsers) {
  const fs::path member = register_browser(*state, "t1/a");
  const fs::path other = register_browser(*state, "t10/a");
  runner::drop_member(*state, "t1", "a");
  EXPECT_FALSE(fs::exists(member));
  EXPECT_FALSE(browser::has_browser_session(*state, "t1/a"));
  // Member b is not in the configuration; a key under the project is enough for the move to close
  // its session.
  const fs::path again = register_browser(*state, "t1/b");
  app::announce(*state, app::ProjectMoved{"t1"});
  EXPECT_FALSE(fs::exists(again));
  // By now t1 has no session left, so this shows that a removal with nothing to close leaves
  // "t10/a" alone.
  app::announce(*state, app::ProjectRemoved{"t1"});
  EXPECT_TRUE(browser::has_browser_session(*state, "t10/a")) << "another project's sessions stay";
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(Wiring, TheBoardAsksTheBrowserAboutPictures) {
  const board::Asks& asks = *facts_of(*state).board_asks;
  // Compared with the browser area's own answer, so the test holds on machines with and without a
  // browser.
  EXPECT_EQ(asks.find_browser(), browser::find_browser().has_value());
  // Since time 0 means any picture at all, so false here says that none has been kept yet.
  EXPECT_FALSE(asks.took_screenshot_since(*state, "t1", "a", 0));
  // The team is copied out in this statement because the configuration it is found in is a
  // temporary that ends with it. Clearing the folder below therefore changes only this copy.
  config::Team team = *config::find_team(facts_of(*state).config.copy().teams, "t1");
  team.cwd.clear();
  (void)browser::keep_browser_picture(*state, team, {"a", "", "http://localhost/", "desktop"}, "png");
  EXPECT_TRUE(asks.took_screenshot_since(*state, "t1", "a", 0));
}

}  // namespace

TEST_F(Wiring, TheDoctorsNoticeReachesThePageAsSay) {
  {
    // The lock is scoped to this block so that it is free again before the round reads the
    // configuration.
    auto cfg = facts_of(*state).config.lock();
    cfg->settings.doctor_auto = false;
    cfg->teams[0].name = "Alpha";
  }
  std::string log;
  // Entries are stamped from the fixture's clock rather than the system's, so their age does not
  // depend on when the test runs.
  const uint64_t ts = static_cast<uint64_t>(clock.now_ms());
  // The three texts differ in capitals, path and line number, yet count as one repeated failure: a
  // single notice that ends in "3 times", not three notices.
  for (const char* text : {"Failed at /a/b line 12", "failed at /c line 7", "Failed at /d line 9"})
    log += dump_compact(Json{{"ts", ts}, {"agent", "a"}, {"kind", "error"}, {"text", text}, {"data", nullptr}}) + "\n";
  ASSERT_TRUE(write_file_atomic(facts_of(*state).logs_dir / "t1.jsonl", log));
  // Starts empty, so no earlier round has already told of this failure.
  reports::ToldTable told;
  ASSERT_TRUE(reports::doctor_round(*state, told));
  auto says = recorder.payloads("say");
  ASSERT_EQ(says.size(), 1u);
  EXPECT_EQ(says[0]["title"], "Team doctor · Alpha");
  EXPECT_TRUE(says[0]["body"].get<std::string>().ends_with(" · 3 times")) << says[0];
}
