// Saving the configuration: the MCP env secrets, config.json, and the one save step.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "config/config.hpp"
#include "config/page_form.hpp"
#include "core/files.hpp"
#include "frame/secrets.hpp"

namespace molvane::config {

namespace {

std::string env_secret_name(std::string_view server_id) { return "mcp-env:" + std::string(server_id); }

Json env_json(const TextMap& env) {
  Json o = Json::object();
  for (const auto& [k, v] : env) o[k] = v;
  return o;
}

// Saves changed environments; the first failure is returned after every server was tried. The
// cache is read and updated under its lock, the secrets are written with no lock held.
Result<void> save_env_secrets(const Config& config, SecretStore& secrets, McpEnvCache& cache) {
  struct Change {
    std::string id;
    std::optional<TextMap> env;  // none: the server is gone and its secret goes too
  };
  std::vector<Change> changes;
  {
    std::set<std::string> listed;
    for (const auto& s : config.mcp_servers) listed.insert(s.id);
    auto saved = cache.lock();
    for (const auto& server : config.mcp_servers) {
      auto it = saved->find(server.id);
      if (it != saved->end() && it->second == server.env) continue;
      // Values never restored nor saved in this run (say the store was locked at start-up) are left
      // alone rather than overwritten with blanks.
      if (it == saved->end() && !server.env.empty() &&
          std::all_of(server.env.begin(), server.env.end(), [](const auto& kv) { return kv.second.empty(); }))
        continue;
      changes.push_back({server.id, server.env});
    }
    for (const auto& [id, env] : *saved)
      if (!listed.contains(id)) changes.push_back({id, std::nullopt});
  }

  Result<void> outcome = ok();
  for (const auto& change : changes) {
    std::string value = !change.env || change.env->empty() ? std::string() : dump_compact(env_json(*change.env));
    if (auto r = secrets.set(env_secret_name(change.id), value); !r) {
      if (outcome) outcome = fail(r.error());
      continue;
    }
    auto saved = cache.lock();
    if (change.env)
      (*saved)[change.id] = *change.env;
    else
      saved->erase(change.id);
  }
  return outcome;
}

}  // namespace

Result<void> write_config(const Config& config, const fs::path& config_path, SecretStore& secrets, McpEnvCache& cache) {
  Result<void> saved_secrets = save_env_secrets(config, secrets, cache);
  TRY(write_json_file(config_path, config_to_json(config, McpEnvValues::blank)));
  return saved_secrets;
}

void restore_mcp_env(Config& config, const SecretStore& secrets, McpEnvCache& cache) {
  for (auto& server : config.mcp_servers) {
    if (server.env.empty()) continue;
    auto stored = secrets.get(env_secret_name(server.id));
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
    (*cache.lock())[server.id] = std::move(values);
  }
}

void persist_config(const ConfigStore& store) {
  save_newest(store.flight, [&] {
    // Taken after the flight was claimed, so it holds every change made before this round.
    Config saved = store.config.copy();
    if (auto r = write_config(saved, store.config_path, store.secrets, store.env_cache); !r)
      std::fprintf(stderr, "save config: %s\n", r.error().c_str());
    if (store.export_project_files)
      if (auto r = store.export_project_files(saved); !r) std::fprintf(stderr, "save config: %s\n", r.error().c_str());
    if (store.emit_config) store.emit_config(config_to_page_json(saved));
  });
}

}  // namespace molvane::config
