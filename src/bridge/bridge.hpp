#pragma once
// The agents' bridge: every tool call of a member's agent arrives here as one POST to 127.0.0.1,
// carrying the project id, the member id and the member's token beside the tool's arguments. The
// bridge checks the token, picks the tool by its path and wraps the answer in {"ok","text"}
// ({"ok","text","image"} for pictures). GET requests are project files under /fs/, each project
// behind its own file token (files.cpp);
// POST /codex/turn streams a Codex member's turn as JSON lines (codex_turn.cpp).
//
// The bridge sits below the areas that own the tools' data, so the desk fills its table of
// handlers; a path without a handler answers "not found" like a path that is not in the table.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/crew_tools.hpp"
#include "bridge/listener.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::bridge {

// ---- member tokens ------------------------------------------------------------------------------

// The member's token: the 64 lower-case hex digits of HMAC-SHA-256 keyed with the bridge token over
// "crew/" + len(team) + ":" + team + "/" + len(member) + ":" + member (lengths in bytes).
std::string member_token(std::string_view bridge_token, std::string_view team, std::string_view member);

// True only for exactly 64 hex digits (either case) that decode to the member's token; compared in
// constant time. A token of another length or with another character fails before any digest.
bool check_bridge_token(std::string_view bridge_token, std::string_view team, std::string_view member,
                        std::string_view token);

// The secret path element of one project's file addresses: the first 32 lower-case hex digits of
// HMAC-SHA-256 keyed with the file token over "fs/" + len(team) + ":" + team. A page of one project
// learns its own token from its address and cannot make another project's.
std::string project_file_token(std::string_view file_token, std::string_view team);
// "http://127.0.0.1:" + port + "/fs/" + the project's file token: the base of the project's file
// addresses, each the base + "/" + project id + "/" + path.
std::string project_file_base(uint16_t port, std::string_view file_token, std::string_view team);

// ---- tool requests ------------------------------------------------------------------------------

// One tool call as a handler sees it.
struct ToolCall {
  std::string team;      // the body's `team`, empty when missing or not a text
  std::string agent;     // the body's `agent`, likewise
  Json body;             // the whole body: an object, or null
  std::stop_token stop;  // the request's: set when the listener stops, so a waiting handler ends

  // A field as text; empty when missing or not a text.
  std::string text(std::string_view key) const;
  // A field as true/false; false when missing or not a boolean.
  bool flag(std::string_view key) const;
  // A field as it is; null when missing.
  Json value(std::string_view key) const;
};

// What a handler answers: success or refusal with a text, and a picture on the picture paths.
struct ToolAnswer {
  bool ok = true;
  std::string text;
  std::optional<std::string> image;  // base64 PNG data; only /look, /browser and /browse carry it

  static ToolAnswer success(std::string text) { return {true, std::move(text), std::nullopt}; }
  static ToolAnswer failure(std::string text) { return {false, std::move(text), std::nullopt}; }
  // A handler's Result: its text as success, its error as refusal.
  static ToolAnswer of(Result<std::string> result);
};

using ToolHandler = std::function<ToolAnswer(const ToolCall&)>;

// One row of the path table: a crew tool's row.
using ToolPath = CrewTool;

// The tool paths, in the table's order (/codex/turn, the thirtieth path, streams instead).
std::span<const ToolPath> tool_paths();
// The row of a request path compared whole and exactly (query included); none when not a tool path.
const ToolPath* find_tool_path(std::string_view target);

// The envelope's compact JSON text: {"ok","text"}, with "image" (text or null) only when `image_path`.
std::string envelope(const ToolAnswer& answer, bool image_path);

// The header value of "?nonet=1": the file may load only from the bridge itself and data addresses.
std::string no_network_policy(uint16_t port);

// ---- the Codex turn stream ----------------------------------------------------------------------

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// What the runner prepared for a Codex member's running turn: the command line (program first),
// the environment pairs and the PATH it was started with.
struct PreparedCodexTurn {
  std::vector<std::string> args;
  EnvPairs env;
  std::string path;
};

// One Codex turn to run through the member's kept app server.
struct CodexTurn {
  std::string team;
  std::string agent;
  std::string key;  // team + "/" + agent: names the member's app server
  PreparedCodexTurn command;
  std::string prompt;
};

// The sending end of a turn's stream: each chunk is one compact JSON value and a line feed. Sending
// never waits; false once the client has gone (the chunk is dropped). Thread-safe.
class ChunkSender {
 public:
  virtual ~ChunkSender() = default;
  virtual bool send(std::string chunk) = 0;
};

// Runs one turn and sends its output lines; the stream ends when it returns. Runs on a thread of
// the request's own, which the request waits for.
using CodexTurnWorker = std::function<void(const CodexTurn& turn, ChunkSender& out)>;

// ---- the bridge ---------------------------------------------------------------------------------

// What the bridge needs from the rest of the desk. Filled by the desk before the bridge serves.
struct BridgeServices {
  std::string bridge_token;  // the key of the member tokens
  std::string file_token;    // the key of each project's file token (project_file_token)
  // Whether the member belongs to the project now. A token stays a valid HMAC after its member is
  // removed, so every path asks this too; unset, no caller passes.
  std::function<bool(std::string_view team, std::string_view agent)> is_member;
  // The project's canonical folder as slash text; none for an unknown project or folder.
  std::function<std::optional<std::string>(std::string_view team)> project_folder;
  // The project's boss id (empty for none); none when there is no such project. Also tells whether
  // the boss is one of the project's members (a boss id naming nobody gates nothing).
  struct Boss {
    std::string id;
    bool is_member = false;
  };
  std::function<std::optional<Boss>(std::string_view team)> boss_of;
  // The prepared command of the member's running Codex turn; none when the member is not a Codex
  // member with a running turn.
  std::function<std::optional<PreparedCodexTurn>(std::string_view team, std::string_view agent)> prepared_codex_turn;
  // Runs a turn through the app server; empty: every turn is handed back to the client to run
  // Codex itself ({"type":"molvane.exec"}).
  CodexTurnWorker codex_turn_worker;
  // The origins allowed to read project files from a page (the shell's own origins).
  std::vector<std::string> allowed_origins;
};

class Bridge {
 public:
  explicit Bridge(BridgeServices services);

  // Adds the handler of a tool path of the table; an error for any other path. Call before serve.
  Result<void> set_tool(std::string_view path, ToolHandler handler);

  // Puts the bridge on the listener: every GET is a file request, every other method a tool
  // request. The bridge must outlive the listener's serving.
  void serve(Listener& listener);

  // Handles one request from start to end.
  Response handle(const Request& request) const;

  const BridgeServices& services() const { return services_; }

 private:
  Response tool_request(const Request& request) const;
  Response codex_turn(const ToolCall& call) const;
  Response file_request(const Request& request) const;

  BridgeServices services_;
  std::vector<ToolHandler> handlers_;  // by the row of tool_paths()
  uint16_t port_ = 0;                  // of the listener served
};

}  // namespace molvane::bridge
