#pragma once
// The MCP server `crew` that agent programs start as `molvane --mcp-bridge`: JSON-RPC 2.0, one JSON
// value per line on standard input and output. It lists the desk's tools and forwards each call to
// the running desk's local bridge; the member's identity, the port and the language come from the
// environment the runner gave the agent.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "mcp/forward.hpp"
#include "mcp/tools.hpp"

namespace molvane::mcp {

// What the server was started with: who calls, and which tools it offers.
struct Session {
  Caller caller;
  ToolGates gates;
};
Session session_from_env();

// Runs the server on standard input and output until input ends (or can't be read, or a line is not
// valid UTF-8), with the session of its environment. Texts are in MOLVANE_LANG's language.
void serve_mcp_stdio();

// The same loop on two descriptors, in the current language: one request at a time, each reply one
// line written whole before the next line is read. A line past 8 MiB is not kept: it is read to its
// end for its id alone and answered as an invalid request (a line without an id gets nothing), so
// memory stays bounded whatever the agent writes. Write errors are ignored.
void serve_mcp(int in_fd, int out_fd, const Session& session);

// The reply (compact JSON, without the line end) to one request line, none for a line that gets no
// reply: not JSON, not an object, or without "id" (a notification).
std::optional<std::string> answer_line(const Session& session, std::string_view line);

// The result of a tools/call with these params.
Json call_tool(const Caller& caller, const Json& params);

}  // namespace molvane::mcp
