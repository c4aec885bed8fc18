/*
 * Builds what an OpenCode turn is started with: a JSON configuration of permissions and local
 * model servers, and the command that carries it. The configuration travels as text in an
 * environment variable, so this code writes no file. opencode_command does not build that text
 * itself: its caller hands it over ready-made.
 */
#include "agents/acp/opencode.hpp"

#include "core/text.hpp"

namespace molvane::agents {

// "plan" gives edit deny and bash ask, "commands" gives allow for both, and any other value, an
// empty one included, gives edit allow and bash ask.
Json opencode_config(std::string_view permission, const LocalModels& models) {
  std::string edit = permission == "plan" ? "deny" : "allow";
  std::string bash = permission == "commands" ? "allow" : "ask";
  Json out = Json::object();
  out["permission"] = Json::object({{"edit", edit}, {"bash", bash}, {"webfetch", "ask"}});
  out["share"] = "disabled";
  out["autoupdate"] = false;
  auto provider = [](std::string_view name, int port, const std::vector<std::string>& list) {
    Json p = Json::object();
    p["npm"] = "@ai-sdk/openai-compatible";
    p["name"] = std::string(name);
    p["options"] = Json::object({{"baseURL", "http://127.0.0.1:" + std::to_string(port) + "/v1"}});
    Json m = Json::object();
    for (const auto& model : list) m[model] = Json::object({{"name", model}});
    p["models"] = std::move(m);
    return p;
  };
  // With both lists empty the "provider" key is never created.
  if (!models.ollama.empty()) out["provider"]["ollama"] = provider("Ollama", 11434, models.ollama);
  if (!models.lmstudio.empty()) out["provider"]["lmstudio"] = provider("LM Studio", 1234, models.lmstudio);
  return out;
}

AgentCommand opencode_command(const LaunchInput& in, const EnvPairs& crew, const std::string& config_text,
                              const std::string& openrouter_key) {
  AgentCommand cmd;
  cmd.program = in.settings.opencode_path;
  cmd.program_setting = in.settings.opencode_path;
  cmd.args = {"acp"};
  cmd.env.push_back({"OPENCODE_CONFIG_CONTENT", config_text});
  // Trimming is only for the test: a blank key sets no variable, any other is passed on as given.
  if (!trim(openrouter_key).empty()) cmd.env.push_back({"OPENROUTER_API_KEY", openrouter_key});
  add_env_pairs(cmd.env, crew);
  return cmd;
}

}  // namespace molvane::agents
