// The commands of OpenCode and of installed ACP agents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/acp/backend.hpp"
#include "agents/acp/opencode.hpp"
#include "agents/command_fixture.hpp"

namespace molvane::agents::testing {
namespace {

// Builds the launch commands of OpenCode and of an installed ACP agent and checks program,
// arguments and the order of variables. OpenCode gets its configuration through a variable, ahead
// of the crew's own.
TEST_F(CommandTest, OpenCodeAndAcpAgents) {
  config::Agent m = member();
  AgentCommand cmd = opencode_command(input(m), crew, "{\"cfg\":1}", "  ");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"acp"}));
  ASSERT_EQ(cmd.env.size(), 4u);
  EXPECT_EQ(cmd.env[0].name, "OPENCODE_CONFIG_CONTENT");
  EXPECT_EQ(cmd.env[1].name, "MOLVANE_PORT");
  m.provider = config::Provider::acp;
  m.acp = "goose";
  // The member's acp word is looked up among the ids in the settings; with no such entry yet there
  // is no command.
  EXPECT_FALSE(acp_command(input(m), crew));
  settings.acp_agents.push_back({.id = "goose",
                                 .name = "Goose",
                                 .version = "1",
                                 .command = "npx",
                                 .args = {"goose", "acp"},
                                 .env = {{"A", "1"}},
                                 .website = ""});
  auto acp = acp_command(input(m), crew);
  ASSERT_TRUE(acp);
  EXPECT_EQ(acp->program, "npx");
  EXPECT_EQ(acp->args, (std::vector<std::string>{"goose", "acp"}));
  // The agent's own variables come first, and the crew's follow.
  EXPECT_EQ(acp->env[0].name, "A");
  EXPECT_EQ(acp->env[1].name, "MOLVANE_PORT");
}

}  // namespace
}  // namespace molvane::agents::testing
