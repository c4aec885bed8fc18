#pragma once
// The quota store (quota.json): each provider account's limit windows, and its two sources here,
// Codex's session logs and Claude's plan-usage endpoint.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state_fwd.hpp"
#include "core/json.hpp"
#include "providers/tables.hpp"

namespace molvane::providers {

Json window_json(const Window& w);
Json quota_json(const Quota& q);
// The table of a quota.json text; none when any part is not in the expected shape.
std::optional<std::map<std::string, Quota>> parse_quota_file(std::string_view text);

// What a reading does beyond merging its windows by kind.
struct QuotaUpdate {
  bool replace = false;               // the windows it does not name are dropped
  std::optional<std::string> plan{};  // the plan, read live from the provider
};
// Merges a reading into the account's record; writes quota.json and sends `quota` only on a change.
void save_quota(app::AppState& state, const std::string& provider, const std::string& account,
                std::vector<Window> windows, std::optional<bool> extra, const QuotaUpdate& update = {});
// Every record with its current windows, empty ones left out, by provider then account.
std::vector<Quota> load_quotas(app::AppState& state);
Json quotas_json(const std::vector<Quota>& list);
void emit_quota(app::AppState& state, const std::vector<Quota>& list);

// The newest rate limits of a Codex thread's session log, saved as the account's quota.
void read_codex_limits(app::AppState& state, const std::string& account, const std::optional<std::string>& home,
                       const std::string& thread_id);
// The windows and extra of one rate-limit object; none when it gives neither.
struct CodexReading {
  std::vector<Window> windows;
  std::optional<bool> extra;
};
std::optional<CodexReading> codex_reading(const Json& rate_limits, uint64_t now_ms);

// (token, plan) of a Claude credentials file, none when it holds no usable token.
std::optional<std::pair<std::string, std::string>> read_claude_credentials(std::string_view text, uint64_t now_ms);
// RFC 3339 text as Unix ms; none when it does not read as such a time.
std::optional<uint64_t> rfc3339_ms(std::string_view text);
// Asks the usage endpoint for every Claude account and stores each answer.
void fetch_claude_usage(app::AppState& state);
// The background fetch: 8 s after start, then every 300 s, until `stop`.
void claude_usage_loop(app::AppState& state, std::stop_token stop);

}  // namespace molvane::providers
