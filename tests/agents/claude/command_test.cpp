// The Claude command line: permissions, model, effort, OpenRouter and resuming.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "agents/claude/command.hpp"
#include "agents/command_fixture.hpp"

namespace molvane::agents::testing {
namespace {

TEST_F(CommandTest, ClaudePermissionsModelEffortAndResume) {
  team.id = "t1";
  config::Agent m = member();
  auto args_of = [&](const config::Agent& a, bool resume = false) {
    auto cmd = claude_command(input(a, resume), crew, place(), host);
    EXPECT_TRUE(cmd.has_value());
    return cmd ? cmd->args : std::vector<std::string>{};
  };
  auto has = [](const std::vector<std::string>& args, std::string_view v) {
    return std::find(args.begin(), args.end(), v) != args.end();
  };
  auto after = [](const std::vector<std::string>& args, std::string_view flag) -> std::string {
    auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? "<none>" : *(it + 1);
  };
  settings.ask_permission = true;
  m.permission = "bypassPermissions";
  auto a = args_of(m);
  EXPECT_EQ(after(a, "--disallowedTools"),
            "SendMessage,TeamCreate,TeamDelete,AskUserQuestion,Workflow,ReportFindings,ListAgents");
  EXPECT_FALSE(has(a, "--permission-prompt-tool"));
  EXPECT_EQ(after(a, "--permission-mode"), "bypassPermissions");
  m.permission = "default";
  a = args_of(m);
  EXPECT_FALSE(has(a, "--permission-mode"));
  EXPECT_EQ(after(a, "--permission-prompt-tool"), "mcp__crew__approve");
  settings.ask_permission = false;
  EXPECT_FALSE(has(args_of(m), "--permission-prompt-tool"));

  m.model = "  opus ";
  m.effort = "high";
  a = args_of(m);
  EXPECT_EQ(after(a, "--model"), "opus");
  EXPECT_EQ(after(a, "--effort"), "high");

  // Through OpenRouter: the trimmed model everywhere, no effort.
  account = "openrouter";
  auto cmd = claude_command(input(m), crew, place(), host);
  ASSERT_TRUE(cmd);
  EXPECT_FALSE(has(cmd->args, "--effort"));
  std::map<std::string, std::string> env;
  for (auto& v : cmd->env) env[v.name] = v.value.value_or("<unset>");
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "https://openrouter.ai/api");
  EXPECT_EQ(env["ANTHROPIC_AUTH_TOKEN"], "");
  EXPECT_EQ(env["ANTHROPIC_API_KEY"], "");
  EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], (dir / "accounts" / "claude-openrouter").string());
  EXPECT_EQ(env["ANTHROPIC_SMALL_FAST_MODEL"], "opus");
  EXPECT_EQ(env["ANTHROPIC_DEFAULT_OPUS_MODEL"], "opus");
  account.clear();

  m.session_id = "s1";
  m.fork_next = true;
  m.isolated = true;
  team.cwd = "/proj";
  a = args_of(m, true);
  EXPECT_EQ(after(a, "--resume"), "s1");
  EXPECT_TRUE(has(a, "--fork-session"));
  EXPECT_EQ(after(a, "--add-dir"), "/proj");
  EXPECT_EQ(std::vector<std::string>(a.end() - 2, a.end()),
            (std::vector<std::string>{"--input-format", "stream-json"}));
}

}  // namespace
}  // namespace molvane::agents::testing
