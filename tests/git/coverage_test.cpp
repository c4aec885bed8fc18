// What restore points hold and what they leave out, with real git: files too big to store, folders
// with a repository of their own, what a killed git leaves in the points' folder, a big folder's
// first point made in the background, a restore that puts back only what the owner was shown, and
// the point before a picked attempt's merge.
#include <fmt/format.h>

#include <cstring>
#include <random>

#include "git/checkpoint.hpp"
#include "git/git_fixture.hpp"
#include "git/restore.hpp"
#include "git/state.hpp"

namespace molvane::git::testing {
namespace {

using runner::ThreadKind;

constexpr uint64_t big_bytes = 1536ull * 1024 * 1024;  // 1.5 GB, sparse: nothing reads it unless git hashes it

class CoverageTest : public GitTest {
 protected:
  config::Agent member() { return facts_of(*state).config.lock()->teams[0].agents[0]; }
  config::Team team() { return facts_of(*state).config.lock()->teams[0]; }
  std::optional<runner::RestorePoint> turn_point() { return checkpoint_before_turn(*state, team(), member(), project); }
  void put_big(const std::string& rel) {
    put(rel, "");
    fs::resize_file(project / rel, big_bytes);
  }
  std::vector<std::string> info_texts() {
    std::vector<std::string> out;
    for (auto& e : log_records())
      if (e["kind"] == "info") out.push_back(e["text"].get<std::string>());
    return out;
  }
  // Every file git left part way in the points' own folder, and the folder's whole size.
  std::vector<std::string> temporaries() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(repo().git_dir, ec))
      if (e.path().filename().string().starts_with("tmp_") || e.path().filename() == "index.lock")
        out.push_back(e.path().lexically_relative(repo().git_dir).string());
    return out;
  }
  uint64_t stored_bytes() {
    uint64_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(repo().git_dir, ec))
      if (e.is_regular_file(ec)) n += e.file_size(ec);
    return n;
  }
  Result<Json> restore(const std::string& id, std::optional<Json> listed = std::nullopt) {
    Json args{{"team", "t"}, {"agent", ""}, {"id", id}};
    if (listed) args["listed"] = *listed;
    return call(*state, "checkpoint_restore", args);
  }
  Json changes(const std::string& id) {
    auto r = call(*state, "checkpoint_changes", {{"team", "t"}, {"agent", ""}, {"id", id}});
    EXPECT_TRUE(r) << error_of(r);
    return r ? *r : Json();
  }
  void nested_repo(const std::string& rel, bool with_commit) {
    fs::create_directories(project / rel);
    ASSERT_TRUE(molvane::testing::run_test_git(project / rel, {"init", "-q"}));
    put(rel + "/inside.txt", "inside\n");
    if (!with_commit) return;
    ASSERT_TRUE(molvane::testing::run_test_git(project / rel, {"add", "-A"}));
    ASSERT_TRUE(molvane::testing::run_test_git(
        project / rel, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "own"}));
  }
};

// A 1.5 GB file never reaches git: the point is taken at once, names it as left out, the owner hears
// of it once, and nothing of it is stored.
TEST_F(CoverageTest, AFileOverTheBoundIsLeftOutNamedAndToldOnce) {
  put("small.txt", "small\n");
  put_big("disk.img");
  auto first = turn_point();
  ASSERT_TRUE(first);
  EXPECT_EQ(shadow({"ls-tree", "-r", "--name-only", first->commit}), "small.txt\n");
  auto rows = list_checkpoints(*state, repo(), 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].meta["left_out"], Json::parse(R"(["disk.img"])"));
  EXPECT_TRUE(temporaries().empty());
  EXPECT_LT(stored_bytes(), 4u * 1024 * 1024);

  put("small.txt", "changed\n");
  auto second = turn_point();
  ASSERT_TRUE(second);
  EXPECT_NE(second->commit, first->commit);
  auto told = info_texts();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0],
            "Restore points leave these out, and a restore leaves them as they are: disk.img (files over 100 MB and "
            "folders with a Git repository of their own)");
  // The changes since a point and a file's difference never stage it either.
  EXPECT_EQ(changes(first->commit), Json::parse(R"([["M","small.txt"]])"));
  EXPECT_EQ(
      *call(*state, "checkpoint_diff", {{"team", "t"}, {"agent", ""}, {"id", first->commit}, {"path", "disk.img"}}),
      "");
}

// A file stored while small and grown past the bound since: later points drop it, nothing lists it as
// changed, and a restore to the old point leaves the big file as it is and says so.
TEST_F(CoverageTest, AFileThatGrewPastTheBoundIsNeitherListedNorWrittenOver) {
  put("data.bin", "small once\n");
  put("a.txt", "a\n");
  const std::string old = point();
  put_big("data.bin");
  put("a.txt", "b\n");
  const std::string now = point();
  EXPECT_EQ(shadow({"ls-tree", "-r", "--name-only", now}), "a.txt\n");
  EXPECT_EQ(changes(old), Json::parse(R"([["M","a.txt"]])"));
  auto done = restore(old);
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_EQ((*done)["files"], Json::parse(R"([["M","a.txt"]])"));
  EXPECT_EQ((*done)["not_covered"], Json::parse(R"(["data.bin"])"));
  EXPECT_EQ(read(project / "a.txt"), "a\n");
  EXPECT_EQ(fs::file_size(project / "data.bin"), big_bytes);
}

// Whatever git leaves when it is killed (its index lock, a temporary pack, loose temporary objects)
// is removed before the next staging and after a staging that fails; a link is never followed.
TEST_F(CoverageTest, WhatAKilledGitLeftIsRemoved) {
  put("a.txt", "a\n");
  point();
  const fs::path outside = dir / "outside-tmp_keep";
  ASSERT_TRUE(write_file_atomic(outside, "not git's\n"));
  auto plant = [&] {
    fs::create_directories(repo().git_dir / "objects" / "ab");
    ASSERT_TRUE(write_file_atomic(repo().git_dir / "index.lock", ""));
    ASSERT_TRUE(write_file_atomic(repo().git_dir / "objects" / "pack" / "tmp_pack_x1", std::string(1 << 20, 'p')));
    ASSERT_TRUE(write_file_atomic(repo().git_dir / "objects" / "ab" / "tmp_obj_x2", "o"));
    std::error_code ec;
    fs::create_symlink(outside, repo().git_dir / "objects" / "pack" / "tmp_link", ec);
  };
  plant();
  put("a.txt", "b\n");
  ASSERT_TRUE(take_checkpoint(*state, repo(), Json::object()));
  EXPECT_EQ(temporaries(), std::vector<std::string>{"objects/pack/tmp_link"});
  EXPECT_EQ(read(outside), "not git's\n");

  // A staging ended at its limit: what it wrote part way goes at once, and the turn says why it has no point.
  fs::remove(repo().git_dir / "objects" / "pack" / "tmp_link");
  launcher->on_run("git", {}, [&](const RunOptions& o) -> RunResult {
    if (std::find(o.args.begin(), o.args.end(), "add") != o.args.end()) {
      plant();
      return molvane::testing::FakeLauncher::failed(RunFailure::timed_out, "ended at its limit");
    }
    return PosixLauncher().run(o);
  });
  put("a.txt", "c\n");
  EXPECT_FALSE(turn_point());
  EXPECT_EQ(temporaries(), std::vector<std::string>{"objects/pack/tmp_link"});
  EXPECT_EQ(info_texts(), std::vector<std::string>{"This turn runs without a restore point: timeout"});
  EXPECT_EQ(read(outside), "not git's\n");
}

// Folders holding a repository of their own (one without a commit would fail every staging, one with
// commits would be stored as a bare link): left out and named, never listed as changed or restored.
TEST_F(CoverageTest, FoldersWithARepositoryOfTheirOwnAreNeverReportedRestored) {
  put("a.txt", "a\n");
  nested_repo("nested2", false);
  nested_repo("lib/nested3", true);
  // A point of an older desk, which stored the repository with commits as a link to its commit.
  auto own_head = molvane::testing::run_test_git(project / "lib/nested3", {"rev-parse", "HEAD"});
  ASSERT_TRUE(own_head);
  const std::string sha(trim(own_head->stdout));
  auto turn = turn_point();
  ASSERT_TRUE(turn) << join(info_texts(), " | ");
  EXPECT_EQ(shadow({"ls-tree", "-r", "--name-only", turn->commit}), "a.txt\n");
  EXPECT_EQ(list_checkpoints(*state, repo(), 1)[0].meta["nested"], Json::parse(R"(["lib/nested3","nested2"])"));
  auto told = info_texts();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("lib/nested3/, nested2/"), std::string::npos) << told[0];

  ASSERT_NE(shadow({"update-index", "--add", "--cacheinfo", "160000," + sha + ",lib/nested3"}), "<failed>");
  ASSERT_NE(shadow({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "{\"label\":\"old\"}"}),
            "<failed>");
  const std::string old = std::string(trim(shadow({"rev-parse", "HEAD"})));

  put("nested2/inside.txt", "changed inside\n");
  put("lib/nested3/inside.txt", "changed inside\n");
  put("a.txt", "b\n");
  EXPECT_EQ(changes(old), Json::parse(R"([["M","a.txt"]])"));
  EXPECT_EQ(changes(turn->commit), Json::parse(R"([["M","a.txt"]])"));
  for (const std::string& id : {old, turn->commit}) {
    auto done = restore(id);
    ASSERT_TRUE(done) << error_of(done);
    EXPECT_EQ((*done)["files"], Json::parse(R"([["M","a.txt"]])")) << id;
    EXPECT_EQ((*done)["not_covered"], Json::parse(R"(["lib/nested3/","nested2/"])"));
    EXPECT_EQ(read(project / "a.txt"), "a\n");
    EXPECT_EQ(read(project / "nested2/inside.txt"), "changed inside\n");
    EXPECT_EQ(read(project / "lib/nested3/inside.txt"), "changed inside\n");
    EXPECT_TRUE(fs::is_directory(project / "lib/nested3/.git"));
    put("a.txt", "b\n");
  }
}

// The confirmation lists the changes once: only those are put back, and what changed while it was open
// is left as it is and named.
TEST_F(CoverageTest, ARestorePutsBackWhatWasListedAndNamesWhatChangedSince) {
  put("a.txt", "a\n");
  put("c.txt", "c\n");
  const std::string id = point();
  put("a.txt", "changed\n");
  put("b.txt", "new\n");
  const Json listed = changes(id);
  ASSERT_EQ(listed, Json::parse(R"([["M","a.txt"],["A","b.txt"]])"));
  // A member's changes after the list was shown.
  put("c.txt", "member's\n");
  put("d.txt", "member's\n");

  auto done = restore(id, listed);
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_EQ((*done)["files"], Json::parse(R"([["M","a.txt"],["D","b.txt"]])"));
  EXPECT_EQ((*done)["since"], Json::parse(R"([["M","c.txt"],["A","d.txt"]])"));
  EXPECT_EQ(read(project / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(project / "b.txt"));
  EXPECT_EQ(read(project / "c.txt"), "member's\n");
  EXPECT_EQ(read(project / "d.txt"), "member's\n");
  EXPECT_EQ(log_records().back()["data"]["since"], 2);
  // The point after the restore holds the folder as it is: the member's changes are no change now.
  auto rows = list_checkpoints(*state, repo(), 1);
  EXPECT_EQ(shadow({"show", rows[0].id + ":c.txt"}), "member's\n");
  EXPECT_EQ(changes(rows[0].id), Json::array());
  // A list that does not read is refused before anything changes.
  EXPECT_EQ(error_of(restore(id, Json::parse(R"([["M"]])"))), "bad list");
  EXPECT_EQ(error_of(restore(id, Json("a.txt"))), "bad list");
}

// A picked attempt's merge has a point of the project folder before it to go back to.
TEST_F(CoverageTest, APointBeforeAWriteUnlessTheProjectKeepsNone) {
  put("a.txt", "a\n");
  const Json meta{{"label", "before-merge"}, {"task", 3}, {"name", "Bob-t3-1"}};
  auto taken = point_before_write(*state, "t", meta);
  ASSERT_TRUE(taken) << error_of(taken);
  ASSERT_TRUE(*taken);
  auto rows = list_checkpoints(*state, repo(), 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, **taken);
  EXPECT_EQ(rows[0].meta, meta);
  facts_of(*state).config.lock()->teams[0].checkpoints = false;
  auto none = point_before_write(*state, "t", meta);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*point_before_write(*state, "nope", meta));
}

// 10,000 files of 1 GB and a 1.5 GB file: the first point is made off the turn's path, in parts with
// their own limits; meanwhile turns run without one and say why, the folder's commands refuse at once,
// and once it is made the owner hears of it and a later point is quick. Slow: git stores 1 GB.
TEST_F(CoverageTest, SlowAFirstPointOfABigFolderIsMadeInTheBackground) {
  // Each file its own 100 KB: a random 4 KB block over and over, so git hashes all of it but
  // compresses it quickly.
  std::mt19937_64 random(7);
  std::string block(4 * 1024, '\0'), bytes;
  for (int i = 0; i < 10'000; ++i) {
    for (size_t at = 0; at + 8 <= block.size(); at += 8) {
      uint64_t r = random();
      std::memcpy(block.data() + at, &r, 8);
    }
    bytes.clear();
    while (bytes.size() < 100 * 1024) bytes += block;
    put(fmt::format("d{:02}/f{:05}.bin", i / 200, i), bytes);
  }
  put_big("disk.img");

  EXPECT_FALSE(turn_point());
  EXPECT_EQ(spawned_count(ThreadKind::first_point), 1u);
  const std::string making = "The folder's first restore point is still being made: a big folder takes a while";
  EXPECT_EQ(info_texts(), std::vector<std::string>{"This turn runs without a restore point: " + making});
  EXPECT_FALSE(turn_point());
  EXPECT_EQ(spawned_count(ThreadKind::first_point), 1u);
  EXPECT_EQ(error_of(call(*state, "checkpoint_changes", {{"team", "t"}, {"agent", ""}, {"id", std::string(40, 'a')}})),
            making);
  EXPECT_EQ(error_of(restore(std::string(40, 'a'))), making);

  run_spawned(ThreadKind::first_point);
  auto rows = list_checkpoints(*state, repo(), 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].meta["label"], "first");
  EXPECT_EQ(rows[0].meta["left_out"], Json::parse(R"(["disk.img"])"));
  EXPECT_EQ(shadow({"ls-files"}).size(), 10'000u * std::string("d00/f00000.bin\n").size());
  auto told = info_texts();
  ASSERT_EQ(told.size(), 4u);
  EXPECT_EQ(told[2], "The folder's first restore point is made");
  EXPECT_TRUE(told[3].starts_with("Restore points leave these out")) << told[3];
  EXPECT_TRUE(temporaries().empty());

  // A later point stages only what changed, within the turn's short limit.
  put("d00/f00000.bin", "changed\n");
  auto later = turn_point();
  ASSERT_TRUE(later) << join(info_texts(), " | ");
  EXPECT_EQ(changes(rows[0].id), Json::parse(R"([["M","d00/f00000.bin"]])"));
  EXPECT_EQ(info_texts().size(), 4u);
}

// A stop of the desk ends a background first point between its parts; the next start makes it again.
TEST_F(CoverageTest, AStoppedFirstPointLeavesNoPointAndIsMadeAgain) {
  for (int i = 0; i < 3; ++i) put(fmt::format("f{}.bin", i), std::string(60 * 1024 * 1024, static_cast<char>('a' + i)));
  EXPECT_FALSE(turn_point());
  std::stop_source stop;
  stop.request_stop();
  make_first_point(*state, repo(), "t", member(), stop.get_token());
  EXPECT_TRUE(list_checkpoints(*state, repo(), 10).empty());
  EXPECT_FALSE(state_of(*state).repos.in_use(repo().git_dir.lexically_normal().string()));
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(info_texts().size(), 1u);
  // The spawned one, run now, is not stopped.
  run_spawned(ThreadKind::first_point);
  EXPECT_EQ(list_checkpoints(*state, repo(), 10).size(), 1u);
}

}  // namespace
}  // namespace molvane::git::testing
