// Restoring a code copy with real git: the names a copy may not write, the history, branch, remote
// and index as they were, the left-out files, executables, git missing, and the destination rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "space/code.hpp"
#include "support/app_fixture.hpp"
#include "support/git_run.hpp"

using namespace molvane;
using space::CodeCopy;
using space::CodeHistory;
namespace fs = std::filesystem;

namespace {

class RestoreCode : public ::testing::Test {
 protected:
  void SetUp() override {
    apply_lang("en");
    dir = app::testing::make_temp_dir("molvane-restore");
    git_path = build_tool_path(std::getenv("PATH") ? std::getenv("PATH") : "", {});
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string git(const fs::path& folder, const std::vector<std::string>& args) {
    auto r = molvane::testing::run_test_git(folder, args);
    EXPECT_TRUE(r && r->exit_code == 0) << join(args, " ") << ": " << (r ? r->stderr : r.error().message);
    return r ? r->stdout : "";
  }
  // A repository on branch "dev" with two commits, a remote, and its bundle.
  std::string make_history(const fs::path& repo) {
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "dev"});
    EXPECT_TRUE(write_file_atomic(repo / "a.txt", "one\n"));
    EXPECT_TRUE(write_file_atomic(repo / "big.bin", "large\n"));
    EXPECT_TRUE(write_file_atomic(repo / "*", "star\n"));
    EXPECT_TRUE(write_file_atomic(repo / "run.sh", "#!/bin/sh\n"));
    ::chmod((repo / "run.sh").c_str(), 0755);
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "first"});
    EXPECT_TRUE(write_file_atomic(repo / "a.txt", "two\n"));
    git(repo, {"commit", "-q", "-am", "second"});
    git(repo, {"remote", "add", "origin", "https://example.invalid/team.git"});
    git(repo, {"bundle", "create", (dir / "h.bundle").string(), "--all"});
    return read_file(dir / "h.bundle").value_or("");
  }
  // Everything in `repo` committed as "first", and the bundle of its history.
  std::string commit_and_bundle(const fs::path& repo) {
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "first"});
    git(repo, {"bundle", "create", (dir / "h.bundle").string(), "--all"});
    return read_file(dir / "h.bundle").value_or("");
  }
  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(folder)) {
      const std::string rel = e.path().lexically_relative(folder).generic_string();
      if (!rel.starts_with(".git/") && rel != ".git") out.push_back(rel);
    }
    std::ranges::sort(out);
    return out;
  }

  fs::path dir;
  std::string git_path;
};

TEST_F(RestoreCode, NamesACopyMayNotWriteAreSkipped) {
  CodeCopy copy;
  copy.header = Json::object();
  for (const char* bad : {"../x", ".git/config", "src/.git/x", "con.txt", "src/Com1.h", "LPT9", "a//b", "/abs", "c:x",
                          "a\\b", "end.", "end ", "why?.txt", "", "tab\tname"})
    copy.files.push_back({bad, "no"});
  for (const char* good : {"console.txt", "COM10", "src/ok.txt", ".molvane/x.json"})
    copy.files.push_back({good, "yes"});
  const fs::path dest = dir / "p" / "out";
  auto r = space::restore_code_copy(git_path, copy, dest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->git, CodeHistory::none);
  EXPECT_EQ(r->files, 4u);
  ASSERT_EQ(r->skipped.size(), 15u);
  EXPECT_EQ(r->skipped[0], "../x");
  EXPECT_EQ(names(dest),
            (std::vector<std::string>{".molvane", ".molvane/x.json", "COM10", "console.txt", "src", "src/ok.txt"}));
  EXPECT_FALSE(fs::exists(dir / "p" / "x"));
  EXPECT_FALSE(fs::exists(dest / ".git"));
  // Nothing of the work folder stays beside it.
  EXPECT_EQ(names(dir / "p"), (std::vector<std::string>{"out", "out/.molvane", "out/.molvane/x.json", "out/COM10",
                                                        "out/console.txt", "out/src", "out/src/ok.txt"}));
}

TEST_F(RestoreCode, HistoryBranchOriginAndIndexComeBack) {
  const fs::path repo = dir / "repo";
  CodeCopy copy;
  copy.bundle = make_history(repo);
  // At backup, a.txt had an edit not committed; big.bin and "*" were left out of the copy.
  copy.header = {{"branch", "dev"},
                 {"origin", "https://example.invalid/team.git"},
                 {"left_out", {"big.bin", "*", "../a.txt", 7}},
                 {"exec", Json::array()}};
  copy.files = {{"a.txt", "edited\n"}, {"run.sh", "#!/bin/sh\n"}};
  const fs::path dest = dir / "back";
  auto r = space::restore_code_copy(git_path, copy, dest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->git, CodeHistory::restored);
  EXPECT_EQ(r->files, 2u);
  EXPECT_TRUE(r->skipped.empty());
  EXPECT_FALSE(r->history_note);
  EXPECT_EQ(git(dest, {"log", "--format=%H %s"}), git(repo, {"log", "--format=%H %s"}));
  EXPECT_EQ(trim(git(dest, {"symbolic-ref", "HEAD"})), "refs/heads/dev");
  EXPECT_EQ(trim(git(dest, {"remote", "get-url", "origin"})), "https://example.invalid/team.git");
  EXPECT_EQ(read_file(dest / "big.bin").value_or(""), "large\n");
  // The "*" named only the file of that name: the edit not committed stays the only change.
  EXPECT_EQ(read_file(dest / "*").value_or(""), "star\n");
  EXPECT_EQ(git(dest, {"status", "--porcelain"}), " M a.txt\n");
  struct stat st{};
  ASSERT_EQ(::stat((dest / "run.sh").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

// A left-out entry that names a folder (or nothing tracked) checks nothing out: the copy's edits in
// that folder stay, and a long list takes one look, not one git run per entry.
TEST_F(RestoreCode, LeftOutFoldersCheckNothingOut) {
  const fs::path repo = dir / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  ASSERT_TRUE(write_file_atomic(repo / "src" / "lib.txt", "one\n"));
  ASSERT_TRUE(write_file_atomic(repo / "src" / "big.bin", "large\n"));
  CodeCopy copy;
  copy.bundle = commit_and_bundle(repo);
  Json left_out = {"src", "src/", "src/big.bin", "src/big.bin"};
  for (int i = 0; i < 3000; ++i) left_out.push_back("none/" + std::to_string(i));
  copy.header = {{"branch", "main"}, {"left_out", left_out}};
  copy.files = {{"src/lib.txt", "edited\n"}};
  const fs::path dest = dir / "back";
  const auto began = std::chrono::steady_clock::now();
  auto r = space::restore_code_copy(git_path, copy, dest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(read_file(dest / "src" / "lib.txt").value_or(""), "edited\n");
  EXPECT_EQ(read_file(dest / "src" / "big.bin").value_or(""), "large\n");
  EXPECT_EQ(git(dest, {"status", "--porcelain"}), " M src/lib.txt\n");
}

// A settings folder that the history keeps as a link out of the project is not made: the desk would
// write the project's settings through it.
TEST_F(RestoreCode, ASettingsFolderLinkIsNotCheckedOut) {
  const fs::path repo = dir / "repo";
  fs::create_directories(repo);
  fs::create_directories(dir / "elsewhere");
  git(repo, {"init", "-q", "-b", "main"});
  fs::create_directory_symlink(dir / "elsewhere", repo / ".molvane");
  fs::create_symlink("a.txt", repo / "to-a");
  ASSERT_TRUE(write_file_atomic(repo / "a.txt", "a\n"));
  CodeCopy copy;
  copy.bundle = commit_and_bundle(repo);
  copy.header = {{"branch", "main"}, {"left_out", {".molvane", "to-a"}}};
  copy.files = {{"a.txt", "a\n"}};
  const fs::path dest = dir / "back";
  auto r = space::restore_code_copy(git_path, copy, dest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->skipped, (std::vector<std::string>{".molvane"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / ".molvane")));
  EXPECT_TRUE(fs::is_symlink(dest / "to-a"));
}

// The count is of the files there once the history is checked out: one the history keeps as a
// link, checked out over the file the copy wrote, was not brought.
TEST_F(RestoreCode, FilesAreCountedAfterTheCheckout) {
  const fs::path repo = dir / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  fs::create_symlink("a.txt", repo / "to-a");
  ASSERT_TRUE(write_file_atomic(repo / "a.txt", "a\n"));
  CodeCopy copy;
  copy.bundle = commit_and_bundle(repo);
  copy.header = {{"branch", "main"}, {"left_out", {"to-a"}}};
  copy.files = {{"a.txt", "a\n"}, {"to-a", "a\n"}};
  const fs::path dest = dir / "back";
  auto r = space::restore_code_copy(git_path, copy, dest);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(fs::is_symlink(dest / "to-a"));
  EXPECT_EQ(r->files, 1u);
}

TEST_F(RestoreCode, AnOriginLikeAnOptionIsNotAdded) {
  CodeCopy copy;
  copy.bundle = make_history(dir / "repo");
  copy.header = {{"branch", "nope"}, {"origin", "--upload-pack=touch x"}};
  const fs::path dest = dir / "back";
  auto r = space::restore_code_copy(git_path, copy, dest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->git, CodeHistory::restored);
  EXPECT_EQ(git(dest, {"remote"}), "");
  // A branch the bundle lacks leaves HEAD where init put it.
  auto head = molvane::testing::run_test_git(dest, {"symbolic-ref", "HEAD"});
  ASSERT_TRUE(head);
  EXPECT_NE(trim(head->stdout), "refs/heads/nope");
}

TEST_F(RestoreCode, WithoutGitTheBundleIsKept) {
  CodeCopy copy;
  copy.bundle = make_history(dir / "repo");
  copy.header = {{"branch", "dev"}, {"history_left_out", true}, {"origin", "https://u:secret@example.invalid/t.git"}};
  copy.files = {{"a.txt", "two\n"}};
  const fs::path no_git = dir / "empty-path";
  fs::create_directories(no_git);
  const fs::path dest = dir / "back";
  auto r = space::restore_code_copy(no_git.string(), copy, dest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->git, CodeHistory::lost);
  EXPECT_EQ(r->files, 1u);
  EXPECT_FALSE(fs::exists(dest / ".git"));
  EXPECT_EQ(read_file(dest / ".molvane" / "git-history.bundle").value_or(""), copy.bundle);
  ASSERT_TRUE(r->history_note);
  EXPECT_EQ(r->history_note->find("u:secret"), std::string::npos) << *r->history_note;
  EXPECT_NE(r->history_note->find("example.invalid/t.git"), std::string::npos) << *r->history_note;
}

TEST_F(RestoreCode, ExecutablesOnlyInsideTheCopy) {
  const fs::path outside = dir / "outside.sh";
  ASSERT_TRUE(write_file_atomic(outside, "x"));
  ::chmod(outside.c_str(), 0644);
  CodeCopy copy;
  copy.header = {{"exec", {"tool.sh", "../outside.sh", "missing.sh"}}};
  copy.files = {{"tool.sh", "#!/bin/sh\n"}, {"plain.txt", "x"}};
  const fs::path dest = dir / "back";
  auto r = space::restore_code_copy(git_path, copy, dest);
  ASSERT_TRUE(r) << r.error();
  struct stat st{};
  ASSERT_EQ(::stat((dest / "tool.sh").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_EQ(::stat((dest / "plain.txt").c_str(), &st), 0);
  EXPECT_FALSE(st.st_mode & S_IXUSR);
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_FALSE(st.st_mode & S_IXUSR);
}

TEST_F(RestoreCode, OnlyAnEmptyDestinationIsTaken) {
  CodeCopy copy;
  copy.files = {{"a.txt", "new"}};
  const fs::path full = dir / "full";
  ASSERT_TRUE(write_file_atomic(full / "keep.txt", "mine"));
  auto refused = space::restore_code_copy(git_path, copy, full);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The destination folder is not empty: choose an empty one");
  EXPECT_EQ(names(full), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(names(dir), (std::vector<std::string>{"full", "full/keep.txt"}));

  const fs::path empty = dir / "empty";
  fs::create_directories(empty);
  auto taken = space::restore_code_copy(git_path, copy, empty);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(read_file(empty / "a.txt").value_or(""), "new");

  auto root = space::restore_code_copy(git_path, copy, "/");
  ASSERT_FALSE(root);
}

TEST(JoinCopyPath, KeepsPlainPartsOnly) {
  const fs::path base = "/w";
  EXPECT_EQ(space::join_copy_path(base, "a/b.txt"), fs::path("/w/a/b.txt"));
  EXPECT_EQ(space::join_copy_path(base, ".gitignore"), fs::path("/w/.gitignore"));
  const std::string_view bads[] = {"",     "a/",     "/a",  "a/../b", "./a",
                                   ".git", "x/.git", "a:b", "a\\b",   std::string_view("a\0b", 3)};
  for (std::string_view bad : bads) EXPECT_FALSE(space::join_copy_path(base, bad)) << bad;
}

}  // namespace
