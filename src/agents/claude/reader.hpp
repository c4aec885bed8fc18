#pragma once
// The reader of the Claude agent's streamed JSON output: one parsed record at a time becomes log
// events, live text, usage, to-dos, quota windows and the failures of the turn.
#include <optional>
#include <string_view>

#include "agents/parse.hpp"
#include "core/json.hpp"
#include "core/json_view.hpp"

namespace molvane::agents {

// Handles one record of Claude's output, recording through the turn's sink. Never fails. After it,
// `turn.ended` tells whether the agent finished its turn (the caller then closes the agent's
// standard input).
void parse_claude_event(TurnState& turn, const Json& record);

// A text or thinking delta of the member's own stream read straight from its line, as
// parse_claude_event would take it, without building the record; false (nothing done) for any
// other line, which then goes the full way.
bool take_claude_delta_line(TurnState& turn, std::string_view line);

// A record of the member's work (assistant, user, stream_event) read straight from its line, as
// parse_claude_event would take the parsed line, without building the record; false (nothing done)
// for any other line, which then goes the full way. `utf8`: what the caller knows of the line's bytes.
bool take_claude_record_line(TurnState& turn, std::string_view line, Utf8 utf8 = Utf8::unchecked);

// One line of Claude's output, the quickest way that gives what parse_claude_event gives for the
// parsed line (nothing for a line that is no JSON).
void take_claude_line(TurnState& turn, std::string_view line, Utf8 utf8 = Utf8::unchecked);

// The quota window a rate_limit_info object describes, or none.
std::optional<QuotaWindow> claude_limit_window(const Json& info);

// A rate_limit_event record: saves the window and notes a limit when the account is out of quota
// with no paid usage to fall back on.
void claude_rate_limit_event(TurnState& turn, const Json& record);

}  // namespace molvane::agents
