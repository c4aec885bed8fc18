// The page's file commands through the dispatcher, as the shell calls them.
#include "files/commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "files/files_fixture.hpp"
#include "files/project.hpp"

namespace molvane::files::testing {
namespace {

// Sends named commands with JSON arguments through the dispatcher and checks the JSON or the error
// text that comes back. Set-up registers the command rows on the fixture's state, which every call
// then uses. The team t1 and its project folder also come from the fixture.
class CommandsTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    app::testing::add_rows(*state, command_rows());
  }
  Result<Json> call(std::string_view name, Json args) { return app::testing::call(*state, name, std::move(args)); }
};

TEST_F(CommandsTest, SaveWithTheMtimeOfTheRead) {
  write(project / "a.txt", "one");
  auto read = call("read_file", {{"team", "t1"}, {"path", "a.txt"}});
  ASSERT_TRUE(read) << read.error();
  // The mtime from the read goes back unchanged, so the file counts as untouched since then and
  // the write goes through.
  auto saved =
      call("write_file", {{"team", "t1"}, {"path", "a.txt"}, {"content", "two"}, {"expectedMtime", (*read)["mtime"]}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_file(project / "a.txt").value_or(""), "two");
  // An mtime that does not match refuses the write, while null on the next line lets it through.
  EXPECT_FALSE(call("write_file", {{"team", "t1"}, {"path", "a.txt"}, {"content", "x"}, {"expectedMtime", -1}}));
  EXPECT_TRUE(call("write_file", {{"team", "t1"}, {"path", "a.txt"}, {"content", "x"}, {"expectedMtime", nullptr}}));
  // The leading slash still means the project folder, not the root of the disk.
  EXPECT_EQ(*call("file_mtime", {{"team", "t1"}, {"path", "/a.txt"}}), Json(mtime_ms(project / "a.txt")));
  EXPECT_EQ(*call("run_log", {{"team", "t1"}}), Json::array());
  EXPECT_EQ(*call("term_list", {{"team", "t1"}}), Json::array());
  EXPECT_EQ(*call("project_changes", {{"team", "t1"}}), Json({{"repo", false}, {"files", Json::array()}}));
}

TEST_F(CommandsTest, KeysAreCheckedInTheRowsOrder) {
  // Both keys missing: the first of the row is the one named.
  for (std::string_view name : {"read_file", "file_diff"}) {
    // An empty object lacks every key, so the error shows which one is checked first.
    auto r = call(name, Json::object());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(),
              fmt::format("invalid args `team` for command `{0}`: command {0} missing required key team", name));
  }
}

}  // namespace
}  // namespace molvane::files::testing
