#pragma once
// Deciding when a member's waiting messages start a turn: at once, later (a scheduled start), or
// not yet; and the small helpers the decision uses.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/facts.hpp"
#include "config/config.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

// Whether the waking messages of a run are due: wait false means now; wait true means after
// `delay` milliseconds. With no waking message at all: wait true and the delay never_due.
struct Due {
  bool wait = false;
  uint64_t delay = 0;
  bool operator==(const Due&) const = default;
};
inline constexpr uint64_t never_due = UINT64_MAX;
Due queue_due(const MemberRun& run, uint64_t gather_secs, uint64_t now);

// The account whose limits apply to the member: "openrouter", the active Claude or Codex account,
// "acp:" + the ACP agent id, or empty.
std::string account_key(const config::Settings& settings, const config::Agent& member);

// The configured MCP servers (in configuration order) the member's or the project's list names,
// leaving out those not trusted yet.
std::vector<config::McpServer> member_mcp_servers(const config::Config& config, const config::Team& team,
                                                  const config::Agent& member);

// Cut at commas and line breaks, trimmed, empty and repeated pieces left out, first order kept.
std::vector<std::string> split_model_list(std::string_view text);

// Whether an OpenRouter model is turned away for now (expired entries are dropped first).
bool model_turned_away(app::AppState& state, std::string_view model);
// Turns a model away until `until_ms` (Unix ms): the parking of a failed turn fills the table.
void turn_away_model(app::AppState& state, std::string_view model, uint64_t until_ms);

// The highest hop among the batch's messages not sent as "CC: " copies; 0 for none.
uint32_t batch_hop(const std::vector<Inbox>& batch);

// Starts the member's turn when its waking messages are due and nothing holds it back, or
// schedules a start for when they will be. Any thread; takes the registry lock itself, so call it
// without holding that lock (or the configuration lock). Never fails.
void kick_member(app::AppState& state, std::string_view team, std::string_view member) EXCLUDES(facts_of(state).config);

// Thread body of a scheduled start: waits the delay on the state's clock, clears wake_at when it
// still holds `due_at`, then kicks the member. A stop during the wait ends it with nothing done.
void delayed_kick(std::shared_ptr<app::AppState> state, std::string team, std::string member, uint64_t delay_ms,
                  uint64_t due_at, std::stop_token stop);

// Thread body: 1.5 seconds, then a kick (after an OpenRouter model was turned away); a stop during
// the wait ends it with nothing done.
void retry_kick(std::shared_ptr<app::AppState> state, std::string team, std::string member, std::stop_token stop);
// Starts retry_kick on a thread of its own; false when no thread could be started.
bool start_retry_kick(app::AppState& state, std::string_view team, std::string_view member);

}  // namespace molvane::runner
