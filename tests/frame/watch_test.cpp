// The folder watcher on real folders: its generation moves with every change under the tree, and
// anything it cannot vouch for gives none.
#include "frame/watch.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace molvane {
namespace {

namespace fs = std::filesystem;

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/watch-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base = pattern;
    root = base / "tree";
    fs::create_directories(root / "a" / "b");
    fs::create_directories(root / "node_modules" / "pkg");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The generation once settled.
  uint64_t settled(FolderWatcher& w) {
    EXPECT_TRUE(w.settle(root, 10'000));
    return w.generation(root).value_or(0);
  }
  fs::path base, root;
};

TEST_F(WatchTest, ChangesMoveTheGenerationAndSkippedFoldersAreNotWatched) {
  FolderWatcher w({.skip_names = {"node_modules"}});
  EXPECT_FALSE(w.generation(root));  // asked for, not set up yet
  uint64_t g = settled(w);
  EXPECT_EQ(w.watch_count(root), 3u);  // the root, a, a/b
  EXPECT_EQ(w.generation(root), g);

  struct Step {
    const char* what;
    std::function<void()> change;
    bool moves;
  };
  const std::vector<Step> steps = {
      {"a file written deep", [&] { write(root / "a" / "b" / "f.txt", "x"); }, true},
      {"a file in a new folder", [&] { write(root / "n1" / "n2" / "g.txt", "y"); }, true},
      {"a file in the new folder, later", [&] { write(root / "n1" / "n2" / "h.txt", "z"); }, true},
      {"a file removed", [&] { fs::remove(root / "a" / "b" / "f.txt"); }, true},
      {"in a skipped folder", [&] { write(root / "node_modules" / "pkg" / "i.js", "1"); }, false},
  };
  for (const auto& step : steps) {
    step.change();
    // Right after the write, before the thread counted it: no generation, never the old one.
    if (step.moves) EXPECT_NE(w.generation(root), g) << step.what;
    const uint64_t now = settled(w);
    if (step.moves)
      EXPECT_GT(now, g) << step.what;
    else
      EXPECT_EQ(now, g) << step.what;
    g = now;
  }
  EXPECT_EQ(w.watch_count(root), 5u);
}

TEST_F(WatchTest, WhatTheWatchCannotVouchForGivesNoGeneration) {
  FolderWatcher w({.skip_names = {"node_modules"}});
  const uint64_t g = settled(w);

  // An overflow: none until set up again, then a newer one.
  w.simulate_overflow(root);
  EXPECT_FALSE(w.generation(root));
  const uint64_t after = settled(w);
  EXPECT_GT(after, g);

  // A folder moved out takes its watches along: set up again.
  fs::rename(root / "a", base / "away");
  EXPECT_FALSE(w.generation(root));
  const uint64_t moved = settled(w);
  EXPECT_GT(moved, after);
  EXPECT_EQ(w.watch_count(root), 1u);
  write(base / "away" / "b" / "j.txt", "gone");  // no longer the tree's
  EXPECT_EQ(settled(w), moved);

  // An ignore file that brings a skipped folder back: every folder is watched.
  write(root / ".gitignore", "!node_modules/\n");
  settled(w);
  EXPECT_EQ(w.watch_count(root), 3u);
  const uint64_t back = settled(w);
  write(root / "node_modules" / "pkg" / "k.js", "2");
  EXPECT_GT(settled(w), back);

  // The root moved away and another made at its place: none, and the new one is watched anew. (Asked
  // while no folder is there, the set-up fails and waits minutes before it is tried again.)
  fs::rename(root, base / "old");
  fs::create_directories(root);
  EXPECT_FALSE(w.generation(root));
  EXPECT_TRUE(w.settle(root, 10'000));
  EXPECT_EQ(w.watch_count(root), 1u);
}

// The root's path may come to name another folder with no event under the watched one: a folder above
// it moved away, or a link on the way pointing elsewhere.
TEST_F(WatchTest, ARootPathNamingAnotherFolderGivesNoGeneration) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& above)> swap;
  };
  const std::vector<Case> cases = {
      {"a folder above moved, another made",
       [&](const fs::path& above) {
         fs::rename(above, base / "moved");
         fs::create_directories(above / "tree");
       }},
      {"a link above pointed elsewhere",
       [&](const fs::path& above) {
         fs::create_directories(base / "elsewhere" / "tree");
         fs::remove(above);
         fs::create_directory_symlink(base / "elsewhere", above);
       }},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    for (const char* old : {"up", "up-real", "moved", "elsewhere"}) fs::remove_all(base / old, ec);
    const fs::path above = base / "up";
    if (std::string_view(c.what).find("link") != std::string_view::npos) {
      fs::create_directories(base / "up-real" / "tree");
      fs::create_directory_symlink(base / "up-real", above);
    } else {
      fs::create_directories(above / "tree");
    }
    const fs::path tree = above / "tree";
    FolderWatcher w({.skip_names = {}});
    ASSERT_TRUE(w.settle(tree, 10'000)) << c.what;
    const auto g = w.generation(tree);
    c.swap(above);
    EXPECT_NE(w.generation(tree), g) << c.what;
    // The folder now at the path is watched in its turn.
    ASSERT_TRUE(w.settle(tree, 10'000)) << c.what;
    const auto now = w.generation(tree);
    write(tree / "f.txt", "x");
    EXPECT_TRUE(w.settle(tree, 10'000)) << c.what;
    EXPECT_NE(w.generation(tree), now) << c.what;
  }
}

// git reads an ignore file past a byte-order mark: its "!" lines bring skipped folders back as well.
TEST_F(WatchTest, AnIgnoreFileWithAByteOrderMarkBringsSkippedFoldersBack) {
  write(root / ".gitignore", "\xEF\xBB\xBF!node_modules/\n");
  FolderWatcher w({.skip_names = {"node_modules"}});
  const uint64_t g = settled(w);
  EXPECT_EQ(w.watch_count(root), 5u);  // node_modules and node_modules/pkg too
  write(root / "node_modules" / "pkg" / "i.js", "1");
  EXPECT_GT(settled(w), g);
}

// A file with a second name out of the tree is written there with no event in the tree.
TEST_F(WatchTest, AFileLinkedOutOfTheTreeGivesNoGeneration) {
  const fs::path outside = base / "outside.txt";
  struct Case {
    const char* what;
    bool before;  // linked before the tree is watched
    std::function<void()> link;
  };
  const std::vector<Case> cases = {
      {"linked before", true, [&] { fs::create_hard_link(outside, root / "a" / "in.txt"); }},
      {"linked in", false, [&] { fs::create_hard_link(outside, root / "a" / "in.txt"); }},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(root / "a" / "in.txt", ec);
    write(outside, "o");
    write(root / "a" / "b" / "f.txt", "f");
    FolderWatcher w({.skip_names = {"node_modules"}});
    if (c.before) c.link();
    if (!c.before) {
      ASSERT_TRUE(w.settle(root, 10'000)) << c.what;
      c.link();
    }
    EXPECT_FALSE(w.settle(root, 300)) << c.what;
  }
}

// A folder mounted over one in the tree shows other files with no event under the watched one. Run in
// a child with a mount namespace of its own; skipped where the machine allows none.
TEST_F(WatchTest, AFolderMountedInTheTreeGivesNoGeneration) {
  fs::create_directories(base / "other");
  write(base / "other" / "o.txt", "o");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    FolderWatcher w({.skip_names = {"node_modules"}});
    if (!w.settle(root, 10'000)) _exit(2);
    const auto g = w.generation(root);
    if (::mount((base / "other").c_str(), (root / "a").c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(77);
    if (w.generation(root) == g) _exit(3);
    // The mounted folder is watched in its turn.
    if (!w.settle(root, 10'000)) _exit(4);
    const auto now = w.generation(root);
    std::ofstream(root / "a" / "o.txt") << "changed";
    if (!w.settle(root, 10'000) || w.generation(root) == now) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(WatchTest, ATreeOverItsWatchLimitIsNotWatched) {
  FolderWatcher w({.skip_names = {}, .max_watches = 3});
  EXPECT_FALSE(w.settle(root, 300));  // the root, a, a/b, node_modules, node_modules/pkg
  EXPECT_FALSE(w.generation(root));
  EXPECT_EQ(w.watch_count(root), 0u);
  EXPECT_GT(system_watch_limit(), 0u);
}

}  // namespace
}  // namespace molvane
