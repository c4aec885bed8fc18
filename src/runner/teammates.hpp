#pragma once
// Members writing to each other: recipients by name, "boss" or "all"; the hop count and the
// project's hop limit past which a message is held; the boss's copy; delivery straight into a
// running turn and the re-queue of what the agent never acted on; the team roster.
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/facts.hpp"
#include "config/config.hpp"
#include "core/result.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

// Whether a teammate's message is news (a report that asks nothing): it wakes its reader later.
enum class News { no, yes };

// The back end of message_teammate (bridge /send). The answer text, or a refusal text; both go
// back to the agent unchanged. Call without holding any lock of the state.
Result<std::string> message_teammate(app::AppState& state, std::string_view team, std::string_view agent,
                                     std::string_view to, std::string_view text, News news)
    EXCLUDES(facts_of(state).config);

// The back end of list_team (bridge /team): the roster text; never a refusal.
std::string list_team(app::AppState& state, std::string_view team, std::string_view agent);

// A teammate's message: from, text and hop as given, wake set, everything else as new_inbox makes it.
Inbox member_inbox(app::AppState& state, std::string from, std::string text, uint32_t hop);

// The first member the name designates (trimmed, leading "@" dropped, lower-cased): by exact id or
// by lower-cased name; null when none does.
const config::Agent* find_member_named(const std::vector<config::Agent>& members, std::string_view name);

// Whether a message asks for an answer (a question mark or one of the asking words).
bool asks_for_answer(std::string_view text);

// MOLVANE_REPORT_S of the run mode: the seconds a plain report to the boss may wait; 120 by default.
uint64_t report_delay_secs(const RunMode& mode);

// Writes the text into the member's running turn: a stream-json user line on a Claude member's
// live standard input (a failed write closes it), else the runner seams' app-server steer.
// True when taken.
bool deliver_into_turn(app::AppState& state, std::string_view team, std::string_view agent, const std::string& text);

// Hands a teammate's message into the recipient's running turn; true when the turn took it.
bool deliver_while_working(app::AppState& state, std::string_view team, std::string_view recipient,
                           std::string_view sender_name, std::string_view text);

// Thread body after a turn with mid-turn deliveries: 2 seconds later on the state's clock, queues
// again every delivered message (its `at` is the delivery time) after which the member logged no
// "tool" or "text". A stop during the wait ends it with nothing done.
void requeue_unread(std::shared_ptr<app::AppState> state, std::string team, std::string member,
                    std::vector<Inbox> delivered, std::stop_token stop);

// The end of a member's turn for its mid-turn deliveries: takes the member's whole list out of the
// table and, when it held messages, starts requeue_unread on a thread of its own. A second call for
// the same turn finds nothing, so no delivery is queued twice.
void end_mid_turn_deliveries(app::AppState& state, std::string_view team, std::string_view member);

}  // namespace molvane::runner
