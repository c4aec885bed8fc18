// Saving, attachments and the file commands on real folders.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/crypto.hpp"
#include "files/files_fixture.hpp"
#include "files/project.hpp"
#include "files/workspace.hpp"
#include "support/env.hpp"

namespace molvane::files::testing {
namespace {

using test_support::ScopedEnv;

class WorkspaceTest : public FilesTest {};

TEST_F(WorkspaceTest, SaveRefusesAFileChangedSinceItWasRead) {
  auto first = write_project_file(*state, "t1", "src/app.txt", "v1", 12345);  // new file: any time passes
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["path"], (project / "src" / "app.txt").string());
  uint64_t mtime = (*first)["mtime"];
  EXPECT_EQ(mtime, mtime_ms(project / "src" / "app.txt"));

  // Someone else writes; the stale time is refused and their text stays.
  write(project / "src" / "app.txt", "theirs");
  fs::last_write_time(project / "src" / "app.txt",
                      fs::last_write_time(project / "src" / "app.txt") + std::chrono::seconds(5));
  auto stale = write_project_file(*state, "t1", "src/app.txt", "mine", mtime);
  EXPECT_EQ(stale.error(), "CHANGED: the file was changed elsewhere after you opened it (perhaps by a team member)");
  EXPECT_EQ(read(project / "src" / "app.txt"), "theirs");
  auto fresh = write_project_file(*state, "t1", "src/app.txt", "mine", mtime_ms(project / "src" / "app.txt"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(read(project / "src" / "app.txt"), "mine");
  EXPECT_TRUE(write_project_file(*state, "t1", "src/app.txt", "always", std::nullopt));

  EXPECT_EQ(write_project_file(*state, "t1", "../x/f", "x", std::nullopt).error(), "Outside the project folder");
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST_F(WorkspaceTest, StrictBase64) {
  EXPECT_EQ(*decode_base64_strict(""), "");
  EXPECT_EQ(*decode_base64_strict("aGk="), "hi");
  EXPECT_EQ(*decode_base64_strict("aGkh"), "hi!");
  for (const char* bad : {"aGk", "aG=k", "aGl=", "a$k=", "aGk=\n"}) EXPECT_FALSE(decode_base64_strict(bad)) << bad;
  EXPECT_FALSE(write_project_file_b64(*state, "t1", "b.bin", "aGk"));
  EXPECT_FALSE(fs::exists(project / "b.bin"));
  EXPECT_TRUE(write_project_file_b64(*state, "t1", "e.bin", ""));
  EXPECT_EQ(read(project / "e.bin"), "");
}

TEST_F(WorkspaceTest, Attachments) {
  EXPECT_EQ(attachment_file_path("/f", "../a b?.pdf", 1'700'000'012'345).filename().string(), "12345-.._a b_.pdf");
  EXPECT_EQ(attachment_file_path("/f", "   ", 100'000'007).filename().string(), "7-file");
  EXPECT_EQ(attachment_file_path("/f", "รูป.png", 5).filename().string(), "5-รูป.png");

  std::string limit(max_attachment_bytes, 'a');
  auto saved = save_attachment(*state, "t1", "big.txt", base64_encode(limit));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->starts_with(".molvane/attachments/"));
  EXPECT_EQ(fs::file_size(project / *saved), max_attachment_bytes);
  EXPECT_EQ(read(project / ".molvane" / "attachments" / ".gitignore"), "*\n");
  EXPECT_EQ(save_attachment(*state, "t1", "big.txt", base64_encode(limit + "a")).error(),
            "The file is larger than 40 MB");

  write(project / "docs" / "pic.png", "p");
  EXPECT_EQ(*import_attachment(*state, "t1", (project / "docs" / "pic.png").string()), "docs/pic.png");
  write(dir / "outside.txt", "o");
  auto copied = import_attachment(*state, "t1", (dir / "outside.txt").string());
  ASSERT_TRUE(copied);
  EXPECT_EQ(read(project / *copied), "o");
  EXPECT_EQ(import_attachment(*state, "t1", dir.string()).error(), "Only files can be attached");
  EXPECT_EQ(import_attachment(*state, "t1", "/no/such").error(), "File not found: /no/such");
}

TEST_F(WorkspaceTest, ListDir) {
  write(project / "B.txt", "bb");
  write(project / "a.txt", "a");
  fs::create_directories(project / "z");
  fs::create_directories(project / "Temp");
  fs::create_directories(project / "temp");
  fs::create_directories(project / "node_modules");
  write(project / ".gitignore", "");
  fs::create_symlink(project / "z", project / "zlink");
  auto listed = list_dir(*state, "t1", "/");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["dir"], "");
  std::vector<std::string> names;
  for (const auto& e : (*listed)["items"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"temp", "z", ".gitignore", "a.txt", "B.txt", "zlink"}));
  EXPECT_EQ((*listed)["items"][4]["size"], 2);
  EXPECT_EQ((*listed)["items"][5]["dir"], false);

  EXPECT_EQ((*list_dir(*state, "t1", "/z"))["dir"], "z");
  fs::create_directories(dir / "side");
  EXPECT_EQ(list_dir(*state, "t1", "../side").error(), "Outside the project folder");
  EXPECT_EQ(list_dir(*state, "t1", "../nothing").error(), "Folder not found");
  EXPECT_FALSE(list_dir(*state, "t1", "a.txt"));
}

TEST_F(WorkspaceTest, ReadImage) {
  write(project / "p.JPG", "jpg");
  EXPECT_EQ(*read_image(*state, "t1", "p.JPG"), "data:image/jpeg;base64," + base64_encode("jpg"));
  write(project / ".png", "x");
  write(project / "t.txt", "x");
  EXPECT_EQ(read_image(*state, "t1", ".png").error(), "Not an image file");
  EXPECT_EQ(read_image(*state, "t1", "t.txt").error(), "Not an image file");
  write(project / "edge.png", std::string(5 * 1024 * 1024, 'p'));
  write(project / "over.png", std::string(5 * 1024 * 1024 + 1, 'p'));
  EXPECT_TRUE(read_image(*state, "t1", "edge.png"));
  EXPECT_EQ(read_image(*state, "t1", "over.png").error(), "The image is over 5 MB");
}

TEST_F(WorkspaceTest, CreateRenameTrashAndTimes) {
  EXPECT_TRUE(create_path(*state, "t1", "one/two/three", true));
  EXPECT_TRUE(fs::is_directory(project / "one" / "two" / "three"));
  EXPECT_TRUE(create_path(*state, "t1", "f.txt", false));
  EXPECT_EQ(create_path(*state, "t1", "f.txt", true).error(), "That name already exists");

  EXPECT_TRUE(rename_path(*state, "t1", "/f.txt", "new/deeper/g.txt"));
  EXPECT_TRUE(fs::exists(project / "new" / "deeper" / "g.txt"));
  EXPECT_EQ(rename_path(*state, "t1", "new", "one").error(), "That name already exists");
  EXPECT_EQ(rename_path(*state, "t1", "/", "x").error(), "Outside the project folder");
  EXPECT_EQ(rename_path(*state, "t1", "gone", "x").error(), "File not found");

  fs::path data_home = dir / "xdg";
  {
    ScopedEnv xdg("XDG_DATA_HOME", data_home.string());
    write(project / "bin me.txt", "t");
    EXPECT_TRUE(trash_path(*state, "t1", "bin me.txt"));
    write(project / "bin me.txt", "t2");
    EXPECT_TRUE(trash_path(*state, "t1", "bin me.txt"));
  }
  EXPECT_FALSE(fs::exists(project / "bin me.txt"));
  EXPECT_EQ(read(data_home / "Trash" / "files" / "bin me.txt"), "t");
  EXPECT_EQ(read(data_home / "Trash" / "files" / "bin me.txt.2"), "t2");
  std::string info = read(data_home / "Trash" / "info" / "bin me.txt.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + (project / "bin%20me.txt").string() + "\nDeletionDate="))
      << info;
  EXPECT_EQ(trash_path(*state, "t1", "missing").error(), "File not found");
  EXPECT_EQ(trash_path(*state, "t1", "").error(), "Outside the project folder");

  write(project / "m.txt", "m");
  EXPECT_EQ(file_mtime(*state, "t1", "/m.txt"), mtime_ms(project / "m.txt"));
  EXPECT_NE(file_mtime(*state, "t1", "/m.txt"), 0u);
  EXPECT_EQ(file_mtime(*state, "t1", (project / "m.txt").string()), mtime_ms(project / "m.txt"));
  write(dir / "o.txt", "o");
  EXPECT_EQ(file_mtime(*state, "t1", "../o.txt"), 0u);
  EXPECT_EQ(file_mtime(*state, "nobody", "m.txt"), 0u);
}

}  // namespace
}  // namespace molvane::files::testing
