#pragma once
// One tool call sent to the running desk: an HTTP/1.0 POST to the local bridge on MOLVANE_PORT with
// the member's identity (MOLVANE_TOKEN, MOLVANE_TEAM, MOLVANE_AGENT) set on the call body.
#include <chrono>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace molvane::mcp {

// How long the forwarder waits. The bridge accepts at once and reads the request at once; its answer
// may wait for the owner (approvals, questions) as long as the agent program waits for a tool, which
// the runner sets to a day.
// Who calls and where the desk listens, from the environment the runner gave the agent: read once,
// when the server starts.
struct Caller {
  std::string port;  // MOLVANE_PORT
  std::string token;
  std::string team;
  std::string agent;
};
// MOLVANE_PORT, MOLVANE_TOKEN, MOLVANE_TEAM and MOLVANE_AGENT; unset and not valid UTF-8 read empty.
Caller caller_from_env();

struct ForwardLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  std::chrono::milliseconds send = std::chrono::seconds(30);
  std::chrono::milliseconds answer = std::chrono::hours(24);  // the longest silence before the answer
};

struct ForwardResult {
  bool ok = false;
  std::string text;
  Json answer;  // the desk's whole answer object, null when there is none
};

// The request bytes for a path and a compact body text. The caller's identity goes in the head too,
// so the bridge knows a member's call before its body arrives and keeps its place when connections
// run short; the body's copy is the one the bridge acts on.
std::string bridge_request(std::string_view path, std::string_view body, const Caller& caller = {});

// Sends `body` (an object, or null for an object of the identity alone) to the bridge path and reads
// the answer. Never fails: an unreachable or silent desk gives `ok` false with "Could not reach the
// Molvane app: " and the reason; an answer without a text gives "no reply".
ForwardResult forward_tool_call(const Caller& caller, std::string_view path, Json body,
                                const ForwardLimits& limits = {});

}  // namespace molvane::mcp
