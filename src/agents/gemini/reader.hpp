#pragma once
// The Gemini agent's event stream (JSON lines keyed by "event") read into the member's events:
// its conversation id, answers, tool steps with their results, usage and failures.
#include <set>
#include <string>

#include "agents/parse.hpp"
#include "core/json.hpp"

namespace molvane::agents {

// The tool steps of one turn already logged, by step key ("g" and the step index).
struct GeminiSteps {
  std::set<std::string> seen;
};

// Handles one parsed line of a Gemini member's output; never fails on a line.
void parse_gemini_event(TurnState& turn, GeminiSteps& steps, const Json& line);

}  // namespace molvane::agents
