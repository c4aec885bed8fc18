// The path guards against real folders and real links.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "app/project.hpp"
#include "core/crypto.hpp"
#include "files/files_fixture.hpp"
#include "files/workspace.hpp"
#include "support/env.hpp"

namespace molvane::files::testing {
namespace {

using test_support::ScopedEnv;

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
  facts_of(*state).config.lock()->teams.clear();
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

TEST_F(GuardsTest, WritesNeverFollowALinkOut) {
  apply_lang("en");
  const fs::path outside = dir / "elsewhere";
  write(outside / "victim.txt", "theirs");
  write(project / "real.txt", "mine");
  fs::permissions(project / "real.txt", fs::perms(0750));
  fs::create_symlink(outside / "victim.txt", project / "link-out.txt");
  fs::create_symlink(outside / "new.txt", project / "dangling-out.txt");
  fs::create_hard_link(outside / "victim.txt", project / "hard.txt");
  fs::create_symlink("real.txt", project / "link-in.txt");
  fs::create_symlink("made.txt", project / "dangling-in.txt");
  const std::string out = "Outside the project folder";
  const std::string hard =
      "This file has other names (hard links), which may lie outside the project, so it is not written";
  struct Case {
    std::string path;
    std::string error;  // empty: written
  };
  for (const Case& c : {Case{"link-out.txt", out}, Case{"dangling-out.txt", out}, Case{"hard.txt", hard},
                        Case{"link-in.txt", ""}, Case{"dangling-in.txt", ""}}) {
    auto text = write_project_file(*state, "t1", c.path, "new text", std::nullopt);
    auto b64 = write_project_file_b64(*state, "t1", c.path, base64_encode("new bytes"));
    if (c.error.empty()) {
      EXPECT_TRUE(text && b64) << c.path;
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(project / c.path))) << c.path;
      EXPECT_EQ(read(project / c.path), "new bytes") << c.path;
    } else {
      EXPECT_EQ(error_of(text), c.error) << c.path;
      EXPECT_EQ(error_of(b64), c.error) << c.path;
    }
  }
  EXPECT_EQ(read(outside / "victim.txt"), "theirs");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_EQ(read(project / "made.txt"), "new bytes");
  EXPECT_EQ(fs::status(project / "real.txt").permissions() & fs::perms::all, fs::perms(0750));

  // A link put at the name, or in place of its folder, after the path was judged is refused at the open.
  auto late = app::project_write_path(*state, "t1", "late.txt");
  auto deep = app::project_write_path(*state, "t1", "sub/late.txt");
  ASSERT_TRUE(late && deep);
  fs::create_symlink(outside / "victim.txt", project / "late.txt");
  fs::remove(project / "sub");
  fs::create_directory_symlink(outside, project / "sub");
  EXPECT_EQ(error_of(app::write_in_project(*state, "t1", *late, "x")), out);
  EXPECT_EQ(error_of(app::write_in_project(*state, "t1", *deep, "x")), out);
  EXPECT_EQ(read(outside / "victim.txt"), "theirs");
  EXPECT_FALSE(fs::exists(outside / "late.txt"));

  // Renaming or trashing a link moves the link; what it leads to stays.
  ScopedEnv xdg("XDG_DATA_HOME", (dir / "xdg").string());
  ASSERT_TRUE(rename_path(*state, "t1", "link-in.txt", "renamed.txt"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(project / "renamed.txt")));
  ASSERT_TRUE(trash_path(*state, "t1", "renamed.txt"));
  ASSERT_TRUE(trash_path(*state, "t1", "link-out.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(project / "renamed.txt")));
  EXPECT_EQ(read(project / "real.txt"), "new bytes");
  EXPECT_EQ(read(outside / "victim.txt"), "theirs");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "xdg" / "Trash" / "files" / "link-out.txt")));
}

// A save that cannot finish (here: past the size a process may write, as on a full disk) leaves the
// old content whole and nothing beside it; one that finishes keeps the file's mode.
TEST_F(GuardsTest, ASaveIsWholeOrNothing) {
  fs::path file = project / "notes.txt";
  write(file, "the owner's words");
  ::chmod(file.c_str(), 0640);
  auto target = app::project_write_path(*state, "t1", "notes.txt");
  ASSERT_TRUE(target);

  ASSERT_TRUE(app::write_in_project(*state, "t1", *target, "new words"));
  EXPECT_EQ(read(file), "new words");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit was{};
  ::getrlimit(RLIMIT_FSIZE, &was);
  rlimit small = was;
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto cut = app::write_in_project(*state, "t1", *target, std::string(100'000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(cut);
  EXPECT_EQ(read(file), "new words");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(project)) names.push_back(e.path().filename().string());
  EXPECT_EQ(std::count(names.begin(), names.end(), ".notes.txt.molvane-new"), 0);

  // A name too long for the spare beside it saves all the same.
  std::string long_name(240, 'n');
  write(project / long_name, "a");
  auto far = app::project_write_path(*state, "t1", long_name);
  ASSERT_TRUE(far);
  ASSERT_TRUE(app::write_in_project(*state, "t1", *far, "b"));
  EXPECT_EQ(read(project / long_name), "b");
}

}  // namespace
}  // namespace molvane::files::testing
