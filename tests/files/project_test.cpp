// Reading and listing a project's files, with real git.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files/files_fixture.hpp"
#include "files/project.hpp"

namespace molvane::files::testing {
namespace {

// Exercises reading, listing, change listing and diffing on a real project folder, with a git
// repository where a test creates one. Each test builds its files step by step, calls the function
// under test for team "t1" and compares JSON, paths or diff text. The order of steps matters:
// before git_init() the folder is a plain one, and some expectations hold only until the first
// commit or until .gitignore is written.
class ProjectTest : public FilesTest {
 protected:
  // A failed read is recorded without stopping the test and gives a null Json, so the checks that
  // follow run against null.
  Json read(const std::string& path) {
    auto r = read_project_file(*state, "t1", path);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : Json();
  }
};

TEST_F(ProjectTest, TextBinaryAndHugeShapes) {
  write(project / "empty.txt", "");
  Json empty = read("empty.txt");
  // Comparing dumped text is stricter than comparing values: 0 and 0.0 are equal as JSON numbers
  // but differ here.
  EXPECT_EQ(empty.dump(), Json({{"path", (project / "empty.txt").string()},
                                {"content", ""},
                                {"truncated", false},
                                {"not_utf8", false},
                                {"size", 0},
                                {"mtime", mtime_ms(project / "empty.txt")}})
                              .dump());

  // Together the two files pin how far the search for a zero byte goes: index 8000 is the 8,001st
  // byte and is not noticed, index 7999 is the 8,000th and makes the file binary.
  std::string late_zero(8001, 'a');
  late_zero[8000] = '\0';
  write(project / "late.bin", late_zero);
  EXPECT_FALSE(read("late.bin").contains("binary"));
  std::string early_zero(8001, 'a');
  early_zero[7999] = '\0';
  write(project / "early.bin", early_zero);
  EXPECT_EQ(read("early.bin"), Json({{"path", (project / "early.bin").string()}, {"binary", true}, {"size", 8001}}));

  // In UTF-8 the byte E9 opens a three-byte character, but nothing follows it. It becomes one
  // U+FFFD and the file is flagged.
  write(project / "latin1.txt", "caf\xe9");
  Json latin = read("latin1.txt");
  EXPECT_TRUE(latin["not_utf8"]);
  EXPECT_EQ(latin["content"], "caf\xEF\xBF\xBD");

  // A three-byte character across the 5,000,000-byte cut is no fault of the file.
  std::string big(4'999'999, 'x');
  // After 4,999,999 x's, E0 is byte 5,000,000, so the cut keeps one byte of three. The content
  // ends in U+FFFD although not_utf8 stays false.
  big += "\xe0\xb8\x81 tail";
  write(project / "big.txt", big);
  Json cut = read("big.txt");
  EXPECT_TRUE(cut["truncated"]);
  EXPECT_FALSE(cut["not_utf8"]);
  EXPECT_TRUE(cut["content"].get<std::string>().ends_with("\xEF\xBF\xBD"));
}

TEST_F(ProjectTest, TheHugeEdgeOnSparseFiles) {
  for (auto [name, size] : {std::pair{"exact.bin", 20'000'000}, std::pair{"over.bin", 20'000'001}}) {
    int fd = ::open((project / name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Growing the file this way writes no data, so 20 MB costs little disk space where the file
    // system supports holes.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  // A sparse file reads as zero bytes: the one of exactly the limit is read (and is binary).
  EXPECT_EQ(read("exact.bin")["binary"], true);
  // One byte over the limit, the full size is still reported but the content is left out.
  Json over = read("over.bin");
  EXPECT_EQ(over["truncated"], true);
  EXPECT_EQ(over["size"], 20'000'001);
  EXPECT_FALSE(over.contains("content"));
}

TEST_F(ProjectTest, FilesFromGitOrTheWalk) {
  write(project / "src" / "a.ts", "a");
  write(project / "node_modules" / "x" / "i.js", "x");
  write(project / "deep" / "node_modules" / "y.js", "y");
  write(project / "build", "a file named build");
  write(dir / "outside" / "o.txt", "o");
  fs::create_symlink(dir / "outside", project / "linked");
  // The walk leaves out node_modules at both depths, the plain file named "build" and the linked
  // folder with what lies behind it.
  EXPECT_EQ(*list_project_files(*state, "t1"), (std::vector<std::string>{"src/a.ts"}));

  git_init();
  // With git the names the walk skipped do appear, and the link is one entry that is not followed
  // into o.txt.
  EXPECT_EQ(*list_project_files(*state, "t1"),
            (std::vector<std::string>{"build", "deep/node_modules/y.js", "linked", "node_modules/x/i.js", "src/a.ts"}));
  // "linked" has no trailing slash because git does not count a symbolic link as a directory, and
  // a pattern ending in a slash would miss it.
  write(project / ".gitignore", "node_modules/\nlinked\n");
  EXPECT_EQ(*list_project_files(*state, "t1"), (std::vector<std::string>{".gitignore", "build", "src/a.ts"}));
  EXPECT_EQ(list_project_files(*state, "nobody").error(), "Project folder not found");
}

TEST_F(ProjectTest, ChangesAndBranch) {
  EXPECT_EQ(list_project_changes(*state, "t1"), Json({{"repo", false}, {"files", Json::array()}}));
  git_init();
  EXPECT_EQ(list_project_changes(*state, "t1")["branch"], "");  // no commit yet
  write(project / "a.txt", "one\n");
  git({"add", "a.txt"});
  git({"commit", "-qm", "one"});
  write(project / "a.txt", "two\n");
  write(project / "new file.txt", "n");
  Json changes = list_project_changes(*state, "t1");
  EXPECT_EQ(changes["branch"], "main");
  // The name with a space must arrive bare, although git's short status normally puts such a name
  // in quotes.
  EXPECT_EQ(changes["files"], Json::parse(R"([{"status":"M","path":"a.txt"},{"status":"??","path":"new file.txt"}])"));
  // With the two earlier entries there are 452 changes, cut to 400. Files in the new folder count
  // one by one, not as a single "many/".
  for (int i = 0; i < 450; ++i) write(project / "many" / (std::to_string(i) + ".txt"), "x");
  EXPECT_EQ(list_project_changes(*state, "t1")["files"].size(), 400u);
}

TEST_F(ProjectTest, DiffAgainstHeadElseIndex) {
  git_init();
  write(project / "a.txt", "one\n");
  git({"add", "a.txt"});
  // No commit: the first git call fails and the diff is the working tree against the index.
  write(project / "a.txt", "one\ntwo\n");
  EXPECT_NE(diff_project_file(*state, "t1", "a.txt")->find("+two"), std::string::npos);
  git({"commit", "-qm", "one"});
  write(project / "a.txt", "three\n");
  auto diff = *diff_project_file(*state, "t1", "a.txt");
  EXPECT_NE(diff.find("-one"), std::string::npos);
  EXPECT_NE(diff.find("+three"), std::string::npos);
  write(project / "untracked.txt", "u");
  // An untracked file exists but has nothing to compare with, so its diff is empty text; a missing
  // file is an error.
  EXPECT_EQ(*diff_project_file(*state, "t1", "untracked.txt"), "");
  EXPECT_EQ(diff_project_file(*state, "t1", "missing.txt").error(), "File not found: missing.txt");
}

// The code view's change list and diff run none of the project's programs: no clean filter, no
// external diff, no textconv; the diff shows the file's own lines.
TEST_F(ProjectTest, ChangesAndDiffRunNoProgramOfTheProject) {
  git_init();
  write(project / "a.txt", "one\n");
  git({"add", "a.txt"});
  git({"commit", "-qm", "one"});
  const fs::path marker = dir / "project-program-ran";
  // The trailing cat passes the content through, so a program that did run would leave the git
  // call working and only the marker would tell.
  const std::string touch = "touch '" + marker.string() + "'; cat";
  // The attributes and settings come after the commit, since the test's own git add would
  // otherwise run the clean filter and create the marker.
  write(project / ".gitattributes", "*.txt filter=x diff=y\n");
  git({"config", "filter.x.clean", touch});
  git({"config", "diff.y.textconv", touch});
  git({"config", "diff.external", "touch '" + marker.string() + "'; true"});
  write(project / "a.txt", "three and more\n");
  EXPECT_FALSE(list_project_changes(*state, "t1")["files"].empty());
  auto diff = diff_project_file(*state, "t1", "a.txt");
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_NE(diff->find("+three and more"), std::string::npos) << *diff;
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace molvane::files::testing
