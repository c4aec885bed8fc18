// Later restore points of a watched folder: an unchanged folder asks git nothing; every doubt reads
// the folder again and gives the point the folder holds.
#include <gtest/gtest.h>

#include <functional>

#include "git/checkpoint.hpp"
#include "git/restore.hpp"
#include "git/state.hpp"
#include "git_fixture.hpp"

namespace molvane::git::testing {
namespace {

class PointWatchTest : public GitTest {
 protected:
  std::shared_ptr<FolderWatcher> watcher() { return *state_of(*state).watcher.lock(); }
  // Until the folder is watched with nothing left to count (the watcher's own thread sets it up).
  void settle() {
    auto w = watcher();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->settle(project, 10'000));
  }
  size_t runs_of(const std::function<void()>& step) {
    const size_t before = launcher->runs().size();
    step();
    return launcher->runs().size() - before;
  }
  // A point that read the folder in full, after which the watch vouches for it: the next point of the
  // unchanged folder asks git nothing.
  std::string clean_point() {
    settle();
    const std::string id = point();
    EXPECT_EQ(runs_of([&] { EXPECT_EQ(point(), id); }), 0u);
    return id;
  }
  std::string tree(const std::string& id) {
    return shadow({"-c", "core.quotepath=false", "ls-tree", "-r", "--name-only", id});
  }
};

TEST_F(PointWatchTest, AnUnchangedWatchedFolderGivesItsPointWithoutGit) {
  put("a.txt", "a\n");
  put("sub/deeper/b.txt", "b\n");
  const std::string first = point();  // the first after a start: no watch yet
  settle();
  // The staging after the watch is set up reads the folder once more; from then on nothing.
  std::string again;
  EXPECT_EQ(runs_of([&] { again = point(); }), 1u);
  EXPECT_EQ(again, first);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(runs_of([&] { again = point(); }), 0u) << i;
    EXPECT_EQ(again, first);
  }
  // A turn's point on the mark still tells nothing new left out and gives the same point.
  auto before_turn = [&] {
    auto cfg = facts_of(*state).config.lock();
    return checkpoint_before_turn(*state, cfg->teams[0], cfg->teams[0].agents[0], project);
  };
  const size_t before = launcher->runs().size();
  auto p = before_turn();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->commit, first);
  const auto runs = launcher->runs();
  for (size_t i = before; i < runs.size(); ++i)
    EXPECT_EQ(std::find(runs[i].args.begin(), runs[i].args.end(), "status"), runs[i].args.end());
}

// The files a turn changed are read as before; when it changed none, the next turn's point asks git
// nothing while the watch saw no change, and a turn that changed a file sends the next one to git.
TEST_F(PointWatchTest, AQuietTurnLeavesTheNextTurnsPointToTheWatch) {
  put("a.txt", "a\n");
  point();
  settle();
  auto before_turn = [&] {
    auto cfg = facts_of(*state).config.lock();
    return checkpoint_before_turn(*state, cfg->teams[0], cfg->teams[0].agents[0], project);
  };
  auto p = before_turn();
  ASSERT_TRUE(p);
  auto quiet = turn_changes(*state, *p, project);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->count, 0u);
  EXPECT_EQ(quiet->files_sum, Json::parse("[0,0,0]"));
  std::optional<runner::RestorePoint> next;
  EXPECT_EQ(runs_of([&] { next = before_turn(); }), 0u);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->commit, p->commit);

  put("a.txt", "a2\n");
  auto busy = turn_changes(*state, *next, project);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->files_sum, Json::parse("[1,1,1]"));
  EXPECT_GT(runs_of([&] { next = before_turn(); }), 0u);
  ASSERT_TRUE(next);
  EXPECT_NE(next->commit, p->commit);
  EXPECT_EQ(shadow({"cat-file", "blob", next->commit + ":a.txt"}), "a2\n");
}

// Each doubt: the point after it reads the folder again and holds what the folder holds.
TEST_F(PointWatchTest, EveryDoubtReadsTheFolderAgain) {
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* tree;  // the point's files after it
  };
  const fs::path outside = dir / "outside";
  const std::vector<Case> cases = {
      {"a file changed", [&] { put("a.txt", "a2\n"); }, "a.txt\nsub/b.txt\n"},
      {"a new folder, then a file in it",
       [&] {
         fs::create_directories(project / "fresh" / "inner");
         point();
         clean_point();
         put("fresh/inner/c.txt", "c\n");
       },
       "a.txt\nfresh/inner/c.txt\nsub/b.txt\n"},
      {"a folder renamed in, then a file in it",
       [&] {
         fs::create_directories(outside / "x" / "y");
         ASSERT_TRUE(write_file_atomic(outside / "x" / "y" / "z.txt", "z\n"));
         fs::rename(outside, project / "moved");
         point();
         clean_point();
         put("moved/x/y/w.txt", "w\n");
       },
       "a.txt\nfresh/inner/c.txt\nmoved/x/y/w.txt\nmoved/x/y/z.txt\nsub/b.txt\n"},
      {"a folder moved out", [&] { fs::rename(project / "moved", outside); }, "a.txt\nfresh/inner/c.txt\nsub/b.txt\n"},
      {"a file deleted", [&] { fs::remove(project / "fresh" / "inner" / "c.txt"); }, "a.txt\nsub/b.txt\n"},
      {"an ignore file", [&] { put(".gitignore", "*.tmp\n"); }, ".gitignore\na.txt\nsub/b.txt\n"},
  };
  put("a.txt", "a\n");
  put("sub/b.txt", "b\n");
  point();
  for (const auto& c : cases) {
    const std::string before = clean_point();
    c.change();
    std::string id;
    EXPECT_GT(runs_of([&] { id = point(c.what); }), 0u) << c.what;
    EXPECT_NE(id, before) << c.what;
    EXPECT_EQ(tree(id), c.tree) << c.what;
  }
}

// Doubts that change nothing in the folder: the point reads it again and is the same one.
TEST_F(PointWatchTest, ADoubtWithoutAChangeReadsTheFolderAndKeepsThePoint) {
  put("a.txt", "a\n");
  put("sub/b.txt", "b\n");
  ASSERT_TRUE(molvane::testing::run_test_git(project, {"init", "-q"}));
  point();
  struct Case {
    const char* what;
    std::function<void()> doubt;
  };
  const std::vector<Case> cases = {
      {"an overflow", [&] { watcher()->simulate_overflow(project); }},
      {"the points' index written by another git", [&] { shadow({"rm", "--cached", "-q", "a.txt"}); }},
      {"the project's own repository written", [&] { ASSERT_TRUE(write_file_atomic(project / ".git" / "x", "x")); }},
      {"a file touched", [&] { fs::last_write_time(project / "a.txt", fs::file_time_type::clock::now()); }},
      {"the mark's age", [&] { clock.advance(3 * 60 * 1000); }},
  };
  for (const auto& c : cases) {
    const std::string before = clean_point();
    c.doubt();
    std::string id;
    EXPECT_GT(runs_of([&] { id = point(c.what); }), 0u) << c.what;
    EXPECT_EQ(id, before) << c.what;
  }
  // Every tenth point reads the folder however quiet it is: a write through a shared mapping comes
  // with no event.
  fs::last_write_time(project / "a.txt", fs::file_time_type::clock::now());
  settle();
  EXPECT_GT(runs_of([&] { point(); }), 0u);  // reads the folder, and marks it
  size_t quiet = 0;
  for (int i = 0; i < 9; ++i) quiet += runs_of([&] { point(); });
  EXPECT_EQ(quiet, 0u);
  EXPECT_GT(runs_of([&] { point(); }), 0u);
}

// An ignore file brought a folder skipped by name into the points, then left it out again: the files
// the points hold there stay theirs, and a change to one is read although no watch sees it.
TEST_F(PointWatchTest, AFileThePointsHoldInASkippedFolderIsReadOnEveryPoint) {
  put(".gitignore", "!node_modules/\n");
  put("node_modules/pkg/a.js", "1\n");
  point();
  put(".gitignore", "# nothing brought back\n");
  point();
  settle();
  point();
  for (const char* bytes : {"2\n", "3\n"}) {
    put("node_modules/pkg/a.js", bytes);
    settle();
    EXPECT_EQ(shadow({"cat-file", "blob", point() + ":node_modules/pkg/a.js"}), bytes);
  }
  // After a restart too: what the index holds is known from its note.
  state_of(*state).clean.lock()->clear();
  *state_of(*state).watcher.lock() = nullptr;
  point();
  settle();
  point();
  put("node_modules/pkg/a.js", "4\n");
  settle();
  EXPECT_EQ(shadow({"cat-file", "blob", point() + ":node_modules/pkg/a.js"}), "4\n");
}

TEST_F(PointWatchTest, TheProjectFolderReplacedIsReadAgain) {
  put("a.txt", "a\n");
  point();
  clean_point();
  fs::rename(project, dir / "old-project");
  fs::create_directories(project);
  put("other.txt", "o\n");
  const std::string id = point();
  EXPECT_EQ(tree(id), "other.txt\n");
  // And the new folder is watched in its turn.
  clean_point();
  put("other.txt", "o2\n");
  EXPECT_EQ(shadow({"cat-file", "blob", point() + ":other.txt"}), "o2\n");
}

TEST_F(PointWatchTest, ARestoreReadsTheFolderAgain) {
  put("a.txt", "a\n");
  const std::string first = point();
  put("a.txt", "a2\n");
  put("b.txt", "b\n");
  const std::string second = point();
  clean_point();
  auto done = call(*state, "checkpoint_restore", {{"team", "t"}, {"agent", ""}, {"id", first}});
  ASSERT_TRUE(done) << error_of(done);
  std::string id;
  EXPECT_GT(runs_of([&] { id = point(); }), 0u);
  EXPECT_EQ(tree(id), "a.txt\n");
  EXPECT_EQ(shadow({"cat-file", "blob", id + ":a.txt"}), "a\n");
  // Then quiet again.
  settle();
  point();
  EXPECT_EQ(runs_of([&] { EXPECT_EQ(point(), id); }), 0u);
  EXPECT_NE(id, second);
}

}  // namespace
}  // namespace molvane::git::testing
