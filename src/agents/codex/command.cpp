/*
 * Builds the program, arguments and environment that start one Codex turn. One argument list is
 * filled in order: the exec options, the crew server, the member's own MCP servers, then the
 * resume words and the prompt marker. Alongside it, codex_env gathers the variables that the
 * servers name but whose values stay off the command line. Only at the end does the route matter:
 * the direct run takes the list as it is, while the app server route packs it as JSON for the
 * --codex-turn client and also keeps it in codex_turn.
 */
#include "agents/codex/command.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "frame/paths.hpp"

namespace molvane::agents {

namespace {

// Names Codex itself lives by: a server's variable of that name is never passed on.
constexpr std::array<std::string_view, 26> protected_names = {
    "TZ",          "TMP",         "PWD",          "PATH",         "HOME",         "USER",       "TEMP",
    "TERM",        "LANG",        "SHELL",        "TMPDIR",       "WINDIR",       "LOGNAME",    "APPDATA",
    "COMSPEC",     "PATHEXT",     "NO_PROXY",     "ALL_PROXY",    "HTTP_PROXY",   "SYSTEMROOT", "HTTPS_PROXY",
    "USERPROFILE", "PROGRAMDATA", "SSL_CERT_DIR", "LOCALAPPDATA", "SSL_CERT_FILE"};

// Compares in upper case, so "Path" is caught like "PATH", and "ld_preload" is caught by the "LD_"
// prefix.
bool is_protected(std::string_view name) {
  std::string upper(name);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (std::find(protected_names.begin(), protected_names.end(), upper) != protected_names.end()) return true;
  for (auto prefix : {"LC_", "CODEX_", "OPENAI_", "RUST_", "MOLVANE_", "DYLD_", "LD_"})
    if (starts_with(upper, prefix)) return true;
  return false;
}

// Matches whole path components: "/p/worktrees/a" lies in "/p/worktrees", but "/p/worktrees2" does
// not. A folder that already ends in a slash brings its own boundary.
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
  // The check compares canonical forms, but the caller gets the path as the ".git" file spells it.
  auto target = canonical_text(fs::path(rest));
  auto worktrees = canonical_text(fs::path(project) / ".git" / "worktrees");
  if (!target || !worktrees || !component_prefix(*target, *worktrees)) return std::nullopt;
  return rest;
}

}  // namespace

// A server variable that is looked at ends up either in codex_env, with its name in that server's
// env_vars, or in `withheld`.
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
  std::string model(trim(m.model));
  if (!model.empty()) a.insert(a.end(), {"-m", model});
  if (!m.effort.empty()) a.insert(a.end(), {"-c", "model_reasoning_effort=" + json_quoted(m.effort)});
  // A linked worktree keeps its own index and HEAD in its git folder but shares objects, refs and
  // logs with the project's ".git". These lie outside the working folder, so without --add-dir a
  // sandboxed member could not commit.
  if (m.isolated && !in.team.cwd.empty()) {
    if (auto gitdir = worktree_git_dir(in.cwd, in.team.cwd)) a.insert(a.end(), {"--add-dir", *gitdir});
    for (auto sub : {"objects", "refs", "logs"})
      a.insert(a.end(), {"--add-dir", path_text(fs::path(in.team.cwd) / ".git" / sub)});
  }
  a.insert(a.end(), {"-c", "approval_policy=\"never\"", "-c", "tool_output_token_limit=10000"});

  EnvPairs codex_env;
  auto add_override = [&](std::string text) { add_arg_pair(a, "-c", std::move(text)); };
  add_override("mcp_servers.crew.command=" + json_quoted(exe_path));
  add_override("mcp_servers.crew.args=[\"--mcp-bridge\"]");
  EnvPairs table;
  for (const auto& [k, v] : crew) {
    // The token reaches the crew server only through the environment.
    if (k == "MOLVANE_TOKEN") {
      if (options.accepts_env_vars)
        codex_env.emplace_back(k, v);
      else
        out.withheld.push_back("crew: MOLVANE_TOKEN");
      // Skipping the table matters because its values are written into a `-c` argument as plain
      // text.
      continue;
    }
    table.emplace_back(k, v);
  }
  add_override("mcp_servers.crew.env={" + quoted_pairs(table) + "}");
  if (options.accepts_env_vars) add_override("mcp_servers.crew.env_vars=[" + quoted_list({"MOLVANE_TOKEN"}) + "]");
  // 86400 seconds is 24 hours, so a crew tool may take a long time to answer.
  add_override("mcp_servers.crew.tool_timeout_sec=86400");
  add_override("mcp_servers.crew.default_tools_approval_mode=\"approve\"");

  for (const auto& server : in.mcp) {
    std::string key = "mcp_servers." + mcp_server_key(server.name);
    add_override(key + ".default_tools_approval_mode=\"approve\"");
    // A URL decides the server's kind: its command, args and env are then not read.
    if (!server.url.empty()) {
      add_override(key + ".url=" + json_quoted(server.url));
      continue;
    }
    add_override(key + ".command=" + json_quoted(server.command));
    if (!server.args.empty()) add_override(key + ".args=[" + quoted_list(server.args) + "]");
    // Variables travel only through Codex's environment; one that cannot (Codex without env_vars,
    // a name Codex itself lives by, another server's different value) is left out.
    std::vector<std::string> names;
    for (const auto& [name, value] : server.env) {
      // One environment holds one value per name. If servers A and B both set API_KEY=1, they
      // share the entry and both list it; if B sets 2 instead, A's value stays and "B: API_KEY" is
      // withheld.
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

  if (in.resume) a.insert(a.end(), {"resume", m.session_id});
  // The dash makes Codex read its prompt from standard input, which first_input supplies.
  a.push_back("-");
  cmd.first_input = first_prompt(in);
  cmd.program_setting = in.settings.codex_path;

  if (!options.app_server) {
    cmd.program = in.settings.codex_path;
    cmd.args = std::move(a);
    add_env_pairs(cmd.env, codex_env);
    return out;
  }
  // The program goes first, because the client takes the first element as the program if it has to
  // run Codex itself.
  Json command_line = Json::array({in.settings.codex_path});
  for (auto& arg : a) command_line.push_back(arg);
  Json names = Json::array();
  cmd.program = exe_path;
  cmd.args = {"--codex-turn"};
  cmd.env.push_back({"MOLVANE_CODEX_ARGS", dump_compact(command_line)});
  // The names are listed separately so that the client also forwards variables without a MOLVANE_,
  // CODEX_ or OPENAI_ prefix.
  for (const auto& [k, v] : codex_env) {
    cmd.env.push_back({k, v});
    names.push_back(k);
  }
  cmd.env.push_back({"MOLVANE_CODEX_ENV", dump_compact(names)});
  // The client needs the crew's variables for its own request to the desk, so they are added here
  // even when the token was withheld from Codex.
  add_env_pairs(cmd.env, crew);
  CodexTurnCommand turn;
  for (const auto& arg : command_line) turn.args.push_back(arg.get<std::string>());
  turn.env = codex_env;
  turn.env.insert(turn.env.end(), crew.begin(), crew.end());
  cmd.codex_turn = std::move(turn);
  return out;
}

}  // namespace molvane::agents
