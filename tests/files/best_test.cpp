// A task tried several ways, end to end with real git: the attempt members, their branches and
// worktrees, their reports, the judging on the manual clock and the pick that merges the winner.
// No agent program runs: the runner's test seam keeps every turn and thread for the test to start.
#include "board/best.hpp"

#include <thread>

#include "board/board_fixture.hpp"
#include "board/commands.hpp"
#include "board/state.hpp"
#include "board/tool.hpp"
#include "files/commands.hpp"
#include "files/merge.hpp"
#include "files/worktree.hpp"
#include "runner/state.hpp"
#include "runner/workspace.hpp"

namespace molvane::files {
namespace {

using board::Attempt;
using board::Board;
using runner::ThreadKind;
using runner::testing::call;

constexpr std::string_view aws_key = "AWS_KEY = \"AKIAIOSFODNN7EXAMPLF\"\n";

class SeveralWays : public board::testing::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    // Attempts work in separate workspaces and are merged when picked, as the desk wires them.
    board_asks->answers.set_separate_workspace = [](app::AppState& s, const std::string& team,
                                                    const std::string& member, board::WorkspaceSwitch wished) {
      return set_separate_workspace(s, team, member,
                                    wished == board::WorkspaceSwitch::on ? Workspace::on : Workspace::off);
    };
    board_asks->answers.merge_member_branch = [](app::AppState& s, const std::string& team, const std::string& member) {
      return merge_member_branch(s, team, member, Gates::off);
    };
    app::testing::add_rows(*state, board::command_rows());
    events->subscribe<runner::OwnerNotice>([this](app::AppState&, const runner::OwnerNotice& notice) {
      const auto& title = notice.title;
      const auto& body = notice.body;
      notices.push_back(title + " | " + body);
    });
    add_project("a");
  }
  void git_project() {
    git(project, {"init", "-q", "-b", "main"});
    git(project, {"config", "user.email", "t@t"});
    git(project, {"config", "user.name", "t"});
    write(project / "README.md", "base\n");
    git(project, {"add", "-A"});
    git(project, {"commit", "-q", "-m", "first"});
  }
  std::string git(const fs::path& folder, const std::vector<std::string>& args) {
    auto out = runner::run_git(*state, folder, args, 30);
    EXPECT_TRUE(out.ok) << join(args, " ") << ": " << out.output;
    return out.output;
  }
  bool branch_exists(const std::string& branch) {
    return runner::run_git(*state, project, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, 10).ok;
  }
  void write(const fs::path& file, std::string_view text) {
    ASSERT_TRUE(write_file_atomic(file, text, {.sync = false}));
  }
  std::string tool(const std::string& caller, Json args) {
    auto r = board::serve_tasks(*state, "p", caller, args);
    return r ? "ok: " + *r : "no: " + r.error();
  }
  // Adds T1 for Bob, tried with Claude and with Codex on gpt-5.
  std::string add_tried_task(bool ask = false) {
    Json args = {{"action", "add"},
                 {"title", "Build it"},
                 {"assignee", "b"},
                 {"best", {{{"ai", "claude"}}, {{"ai", "gpt"}, {"model", "gpt-5"}}}}};
    if (ask) args["best_ask"] = true;
    return tool("a", args);
  }
  config::Agent member(const std::string& name) {
    auto cfg = facts_of(*state).config.lock();
    for (const auto& m : config::find_team(cfg->teams, "p")->agents)
      if (m.name == name) return m;
    ADD_FAILURE() << "no member " << name;
    return {};
  }
  // The attempt commits a file in its worktree, then reports.
  std::string work_and_report(const std::string& name, const std::string& file, std::string_view text,
                              const std::string& status = "review") {
    config::Agent m = member(name);
    write(fs::path(m.cwd) / file, text);
    git(fs::path(m.cwd), {"add", "-A"});
    git(fs::path(m.cwd), {"commit", "-q", "-m", name});
    return tool(m.id, {{"action", "update"}, {"id", "T1"}, {"status", status}, {"note", " did " + file + " "}});
  }
  // The attempts' first turns (started by their introductions) come to an end.
  void end_turns() {
    for (const char* name : {"Bob-t1-1", "Bob-t1-2"}) finish_turn(*state, "p", member(name).id);
  }
  std::vector<Json> info_events(std::string_view key) {
    std::vector<Json> out;
    for (const auto& e : recorder.payloads("event"))
      if (e["data"].is_object() && e["data"].contains(key)) out.push_back(e);
    return out;
  }
  const Attempt& attempt(const Board& b, size_t i) { return b.tasks.at(0).best->attempts.at(i); }

  std::vector<std::string> notices;
};

TEST_F(SeveralWays, AddWithTwoWaysStartsTwoAttemptMembersOnBranchesOfTheirOwn) {
  git_project();
  git(project, {"branch", "molvane/Bob-t1-1"});  // an older branch of that name is moved aside
  std::string added = add_tried_task();
  EXPECT_TRUE(added.starts_with("ok: Added to the board: T1")) << added;

  config::Agent one = member("Bob-t1-1"), two = member("Bob-t1-2");
  EXPECT_EQ(one.attempt, "T1");
  EXPECT_EQ(two.attempt, "T1");
  EXPECT_EQ(one.id.size(), 8u);
  EXPECT_EQ(one.provider, config::Provider::claude);
  EXPECT_EQ(one.permission, "acceptEdits");
  EXPECT_EQ(two.provider, config::Provider::codex);
  EXPECT_EQ(two.permission, "workspace-write");
  EXPECT_EQ(two.model, "gpt-5");
  EXPECT_TRUE(one.isolated && two.isolated);
  EXPECT_TRUE(fs::exists(fs::path(two.cwd) / "README.md"));
  Json saved = *parse_json(read(dir / "config.json"));
  size_t attempts_saved = 0;
  for (const auto& a : saved["teams"][0]["agents"])
    if (a.value("attempt", "") == "T1") ++attempts_saved;
  EXPECT_EQ(attempts_saved, 2u);

  EXPECT_TRUE(branch_exists("molvane/Bob-t1-1"));
  EXPECT_TRUE(branch_exists("molvane/Bob-t1-2"));
  EXPECT_NE(git(project, {"branch", "--list", "molvane/tries/*"}).find("molvane/tries/Bob-t1-1-"), std::string::npos);

  Board b = board();
  EXPECT_EQ(b.tasks[0].status, "doing");
  ASSERT_EQ(b.tasks[0].best->attempts.size(), 2u);
  EXPECT_EQ(attempt(b, 1),
            (Attempt{.agent = two.id, .name = "Bob-t1-2", .ai = "ChatGPT", .model = "gpt-5", .state = "working"}));

  auto started = info_events("best");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["text"], "T1 is tried 2 ways side by side: Bob-t1-1 (Claude), Bob-t1-2 (ChatGPT · gpt-5)");
  EXPECT_EQ(started[0]["data"], (Json{{"best", 1}}));
  auto queued = queue_of(two.id);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(queued[0].text.starts_with("[Several ways: you are attempt 2 of 2 at T1] Others are doing"));
  EXPECT_NE(queued[0].text.find("Task T1 on the project's task board is yours"), std::string::npos);
  EXPECT_EQ(queued[0].task, 1u);
  EXPECT_TRUE(queue_of("b").empty());  // the assignee itself is not handed the task

  // Started once: a later hand-out leaves it alone.
  board::try_several_ways(*state, "p", 1);
  EXPECT_EQ(info_events("best").size(), 1u);
}

TEST_F(SeveralWays, ATaskBeingStartedIsNotStartedTwice) {
  git_project();
  ASSERT_TRUE(tool("a", {{"action", "add"}, {"title", "Build it"}, {"assignee", "b"}}).starts_with("ok:"));
  // While the first worktree is made, a second `best` and a second hand-out come in.
  std::string again;
  bool inside = false;
  auto make = board_asks->answers.set_separate_workspace;
  board_asks->answers.set_separate_workspace = [&](app::AppState& s, const std::string& team, const std::string& m,
                                                   board::WorkspaceSwitch on) {
    if (!inside) {
      inside = true;
      again = tool("a", {{"action", "update"}, {"id", "T1"}, {"best", {Json::object(), Json::object()}}});
      board::try_several_ways(*state, "p", 1);
    }
    return make(s, team, m, on);
  };
  Json two_ways = {{{"ai", "claude"}}, {{"ai", "gpt"}}};
  ASSERT_EQ(tool("a", {{"action", "update"}, {"id", "T1"}, {"best", two_ways}}),
            "ok: T1 will be tried several ways when it can start");
  EXPECT_EQ(again, "no: Only a task not started yet (todo) can be tried several ways");

  std::vector<std::string> made;
  for (const auto& m : facts_of(*state).config.lock()->teams[0].agents)
    if (m.attempt == "T1") made.push_back(m.name);
  EXPECT_EQ(made, (std::vector<std::string>{"Bob-t1-1", "Bob-t1-2"}));
  Board b = board();
  EXPECT_EQ(b.tasks[0].status, "doing");
  ASSERT_EQ(b.tasks[0].best->attempts.size(), 2u);
  EXPECT_EQ(attempt(b, 0).agent, member("Bob-t1-1").id);
  EXPECT_EQ(info_events("best").size(), 1u);
}

TEST_F(SeveralWays, CandidatesBorrowFromTheirBaseMemberAndNamesStayUnique) {
  git_project();
  edit_team([](config::Team& t) {
    for (auto& m : t.agents) {
      if (m.id == "b") {
        m.permission = "bypassPermissions";
        m.model = "sonnet";
        m.effort = "high";
        m.role = "dev";
        m.color = "#123456";
      }
      if (m.id == "c") {
        m.provider = config::Provider::gemini;
        m.permission = "accept-edits";
        m.model = "gemini-2.5-pro";
      }
    }
    config::Agent taken = config::default_agent();
    taken.id = "x";
    taken.name = "bob-T1-1";
    t.agents.push_back(taken);
  });
  // Bob's ready task turns into several ways; Bob is told to leave it.
  ASSERT_TRUE(tool("a", {{"action", "add"}, {"title", "Build it"}, {"assignee", "b"}}).starts_with("ok:"));
  EXPECT_EQ(tool("a", {{"action", "update"},
                       {"id", "T1"},
                       {"title", "ignored"},
                       {"best", {{{"member", "CY"}}, {{"ai", "codex"}}, {{"member", "nobody"}, {"model", "opus"}}}}}),
            "ok: T1 will be tried several ways when it can start");
  auto told = queue_of("b");
  auto leave = std::find_if(told.begin(), told.end(), [](const runner::Inbox& m) {
    return m.text == "T1: this task is now tried several ways by others: leave it";
  });
  ASSERT_NE(leave, told.end());
  EXPECT_FALSE(leave->wake);
  EXPECT_EQ(board().tasks[0].title, "Build it");

  config::Agent one = member("Bob-t1-1-2"), two = member("Bob-t1-2"), three = member("Bob-t1-3");
  EXPECT_EQ(one.provider, config::Provider::gemini);  // Cy's, found by name in other letter case
  EXPECT_EQ(one.permission, "accept-edits");
  EXPECT_EQ(one.model, "gemini-2.5-pro");
  EXPECT_EQ(one.role, "dev");  // role and colour are the assignee's
  EXPECT_EQ(one.color, "#123456");
  EXPECT_EQ(two.provider, config::Provider::codex);
  EXPECT_EQ(two.permission, "workspace-write");
  EXPECT_EQ(two.model, "");
  EXPECT_EQ(two.effort, "");  // the candidate's effort, empty as it is
  EXPECT_EQ(three.provider, config::Provider::claude);
  EXPECT_EQ(three.permission, "acceptEdits");  // Bob's bypassPermissions is not lent
  EXPECT_EQ(three.model, "opus");
  EXPECT_EQ(three.effort, "high");
  EXPECT_TRUE(queue_of(three.id).at(0).text.starts_with("[Several ways: you are attempt 3 of 3 at T1]"));
  EXPECT_EQ(board().tasks[0].status, "doing");

  EXPECT_EQ(tool("a", {{"action", "update"}, {"id", "T1"}, {"best", {Json::object(), Json::object()}}}),
            "no: Only a task not started yet (todo) can be tried several ways");
  EXPECT_EQ(board::report_attempt(*state, "p", "c", 1, "review", "").error(), "You are not an attempt at this task");
}

TEST_F(SeveralWays, WithoutGitSeveralWaysAreRefused) {
  EXPECT_EQ(
      add_tried_task(),
      "no: Trying several ways needs the project to use Git with a first commit (Code → Git → Start a repository): "
      "each attempt works on a branch of its own");
  EXPECT_TRUE(board().tasks.empty());
  // A task already planned that way is given up when it can start; the boss hears of it quietly.
  Board planned;
  planned.next = 1;
  planned.tasks.push_back(board::testing::make_task(1, "todo", "b"));
  planned.tasks[0].best = board::Best{.candidates = {{}, {}}};
  store(planned);
  board::try_several_ways(*state, "p", 1);
  Board b = board();
  EXPECT_EQ(b.tasks[0].status, "blocked");
  EXPECT_TRUE(b.tasks[0].note.starts_with("Trying several ways needs the project to use Git"));
  auto boss = queue_of("a");
  ASSERT_EQ(boss.size(), 1u);
  EXPECT_TRUE(boss[0].text.starts_with("T1 could not be tried several ways: Trying several ways needs"));
  EXPECT_FALSE(boss[0].wake);
}

TEST_F(SeveralWays, TheOwnerPicksWhenAsked) {
  git_project();
  ASSERT_TRUE(add_tried_task(true).starts_with("ok:"));
  std::string one = member("Bob-t1-1").id, two = member("Bob-t1-2").id;

  EXPECT_EQ(tool(one, {{"action", "update"}, {"id", "T1"}, {"status", "doing"}}), "ok: Noted: carry on");
  EXPECT_EQ(tool(one, {{"action", "update"}, {"id", "T1"}, {"status", "parked"}}),
            "no: status must be review, done or blocked");
  EXPECT_EQ(tool("c", {{"action", "pick"}, {"id", "T1"}, {"attempt", "Bob-t1-1"}}),
            "no: Only the boss or the owner picks an attempt");

  // A secret in the attempt's work stops its report, and says so.
  std::string refused = work_and_report("Bob-t1-1", "config.py", aws_key);
  EXPECT_TRUE(refused.starts_with("no: The security gate stopped this report, so it is not recorded")) << refused;
  EXPECT_EQ(attempt(board(), 0).state, "working");
  git(fs::path(member("Bob-t1-1").cwd), {"rm", "-q", "config.py"});

  EXPECT_EQ(work_and_report("Bob-t1-1", "one.txt", "one\n"),
            "ok: Your attempt is in. When every attempt is done the app compares them and one is picked: you can "
            "stop.");
  EXPECT_EQ(spawned_count(ThreadKind::judge_attempts), 0u);  // one attempt still works
  ASSERT_TRUE(work_and_report("Bob-t1-2", "two.txt", "two\n").starts_with("ok: Your attempt is in."));
  Board b = board();
  EXPECT_EQ(attempt(b, 1).state, "finished");
  EXPECT_EQ(attempt(b, 1).checks, "");  // no check command
  EXPECT_EQ(attempt(b, 1).note, "did two.txt");
  EXPECT_EQ(attempt(b, 1).stat, "1 file changed, 1 insertion(+)");
  EXPECT_EQ(b.tasks[0].status, "doing");

  end_turns();
  run_spawned(ThreadKind::judge_attempts);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "p | T1: 2 attempts are ready: pick the best on the task board");
  auto asked = info_events("pick");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["data"], (Json{{"best", 1}, {"pick", true}}));
  EXPECT_TRUE(board().tasks[0].best->asked);
  EXPECT_TRUE(queue_of("a").empty());  // the boss is not asked

  auto picked = call(*state, "best_pick", {{"team", "p"}, {"task", 1}, {"attempt", " bob-T1-2 "}});
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_TRUE(picked->get<std::string>().starts_with(
      "Picked Bob-t1-2 (ChatGPT · gpt-5) by the owner: the owner's choice\nMerged Bob-t1-2's work into main"))
      << picked->get<std::string>();
  b = board();
  EXPECT_EQ(b.tasks[0].status, "done");
  EXPECT_EQ(b.tasks[0].best->winner, "Bob-t1-2");
  EXPECT_EQ(b.tasks[0].best->by, "you");
  EXPECT_EQ(read(project / "two.txt"), "two\n");
  EXPECT_FALSE(fs::exists(project / "one.txt"));
  EXPECT_FALSE(branch_exists("molvane/Bob-t1-2"));
  EXPECT_TRUE(branch_exists("molvane/Bob-t1-1"));
  std::string saved = read(dir / "config.json");
  EXPECT_EQ(saved.find("Bob-t1-"), std::string::npos);
  EXPECT_EQ(info_events("winner").back()["data"], (Json{{"best", 1}, {"winner", "Bob-t1-2"}}));
  auto boss = queue_of("a");
  ASSERT_EQ(boss.size(), 1u);
  EXPECT_TRUE(boss[0].text.starts_with("T1: Picked Bob-t1-2")) << boss[0].text;
  EXPECT_FALSE(boss[0].wake);

  EXPECT_EQ(call(*state, "best_pick", {{"team", "p"}, {"task", 1}, {"attempt", "Bob-t1-1"}}).error(),
            "This task has been decided already");
  EXPECT_EQ(board::report_attempt(*state, "p", one, 1, "review", "").value_or("refused"),
            "This task has been decided: you can stop");
}

TEST_F(SeveralWays, ASecondPickWhileTheMergeRunsIsRefusedAndNoLockIsHeld) {
  git_project();
  ASSERT_TRUE(add_tried_task(true).starts_with("ok:"));
  ASSERT_TRUE(work_and_report("Bob-t1-1", "one.txt", "one\n").starts_with("ok:"));
  ASSERT_TRUE(work_and_report("Bob-t1-2", "two.txt", "two\n").starts_with("ok:"));
  end_turns();
  run_spawned(ThreadKind::judge_attempts);

  // While the merge runs, another thread picks the same task and another changes the board: the
  // pick is refused at once, the board change goes through (neither waits on a lock held here).
  auto merge = board_asks->answers.merge_member_branch;
  std::string second;
  bool counted = false;
  board_asks->answers.merge_member_branch = [&](app::AppState& s, const std::string& team, const std::string& agent) {
    std::thread other([&] {
      auto again = board::pick_attempt_locked(s, "p", 1, "Bob-t1-1", "mine", "boss");
      second = again ? "picked" : again.error();
    });
    other.join();
    std::thread usage([&] {
      board::add_task_usage(s, "p", 1, 7);
      counted = board::current_board(s, "p").tasks[0].tokens == 7;
    });
    usage.join();
    return merge(s, team, agent);
  };
  auto picked = call(*state, "best_pick", {{"team", "p"}, {"task", 1}, {"attempt", "Bob-t1-2"}});
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(second, "This task has been decided already");
  EXPECT_TRUE(counted);
  Board b = board();
  EXPECT_EQ(b.tasks[0].best->winner, "Bob-t1-2");
  EXPECT_EQ(b.tasks[0].tokens, 7u);
  EXPECT_TRUE(board::state_of(*state).picking.lock()->empty());  // the claim is given back
}

// The pick's merge has a restore point of the project folder before it; without one it is not made.
TEST_F(SeveralWays, APickTakesARestorePointBeforeItMerges) {
  git_project();
  ASSERT_TRUE(add_tried_task(true).starts_with("ok:"));
  ASSERT_TRUE(work_and_report("Bob-t1-1", "one.txt", "one\n").starts_with("ok:"));
  ASSERT_TRUE(work_and_report("Bob-t1-2", "two.txt", "two\n").starts_with("ok:"));
  end_turns();
  run_spawned(ThreadKind::judge_attempts);

  std::vector<std::string> points;
  board_asks->answers.point_before_merge = [&](app::AppState&, const std::string& team,
                                               const Json& meta) -> Result<std::optional<std::string>> {
    points.push_back(team + " " + meta.dump() + (fs::exists(project / "two.txt") ? " merged" : " before"));
    if (points.size() == 1) return fail(std::string("disk full"));
    return std::optional<std::string>("p0int");
  };
  auto refused = call(*state, "best_pick", {{"team", "p"}, {"task", 1}, {"attempt", "Bob-t1-2"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not merged: no restore point could be taken before the merge: disk full");
  EXPECT_FALSE(fs::exists(project / "two.txt"));
  EXPECT_EQ(board().tasks[0].status, "doing");
  EXPECT_TRUE(board().tasks[0].best->winner.empty());

  auto picked = call(*state, "best_pick", {{"team", "p"}, {"task", 1}, {"attempt", "Bob-t1-2"}});
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(read(project / "two.txt"), "two\n");
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1], R"(p {"label":"before-merge","task":1,"name":"Bob-t1-2"} before)");
  EXPECT_EQ(info_events("winner").back()["data"], (Json{{"best", 1}, {"winner", "Bob-t1-2"}, {"point", "p0int"}}));
}

TEST_F(SeveralWays, TheAppPicksTheOnlyAttemptThatPassedTheChecks) {
  git_project();
  edit_team([](config::Team& t) { t.check_cmd = "test -f ok.txt"; });
  ASSERT_TRUE(add_tried_task().starts_with("ok:"));
  EXPECT_TRUE(work_and_report("Bob-t1-2", "wrong.txt", "x\n")
                  .starts_with("no: The project's checks failed on your work: fix it, then set it to review again"));
  EXPECT_EQ(attempt(board(), 1).state, "working");
  EXPECT_EQ(attempt(board(), 1).fails, 1u);
  ASSERT_TRUE(work_and_report("Bob-t1-1", "ok.txt", "fine\n").starts_with("ok: Your attempt is in."));
  EXPECT_EQ(attempt(board(), 0).checks, "passed");
  EXPECT_EQ(spawned_count(ThreadKind::judge_attempts), 0u);
  EXPECT_EQ(work_and_report("Bob-t1-2", "still-wrong.txt", "x\n"),
            "no: The checks failed a second time: your attempt is out of the comparison. You can stop.");
  EXPECT_EQ(attempt(board(), 1).state, "failed");
  // A later report is recorded all the same: one more failed run counts, and the attempt stays out.
  EXPECT_EQ(work_and_report("Bob-t1-2", "later-wrong.txt", "x\n"),
            "no: The checks failed a second time: your attempt is out of the comparison. You can stop.");
  EXPECT_EQ(attempt(board(), 1).state, "failed");
  EXPECT_EQ(attempt(board(), 1).fails, 3u);
  EXPECT_EQ(attempt(board(), 1).note, "did later-wrong.txt");

  // The boss may not pick the attempt that failed; the app picks the one that passed.
  EXPECT_EQ(tool("a", {{"action", "pick"}, {"id", "T1"}, {"attempt", "Bob-t1-2"}}),
            "no: That attempt has not finished or did not pass the checks: pick one that made it");
  EXPECT_EQ(tool("a", {{"action", "pick"}, {"id", "T1"}, {"attempt", "Bob-t1-1"}}),
            "no: That attempt is still working: wait for its turn to end");
  end_turns();
  run_spawned(ThreadKind::judge_attempts);
  Board b = board();
  EXPECT_EQ(b.tasks[0].status, "done");
  EXPECT_EQ(b.tasks[0].best->by, "app");
  EXPECT_EQ(b.tasks[0].checks, "passed");
  EXPECT_EQ(b.tasks[0].note, "Picked Bob-t1-1 (Claude) by the app: the only attempt that passed the checks");
  EXPECT_EQ(read(project / "ok.txt"), "fine\n");
  EXPECT_TRUE(branch_exists("molvane/Bob-t1-2"));
  EXPECT_FALSE(branch_exists("molvane/Bob-t1-1"));
  EXPECT_TRUE(queue_of("a").back().text.starts_with("T1: Picked Bob-t1-1 (Claude) by the app"));
}

// The attempt's state does not limit its reports: work that passes after two failed runs is in again,
// and the count of failed runs stays as it was.
TEST_F(SeveralWays, AReportAfterBeingOutIsRecorded) {
  git_project();
  edit_team([](config::Team& t) { t.check_cmd = "test -f ok.txt"; });
  ASSERT_TRUE(add_tried_task().starts_with("ok:"));
  for (const char* file : {"wrong.txt", "still-wrong.txt"}) (void)work_and_report("Bob-t1-2", file, "x\n");
  ASSERT_EQ(attempt(board(), 1).state, "failed");
  EXPECT_EQ(
      work_and_report("Bob-t1-2", "ok.txt", "late\n"),
      "ok: Your attempt is in. When every attempt is done the app compares them and one is picked: you can stop.");
  Board after = board();
  const Attempt& late = attempt(after, 1);
  EXPECT_EQ(late.state, "finished");
  EXPECT_EQ(late.checks, "passed");
  EXPECT_EQ(late.fails, 2u);
  EXPECT_EQ(late.note, "did ok.txt");
}

TEST_F(SeveralWays, AnAppPickThatCannotMergeGoesToTheOwnerAndTheBoss) {
  git_project();
  ASSERT_TRUE(add_tried_task().starts_with("ok:"));
  ASSERT_TRUE(work_and_report("Bob-t1-1", "README.md", "attempt\n").starts_with("ok:"));
  ASSERT_TRUE(work_and_report("Bob-t1-2", "two.txt", "two\n", "blocked").starts_with("ok:"));
  write(project / "README.md", "owner\n");
  git(project, {"commit", "-q", "-am", "owner"});
  end_turns();
  run_spawned(ThreadKind::judge_attempts);

  Board b = board();
  EXPECT_EQ(b.tasks[0].status, "doing");
  EXPECT_TRUE(b.tasks[0].best->asked);
  EXPECT_EQ(read(project / "README.md"), "owner\n");
  auto asked = info_events("pick");
  ASSERT_EQ(asked.size(), 1u);
  std::string text = asked[0]["text"];
  EXPECT_TRUE(text.starts_with("T1: the attempt that passed could not be merged: Bob-t1-1 — Could not merge")) << text;
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "p | " + text);
  auto boss = queue_of("a");
  ASSERT_EQ(boss.size(), 1u);
  EXPECT_EQ(boss[0].text, text +
                              "\nSort it out so it can be merged, then call crew → tasks action pick again (id, "
                              "attempt, why)");
  EXPECT_TRUE(boss[0].wake);
  EXPECT_EQ(member("Bob-t1-1").attempt, "T1");  // the attempts stay until someone picks
}

TEST_F(SeveralWays, TheBossComparesTheDiffsAndASecretIsHeldBack) {
  git_project();
  ASSERT_TRUE(add_tried_task().starts_with("ok:"));
  ASSERT_TRUE(work_and_report("Bob-t1-1", "one.txt", "one\n").starts_with("ok:"));
  ASSERT_TRUE(work_and_report("Bob-t1-2", "two.txt", "two\n").starts_with("ok:"));
  // Added after its report: the secret must not travel to the boss in the diff, nor into the project.
  write(fs::path(member("Bob-t1-2").cwd) / "config.py", aws_key);
  git(fs::path(member("Bob-t1-2").cwd), {"add", "-A"});
  end_turns();
  run_spawned(ThreadKind::judge_attempts);

  auto boss = queue_of("a");
  ASSERT_EQ(boss.size(), 1u);
  const std::string& text = boss[0].text;
  EXPECT_TRUE(boss[0].wake);
  EXPECT_TRUE(
      text.starts_with("[Several ways: pick the best attempt at T1 \"Build it\"] Every attempt below made "
                       "it."));
  EXPECT_NE(text.find("merges the one you pick into main;"), std::string::npos);
  EXPECT_NE(text.find("\n\n## Bob-t1-1 (Claude)\nChecks: - · 1 file changed, 1 insertion(+)\nNote: did one.txt\n"
                      "```diff\ndiff --git a/one.txt b/one.txt"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("## Bob-t1-2 (ChatGPT · gpt-5)"), std::string::npos);
  EXPECT_NE(text.find("The security gate holds this diff back:"), std::string::npos);
  EXPECT_EQ(text.find("AKIAIOSFODNN7EXAMPLF"), std::string::npos);
  EXPECT_EQ(info_events("best").back()["text"], "T1: the attempts are in; the boss compares 2 of them");
  EXPECT_TRUE(board().tasks[0].best->asked);

  // A second judging of the same task does nothing.
  board::judge_attempts(*state, "p", 1);
  EXPECT_EQ(queue_of("a").size(), 1u);

  std::string blocked = tool("a", {{"action", "pick"}, {"id", "T1"}, {"attempt", member("Bob-t1-2").id}});
  EXPECT_TRUE(blocked.starts_with("no: Bob-t1-2's work is not merged")) << blocked;
  EXPECT_FALSE(fs::exists(project / "two.txt"));
  EXPECT_EQ(board().tasks[0].status, "doing");

  std::string picked = tool("a", {{"action", "pick"}, {"id", "T1"}, {"attempt", "Bob-t1-1"}, {"why", " cleaner "}});
  EXPECT_TRUE(picked.starts_with("ok: Picked Bob-t1-1 (Claude) by boss: cleaner\n")) << picked;
  EXPECT_EQ(queue_of("a").size(), 1u);  // the boss's own pick sends it no notice
}

TEST_F(SeveralWays, JudgingWaitsOnTheClockUntilNoAttemptRuns) {
  git_project();
  ASSERT_TRUE(add_tried_task().starts_with("ok:"));
  ASSERT_TRUE(work_and_report("Bob-t1-1", "one.txt", "one\n", "blocked").starts_with("ok:"));
  std::string two = member("Bob-t1-2").id;
  finish_turn(*state, "p", member("Bob-t1-1").id);  // the second attempt's turn still runs
  ASSERT_TRUE(work_and_report("Bob-t1-2", "two.txt", "two\n", "blocked").starts_with("ok:"));

  int waits = 0;
  int64_t start = clock.now_ms();
  clock.on_wait = [&](int64_t) {
    if (++waits == 3) runner::state_of(*state).runs.lock()->operator[](runner::member_key("p", two)).running = false;
  };
  run_spawned(ThreadKind::judge_attempts);
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(clock.now_ms() - start, 1500);

  // No attempt made it: the members go, their branches stay, the task is blocked.
  Board b = board();
  EXPECT_EQ(b.tasks[0].status, "blocked");
  EXPECT_EQ(b.tasks[0].note, "No attempt made it: Bob-t1-1 blocked (did one.txt) · Bob-t1-2 blocked (did two.txt)");
  EXPECT_TRUE(branch_exists("molvane/Bob-t1-1"));
  EXPECT_TRUE(branch_exists("molvane/Bob-t1-2"));
  EXPECT_EQ(read(dir / "config.json").find("Bob-t1-"), std::string::npos);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with("p | T1: No attempt made it: "));
}

}  // namespace
}  // namespace molvane::files
