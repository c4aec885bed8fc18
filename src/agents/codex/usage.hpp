#pragma once
// Codex reports a thread's token totals, not a turn's: the totals last seen per member are kept in
// <data dir>/run/codex-usage.json so a turn counts only its own growth, across restarts too.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/save_flight.hpp"
#include "core/thread_safety.hpp"

namespace molvane::agents {

struct CodexThreadTotals {
  std::string thread;
  uint64_t input = 0;
  uint64_t output = 0;
};

// The process's table, read from the file at its first use; `lock` covers the load and the update.
// The file is written outside it, one writer at a time, and always ends with the newest table.
struct CodexUsageBook {
  Mutex lock;
  bool loaded GUARDED_BY(lock) = false;
  // The file is there but did not read: each turn reads it again, and nothing writes it over.
  bool unread GUARDED_BY(lock) = false;
  std::map<std::string, CodexThreadTotals> threads GUARDED_BY(lock);  // member key → totals
  SaveFlight saves;
};

struct TurnTokens {
  uint64_t input = 0;
  uint64_t output = 0;
};

// The turn's own tokens: the growth since the member's last totals of the same thread, or the
// totals in full (new member, other thread, a total that went down). Replaces the member's entry
// and rewrites the file through a sibling .tmp; a write failure keeps the table in memory only.
TurnTokens record_codex_usage(CodexUsageBook& book, const std::filesystem::path& data_dir, std::string_view key,
                              std::string_view thread, uint64_t input, uint64_t output);

}  // namespace molvane::agents
