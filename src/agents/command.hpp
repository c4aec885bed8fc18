#pragma once
// What every back end's command builder shares: the records a turn's command is built from, the
// command itself, the desk's tool-server keys and the member's files in the run folder.
//
// Secrets never travel on a command line, where every local user can read them: the token and the
// MCP servers' variables go into files only the user can read (Claude's MCP configuration) or into
// the child's environment (Gemini, OpenCode, ACP agents, Codex's env_vars).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/codex/turn_command.hpp"
#include "config/config.hpp"
#include "core/result.hpp"
#include "frame/process.hpp"

namespace molvane::agents {

namespace fs = std::filesystem;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// What one turn starts.
struct AgentCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<EnvVar> env;      // applied in order onto the desk's environment
  std::string first_input;      // written whole to standard input
  bool keep_stdin = false;      // Claude: the input stays open for messages during the turn
  bool stdin_for_turn = false;  // ACP: the input stays open for the turn's own client only
  std::string program_setting;  // the setting's value named in a start failure
  // A Codex turn through the codex-turn client: what the bridge may run for it (PATH added at start).
  std::optional<CodexTurnCommand> codex_turn;
  // Files made for this turn alone, removed when it ends (Claude's MCP configuration holds the
  // member's token).
  std::vector<fs::path> turn_files;
};

// Everything the command builders read.
struct LaunchInput {
  const config::Team& team;
  const config::Agent& member;  // the turn member
  const config::Settings& settings;
  std::string cwd;
  std::string message;
  std::string instructions;
  const std::vector<config::McpServer>& mcp;
  std::string account;
  bool resume = false;
};

// Where the desk runs.
struct DeskPlace {
  std::string exe_path;  // this executable: the crew server, the codex-turn client
  fs::path data_dir;     // holds the run folder
};

// Options' list values: `name="value", …` (values as JSON strings) and `"a", "b"`.
std::string quoted_pairs(const EnvPairs& pairs);
std::string quoted_list(const std::vector<std::string>& texts);
// The text as a JSON string.
std::string json_quoted(std::string_view text);
// Appends the option and its value as two arguments.
void add_arg_pair(std::vector<std::string>& args, std::string option, std::string value);
// The first prompt of a program with no option for standing instructions: the message alone in a
// resumed conversation, else the instructions, a rule and the message.
std::string first_prompt(const LaunchInput& in);
// Appends the pairs as variables, in order.
void add_env_pairs(std::vector<EnvVar>& env, const EnvPairs& pairs);

// ASCII letters, digits, "-" and "_" kept, everything else "_"; "mcp" for an empty name.
std::string mcp_server_key(std::string_view name);

// <data dir>/run, created (owner-only) when missing.
Result<fs::path> run_folder(const fs::path& data_dir);

// The per-member files in <data dir>/run: "<team>-<member>-system.txt", "mcp-<team>-<member>.json"
// and "<team>-<member>-instructions.json". In each id "%" and "-" are written %25 and %2D, so that
// two pairs never share a name ("a-b" and "c" against "a" and "b-c"). Fails for an id that is not
// safe as a file name.
enum class RunFile { system_prompt, mcp_config, instructions };
Result<fs::path> run_file(const fs::path& data_dir, std::string_view team, std::string_view member, RunFile kind);

}  // namespace molvane::agents
