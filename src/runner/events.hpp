#pragma once
// What the runner tells the areas above it. Board, coordination, provider accounts (and the chat
// bridges) subscribe in the desk's wiring; the runner never learns who listens. An event nobody
// hears is dropped, so its feature is off. Each is told on the thread where it happened, with no
// lock of the runner held; a subscriber that must wait hands the work to a thread of its own,
// unless the event says it comes on one.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/parse.hpp"
#include "app/facts.hpp"
#include "core/event_list.hpp"
#include "core/json.hpp"

namespace molvane::runner {

// A "usage" record was logged for a member: its data against the project's budgets.
struct UsageRecorded {
  std::string team;
  Json data;
};
// The same turn worked on a board task: one more turn and its tokens for the task.
struct TaskUsage {
  std::string team;
  uint32_t task = 0;
  uint64_t tokens = 0;
  std::string agent;     // the member whose turn it was
  uint64_t started = 0;  // Unix ms the turn began
};
// Any record was logged (for the chat bridges' turn-end relay). Told for every record, on the
// thread that logged it while its fields live: a subscriber copies what it keeps.
struct RecordLogged {
  std::string_view team;
  std::string_view agent;
  std::string_view kind;
  const Json& data;
};
// What a notice lets the owner answer from the outside chat: nothing, an approval (its id), or a
// question record (its id and its options' labels, in order).
struct NoticeReply {
  enum class Kind { none, approval, question };
  Kind kind = Kind::none;
  std::string id;
  std::vector<std::string> options;
};
// How the page words a notice in its own language and knows when it is settled: the key of its
// text in the page's tables with the text's values, and the project it is about (an approval or
// question also by the reply's id). Without a key the page shows the title and body as they are.
struct NoticePage {
  std::string key;
  Json values = Json::object();
  std::string team;
  std::string question;  // the question set's id, also when the outside chat cannot answer it
};
// Something the owner should hear of: the "say" event, the outside chat, a desktop notice.
struct OwnerNotice {
  std::string title;
  std::string body;
  NoticeReply reply;
  NoticePage page;
};
// Whether the count of what waits for the owner changed, or a new item also asks for attention.
enum class WaitingAlert { recount, new_item };
struct WaitingChanged {
  WaitingAlert alert = WaitingAlert::recount;
};
// A member's turn ended and it is idle again: ready board tasks may go to idle members.
struct TurnEnded {
  std::string team;
  std::string member;
};
// A moment for the project's work-until-done check: a turn ended, members were kicked after a
// stop or a pause, the goal was switched on, or the desk started with goal rounds under way.
struct GoalCheckDue {
  std::string team;
};
// The project's work-until-done round record no longer holds: the owner gave a new order or
// switched the goal.
struct GoalReset {
  std::string team;
};
// A member's closing text asks the owner something. Told on a thread of its own, where a
// subscriber may wait for the owner until `stop` is requested.
struct ClosingQuestion {
  std::string team;
  std::string agent;
  std::string question;
  std::stop_token stop;
};
// The owner stopped a member: its own open questions (not the ones the desk asked) are skipped.
struct MemberStopped {
  std::string team;
  std::string agent;
  std::vector<std::string> questions;
};
// A member left the configuration; its runs are ended. `key` is its registry key.
struct MemberDropped {
  std::string key;
};
// A turn's reader saw an account's quota windows; `overage` none means unchanged.
struct QuotaSeen {
  std::string provider;
  std::string account;
  std::vector<agents::QuotaWindow> windows;
  std::optional<bool> overage;
};
// A turn on OpenRouter spent tokens of a model.
struct OpenRouterSpent {
  std::string model;
  uint64_t input = 0;
  uint64_t output = 0;
};
// A Codex turn ended: the account's rate limits are in the thread's session log.
struct CodexTurnEnded {
  std::string account;
  std::string thread;
};
// A turn's answer is on record, and its batch held message `message` tied to board task `task`.
// Told on the turn's thread right after the answer's record, once per such message.
struct TaskMessageAnswered {
  std::string team;
  std::string member;
  uint32_t task = 0;
  uint64_t message = 0;
};

class Events : public EventList<app::AppState, UsageRecorded, TaskUsage, RecordLogged, OwnerNotice, WaitingChanged,
                                TurnEnded, GoalCheckDue, GoalReset, ClosingQuestion, MemberStopped, MemberDropped,
                                QuotaSeen, OpenRouterSpent, CodexTurnEnded, TaskMessageAnswered> {};

// Tells every subscriber of the state's events; nothing when it holds none.
template <typename E>
void tell(app::AppState& state, const E& event) {
  if (facts_of(state).runner_events) facts_of(state).runner_events->tell(state, event);
}

// Whether anyone listens to E.
template <typename E>
bool heard(app::AppState& state) {
  return facts_of(state).runner_events && facts_of(state).runner_events->heard<E>();
}

}  // namespace molvane::runner
