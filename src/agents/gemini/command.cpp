/*
 * Builds the command line and first input of a Gemini turn, and separately registers the crew
 * server with the program. The prompt does not travel in the arguments: it is the first JSON line
 * on standard input, while the crew pairs go into the environment.
 */
#include "agents/gemini/command.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

namespace molvane::agents {

AgentCommand gemini_command(const LaunchInput& in, const EnvPairs& crew) {
  const config::Agent& m = in.member;
  AgentCommand cmd;
  cmd.program = in.settings.gemini_path;
  cmd.program_setting = in.settings.gemini_path;
  auto& a = cmd.args;
  a = {"--output-format", "stream-json"};
  // The crew's own tools are allowed at each permission level, plan included.
  Json allow = Json::array({"mcp(molvane-crew/*)"});
  if (m.permission == "plan") {
    a.insert(a.end(), {"--mode", "plan"});
  } else {
    a.insert(a.end(), {"--mode", "accept-edits"});
    // Running commands needs this extra entry; other levels outside plan get accept-edits alone.
    if (m.permission == "commands") allow.push_back("command(*)");
  }
  Json settings = Json::object();
  settings["permissions"] = Json::object({{"allow", allow}});
  a.insert(a.end(), {"--settings", dump_compact(settings)});
  // A model of blanks counts as none. The effort is passed only when no model is named.
  std::string model(trim(m.model));
  if (!model.empty())
    a.insert(a.end(), {"--model", model});
  else if (!m.effort.empty())
    a.insert(a.end(), {"--effort", m.effort});
  if (m.isolated && !in.team.cwd.empty()) a.insert(a.end(), {"--add-dir", in.team.cwd});
  add_env_pairs(cmd.env, crew);
  if (in.resume) a.insert(a.end(), {"--conversation", m.session_id});
  a.insert(a.end(), {"--input-format", "stream-json", "--print", ""});
  Json first = Json::object();
  first["event"] = "user";
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = first_prompt(in);
  first["message"] = std::move(message);
  // The newline ends the record; line breaks inside the prompt are escaped by the JSON, so it
  // stays one line.
  cmd.first_input = dump_compact(first) + "\n";
  return cmd;
}

void register_gemini_crew(ProcessLauncher& launcher, std::atomic<bool>& registered, const std::string& exe_path,
                          const std::string& tool_path, const std::string& gemini_program) {
  // The first caller takes the registration; the others go on at once instead of waiting out its
  // two runs.
  if (registered.exchange(true)) return;
  std::vector<EnvVar> env = {{"PATH", tool_path}, {"CLAUDECODE", std::nullopt}};
  auto listed = launcher.run({.program = gemini_program,
                              .args = {"mcp", "list"},
                              .env = env,
                              .stdin_from = StdinFrom::null_device,
                              .deadline_s = 15});
  // The name and this executable's path must stand on the same line. An entry for another path, or
  // a list that failed, leads to "mcp add".
  bool present = false;
  if (listed)
    for (auto& line : split(listed->stdout, '\n'))
      if (starts_with(line, "molvane-crew") && line.find(exe_path) != std::string::npos) present = true;
  if (!present)
    (void)launcher.run({.program = gemini_program,
                        .args = {"mcp", "add", "molvane-crew", "--", exe_path, "--mcp-bridge"},
                        .env = env,
                        .stdin_from = StdinFrom::null_device,
                        .deadline_s = 15});
}

}  // namespace molvane::agents
