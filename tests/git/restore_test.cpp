// The restore-point commands as the page calls them, with real git: the list, what changed since a
// point, one file's difference, and putting the folder back.
#include "git/restore.hpp"

#include <cstdlib>

#include "git/git_fixture.hpp"
#include "runner/state.hpp"

namespace molvane::git::testing {
namespace {

class RestoreTest : public GitTest {
 protected:
  Result<Json> restore(const std::string& id, const std::string& agent = "") {
    return call(*state, "checkpoint_restore", {{"team", "t"}, {"agent", agent}, {"id", id}});
  }
  static void put_outside(const fs::path& p, std::string_view bytes) { ASSERT_TRUE(write_file_atomic(p, bytes)); }
  std::vector<Json> infos() {
    std::vector<Json> out;
    for (auto& e : log_records())
      if (e["kind"] == "info") out.push_back(e);
    return out;
  }
};

TEST_F(RestoreTest, TheListNewestFirstAndARestoreThatDeletesANewFile) {
  put("keep.txt", "keep\n");
  std::string turn = *take_checkpoint(*state, repo(), Json({{"label", "turn"}, {"agent", "a"}, {"name", "A"}}));
  put("new.txt", "new\n");
  auto list = call(*state, "checkpoint_list", {{"team", "t"}, {"agent", ""}});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], turn);
  EXPECT_EQ((*list)[0]["meta"].dump(), R"({"label":"turn","agent":"a","name":"A"})");
  EXPECT_TRUE((*list)[0]["ts"].is_number_unsigned());

  EXPECT_EQ(*call(*state, "checkpoint_changes", {{"team", "t"}, {"agent", ""}, {"id", turn}}),
            Json::parse(R"([["A","new.txt"]])"));
  auto done = restore(turn);
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_EQ((*done)["files"], Json::parse(R"([["D","new.txt"]])"));
  EXPECT_FALSE(fs::exists(project / "new.txt"));
  EXPECT_EQ(read(project / "keep.txt"), "keep\n");
  ASSERT_EQ(infos().size(), 1u);
  EXPECT_EQ(infos()[0]["text"], "Project folder taken back to an earlier point (1 files changed back)");
  EXPECT_EQ(infos()[0]["agent"], "");
  EXPECT_EQ(infos()[0]["data"].dump(), Json({{"restore", turn}, {"before", (*done)["before"]}, {"files", 1}}).dump());

  // The safety point holds new.txt, so the restore is undone by restoring it.
  auto rows = list_checkpoints(*state, repo(), 300);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].meta.dump(), Json({{"label", "restore"}, {"of", turn}}).dump());
  EXPECT_EQ(rows[1].id, (*done)["before"]);
  EXPECT_EQ(rows[1].meta.dump(), Json({{"label", "before-restore"}, {"of", turn}}).dump());
  ASSERT_TRUE(restore(rows[1].id));
  EXPECT_EQ(read(project / "new.txt"), "new\n");
}

// The list is read as git writes it: a point whose subject is huge is listed with its first part,
// and a git that writes without end fails the list once the rows it can hold are past, rather than
// fill the desk's memory (eight lists at once would otherwise hold eight times git's output).
TEST_F(RestoreTest, TheListHoldsOnlyItsRowsWhateverGitWrites) {
  put("a.txt", "a\n");
  const std::string first = point("first");
  const fs::path message = project.parent_path() / "message.txt";
  ASSERT_TRUE(write_file_atomic(message, std::string(1 << 20, 'm')));
  const std::string big(trim(shadow({"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-F", message.string()})));
  ASSERT_EQ(big.size(), 40u) << big;
  ASSERT_NE(shadow({"update-ref", "HEAD", big}), "<failed>");
  auto rows = read_checkpoints(*state, repo(), 300);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, big);
  // The line is cut at the row's bound, its id and time included.
  const std::string label = (*rows)[0].meta["label"].get<std::string>();
  EXPECT_EQ(label, std::string(point_row_bytes - 42 - std::to_string((*rows)[0].ts / 1000).size(), 'm'));
  EXPECT_EQ((*rows)[1].id, first);

  // A git that writes for ever.
  const fs::path bin = project.parent_path() / "endless-bin";
  ASSERT_TRUE(write_file_atomic(bin / "git", "#!/bin/sh\nexec yes\n"));
  fs::permissions(bin / "git", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  auto endless = call(*state, "checkpoint_list", {{"team", "t"}, {"agent", ""}});
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(endless);
  EXPECT_NE(error_of(endless).find("git wrote more than"), std::string::npos) << error_of(endless);
}

TEST_F(RestoreTest, ChangedDeletedAndBinaryFilesComeBackAndExcludedOnesStay) {
  const std::string bytes("\x89PNG\0\xff\xfe\r\n", 9);
  put("changed.txt", "before\n");
  put("gone.txt", "gone\n");
  put("pic.bin", bytes);
  std::string id = point();
  put("changed.txt", "after\n");
  fs::remove(project / "gone.txt");
  put("pic.bin", "text now\n");
  put("node_modules/dep.js", "dep\n");
  put("build.log", "log\n");
  auto done = restore(id);
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_EQ((*done)["files"], Json::parse(R"([["M","changed.txt"],["A","gone.txt"],["M","pic.bin"]])"));
  EXPECT_EQ(read(project / "changed.txt"), "before\n");
  EXPECT_EQ(read(project / "gone.txt"), "gone\n");
  EXPECT_EQ(read(project / "pic.bin"), bytes);
  EXPECT_EQ(read(project / "node_modules/dep.js"), "dep\n");
  EXPECT_EQ(read(project / "build.log"), "log\n");
}

// A point can hold a file the folder's own ignore rules now keep out of every point: what the owner has
// there since is kept in the safety point before the restore writes over it, and an ignored or excluded
// folder in the way of a stored file is never deleted (the restore is refused and nothing changes).
TEST_F(RestoreTest, IgnoredFilesInTheWayAreKeptOrTheRestoreIsRefused) {
  put(".env", "OLD=1\n");
  fs::create_directories(project / "sub");
  put("sub/f.txt", "inside\n");
  put("node_modules", "a file then\n");
  std::string id = point();
  // Since then: .env and sub are ignored, the owner's .env is new, sub a link out, node_modules a folder.
  put(".gitignore", ".env\nsub\n");
  fs::remove_all(project / "sub");
  fs::remove(project / "node_modules");
  point();
  put(".env", "NEW=2\n");
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  put_outside(outside / "f.txt", "outside\n");
  fs::create_directory_symlink(outside, project / "sub");
  put("node_modules/dep/index.js", "dep\n");

  EXPECT_EQ(error_of(restore(id)),
            "The point holds a file node_modules where the folder now has a folder of files no point keeps. Move "
            "that folder away first, then try again.");
  EXPECT_EQ(read(project / "node_modules/dep/index.js"), "dep\n");
  EXPECT_EQ(read(project / ".env"), "NEW=2\n");
  EXPECT_EQ(read(outside / "f.txt"), "outside\n");
  EXPECT_TRUE(fs::is_symlink(project / "sub"));

  // Without the folder in the way the restore goes ahead, and the safety point gives the owner's back.
  fs::remove_all(project / "node_modules");
  auto done = restore(id);
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_EQ(read(project / ".env"), "OLD=1\n");
  EXPECT_EQ(read(project / "sub/f.txt"), "inside\n");
  EXPECT_FALSE(fs::is_symlink(project / "sub"));
  EXPECT_EQ(read(outside / "f.txt"), "outside\n");
  ASSERT_TRUE(restore((*done)["before"]));
  EXPECT_EQ(read(project / ".env"), "NEW=2\n");
  EXPECT_TRUE(fs::is_symlink(project / "sub"));
  EXPECT_EQ(read(outside / "f.txt"), "outside\n");
}

// The desk stopped between the safety point and the restored state: the next start finishes the restore.
TEST_F(RestoreTest, ARestoreCutPartWayIsFinishedAtTheNextStart) {
  put("a.txt", "a\n");
  put("b.txt", "b\n");
  const std::string id = point();
  put("a.txt", "changed\n");
  fs::remove(project / "b.txt");
  put("new.txt", "new\n");
  // What such a stop leaves: the safety point, the note, git's lock and a folder part way back.
  const Json meta = {{"label", "restore"}, {"of", id}};
  const std::string before = *take_checkpoint(*state, repo(), Json{{"label", "before-restore"}, {"of", id}});
  ASSERT_TRUE(
      write_file_atomic(cut_restore_note(repo()),
                        Json({{"work", project.string()}, {"of", id}, {"before", before}, {"meta", meta}}).dump()));
  ASSERT_TRUE(write_file_atomic(repo().git_dir / "index.lock", ""));
  put("a.txt", "a\n");

  finish_cut_restores(*state);
  EXPECT_EQ(read(project / "a.txt"), "a\n");
  EXPECT_EQ(read(project / "b.txt"), "b\n");
  EXPECT_FALSE(fs::exists(project / "new.txt"));
  EXPECT_FALSE(fs::exists(cut_restore_note(repo())));
  auto rows = list_checkpoints(*state, repo(), 300);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].meta.dump(), meta.dump());
  EXPECT_EQ(rows[1].id, before);
  finish_cut_restores(*state);
  EXPECT_EQ(list_checkpoints(*state, repo(), 300).size(), 3u);
}

// The desk stopped after the restored state's point but before its note went: the restore is done,
// and what the owner changed before the next start stays.
TEST_F(RestoreTest, ARestoreDoneBeforeTheStopIsNotDoneAgain) {
  put("a.txt", "a\n");
  const std::string id = point();
  put("a.txt", "changed\n");
  auto done = restore(id);
  ASSERT_TRUE(done) << error_of(done);
  ASSERT_EQ(read(project / "a.txt"), "a\n");
  const size_t points = list_checkpoints(*state, repo(), 300).size();
  const Json meta = list_checkpoints(*state, repo(), 1).at(0).meta;
  ASSERT_TRUE(write_file_atomic(
      cut_restore_note(repo()),
      Json({{"work", project.string()}, {"of", id}, {"tree", id}, {"before", (*done)["before"]}, {"meta", meta}})
          .dump()));
  put("a.txt", "edited while the desk was down\n");
  put("new.txt", "new\n");

  finish_cut_restores(*state);
  EXPECT_EQ(read(project / "a.txt"), "edited while the desk was down\n");
  EXPECT_EQ(read(project / "new.txt"), "new\n");
  EXPECT_FALSE(fs::exists(cut_restore_note(repo())));
  EXPECT_EQ(list_checkpoints(*state, repo(), 300).size(), points) << "no second restored state";
}

TEST_F(RestoreTest, RestoringTheNewestPointOfAnUnchangedFolderChangesNothing) {
  put("a.txt", "a\n");
  std::string id = point();
  auto done = restore(id);
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_EQ(*done, Json({{"before", id}, {"files", Json::array()}}));
  EXPECT_EQ(list_checkpoints(*state, repo(), 300).size(), 1u);
  ASSERT_EQ(infos().size(), 1u);
  EXPECT_EQ(infos()[0]["text"], "Project folder taken back to an earlier point (0 files changed back)");
}

TEST_F(RestoreTest, NothingIsRestoredWhileTheTeamWorks) {
  std::string id = point();
  put("new.txt", "new\n");
  (*runner::state_of(*state).runs.lock())["t/a"].running = true;
  EXPECT_EQ(error_of(restore(id)), "The team is working. Pause the team first, then try again.");
  EXPECT_EQ(read(project / "new.txt"), "new\n");
  EXPECT_EQ(list_checkpoints(*state, repo(), 300).size(), 1u);
}

TEST_F(RestoreTest, WhatTheCommandsRefuse) {
  std::string id = point();
  const Json diff_of_dash = {{"team", "t"}, {"agent", ""}, {"id", id}, {"path", "-x"}};
  const auto before = launcher->runs().size();
  EXPECT_EQ(error_of(call(*state, "checkpoint_diff", diff_of_dash)), "bad path");
  // Only the id was checked: nothing was staged.
  auto runs = launcher->runs();
  for (size_t i = before; i < runs.size(); ++i)
    EXPECT_EQ(std::find(runs[i].args.begin(), runs[i].args.end(), "add"), runs[i].args.end());

  struct Case {
    std::string command;
    Json args;
    std::string answer;
  };
  const std::string short_id = id.substr(0, 39);
  std::vector<Case> cases = {
      {"checkpoint_restore", {{"team", "t"}, {"agent", ""}, {"id", short_id}}, "bad point id"},
      {"checkpoint_changes", {{"team", "t"}, {"agent", ""}, {"id", short_id}}, "bad point id"},
      {"checkpoint_diff", {{"team", "t"}, {"agent", ""}, {"id", short_id}, {"path", "a"}}, "bad point id"},
      {"checkpoint_changes", {{"team", "t"}, {"agent", ""}, {"id", std::string(40, 'b')}}, "unknown point"},
      {"checkpoint_changes", {{"team", "nope"}, {"agent", ""}, {"id", id}}, "Project not found"},
      {"checkpoint_restore", {{"team", "nope"}, {"agent", ""}, {"id", id}}, "Project not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(call(*state, c.command, c.args)), c.answer) << c.command;
  EXPECT_EQ(*call(*state, "checkpoint_list", {{"team", "nope"}, {"agent", ""}}), Json::array());
}

TEST_F(RestoreTest, OneFilesDifferenceIsCutAtTwoHundredThousandCharacters) {
  put("small.txt", "one\n");
  put("big.txt", "");
  std::string id = point();
  put("small.txt", "two\n");
  auto diff = call(*state, "checkpoint_diff", {{"team", "t"}, {"agent", ""}, {"id", id}, {"path", "small.txt"}});
  ASSERT_TRUE(diff) << error_of(diff);
  EXPECT_NE(diff->get<std::string>().find("-one\n+two\n"), std::string::npos);
  EXPECT_EQ(*call(*state, "checkpoint_diff", {{"team", "t"}, {"agent", ""}, {"id", id}, {"path", "big.txt"}}), "");
  put("big.txt", std::string(300'000, 'x') + "\n");
  auto big = call(*state, "checkpoint_diff", {{"team", "t"}, {"agent", ""}, {"id", id}, {"path", "big.txt"}});
  ASSERT_TRUE(big);
  EXPECT_EQ(char_count(big->get<std::string>()), 200'001u);
  EXPECT_TRUE(big->get<std::string>().ends_with("…"));
}

TEST(NameStatus, PairsOfALine) {
  auto pairs = name_status_entries("A\tnew.txt\nM\tdir/a b.txt\r\nD100\tgone\nno tab\n");
  EXPECT_EQ(pairs_to_json(pairs), Json::parse(R"([["A","new.txt"],["M","dir/a b.txt"],["D","gone"]])"));
}

}  // namespace
}  // namespace molvane::git::testing
