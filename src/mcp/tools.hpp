#pragma once
// The answer to tools/list: the desk's tools offered to one agent, gated by the tool-set level and
// the member's role that the runner put into the agent's environment.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace molvane::mcp {

// What the environment says about the list.
struct ToolGates {
  bool desk = false;                   // MOLVANE_PORT is set: there is a desk to forward to
  std::optional<std::uint32_t> level;  // MOLVANE_V as a number; none offers only the two first tools
  bool plain_member = false;           // MOLVANE_MEMBER is exactly "1": the boss-only tools go
  bool up_front = false;               // MOLVANE_UP_FRONT is set: four tools are loaded at once
};

// Reads MOLVANE_PORT, MOLVANE_V, MOLVANE_MEMBER and MOLVANE_UP_FRONT; a value that is not valid UTF-8
// counts as missing.
ToolGates tool_gates_from_env();

// An unsigned 32-bit decimal: an optional "+", then digits only (leading zeros allowed).
std::optional<std::uint32_t> parse_tool_level(std::string_view text);

// The tool entries in their fixed order, descriptions in the current language.
Json list_tools(const ToolGates& gates);

// True for an entry whose "name" is one of the six tools only the boss is offered (exact match).
bool is_boss_only_tool(const Json& entry);

}  // namespace molvane::mcp
