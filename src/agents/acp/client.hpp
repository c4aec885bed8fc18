#pragma once
// The client side of the Agent Client Protocol (JSON-RPC 2.0, one message a line) for OpenCode and
// installed ACP agents: the tool-server entries, the session's request sequence and its answers,
// the agent's updates turned into the member's events, and the shape of a permission answer. The
// back end's reader (acp/backend.cpp) drives a session; the runner owns the process and the turn.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/parse.hpp"
#include "agents/parse_io.hpp"
#include "config/config.hpp"
#include "core/json.hpp"

namespace molvane::agents {

// ---- tool-server entries ----------------------------------------------------------------------

// {name "crew", command, args ["--mcp-bridge"], env [{name, value}…]} in the pairs' order.
Json crew_mcp_entry(const std::string& exe_path, const std::vector<std::pair<std::string, std::string>>& crew);
// The ACP form of a configured server under `key`: {type "http", name, url, headers []} for one
// with a url, else {name, command, args, env} with env sorted by name.
Json acp_mcp_entry(const config::McpServer& server, const std::string& key);

// ---- the session --------------------------------------------------------------------------------

enum class AcpStage { initializing, opening, configuring, prompting, finished };

// What a turn hands the client.
struct AcpSessionInput {
  std::shared_ptr<SharedStdin> stdin;  // shared with the permission threads
  std::string prompt;
  std::string instructions;
  std::vector<Json> mcp_servers;
  std::string cwd;
  std::optional<std::string> resume_id;  // kept only when not blank
  std::string model;
  std::string effort;
};

// One member turn's client state; owned by the turn's thread.
struct AcpSession : AcpSessionInput {
  bool plan_mode = false;
  std::string session_id;
  Json agent_info;
  std::vector<std::pair<std::string, std::string>> config_queue;  // taken from the end
  std::vector<std::string> model_choices;
  std::string model_option_id;
  std::string model_current;
  bool replaying = false;
  bool fresh_session = false;
  std::optional<std::pair<std::string, std::string>> fallback;  // wanted, used instead
  std::optional<std::string> stop_reason;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  std::optional<Json> error;
  std::map<std::string, Json> pending_tools;
  uint64_t next_id = 0;
  uint64_t pending_id = 0;
  AcpStage stage = AcpStage::initializing;
};

AcpSession acp_session_new(AcpSessionInput in);

// Sends `initialize` (id 1); false when the line could not be written.
bool acp_initialize(AcpSession& s);
bool acp_request(AcpSession& s, std::string_view method, Json params);
bool acp_new_session(AcpSession& s);
bool acp_next_step(AcpSession& s);
// The answer to the outstanding request (others are ignored).
void acp_on_response(AcpSession& s, uint64_t id, bool is_error, const Json& value);

std::vector<Json> acp_session_servers(const AcpSession& s);
std::optional<std::string> acp_prompt_mode(const AcpSession& s);
std::optional<std::pair<std::string, std::string>> pick_config_value(const Json& options, std::string_view category,
                                                                     std::string_view wanted);
bool model_unavailable(const Json& error);
std::optional<std::string> fallback_model(const AcpSession& s);
std::string rpc_error_text(const Json& error);
bool acp_needs_sign_in(const Json& error);
const config::Installed* find_acp_agent(const std::vector<config::Installed>& agents, std::string_view id);

// One incoming message.
struct RpcMessage {
  enum class Kind { request, notification, response };
  Kind kind = Kind::notification;
  std::string method;
  Json id;           // a request's id as sent
  Json params;       // null when absent
  uint64_t rid = 0;  // a response's id
  bool is_error = false;
  Json value;  // a response's result or error
};
std::optional<RpcMessage> split_rpc_message(const Json& line);

// ---- the agent's updates ------------------------------------------------------------------------

// A tool call in the desk's vocabulary.
struct AcpTool {
  std::string name;
  Json input;
};
AcpTool map_acp_tool_call(const Json& call);
std::string content_block_text(const Json& block);
std::string acp_content_text(const Json& content);
std::string raw_output_text(const Json& call);
Json plan_entry_item(const Json& entry);
Json tool_call_id_json(std::string_view id);
bool is_crew_tool(const Json& call);

// Writes the buffered thinking ("thinking") and answer ("text") and empties both.
void flush_acp_text(TurnState& turn);
void show_pending_tool(TurnState& turn, AcpSession& s, const std::string& id, bool final);
void handle_session_update(TurnState& turn, AcpSession& s, const Json& params);

// A permission request, ready to be decided off the turn's thread.
struct PermissionAsk {
  Json id;       // the request's id, answered unchanged
  AcpTool tool;  // "Bash" kept as it is
  Json options;  // null when missing
};
// The request's tool call merged over the known one (not stored), mapped.
PermissionAsk permission_ask(const AcpSession& s, const RpcMessage& request);
// {outcome "selected", optionId} for the first fitting option, else {outcome "cancelled"}.
Json permission_outcome(const Json& options, bool allowed);
// {jsonrpc, id, result {outcome}}.
Json permission_answer(const Json& id, const Json& outcome);

// The turn's handling of one parsed output line. A permission request goes to `on_permission`,
// which must not block the reading; any other request is refused with -32601.
void handle_acp_line(TurnState& turn, AcpSession& s, const Json& line,
                     const std::function<void(PermissionAsk)>& on_permission);

// What the end of an ACP turn leaves for the runner.
struct AcpEnd {
  std::optional<std::string> error;  // the turn ends at once with this Error text (acted as the turn)
};
// The end work once reading stopped: buffered text, the process tree, the session, the fallback
// notice, the usage, the failure texts. `agent_name` is "OpenCode" or the installed agent's name.
AcpEnd finish_acp_turn(TurnState& turn, AcpSession& s, int pid, std::string_view agent_name,
                       std::string_view failure_name);

}  // namespace molvane::agents
