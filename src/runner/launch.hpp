#pragma once
// Starting a member's agent program for one turn: the environment of the desk's tool server `crew`
// (with the member's token), each provider's command line, and the common steps (account folder,
// working folder, tool PATH, own process group, stop check, first input).
//
// Secrets never travel on a command line, where every local user can read them: the token and the
// MCP servers' variables go into files only the user can read (Claude's MCP configuration) or into
// the child's environment (Gemini, OpenCode, ACP agents, Codex's env_vars).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/parse_io.hpp"
#include "app/state.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/process.hpp"
#include "runner/children.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

namespace fs = std::filesystem;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The 64 lower-case hex digits of HMAC-SHA-256(bridge token, "crew/<len>:<team>/<len>:<member>").
std::string agent_token(std::string_view bridge_token, std::string_view team, std::string_view member);

// MOLVANE_PORT, MOLVANE_TOKEN, MOLVANE_TEAM, MOLVANE_AGENT, MOLVANE_V, MOLVANE_LANG, MOLVANE_MEMBER.
EnvPairs crew_env(app::AppState& state, const config::Team& team, const config::Agent& member);

// Options' list values: `name="value", …` (values as JSON strings) and `"a", "b"`.
std::string quoted_pairs(const EnvPairs& pairs);
std::string quoted_list(const std::vector<std::string>& texts);
// Appends the option and its value as two arguments.
void add_arg_pair(std::vector<std::string>& args, std::string option, std::string value);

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

// Claude's MCP configuration {"mcpServers": {crew, …the member's servers}}.
Json claude_mcp_config(const std::string& exe_path, const EnvPairs& crew, const std::vector<config::McpServer>& mcp);

// The Claude command. Writes the standing instructions and the MCP configuration into the run
// folder (owner-only files); an error when the MCP configuration cannot be written, since it holds
// the token and the servers' secrets.
Result<AgentCommand> claude_command(app::AppState& state, const LaunchInput& in, const EnvPairs& crew);

// The Gemini command; the crew pairs go into its own environment.
AgentCommand gemini_command(const LaunchInput& in, const EnvPairs& crew);

// Registers the crew server with the Gemini program once per state (one own executable path): the
// first caller runs "mcp list" and, when the entry is missing, "mcp add"; a caller meanwhile or
// later runs nothing. No lock is held across the runs.
void register_gemini_crew(app::AppState& state, const std::string& gemini_program);

struct CodexOptions {
  bool accepts_env_vars = true;  // Codex takes MCP entries with env_vars
  bool app_server = false;       // run through this executable's --codex-turn client
};

// The Codex command (exec route, or the codex-turn client in front of it). With env_vars support
// the token and the servers' variables travel in Codex's environment; without it they are left out
// (named in `withheld`) rather than put on the command line.
struct CodexCommand {
  AgentCommand command;
  std::vector<std::string> withheld;  // "server: VARIABLE" left out for want of env_vars
};
CodexCommand codex_command(const std::string& exe_path, const LaunchInput& in, const EnvPairs& crew,
                           const CodexOptions& options);

// The OpenCode command ("acp"), given its configuration text and the OpenRouter key (may be empty).
AgentCommand opencode_command(const LaunchInput& in, const EnvPairs& crew, const std::string& config_text,
                              const std::string& openrouter_key);

// The command of an installed ACP agent; the error text when it is not installed.
Result<AgentCommand> acp_command(const LaunchInput& in, const EnvPairs& crew);

// A started agent.
struct Launched {
  ChildRecord record;  // goes after the child, once it has been reaped
  ChildProcess child;
  std::shared_ptr<agents::SharedStdin> input;  // Claude's, also in the live stdin table
};

// The common steps: account home, working folder, tool PATH, removed variables, pipes, start, the
// stop check, the process id, the first input. The error is the turn's Error text.
Result<Launched> start_agent(app::AppState& state, const LaunchInput& in, AgentCommand command);

// The command prepared for the member's running Codex turn through the codex-turn client; none when
// the member runs no such turn.
std::optional<CodexTurnCommand> running_codex_turn(app::AppState& state, std::string_view team,
                                                   std::string_view member);

// Claude's "--fork-session" bookkeeping: clears fork_next and notes the forked session (last 5).
void note_forked_session(app::AppState& state, std::string_view team, std::string_view member,
                         std::string_view session_id);

// Whether Codex takes MCP entries with env_vars. The probe belongs to the provider accounts; this
// one takes Codex to support it.
bool codex_accepts_env_vars(const std::string& codex_program);

}  // namespace molvane::runner
