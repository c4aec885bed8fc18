/*
 * Exercises the questions a team member puts to the owner, from checking and trimming a set to its
 * answer, its skip or the end of the wait. serve_ask enters the set in the shared question table,
 * logs it as pending, announces it with a "questions" event and then waits. The tests play the
 * owner from inside the clock's wait hook or the event hook, so they start no threads of their
 * own. Who logs the outcome, and whether the answer also goes out as the owner's message, depends
 * on whether the asker still waits and whether its turn has ended.
 */
#include "coord/ask.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/commands.hpp"
#include "coord/state.hpp"
#include "coord_fixture.hpp"
#include "core/text.hpp"
#include "support/app_fixture.hpp"

namespace molvane::coord {
namespace {

using testing::CoordTest;

// Makes n plain text questions. With n = 2 the body is {"questions":["Q1?","Q2?"]}.
Json questions_body(size_t n) {
  Json qs = Json::array();
  for (size_t i = 0; i < n; ++i) qs.push_back("Q" + std::to_string(i + 1) + "?");
  return Json{{"questions", qs}};
}

// A missing list, a value that is not a list and an empty list give the same error. One bad entry
// refuses the whole set, even when a good question stands before it.
TEST(CheckQuestions, RefusesBadSets) {
  struct Case {
    Json body;
    std::string error;
  } cases[] = {
      {Json::object(), "questions needs at least one question"},
      {Json{{"questions", "Which DB?"}}, "questions needs at least one question"},
      {Json{{"questions", Json::array()}}, "questions needs at least one question"},
      {questions_body(7), "At most 6 questions at a time: merge them or ask only what you must know first"},
      {Json{{"questions", Json::array({"ok?", Json{{"question", "  \n"}}})}},
       "Each question needs its text in question"},
      {Json{{"questions", Json::array({42})}}, "Each question needs its text in question"},
  };
  // The error texts follow the language, so it has to be set before they are compared.
  apply_lang("en");
  for (const auto& c : cases) {
    auto r = check_questions(c.body);
    ASSERT_FALSE(r) << c.body.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  // Six is the largest number that passes; the seven above are refused.
  EXPECT_TRUE(check_questions(questions_body(6)));
}

TEST(CheckQuestions, NormalisesEachQuestion) {
  // Two of these four entries are usable. The empty label and the one with no label are dropped,
  // and eight more options follow.
  Json options = Json::array({"Postgres", Json{{"label", " SQLite "}, {"description", " small "}}, Json{{"label", ""}},
                              Json{{"description", "no label"}}});
  for (int i = 0; i < 8; ++i) options.push_back("opt" + std::to_string(i));
  Json body = Json{{"questions", Json::array({"  plain  ", Json{{"question", std::string(1300, 'q')},
                                                                {"header", std::string(50, 'h')},
                                                                {"options", options},
                                                                {"multiSelect", "yes"},
                                                                {"multi", true}}})}};
  auto r = check_questions(body);
  ASSERT_TRUE(r);
  // A question given as plain text is trimmed and gets the same four keys as a full record, so
  // readers need not handle two shapes.
  EXPECT_EQ((*r)[0].dump(), R"({"question":"plain","header":"","options":[],"multi":false})");
  const Json& q = (*r)[1];
  // Text over the limit is cut and marked with an ellipsis that comes on top of it: 1300
  // characters become 1200 plus the mark, and a header of 50 becomes 40 plus the mark.
  EXPECT_EQ(q["question"], std::string(1200, 'q') + "…");
  EXPECT_EQ(q["header"], std::string(40, 'h') + "…");
  ASSERT_EQ(q["options"].size(), 8u);  // empty labels are dropped and not counted
  EXPECT_EQ(q["options"][0].dump(), R"({"label":"Postgres","description":""})");
  EXPECT_EQ(q["options"][1].dump(), R"({"label":"SQLite","description":"small"})");
  // Dropping comes before the cut to eight. The kept ones are Postgres, SQLite and then opt0 to
  // opt5, so the last place, index 7, holds opt5.
  EXPECT_EQ(q["options"][7]["label"], "opt5");
  EXPECT_TRUE(q["multi"]);  // a non-boolean multiSelect gives way to multi
}

// The whole value must be a number of seconds. Letters, a minus sign, a leading space, empty text
// or a number too large fall back to 600, while a plus sign is accepted. Zero is a valid limit and
// does not mean the default.
TEST(AskWaitLimit, ReadsWholeSecondsOnly) {
  struct Case {
    const char* value;
    uint64_t limit;
  } cases[] = {
      {"abc", 600}, {"-5", 600}, {" 30", 600}, {"", 600}, {"+30", 30}, {"0", 0}, {"99999999999999999999", 600}};
  for (const auto& c : cases) {
    ::setenv("MOLVANE_ASK_WAIT_S", c.value, 1);
    // The run mode is read anew in each pass, since the variable changes between them.
    EXPECT_EQ(ask_wait_limit(read_run_mode()), c.limit) << c.value;
  }
  ::unsetenv("MOLVANE_ASK_WAIT_S");
  EXPECT_EQ(ask_wait_limit(read_run_mode()), 600u);
}

class AskTest : public CoordTest {};

// What the runner asks of the questions when a member stops or its turn ends.
TEST_F(CoordTest, TheRunnersQuestionsAboutAMember) {
  // Each row differs from q-own in one respect: taken from the final text, asked by a program,
  // another member, another project. A wrong result therefore points to the rule that broke.
  struct Row {
    std::string id, team, agent;
    bool from_final_text, asked_by_program;
  } rows[] = {
      {"q-own", "t", "a", false, false},   {"q-final", "t", "a", true, false}, {"q-desk", "t", "a", false, true},
      {"q-other", "t", "b", false, false}, {"q-far", "u", "a", false, false},
  };
  {
    // The inner block gives the lock back before the functions under test run, as they need the
    // same table.
    auto questions = state_of(*state).questions.lock();
    for (const auto& r : rows) {
      PendingQuestion q;
      q.team = r.team;
      q.agent = r.agent;
      q.from_final_text = r.from_final_text;
      q.asked_by_program = r.asked_by_program;
      q.record = Json{{"id", r.id}};
      (*questions)[r.id] = q;
    }
  }
  auto own = open_questions_of(*state, "t", "a");
  // Sorting keeps the check free of the order in which the questions are returned.
  std::sort(own.begin(), own.end());
  EXPECT_EQ(own, (std::vector<std::string>{"q-final", "q-own"}));

  // This picks a different group than the list above. The question asked by a program is marked
  // although it was not listed, and the one from the final text is listed but not marked.
  mark_questions_turn_ended(*state, "t", "a");
  {
    auto questions = state_of(*state).questions.lock();
    for (const auto& r : rows) EXPECT_EQ(questions->at(r.id).turn_ended, r.id == "q-own" || r.id == "q-desk") << r.id;
  }
  EXPECT_TRUE(project_has_questions(*state, "u"));
  EXPECT_FALSE(project_has_questions(*state, "v"));
  // The records cover every project, so all five rows are there.
  EXPECT_EQ(question_records(*state).size(), 5u);
}

TEST_F(AskTest, AnsweredWhileTheMemberWaits) {
  add_team({{"boss", ""}, {"dev", ""}}, "boss");
  size_t seen_pending = 0;
  // The owner answers while the asker waits.
  clock.on_wait = [&](int64_t) {
    // The set must be in the table before the wait begins, or the page would have nothing to show
    // while the asker waits.
    seen_pending = coord::state_of(*state).questions.lock()->size();  // what get_state lists as "questions"
    // The answer arrives inside the wait, so serve_ask returns with it instead of running to its
    // limit.
    ASSERT_TRUE(answer_question(*state, open_id(), {"Postgres"}));
  };
  auto r = serve_ask(*state, "p", "boss", Json{{"questions", Json::array({"Which DB?"})}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "The owner's answers:\n1. Which DB?\n   → Postgres");
  EXPECT_EQ(seen_pending, 1u);
  auto events = log_of("question");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["data"]["state"], "pending");
  EXPECT_EQ(events[0]["text"], "Which DB?");
  EXPECT_EQ(events[1]["data"]["state"], "answered");
  EXPECT_EQ(events[1]["data"]["answers"].dump(), R"(["Postgres"])");
  EXPECT_TRUE(log_of("user").empty());  // the asker had the answer, so no owner message
  EXPECT_TRUE(coord::state_of(*state).questions.lock()->empty());
  auto emitted = recorder.payloads("questions");
  // Each event carries the complete open list rather than a difference: first the one set, then an
  // empty list once it is answered.
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0][0]["questions"][0]["question"], "Which DB?");
  EXPECT_TRUE(emitted[1].empty());
}

// Once the deadline has passed no asker is left to take the answer, so it reaches the member as a
// message from the owner. The set stays open until then.
TEST_F(AskTest, LateAnswerBecomesTheOwnersMessage) {
  add_team({{"boss", ""}});
  // The limit is changed for this one call and reset right after, so that nothing later in the
  // test runs with it.
  facts_of(*state).run_mode.ask_wait_s = "1";
  auto r = serve_ask(*state, "p", "boss", Json{{"questions", Json::array({"Which DB?", "Which port?"})}});
  facts_of(*state).run_mode.ask_wait_s.reset();
  ASSERT_TRUE(r);
  EXPECT_TRUE(starts_with(*r, "The owner has not answered yet; the question stays in front of them as a window."));
  EXPECT_EQ(log_of("question").size(), 1u);  // nothing logged at the deadline
  const std::string id = open_id();

  EXPECT_EQ(answer_question(*state, id, {"Postgres"}).error(), "Answer every question before sending");
  // An answer of blanks counts as missing. Neither refusal uses up the set, because the complete
  // answer below still finds it under the same id.
  EXPECT_EQ(answer_question(*state, id, {"Postgres", " \n "}).error(), "Answer every question before sending");
  ASSERT_TRUE(answer_question(*state, id, {" Postgres ", std::string(4001, 'x')}));
  auto answered = log_of("question");
  ASSERT_EQ(answered.size(), 2u);
  // An answer is cut at 4000 characters plus the ellipsis, and the message to the member carries
  // the same shortened text.
  EXPECT_EQ(answered[1]["data"]["answers"][1], std::string(4000, 'x') + "…");
  auto users = log_of("user");
  ASSERT_EQ(users.size(), 1u);
  // A set of several questions becomes one message with a line for each, so the member can tell
  // which answer belongs to which question.
  EXPECT_EQ(users[0]["text"], "Which DB? → Postgres\nWhich port? → " + std::string(4000, 'x') + "…");
  EXPECT_TRUE(answer_question(*state, id, {"again"}));  // gone: no effect
  EXPECT_EQ(log_of("user").size(), 1u);
}

// Covers the ways a set ends without an answer, and the rule that in a team with a boss the other
// members are sent to the boss. In that case no set is opened.
TEST_F(AskTest, SkipsAndTheBossRule) {
  add_team({{"boss", ""}, {"dev", ""}}, "boss");
  auto r = serve_ask(*state, "p", "dev", questions_body(1));
  ASSERT_TRUE(r);
  EXPECT_TRUE(starts_with(*r, "Ask the boss instead:"));
  EXPECT_TRUE(coord::state_of(*state).questions.lock()->empty());

  // Skipped while waiting: the asker logs it.
  clock.on_wait = [&](int64_t) { mark_question_skipped(*state, open_id()); };
  r = serve_ask(*state, "p", "boss", questions_body(1));
  EXPECT_EQ(*r,
            "The owner did not answer this. Go on with what does not depend on it, and say in your reply what "
            "still needs an answer.");
  // Comparing the whole record shows that a skip holds an id and a state and no answers.
  EXPECT_EQ(log_of("question").back()["data"].dump(),
            R"({"id":")" + json_str(log_of("question").back()["data"], "id") + R"(","state":"skipped"})");

  // Skipped after the deadline: the skipping side logs it, and no message is sent.
  clock.on_wait = nullptr;
  // With a limit of 0 serve_ask returns without an answer and leaves the set open, which gives the
  // later skip something to work on.
  facts_of(*state).run_mode.ask_wait_s = "0";
  EXPECT_TRUE(serve_ask(*state, "p", "boss", questions_body(1)));
  facts_of(*state).run_mode.ask_wait_s.reset();
  size_t before = log_of("question").size();
  mark_question_skipped(*state, open_id());
  // Exactly one record is added. The asker has already left, so the skipping side must write it,
  // and the two must not both do so.
  EXPECT_EQ(log_of("question").size(), before + 1);
  EXPECT_EQ(log_of("question").back()["data"]["state"], "skipped");
  EXPECT_TRUE(log_of("user").empty());
}

TEST_F(AskTest, NativeAskAnswersAsTheToolsInput) {
  add_team({{"boss", ""}});
  // The spaces around "Colour?" and the old answers value are there to show what is kept and what
  // is replaced.
  Json input = Json{{"questions", Json::array({Json{{"question", " Colour? "}, {"options", Json::array({"red"})}},
                                               Json{{"question", "Size?"}, {"multiSelect", true}}})},
                    {"answers", "old"}};
  on_event = [&](std::string_view name, const Json& payload) {
    // The event also comes when the set leaves the list, and the payload is then empty. Without
    // this check payload[0] would be read from an empty list.
    if (name == "questions" && !payload.empty())
      ASSERT_TRUE(answer_question(*state, json_str(payload[0], "id"), {"red", "L"}));
  };
  Json out = serve_native_ask(*state, "p", "boss", input);
  EXPECT_EQ(out["behavior"], "allow");
  // The answers are keyed by the question exactly as the tool sent it, spaces included, although
  // the record shown to the owner is trimmed. They replace the "old" that came in.
  EXPECT_EQ(out["updatedInput"]["answers"].dump(), R"({" Colour? ":"red","Size?":"L"})");
  EXPECT_EQ(out["updatedInput"]["questions"], input["questions"]);

  on_event = [&](std::string_view name, const Json& payload) {
    if (name == "questions" && !payload.empty()) mark_question_skipped(*state, json_str(payload[0], "id"));
  };
  out = serve_native_ask(*state, "p", "boss", input);
  // A skip is returned as a refusal of the tool call, with the text for the member in message.
  // Input that fails the check uses the same field.
  EXPECT_EQ(out["behavior"], "deny");
  EXPECT_TRUE(starts_with(json_str(out, "message"), "The owner did not answer this."));
  EXPECT_EQ(serve_native_ask(*state, "p", "boss", Json::object())["message"], "questions needs at least one question");
}

TEST_F(AskTest, ASetWhoseTurnEndedAlsoReachesTheMemberAsAMessage) {
  add_team({{"boss", ""}});
  // The member's turn ends while the set is open, then the owner answers.
  on_event = [&](std::string_view name, const Json& payload) {
    if (name != "questions" || payload.empty()) return;
    const std::string id = json_str(payload[0], "id");
    // The flag is set directly on the table entry, in place of the runner's call. The hook takes
    // the table's lock itself, so it counts on the event being sent while that lock is free.
    coord::state_of(*state).questions.lock()->at(id).turn_ended = true;
    ASSERT_TRUE(answer_question(*state, id, {"yes", "no"}));
  };
  auto r = serve_ask(*state, "p", "boss", Json{{"questions", Json::array({"One?", "Two?"})}});
  ASSERT_TRUE(r);
  // The wait was still running, so the asker gets the answers in the usual form. The owner's
  // message comes on top, since a turn that has ended may no longer pass the reply on.
  EXPECT_EQ(*r, "The owner's answers:\n1. One?\n   → yes\n2. Two?\n   → no");
  ASSERT_EQ(log_of("user").size(), 1u);
  EXPECT_EQ(log_of("user")[0]["text"], "One? → yes\nTwo? → no");
  auto events = log_of("question");
  ASSERT_EQ(events.size(), 2u);  // pending, then answered by the asker alone
  EXPECT_EQ(events[1]["data"]["state"], "answered");
}

// The asker hangs up: its set leaves the owner's list with no outcome logged, unless the member's
// turn ended first, whose answer still reaches the member as the owner's words.
TEST_F(AskTest, AnAskerThatHangsUpTakesItsSetAlongUnlessItsTurnEnded) {
  add_team({{"boss", ""}});
  // Both passes use the same log, so the second starts with the pending record of the first
  // already in it. That is why the counts below are 1 and then 2.
  for (bool turn_ended : {false, true}) {
    SCOPED_TRACE(turn_ended ? "turn ended" : "turn running");
    std::stop_source hang_up;
    on_event = [&](std::string_view name, const Json& payload) {
      if (name != "questions" || payload.empty()) return;
      if (turn_ended) coord::state_of(*state).questions.lock()->at(json_str(payload[0], "id")).turn_ended = true;
      // The stop comes from inside the event, after the set was entered and announced.
      hang_up.request_stop();
    };
    auto r = serve_ask(*state, "p", "boss", questions_body(1), hang_up.get_token());
    // The hook refers to this pass's hang_up, and answering below sends events again, so it is
    // removed first.
    on_event = nullptr;
    ASSERT_TRUE(r);
    EXPECT_TRUE(starts_with(*r, "The owner did not answer this.")) << *r;
    auto open = pending_questions(*state);
    ASSERT_EQ(open.size(), turn_ended ? 1u : 0u);
    EXPECT_EQ(log_of("question").size(), turn_ended ? 2u : 1u);  // the pending records alone
    if (!turn_ended) continue;
    ASSERT_TRUE(answer_question(*state, json_str(open[0], "id"), {"yes"}));
    auto events = log_of("question");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2]["data"]["state"], "answered");
    ASSERT_EQ(log_of("user").size(), 1u);
    // A set with a single question sends the bare answer, without the question and arrow that a
    // larger set gets.
    EXPECT_EQ(log_of("user")[0]["text"], "yes");
  }
}

TEST_F(AskTest, ClosingTheDeskEndsEveryWait) {
  add_team({{"boss", ""}});
  on_event = [&](std::string_view name, const Json& payload) {
    // Ending the waits is neither an answer nor a skip. The asker is refused as if nobody had
    // answered, and the log gets no outcome.
    if (name == "questions" && !payload.empty()) end_question_waits(*state);
  };
  Json out = serve_native_ask(*state, "p", "boss", questions_body(1));
  EXPECT_EQ(out["behavior"], "deny");
  EXPECT_EQ(log_of("question").size(), 1u);  // only the pending record
}

TEST_F(AskTest, PageCommandsAnswerAndSkip) {
  add_team({{"boss", ""}});
  // The commands have to be registered with the app state before they can be called by name as the
  // page does.
  app::testing::add_rows(*state, ask_command_rows());
  // A limit of 0 lets both calls return at once and leave their sets open, so two are pending side
  // by side.
  facts_of(*state).run_mode.ask_wait_s = "0";
  EXPECT_TRUE(serve_ask(*state, "p", "boss", questions_body(1)));
  EXPECT_TRUE(serve_ask(*state, "p", "boss", questions_body(1)));
  facts_of(*state).run_mode.ask_wait_s.reset();
  auto open = pending_questions(*state);
  ASSERT_EQ(open.size(), 2u);
  const std::string first = json_str(open[0], "id"), second = json_str(open[1], "id");
  // The refused call leaves the set in place, and the next call answers it under the same id.
  auto wrong = app::testing::call(*state, "answer_question", {{"id", first}, {"answers", Json::array()}});
  EXPECT_EQ(app::testing::error_of(wrong), "Answer every question before sending");
  auto answered = app::testing::call(*state, "answer_question", {{"id", first}, {"answers", {"Postgres"}}});
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->is_null());
  EXPECT_TRUE(app::testing::call(*state, "skip_question", {{"id", second}})->is_null());
  // Skipping an id that is not open is no error, so a page whose list is out of date can still
  // send it.
  EXPECT_TRUE(app::testing::call(*state, "skip_question", {{"id", "unknown"}})->is_null());
  EXPECT_TRUE(pending_questions(*state).empty());
  // Only the answered set produces a message; the skipped one adds none.
  EXPECT_EQ(log_of("user").size(), 1u);
  EXPECT_EQ(log_of("user")[0]["text"], "Postgres");
}

}  // namespace
}  // namespace molvane::coord
