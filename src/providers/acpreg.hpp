#pragma once
// The ACP Registry: its agents listed the way this computer would run them, installs (npx or uvx
// entries, or a checked archive unpacked into the data directory) and removals, as the page
// commands acp_registry, acp_install and acp_remove.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::providers {

// The public registry; a test copy (MOLVANE_DATA_DIR) may point MOLVANE_ACP_REGISTRY_URL elsewhere.
inline constexpr std::string_view acp_registry_address = "https://cdn.agentclientprotocol.com";
inline constexpr std::string_view acp_registry_path = "/registry/v1/latest/registry.json";
// A fetched document is used for this long.
inline constexpr int64_t acp_registry_keep_ms = 21'600'000;

// The binary platform read for this build ("linux-x86_64", "linux-aarch64"); empty when none.
std::string_view acp_binary_platform();

// "binary", "npx", "uvx" or the empty text.
std::string pick_acp_way(const Json& entry);
// Whether a folder of `path` (split at ":") holds a file named `program`.
bool program_on_path(std::string_view program, std::string_view path);
// The registry's agents as the page lists them.
Json acp_registry_listing(const Json& registry, const std::vector<config::Installed>& installed, std::string_view path);

// Not empty, not absolute or starting with "~", no ":" and only plain names (no "." or "..").
bool is_safe_relative_path(std::string_view path);

// The document, from the kept copy while it is young, else fetched (and kept).
Result<Json> get_acp_registry(app::AppState& state);

// Downloads the archive, checks its digest, lists it (refusing absolute, climbing and link
// members) and unpacks it into `version_dir`, which is emptied first.
Result<void> install_agent_archive(app::AppState& state, std::string_view archive, std::string_view sha256,
                                   const std::filesystem::path& version_dir);

Result<config::Installed> acp_install(app::AppState& state, std::string_view id);
void acp_remove(app::AppState& state, std::string_view id);

// The rows of acp_registry, acp_install and acp_remove.
std::vector<app::CommandRow> acpreg_command_rows();

}  // namespace molvane::providers
