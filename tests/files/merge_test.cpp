// Merging a member's branch with real git: the merge commit, nothing new, conflicts cancelled, the
// owner's own merge left alone, and the boss's /merge with the security gate.
#include "files/merge.hpp"

#include <atomic>
#include <thread>

#include "files/state.hpp"
#include "files/sync_fixture.hpp"
#include "files/worktree.hpp"
#include "runner/state.hpp"

namespace molvane::files {
namespace {

using testing::error_of;

class MergeTest : public testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    ASSERT_TRUE(set_separate_workspace(*state, "t1", "dev", Workspace::on));
  }
  void member_commit(const std::string& file, const std::string& text) {
    write(worktree() / file, text);
    git(worktree(), {"add", "-A"});
    git(worktree(), {"commit", "-q", "-m", "member " + file});
  }
  bridge::ToolAnswer merge_as(const std::string& agent, const std::string& member) {
    bridge::ToolCall call{.team = "t1", .agent = agent, .body = Json{{"member", member}}, .stop = {}};
    return serve_merge(*state, call);
  }
  std::string head() { return git(project, {"rev-parse", "HEAD"}); }
};

TEST_F(MergeTest, MergesTheBranchWithAMergeCommit) {
  EXPECT_EQ(*merge_member_branch(*state, "t1", "dev", Gates::off), "Dev has no new work to merge");
  member_commit("b.txt", "work\n");
  write(worktree() / "c.txt", "left over\n");  // committed first
  auto merged = merge_member_branch(*state, "t1", "@DEV ", Gates::off);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(*merged, "Merged Dev's work into main (2 files changed, 2 insertions(+))");
  EXPECT_EQ(git(project, {"log", "-1", "--format=%an|%s"}), "Molvane|Merge Dev's work (molvane/Dev)");
  EXPECT_EQ(split(git(project, {"log", "-1", "--format=%p"}), ' ').size(), 2u);  // a merge commit
  EXPECT_EQ(read(project / "c.txt"), "left over\n");
  auto events = recorder.payloads("event");
  EXPECT_EQ(events.back()["data"], (Json{{"merged", "molvane/Dev"}}));
  EXPECT_EQ(error_of(merge_member_branch(*state, "t1", "boss", Gates::off)),
            "Boss has no work on a separate branch yet");
  EXPECT_EQ(error_of(merge_member_branch(*state, "t1", "zed", Gates::off)), "There is no member named 'zed'");
}

TEST_F(MergeTest, AConflictIsCancelledAndListsEveryFile) {
  write(project / "x.txt", "base\n");
  write(project / "y.txt", "base\n");
  git(project, {"add", "-A"});
  git(project, {"commit", "-q", "-m", "base files"});
  git(worktree(), {"merge", "-q", "main"});
  member_commit("x.txt", "member\n");
  member_commit("y.txt", "member\n");
  write(project / "x.txt", "owner\n");
  write(project / "y.txt", "owner\n");
  git(project, {"commit", "-q", "-am", "owner"});
  std::string before = head();
  auto merged = merge_member_branch(*state, "t1", "dev", Gates::off);
  EXPECT_EQ(error_of(merged),
            "Could not merge because the same files were changed in different ways (the merge was cancelled and main "
            "is unchanged): x.txt, y.txt. Have Dev run `git merge main` in their own workspace, resolve the "
            "conflicts, then report again.");
  EXPECT_EQ(head(), before);
  EXPECT_FALSE(fs::exists(project / ".git" / "MERGE_HEAD"));
  EXPECT_EQ(git(project, {"status", "--porcelain"}), "");
}

TEST_F(MergeTest, TheOwnersMergeInProgressIsLeftAlone) {
  member_commit("b.txt", "work\n");
  git(project, {"checkout", "-q", "-b", "side"});
  write(project / "a.txt", "side\n");
  git(project, {"commit", "-q", "-am", "side"});
  git(project, {"checkout", "-q", "main"});
  write(project / "a.txt", "main\n");
  git(project, {"commit", "-q", "-am", "main"});
  git(project, {"merge", "side"}, false);  // the owner's conflict, still open
  ASSERT_TRUE(fs::exists(project / ".git" / "MERGE_HEAD"));
  EXPECT_EQ(error_of(merge_member_branch(*state, "t1", "dev", Gates::off)),
            "A merge is already in progress in the project folder. Finish or abort it first, then merge again.");
  EXPECT_TRUE(fs::exists(project / ".git" / "MERGE_HEAD"));
  // A marker of the desk's own merge naming other commits does not make the owner's merge ours.
  write(dir / "merges" / "t1.json",
        Json{{"folder", project.string()}, {"head", head()}, {"merge", git(project, {"rev-parse", "side"})}}.dump());
  clear_leftover_merges(*state);
  EXPECT_TRUE(fs::exists(project / ".git" / "MERGE_HEAD"));
  // A merge already under way for the project is never run over by a second one.
  files::state_of(*state).merging.lock()->insert("t1");
  EXPECT_EQ(error_of(merge_member_branch(*state, "t1", "dev", Gates::off)),
            "Another merge into this project is under way. Wait for it to finish, then try again.");
}

TEST_F(MergeTest, RunningMembersLeftoverWorkIsNotCommittedUnderIt) {
  member_commit("b.txt", "work\n");
  write(worktree() / "c.txt", "half done\n");
  (*runner::state_of(*state).runs.lock())[runner::member_key("t1", "dev")].running = true;
  EXPECT_EQ(error_of(merge_member_branch(*state, "t1", "dev", Gates::off)),
            "Dev is working right now. Wait for the turn to end, then merge.");
  EXPECT_EQ(git(worktree(), {"status", "--porcelain"}), "?? c.txt");
}

TEST_F(MergeTest, OnlyTheBossMergesAndTheGateHoldsSecretsBack) {
  member_commit("config.py", "AWS_KEY = \"AKIAIOSFODNN7EXAMPLF\"\n");
  auto refused = merge_as("dev", "dev");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Only the boss can merge work. Tell the boss instead.");
  std::string before = head();
  auto gated = merge_as("boss", "Dev");
  EXPECT_FALSE(gated.ok);
  EXPECT_TRUE(starts_with(gated.text, "Dev's work is not merged\n")) << gated.text;
  EXPECT_EQ(head(), before);
  // The page's merge has no gates.
  EXPECT_TRUE(merge_member_branch(*state, "t1", "dev", Gates::off));
}

// A `-diff` file shows git no lines to diff; the gate reads it as text all the same.
TEST_F(MergeTest, TheGateReadsFilesMarkedNotToDiff) {
  write(project / ".gitattributes", "*.dat -diff\n");
  git(project, {"add", ".gitattributes"});
  git(project, {"commit", "-q", "-m", "attributes"});
  member_commit("keys.dat", "token = ghp_" + std::string(36, 'B') + "\n");
  ASSERT_NE(git(project, {"diff", "main...molvane/Dev"}).find("Binary files"), std::string::npos);
  std::string before = head();
  auto gated = merge_as("boss", "Dev");
  EXPECT_FALSE(gated.ok);
  EXPECT_NE(gated.text.find("keys.dat:1 GitHub token"), std::string::npos) << gated.text;
  EXPECT_EQ(head(), before);
}

TEST_F(MergeTest, FailingChecksKeepTheBaseAsItIs) {
  member_commit("b.txt", "work\n");
  facts_of(*state).config.lock()->teams[0].check_cmd = "echo checks failed; exit 1";
  std::string before = head();
  auto gated = merge_as("boss", "dev");
  EXPECT_FALSE(gated.ok);
  EXPECT_TRUE(starts_with(gated.text,
                          "Not merged: the project's checks (`echo checks failed; exit 1`) fail on Dev's "
                          "work, so main stays as it is."))
      << gated.text;
  EXPECT_NE(gated.text.find("\n\nchecks failed"), std::string::npos) << gated.text;
  EXPECT_EQ(head(), before);
  facts_of(*state).config.lock()->teams[0].check_cmd = "true";
  EXPECT_TRUE(merge_as("boss", "dev").ok);
}

TEST_F(MergeTest, AMergeOfOursCutOffAfterItsCommitIsFinishedAtStart) {
  member_commit("b.txt", "work\n");
  ASSERT_TRUE(merge_member_branch(*state, "t1", "dev", Gates::off));
  EXPECT_FALSE(fs::exists(dir / "merges" / "t1.json"));
  // What git killed between its merge commit and its clean-up leaves behind, with the desk's marker.
  const std::string first = git(project, {"rev-parse", "HEAD^1"}), merged = git(project, {"rev-parse", "HEAD^2"});
  write(project / ".git" / "MERGE_HEAD", merged + "\n");
  write(project / ".git" / "MERGE_MSG", "Merge Dev's work (molvane/Dev)\n");
  write(project / ".git" / "MERGE_MODE", "no-ff");
  write(dir / "merges" / "t1.json", Json{{"folder", project.string()}, {"head", first}, {"merge", merged}}.dump());
  const std::string merge_commit = head();
  clear_leftover_merges(*state);
  EXPECT_FALSE(fs::exists(project / ".git" / "MERGE_HEAD"));
  EXPECT_FALSE(fs::exists(project / ".git" / "MERGE_MSG"));
  EXPECT_FALSE(fs::exists(dir / "merges" / "t1.json"));
  EXPECT_EQ(head(), merge_commit);
  EXPECT_EQ(git(project, {"status", "--porcelain"}), "");
  member_commit("c.txt", "more\n");
  EXPECT_TRUE(merge_member_branch(*state, "t1", "dev", Gates::off));
}

TEST_F(MergeTest, TheExitWaitsForTheMergeUnderWayAndStartsNoOther) {
  member_commit("b.txt", "work\n");
  files::state_of(*state).merging.lock()->insert("t1");
  std::atomic<bool> done{false};
  std::thread exit([&] {
    finish_merges_at_exit(*state, std::chrono::minutes(5));
    done = true;
  });
  // A fixed time, for what is checked is that the exit does not end during it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  files::state_of(*state).merging.lock()->erase("t1");
  exit.join();
  EXPECT_TRUE(done);
  const std::string before = head();
  EXPECT_EQ(error_of(merge_member_branch(*state, "t1", "dev", Gates::off)),
            "Molvane is closing. Merge again once it has started.");
  EXPECT_EQ(head(), before);
  EXPECT_TRUE(files::state_of(*state).merging.lock()->empty());
  // The wait is bounded: a merge that never ends does not hold the exit.
  files::state_of(*state).merging.lock()->insert("t1");
  finish_merges_at_exit(*state, std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace molvane::files
