#pragma once
// The provider area's process-wide tables: caches, the quota table, the budget totals. They live in
// the state (made on first use), each under its own lock; no two are held at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agents/parse.hpp"
#include "app/state_fwd.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/save_flight.hpp"
#include "core/thread_safety.hpp"

namespace molvane::providers {

// The price record of one OpenRouter model; prices in dollars per million tokens.
struct OpenRouterModel {
  double prompt = 0;
  double completion = 0;
  uint64_t context_length = 0;
  bool tools = false;
};
using OpenRouterModels = std::map<std::string, OpenRouterModel>;

// One limit window of an account, as the agents' readers report it.
using Window = agents::QuotaWindow;

// One provider account's usage state.
struct Quota {
  std::string provider{};
  std::string account{};
  std::vector<Window> windows{};
  bool extra = false;
  uint64_t ts = 0;
  std::string plan{};
  bool live = false;
};

// What the sign-in console starts: a terminal with the script, or the script alone with its output
// in `log`.
struct ConsoleStart {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path log;  // empty when a terminal shows the output
};
using ConsoleOpener = std::function<Result<void>(const ConsoleStart&)>;

template <typename T>
struct Cached {
  int64_t at_ms = 0;  // the clock's monotonic reading
  T value;
};

// The cached value while it is younger than full_ms, or empty_ms when it is empty (an empty answer
// is asked again sooner).
template <typename T>
std::optional<T> fresh(Guarded<std::optional<Cached<T>>>& slot, int64_t now, int64_t full_ms,
                       int64_t empty_ms = 20'000) {
  auto s = slot.lock();
  if (!*s) return std::nullopt;
  int64_t limit = (*s)->value.empty() ? empty_ms : full_ms;
  if (now - (*s)->at_ms < limit) return (*s)->value;
  return std::nullopt;
}

struct Tables {
  Guarded<std::optional<Cached<std::vector<std::string>>>> opencode_models;
  Guarded<std::optional<Cached<std::vector<std::pair<std::string, std::string>>>>> agy_models;
  Guarded<std::optional<Cached<OpenRouterModels>>> openrouter_models;
  // Guards `spend` and every read of openrouter.json; the file is written after it is released,
  // by one writer at a time (`spend_saves`), the newest figure last.
  Mutex spend_lock;
  std::optional<std::pair<std::string, double>> spend GUARDED_BY(spend_lock);  // day, dollars
  // openrouter.json is there but does not read (or is damaged): today's spend is not known, so the
  // cap holds as reached; what was spent meanwhile waits here (day, dollars) and nothing writes the
  // file over until it reads. The text says why.
  std::optional<std::string> spend_unread GUARDED_BY(spend_lock);
  std::pair<std::string, double> spend_meanwhile GUARDED_BY(spend_lock);
  SaveFlight spend_saves;
  Guarded<std::map<std::string, bool>> codex_probe;  // program + "|" + its mtime
  // The last ACP Registry document fetched and when (monotonic ms); none before the first.
  Guarded<std::optional<std::pair<Json, int64_t>>> acp_registry;
  // Guards `quotas` (none until the file was read); quota.json is written after it is released, by
  // one writer at a time (`quota_saves`), the newest table last.
  Mutex quota_lock;
  std::optional<std::map<std::string, Quota>> quotas GUARDED_BY(quota_lock);
  // quota.json is there but did not read: what was reported meanwhile waits here, each use reads the
  // file again, and nothing writes it over until it reads.
  std::map<std::string, Quota> quotas_meanwhile GUARDED_BY(quota_lock);
  bool quotas_unread GUARDED_BY(quota_lock) = false;
  SaveFlight quota_saves;
  Guarded<std::map<std::string, std::pair<std::string, uint64_t>>> day_totals;    // team → (day, tokens)
  Guarded<std::map<std::string, std::pair<std::string, uint64_t>>> month_totals;  // team → (month, tokens)
  Guarded<std::set<std::pair<std::string, std::string>>> told;                    // (team, period)
  // Test seam for the sign-in console; empty: the real terminal or a detached run.
  Guarded<ConsoleOpener> open_console;
};

// The state's tables, made on first use. Thread-safe.
Tables& tables_of(app::AppState& state);

}  // namespace molvane::providers
