#pragma once
// The economy panel's two settings: the context size above which a member starts a fresh
// conversation (context_cap) and the wait that gathers teammates' messages (gather_secs).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"
#include "core/json.hpp"

namespace molvane::runner {

// What the panel reads: a member's context size in its run state (0 for none) and a project's last
// log records, oldest first (the desk gives the runner's own; tests give theirs).
struct EconomySources {
  std::function<uint64_t(app::AppState&, std::string_view team, std::string_view member)> cached_context;
  std::function<std::vector<Json>(app::AppState&, std::string_view team, uint64_t limit)> log_tail;
};

// {cap, gather, members: [{id, name, provider, context}]}; the log is read at most once, and only
// when some member's run state knows no context size.
Json economy_get(app::AppState& state, const EconomySources& sources, std::string_view team);

// The stored forms: a cap of 1..50000 becomes 50000 (0 stays off); the gathering wait at most 120 s.
uint64_t clamp_context_cap(uint64_t cap);
uint64_t clamp_gather_secs(uint64_t gather);
// Stores both, clamped, and saves the configuration.
void economy_set(app::AppState& state, uint64_t cap, uint64_t gather);

// The rows of economy_get and economy_set.
std::vector<app::CommandRow> economy_command_rows(EconomySources sources);

}  // namespace molvane::runner
