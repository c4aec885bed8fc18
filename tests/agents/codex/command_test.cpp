// The Codex command line: secrets only through its environment, the codex-turn client's form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/codex/command.hpp"
#include "agents/command_fixture.hpp"
#include "core/json.hpp"

namespace molvane::agents::testing {
namespace {

// Builds the Codex invocation for one member twice and compares program, arguments, environment
// and first input with what is expected. The first call must give an exact argument list in which
// a server's environment variables appear by name, while their values travel in command.env. The
// second, for a resumed session through the app server, must give a one-word argument list and
// carry the Codex command line as a JSON array in an environment variable. Servers and settings
// are set once and serve both calls, so the same secrets must stay out of both.
TEST_F(CommandTest, CodexKeepsSecretsOffTheCommandLine) {
  config::Agent m = member();
  m.effort = "high";
  settings.codex_path = "codex";
  // The three servers take different paths: A has one variable to pass on and PATH, which is
  // refused; B reuses the name API_TOKEN with another value; C is reached by url, and its variable
  // K shows up neither in the arguments nor among the withheld ones.
  mcp = {
      config::McpServer{.id = "a",
                        .name = "A",
                        .command = "a-mcp",
                        .args = {"x"},
                        .env = {{"API_TOKEN", "one"}, {"PATH", "/p"}},
                        .url = ""},
      config::McpServer{
          .id = "b", .name = "B", .command = "b-mcp", .args = {}, .env = {{"API_TOKEN", "two"}}, .url = ""},
      config::McpServer{.id = "c", .name = "C", .command = "", .args = {}, .env = {{"K", "v"}}, .url = "http://h/mcp"}};
  CodexCommand out = codex_command("/bin/molvane", input(m), crew, {.accepts_env_vars = true, .app_server = false});
  const auto& a = out.command.args;
  std::vector<std::string> expected = {"exec",
                                       "--json",
                                       "--skip-git-repo-check",
                                       "-C",
                                       project.string(),
                                       "-s",
                                       "workspace-write",
                                       "-c",
                                       "model_reasoning_effort=\"high\"",
                                       "-c",
                                       "approval_policy=\"never\"",
                                       "-c",
                                       "tool_output_token_limit=10000",
                                       "-c",
                                       "mcp_servers.crew.command=\"/bin/molvane\"",
                                       "-c",
                                       "mcp_servers.crew.args=[\"--mcp-bridge\"]",
                                       "-c",
                                       "mcp_servers.crew.env={MOLVANE_PORT=\"1\", MOLVANE_TEAM=\"t1\"}",
                                       "-c",
                                       "mcp_servers.crew.env_vars=[\"MOLVANE_TOKEN\"]",
                                       "-c",
                                       "mcp_servers.crew.tool_timeout_sec=86400",
                                       "-c",
                                       "mcp_servers.crew.default_tools_approval_mode=\"approve\"",
                                       "-c",
                                       "mcp_servers.A.default_tools_approval_mode=\"approve\"",
                                       "-c",
                                       "mcp_servers.A.command=\"a-mcp\"",
                                       "-c",
                                       "mcp_servers.A.args=[\"x\"]",
                                       "-c",
                                       "mcp_servers.A.env_vars=[\"API_TOKEN\"]",
                                       "-c",
                                       "mcp_servers.B.default_tools_approval_mode=\"approve\"",
                                       "-c",
                                       "mcp_servers.B.command=\"b-mcp\"",
                                       "-c",
                                       "mcp_servers.C.default_tools_approval_mode=\"approve\"",
                                       "-c",
                                       "mcp_servers.C.url=\"http://h/mcp\"",
                                       "-"};
  EXPECT_EQ(a, expected);
  // A process environment holds one value per name, so API_TOKEN keeps A's "one", and B's "two" is
  // reported as withheld instead of replacing it.
  EXPECT_EQ(out.withheld, (std::vector<std::string>{"A: PATH", "B: API_TOKEN"}));
  // The crew token and A's API_TOKEN make two. The entries are indexed below, so a wrong count
  // stops the test here.
  ASSERT_EQ(out.command.env.size(), 2u);
  EXPECT_EQ(out.command.env[0].name, "MOLVANE_TOKEN");
  EXPECT_EQ(out.command.env[1].name, "API_TOKEN");
  EXPECT_EQ(out.command.env[1].value, "one");
  EXPECT_EQ(out.command.first_input, "SYS\n\n---\n\nMSG");

  // Resumed through the codex-turn client: the Codex command line travels in the environment.
  m.session_id = "th1";
  out = codex_command("/bin/molvane", input(m, true), crew, {.accepts_env_vars = false, .app_server = true});
  EXPECT_EQ(out.command.program, "/bin/molvane");
  EXPECT_EQ(out.command.args, (std::vector<std::string>{"--codex-turn"}));
  // The system text and its separator are gone here: a resumed thread is sent just the message.
  EXPECT_EQ(out.command.first_input, "MSG");
  Json codex_args = Json::parse(out.command.env[0].value.value());
  EXPECT_EQ(out.command.env[0].name, "MOLVANE_CODEX_ARGS");
  EXPECT_EQ(codex_args[0], "codex");
  EXPECT_EQ(codex_args[1], "exec");
  // Counted from the end, so the checks hold however many -c options stand in between; the last
  // argument is not compared.
  EXPECT_EQ(codex_args[codex_args.size() - 3], "resume");
  EXPECT_EQ(codex_args[codex_args.size() - 2], "th1");
  // Searching the whole array as text covers each argument at once; "one" is the API_TOKEN value
  // given to server A.
  EXPECT_EQ(dump_compact(codex_args).find("tok-secret-77"), std::string::npos);
  EXPECT_EQ(dump_compact(codex_args).find("one"), std::string::npos);
}

}  // namespace
}  // namespace molvane::agents::testing
