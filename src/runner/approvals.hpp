#pragma once
// Tool approvals: a member's standing rules clear a call at once; anything else waits for the
// owner (the page, the chats, a stop, the test switch). An "always:" decision becomes a rule in
// the member's allowed_tools.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::runner {

struct ApprovalAnswer {
  bool allowed = false;
  std::string note;
  bool operator==(const ApprovalAnswer&) const = default;
};

// Whether one standing rule covers a call of `tool` with `args`.
bool rule_matches(std::string_view rule, std::string_view tool, const Json& args);

// Clears the call by the member's rules, or records it, logs it, tells the owner and blocks the
// calling thread until it is decided. A request whose pending entry goes without an answer (desk
// exit, cancel_approvals, a stop of the caller's `stop`) ends denied with "Cancelled". Call
// without locks of the state.
ApprovalAnswer ask_approval(app::AppState& state, std::string_view team, std::string_view agent, std::string_view tool,
                            const Json& args, std::stop_token stop = {});

// Settles a pending approval: "deny", "always:" + a rule (saved to allowed_tools), anything else
// allows. An unknown or settled id does nothing.
// False when the id no longer waits (decided meanwhile, or never asked), so a caller never reports a
// decision that was not its own.
bool decide_approval(app::AppState& state, std::string_view id, std::string_view decision, std::string_view note);

// The pending approvals' records, as the "approvals" event and get_state show them.
Json list_approvals(app::AppState& state);

// Drops every pending approval unanswered, so each waiting request ends "Cancelled" (desk exit).
void cancel_approvals(app::AppState& state);

// Drops the member's pending approvals unanswered (its turn ended: nobody would run the call), so
// each waiting request ends "Cancelled" and the cards leave the owner's list.
void cancel_member_approvals(app::AppState& state, std::string_view team, std::string_view agent);

// Starts the work-until-done check of every project whose autopilot is on, in configuration order.
void resume_goal_rounds(app::AppState& state);

// The test switch MOLVANE_AUTOAPPROVE: "decision[@delay ms]".
struct AutoApprove {
  std::string decision;
  uint64_t delay_ms = 0;
  bool operator==(const AutoApprove&) const = default;
};
AutoApprove parse_auto_approve(std::string_view value);
// Thread body: every 500 ms, when approvals wait, the delay, then each is decided with "selftest".
void auto_approve_loop(std::shared_ptr<app::AppState> state, AutoApprove setting, std::stop_token stop);
// Starts auto_approve_loop when MOLVANE_AUTOAPPROVE holds text, only in a test copy and with a
// warning on standard error; ignored otherwise. An error when the thread could not start.
Result<void> start_auto_approve(const std::shared_ptr<app::AppState>& state);

// The row of resolve_approval.
std::vector<app::CommandRow> approval_command_rows();

}  // namespace molvane::runner
