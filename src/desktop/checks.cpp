/*
 * Answers two questions about the computer: which agent programs respond to a version request, and
 * which MCP servers the Claude agent's configuration file lists. Both answers are JSON and treat
 * failure as missing data, null for a program and an empty array for the file.
 */
#include "desktop/checks.hpp"

#include "app/facts.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/launcher.hpp"
#include "frame/process.hpp"
#include "runner/status.hpp"

namespace molvane::desktop {

using namespace app;

std::optional<std::string> tool_version(ProcessLauncher& launcher, std::string_view program,
                                        const std::string& search_path) {
  if (program.empty()) return std::nullopt;
  RunOptions run;
  run.program = std::string(program);
  run.args = {"--version"};
  run.stdin_from = StdinFrom::null_device;
  run.deadline_s = 10;
  run.env.push_back({"PATH", search_path});
  auto out = launcher.run(run);
  if (!out || out->exit_code != 0) return std::nullopt;
  // The bytes come from another program, so they are made valid UTF-8 before they are trimmed and
  // go into JSON.
  return trim_unicode(to_valid_utf8(out->stdout));
}

Json check_tools(AppState& state) {
  // Must come before runner::cli_path is read below, so that the programs are looked for on the
  // refreshed path.
  runner::refresh_cli_path(state);
  // The four paths are copied out so that the config is not held while the programs run, each for
  // up to 10 s.
  auto [claude, codex, gemini, opencode] = facts_of(state).config.with([](config::Config& c) {
    const auto& s = c.settings;
    return std::tuple{s.claude_path, s.codex_path, s.gemini_path, s.opencode_path};
  });
  std::string path = runner::cli_path(state);
  auto as_json = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  auto& launcher = *facts_of(state).launcher;
  Json git = as_json(tool_version(launcher, "git", path));
  Json out = Json::object();
  out["claude"] = as_json(tool_version(launcher, claude, path));
  out["codex"] = as_json(tool_version(launcher, codex, path));
  out["gemini"] = as_json(tool_version(launcher, gemini, path));
  out["opencode"] = as_json(tool_version(launcher, opencode, path));
  out["git"] = std::move(git);
  return out;
}

config::McpServer mcp_server_from_entry(std::string_view name, const Json& value) {
  config::McpServer s;
  s.id = random_uuid();
  s.name = std::string(name);
  if (!value.is_object()) return s;
  auto text = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  s.command = text("command");
  s.url = text("url");
  // Wrong types are dropped one by one, not with the whole entry: args of ["-y", 3] become ["-y"],
  // while an env value of 3 keeps its name with an empty text.
  if (auto it = value.find("args"); it != value.end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_string()) s.args.push_back(a.get<std::string>());
  if (auto it = value.find("env"); it != value.end() && it->is_object())
    for (const auto& [k, v] : it->items()) s.env[k] = v.is_string() ? v.get<std::string>() : std::string();
  return s;
}

Json import_claude_mcp_from(const std::filesystem::path& file) {
  Json out = Json::array();
  auto text = read_file(file);
  if (!text || !is_valid_utf8(*text)) return out;
  // Text that does not parse becomes a null value, which the object test below turns into the
  // empty answer.
  Json doc = parse_json(*text).value_or(Json());
  if (!doc.is_object()) return out;
  auto servers = doc.find("mcpServers");
  if (servers == doc.end() || !servers->is_object()) return out;
  for (const auto& [name, value] : servers->items())
    out.push_back(config::mcp_server_to_json(mcp_server_from_entry(name, value)));
  return out;
}

Json import_claude_mcp() {
  std::string home = home_dir();
  return import_claude_mcp_from(std::filesystem::path(home + "/.claude.json"));
}

}  // namespace molvane::desktop
