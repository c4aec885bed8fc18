#include "runner/launch.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "bridge/bridge.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "fmt/format.h"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "frame/secrets.hpp"
#include "runner/state.hpp"
#include "runner/status.hpp"

namespace molvane::runner {

using app::AppState;

namespace {

// OpenRouter's Anthropic-compatible API.
constexpr std::string_view openrouter_anthropic_base = "https://openrouter.ai/api";

std::string json_string(std::string_view text) { return dump_compact(Json(std::string(text))); }

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

Json env_object(const EnvPairs& pairs) {
  Json o = Json::object();
  for (const auto& [k, v] : pairs) o[k] = v;
  return o;
}

void set_pairs(std::vector<EnvVar>& env, const EnvPairs& pairs) {
  for (const auto& [k, v] : pairs) env.push_back({k, v});
}

// Owner-only: the files hold the member's token and the MCP servers' secrets.
constexpr WriteOptions private_file{.mode = 0600, .sync = false};

}  // namespace

std::string agent_token(std::string_view bridge_token, std::string_view team, std::string_view member) {
  return bridge::member_token(bridge_token, team, member);
}

EnvPairs crew_env(AppState& state, const config::Team& team, const config::Agent& member) {
  uint16_t port = state.bridge_port.copy();
  bool boss_is_other =
      !team.boss_id.empty() && team.boss_id != member.id && config::find_member(team.agents, team.boss_id) != nullptr;
  return {
      {"MOLVANE_PORT", std::to_string(port)},
      {"MOLVANE_TOKEN", agent_token(state.bridge_token, team.id, member.id)},
      {"MOLVANE_TEAM", team.id},
      {"MOLVANE_AGENT", member.id},
      {"MOLVANE_V", "21"},
      {"MOLVANE_LANG", current_lang()},
      {"MOLVANE_MEMBER", boss_is_other ? "1" : "0"},
  };
}

std::string quoted_pairs(const EnvPairs& pairs) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : pairs) parts.push_back(k + "=" + json_string(v));
  return join(parts, ", ");
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::vector<std::string> parts;
  for (const auto& t : texts) parts.push_back(json_string(t));
  return join(parts, ", ");
}

void add_arg_pair(std::vector<std::string>& args, std::string option, std::string value) {
  args.push_back(std::move(option));
  args.push_back(std::move(value));
}

std::string mcp_server_key(std::string_view name) {
  if (name.empty()) return "mcp";
  std::string out;
  for (char32_t c : utf8_decode(name)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

Result<fs::path> run_folder(const fs::path& data_dir) {
  fs::path run = data_dir / "run";
  std::error_code ec;
  fs::create_directories(run, ec);
  if (ec) return fail(ec.message());
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace, ec);
  return run;
}

namespace {
std::string run_file_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (c == '%')
      out += "%25";
    else if (c == '-')
      out += "%2D";
    else
      out.push_back(c);
  }
  return out;
}
}  // namespace

Result<fs::path> run_file(const fs::path& data_dir, std::string_view team, std::string_view member, RunFile kind) {
  for (std::string_view id : {team, member})
    if (auto checked = config::id_file_path(data_dir, id); !checked) return fail(checked.error());
  std::string pair = run_file_id(team) + "-" + run_file_id(member);
  switch (kind) {
    case RunFile::system_prompt:
      return data_dir / "run" / (pair + "-system.txt");
    case RunFile::mcp_config:
      return data_dir / "run" / ("mcp-" + pair + ".json");
    case RunFile::instructions:
      return data_dir / "run" / (pair + "-instructions.json");
  }
  return fail("unknown run file");
}

// ---- Claude -------------------------------------------------------------------------------------

Json claude_mcp_config(const std::string& exe_path, const EnvPairs& crew, const std::vector<config::McpServer>& mcp) {
  Json servers = Json::object();
  Json crew_entry = Json::object();
  crew_entry["command"] = exe_path;
  crew_entry["args"] = Json::array({"--mcp-bridge"});
  Json env = env_object(crew);
  env["MOLVANE_UP_FRONT"] = "1";
  crew_entry["env"] = std::move(env);
  crew_entry["timeout"] = 86400000;
  servers["crew"] = std::move(crew_entry);
  for (const auto& server : mcp) {
    Json entry = Json::object();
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
    servers[mcp_server_key(server.name)] = std::move(entry);
  }
  Json root = Json::object();
  root["mcpServers"] = std::move(servers);
  return root;
}

Result<AgentCommand> claude_command(AppState& state, const LaunchInput& in, const EnvPairs& crew) {
  const config::Agent& m = in.member;
  AgentCommand cmd;
  cmd.program = in.settings.claude_path;
  cmd.program_setting = in.settings.claude_path;
  auto& a = cmd.args;
  a = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages"};

  auto run = run_folder(state.data_dir);
  bool system_in_file = false;
  if (run) {
    auto file = run_file(state.data_dir, in.team.id, m.id, RunFile::system_prompt);
    if (file && write_file_atomic(*file, in.instructions, private_file)) {
      a.insert(a.end(), {"--append-system-prompt-file", file->string()});
      system_in_file = true;
    }
  }
  if (!system_in_file) a.insert(a.end(), {"--append-system-prompt", in.instructions});

  // The configuration carries the token and the servers' secrets: only ever as an owner-only file.
  Json mcp_config = claude_mcp_config(state.exe_path.string(), crew, in.mcp);
  auto unwritable = [](const std::string& why) {
    return fail(replace_all(tr("เขียนการตั้งค่าเครื่องมือของ agent ไม่ได้: {}", "Could not write the agent's tool settings: {}"),
                            "{}", why));
  };
  if (!run) return unwritable(run.error());
  auto mcp_file = run_file(state.data_dir, in.team.id, m.id, RunFile::mcp_config);
  if (!mcp_file) return unwritable(mcp_file.error());
  if (auto w = write_file_atomic(*mcp_file, dump_compact(mcp_config), private_file); !w) return unwritable(w.error());
  a.insert(a.end(), {"--mcp-config", mcp_file->string()});

  std::vector<std::string> allowed = {"mcp__crew"};
  for (const auto& server : in.mcp) allowed.push_back("mcp__" + mcp_server_key(server.name));
  for (const auto& tool : m.allowed_tools)
    if (!starts_with(tool, "db:")) allowed.push_back(tool);
  a.insert(a.end(), {"--allowedTools", join(allowed, ",")});

  bool prompt_on = in.settings.ask_permission && m.permission != "bypassPermissions";
  std::string disallowed =
      prompt_on ? "SendMessage,TeamCreate,TeamDelete" : "SendMessage,TeamCreate,TeamDelete,AskUserQuestion";
  a.insert(a.end(), {"--disallowedTools", disallowed + ",Workflow,ReportFindings,ListAgents"});
  if (!m.permission.empty() && m.permission != "default") a.insert(a.end(), {"--permission-mode", m.permission});
  if (prompt_on) {
    a.insert(a.end(), {"--permission-prompt-tool", "mcp__crew__approve"});
    cmd.env.push_back({"MCP_TOOL_TIMEOUT", "86400000"});
  }
  cmd.env.push_back({"CLAUDE_CODE_DISABLE_GIT_INSTRUCTIONS", "1"});
  std::string model = trimmed(m.model);
  if (!model.empty()) a.insert(a.end(), {"--model", model});
  if (in.account == "openrouter") {
    std::string key = state.secrets.get("openrouter-key").value_or("");
    if (trim(key).empty()) key.clear();
    fs::path home = state.data_dir / "accounts" / "claude-openrouter";
    std::error_code ec;
    fs::create_directories(home, ec);
    cmd.env.push_back({"ANTHROPIC_BASE_URL", std::string(openrouter_anthropic_base)});
    cmd.env.push_back({"ANTHROPIC_AUTH_TOKEN", key});
    cmd.env.push_back({"ANTHROPIC_API_KEY", std::string()});
    cmd.env.push_back({"CLAUDE_CONFIG_DIR", home.string()});
    for (auto name : {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                      "ANTHROPIC_SMALL_FAST_MODEL"})
      cmd.env.push_back({name, model});
  } else if (!m.effort.empty()) {
    a.insert(a.end(), {"--effort", m.effort});
  }
  if (in.resume) {
    a.insert(a.end(), {"--resume", m.session_id});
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
  cmd.first_input = dump_compact(first) + "\n";
  cmd.keep_stdin = true;
  return cmd;
}

void note_forked_session(AppState& state, std::string_view team, std::string_view member, std::string_view session_id) {
  {
    auto cfg = state.config.lock();
    config::Team* t = config::find_team(cfg->teams, team);
    config::Agent* a = t ? config::find_member(t->agents, member) : nullptr;
    if (!a) return;
    a->fork_next = false;
    if (!session_id.empty() && (a->forked.empty() || a->forked.back() != session_id)) {
      a->forked.emplace_back(session_id);
      if (a->forked.size() > 5) a->forked.erase(a->forked.begin(), a->forked.end() - 5);
    }
  }
  app::persist_config(state);
}

// ---- Gemini -------------------------------------------------------------------------------------

AgentCommand gemini_command(const LaunchInput& in, const EnvPairs& crew) {
  const config::Agent& m = in.member;
  AgentCommand cmd;
  cmd.program = in.settings.gemini_path;
  cmd.program_setting = in.settings.gemini_path;
  auto& a = cmd.args;
  a = {"--output-format", "stream-json"};
  Json allow = Json::array({"mcp(molvane-crew/*)"});
  if (m.permission == "plan") {
    a.insert(a.end(), {"--mode", "plan"});
  } else {
    a.insert(a.end(), {"--mode", "accept-edits"});
    if (m.permission == "commands") allow.push_back("command(*)");
  }
  Json settings = Json::object();
  settings["permissions"] = Json::object({{"allow", allow}});
  a.insert(a.end(), {"--settings", dump_compact(settings)});
  std::string model = trimmed(m.model);
  if (!model.empty())
    a.insert(a.end(), {"--model", model});
  else if (!m.effort.empty())
    a.insert(a.end(), {"--effort", m.effort});
  if (m.isolated && !in.team.cwd.empty()) a.insert(a.end(), {"--add-dir", in.team.cwd});
  set_pairs(cmd.env, crew);
  std::string prompt;
  if (in.resume) {
    a.insert(a.end(), {"--conversation", m.session_id});
    prompt = in.message;
  } else {
    prompt = in.instructions + "\n\n---\n\n" + in.message;
  }
  a.insert(a.end(), {"--input-format", "stream-json", "--print", ""});
  Json first = Json::object();
  first["event"] = "user";
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = prompt;
  first["message"] = std::move(message);
  cmd.first_input = dump_compact(first) + "\n";
  return cmd;
}

void register_gemini_crew(AppState& state, const std::string& gemini_program) {
  // The first caller takes the registration; the others go on at once instead of waiting out its
  // two runs.
  if (state_of(state).gemini_crew_registered.exchange(true)) return;
  std::string exe = state.exe_path.string();
  std::vector<EnvVar> env = {{"PATH", cli_path(state)}, {"CLAUDECODE", std::nullopt}};
  auto listed = state.launcher->run({.program = gemini_program,
                                     .args = {"mcp", "list"},
                                     .env = env,
                                     .stdin_from = StdinFrom::null_device,
                                     .deadline_s = 15});
  bool present = false;
  if (listed)
    for (auto& line : split(listed->stdout, '\n'))
      if (starts_with(line, "molvane-crew") && line.find(exe) != std::string::npos) present = true;
  if (!present)
    (void)state.launcher->run({.program = gemini_program,
                               .args = {"mcp", "add", "molvane-crew", "--", exe, "--mcp-bridge"},
                               .env = env,
                               .stdin_from = StdinFrom::null_device,
                               .deadline_s = 15});
}

// ---- Codex --------------------------------------------------------------------------------------

namespace {

bool component_prefix(std::string_view path, std::string_view folder) {
  if (!starts_with(path, folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || (!folder.empty() && folder.back() == '/');
}

// The worktree's own git folder as its ".git" file names it, when that lies in the project's worktrees.
std::optional<std::string> worktree_git_dir(const std::string& cwd, const std::string& project) {
  auto text = read_file(fs::path(cwd) / ".git");
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  if (!starts_with(t, "gitdir:")) return std::nullopt;
  std::string rest(trim(t.substr(7)));
  auto target = canonical_text(fs::path(rest));
  auto worktrees = canonical_text(fs::path(project) / ".git" / "worktrees");
  if (!target || !worktrees || !component_prefix(*target, *worktrees)) return std::nullopt;
  return rest;
}

}  // namespace

bool codex_accepts_env_vars(const std::string&) { return true; }

CodexCommand codex_command(const std::string& exe_path, const LaunchInput& in, const EnvPairs& crew,
                           const CodexOptions& options) {
  const config::Agent& m = in.member;
  CodexCommand out;
  AgentCommand& cmd = out.command;
  std::vector<std::string> a = {"exec",
                                "--json",
                                "--skip-git-repo-check",
                                "-C",
                                in.cwd,
                                "-s",
                                m.permission.empty() ? "workspace-write" : m.permission};
  std::string model = trimmed(m.model);
  if (!model.empty()) a.insert(a.end(), {"-m", model});
  if (!m.effort.empty()) a.insert(a.end(), {"-c", "model_reasoning_effort=" + json_string(m.effort)});
  if (m.isolated && !in.team.cwd.empty()) {
    if (auto gitdir = worktree_git_dir(in.cwd, in.team.cwd)) a.insert(a.end(), {"--add-dir", *gitdir});
    for (auto sub : {"objects", "refs", "logs"})
      a.insert(a.end(), {"--add-dir", path_text(fs::path(in.team.cwd) / ".git" / sub)});
  }
  a.insert(a.end(), {"-c", "approval_policy=\"never\"", "-c", "tool_output_token_limit=10000"});

  EnvPairs codex_env;
  auto add_override = [&](std::string text) { add_arg_pair(a, "-c", std::move(text)); };
  add_override("mcp_servers.crew.command=" + json_string(exe_path));
  add_override("mcp_servers.crew.args=[\"--mcp-bridge\"]");
  EnvPairs table;
  for (const auto& [k, v] : crew) {
    // The token reaches the crew server only through the environment.
    if (k == "MOLVANE_TOKEN") {
      if (options.accepts_env_vars)
        codex_env.emplace_back(k, v);
      else
        out.withheld.push_back("crew: MOLVANE_TOKEN");
      continue;
    }
    table.emplace_back(k, v);
  }
  add_override("mcp_servers.crew.env={" + quoted_pairs(table) + "}");
  if (options.accepts_env_vars) add_override("mcp_servers.crew.env_vars=[" + quoted_list({"MOLVANE_TOKEN"}) + "]");
  add_override("mcp_servers.crew.tool_timeout_sec=86400");
  add_override("mcp_servers.crew.default_tools_approval_mode=\"approve\"");

  static const std::vector<std::string_view> protected_names = {
      "TZ",          "TMP",         "PWD",          "PATH",         "HOME",         "USER",       "TEMP",
      "TERM",        "LANG",        "SHELL",        "TMPDIR",       "WINDIR",       "LOGNAME",    "APPDATA",
      "COMSPEC",     "PATHEXT",     "NO_PROXY",     "ALL_PROXY",    "HTTP_PROXY",   "SYSTEMROOT", "HTTPS_PROXY",
      "USERPROFILE", "PROGRAMDATA", "SSL_CERT_DIR", "LOCALAPPDATA", "SSL_CERT_FILE"};
  auto is_protected = [&](std::string_view name) {
    std::string upper(name);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (std::find(protected_names.begin(), protected_names.end(), upper) != protected_names.end()) return true;
    for (auto prefix : {"LC_", "CODEX_", "OPENAI_", "RUST_", "MOLVANE_", "DYLD_", "LD_"})
      if (starts_with(upper, prefix)) return true;
    return false;
  };
  for (const auto& server : in.mcp) {
    std::string key = "mcp_servers." + mcp_server_key(server.name);
    add_override(key + ".default_tools_approval_mode=\"approve\"");
    if (!server.url.empty()) {
      add_override(key + ".url=" + json_string(server.url));
      continue;
    }
    add_override(key + ".command=" + json_string(server.command));
    if (!server.args.empty()) add_override(key + ".args=[" + quoted_list(server.args) + "]");
    // Variables travel only through Codex's environment; one that cannot (Codex without env_vars,
    // a name Codex itself lives by, another server's different value) is left out.
    std::vector<std::string> names;
    for (const auto& [name, value] : server.env) {
      auto same = std::find_if(codex_env.begin(), codex_env.end(), [&](const auto& p) { return p.first == name; });
      if (!options.accepts_env_vars || is_protected(name) || (same != codex_env.end() && same->second != value)) {
        out.withheld.push_back(server.name + ": " + name);
        continue;
      }
      names.push_back(name);
      if (same == codex_env.end()) codex_env.emplace_back(name, value);
    }
    if (!names.empty()) add_override(key + ".env_vars=[" + quoted_list(names) + "]");
  }

  std::string prompt;
  if (in.resume) {
    a.insert(a.end(), {"resume", m.session_id});
    prompt = in.message;
  } else {
    prompt = in.instructions + "\n\n---\n\n" + in.message;
  }
  a.push_back("-");
  cmd.first_input = prompt;
  cmd.program_setting = in.settings.codex_path;

  if (!options.app_server) {
    cmd.program = in.settings.codex_path;
    cmd.args = std::move(a);
    set_pairs(cmd.env, codex_env);
    return out;
  }
  Json command_line = Json::array({in.settings.codex_path});
  for (auto& arg : a) command_line.push_back(arg);
  Json names = Json::array();
  cmd.program = exe_path;
  cmd.args = {"--codex-turn"};
  cmd.env.push_back({"MOLVANE_CODEX_ARGS", dump_compact(command_line)});
  for (const auto& [k, v] : codex_env) {
    cmd.env.push_back({k, v});
    names.push_back(k);
  }
  cmd.env.push_back({"MOLVANE_CODEX_ENV", dump_compact(names)});
  set_pairs(cmd.env, crew);
  CodexTurnCommand turn;
  for (const auto& arg : command_line) turn.args.push_back(arg.get<std::string>());
  turn.env = codex_env;
  turn.env.insert(turn.env.end(), crew.begin(), crew.end());
  cmd.codex_turn = std::move(turn);
  return out;
}

// ---- OpenCode and ACP agents --------------------------------------------------------------------

AgentCommand opencode_command(const LaunchInput& in, const EnvPairs& crew, const std::string& config_text,
                              const std::string& openrouter_key) {
  AgentCommand cmd;
  cmd.program = in.settings.opencode_path;
  cmd.program_setting = in.settings.opencode_path;
  cmd.args = {"acp"};
  cmd.env.push_back({"OPENCODE_CONFIG_CONTENT", config_text});
  if (!trim(openrouter_key).empty()) cmd.env.push_back({"OPENROUTER_API_KEY", openrouter_key});
  set_pairs(cmd.env, crew);
  return cmd;
}

Result<AgentCommand> acp_command(const LaunchInput& in, const EnvPairs& crew) {
  auto it = std::find_if(in.settings.acp_agents.begin(), in.settings.acp_agents.end(),
                         [&](const config::Installed& a) { return a.id == in.member.acp; });
  if (it == in.settings.acp_agents.end())
    return fail(tr("agent ของสมาชิกนี้ยังไม่ได้ติดตั้งในเครื่องนี้: ติดตั้งได้ที่หน้า บัญชี AI & โมเดล → agent อื่นจาก ACP Registry",
                   "This member's agent is not installed on this computer: install it on AI accounts & models → other "
                   "agents from the ACP Registry"));
  AgentCommand cmd;
  cmd.program = it->command;
  cmd.args = it->args;
  cmd.program_setting = in.member.acp;
  for (const auto& [k, v] : it->env) cmd.env.push_back({k, v});
  set_pairs(cmd.env, crew);
  return cmd;
}

// ---- the common steps ---------------------------------------------------------------------------

Result<Launched> start_agent(AppState& state, const LaunchInput& in, AgentCommand command) {
  SpawnOptions spawn{.program = command.program, .args = command.args, .cwd = fs::path(in.cwd), .env = command.env};
  if (!in.account.empty()) {
    auto acc = std::find_if(in.settings.accounts.begin(), in.settings.accounts.end(),
                            [&](const config::Account& a) { return a.id == in.account; });
    if (acc != in.settings.accounts.end()) {
      std::error_code ec;
      fs::create_directories(fs::path(acc->home), ec);
      std::string var = in.member.provider == config::Provider::claude  ? "CLAUDE_CONFIG_DIR"
                        : in.member.provider == config::Provider::codex ? "CODEX_HOME"
                                                                        : "MOLVANE_UNUSED_HOME";
      spawn.env.push_back({var, acc->home});
    }
  }
  spawn.env.push_back({"PATH", cli_path(state)});
  if (command.codex_turn) {
    command.codex_turn->path = *spawn.env.back().value;
    for (const auto& var : spawn.env)
      if (var.name == "CODEX_HOME" && var.value) command.codex_turn->env.emplace_back(var.name, *var.value);
  }
  spawn.env.push_back({"CLAUDECODE", std::nullopt});
  spawn.env.push_back({"CLAUDE_CODE_ENTRYPOINT", std::nullopt});
  spawn.stdin_from = Stdio::pipe;
  spawn.stdout_to = Stdio::pipe;
  spawn.stderr_to = Stdio::pipe;
  spawn.group = ProcessGroup::new_group;

  auto child = state.launcher->spawn(spawn);
  if (!child) {
    std::string text = not_thai() ? "Could not start {}: {} (the path can be set in Project settings)"
                                  : "เปิด {} ไม่ได้: {} (ตั้งค่า path ได้ที่หน้า ตั้งค่า)";
    size_t at = text.find("{}");
    text.replace(at, 2, command.program_setting);
    at = text.find("{}", at + command.program_setting.size());
    text.replace(at, 2, child.error());
    return fail(text);
  }
  // Recorded before anything else, so a desk that dies from here on leaves a trace of it.
  ChildRecord record(state.data_dir, child->pid());
  bool stop = false;
  {
    auto runs = state_of(state).runs.lock();
    auto& run = (*runs)[member_key(in.team.id, in.member.id)];
    stop = run.stop;
    if (!stop) {
      run.pid = static_cast<uint32_t>(child->pid());
      run.codex_turn = std::move(command.codex_turn);
    }
  }
  if (stop) {
    kill_process_tree(child->pid());
    child->kill_and_reap();
    return fail(tr("หยุดตามคำสั่งเจ้าของ", "Stopped at the owner's request"));
  }

  Launched out{std::move(record), std::move(*child), nullptr};
  out.input = std::make_shared<agents::SharedStdin>(std::move(out.child.stdin_pipe));
  (void)out.input->write(command.first_input);
  if (command.keep_stdin) {
    auto table = state_of(state).live_stdin.lock();
    (*table)[member_key(in.team.id, in.member.id)] = out.input;
  } else if (!command.stdin_for_turn) {
    out.input->close();
  }
  if (in.resume && in.member.fork_next && in.member.provider == config::Provider::claude)
    note_forked_session(state, in.team.id, in.member.id, in.member.session_id);
  return out;
}

std::optional<CodexTurnCommand> running_codex_turn(AppState& state, std::string_view team, std::string_view member) {
  auto runs = state_of(state).runs.lock();
  auto it = runs->find(member_key(team, member));
  if (it == runs->end() || !it->second.running) return std::nullopt;
  return it->second.codex_turn;
}

}  // namespace molvane::runner
