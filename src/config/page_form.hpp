#pragma once
// The configuration as the page gets it (get_state, every "config" event): the MCP servers' secret
// values masked, as config.json holds only their names, and the secrets of their arguments and
// addresses masked as the project settings document masks them. What the page sends back masked
// stands for the stored value.
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/json.hpp"

namespace molvane::config {

// What a secret reads as on the page (a set MCP env value, the secret of an argument or an address);
// an unset env value stays empty.
inline constexpr std::string_view masked_value = "<secret>";

// Whether a name names a secret ("key", "token", "password", … anywhere, in any letter case).
bool looks_secret(std::string_view name);
// The arguments with secret values, secret options' next arguments, tokens and address secrets masked.
std::vector<std::string> mask_secret_args(const std::vector<std::string>& args);
// The address with its user part and secret query values masked; text without "://" unchanged.
std::string mask_url_secrets(std::string_view text);

Json config_to_page_json(const Config& config);

// What the page sent back masked takes the stored value of the same server (found by its id, or for
// an id the page did not keep, a server no longer sent of the same name or the same command and
// address), so a renamed server keeps its secrets: each env value that reads masked_value that of the
// same key (empty when there is none); each masked argument the stored one shown alike; a masked user
// part or query value of the address the stored one. What the page typed stays as it is.
void unmask_mcp_servers(std::vector<McpServer>& sent, const std::vector<McpServer>& stored);

// A page's save never trusts a server: each sent server that is stored untrusted stays so, with its
// asked links. Only the owner's trust (files::trust_mcp_server) takes the mark away.
void keep_trust_marks(std::vector<McpServer>& sent, const std::vector<McpServer>& stored);

}  // namespace molvane::config
