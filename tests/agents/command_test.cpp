// The pieces every back end's command is built from: option values and tool-server keys.
#include "agents/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace molvane::agents::testing
