/*
 * Checks how a boss's plan or screen designs become a document and a question to the owner, and
 * how the answer comes back as the reply. serve_plan and serve_design check the body, keep the
 * document in the project folder, ask, and return once the question is answered or skipped. The
 * owner is played by the on_event hook, which must be set before the call because the answer is
 * given from inside the event. Tasks of an approved plan go on through the serve_tasks entry,
 * which is faked here.
 */
#include "coord/plan.hpp"

#include <gtest/gtest.h>

#include "coord/ask.hpp"
#include "coord/design.hpp"
#include "coord/state.hpp"
#include "coord_fixture.hpp"
#include "core/text.hpp"
#include "support/fake_app_asks.hpp"

namespace molvane::coord {
namespace {

using testing::CoordTest;

// Letters become lower case and each run of other characters one "-", cut to 48 characters. A
// title with nothing usable, or as short as "UI", falls back to "plan". In the last case 47
// letters, "-" and "b" make 49; the cut leaves a trailing "-", which is dropped, giving 47.
TEST(ProposalFileName, SlugsTheTitle) {
  struct Case {
    std::string title;
    std::string name;
  } cases[] = {
      {"Login page: v2 (new!)", "2025-03-04-login-page-v2-new.md"},
      {"Checkout page: payments!", "2025-03-04-checkout-page-payments.md"},
      {"Login & Sign-up Screens!", "2025-03-04-login-sign-up-screens.md"},
      {"หน้าเข้าสู่ระบบ", "2025-03-04-plan.md"},
      {"UI", "2025-03-04-plan.md"},
      {std::string(60, 'A'), "2025-03-04-" + std::string(48, 'a') + ".md"},
      {std::string(47, 'a') + " b", "2025-03-04-" + std::string(47, 'a') + ".md"},  // the cut leaves a "-"
  };
  for (const auto& c : cases) EXPECT_EQ(proposal_file_name(c.title, "2025-03-04"), c.name) << c.title;
}

TEST(ProposalDocuments, PlanAndDesignTexts) {
  // The headings depend on the language setting, so it is fixed before texts are compared.
  apply_lang("en");
  Json tasks = Json::array(
      {Json{{"title", " Build "}, {"assignee", "Ann"}, {"detail", "line one\nline two"}}, Json{{"title", "Test"}}});
  // Each line of a detail is indented by two spaces to stay inside its list item. A task without
  // an assignee gets no brackets.
  EXPECT_EQ(plan_document("T", "Bo", "2025-03-04", "  the plan  ", tasks),
            "# T\n\n_Proposed by Bo · 2025-03-04_\n\nthe plan\n\n## Tasks\n\n- [ ] Build (Ann)\n  line one\n  line "
            "two\n- [ ] Test\n");
  Json screens = Json::array({5, "", " a.html "});
  // Of the 93 entries the number and the empty string are dropped, leaving 91, and the first 80
  // are kept.
  for (int i = 0; i < 90; ++i) screens.push_back("s" + std::to_string(i) + ".html");
  Json names = clean_screen_names(screens);
  ASSERT_EQ(names.size(), 80u);
  EXPECT_EQ(names[0], "a.html");
  // An empty description and an empty task list leave out their parts entirely, with no bare
  // heading.
  EXPECT_EQ(design_document("D", "Di", "2025-03-04", "", Json::array({"a.html"}), Json::array()),
            "# D\n\n_Designed by Di · 2025-03-04_\n\n## Screens (1)\n\n- design/screens/a.html\n");
  // A title that is not a string becomes empty, 401 characters are cut to 400 plus an ellipsis,
  // and the missing assignee is filled in. Comparing the dump also fixes the order of the keys.
  EXPECT_EQ(clean_proposal_tasks(Json::array({Json{{"title", 5}, {"detail", std::string(401, 'd')}}}))[0].dump(),
            R"({"title":"","detail":")" + std::string(400, 'd') + R"(…","assignee":""})");
}

// Plays the owner for the tests that reach a question.
class ProposalTest : public CoordTest {
 protected:
  // The owner answers the first open set with `answer` as soon as it appears.
  void owner_answers(std::string answer) {
    // Takes the answer by value because the hook outlives this call. It stays set until replaced,
    // so later questions in the same test get the same answer.
    on_event = [this, answer](std::string_view name, const Json& payload) {
      // The event also comes with an empty list, where there is no first set to answer.
      if (name != "questions" || payload.empty()) return;
      card = payload[0];
      ASSERT_TRUE(answer_question(*state, json_str(payload[0], "id"), {answer}));
    };
  }
  // The last question set shown, saved before it is answered so that a test can look at it after
  // the call has returned.
  Json card;
};

TEST_F(ProposalTest, ApprovedPlanIsKeptAndItsTasksGoOnTheBoard) {
  add_team({{"boss", ""}});
  Json board_body;
  app::testing::fake_app_asks(*state).answers.serve_tasks =
      [&](app::AppState&, const std::string& team, const std::string& agent, const Json& body) -> Result<std::string> {
    // The tasks must be added in the name of the boss who proposed the plan.
    EXPECT_EQ(team + "/" + agent, "p/boss");
    board_body = body;
    return std::string("Added T1, T2");
  };
  owner_answers("Approve");
  Json tasks = Json::array({Json{{"title", "Form"}, {"waits_on", "#2"}}, Json{{"title", "API"}}});
  auto r =
      serve_plan(*state, "p", "boss", Json{{"title", "Login page: v2 (new!)"}, {"plan", "Build it"}, {"tasks", tasks}});
  ASSERT_TRUE(r) << r.error();
  // Taken from the fixture's clock, not the real one, so that the expected file name matches.
  const std::string date = local_date(clock.now_ms());
  const std::string relative = ".molvane/plans/" + date + "-login-page-v2-new.md";
  EXPECT_EQ(*r, "The owner approved the plan and its tasks are on the board: start the work.\n(The plan is kept at " +
                    relative + ")\n\nAdded T1, T2");
  // The board gets the tasks as they were given, not the cleaned form used for documents, so
  // "waits_on" is kept.
  EXPECT_EQ(board_body.dump(), (Json{{"action", "add"}, {"tasks", tasks}}).dump());
  std::string file = read(folder / relative);
  EXPECT_TRUE(starts_with(file, "# Login page: v2 (new!)\n\n_Proposed by Name-boss · " + date + "_\n\nBuild it\n"));
  // The verdict is added at the end of the document, below a rule, and the proposal above it
  // stays.
  EXPECT_TRUE(ends_with(file, "\n\n---\n✅ Approved by the owner on " + local_minute(clock.now_ms()) + "\n")) << file;
  EXPECT_EQ(card["plan"]["file"], relative);
  EXPECT_EQ(card["questions"][0]["options"][0]["description"], "2 task(s) go onto the board and the team starts");
}

TEST_F(ProposalTest, PlanChangesAndRefusals) {
  add_team({{"boss", ""}, {"dev", ""}}, "boss");
  auto r = serve_plan(*state, "p", "dev", Json{{"title", "x"}, {"plan", "y"}});
  // This refusal is an ordinary reply, not an error, unlike the faulty bodies below.
  EXPECT_EQ(*r, "Only the boss proposes plans to the owner: send your plan to the boss with message_teammate");
  Json many = Json::array();
  // One more than the 30 tasks allowed.
  for (int i = 0; i < 31; ++i) many.push_back(Json{{"title", "t"}});
  struct Case {
    Json body;
    std::string error;
  } cases[] = {
      {Json{{"title", " "}, {"plan", "y"}}, "A plan needs a title and the plan itself (what will be built, and how)"},
      {Json{{"title", "x"}, {"plan", "y"}, {"tasks", many}}, "At most 30 tasks in one plan: split it into stages"},
      {Json{{"title", "x"}, {"plan", "y"}, {"tasks", Json::array({Json{{"title", "a"}}, Json{{"title", " "}}})}},
       "Each task of the plan needs a title"},
  };
  for (const auto& c : cases) EXPECT_EQ(serve_plan(*state, "p", "boss", c.body).error(), c.error);
  // None of the refused bodies left a question open for the owner.
  EXPECT_TRUE(coord::state_of(*state).questions.lock()->empty());

  // Words other than the offered answers count as the change that is wanted and are repeated in
  // both the reply and the file.
  owner_answers("Make it smaller");
  r = serve_plan(*state, "p", "boss", Json{{"title", "Big plan"}, {"plan", "All of it"}});
  const std::string relative = ".molvane/plans/" + local_date(clock.now_ms()) + "-big-plan.md";
  EXPECT_EQ(*r,
            "The owner wants the plan changed: Make it smaller\nChange it accordingly and propose it again with "
            "propose_plan; do not start the work yet.\n(The plan is kept at " +
                relative + ")");
  EXPECT_TRUE(ends_with(read(folder / relative), "\n---\n✏️ The owner asked for changes: Make it smaller\n"));

  // This picks the option without saying what to change, so the reply and the file say that this
  // is still open. The same title on the same day gives the same path as before.
  owner_answers("Change it");
  r = serve_plan(*state, "p", "boss", Json{{"title", "Big plan"}, {"plan", "All of it"}});
  EXPECT_TRUE(starts_with(*r, "The owner wants the plan changed but did not say how"));
  EXPECT_TRUE(ends_with(read(folder / relative), "\n---\n✏️ The owner wants changes (not yet said which)\n"));
}

TEST_F(ProposalTest, DesignWithoutAFolderStillAsks) {
  add_team({{"boss", ""}});
  // A blank folder leaves nowhere to keep the document. The question is still asked, and the card
  // carries an empty file name.
  edit_team([](config::Team& t) { t.cwd = " "; });
  owner_answers("Approve, start building");
  // Neither entry is a usable screen name, so the list counts as empty.
  EXPECT_EQ(serve_design(*state, "p", "boss", Json{{"title", "UI"}, {"screens", Json::array({1, " "})}}).error(),
            "Needs a title and screens (the screen file names in design/screens/)");
  // A task given as plain text has no title and is refused.
  EXPECT_EQ(serve_design(*state, "p", "boss",
                         Json{{"title", "UI"}, {"screens", Json::array({"a.html"})}, {"tasks", Json::array({"plain"})}})
                .error(),
            "Each task needs a title");
  auto r = serve_design(*state, "p", "boss", Json{{"title", "UI"}, {"screens", Json::array({"a.html", "b.html"})}});
  EXPECT_EQ(*r, "The owner approved the designs: start building the screens.");
  EXPECT_EQ(card["design"]["file"], "");
  EXPECT_EQ(card["questions"][0]["question"], "Approve these screen designs: “UI” (2 screens)");

  // Replaces the answering hook: the question is now skipped, which also ends the wait but must
  // not be read as an approval.
  on_event = [this](std::string_view name, const Json& payload) {
    if (name == "questions" && !payload.empty()) mark_question_skipped(*state, json_str(payload[0], "id"));
  };
  r = serve_design(*state, "p", "boss", Json{{"title", "UI"}, {"screens", Json::array({"a.html"})}});
  EXPECT_TRUE(starts_with(*r, "The owner has not answered about the designs."));
}

}  // namespace
}  // namespace molvane::coord
