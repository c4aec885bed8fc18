// The pieces every back end's command is built from: option values, tool-server keys, run files.
#include "agents/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/temp_dir.hpp"

namespace molvane::agents::testing {
namespace {

TEST(TurnHelpers, QuotedPairsListsAndArgumentPairs) {
  EXPECT_EQ(quoted_pairs({{"A", "x\"y"}, {"B", ""}}), R"(A="x\"y", B="")");
  EXPECT_EQ(quoted_list({"a", "b\\c"}), R"("a", "b\\c")");
  EXPECT_EQ(quoted_list({}), "");
  std::vector<std::string> args = {"x"};
  add_arg_pair(args, "--mode", "plan");
  EXPECT_EQ(args, (std::vector<std::string>{"x", "--mode", "plan"}));
  EXPECT_EQ(mcp_server_key("files box/é"), "files_box__");
  EXPECT_EQ(mcp_server_key(""), "mcp");
}

TEST(RunFiles, PlainIdsKeepTheirPlainNames) {
  const std::filesystem::path dir = "/data";
  EXPECT_EQ(run_file(dir, "t1", "m1", RunFile::mcp_config), dir / "run" / "mcp-t1-m1.json");
  EXPECT_EQ(run_file(dir, "a-b", "c", RunFile::system_prompt), dir / "run" / "a%2Db-c-system.txt");
  EXPECT_FALSE(run_file(dir, "..", "c", RunFile::system_prompt));
}

}  // namespace
}  // namespace molvane::agents::testing
