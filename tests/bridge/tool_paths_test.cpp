// Canonical paths with a missing tail, tool paths made absolute (links before ".." followed), and
// where a member may write without asking.
#include "bridge/tool_paths.hpp"

#include <gtest/gtest.h>

#include "bridge/guard_fixture.hpp"

using namespace molvane::bridge;

namespace {

using ToolPathsTest = molvane::bridge::testing::GuardTree;

TEST_F(ToolPathsTest, ResolveKeepsAMissingTailAfterTheCanonicalAncestor) {
  EXPECT_EQ(resolve_path(proj / "link" / "New" / "file.TXT"), outside / "deep" / "New" / "file.TXT");
  EXPECT_EQ(resolve_path(proj / "src" / ".." / "sub"), proj / "sub");
  EXPECT_EQ(resolve_path(""), fs::path(""));
}

TEST_F(ToolPathsTest, NormaliseFoldsHomeAndWorkingFolder) {
  EXPECT_EQ(normalise_tool_path("src/../../outside.txt", proj, home), base / "outside.txt");
  EXPECT_EQ(normalise_tool_path("  ~  ", proj, home), home);
  EXPECT_EQ(normalise_tool_path("~/.ssh/id_rsa", proj, home), home / ".ssh" / "id_rsa");
  EXPECT_EQ(normalise_tool_path("~\\x", proj, home), proj / "~\\x");
  EXPECT_EQ(normalise_tool_path((outside / "notes.txt").string(), proj, home), outside / "notes.txt");
  EXPECT_EQ(normalise_tool_path("./src/./a.rs", proj, home), proj / "src" / "a.rs");
  EXPECT_EQ(normalise_tool_path("../../../../../../../../../..", proj, home), fs::path("/"));
}

TEST_F(ToolPathsTest, DotDotAfterALinkIsTakenWhereTheLinkLeads) {
  // The system writes link/../x beside the link's target, not in the project.
  EXPECT_EQ(normalise_tool_path("link/../x", proj, home), outside / "x");
  EXPECT_EQ(normalise_tool_path("link/a/../b", proj, home), outside / "deep" / "b");
  // A link to a file that does not exist yet is written at its target.
  EXPECT_EQ(normalise_tool_path("dangling", proj, home), outside / "new.txt");
}

TEST_F(ToolPathsTest, WritablePaths) {
  const auto r = roots();
  struct Case {
    std::string path;
    bool writable;
  };
  const Case cases[] = {
      {"src/main.rs", true},
      {".git/config", false},
      {"docs/.VSCode/settings.json", false},
      {".claude/worktrees/a", true},
      {".claude/worktrees/a/src/x.ts", true},
      {".claude/worktrees/a/.git/HEAD", false},
      {".claude/settings.json", false},
      {".Molvane/x", false},
      {".mcp.json", false},
      {"sub/a\\.git", false},
      {".", false},  // the project folder itself
      {"../sibling/x", false},
      {"link/x", false},  // outside, through the link
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_writable_path(normalise_tool_path(c.path, proj, home), r), c.writable) << c.path;
  EXPECT_TRUE(is_writable_path(tmp / "scratch.txt", r));
  EXPECT_FALSE(is_writable_path(proj / "x", std::vector<fs::path>{}));
}

TEST_F(ToolPathsTest, RootsAreResolvedAndTheMembersFolderCounts) {
  const auto r = allowed_roots("  ", (proj / "link").string());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], outside / "deep");
  EXPECT_EQ(r[1], tmp);
  EXPECT_TRUE(path_within(proj / "src" / "x", proj));
  EXPECT_FALSE(path_within(base / "projx", proj));  // components, not text
}

}  // namespace
