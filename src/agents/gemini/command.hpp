#pragma once
// The Gemini command line (stream-json in and out, the crew pairs in its own environment) and the
// one-time registration of the crew server with the Gemini program.
#include <atomic>
#include <string>

#include "agents/command.hpp"
#include "frame/launcher.hpp"

namespace molvane::agents {

AgentCommand gemini_command(const LaunchInput& in, const EnvPairs& crew);

// Registers the crew server (`exe_path --mcp-bridge`) with the Gemini program once per `registered`
// flag: the first caller runs "mcp list" and, when the entry is missing, "mcp add" (with
// `tool_path` as PATH); a caller meanwhile or later runs nothing.
void register_gemini_crew(ProcessLauncher& launcher, std::atomic<bool>& registered, const std::string& exe_path,
                          const std::string& tool_path, const std::string& gemini_program);

}  // namespace molvane::agents
