// The restore-point repository with real git: where it lives, taking and listing points, the id
// check, the line counts, the exclusions, and that a repository's turn is never a lock over git.
#include "git/checkpoint.hpp"

#include <fmt/format.h>

#include <functional>
#include <thread>

#include "git/git_fixture.hpp"

namespace molvane::git::testing {
namespace {

TEST(CheckpointGitDir, HashesThePathTextAsItIs) {
  EXPECT_EQ(folder_hash("C:/work/shop"), "e86a3f961811303f");
  EXPECT_EQ(folder_hash("C:\\work\\shop"), "024b7f44c4f1eb69");
  auto dir = checkpoint_git_dir("/data", "shop", "C:/work/shop");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::path("/data/checkpoints/shop/e86a3f961811303f.git"));
  // A trailing slash is another text, so another repository.
  EXPECT_NE(*checkpoint_git_dir("/data", "shop", "/work/shop/"), *checkpoint_git_dir("/data", "shop", "/work/shop"));
  // An id that is not a plain name never becomes a folder.
  for (const char* id : {"", ".", "..", "../x", "a/b", "a\\b"})
    EXPECT_FALSE(checkpoint_git_dir("/data", id, "/w")) << id;
}

TEST_F(GitTest, TheRepositoryOfAMemberOrOfTheProject) {
  fs::path own = dir / "own";
  facts_of(*state).config.lock()->teams[0].agents[0].cwd = own.string();
  auto member = checkpoint_repo(*state, "t", "a");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->work, own);
  EXPECT_EQ(member->git_dir, dir / "checkpoints" / "t" / (folder_hash(own.string()) + ".git"));
  for (const char* who : {"", "nobody"}) {
    auto r = checkpoint_repo(*state, "t", who);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->work, project) << who;
  }
  facts_of(*state).config.lock()->teams[0].agents[0].cwd = "  ";
  EXPECT_EQ(checkpoint_repo(*state, "t", "a")->work, project);
  EXPECT_EQ(error_of(checkpoint_repo(*state, "nope", "")), "Project not found");
}

TEST_F(GitTest, PointsAreTakenOnlyWhenSomethingChanged) {
  // Only excluded content: the first point is an empty commit, and still a point.
  put("node_modules/lib/index.js", "x\n");
  put("debug.log", "x\n");
  put(".molvane/memory.md", "x\n");
  std::string first = point("one");
  ASSERT_EQ(first.size(), 40u);
  EXPECT_EQ(shadow({"ls-tree", "-r", "--name-only", first}), "");
  EXPECT_EQ(read(repo().git_dir / "info" / "attributes"), "* -text -filter -ident -working-tree-encoding\n");
  EXPECT_EQ(read(repo().git_dir / "info" / "exclude"),
            "node_modules/\ntarget/\ndist/\nbuild/\n.next/\n.nuxt/\n.venv/\nvenv/\n__pycache__/\n.gradle/\nPods/\n"
            "DerivedData/\n.DS_Store\n*.log\n.molvane/\n");
  // Nothing changed: the same point again.
  EXPECT_EQ(point("two"), first);
  put("a.txt", "a\r\n");
  std::string second = point("three");
  EXPECT_NE(second, first);
  // Bytes are kept as they are.
  EXPECT_EQ(shadow({"cat-file", "blob", second + ":a.txt"}), "a\r\n");

  auto rows = list_checkpoints(*state, repo(), 300);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, second);
  EXPECT_EQ(rows[0].meta, Json({{"label", "three"}}));
  EXPECT_EQ(rows[1].id, first);
  EXPECT_EQ(rows[0].ts % 1000, 0u);
  EXPECT_EQ(list_checkpoints(*state, repo(), 1).size(), 1u);
  // The project's own .git is never made or touched.
  EXPECT_FALSE(fs::exists(project / ".git"));
}

TEST_F(GitTest, AMissingFolderGivesNoPointAndAProjectWithoutPointsListsNone) {
  EXPECT_TRUE(list_checkpoints(*state, repo(), 300).empty());
  fs::remove_all(project);
  EXPECT_EQ(error_of(take_checkpoint(*state, repo(), Json::object())), "no such folder");
}

// A git killed at its limit or with the desk leaves its lock; whatever stages next goes ahead all the same.
TEST_F(GitTest, ALeftOverIndexLockIsRemovedBeforeStaging) {
  const std::string first = point();
  const runner::RestorePoint turn{repo().git_dir, first};
  struct Case {
    const char* what;
    std::function<bool()> stages;
  };
  std::vector<Case> cases = {
      {"point", [&] { return take_checkpoint(*state, repo(), Json::object()).has_value(); }},
      {"changes",
       [&] { return call(*state, "checkpoint_changes", {{"team", "t"}, {"agent", ""}, {"id", first}}).has_value(); }},
      {"diff",
       [&] {
         return call(*state, "checkpoint_diff", {{"team", "t"}, {"agent", ""}, {"id", first}, {"path", "b.txt"}})
             .has_value();
       }},
      {"turn", [&] { return turn_changes(*state, turn, project).has_value(); }},
  };
  for (const auto& c : cases) {
    put("b.txt", std::string("b ") + c.what + "\n");
    ASSERT_TRUE(write_file_atomic(repo().git_dir / "index.lock", ""));
    EXPECT_TRUE(c.stages()) << c.what;
  }
}

// The points' index cut short or damaged (a crash of the machine after git wrote it) is no reason to
// stop taking points: the next one reads the folder whole and holds what it has.
TEST_F(GitTest, AnIndexGitCannotReadIsBuiltAgainFromTheFolder) {
  put("a.txt", "a\n");
  put("sub/b.txt", "b\n");
  point();
  const fs::path index = repo().git_dir / "index";
  const std::string whole = read_file(index).value_or("");
  ASSERT_GT(whole.size(), 40u);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"header only", whole.substr(0, 12)},
      {"cut in an entry", whole.substr(0, 40)},
      {"zeroed", std::string(whole.size(), '\0')},
      {"its end lost", whole.substr(0, whole.size() - 1)},
  };
  for (const auto& c : cases) {
    put("a.txt", std::string("a ") + c.what + "\n");
    ASSERT_TRUE(write_file_atomic(index, c.bytes));
    auto id = take_checkpoint(*state, repo(), Json{{"label", c.what}});
    ASSERT_TRUE(id) << c.what << ": " << id.error();
    EXPECT_EQ(shadow({"show", *id + ":a.txt"}), std::string("a ") + c.what + "\n") << c.what;
    EXPECT_EQ(shadow({"show", *id + ":sub/b.txt"}), "b\n") << c.what;
    EXPECT_EQ(shadow({"ls-tree", "-r", "--name-only", *id}), "a.txt\nsub/b.txt\n") << c.what;
  }
  // A git that skips the index's hash writes zeros in its place: such an index is read as it is.
  put("a.txt", "a skipped\n");
  point();
  std::string skipped = read_file(index).value_or("");
  ASSERT_GT(skipped.size(), 40u);
  skipped.replace(skipped.size() - 20, 20, std::string(20, '\0'));
  ASSERT_TRUE(write_file_atomic(index, skipped));
  fs::remove(repo().git_dir / "molvane-index-damaged");
  forget_clean_mark(*state, repo());
  point();
  EXPECT_FALSE(fs::exists(repo().git_dir / "molvane-index-damaged")) << "a skipped hash is no damage";
}

// Neither a first point cut off between "init" and its settings nor the folder's own .gitattributes
// (line ends, keyword expansion) changes a byte of what a restore gives back.
TEST_F(GitTest, StoredBytesAreTheFolders) {
  ASSERT_TRUE(molvane::testing::run_test_git(
      project, {"--git-dir=" + repo().git_dir.string(), "--work-tree=" + project.string(), "init", "-q"}));
  fs::remove(repo().git_dir / "info" / "attributes");
  put(".gitattributes", "*.txt text eol=crlf ident\n");
  const std::string bytes = "one\n$Id$\ntwo\r\n";
  put("k.txt", bytes);
  const std::string id = point();
  put("k.txt", "changed\n");
  auto done = call(*state, "checkpoint_restore", {{"team", "t"}, {"agent", ""}, {"id", id}});
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_EQ(read(project / "k.txt"), bytes);
}

TEST_F(GitTest, ThePointIdCheck) {
  std::string id = point();
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string id;
    std::string answer;
  };
  std::vector<Case> cases = {
      {id, "<ok>"},
      {upper, "<ok>"},
      {id.substr(0, 39), "bad point id"},
      {id.substr(0, 39) + "g", "bad point id"},
      {id + "0", "bad point id"},
      {std::string(40, 'a'), "unknown point"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(checkpoint_exists(*state, repo(), c.id)), c.answer) << c.id;
}

TEST(CheckpointRows, WhatALogLineGives) {
  auto row = [](std::string line) { return checkpoint_row(line); };
  EXPECT_EQ(row("abc\x1f"
                "17\x1f{\"label\":\"turn\",\"agent\":\"a\"}")
                ->meta.dump(),
            R"({"label":"turn","agent":"a"})");
  EXPECT_EQ(row("abc\x1f"
                "17\x1f"
                "17")
                ->ts,
            17000u);
  EXPECT_EQ(row("abc\x1f+17\x1fhello there")->meta, Json({{"label", "hello there"}}));
  EXPECT_EQ(row("abc\x1f"
                "1\x1f 5 ")
                ->meta,
            Json(5));
  EXPECT_EQ(row("abc\x1f"
                "1\x1f\"x\"")
                ->meta,
            Json("x"));
  for (const char* bad : {"abc",
                          "abc\x1f"
                          "17",
                          "abc\x1f\x1fs", "abc\x1f-5\x1fs",
                          "abc\x1f"
                          "1a\x1fs",
                          "abc\x1f"
                          "99999999999999999999\x1fs"})
    EXPECT_FALSE(row(bad)) << bad;
}

TEST(Numstat, EntriesAndTheTurnsFileList) {
  std::string text = "3\t1\ta.txt\n-\t-\timg.png\r\nbad line\n2\t0\tname\twith tab\n";
  for (int i = 0; i < 30; ++i) text += fmt::format("1\t1\tf{:02}.txt\n", i);
  auto entries = numstat_entries(text);
  ASSERT_EQ(entries.size(), 33u);
  EXPECT_EQ(entries[1].path, "img.png");
  EXPECT_FALSE(entries[1].counts);
  EXPECT_EQ(entries[2].path, "name\twith tab");
  auto files = changed_files_of(entries);
  EXPECT_EQ(files.count, 33u);
  ASSERT_EQ(files.files.size(), 30u);
  EXPECT_EQ(files.files[0], Json::parse(R"(["a.txt",3,1])"));
  EXPECT_EQ(files.files[1], Json::parse(R"(["img.png",null,null])"));
  // The 31st and later count in the sums all the same; a binary file adds nothing.
  EXPECT_EQ(files.files_sum, Json::parse("[33,35,31]"));
}

// Past its limit the staging git ends and the point fails with "timeout"; the repository's turn is
// given back, so the next point does not wait for it.
TEST_F(GitTest, StagingPastItsLimitFailsWithTimeout) {
  launcher->on_run("git", {}, [&](const RunOptions& o) -> RunResult {
    if (std::find(o.args.begin(), o.args.end(), "add") != o.args.end()) {
      EXPECT_EQ(o.deadline_s, staging_limit_s);
      return molvane::testing::FakeLauncher::failed(RunFailure::timed_out, "ended at its limit");
    }
    // Every other git call still has a limit, a long one.
    EXPECT_EQ(o.deadline_s, long_git_limit_s);
    return PosixLauncher().run(o);
  });
  EXPECT_EQ(error_of(take_checkpoint(*state, repo(), Json::object())), "timeout");
  EXPECT_FALSE(state_of(*state).repos.in_use(repo().git_dir.lexically_normal().string()));
}

// A file that comes or goes while git walks the folder fails that walk; the point reads the folder
// again and is made all the same, and only a folder that never holds still costs it.
TEST_F(GitTest, AWalkThatMetAVanishedFileIsMadeAgain) {
  put("a.txt", "a\n");
  int adds = 0, failing = 1;
  launcher->on_run("git", {}, [&](const RunOptions& o) -> RunResult {
    if (std::find(o.args.begin(), o.args.end(), "add") != o.args.end() && ++adds <= failing) {
      return molvane::testing::FakeLauncher::exited(
          128, "", "error: unable to stat 'swap.tmp': No such file or directory\nfatal: adding files failed\n");
    }
    return PosixLauncher().run(o);
  });
  auto made = take_checkpoint(*state, repo(), Json::object());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(adds, 2);
  adds = 0;
  failing = 100;
  put("b.txt", "b\n");
  EXPECT_FALSE(take_checkpoint(*state, repo(), Json::object()));
  EXPECT_EQ(adds, 5) << "the named staging, then four walks of the whole folder";
}

// The staging limit grows with what there is to store: a big folder's first point is slow, not cut off.
TEST_F(GitTest, TheStagingLimitGrowsWithWhatItStores) {
  constexpr uint64_t bytes = 90ull * 1024 * 1024;  // sparse, under the bound; git never hashes it here
  put("small.txt", "s\n");
  put("data.bin", "");
  fs::resize_file(project / "data.bin", bytes);
  std::vector<uint64_t> limits;
  launcher->on_run("git", {}, [&](const RunOptions& o) -> RunResult {
    if (std::find(o.args.begin(), o.args.end(), "add") != o.args.end()) {
      limits.push_back(o.deadline_s);
      return molvane::testing::FakeLauncher::failed(RunFailure::timed_out, "ended at its limit");
    }
    return PosixLauncher().run(o);
  });
  EXPECT_EQ(error_of(take_checkpoint(*state, repo(), Json::object())), "timeout");
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0], staging_limit_for(bytes + 2));
  EXPECT_GT(limits[0], staging_limit_s + 10);
}

// A later point reads the folder with one `git status`; what it stores is what the whole scan would.
TEST_F(GitTest, LaterPointsAskGitOnceWhenNothingChangedAndStoreWhatChanged) {
  put("a.txt", "a\n");
  put("gone.txt", "g\n");
  put("sub/b.txt", "b\n");
  const std::string first = point();
  auto runs_of = [&](const std::function<void()>& step) {
    const size_t before = launcher->runs().size();
    step();
    return launcher->runs().size() - before;
  };
  std::string again;
  EXPECT_EQ(runs_of([&] { again = point(); }), 1u);
  EXPECT_EQ(again, first);

  struct Step {
    const char* what;
    std::function<void()> change;
    const char* tree;
  };
  const std::vector<Step> steps = {
      {"changed and new files, one gone",
       [&] {
         put("a.txt", "a2\n");
         put("new dir/with space \xc3\xa9.txt", "n\n");
         fs::remove(project / "gone.txt");
       },
       "a.txt\nnew dir/with space \xc3\xa9.txt\nsub/b.txt\n"},
      {"an excluded file only", [&] { put("debug.log", "x\n"); },
       "a.txt\nnew dir/with space \xc3\xa9.txt\nsub/b.txt\n"},
      {"a file turned into a folder",
       [&] {
         fs::remove(project / "a.txt");
         put("a.txt/inner.txt", "i\n");
       },
       "a.txt/inner.txt\nnew dir/with space \xc3\xa9.txt\nsub/b.txt\n"},
  };
  std::string last = first;
  for (const auto& step : steps) {
    step.change();
    const std::string id = point(step.what);
    EXPECT_EQ(shadow({"-c", "core.quotepath=false", "ls-tree", "-r", "--name-only", id}), step.tree) << step.what;
    if (std::string_view(step.what) == "an excluded file only")
      EXPECT_EQ(id, last);
    else
      EXPECT_NE(id, last) << step.what;
    last = id;
  }

  // A file gone between the status and the staging by name: the whole staging takes what is there.
  put("late.txt", "l\n");
  put("sub/b.txt", "b2\n");
  bool removed = false;
  launcher->on_run("git", {}, [&](const RunOptions& o) -> RunResult {
    if (!removed && std::find(o.args.begin(), o.args.end(), "--literal-pathspecs") != o.args.end() &&
        std::find(o.args.begin(), o.args.end(), "add") != o.args.end()) {
      removed = true;
      fs::remove(project / "late.txt");
    }
    return PosixLauncher().run(o);
  });
  const std::string after = point("late");
  EXPECT_TRUE(removed);
  EXPECT_EQ(shadow({"-c", "core.quotepath=false", "ls-tree", "-r", "--name-only", after}),
            "a.txt/inner.txt\nnew dir/with space \xc3\xa9.txt\nsub/b.txt\n");
  EXPECT_EQ(shadow({"cat-file", "blob", after + ":sub/b.txt"}), "b2\n");
}

TEST_F(GitTest, TheGitRunnerCarriesItsOwnSettings) {
  point();
  auto runs = launcher->runs();
  ASSERT_FALSE(runs.empty());
  const auto& args = runs.back().args;
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[0], "--git-dir=" + repo().git_dir.string());
  EXPECT_EQ(args[1], "--work-tree=" + project.string());
  for (const char* setting : {"core.quotepath=false", "gc.auto=0", "commit.gpgsign=false", "core.autocrlf=false"})
    EXPECT_NE(std::find(args.begin(), args.end(), setting), args.end()) << setting;
  std::vector<std::string> env;
  for (const auto& v : runs.back().env) env.push_back(v.name + "=" + v.value.value_or("<removed>"));
  EXPECT_EQ(env, (std::vector<std::string>{"GIT_TERMINAL_PROMPT=0", "GIT_DIR=<removed>", "GIT_WORK_TREE=<removed>",
                                           "GIT_INDEX_FILE=<removed>"}));
}

// A repository's turn holds no lock: another repository's point goes ahead while it is taken, and
// the same repository's point waits for it and then goes ahead.
TEST_F(GitTest, OnePointAtATimeInARepositoryAndOthersGoAhead) {
  fs::path other = dir / "other";
  fs::create_directories(other);
  facts_of(*state).config.lock()->teams[0].agents[0].cwd = other.string();
  auto theirs = checkpoint_repo(*state, "t", "a");
  ASSERT_TRUE(theirs);
  std::optional<CheckpointLock> held;
  held.emplace(*state, repo());
  EXPECT_TRUE(take_checkpoint(*state, *theirs, Json::object()));
  Result<std::string> waited = fail("not yet");
  std::thread waiting([&] { waited = take_checkpoint(*state, repo(), Json::object()); });
  held.reset();
  waiting.join();
  EXPECT_TRUE(waited) << error_of(waited);
}

}  // namespace
}  // namespace molvane::git::testing
