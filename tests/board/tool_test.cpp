// The agents' tasks tool as the bridge calls it.
#include "board/tool.hpp"
#include "board/commands.hpp"

#include <future>
#include <mutex>

#include "board_fixture.hpp"
#include "runner/state.hpp"
#include "support/git_run.hpp"

namespace molvane::board::testing {
namespace {

using runner::testing::call;

// Runs the tasks tool on project "p" for a named caller. In the tests below "a" passes the checks
// kept for the boss or the owner, while "b", whose display name is Bob, is refused by them.
class Tool : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    add_project("a");
  }
  // Folds both outcomes into one string, "ok: " or "no: " before the text, so a single comparison
  // checks whether the call succeeded and what it said.
  std::string answer(const std::string& caller, Json args) {
    auto r = serve_tasks(*state, "p", caller, args);
    return r ? "ok: " + *r : "no: " + r.error();
  }
};

TEST_F(Tool, ActionsAndIdsAreReadExactly) {
  // The action is matched with its case: "List" is refused and echoed back, while a call with no
  // action, or with no arguments at all, lists the board.
  EXPECT_EQ(answer("b", {{"action", "List"}}), "no: Unknown action 'List': use list, add, update or remove");
  EXPECT_EQ(answer("b", Json::object()), "ok: The task board is empty");
  EXPECT_EQ(answer("b", Json()), "ok: The task board is empty");
  // A number behind a dash, a word, a negative, a fraction and null all end in the same refusal;
  // none is rounded or cut down to a usable id.
  for (Json id : {Json("T-7"), Json("seven"), Json(-7), Json(7.5), Json()})
    EXPECT_EQ(answer("a", {{"action", "update"}, {"id", id}, {"status", "done"}}),
              "no: Give the task's id, e.g. \"T3\"");
  // Removing is answered as done even when the id is not there: the board is still empty at this
  // point.
  EXPECT_EQ(answer("a", {{"action", "remove"}, {"id", "T99"}}), "ok: Removed from the board: T99");
  EXPECT_EQ(serve_tasks(*state, "zz", "a", {{"action", "list"}}).error(), "Project not found");
}

TEST_F(Tool, AddSeveralTasksInOneCall) {
  // "#n" names the nth item of the same call. The first item's reference forward to #2 leaves no
  // dependency, so the two tasks cannot wait on each other. 4294967297 is 2^32 + 1 and would turn
  // into 1 if cut to 32 bits; the second task must end up with a single 1, from "#1".
  std::string text = answer(
      "a",
      {{"action", "add"},
       {"tasks", {{{"title", "a"}, {"waits_on", {"#2"}}}, {{"title", "b"}, {"waits_on", {"#1", 4294967297ull}}}}}});
  EXPECT_EQ(text,
            "ok: Added to the board: T1, T2\n\nTask board: 0 of 2 done\n- T1 [todo] - — a\n- T2 [todo] - — b (waits "
            "on T1)\n(the whole board: tasks action list)");
  Board b = board();
  EXPECT_EQ(b.tasks[0].deps, std::vector<uint32_t>{});
  EXPECT_EQ(b.tasks[1].deps, std::vector<uint32_t>{1});
  EXPECT_NE(read(board_file()).find("\"deps\": [\n        1\n      ]"), std::string::npos);

  // One refused item keeps none of the call.
  EXPECT_EQ(answer("a", {{"action", "add"}, {"tasks", {{{"title", "c"}}, {{"title", " "}}}}}),
            "no: A task needs a title");
  // The valid item "c" was dropped with the bad one, and the refused call used up no id: the next
  // add gets T3.
  EXPECT_EQ(board().tasks.size(), 2u);
  // An empty tasks array: the call itself is the task.
  EXPECT_TRUE(answer("a", {{"action", "add"}, {"tasks", Json::array()}, {"title", "own"}})
                  .starts_with("ok: Added to the board: T3"));
}

TEST_F(Tool, MemberRightsAndSeveralWays) {
  // An empty model still counts as choosing one, so the right is checked on the key being given
  // and not on its value.
  EXPECT_EQ(answer("b", {{"action", "add"}, {"title", "x"}, {"model", ""}}),
            "no: Only the boss or the owner chooses a task's model");
  // There is no Git repository yet, but "b" hears about rights and not about Git: the caller's
  // right is checked first.
  EXPECT_EQ(answer("b", {{"action", "add"}, {"title", "x"}, {"best", {{{"ai", "claude"}}, {{"ai", "codex"}}}}}),
            "no: Only the boss or the owner can have a task tried several ways");
  // This call has too few candidates as well; the Git answer shows that the repository is checked
  // before the candidates are counted.
  EXPECT_EQ(
      answer("a", {{"action", "add"}, {"title", "x"}, {"best", {{{"ai", "claude"}}}}}),
      "no: Trying several ways needs the project to use Git with a first commit (Code → Git → Start a repository): "
      "each attempt works on a branch of its own");
  // A repository alone is not enough, as the refusal above asks for a first commit too. An empty
  // commit provides it without putting files in the project.
  auto init = molvane::testing::run_test_git(project, {"init", "-q", "-b", "main"});
  ASSERT_TRUE(init && init->exit_code == 0);
  auto first = molvane::testing::run_test_git(project, {"commit", "-q", "--allow-empty", "-m", "first"});
  ASSERT_TRUE(first && first->exit_code == 0) << (first ? first->stderr : first.error().message);
  // The same call as before now gets past the Git check and fails on its single candidate.
  EXPECT_EQ(answer("a", {{"action", "add"}, {"title", "x"}, {"best", {{{"ai", "claude"}}}}}),
            "no: best needs 2 or 3 candidates");
  // "acp" is the one refused here: "GPT" is accepted as an ai further down.
  EXPECT_EQ(
      answer("a", {{"action", "add"}, {"title", "x"}, {"assignee", "b"}, {"best", {{{"ai", "acp"}}, {{"ai", "gpt"}}}}}),
      "no: ai must be claude, codex, gemini or opencode");
  // Unlike the ai, the effort is matched with its case, so "High" is not taken for high.
  EXPECT_EQ(answer("a", {{"action", "add"}, {"title", "x"}, {"assignee", "b"}, {"best", {{{"effort", "High"}}, {}}}}),
            "no: effort must be low, medium, high, xhigh or max");
  EXPECT_EQ(answer("a", {{"action", "add"}, {"title", "x"}, {"best", {{{"ai", "GPT"}}, {}}}}),
            "no: A task tried several ways needs an assignee: every attempt takes that member's role");
  EXPECT_TRUE(board().tasks.empty());
  // Without the workspaces of the project-files area the task cannot start, and says why.
  EXPECT_TRUE(answer("a", {{"action", "add"}, {"title", "x"}, {"assignee", "b"}, {"best", {{{"ai", "GPT"}}, {}}}})
                  .starts_with("ok: Added to the board: T1"));
  // The add itself succeeds. The failed setup shows only in the task, which is kept as blocked
  // with the reason in its note and both candidates in place.
  EXPECT_EQ(board().tasks[0].status, "blocked");
  EXPECT_EQ(board().tasks[0].note,
            "Could not set up the separate workspaces: Separate workspaces are not available here");
  EXPECT_EQ(board().tasks[0].best->candidates.size(), 2u);
  EXPECT_EQ(answer("b", {{"action", "pick"}, {"id", "T1"}}), "no: Only the boss or the owner picks an attempt");
  EXPECT_EQ(answer("b", {{"action", "remove"}, {"id", 1}}), "no: Only the boss or the owner can remove a task");
}

TEST_F(Tool, MembersReportToTheBoss) {
  // The assignee is given by display name here and by id in other tests; both reach the same
  // member.
  ASSERT_TRUE(answer("a", {{"action", "add"}, {"title", "one"}, {"assignee", "Bob"}}).starts_with("ok:"));
  runner::state_of(*state).runs.lock()->clear();
  // The status is trimmed and lowercased before it is matched, so " Blocked " is stored and
  // answered as blocked.
  EXPECT_EQ(
      answer(
          "b",
          {{"action", "update"}, {"id", "T1"}, {"status", " Blocked "}, {"note", "no key"}, {"need", "the API key"}}),
      "ok: Updated: T1 → blocked");
  auto q = queue_of("a");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].text, "Bob set task T1 (one) to blocked: no key · needs: the API key");
  EXPECT_TRUE(q[0].wake);
  // One unusable proof refuses the whole update, and the answer names only that one, not the https
  // link beside it.
  EXPECT_EQ(answer("b", {{"action", "update"}, {"id", "T1"}, {"proof", {"https://ok", "nowhere.txt"}}}),
            "no: Proof must be a file in the project that is there (a path from the project folder) or an https link; "
            "not usable: nowhere.txt");
}

TEST_F(Tool, FailedChecksKeepTheTaskInDoingAndCountTheFailure) {
  // The command `false` exits with a failure and prints nothing. That is why the answer below ends
  // in a blank line with no output after it, and why the note is just its heading.
  edit_team([](config::Team& t) { t.check_cmd = "false"; });
  ASSERT_TRUE(answer("a", {{"action", "add"}, {"title", "one"}, {"assignee", "b"}}).starts_with("ok:"));
  ASSERT_TRUE(answer("b", {{"action", "update"}, {"id", 1}, {"status", "doing"}}).starts_with("ok:"));
  runner::state_of(*state).runs.lock()->clear();
  std::string first = answer("b", {{"action", "update"}, {"id", 1}, {"status", "review"}});
  EXPECT_EQ(first,
            "no: Not finished: the project's checks (`false`) failed on your work, so T1 stays in doing. Fix what "
            "failed, then set it again.\n\n");
  Task t = board().tasks[0];
  EXPECT_EQ(t.status, "doing");
  EXPECT_EQ(t.fails, 1u);
  EXPECT_EQ(t.checks, "failed");
  EXPECT_EQ(t.note, "Checks failed:");  // stored trimmed, as every note
  EXPECT_NE(read(board_file()).find("\"fails\": 1"), std::string::npos);
  // The boss hears of repeated failures once: nothing after the first, one message after the
  // second, and still only that one after the third. It does not wake the boss, unlike the report
  // of a blocked task.
  EXPECT_TRUE(queue_of("a").empty());
  answer("b", {{"action", "update"}, {"id", 1}, {"status", "review"}});
  auto q = queue_of("a");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].text,
            "T1 (one) has failed the project's checks 2 times, running on the member's model. If it is harder than it "
            "looked, give it a stronger model or more effort (crew → tasks update: id, model, effort, why_model), or "
            "split it into smaller tasks.");
  EXPECT_FALSE(q[0].wake);
  answer("b", {{"action", "update"}, {"id", 1}, {"status", "review"}});
  EXPECT_EQ(queue_of("a").size(), 1u);

  // The same update now goes through: a passing command replaces the "failed" mark left by the
  // earlier tries.
  edit_team([](config::Team& t) { t.check_cmd = "echo fine"; });
  EXPECT_EQ(answer("b", {{"action", "update"}, {"id", 1}, {"status", "review"}}),
            "ok: Updated: T1 → review · checks passed");
  EXPECT_EQ(board().tasks[0].checks, "passed");
}

TEST_F(Tool, FinishingATaskNamesTheNextOne) {
  ASSERT_TRUE(answer("a", {{"action", "add"},
                           {"tasks",
                            {{{"title", "one"}, {"assignee", "b"}},
                             {{"title", "two"}, {"assignee", "b"}},
                             {{"title", "three"}, {"assignee", "b"}}}}})
                  .starts_with("ok:"));
  // Both T2 and T3 are waiting for "b", but only the first of them is named.
  EXPECT_EQ(answer("b", {{"action", "update"}, {"id", 1}, {"status", "done"}}),
            "ok: Updated: T1 → done · your next task T2 can start and comes as your next message: end this turn, do "
            "not start it in this one");
  // The caller here is not the assignee, so the answer leaves out the next task although T3 is
  // still waiting for "b".
  EXPECT_EQ(answer("a", {{"action", "update"}, {"id", 2}, {"status", "done"}}), "ok: Updated: T2 → done");
}

TEST_F(Tool, PullRequestsOpenOnceWhenAPrTaskReachesReview) {
  std::mutex m;
  std::vector<std::string> opened;
  std::promise<void> first;
  // The handler holds references to the locals above, so the workers must be joined before the
  // test returns. The mutex is there because the event may arrive on another thread. A second
  // event would also make set_value throw, since a promise can be set only once.
  board_told->subscribe<TaskFinished>([&](app::AppState&, const TaskFinished& finished) {
    std::lock_guard g(m);
    opened.push_back(finished.team + "/" + finished.member + "/" + task_code(finished.task));
    first.set_value();
  });
  app::testing::add_rows(*state, command_rows());
  ASSERT_TRUE(call(*state, "board_add", {{"team", "p"}, {"task", {{"title", "x"}, {"assignee", "b"}, {"pr", true}}}}));
  EXPECT_NE(queue_of("b")[0].text.find("This task becomes a pull request"), std::string::npos);
  ASSERT_TRUE(answer("b", {{"action", "update"}, {"id", 1}, {"status", "doing"}}).starts_with("ok:"));
  ASSERT_TRUE(answer("b", {{"action", "update"}, {"id", 1}, {"status", "review"}}).starts_with("ok:"));
  // Waiting for the event before the task is set to done ties it to the step into review.
  ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_TRUE(answer("a", {{"action", "update"}, {"id", 1}, {"status", "done"}}).starts_with("ok:"));
  // Joining the workers first lets a late second event reach the list before it is compared;
  // without this a duplicate could go unseen.
  workers_of(*state).stop_and_join(std::chrono::seconds(30));
  std::lock_guard g(m);
  EXPECT_EQ(opened, std::vector<std::string>{"p/b/T1"});
}

TEST_F(Tool, ModelsAndTheBrowserLook) {
  board_asks->answers.model_catalogue = [](app::AppState&) { return Json{{"codex", {{{"id", "gpt-5"}}}}}; };
  // agents[1] is "b", so the model names below are held against the codex list, which offers only
  // gpt-5.
  edit_team([](config::Team& t) { t.agents[1].provider = config::Provider::codex; });
  EXPECT_EQ(answer("a", {{"action", "add"}, {"title", "x"}, {"assignee", "b"}, {"model", "gpt-4"}}),
            "no: Bob runs on ChatGPT, which offers: gpt-5 (\"gpt-4\" is not one of them)");
  ASSERT_TRUE(
      answer("a", {{"action", "add"}, {"title", "x"}, {"assignee", "b"}, {"model", "GPT-5"}, {"why_model", "fast"}})
          .starts_with("ok:"));
  Task t = board().tasks[0];
  // "GPT-5" was matched without regard to case and is stored in the catalogue's spelling, along
  // with the provider it belongs to.
  EXPECT_EQ(t.model + "|" + t.model_ai + "|" + t.why_model, "gpt-5|codex|fast");
  EXPECT_EQ(answer("b", {{"action", "update"}, {"id", 1}, {"effort", "high"}}),
            "no: Only the boss or the owner chooses a task's model");

  edit_team([](config::Team& t) {
    t.proof_first = true;
    t.preview_url = "http://localhost:3000";
  });
  bool shot = false;
  board_asks->answers.find_browser = [] { return true; };
  // The stub reads shot by reference, so setting it to true further down changes the answer
  // without a new stub.
  board_asks->answers.took_screenshot_since = [&](app::AppState&, const std::string&, const std::string& member,
                                                  uint64_t) { return shot && member == "b"; };
  EXPECT_TRUE(answer("b", {{"action", "update"}, {"id", 1}, {"status", "review"}})
                  .starts_with("no: Not yet: this project asks for a look in the browser first."));
  shot = true;
  EXPECT_EQ(answer("b", {{"action", "update"}, {"id", 1}, {"status", "review"}}), "ok: Updated: T1 → review");
}

TEST_F(Tool, MineListsOnlyTheCallersTasks) {
  ASSERT_TRUE(answer("a", {{"action", "add"}, {"tasks", {{{"title", "x"}, {"assignee", "b"}}, {{"title", "y"}}}}})
                  .starts_with("ok:"));
  // T2 has no assignee, so it is left out of the list and of the count too: 0 of 1, not 0 of 2.
  EXPECT_EQ(answer("b", {{"action", "list"}, {"mine", true}}), "ok: Task board: 0 of 1 done\n- T1 [todo] Bob — x");
}

}  // namespace
}  // namespace molvane::board::testing
