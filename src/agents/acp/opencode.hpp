#pragma once
// OpenCode, run as an ACP agent (`opencode acp`): its configuration (permissions, the local model
// servers) and its command.
#include <string>
#include <string_view>
#include <vector>

#include "agents/command.hpp"
#include "core/json.hpp"

namespace molvane::agents {

// The models a local server lists (empty: not running, or none).
struct LocalModels {
  std::vector<std::string> ollama;
  std::vector<std::string> lmstudio;
};
// {permission {edit, bash, webfetch}, share "disabled", autoupdate false[, provider {…}]}.
Json opencode_config(std::string_view permission, const LocalModels& models);

// The OpenCode command ("acp"), given its configuration text and the OpenRouter key (may be empty).
AgentCommand opencode_command(const LaunchInput& in, const EnvPairs& crew, const std::string& config_text,
                              const std::string& openrouter_key);

}  // namespace molvane::agents
