// Turn settings and the member's workspace: model and effort rules, the working folder, and the
// separate workspace against real git (worktree, branch, merge, conflict note, hooks off).
#include "runner/workspace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "runner/repo_fixture.hpp"
#include "runner/state.hpp"
#include "runner/turn_settings.hpp"
#include "support/fake_launcher.hpp"

namespace molvane::runner {
namespace {

namespace fs = std::filesystem;

// Builds a board task with the fixed id 7, which the codex test later looks for in the run record.
// Both model fields start empty, so a test sets only what it checks.
BoardTask task(std::string title, std::string detail = "", std::string effort = "") {
  return {.id = 7,
          .title = std::move(title),
          .detail = std::move(detail),
          .status = "doing",
          .assignee = "a",
          .model = "",
          .model_ai = "",
          .effort = std::move(effort)};
}

// Light tasks lower a Claude member's effort to "low", unless the task carries an effort of its
// own.
TEST(TurnSettingsRules, LightAndHeavyWords) {
  struct Case {
    BoardTask t;
    bool light;
  };
  // A light word alone is not enough: "Typo in the design doc" has one, yet "design" makes it
  // heavy. The detail counts as well, since "security" there turns a docs update heavy. "Add a
  // login page" has no light word at all. The Thai pair repeats the first two cases with
  // "translate".
  for (const Case& c :
       {Case{task("Fix a typo in the README"), true}, Case{task("Typo in the design doc"), false},
        Case{task("Update the docs", "mind the security notes"), false}, Case{task("Debugging the docs"), false},
        Case{task("แปลหน้าแรก"), true}, Case{task("แปลหน้าออกแบบ"), false}, Case{task("Add a login page"), false}}) {
    EXPECT_EQ(is_light_task(c.t), c.light) << c.t.title;
  }
  config::Team team = config::default_team();
  config::Agent claude = config::default_agent();
  claude.id = "a";
  claude.effort = "high";
  EXPECT_EQ(apply_effort_rules(team, claude, task("fix typo")).effort, "low");
  EXPECT_EQ(apply_effort_rules(team, claude, task("fix typo", "", "high")).effort, "high");  // the task set its own
  // Only the provider differs from the Claude member, so keeping "high" shows that the lowering
  // for light tasks passes Gemini by.
  config::Agent gemini = claude;
  gemini.provider = config::Provider::gemini;
  EXPECT_EQ(apply_effort_rules(team, gemini, task("fix typo")).effort, "high");
}

TEST(TurnSettingsRules, BossDefaultAndEffortCap) {
  config::Team team = config::default_team();
  team.boss_id = "boss";
  config::Agent boss = config::default_agent();
  boss.id = "boss";
  // The boss is recognised by its id matching the team's boss_id, and there is no task here, so
  // "medium" comes from the boss rule and not from the wording of a task.
  EXPECT_EQ(apply_effort_rules(team, boss, std::nullopt).effort, "medium");
  struct Case {
    std::string effort;
    std::string cap;
    config::Provider provider;
    std::string want;
  };
  // Effort and cap are compared without regard to case or outer spaces. An effort within the cap
  // comes back as written ("XHigh" under "max"), and one above it becomes the cap in lower case.
  // An unknown effort such as "turbo" is left alone, and so is any effort when the cap is "none".
  // A blank effort takes the cap for Claude and Codex but stays blank for Gemini.
  for (const Case& c :
       {Case{"high", "medium", config::Provider::claude, "medium"},
        Case{"XHigh", "max", config::Provider::claude, "XHigh"},
        Case{"turbo", "minimal", config::Provider::codex, "turbo"}, Case{"", "low", config::Provider::claude, "low"},
        Case{" ", "LOW", config::Provider::codex, "low"}, Case{"", "low", config::Provider::gemini, ""},
        Case{"max", "Medium ", config::Provider::gemini, "medium"},
        Case{"high", "none", config::Provider::claude, "high"}}) {
    EXPECT_EQ(capped_effort(c.effort, c.cap, c.provider), c.want) << c.effort << " / " << c.cap;
  }
  // The same cap seen through the whole rule chain: the boss's own "high" replaces the default and
  // is then cut to "medium".
  team.effort_cap = "medium";
  boss.effort = "high";
  EXPECT_EQ(apply_effort_rules(team, boss, std::nullopt).effort, "medium");
}

class TurnSettingsTest : public testing::RunnerTest {
 protected:
  // Copies the team while the config is locked. The copy does not follow later config changes, so
  // a test that edits the config has to take a new one.
  config::Team team_copy() { return facts_of(*state).config.lock()->teams[0]; }
};

// An open Codex conversation keeps the model it runs on, even when the task names another, until
// the member's own model is changed.
TEST_F(TurnSettingsTest, TaskModelAndTheCodexConversationModel) {
  add_team(*state, "t1", {"c"});
  {
    // The block ends this lock before team_copy() locks the config again.
    auto cfg = facts_of(*state).config.lock();
    auto& m = cfg->teams[0].agents[0];
    m.provider = config::Provider::codex;
    m.model = "B";
    m.session_id = "thread-1";
    // Two models joined by a tab: the one the conversation runs on, then the member's model it was
    // settled with. The member is still on B, so the turn stays on A; once the member moves to D
    // the second half no longer matches and the pair becomes D and D.
    m.session_model = "A\tB";
  }
  BoardTask named = task("Build the cart");
  named.model = "C";
  named.model_ai = "codex";
  testing::FakeAsks options;
  // The answer captures `named` by reference, so clearing its model further down changes what the
  // second turn is told.
  options.answers.current_task = [&](const fs::path&, const std::string& team, const std::string& member,
                                     const std::vector<uint32_t>& tasks) -> std::optional<BoardTask> {
    EXPECT_EQ(team, "t1");
    EXPECT_EQ(member, "c");
    EXPECT_EQ(tasks, (std::vector<uint32_t>{3, 9}));
    return named;
  };
  // The middle entry has no task, so the lookup above must be given 3 and 9 only.
  std::vector<runner::Inbox> batch(3);
  batch[0].task = 3;
  batch[2].task = 9;

  config::Team team = team_copy();
  auto settled = turn_settings(*state, team, team.agents[0], batch, options);
  EXPECT_EQ(settled.member.model, "A");  // the open conversation stays on A
  // The run record holds the id of the board task that was found, 7, and not the ids 3 and 9 from
  // the batch.
  EXPECT_EQ(runner::state_of(*state).runs.lock()->at("t1/c").task, 7u);
  EXPECT_EQ(runner::state_of(*state).runs.lock()->at("t1/c").model, "A");

  // The owner set the member's model to D: the turn runs on D and the pair follows.
  facts_of(*state).config.lock()->teams[0].agents[0].model = "D";
  // With no model on the task, D can only come from the member.
  named.model.clear();
  team = team_copy();
  settled = turn_settings(*state, team, team.agents[0], batch, options);
  EXPECT_EQ(settled.member.model, "D");
  EXPECT_EQ(facts_of(*state).config.lock()->teams[0].agents[0].session_model, "D\tD");
  // The new pair must reach the disk too. JSON writes the tab as a backslash and a t, hence the
  // doubled backslash in the search text.
  EXPECT_NE(read(dir / "config.json").find("D\\tD"), std::string::npos);
}

TEST_F(TurnSettingsTest, ClaudeTakesTheTaskModelOnlyForItsProvider) {
  add_team(*state, "t1", {"a"});
  config::Team team = team_copy();
  BoardTask t = task("Build it");
  t.model = "opus";
  t.effort = "max";
  t.model_ai = "codex";
  testing::FakeAsks options;
  // Holds `t` by reference, so changing model_ai below is enough to change the next answer.
  options.answers.current_task = [&](auto&&...) { return std::optional<BoardTask>(t); };
  auto settled = turn_settings(*state, team, team.agents[0], {}, options);
  // The task's "opus" is marked for codex, so this member ignores it and keeps its own empty
  // model.
  EXPECT_EQ(settled.member.model, "");
  t.model_ai = "claude";
  settled = turn_settings(*state, team, team.agents[0], {}, options);
  EXPECT_EQ(settled.member.model, "opus");
  EXPECT_EQ(settled.member.effort, "max");
  EXPECT_EQ(settled.settings.gather_secs, 5u);
}

// ---- working folder and separate workspace, with real git

class WorkspaceTest : public testing::RepoTest {
 protected:
  // The base fixture has to run first, because it provides the state and the team edited here. The
  // member then gets a separate workspace at worktrees/t1/Dev, the path the tests below expect.
  void SetUp() override {
    RepoTest::SetUp();
    auto cfg = facts_of(*state).config.lock();
    cfg->teams[0].agents[0].isolated = true;
    cfg->teams[0].agents[0].cwd = (dir / "worktrees" / "t1" / "Dev").string();
  }
};

TEST_F(WorkspaceTest, CreatesTheWorktreeOnItsBranchWithoutRunningHooks) {
  // A hook that would leave a mark if the desk's git ran it.
  fs::create_directories(project / ".git" / "hooks");
  // Git runs post-checkout when it adds a worktree. The script finds the shared .git folder, so
  // the mark lands in the project folder even when the hook runs inside the worktree.
  write(project / ".git" / "hooks" / "post-checkout",
        "#!/bin/sh\ntouch \"$(git rev-parse --git-common-dir)/../hooked\"\n");
  // Git skips a hook that is not executable, and the check for the mark would then pass without
  // proving anything.
  fs::permissions(project / ".git" / "hooks" / "post-checkout", fs::perms::owner_all);
  int prepared = 0;
  testing::FakeAsks options;
  // Stands in for the step that fills a new worktree. It counts its calls, and the text it returns
  // must show up as the second info event.
  options.answers.prepare_worktree = [&](app::AppState&, const config::Team& t, const fs::path& from,
                                         const fs::path& to) -> std::optional<std::string> {
    ++prepared;
    EXPECT_EQ(t.id, "t1");
    // Compared in canonical form, so a symlink in the temporary path makes no difference.
    EXPECT_EQ(fs::canonical(from), fs::canonical(project));
    EXPECT_EQ(to, dir / "worktrees" / "t1" / "Dev");
    return std::string("copied .env");
  };
  config::Team t = team();
  auto ws = prepare_workspace(*state, t, t.agents[0], options);
  ASSERT_TRUE(ws.has_value()) << ws.error();
  EXPECT_EQ(ws->cwd, (dir / "worktrees" / "t1" / "Dev").string());
  EXPECT_EQ(ws->note, std::nullopt);
  EXPECT_EQ(prepared, 1);
  fs::path wt = dir / "worktrees" / "t1" / "Dev";
  EXPECT_TRUE(fs::exists(wt / ".git"));
  EXPECT_EQ(read(wt / "a.txt"), "one\n");
  EXPECT_EQ(git(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "molvane/Dev");
  EXPECT_FALSE(fs::exists(project / "hooked"));
  auto infos = recorder.log_events("info");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0]["text"], "Created the new folder " + wt.string());
  EXPECT_EQ(infos[1]["text"], "copied .env");
  EXPECT_EQ(infos[1]["agent"], "dev");
  EXPECT_EQ(infos[1]["data"], Json::object());

  // Next turn: new work on main is merged in; the worktree is not made again.
  write(project / "b.txt", "two\n");
  git(project, {"add", "b.txt"});
  git(project, {"commit", "-q", "-m", "second"});
  ws = prepare_workspace(*state, t, t.agents[0], options);
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(ws->note, std::nullopt);
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(read(wt / "b.txt"), "two\n");
  EXPECT_FALSE(fs::exists(project / "hooked"));
}

TEST_F(WorkspaceTest, AnExistingBranchIsCheckedOutAgain) {
  // The branch exists before any worktree does, so creating it anew would fail; it has to be
  // checked out by name.
  git(project, {"branch", "molvane/Dev"});
  config::Team t = team();
  auto ws = prepare_workspace(*state, t, t.agents[0]);
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(ws->note, std::nullopt);
  EXPECT_EQ(git(fs::path(ws->cwd), {"rev-parse", "--abbrev-ref", "HEAD"}), "molvane/Dev");
}

TEST_F(WorkspaceTest, ConflictIsAbortedAndNoted) {
  config::Team t = team();
  ASSERT_TRUE(prepare_workspace(*state, t, t.agents[0]).has_value());
  fs::path wt = dir / "worktrees" / "t1" / "Dev";
  // Both sides now rewrite the same line of a.txt, "one", in different ways, so git cannot merge
  // them by itself.
  write(wt / "a.txt", "mine\n");
  git(wt, {"commit", "-q", "-am", "member change"});
  write(project / "a.txt", "theirs\n");
  git(project, {"commit", "-q", "-am", "main change"});
  auto ws = prepare_workspace(*state, t, t.agents[0]);
  // A conflict is not an error: the workspace is still returned, and the note tells the member
  // what to do.
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(ws->note,
            std::optional<std::string>(
                "The latest work in main conflicts with the work on your branch, so it has not been merged in for you. "
                "Before you do anything else, run `git merge main` in your working folder, resolve the conflicts "
                "completely, then commit."));
  EXPECT_EQ(read(wt / "a.txt"), "mine\n");
  EXPECT_EQ(git(wt, {"status", "--porcelain"}), "");  // the merge was aborted

  // The aborted merge left both branches as they were, so the next call meets the same conflict
  // and gives the same note in Thai.
  apply_lang("th");
  ws = prepare_workspace(*state, t, t.agents[0]);
  EXPECT_EQ(ws->note,
            std::optional<std::string>("งานล่าสุดใน main ชนกับงานบน branch ของคุณ จึงยังไม่ได้รวมให้ ก่อนทำอย่างอื่นให้รัน `git merge "
                                       "main` ในโฟลเดอร์งานของคุณ แก้ conflict ให้เรียบร้อย แล้ว commit"));
}

TEST_F(WorkspaceTest, UncommittedWorkGetsNoMergeAndNoNote) {
  config::Team t = team();
  ASSERT_TRUE(prepare_workspace(*state, t, t.agents[0]).has_value());
  fs::path wt = dir / "worktrees" / "t1" / "Dev";
  // The draft does not clash with b.txt, and git alone would have merged. The missing b.txt at the
  // end therefore shows that the merge was held back because of the uncommitted file.
  write(wt / "draft.txt", "wip\n");
  write(project / "b.txt", "two\n");
  git(project, {"add", "b.txt"});
  git(project, {"commit", "-q", "-m", "second"});
  auto ws = prepare_workspace(*state, t, t.agents[0]);
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(ws->note, std::nullopt);
  EXPECT_FALSE(fs::exists(wt / "b.txt"));
}

TEST_F(WorkspaceTest, AWorktreeThatCannotBeAddedIsNoted) {
  // Not a repository: adding the worktree fails.
  fs::remove_all(project / ".git");
  config::Team t = team();
  auto ws = prepare_workspace(*state, t, t.agents[0]);
  // The failure is passed on as a note in a valid result, not as an error.
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(ws->note, std::optional<std::string>("Your separate workspace could not be created. Tell the boss."));
}

TEST_F(WorkspaceTest, GitThatCannotStartIsAFailedRunEverywhere) {
  auto fake = std::make_shared<molvane::testing::FakeLauncher>();  // no git on this machine
  // Replaces the launcher after the fixture has set up the project, so git runs made through the
  // state now fail to start.
  facts_of(*state).launcher = fake;
  auto run = run_git(*state, project, {"status"}, 10);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.output, "No such file or directory");
  // With no answer from git, the branch name falls back to "main".
  EXPECT_EQ(base_branch(*state, project), "main");
  config::Team t = team();
  auto ws = prepare_workspace(*state, t, t.agents[0]);
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(ws->note, std::optional<std::string>("Your separate workspace could not be created. Tell the boss."));
  EXPECT_FALSE(fs::exists(dir / "worktrees" / "t1" / "Dev" / ".git"));
  // Every run went to git with the project's hooks off and the tool PATH.
  ASSERT_FALSE(fake->runs().empty());
  for (const auto& r : fake->runs()) {
    EXPECT_EQ(r.program, "git");
    // Stops before the two reads below could go past the end of a shorter list.
    ASSERT_GE(r.args.size(), 2u);
    EXPECT_EQ(r.args[0], "-c");
    EXPECT_EQ(r.args[1], "core.hooksPath=/dev/null");
  }
}

TEST_F(WorkspaceTest, WorkingFolderChoiceAndFailure) {
  config::Team t = team();
  config::Agent plain = t.agents[0];
  plain.isolated = false;
  // A folder of spaces only counts as not set, so the member works in the project's folder.
  plain.cwd = "  ";
  auto ws = prepare_workspace(*state, t, plain);
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(ws->cwd, project.string());
  EXPECT_TRUE(recorder.log_events("info").empty());  // it existed

  // A regular file stands where the folder should be, so creating the folder must fail.
  write(dir / "a-file", "x");
  plain.cwd = (dir / "a-file").string();
  ws = prepare_workspace(*state, t, plain);
  ASSERT_FALSE(ws.has_value());
  // Only the start is compared, because the reason after the colon comes from the system.
  EXPECT_TRUE(starts_with(ws.error(), "Could not create the working folder " + (dir / "a-file").string() + ": "))
      << ws.error();
  apply_lang("th");
  ws = prepare_workspace(*state, t, plain);
  ASSERT_FALSE(ws.has_value());
  EXPECT_TRUE(starts_with(ws.error(), "สร้างโฟลเดอร์งาน " + (dir / "a-file").string() + " ไม่ได้: "));
}

TEST_F(WorkspaceTest, BaseBranchAndRunGit) {
  EXPECT_EQ(base_branch(*state, project), "main");
  EXPECT_EQ(base_branch(*state, dir), "main");  // not a repository
  // "main" is also the fallback, so only another branch name proves that the current branch is
  // really read.
  git(project, {"checkout", "-q", "-b", "develop"});
  EXPECT_EQ(base_branch(*state, project), "develop");
  auto bad = run_git(*state, project, {"no-such-command"}, 10);
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.output.empty());
  config::Agent a = config::default_agent();
  a.name = "นักพัฒนา 1";
  // Git allows no spaces in branch names, so the space becomes an underscore while the Thai
  // letters stay.
  EXPECT_EQ(member_branch(a), "molvane/นักพัฒนา_1");
}

}  // namespace
}  // namespace molvane::runner
