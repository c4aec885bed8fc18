// Restore points one file at a time, with real git: the path check, a file at a point, taking it
// back and replacing it (each kept as a point first), and which version came before a file's latest
// change.
#include "git/file_points.hpp"

#include "files/workspace.hpp"
#include "git/git_fixture.hpp"

namespace molvane::git::testing {
namespace {

TEST(PointPath, PlainRelativePathsOnly) {
  struct Case {
    const char* path;
    bool ok;
  };
  std::vector<Case> cases = {
      {"a.txt", true},
      {"design/screens/home.html", true},
      {"a//b.txt", true},
      {"a/./b.txt", true},
      {"dir/", true},
      {"ab:c/d", true},
      {"a:b/c", false},
      {"", false},
      {"-x", false},
      {":x", false},
      {"a\\b", false},
      {"/etc/passwd", false},
      {"//server/share/x", false},
      {"C:/x", false},
      {"c:x", false},
      {"./a", false},
      {".", false},
      {"../a", false},
      {"a/../b", false},
      {"a/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_point_path(c.path).has_value(), c.ok) << c.path;
  EXPECT_FALSE(check_point_path(std::string("a\0b", 3)));
}

class FilePoints : public GitTest {
 protected:
  Result<Json> before(const std::string& path) {
    return call(*state, "checkpoint_before", {{"team", "t"}, {"path", path}});
  }
  Result<Json> take_back(const std::string& path, const std::string& id, Json expected = nullptr) {
    return call(*state, "checkpoint_take_back",
                {{"team", "t"}, {"path", path}, {"id", id}, {"expectedMtime", expected}});
  }
  uint64_t mtime(const std::string& path) { return files::file_mtime(*state, "t", path); }
};

TEST_F(FilePoints, TakingBackGivesTheStoredBytesAndIsItselfAPoint) {
  const std::string bytes("\xff\xfe\0bin\x80\r\n", 9);
  put("pic.bin", bytes);
  put("page.html", "<p>old</p>\n");
  std::string id = point();
  put("pic.bin", "changed");
  put("page.html", "<p>new</p>\n");

  auto file = call(*state, "checkpoint_file", {{"team", "t"}, {"id", id}, {"path", "page.html"}});
  EXPECT_EQ(*file, "<p>old</p>\n");
  EXPECT_EQ(*call(*state, "checkpoint_file", {{"team", "t"}, {"id", id}, {"path", "none.txt"}}), nullptr);

  auto back = take_back("pic.bin", id, mtime("pic.bin"));
  ASSERT_TRUE(back) << error_of(back);
  EXPECT_EQ((*back)["path"], (project / "pic.bin").string());
  EXPECT_EQ(read(project / "pic.bin"), bytes);
  // The folder as it was just before is a point of its own.
  auto rows = list_checkpoints(*state, repo(), 300);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].meta.dump(), Json({{"label", "before-restore"}, {"of", id}, {"path", "pic.bin"}}).dump());
  EXPECT_EQ(shadow({"cat-file", "blob", rows[0].id + ":pic.bin"}), "changed");

  EXPECT_EQ(error_of(take_back("none.txt", id)), "The file was not there at that point");
}

TEST_F(FilePoints, ATakeBackOverAFileChangedElsewhereIsRefused) {
  put("page.html", "old\n");
  std::string id = point();
  put("page.html", "theirs\n");
  const uint64_t stale = mtime("page.html") - 5000;
  EXPECT_EQ(error_of(take_back("page.html", id, stale)),
            "CHANGED: the file was changed elsewhere after you opened it (perhaps by a team member)");
  EXPECT_EQ(read(project / "page.html"), "theirs\n");
}

TEST_F(FilePoints, WhatTheFileCommandsRefuse) {
  std::string id = point();
  EXPECT_EQ(error_of(take_back("../x", id)), "bad path");
  EXPECT_EQ(error_of(take_back("a.txt", id.substr(1))), "bad point id");
  EXPECT_EQ(error_of(take_back("a.txt", std::string(40, 'c'))), "unknown point");
  EXPECT_EQ(error_of(before("/etc/passwd")), "bad path");
  EXPECT_EQ(error_of(call(*state, "checkpoint_file", {{"team", "nope"}, {"id", id}, {"path", "a"}})),
            "Project not found");
}

TEST_F(FilePoints, AStoredObjectOverFourMebibytesIsNotRead) {
  put("big.bin", std::string(max_point_object_bytes + 1, 'x'));
  put("edge.bin", std::string(max_point_object_bytes, 'y'));
  std::string id = point();
  EXPECT_EQ(error_of(call(*state, "checkpoint_file", {{"team", "t"}, {"id", id}, {"path", "big.bin"}})), "too big");
  auto edge = call(*state, "checkpoint_file", {{"team", "t"}, {"id", id}, {"path", "edge.bin"}});
  ASSERT_TRUE(edge) << error_of(edge);
  EXPECT_EQ(edge->get<std::string>().size(), max_point_object_bytes);
  // The all-zero id of an absent side names no object.
  EXPECT_EQ(*read_point_object(*state, repo(), std::string(40, '0')), std::nullopt);
}

TEST_F(FilePoints, AReplacementIsKeptFirstAndAFailedKeepWritesNothing) {
  put("screen.html", "one\n");
  point();
  auto done = call(*state, "checkpoint_replace",
                   {{"team", "t"},
                    {"path", "screen.html"},
                    {"text", "two\n"},
                    {"from", "variant-b.html"},
                    {"expectedMtime", nullptr}});
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_EQ(read(project / "screen.html"), "two\n");
  // Nothing changed since the newest point, so that point stands for the kept version.
  EXPECT_EQ(list_checkpoints(*state, repo(), 300).size(), 1u);

  // The repository cannot be made: the version now is not kept, so the file is not written.
  fs::remove_all(dir / "checkpoints");
  ASSERT_TRUE(write_file_atomic(dir / "checkpoints", "in the way"));
  auto refused =
      call(*state, "checkpoint_replace",
           {{"team", "t"}, {"path", "screen.html"}, {"text", "three\n"}, {"from", "c"}, {"expectedMtime", nullptr}});
  EXPECT_TRUE(
      error_of(refused).starts_with("The version as it is now could not be kept, so the file was not changed ("))
      << error_of(refused);
  EXPECT_EQ(read(project / "screen.html"), "two\n");
}

// checkpoint_before, case by case.
TEST_F(FilePoints, TheVersionBeforeAFilesLatestChange) {
  // No point yet.
  put("a.html", "a1\n");
  EXPECT_EQ(*before("a.html"), nullptr);

  std::string p1 = point("p1");
  put("a.html", "a2\n");
  put("b.html", "b1\n");
  std::string p2 = point("p2");
  std::string p3 = point("p3");  // nothing changed: p3 is p2
  ASSERT_EQ(p3, p2);

  // a.html as recorded by p2: the version before, at p1.
  auto a = before("a.html");
  ASSERT_TRUE(a) << error_of(a);
  EXPECT_EQ((*a)["id"], p1);
  EXPECT_EQ((*a)["meta"], Json({{"label", "p1"}}));
  EXPECT_EQ((*a)["text"], "a1\n");
  EXPECT_EQ(a->dump().find("\"id\""), 1u);

  // b.html was new in p2: the point before it, without a text.
  auto b = before("b.html");
  EXPECT_EQ((*b)["id"], p1);
  EXPECT_EQ((*b)["text"], nullptr);

  // Changed since its recorded version: the newest point with that version.
  put("a.html", "a3\n");
  auto changed = before("a.html");
  EXPECT_EQ((*changed)["id"], p2);
  EXPECT_EQ((*changed)["text"], "a2\n");

  // Never in a point: a new file gives the newest point without a text; a missing or an excluded one null.
  put("c.html", "c\n");
  EXPECT_EQ((*before("c.html"))["id"], p2);
  EXPECT_EQ((*before("c.html"))["text"], nullptr);
  EXPECT_EQ(*before("missing.html"), nullptr);
  put("trace.log", "x\n");
  EXPECT_EQ(*before("trace.log"), nullptr);
}

TEST_F(FilePoints, AFileOfTheFirstPointHasNoVersionBefore) {
  put("a.html", "a\n");
  point();
  EXPECT_EQ(*before("a.html"), nullptr);
}

}  // namespace
}  // namespace molvane::git::testing
