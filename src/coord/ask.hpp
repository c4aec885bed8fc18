#pragma once
// Questions to the owner: the check of a question set, the one way to put a set in front of the
// owner and wait (shared by /ask, plans, designs, goal work and closing questions), the owner's
// answers and skips, and the /ask handlers.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/runmode.hpp"
#include "runner/events.hpp"

namespace molvane::coord {

// Shared by the coordination modules: a copy of the project (none when it is gone), a member's
// name (empty when it is not a member), and a notice to the owner.
std::optional<config::Team> team_copy(app::AppState& state, const std::string& team);
std::string member_name(const config::Team& team, const std::string& id);
void notify_owner(app::AppState& state, const std::string& title, const std::string& body,
                  runner::NoticeReply reply = {}, runner::NoticePage page = {});

// The normalised questions (an array of {question, header, options, multi}) of body["questions"],
// or the refusal text.
Result<Json> check_questions(const Json& body);

enum class AskResult { answered, skipped, timed_out };
struct AskOutcome {
  AskResult result = AskResult::skipped;
  std::vector<std::string> answers;  // one per question when answered
};

struct AskOptions {
  Json extras = nullptr;  // an object whose keys join the record and the pending event
  // The set belongs to the project rather than to the member's turn: stopping the member keeps it.
  bool asked_by_program = false;
  bool from_final_text = false;  // asked for a member's closing question
  std::optional<uint64_t> wait_limit_s;
  std::stop_token stop;  // a stop ends the wait as a skip, without logging
  // The asking call's connection: when it closes, the wait ends as a skip and the set leaves the
  // owner's list (nobody is left to take the answer), without logging.
  std::stop_token hang_up;
};

// Registers the set, logs and emits it, tells the owner, and waits for the outcome. Blocks: call it
// on a thread of its own, never one the answer needs.
AskOutcome ask_owner_and_wait(app::AppState& state, const std::string& team, const std::string& agent,
                              const Json& questions, AskOptions options = {});

// The records of every open set, oldest first.
Json pending_questions(app::AppState& state);
void emit_questions(app::AppState& state);

// The owner's answers, one per question. An unknown id does nothing.
Result<void> answer_question(app::AppState& state, const std::string& id, const std::vector<std::string>& answers);
// Skips a set; an unknown id does nothing.
void mark_question_skipped(app::AppState& state, const std::string& id);

// At exit: every asker stops waiting (as a skip, without logging); the sets are not answered.
void end_question_waits(app::AppState& state);

// Whether the member must ask the project's boss instead of the owner.
bool must_ask_boss(app::AppState& state, std::string_view team, std::string_view agent);

// MOLVANE_ASK_WAIT_S as a whole number of seconds ("+" allowed), else 600.
uint64_t ask_wait_limit(const RunMode& mode);

// The bridge's /ask, and /ask with "native" (its answer object goes back as compact JSON text);
// `hang_up` is the call's, as AskOptions::hang_up.
Result<std::string> serve_ask(app::AppState& state, const std::string& team, const std::string& agent, const Json& body,
                              std::stop_token hang_up = {});
Json serve_native_ask(app::AppState& state, const std::string& team, const std::string& agent, const Json& input,
                      std::stop_token hang_up = {});

// A member's closing question in front of the owner; the answer becomes the owner's message.
void ask_turn_question(app::AppState& state, const std::string& team, const std::string& agent, const std::string& text,
                       std::stop_token stop);

// The rows of answer_question and skip_question.
std::vector<app::CommandRow> ask_command_rows();
// The ids of the member's own open questions (not those the program asked for it).
std::vector<std::string> open_questions_of(app::AppState& state, const std::string& team, const std::string& agent);
// The member's turn ended: its open questions, but those from its final text, are marked so.
void mark_questions_turn_ended(app::AppState& state, const std::string& team, const std::string& agent);
// Whether any question of the project waits for the owner.
bool project_has_questions(app::AppState& state, const std::string& team);
// The open questions' page records, in no order.
std::vector<Json> question_records(app::AppState& state);

}  // namespace molvane::coord
