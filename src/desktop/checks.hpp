#pragma once
// Which agent programs this computer has (`check_tools`), and the MCP servers the Claude command-line
// agent keeps in ~/.claude.json (`import_claude_mcp`).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/json.hpp"
#include "frame/launcher.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::desktop {

using app::AppState;

// `program --version` on `search_path` through `launcher`, 10 s limit: the trimmed standard output
// when it ended with 0, else none (not found, failed, hung, or an empty program text).
std::optional<std::string> tool_version(ProcessLauncher& launcher, std::string_view program,
                                        const std::string& search_path);

// {claude, codex, gemini, opencode, git}: each a version text or null.
Json check_tools(AppState& state);

// One member of "mcpServers" as a server record with a fresh id.
config::McpServer mcp_server_from_entry(std::string_view name, const Json& value);
// The servers of the Claude agent's configuration file, as config records in JSON, in file order.
// Reads the file only; anything unreadable gives [].
Json import_claude_mcp_from(const std::filesystem::path& file);
Json import_claude_mcp();

}  // namespace molvane::desktop
