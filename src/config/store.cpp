// Saving the configuration: the MCP env secrets, config.json, and the one save step.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>

#include "config/config.hpp"
#include "core/files.hpp"
#include "frame/secrets.hpp"

namespace molvane::config {

namespace {

std::string env_secret_name(std::string_view server_id) { return "mcp-env:" + std::string(server_id); }

// Last saved environment of each MCP server, so unchanged secrets are not rewritten.
Guarded<std::map<std::string, TextMap>>& env_cache() {
  static Guarded<std::map<std::string, TextMap>> cache;
  return cache;
}

Json env_json(const TextMap& env) {
  Json o = Json::object();
  for (const auto& [k, v] : env) o[k] = v;
  return o;
}

// Saves changed environments; the first failure is returned after every server was tried.
Result<void> save_env_secrets(const Config& config, const fs::path& data_dir) {
  Result<void> outcome = ok();
  std::set<std::string> listed;
  for (const auto& s : config.mcp_servers) listed.insert(s.id);
  auto cache = env_cache().lock();
  for (const auto& server : config.mcp_servers) {
    auto it = cache->find(server.id);
    if (it != cache->end() && it->second == server.env) continue;
    // Values never restored nor saved in this run (say the store was locked at start-up) are left
    // alone rather than overwritten with blanks.
    if (it == cache->end() && !server.env.empty() &&
        std::all_of(server.env.begin(), server.env.end(), [](const auto& kv) { return kv.second.empty(); }))
      continue;
    std::string value = server.env.empty() ? std::string() : dump_compact(env_json(server.env));
    if (auto r = secret_set(data_dir, env_secret_name(server.id), value); !r) {
      if (outcome) outcome = fail(r.error());
      continue;
    }
    (*cache)[server.id] = server.env;
  }
  for (auto it = cache->begin(); it != cache->end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    if (auto r = secret_set(data_dir, env_secret_name(it->first), ""); !r) {
      if (outcome) outcome = fail(r.error());
      ++it;
      continue;
    }
    it = cache->erase(it);
  }
  return outcome;
}

// Saves are ordered: a copy taken earlier never overwrites one taken later.
struct SaveOrder {
  std::atomic<std::uint64_t> next{0};
  std::mutex mutex;
  std::map<fs::path, std::uint64_t> last_written;  // under mutex
};

SaveOrder& save_order() {
  static SaveOrder order;
  return order;
}

}  // namespace

void mcp_env_cache_put(std::string_view server_id, const TextMap& env) {
  (*env_cache().lock())[std::string(server_id)] = env;
}

Result<void> write_config(const Config& config, const fs::path& config_path, const fs::path& data_dir) {
  Result<void> secrets = save_env_secrets(config, data_dir);
  TRY(write_json_file(config_path, config_to_json(config, McpEnvValues::blank)));
  return secrets;
}

void restore_mcp_env(Config& config, const fs::path& data_dir) {
  for (auto& server : config.mcp_servers) {
    if (server.env.empty()) continue;
    auto stored = secret_get(data_dir, env_secret_name(server.id));
    if (!stored) continue;
    auto parsed = parse_json(*stored);
    if (!parsed || !parsed->is_object()) continue;
    TextMap values;
    bool all_text = true;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      if (!it->is_string()) {
        all_text = false;
        break;
      }
      values[it.key()] = it->get<std::string>();
    }
    if (!all_text) continue;
    for (auto& [key, value] : server.env) {
      if (!value.empty()) continue;
      if (auto found = values.find(key); found != values.end()) value = found->second;
    }
    mcp_env_cache_put(server.id, values);
  }
}

void persist_config(const ConfigStore& store) {
  auto& order = save_order();
  Config saved;
  std::uint64_t generation = 0;
  {
    auto config = store.config.lock();
    saved = *config;
    generation = ++order.next;
  }
  std::lock_guard guard(order.mutex);
  std::uint64_t& last = order.last_written[store.config_path];
  if (generation < last) return;  // a newer copy was already saved and shown
  last = generation;
  if (auto r = write_config(saved, store.config_path, store.data_dir); !r)
    std::fprintf(stderr, "save config: %s\n", r.error().c_str());
  // Hook for the project settings documents; empty until the project-files area provides it.
  if (store.export_project_files)
    if (auto r = store.export_project_files(saved); !r) std::fprintf(stderr, "save config: %s\n", r.error().c_str());
  if (store.emit_config) store.emit_config(config_to_json(saved));
}

}  // namespace molvane::config
