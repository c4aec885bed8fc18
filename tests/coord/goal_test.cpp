/*
 * Checks how a project's goal is kept, nudged along, reported and verified. The plain tests cover
 * the file format and small helpers; the fixture tests drive whole rounds by hand. Starting a
 * check only leaves a goal_check body with the fixture, and running it looks at the team and then
 * nudges the boss, pauses, reminds the checker or notifies the owner. A report goes to a checking
 * member if there is one, and once it is settled a goal_question body can put a question to the
 * owner.
 */
#include "coord/goal.hpp"

#include <gtest/gtest.h>

#include "coord/ask.hpp"
#include "coord/deploy.hpp"
#include "coord/handover.hpp"
#include "coord/state.hpp"
#include "coord/waits.hpp"
#include "coord_fixture.hpp"
#include "core/text.hpp"
#include "runner/log.hpp"
#include "runner/state.hpp"
#include "support/held_write.hpp"

namespace molvane::coord {
namespace {

using runner::ThreadKind;
using testing::CoordTest;

TEST(GoalsFile, WritesTheSixFieldsAndReadsStrictly) {
  std::map<std::string, coord::Goal> goals;
  goals["7f3a9c21"].state = "stalled";
  goals["7f3a9c21"].rounds = 4;
  goals["7f3a9c21"].releases = 1;
  goals["7f3a9c21"].nudged_at = 99;  // memory only
  EXPECT_EQ(goals_file_text(goals),
            R"({"7f3a9c21":{"state":"stalled","rounds":4,"note":"","releases":1,"verifier":"","failed_checks":0}})");
  EXPECT_EQ(goals_file_text({}), "{}");

  // An unknown field is skipped and an absent one takes its default, so releases reads as 0.
  auto read = read_goals_text(R"({"a":{"state":"limit","rounds":2,"note":"n","extra":true}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("a").state, "limit");
  EXPECT_EQ(read->at("a").rounds, 2u);
  EXPECT_EQ(read->at("a").releases, 0u);
  // One bad entry refuses the whole text: a repeated key, a number given as a string, 4294967296
  // (one past the largest 32-bit unsigned value), a negative, a fraction, an entry or document
  // that is no object, and a cut-off text.
  for (const char* bad :
       {R"({"a":{"state":"x","state":"y"}})", R"({"a":{"rounds":"2"}})", R"({"a":{"rounds":4294967296}})",
        R"({"a":{"rounds":-1}})", R"({"a":{"rounds":1.5}})", R"({"a":[]})", "[]", "{"})
    EXPECT_FALSE(read_goals_text(bad)) << bad;
}

TEST(GoalPieces, LinksAndBoardTimes) {
  // No fixture sets the language here, and the cut-off line compared further down is English.
  apply_lang("en");
  Json links =
      Json::array({"  https://a.example/x  ", Json{{"url", "http://b.example"}, {"label", " "}},
                   Json{{"url", "ftp://c.example"}}, 7, Json{{"url", "https://d"}, {"label", std::string(100, 'L')}}});
  // Three of five entries survive: the ftp address and the bare number are dropped. A plain string
  // is trimmed and serves as its own label, a blank label falls back to the address, and 100
  // letters are cut to 80 plus an ellipsis.
  auto parsed = parse_links(links);
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0].label, "https://a.example/x");
  EXPECT_EQ(parsed[1].label, "http://b.example");
  EXPECT_EQ(parsed[2].label, std::string(80, 'L') + "…");
  Json eight = Json::array();
  for (int i = 0; i < 8; ++i) eight.push_back("https://x/" + std::to_string(i));
  EXPECT_EQ(parse_links(eight).size(), 6u);
  EXPECT_TRUE(parse_links("https://x").empty());

  Json tasks = Json::array({Json{{"status", "done"}, {"updated", 5}}, Json{{"status", "doing"}, {"updated", 6}},
                            Json{{"status", "review"}, {"updated", 7}}, Json{{"status", "Done"}, {"updated", 8}}});
  // Both "done" and "review" count as finished work, and the match is exact, so "Done" with stamp
  // 8 is left out.
  EXPECT_EQ(done_task_times(tasks), (std::vector<uint64_t>{5, 7}));

  std::string lines41, lines42;
  // Numbers 0 to 40 build lines41 and only number 41 goes into lines42, with its leading newline.
  // Joined on the next line, they give 42 lines, one more than the excerpt shows whole.
  for (int i = 0; i < 42; ++i) (i < 41 ? lines41 : lines42) += (i ? "\n" : "") + std::to_string(i);
  lines42 = lines41 + lines42;
  EXPECT_EQ(board_excerpt_of(lines41), "\n\n" + lines41);
  EXPECT_EQ(board_excerpt_of(lines42), "\n\n" + lines41 + "\n… (see all of it with crew → tasks list)");
  EXPECT_EQ(board_excerpt_of(""), "");
}

TEST(GoalPieces, ChoosesTheChecker) {
  auto team = [](std::vector<std::pair<std::string, std::string>> members, std::string boss) {
    config::Team t;
    t.boss_id = boss;
    for (auto& [name, role] : members) {
      config::Agent a;
      a.id = name;
      a.name = name;
      a.role = role;
      if (role == "attempt") a.attempt = "x";
      t.agents.push_back(a);
    }
    return t;
  };
  // The boss is passed over despite its QA role, and a QA role wins over a reviewer even when the
  // reviewer is listed first.
  EXPECT_EQ(choose_checker(team({{"Boss", "QA"}, {"Bo", "Reviewer"}, {"Ann", "QA engineer"}}, "Boss")), "Ann");
  EXPECT_EQ(choose_checker(team({{"Boss", ""}, {"Bo", "Reviewer"}}, "Boss")), "Bo");
  EXPECT_EQ(choose_checker(team({{"Boss", ""}, {"Cy", "Contest judge"}}, "Boss")), "Cy");
  // A member working on an attempt is not picked, so with only the boss beside it there is no
  // checker at all.
  EXPECT_EQ(choose_checker(team({{"Boss", ""}, {"Att", "attempt"}}, "Boss")), std::nullopt);
  EXPECT_EQ(choose_checker(team({{"Dee", "ผู้ทดสอบ"}}, "Boss")), "Dee");
  // Without a boss the member who reported is never its own checker.
  EXPECT_EQ(choose_checker(team({{"Ann", "QA"}, {"Bo", "review"}}, ""), "Ann"), "Bo");
}

TEST_F(CoordTest, TwoRacingGoalSavesEndWithTheNewestMap) {
  molvane::testing::HeldWrite held(dir / "goals.json");
  auto change = [this](std::string team, uint32_t rounds) {
    // The lock taken in the first statement ends with it, so save_goals runs without holding the
    // goals lock. Each save thus starts with its own change already in the map.
    return [this, team, rounds] {
      state_of(*state).goals.lock()->operator[](team).rounds = rounds;
      save_goals(*state);
    };
  };
  molvane::testing::HeldRace race(held, change("p", 1));
  // Waiting until the map has two entries makes sure the second change is in memory while the
  // first write is still held. Without that the checks below could run before the race exists.
  race.second(change("q", 2), [&] { return state_of(*state).goals.copy().size() == 2; });
  EXPECT_FALSE(fs::exists(dir / "goals.json"));  // not on disk yet
  EXPECT_FALSE(race.second_returned());          // it waits for the write that holds its change
  std::string first = race.release();
  EXPECT_TRUE(race.second_returned());
  EXPECT_TRUE(read_goals_text(first)) << first;  // a whole copy, the older one
  auto goals = state_of(*state).goals.copy();
  auto older = goals;
  older.erase("q");
  // The held write carries the map as it was before "q" was added, so it must equal the current
  // map with "q" taken out. The file on disk at the end holds both.
  EXPECT_EQ(first, goals_file_text(older));
  EXPECT_EQ(goals.size(), 2u);
  EXPECT_EQ(read(dir / "goals.json"), goals_file_text(goals));
}

// Adds the steps that make up a round: run a check, then end the boss's turn with or without a
// trace of work in the log.
class GoalTest : public CoordTest {
 protected:
  // The boss's queue is taken up at once, as a turn would.
  void finish_boss_turn(bool with_work) {
    // Dropping every run empties the queues, so the last nudge no longer waits and the next check
    // finds the team quiet. The tool event added after it is what counts as work.
    runner::state_of(*state).runs.lock()->clear();
    if (with_work) runner::append_event(*state, "p", "boss", "tool", "Bash", Json::object());
  }
  std::vector<Json> goal_infos() {
    std::vector<Json> out;
    for (auto& e : log_of("info"))
      if (e["data"].contains("goal")) out.push_back(e);
    return out;
  }
  void check_once() {
    // This only hands a body to the fixture's spawn; nothing is decided until run_one calls it on
    // the test's thread.
    start_goal_check(*state, "p");
    ASSERT_TRUE(run_one(ThreadKind::goal_check));
  }
};

TEST_F(GoalTest, AutopilotOnSnapshotsAndStartsTheRound) {
  add_team({{"boss", ""}}, "boss");
  edit_team([](config::Team& t) {
    t.autopilot = true;
    t.autopilot_max = 200;
  });
  // A count left from an earlier round. Switching autopilot on must drop it: the snapshot shows 0
  // rounds, the file becomes "{}", and the first nudge is round 1, not 8.
  coord::state_of(*state).goals.lock()->operator[]("p").rounds = 7;
  autopilot_changed(*state, "p", true);
  auto goals = recorder.payloads("goals");
  ASSERT_FALSE(goals.empty());
  EXPECT_EQ(goals.back().dump(), R"({"p":{"on":true,"max":200,"state":"","rounds":0,"note":""}})");
  EXPECT_EQ(read(dir / "goals.json"), "{}");
  // The snapshot above was taken with the check still pending, which is why it shows no round yet.
  ASSERT_TRUE(run_one(ThreadKind::goal_check));
  auto infos = goal_infos();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]["text"], "Work-until-done: the team went quiet, asking the boss to continue (round 1/200)");
  EXPECT_EQ(infos[0]["data"].dump(), R"({"goal":"nudge","round":1})");
  auto queued = messages_to("boss");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued.front().from, "system");
  EXPECT_TRUE(starts_with(queued.front().text, "Work-until-done mode, round 1 of 200."));
}

TEST_F(GoalTest, CountedNudgesReachTheLimit) {
  add_team({{"boss", ""}}, "boss");
  edit_team([](config::Team& t) {
    t.autopilot = true;
    t.autopilot_max = 3;
  });
  // With a limit of 3, checks one to three nudge and the fourth pauses. Every turn leaves a tool
  // event, since turns without work would stall the round before the limit is reached.
  for (int i = 0; i < 4; ++i) {
    check_once();
    finish_boss_turn(true);
  }
  auto infos = goal_infos();
  ASSERT_EQ(infos.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(infos[i]["data"]["round"], i + 1);
  EXPECT_EQ(infos[3]["text"],
            "Work-until-done paused after 3 rounds (the limit in Project settings). Send any message to continue.");
  EXPECT_EQ(infos[3]["data"].dump(), R"({"goal":"limit"})");
  // The pause is not counted as a round, so rounds stays at 3, and the text shown to the owner is
  // kept as the note.
  EXPECT_EQ(
      read(dir / "goals.json"),
      R"({"p":{"state":"limit","rounds":3,"note":"Work-until-done paused after 3 rounds (the limit in Project settings). Send any message to continue.","releases":0,"verifier":"","failed_checks":0}})");
  check_once();  // stopped: nothing more
  EXPECT_EQ(goal_infos().size(), 4u);
}

TEST_F(GoalTest, ProgressIsNotCountedAndSilenceStalls) {
  add_team({{"boss", ""}}, "boss");
  edit_team([](config::Team& t) {
    t.autopilot = true;
    t.autopilot_max = 1;
  });
  fs::create_directories(dir / "boards");
  // This nudge uses up the single counted round that the limit allows.
  check_once();
  finish_boss_turn(false);
  // A task handed in for review after the nudge: the next nudge is not counted.
  clock.advance(1000);
  // The task's stamp must fall after the nudge to count as progress. The clock moves one second
  // before the write and one after, so nudge, task and next check have three different times.
  ASSERT_TRUE(write_file_atomic(
      dir / "boards" / "p.json",
      dump_compact(Json{{"tasks", Json::array({Json{{"status", "review"}, {"updated", clock.now_ms()}}})}})));
  clock.advance(1000);
  check_once();
  finish_boss_turn(false);
  // Nothing on the board has moved since the uncounted nudge, so this check is measured against
  // the limit, finds 1 of 1 used and pauses. The fourth check finds the round stopped and adds
  // nothing, hence three entries from four checks.
  check_once();
  finish_boss_turn(false);
  check_once();
  auto infos = goal_infos();
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[1]["text"],
            "Work-until-done: the team went quiet after moving work on, asking the boss to continue (not counted · "
            "1/1 used)");
  EXPECT_EQ(infos[2]["data"]["goal"], "limit");
  EXPECT_EQ(coord::state_of(*state).goals.lock()->at("p").state, "limit");

  // With room left, two nudges without work stall the round.
  clear_goal(*state, "p");
  edit_team([](config::Team& t) { t.autopilot_max = 10; });
  // Two checks nudge, and the third finds two turns in a row without work and stalls, long before
  // the limit of 10.
  for (int i = 0; i < 3; ++i) {
    check_once();
    finish_boss_turn(false);
  }
  EXPECT_EQ(coord::state_of(*state).goals.lock()->at("p").state, "stalled");
  EXPECT_EQ(goal_infos().back()["data"]["goal"], "stalled");
}

TEST_F(GoalTest, IdleNoticeHandoverAndOneCheckAtATime) {
  add_team({{"boss", ""}}, "boss");
  std::vector<std::string> notices;
  events->subscribe<runner::OwnerNotice>([&](app::AppState&, const runner::OwnerNotice& notice) {
    const auto& title = notice.title;
    const auto& body = notice.body;
    notices.push_back(title + ": " + body);
  });
  start_goal_check(*state, "p");
  // The first body has not run yet, so a second start adds none. Once it has run, a new check can
  // be started, as check_once does below.
  start_goal_check(*state, "p");
  EXPECT_EQ(spawned_count(ThreadKind::goal_check), 1u);
  ASSERT_TRUE(run_one(ThreadKind::goal_check));
  EXPECT_EQ(notices, std::vector<std::string>{"Proj: The team is idle and waiting for you"});

  // An entry for the project is enough to count as a handover, even with no members in it. The
  // check then ends without a notice, so the count stays at one.
  coord::state_of(*state).handovers.lock()->emplace("p", std::map<std::string, std::string>{});
  EXPECT_TRUE(handover_in_progress(*state, "p"));
  check_once();
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(GoalTest, ReportCheckedByTheQaMember) {
  add_team({{"boss", ""}, {"ann", "QA engineer"}}, "boss");
  // The fixture would call her "Name-ann"; the replies and log lines below are compared with the
  // plain name.
  edit_team([](config::Team& t) { t.agents[1].name = "Ann"; });
  EXPECT_EQ(report_goal(*state, "p", "ann", "done", "x", nullptr, nullptr).error(),
            "Only the boss reports on the goal. Tell the boss instead.");
  EXPECT_EQ(report_goal(*state, "p", "boss", "Done", "x", nullptr, nullptr).error(),
            "status must be \"done\" or \"blocked\"");
  // The spaces around the note are trimmed before it reaches the checker, and a bare address is
  // listed with itself as label.
  auto r = report_goal(*state, "p", "boss", "done", " All shipped ", nullptr, Json::array({"https://t.example"}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(starts_with(*r, "Report received: Ann checks the work against the brief first."));
  EXPECT_EQ(coord::state_of(*state).goals.lock()->at("p").state, "verifying");
  // While a check is open a second report is refused, so the note under check cannot be replaced
  // midway.
  EXPECT_EQ(report_goal(*state, "p", "boss", "done", "again", nullptr, nullptr).error(),
            "The last report is still being checked: do not report again");
  {
    auto to_ann = messages_to("ann");
    ASSERT_EQ(to_ann.size(), 1u);
    const auto& brief = to_ann.front().text;
    EXPECT_NE(brief.find("The boss's report: All shipped\n- https://t.example: https://t.example"), std::string::npos);
    EXPECT_NE(brief.find("(no brief written:"), std::string::npos);
  }

  // Only the member chosen as checker can settle the report; the boss gets the same answer as if
  // no report were open. A failed check with a blank note is refused too and leaves the report
  // open for the pass that follows.
  EXPECT_EQ(serve_goal_check(*state, "p", "boss", true, "").error(), "There is no goal report waiting for your check");
  EXPECT_EQ(serve_goal_check(*state, "p", "ann", false, "  ").error(),
            "If it does not pass, say in note what is missing");
  auto checked = serve_goal_check(*state, "p", "ann", true, "ok");
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, "Recorded: passed, the goal is closed");
  EXPECT_EQ(coord::state_of(*state).goals.lock()->at("p").state, "done");
  auto done = log_of("info").back();
  EXPECT_EQ(done["data"].dump(), R"({"goal":"done"})");
  EXPECT_EQ(done["text"],
            "✓ The boss reports the goal is reached: All shipped\n✓ Checked by Ann: ok\n- "
            "https://t.example: https://t.example");
  // What next, for the owner; the boss's turn ends meanwhile, yet the choice reaches it once.
  on_event = [&](std::string_view name, const Json& payload) {
    // The event also comes with an empty list, which has no question to read an id from.
    if (name != "questions" || payload.empty()) return;
    const std::string id = json_str(payload[0], "id");
    EXPECT_EQ(payload[0]["questions"][0]["options"][1]["label"], "Stop here for now");
    // Marking the turn as ended before answering sets up the case where the boss is no longer
    // waiting for the choice. It must then arrive as one user message, with "(Recommended)" taken
    // off the label.
    coord::state_of(*state).questions.lock()->at(id).turn_ended = true;
    ASSERT_TRUE(answer_question(*state, id, {"Go on with the next part of the project (Recommended)"}));
  };
  ASSERT_TRUE(run_one(ThreadKind::goal_question));
  auto users = log_of("user");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_TRUE(starts_with(json_str(users[0], "text"), "Go on with the next part of the project: look at the brief"));
  EXPECT_EQ(users[0]["agent"], "boss");
}

TEST_F(GoalTest, FailedCheckGoesBackToTheReporterWithoutABoss) {
  add_team({{"dev", ""}, {"qa", "tester"}});
  ASSERT_TRUE(report_goal(*state, "p", "dev", "done", "done it", nullptr, nullptr));
  // Empties the queues so that the result of the check is the only message found for dev
  // afterwards.
  runner::state_of(*state).runs.lock()->clear();
  auto r = serve_goal_check(*state, "p", "qa", false, "tests fail");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Recorded: what is missing went to the boss");
  auto to_dev = messages_to("dev");
  ASSERT_EQ(to_dev.size(), 1u);
  EXPECT_EQ(to_dev.front().text,
            "[Molvane system] Name-qa checked your goal-reached report and it does not pass yet: tests fail\nPut what "
            "is missing on the board for the members, and report goal_report done again when it is all there");
  // With no boss the boss id is empty, and a message sent to it would have created a run under
  // "p/".
  EXPECT_EQ(runner::state_of(*state).runs.lock()->count("p/"), 0u);
}

TEST_F(GoalTest, UncheckedReportClosesAfterOneReminder) {
  add_team({{"boss", ""}, {"qa", "QA"}}, "boss");
  ASSERT_TRUE(report_goal(*state, "p", "boss", "done", "note", nullptr, nullptr));
  runner::state_of(*state).runs.lock()->clear();
  // The first check with the report still open reminds the checker. The queues are cleared again
  // before the second, which gives up waiting and closes the goal with a line saying it was not
  // checked.
  check_once();
  ASSERT_EQ(messages_to("qa").size(), 1u);
  EXPECT_TRUE(starts_with(messages_to("qa").front().text, "[Molvane system] The boss's goal-reached report"));
  runner::state_of(*state).runs.lock()->clear();
  check_once();
  EXPECT_EQ(coord::state_of(*state).goals.lock()->at("p").state, "done");
  EXPECT_EQ(log_of("info").back()["text"],
            "✓ The boss reports the goal is reached: note\n(not checked: Name-qa did not give a result)");
}

TEST_F(GoalTest, BlockedReportAsksTheOwner) {
  add_team({{"boss", ""}}, "boss");
  EXPECT_EQ(report_goal(*state, "p", "boss", "blocked", " ", nullptr, nullptr).error(),
            "Say what you need from the owner (note).");
  auto r = report_goal(*state, "p", "boss", "blocked", "Which host?", Json::array(), nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(starts_with(*r, "The question is in front of the owner now, as a window."));
  // The handler is set before the body runs, because the question is emitted from inside it. The
  // question offers no options, and skipping it lets the body finish.
  on_event = [&](std::string_view name, const Json& payload) {
    if (name == "questions" && !payload.empty()) {
      EXPECT_TRUE(payload[0]["questions"][0]["options"].empty());
      mark_question_skipped(*state, json_str(payload[0], "id"));
    }
  };
  ASSERT_TRUE(run_one(ThreadKind::goal_question));
  // Skipping the question does not lift the block: the goal stays blocked and the log still tells
  // the owner what is needed.
  EXPECT_EQ(coord::state_of(*state).goals.lock()->at("p").state, "blocked");
  EXPECT_EQ(log_of("info").back()["text"], "⏸ The boss needs your decision: Which host?");
}

TEST_F(GoalTest, HeldReleasesAreCountedUntilTheOwnerSpeaks) {
  add_team({{"boss", ""}}, "boss");
  // A limit of 0 still lets one release through and refuses the next. With a limit of 3, three
  // pass and the fourth is refused without being counted, so releases stays at 3.
  EXPECT_EQ(count_held_release(*state, "p", 0), std::nullopt);
  EXPECT_TRUE(count_held_release(*state, "p", 0));
  clear_goal(*state, "p");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(count_held_release(*state, "p", 3), std::nullopt);
  auto refused = count_held_release(*state, "p", 3);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(starts_with(*refused, "Held messages have been sent on 3 times since the owner last spoke"));
  EXPECT_EQ(coord::state_of(*state).goals.lock()->at("p").releases, 3u);
  clear_goal(*state, "p");
  // A round paused at its limit refuses at once, before any counting, so releases is still 0
  // afterwards.
  coord::state_of(*state).goals.lock()->operator[]("p").state = "limit";
  EXPECT_TRUE(starts_with(*count_held_release(*state, "p", 3), "Work-until-done has stopped for now"));
  EXPECT_EQ(coord::state_of(*state).goals.lock()->at("p").releases, 0u);
}

// A coordination document that does not read is kept aside by its next save, never replaced without a copy.
TEST_F(CoordTest, DamagedDocumentsAreKeptAsideByTheirNextSave) {
  add_team({{"a", ""}});
  struct Doc {
    std::string file;
    std::function<void()> save;
  };
  // Each document is paired with the call that writes it, so the same damage can be tried on all
  // three.
  const std::vector<Doc> docs = {
      {"goals.json", [&] { save_goals(*state); }},
      {"run/waits.json",
       [&] { update_waits(*state, [](std::vector<Wait>& w) { w.push_back({"p", "a", "x.log", "done", "", 1, 2}); }); }},
      {"run/deploys-p.json", [&] { record_deploy(*state, "p", Json{{"target", "staging"}}); }},
  };
  // The clock stands still, so both copies of a document get the same second in their name. The
  // second one takes "-1" and does not overwrite the first.
  const std::string secs = std::to_string(clock.now_ms() / 1000);
  for (const auto& doc : docs) {
    for (std::string damaged : {"[1,", "{\"damaged\": true"}) {
      // On the second pass this replaces the sound file written by the save before it, so each
      // save meets fresh damage.
      ASSERT_TRUE(write_file_atomic(dir / doc.file, damaged));
      doc.save();
    }
    fs::path file = dir / doc.file;
    std::string stem = file.stem().string();
    EXPECT_EQ(read(file.parent_path() / (stem + ".broken-" + secs + ".json")), "[1,") << doc.file;
    EXPECT_EQ(read(file.parent_path() / (stem + ".broken-" + secs + "-1.json")), "{\"damaged\": true") << doc.file;
    EXPECT_TRUE(parse_json(read(file))) << doc.file;
  }
}

TEST_F(GoalTest, LoadsGoalsAtStartAndSavesOneAtATime) {
  add_team({{"boss", ""}}, "boss");
  edit_team([](config::Team& t) { t.autopilot = true; });
  ASSERT_TRUE(write_file_atomic(dir / "goals.json", R"({"p":{"state":"verifying","verifier":"qa","rounds":2}})"));
  load_goals(*state);
  EXPECT_EQ(coord::state_of(*state).goals.lock()->at("p").verifier, "qa");
  // A report that was under check when the file was written must not be left hanging, so loading
  // marks the goal as checking and starts a check at once. The body is only kept here, so the
  // snapshot still says "verifying".
  EXPECT_TRUE(coord::state_of(*state).goals.lock()->at("p").checking);
  EXPECT_EQ(spawned_count(ThreadKind::goal_check), 1u);
  auto snap = goals_snapshot(*state);
  EXPECT_EQ(snap.dump(), R"({"p":{"on":true,"max":20,"state":"verifying","rounds":2,"note":""}})");

  // Concurrent saves never share the temporary file: the file always parses.
  std::vector<std::thread> savers;
  // Each thread changes only its own key, "t0" to "t3", and saves 50 times. The last value written
  // is 49, and after the joins the file must hold it, so no older copy may land last.
  for (int i = 0; i < 4; ++i)
    savers.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j) {
        coord::state_of(*state).goals.lock()->operator[]("t" + std::to_string(i)).rounds = j;
        save_goals(*state);
      }
    });
  for (auto& t : savers) t.join();
  auto saved = read_goals_text(read(dir / "goals.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at("t3").rounds, 49u);
}

// A goals.json that is there but fails to read at the start (here a folder stands in for a read
// error) is no damage: nothing is set aside, and the first save that can read it keeps its goals.
TEST_F(GoalTest, AGoalsFileThatFailedToReadKeepsItsGoals) {
  // A folder at this path makes the read fail although something is there, which differs from an
  // absent file and from one with damaged text.
  fs::create_directories(dir / "goals.json");
  load_goals(*state);
  EXPECT_TRUE(coord::state_of(*state).goals.lock()->empty());
  // Readable again, as when descriptors are free once more.
  fs::remove(dir / "goals.json");
  ASSERT_TRUE(write_file_atomic(dir / "goals.json", R"({"p":{"state":"verifying","verifier":"qa","rounds":2}})"));
  // At this moment "p" exists only on disk and "q" only in memory. The save has to bring both
  // together; writing the map alone would lose "p" and its two rounds.
  coord::state_of(*state).goals.lock()->operator[]("q").rounds = 1;
  save_goals(*state);
  auto saved = read_goals_text(read(dir / "goals.json"));
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->contains("p"));
  EXPECT_EQ(saved->at("p").rounds, 2u);
  EXPECT_EQ(saved->at("q").rounds, 1u);
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().find("broken"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace molvane::coord
