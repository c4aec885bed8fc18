#include "config/page_form.hpp"

#include <algorithm>

namespace molvane::config {

Json config_to_page_json(const Config& config) {
  Json page = config_to_json(config);
  for (auto& server : page["mcp_servers"]) {
    auto env = server.find("env");
    if (env == server.end() || !env->is_object()) continue;
    for (auto& value : *env)
      if (value.is_string() && !value.get_ref<const std::string&>().empty()) value = std::string(masked_value);
  }
  return page;
}

void unmask_mcp_env(std::vector<McpServer>& sent, const std::vector<McpServer>& stored) {
  for (auto& server : sent) {
    auto old = std::find_if(stored.begin(), stored.end(), [&](const McpServer& s) { return s.id == server.id; });
    for (auto& [key, value] : server.env) {
      if (value != masked_value) continue;
      std::string kept;
      if (old != stored.end())
        if (auto it = old->env.find(key); it != old->env.end()) kept = it->second;
      value = std::move(kept);
    }
  }
}

void keep_trust_marks(std::vector<McpServer>& sent, const std::vector<McpServer>& stored) {
  for (auto& server : sent) {
    auto old = std::find_if(stored.begin(), stored.end(), [&](const McpServer& s) { return s.id == server.id; });
    if (old == stored.end() || !old->untrusted) continue;
    server.untrusted = true;
    server.asked_links = old->asked_links;
  }
}

}  // namespace molvane::config
