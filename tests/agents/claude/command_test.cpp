// The Claude command line: permissions, model, effort, OpenRouter and resuming; its run files.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agents/claude/command.hpp"
#include "agents/command_fixture.hpp"
#include "core/files.hpp"
#include "core/json.hpp"

namespace molvane::agents::testing {
namespace {

// Checks the Claude command line by changing one member and the settings step by step and
// rebuilding the arguments each time, so later checks build on the values set before them. The
// second test writes the run files of look-alike team and member ids and reads them back, to show
// that neither their names nor their contents mix.
TEST_F(CommandTest, ClaudePermissionsModelEffortAndResume) {
  team.id = "t1";
  config::Agent m = member();
  // A failed command is reported and yields an empty list, so the checks that follow fail plainly
  // instead of reading a missing value.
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
  // Asking is on, yet bypassPermissions wins: no prompt tool is passed. The list of disallowed
  // tools is still there.
  settings.ask_permission = true;
  m.permission = "bypassPermissions";
  auto a = args_of(m);
  EXPECT_EQ(after(a, "--disallowedTools"),
            "SendMessage,TeamCreate,TeamDelete,AskUserQuestion,Workflow,ReportFindings,ListAgents");
  EXPECT_FALSE(has(a, "--permission-prompt-tool"));
  EXPECT_EQ(after(a, "--permission-mode"), "bypassPermissions");
  // The default mode is expressed by leaving the flag out. The prompt tool then depends on the
  // setting alone.
  m.permission = "default";
  a = args_of(m);
  EXPECT_FALSE(has(a, "--permission-mode"));
  EXPECT_EQ(after(a, "--permission-prompt-tool"), "mcp__crew__approve");
  settings.ask_permission = false;
  EXPECT_FALSE(has(args_of(m), "--permission-prompt-tool"));

  // The spaces are there to show that the model is trimmed before it is passed.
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
  // A variable may come without a value; "<unset>" keeps that apart from one that has a value.
  for (auto& v : cmd->env) env[v.name] = v.value.value_or("<unset>");
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "https://openrouter.ai/api");
  EXPECT_EQ(env["ANTHROPIC_AUTH_TOKEN"], "");
  EXPECT_EQ(env["ANTHROPIC_API_KEY"], "");
  EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], (dir / "accounts" / "claude-openrouter").string());
  // The small and the Opus model variables both name the member's model, so requests for either
  // use it.
  EXPECT_EQ(env["ANTHROPIC_SMALL_FAST_MODEL"], "opus");
  EXPECT_EQ(env["ANTHROPIC_DEFAULT_OPUS_MODEL"], "opus");
  // Back to the plain account, so that the resume checks do not run through OpenRouter.
  account.clear();

  m.session_id = "s1";
  m.fork_next = true;
  m.isolated = true;
  team.cwd = "/proj";
  a = args_of(m, true);
  // Resuming needs both the stored session id and the resume flag given to args_of. The fork flag
  // comes from fork_next, and an isolated member gets the project's directory through --add-dir.
  EXPECT_EQ(after(a, "--resume"), "s1");
  EXPECT_TRUE(has(a, "--fork-session"));
  EXPECT_EQ(after(a, "--add-dir"), "/proj");
  EXPECT_EQ(std::vector<std::string>(a.end() - 2, a.end()),
            (std::vector<std::string>{"--input-format", "stream-json"}));
}

// Two projects whose ids joined with "-" read alike never share a member's run files: each agent
// starts with its own instructions and its own project's token.
TEST_F(CommandTest, RunFilesOfLookAlikePairsStaySeparate) {
  auto after = [](const std::vector<std::string>& args, std::string_view flag) -> std::string {
    auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? "<none>" : *(it + 1);
  };
  struct Pair {
    std::string team, member;
  };
  // Each group would collide under a simpler naming: the first when joined with "-", as both give
  // "a-b-c"; the second if "-" were escaped but "%" were not; the third if both "." and "_" became
  // the same character.
  const std::vector<std::vector<Pair>> groups = {
      {{"a-b", "c"}, {"a", "b-c"}},
      {{"a%2Db", "c"}, {"a-b", "c"}},
      {{"x.y", "z"}, {"x_y", "z"}},
  };
  for (const auto& group : groups) {
    // Sets drop duplicates, so two members sharing a file would leave a set smaller than its
    // group.
    std::set<std::string> system_files, mcp_files, records;
    for (const auto& p : group) {
      team.id = p.team;
      config::Agent m = member();
      m.id = p.member;
      auto in = input(m);
      in.instructions = "SYS of " + p.team + "/" + p.member;
      EnvPairs own = {{"MOLVANE_TOKEN", "tok-" + p.team + "/" + p.member}};
      auto cmd = claude_command(in, own, place(), host);
      ASSERT_TRUE(cmd) << p.team;
      system_files.insert(after(cmd->args, "--append-system-prompt-file"));
      mcp_files.insert(after(cmd->args, "--mcp-config"));
      auto record = run_file(dir, p.team, p.member, RunFile::instructions);
      ASSERT_TRUE(record);
      records.insert(record->string());
    }
    // Read back only after the whole group has been written: with a shared file the later member
    // would have overwritten the earlier one's text or token.
    for (const auto& p : group) {
      team.id = p.team;
      auto system_file = run_file(dir, p.team, p.member, RunFile::system_prompt);
      auto mcp_file = run_file(dir, p.team, p.member, RunFile::mcp_config);
      ASSERT_TRUE(system_file && mcp_file);
      EXPECT_TRUE(system_files.contains(system_file->string()));
      EXPECT_EQ(read_file(*system_file).value_or("<missing>"), "SYS of " + p.team + "/" + p.member);
      EXPECT_EQ(Json::parse(read_file(*mcp_file).value_or("{}"))["mcpServers"]["crew"]["env"]["MOLVANE_TOKEN"],
                "tok-" + p.team + "/" + p.member);
    }
    EXPECT_EQ(system_files.size(), group.size()) << group[0].team;
    EXPECT_EQ(mcp_files.size(), group.size()) << group[0].team;
    EXPECT_EQ(records.size(), group.size()) << group[0].team;
  }
  // Plain ids keep their plain names.
  EXPECT_EQ(run_file(dir, "t1", "m1", RunFile::mcp_config), dir / "run" / "mcp-t1-m1.json");
  // A hyphen inside an id is written as %2D, so the plain hyphens are left to separate the parts.
  EXPECT_EQ(run_file(dir, "a-b", "c", RunFile::system_prompt), dir / "run" / "a%2Db-c-system.txt");
  // An id of ".." is refused and gives no path.
  EXPECT_FALSE(run_file(dir, "..", "c", RunFile::system_prompt));
}

}  // namespace
}  // namespace molvane::agents::testing
