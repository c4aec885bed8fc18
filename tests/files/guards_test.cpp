// The path guards against real folders and real links.
#include <gtest/gtest.h>

#include "app/project.hpp"
#include "files/files_fixture.hpp"

namespace molvane::files::testing {
namespace {

class GuardsTest : public FilesTest {};

TEST_F(GuardsTest, WritePathTable) {
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", project / "out");
  fs::create_symlink(project, dir / "to-project");
  fs::create_symlink(dir / "elsewhere" / "victim.txt", project / "dangling-out.txt");
  fs::create_symlink(dir / "to-project" / "a.txt", project / "inside-link.txt");
  struct Case {
    std::string path;
    std::string error;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"a/b/c.txt", ""},
      {"src/../top.txt", ""},
      {"../x/f", "Outside the project folder"},
      {"a/../../x/f", "Outside the project folder"},
      {"out/f", "Outside the project folder"},
      {"out/deeper/f", "Outside the project folder"},
      {(dir / "elsewhere" / "f").string(), "Outside the project folder"},
      {(dir / "to-project" / "via" / "f").string(), ""},  // an absolute path that reaches it through a link
      {(dir / "to-project" / "out" / "f").string(), "Outside the project folder"},
      {(dir / "to-project" / ".." / "x" / "f").string(), "Outside the project folder"},
      {"dangling-out.txt", "Outside the project folder"},  // the name itself leads out
      {"inside-link.txt", ""},
      {"x/..", "Invalid file name"},
      {".", "Invalid file name"},
      {"a/", "Invalid file name"},
  };
  for (const auto& c : cases) {
    auto r = app::project_write_path(*state, "t1", c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_TRUE(app::lies_inside(*r, project)) << c.path;
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.path;
    }
  }
  EXPECT_EQ(app::project_write_path(*state, "t1", "a/b/c.txt")->string(), (project / "a" / "b" / "c.txt").string());
  // Nothing was made outside, neither beside the project nor through the link.
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_EQ(app::project_write_path(*state, "nobody", "f").error(), "Project folder not found");
}

TEST_F(GuardsTest, ReadPathRootsAndRefusals) {
  fs::path member = dir / "member-ws";
  write(member / "m.txt", "m");
  write(project / "p.txt", "p");
  write(dir / "proj2" / "beside.txt", "b");
  state->config.lock()->teams.clear();
  add_team("t1", project, {member});

  EXPECT_EQ(*app::project_read_path(*state, "t1", "p.txt"), (project / "p.txt").string());
  EXPECT_EQ(*app::project_read_path(*state, "t1", (member / "m.txt").string()), (member / "m.txt").string());
  EXPECT_EQ(app::project_read_path(*state, "t1", "../proj2/beside.txt").error(),
            "The file is outside the project folder");
  EXPECT_EQ(app::project_read_path(*state, "t1", "nope.txt").error(), "File not found: nope.txt");
  // An unknown project has no roots: an existing absolute path is outside, a relative one has no folder.
  EXPECT_EQ(app::project_read_path(*state, "zz", (project / "p.txt").string()).error(),
            "The file is outside the project folder");
  EXPECT_EQ(app::project_read_path(*state, "zz", "p.txt").error(), "Project folder not found");

  // With the project folder gone, relative paths resolve against the member's folder.
  fs::remove_all(project);
  EXPECT_EQ(*app::project_read_path(*state, "t1", "m.txt"), (member / "m.txt").string());
  EXPECT_EQ(app::project_write_path(*state, "t1", "f").error(), "Project folder not found");
}

TEST_F(GuardsTest, ReadThroughALinkOutIsRefused) {
  write(dir / "secret.txt", "s");
  fs::create_symlink(dir / "secret.txt", project / "link.txt");
  EXPECT_EQ(app::project_read_path(*state, "t1", "link.txt").error(), "The file is outside the project folder");
}

}  // namespace
}  // namespace molvane::files::testing
