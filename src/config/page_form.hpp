#pragma once
// The configuration as the page gets it (get_state, every "config" event): the MCP servers' secret
// values masked, as config.json holds only their names. What the page sends back masked stands for
// the stored value.
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/json.hpp"

namespace molvane::config {

// What a set MCP env value reads as on the page; an unset one stays empty.
inline constexpr std::string_view masked_value = "<secret>";

Json config_to_page_json(const Config& config);

// Each sent value that reads masked_value takes the stored value of the same server and key (empty
// when there is none); values the page typed stay as they are.
void unmask_mcp_env(std::vector<McpServer>& sent, const std::vector<McpServer>& stored);

// A page's save never trusts a server: each sent server that is stored untrusted stays so, with its
// asked links. Only the owner's trust (files::trust_mcp_server) takes the mark away.
void keep_trust_marks(std::vector<McpServer>& sent, const std::vector<McpServer>& stored);

}  // namespace molvane::config
