// Separate workspaces against real git: switching on and off, readying a new worktree, committing
// a member's work, and the owner's status rows and diff.
#include "files/worktree.hpp"

#include "files/sync_fixture.hpp"
#include "runner/state.hpp"
#include "runner/workspace.hpp"
#include "support/env.hpp"

namespace molvane::files {
namespace {

using test_support::ScopedEnv;
using testing::error_of;
using testing::SyncTest;

TEST(WorktreePaths, SafeRelativePaths) {
  struct Case {
    const char* path;
    bool safe;
  };
  for (const Case& c :
       {Case{".env", true}, Case{"./config/local.json", true}, Case{" a/b ", true}, Case{"../secret", false},
        Case{"a/../../b", false}, Case{"/etc/passwd", false}, Case{"C:/x", false}, Case{"a:b", false},
        Case{"~/.ssh/id_rsa", false}, Case{"", false}, Case{"./", false}, Case{"a\\..\\b", false}})
    EXPECT_EQ(is_safe_relative_path(c.path), c.safe) << c.path;
}

TEST(WorktreePaths, BranchesOfOtherMembersAndTheEmptyName) {
  config::Agent a = config::default_agent(), b = a, c = a;
  a.id = "a";
  a.name = "Ann Lee";
  b.id = "b";
  b.name = "สมชาย";
  c.id = "c9";
  c.name = "";
  EXPECT_EQ(other_member_branches({a, b, c}, a),
            (std::vector<std::string>{"สมชาย → `molvane/สมชาย`", " → `molvane/c9`"}));
  EXPECT_EQ(runner::member_branch(a), "molvane/Ann_Lee");
  EXPECT_TRUE(other_member_branches({a}, a).empty());
  EXPECT_EQ(read_count("+12"), 12u);
  EXPECT_EQ(read_count("1x"), 0u);
  EXPECT_EQ(read_count("99999999999999999999999"), 0u);
}

TEST_F(SyncTest, SwitchingOnCreatesTheWorktreeAndCopiesUntrackedFiles) {
  write(project / ".env", "KEY=1\n");
  write(project / "tracked.env", "x\n");
  git(project, {"add", "tracked.env"});
  git(project, {"commit", "-q", "-m", "tracked"});
  {
    auto cfg = facts_of(*state).config.lock();
    cfg->teams[0].worktree_copy = ".env\ntracked.env\n../outside\n# note\n";
    cfg->teams[0].worktree_setup = "echo boom >&2; exit 3";
  }
  auto on = set_separate_workspace(*state, "t1", "dev", Workspace::on);
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*on, "Dev now works in a separate workspace on branch molvane/Dev");
  EXPECT_TRUE(dev().isolated);
  EXPECT_EQ(dev().cwd, worktree().string());
  EXPECT_EQ(git(worktree(), {"rev-parse", "--abbrev-ref", "HEAD"}), "molvane/Dev");
  EXPECT_EQ(read(worktree() / ".env"), "KEY=1\n");
  auto texts = info_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0],
            "Copied .env into the separate workspace · The workspace setup `echo boom >&2; exit 3` failed:\nboom");
  EXPECT_EQ(texts[1], *on);
  // Again: nothing is added, copied or run.
  EXPECT_EQ(*set_separate_workspace(*state, "t1", "dev", Workspace::on), *on);
  EXPECT_EQ(info_texts().size(), 3u);
}

TEST_F(SyncTest, SwitchingOnNeedsARepositoryOfItsOwnWithACommit) {
  fs::create_directories(project / "sub");
  facts_of(*state).config.lock()->teams[0].cwd = (project / "sub").string();
  EXPECT_EQ(error_of(set_separate_workspace(*state, "t1", "dev", Workspace::on)),
            "Start using Git in this project first: Code → Git → Start a repository");
  fs::path empty = dir / "empty";
  fs::create_directories(empty);
  git(empty, {"init", "-q"});
  facts_of(*state).config.lock()->teams[0].cwd = empty.string();
  EXPECT_EQ(error_of(set_separate_workspace(*state, "t1", "dev", Workspace::on)),
            "A first commit is needed before a separate workspace can be set up");
  EXPECT_EQ(error_of(set_separate_workspace(*state, "t1", "nobody", Workspace::on)), "Member not found");
  EXPECT_FALSE(dev().isolated);
}

// Names that differ only in what a branch name cannot hold ("Dev!" and "Dev?") would share one
// worktree and branch: the second is refused and the first's workspace stays its own.
TEST_F(SyncTest, AMemberWhoseBranchWouldBeAnothersIsRefused) {
  {
    auto cfg = facts_of(*state).config.lock();
    cfg->teams[0].agents[0].name = "Dev!";
    config::Agent twin = cfg->teams[0].agents[0];
    twin.id = "twin";
    twin.name = "Dev?";
    cfg->teams[0].agents.push_back(twin);
  }
  const fs::path shared = dir / "worktrees" / "t1" / "Dev_";
  ASSERT_TRUE(set_separate_workspace(*state, "t1", "dev", Workspace::on));
  write(shared / "mine.txt", "dev's work\n");
  EXPECT_EQ(error_of(set_separate_workspace(*state, "t1", "twin", Workspace::on)),
            "Dev? would work on the branch molvane/Dev_ of Dev!. Rename one of them first.");
  auto twin = *config::find_member(team().agents, "twin");
  EXPECT_FALSE(twin.isolated);
  EXPECT_EQ(twin.cwd, "");
  EXPECT_TRUE(dev().isolated);
  EXPECT_EQ(dev().cwd, shared.string());
  EXPECT_EQ(read(shared / "mine.txt"), "dev's work\n");
  // Switching the twin off leaves the other's workspace alone.
  EXPECT_TRUE(set_separate_workspace(*state, "t1", "twin", Workspace::off));
  EXPECT_EQ(read(shared / "mine.txt"), "dev's work\n");
  EXPECT_TRUE(dev().isolated);
  EXPECT_EQ(git(shared, {"status", "--porcelain"}), "?? mine.txt");
}

// The desk killed while git was making the worktree: the folder and its .git are there, its files
// and index are not. Switched on again (or at its next turn), its files come back and a file already
// there is kept; no commit deletes the project's files.
TEST_F(SyncTest, AWorktreeCutOffWhileBeingMadeIsFinished) {
  write(project / "kept.txt", "the project's\n");
  git(project, {"add", "kept.txt"});
  git(project, {"commit", "-q", "-m", "kept"});
  git(project, {"worktree", "add", "-q", "--no-checkout", "-b", "molvane/Dev", worktree().string()});
  write(worktree() / "kept.txt", "written before the cut\n");
  ASSERT_TRUE(set_separate_workspace(*state, "t1", "dev", Workspace::on));
  EXPECT_EQ(read(worktree() / "kept.txt"), "written before the cut\n");
  const std::string listed = git(project, {"ls-files"});
  for (const auto& name : split(listed, '\n'))
    if (!name.empty()) EXPECT_TRUE(fs::exists(worktree() / name)) << name;
  EXPECT_EQ(git(worktree(), {"status", "--porcelain"}), "M kept.txt");
  write(worktree() / "kept.txt", "the project's\n");
  EXPECT_TRUE(commit_member_work(*state, "t1", dev(), "Work"));
  EXPECT_EQ(git(project, {"ls-tree", "-r", "--name-only", "molvane/Dev"}), listed);
}

TEST_F(SyncTest, CommitsTheMembersWorkUnderItsName) {
  ASSERT_TRUE(set_separate_workspace(*state, "t1", "dev", Workspace::on));
  config::Agent member = dev();
  EXPECT_TRUE(commit_member_work(*state, "t1", member, ""));  // nothing to commit, nothing logged
  size_t before = info_texts().size();
  EXPECT_EQ(before, 1u);
  write(worktree() / "b.txt", "work\n");
  EXPECT_TRUE(commit_member_work(*state, "t1", member, "[auto]\n\n  Add the b file  \nmore"));
  EXPECT_EQ(git(worktree(), {"log", "-1", "--format=%an|%s"}), "Dev|Dev: Add the b file");
  auto texts = info_texts();
  ASSERT_EQ(texts.size(), before + 1);
  EXPECT_TRUE(starts_with(texts.back(), "Saved Dev's work as commit ")) << texts.back();
  EXPECT_TRUE(ends_with(texts.back(), " on molvane/Dev"));
  auto events = recorder.payloads("event");
  EXPECT_NE(events.back()["data"]["stat"].get<std::string>().find("b.txt"), std::string::npos);
  write(worktree() / "c.txt", "more\n");
  EXPECT_TRUE(commit_member_work(*state, "t1", member, ""));
  EXPECT_EQ(git(worktree(), {"log", "-1", "--format=%s"}), "Dev: Update work");
}

TEST_F(SyncTest, SwitchingOffSavesLeftoverWorkAndKeepsTheBranch) {
  ASSERT_TRUE(set_separate_workspace(*state, "t1", "dev", Workspace::on));
  write(worktree() / "b.txt", "work\n");
  auto off = set_separate_workspace(*state, "t1", "dev", Workspace::off);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(*off, "Dev is back to working in the project folder · branch molvane/Dev is kept (it can be merged later)");
  EXPECT_FALSE(fs::exists(worktree()));
  EXPECT_FALSE(dev().isolated);
  EXPECT_EQ(dev().cwd, "");
  EXPECT_EQ(git(project, {"log", "-1", "--format=%s", "molvane/Dev"}),
            "Dev: Save unfinished work before closing the separate workspace");
  // On again: the same branch with its commit.
  ASSERT_TRUE(set_separate_workspace(*state, "t1", "dev", Workspace::on));
  EXPECT_TRUE(fs::exists(worktree() / "b.txt"));
}

TEST_F(SyncTest, WorkThatCannotBeSavedKeepsTheWorkspace) {
  ASSERT_TRUE(set_separate_workspace(*state, "t1", "dev", Workspace::on));
  write(worktree() / "b.txt", "work\n");
  // A stale index lock makes git refuse to stage or commit.
  fs::path lock = fs::path(git(worktree(), {"rev-parse", "--absolute-git-dir"})) / "index.lock";
  write(lock, "");
  auto off = set_separate_workspace(*state, "t1", "dev", Workspace::off);
  EXPECT_EQ(error_of(off),
            "Dev's unfinished work could not be saved, so the separate workspace is kept at " + worktree().string());
  EXPECT_TRUE(fs::exists(worktree() / "b.txt"));
  EXPECT_TRUE(dev().isolated);
  EXPECT_TRUE(starts_with(info_texts().back(), "Could not commit Dev's work: "));
}

TEST_F(SyncTest, StatusRowsAndTheBranchDiff) {
  ASSERT_TRUE(set_separate_workspace(*state, "t1", "dev", Workspace::on));
  write(worktree() / "b.txt", "work\n");
  git(worktree(), {"add", "b.txt"});
  git(worktree(), {"commit", "-q", "-m", "b"});
  write(worktree() / "c.txt", "left\n");
  write(worktree() / "d.txt", "left\n");
  Json status = worktree_status(*state, "t1");
  EXPECT_EQ(status["base"], "main");
  ASSERT_EQ(status["members"].size(), 2u);
  const Json& row = status["members"][0];
  EXPECT_EQ(row["agent"], "dev");
  EXPECT_EQ(row["has_branch"], true);
  EXPECT_EQ(row["ahead"], 1);
  EXPECT_EQ(row["behind"], 0);
  EXPECT_EQ(row["uncommitted"], 2);
  EXPECT_EQ(row["stat"], "1 file changed, 1 insertion(+)");
  EXPECT_EQ(status["members"][1]["has_branch"], false);
  EXPECT_NE(worktree_diff(*state, "t1", "dev")->find("+work"), std::string::npos);
  EXPECT_EQ(error_of(worktree_diff(*state, "nope", "dev")), "Member not found");
  EXPECT_EQ(worktree_status(*state, "nope"), Json::array());
}

// The Trash and the owner's global git excludes in the test's own folder.
class ClosingTest : public SyncTest {
 protected:
  fs::path trash() { return dir / "xdg" / "Trash" / "files"; }
  std::string off_text() {
    return "Dev is back to working in the project folder · branch molvane/Dev is kept (it can be merged later)";
  }
  std::vector<std::string> branch_files() {
    return split(git(project, {"ls-tree", "-r", "--name-only", "molvane/Dev"}), '\n');
  }
  // A bare remote and a clone of it inside the worktree with everything pushed.
  void clone_into(const std::string& name) {
    fs::path remote = dir / ("remote-" + name);
    git(dir, {"init", "-q", "--bare", remote.string()});
    git(dir, {"clone", "-q", remote.string(), (worktree() / name).string()}, true);
    write(worktree() / name / "r.txt", name + "\n");
    git(worktree() / name, {"add", "r.txt"});
    git(worktree() / name, {"commit", "-q", "-m", "r"});
    git(worktree() / name, {"push", "-q", "origin", "HEAD"});
  }
  void SetUp() override {
    SyncTest::SetUp();
    data_home.emplace("XDG_DATA_HOME", (dir / "xdg").string());
    config_home.emplace("XDG_CONFIG_HOME", (dir / "cfg").string());
  }
  void TearDown() override {
    config_home.reset();
    data_home.reset();
    SyncTest::TearDown();
  }
  std::optional<ScopedEnv> data_home, config_home;
};

TEST_F(ClosingTest, SwitchingOffKeepsWhatGitDoesNotTrackInTheTrash) {
  write(project / ".gitignore", "*.local\n");
  git(project, {"add", ".gitignore"});
  git(project, {"commit", "-q", "-m", "ignore"});
  write(project / ".env", "KEY=1\n");
  ASSERT_TRUE(set_separate_workspace(*state, "t1", "dev", Workspace::on));
  write(worktree() / ".env.local", "mine\n");
  write(worktree() / "notes.txt", "notes\n");
  clone_into("tool");
  git(worktree(), {"init", "-q", "scratch"});
  write(worktree() / "scratch" / "f.txt", "f\n");
  auto off = set_separate_workspace(*state, "t1", "dev", Workspace::off);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(*off, off_text() + " · What git did not track there is kept in the Trash as “Dev-untracked”");
  EXPECT_FALSE(fs::exists(worktree()));
  EXPECT_FALSE(dev().isolated);
  const fs::path kept = trash() / "Dev-untracked";
  EXPECT_EQ(read(kept / ".env.local"), "mine\n");
  EXPECT_EQ(read(kept / ".env"), "KEY=1\n");
  EXPECT_EQ(read(kept / "scratch" / "f.txt"), "f\n");
  EXPECT_EQ(git(kept / "tool", {"log", "-1", "--format=%s"}), "r");
  EXPECT_TRUE(fs::exists(dir / "xdg" / "Trash" / "info" / "Dev-untracked.trashinfo"));
  // The leftover commit took the plain file and left the repositories and the copy out.
  EXPECT_EQ(branch_files(), (std::vector<std::string>{".gitignore", "a.txt", "notes.txt"}));
  EXPECT_EQ(git(project, {"status", "--porcelain"}), "?? .env");
}

TEST_F(ClosingTest, RepositoriesWithUnpushedCommitsWaitForTheOwnersYes) {
  write(project / ".gitignore", "cache/\n");
  git(project, {"add", ".gitignore"});
  git(project, {"commit", "-q", "-m", "ignore"});
  ASSERT_TRUE(set_separate_workspace(*state, "t1", "dev", Workspace::on));
  // No remote at all: one at the top, one deep in an ignored folder.
  for (const std::string repo : {"mine", "cache/deep/kept"}) {
    git(worktree(), {"init", "-q", repo});
    write(worktree() / repo / "m.txt", "m\n");
    git(worktree() / repo, {"add", "m.txt"});
    git(worktree() / repo, {"commit", "-q", "-m", "m"});
  }
  clone_into("ahead");
  write(worktree() / "ahead" / "r.txt", "local\n");
  git(worktree() / "ahead", {"commit", "-q", "-am", "local"});
  clone_into("pushed");
  const std::string refusal =
      "Dev's workspace holds a repository with commits that are on no remote: ahead, cache/deep/kept, mine. "
      "Switching the workspace off moves it to the Trash; push it first, or confirm to switch off anyway.";
  EXPECT_EQ(error_of(set_separate_workspace(*state, "t1", "dev", Workspace::off)), refusal);
  EXPECT_TRUE(fs::exists(worktree() / "mine" / ".git"));
  EXPECT_TRUE(dev().isolated);
  auto off = set_separate_workspace(*state, "t1", "dev", Workspace::off, Unpushed::to_trash);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(git(trash() / "Dev-untracked" / "mine", {"log", "-1", "--format=%s"}), "m");
  EXPECT_EQ(git(trash() / "Dev-untracked" / "ahead", {"log", "-1", "--format=%s"}), "local");
  EXPECT_EQ(git(trash() / "Dev-untracked" / "cache" / "deep" / "kept", {"log", "-1", "--format=%s"}), "m");
  EXPECT_EQ(branch_files(), (std::vector<std::string>{".gitignore", "a.txt"}));
}

TEST_F(ClosingTest, SwitchingOffIsRefusedWhileTheMemberWorks) {
  ASSERT_TRUE(set_separate_workspace(*state, "t1", "dev", Workspace::on));
  write(worktree() / "b.txt", "half done\n");
  (*runner::state_of(*state).runs.lock())[runner::member_key("t1", "dev")].running = true;
  EXPECT_EQ(error_of(set_separate_workspace(*state, "t1", "dev", Workspace::off)),
            "Dev is working right now. Switch the separate workspace off once the turn has ended.");
  EXPECT_EQ(git(worktree(), {"status", "--porcelain"}), "?? b.txt");
  EXPECT_TRUE(dev().isolated);
}

TEST_F(ClosingTest, TheOwnersUntrackedEnvNeverEntersTheMembersBranch) {
  write(dir / "cfg" / "git" / "ignore", "*.swp\n");
  write(project / ".env", "OPENAI_API_KEY=sk-proj-abcdefghijklmnopqrstuvwxyz0123456789\n");
  ASSERT_TRUE(set_separate_workspace(*state, "t1", "dev", Workspace::on));
  ASSERT_TRUE(fs::exists(worktree() / ".env"));
  // The member commits everything its own way, then the desk commits what is left.
  write(worktree() / "b.txt", "work\n");
  write(worktree() / "b.txt.swp", "swap\n");
  git(worktree(), {"add", "-A"});
  git(worktree(), {"commit", "-q", "-m", "member"});
  write(worktree() / "c.txt", "more\n");
  EXPECT_TRUE(commit_member_work(*state, "t1", dev(), "Left over"));
  EXPECT_EQ(branch_files(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(git(worktree(), {"status", "--porcelain"}), "");
  // Only the workspace keeps it out: the owner's folder shows it as before.
  EXPECT_EQ(git(project, {"status", "--porcelain"}), "?? .env");
}

TEST_F(ClosingTest, TheGateHoldsBackALeftoverCommitWithASecret) {
  ASSERT_TRUE(set_separate_workspace(*state, "t1", "dev", Workspace::on));
  const std::string before = git(worktree(), {"rev-parse", "HEAD"});
  struct Case {
    const char* file;
    const char* text;
  };
  // A key in the code, and a .env put into a workspace made before copies were kept out.
  for (const Case& c : {Case{"config.py", "AWS_KEY = \"AKIAIOSFODNN7EXAMPLF\"\n"}, Case{".env", "X=1\n"}}) {
    write(worktree() / c.file, c.text);
    EXPECT_FALSE(commit_member_work(*state, "t1", dev(), "Left over")) << c.file;
    EXPECT_EQ(git(worktree(), {"rev-parse", "HEAD"}), before);
    EXPECT_EQ(git(worktree(), {"status", "--porcelain"}), std::string("?? ") + c.file);
    EXPECT_TRUE(starts_with(info_texts().back(), "Dev's unfinished work was not committed\nThe security gate stops it"))
        << info_texts().back();
    EXPECT_EQ(error_of(set_separate_workspace(*state, "t1", "dev", Workspace::off)),
              "Dev's unfinished work could not be saved, so the separate workspace is kept at " + worktree().string());
    EXPECT_TRUE(fs::exists(worktree() / c.file));
    fs::remove(worktree() / c.file);
  }
}

}  // namespace
}  // namespace molvane::files
