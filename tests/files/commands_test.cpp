// The page's file commands through the dispatcher, as the shell calls them.
#include "files/commands.hpp"

#include <gtest/gtest.h>

#include "files/files_fixture.hpp"
#include "files/project.hpp"

namespace molvane::files::testing {
namespace {

class CommandsTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    register_files_commands();
  }
  Result<Json> call(std::string_view name, Json args) { return app::testing::call(*state, name, std::move(args)); }
};

TEST_F(CommandsTest, SaveWithTheMtimeOfTheRead) {
  write(project / "a.txt", "one");
  auto read = call("read_file", {{"team", "t1"}, {"path", "a.txt"}});
  ASSERT_TRUE(read) << read.error();
  auto saved =
      call("write_file", {{"team", "t1"}, {"path", "a.txt"}, {"content", "two"}, {"expectedMtime", (*read)["mtime"]}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_file(project / "a.txt").value_or(""), "two");
  EXPECT_FALSE(call("write_file", {{"team", "t1"}, {"path", "a.txt"}, {"content", "x"}, {"expectedMtime", -1}}));
  EXPECT_TRUE(call("write_file", {{"team", "t1"}, {"path", "a.txt"}, {"content", "x"}, {"expectedMtime", nullptr}}));
  EXPECT_EQ(*call("file_mtime", {{"team", "t1"}, {"path", "/a.txt"}}), Json(mtime_ms(project / "a.txt")));
  EXPECT_EQ(*call("run_log", {{"team", "t1"}}), Json::array());
  EXPECT_EQ(*call("term_list", {{"team", "t1"}}), Json::array());
  EXPECT_EQ(*call("project_changes", {{"team", "t1"}}), Json({{"repo", false}, {"files", Json::array()}}));
}

}  // namespace
}  // namespace molvane::files::testing
