/*
 * Turns a member's launch input into the command of one Claude turn: arguments, environment, two
 * files in the run folder and the first line for standard input. The files are written while the
 * command is built, so the paths in the arguments already exist when the program starts.
 * Instructions that cannot be put in a file go on the command line, but a tool configuration that
 * cannot be written ends the build with an error. The member's message is not an argument; it is
 * sent as JSON over an input that stays open.
 */
#include "agents/claude/command.hpp"

#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::agents {

namespace {

// OpenRouter's Anthropic-compatible API.
constexpr std::string_view openrouter_anthropic_base = "https://openrouter.ai/api";

// Owner-only: the files hold the member's token and the MCP servers' secrets.
constexpr WriteOptions private_file{.mode = 0600, .sync = false};

Json env_object(const EnvPairs& pairs) {
  Json o = Json::object();
  for (const auto& [k, v] : pairs) o[k] = v;
  return o;
}

}  // namespace

Json claude_mcp_config(const std::string& exe_path, const EnvPairs& crew, const std::vector<config::McpServer>& mcp) {
  Json servers = Json::object();
  Json crew_entry = Json::object();
  crew_entry["command"] = exe_path;
  crew_entry["args"] = Json::array({"--mcp-bridge"});
  Json env = env_object(crew);
  env["MOLVANE_UP_FRONT"] = "1";
  crew_entry["env"] = std::move(env);
  // In milliseconds: 24 × 3600 × 1000, or 24 hours, the same as MCP_TOOL_TIMEOUT in
  // claude_command, so a crew call can wait long for its answer.
  crew_entry["timeout"] = 86400000;
  servers["crew"] = std::move(crew_entry);
  for (const auto& server : mcp) {
    Json entry = Json::object();
    // A url decides the form: the command, args and env of such a server are not used.
    if (!server.url.empty()) {
      entry["type"] = "http";
      entry["url"] = server.url;
    } else {
      entry["command"] = server.command;
      entry["args"] = server.args;
      Json e = Json::object();
      for (const auto& [k, v] : server.env) e[k] = v;
      entry["env"] = std::move(e);
    }
    // claude_command builds the allowed tool names with the same mcp_server_key; the two must stay
    // alike or the permission would name a server that the configuration does not have.
    servers[mcp_server_key(server.name)] = std::move(entry);
  }
  Json root = Json::object();
  root["mcpServers"] = std::move(servers);
  return root;
}

Result<AgentCommand> claude_command(const LaunchInput& in, const EnvPairs& crew, const DeskPlace& place,
                                    TurnHost& host) {
  const config::Agent& m = in.member;
  AgentCommand cmd;
  cmd.program = in.settings.claude_path;
  cmd.program_setting = in.settings.claude_path;
  auto& a = cmd.args;
  a = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages"};

  auto run = run_folder(place.data_dir);
  bool system_in_file = false;
  // A missing run folder or a failed write is no error yet: system_in_file stays false and the
  // instructions become an argument below.
  if (run) {
    auto file = run_file(place.data_dir, in.team.id, m.id, RunFile::system_prompt);
    if (file && write_file_atomic(*file, in.instructions, private_file)) {
      a.insert(a.end(), {"--append-system-prompt-file", file->string()});
      system_in_file = true;
    }
  }
  if (!system_in_file) a.insert(a.end(), {"--append-system-prompt", in.instructions});

  // The configuration carries the token and the servers' secrets: only ever as an owner-only file.
  Json mcp_config = claude_mcp_config(place.exe_path, crew, in.mcp);
  auto unwritable = [](const std::string& why) {
    return fail(replace_all(tr("เขียนการตั้งค่าเครื่องมือของ agent ไม่ได้: {}", "Could not write the agent's tool settings: {}"),
                            "{}", why));
  };
  // From here the run folder is required, since the configuration has no other way to the program.
  // Each failure returns its reason in the translated text.
  if (!run) return unwritable(run.error());
  auto mcp_file = run_file(place.data_dir, in.team.id, m.id, RunFile::mcp_config);
  if (!mcp_file) return unwritable(mcp_file.error());
  if (auto w = write_file_atomic(*mcp_file, dump_compact(mcp_config), private_file); !w) return unwritable(w.error());
  a.insert(a.end(), {"--mcp-config", mcp_file->string()});
  cmd.turn_files.push_back(*mcp_file);

  // A bare "mcp__" plus server key allows all tools of that server. With one server of key "docs"
  // and the allowed tools "Read" and "db:x", the joined list is "mcp__crew,mcp__docs,Read".
  std::vector<std::string> allowed = {"mcp__crew"};
  for (const auto& server : in.mcp) allowed.push_back("mcp__" + mcp_server_key(server.name));
  for (const auto& tool : m.allowed_tools)
    if (!starts_with(tool, "db:")) allowed.push_back(tool);
  a.insert(a.end(), {"--allowedTools", join(allowed, ",")});

  // Both the desk's setting and the member's mode must permit asking. When prompts are off,
  // AskUserQuestion joins the disallowed tools and no prompt tool is named.
  bool prompt_on = in.settings.ask_permission && m.permission != "bypassPermissions";
  std::string disallowed =
      prompt_on ? "SendMessage,TeamCreate,TeamDelete" : "SendMessage,TeamCreate,TeamDelete,AskUserQuestion";
  a.insert(a.end(), {"--disallowedTools", disallowed + ",Workflow,ReportFindings,ListAgents"});
  if (!m.permission.empty() && m.permission != "default") a.insert(a.end(), {"--permission-mode", m.permission});
  if (prompt_on) {
    a.insert(a.end(), {"--permission-prompt-tool", "mcp__crew__approve"});
    // A permission question is itself a crew tool call, so it has to outlast the time a person
    // takes to answer.
    cmd.env.push_back({"MCP_TOOL_TIMEOUT", "86400000"});
  }
  cmd.env.push_back({"CLAUDE_CODE_DISABLE_GIT_INSTRUCTIONS", "1"});
  // Trimmed once for both uses: the --model flag, left out when blank, and the OpenRouter
  // variables below.
  std::string model(trim(m.model));
  if (!model.empty()) a.insert(a.end(), {"--model", model});
  if (in.account == "openrouter") {
    std::string key = host.openrouter_key();
    if (trim(key).empty()) key.clear();
    fs::path home = place.data_dir / "accounts" / "claude-openrouter";
    std::error_code ec;
    fs::create_directories(home, ec);
    cmd.env.push_back({"ANTHROPIC_BASE_URL", std::string(openrouter_anthropic_base)});
    cmd.env.push_back({"ANTHROPIC_AUTH_TOKEN", key});
    cmd.env.push_back({"ANTHROPIC_API_KEY", std::string()});
    // A configuration folder of its own keeps these turns apart from the settings and sessions of
    // the Claude accounts.
    cmd.env.push_back({"CLAUDE_CONFIG_DIR", home.string()});
    // The program also picks models by these tier names; pointing them all at the member's model
    // keeps such requests on it.
    for (auto name : {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                      "ANTHROPIC_SMALL_FAST_MODEL"})
      cmd.env.push_back({name, model});
  } else if (!m.effort.empty()) {
    // Effort is passed only for turns outside OpenRouter.
    a.insert(a.end(), {"--effort", m.effort});
  }
  if (in.resume) {
    a.insert(a.end(), {"--resume", m.session_id});
    // Forking needs a conversation to start from, so fork_next has no effect without resume.
    if (m.fork_next) a.push_back("--fork-session");
  }
  if (m.isolated && !in.team.cwd.empty()) a.insert(a.end(), {"--add-dir", in.team.cwd});
  a.insert(a.end(), {"--input-format", "stream-json"});

  Json first = Json::object();
  first["type"] = "user";
  Json content = Json::array();
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = in.message;
  content.push_back(std::move(block));
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  first["message"] = std::move(message);
  // The stream-json input is read line by line: the compact dump keeps the message on one line,
  // with its line breaks escaped, and the final newline completes it.
  cmd.first_input = dump_compact(first) + "\n";
  // The input stays open after this first line; ClaudeReader asks for it to be closed once the
  // turn has ended.
  cmd.keep_stdin = true;
  return cmd;
}

}  // namespace molvane::agents
