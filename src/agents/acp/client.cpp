/*
 * Holds the client side of an ACP conversation for one turn: JSON-RPC lines come in, and requests,
 * answers and transcript entries go out. The session is a small state machine with one awaited
 * request at a time; each response sends the next, from initializing through opening and
 * configuring to prompting. Updates that arrive in between become live text, tool entries and
 * plans, and the agent's own requests are answered. finish_acp_turn runs last and records the
 * outcome. The session has no lock here, so its lines must be handled one after another.
 */
#include "agents/acp/client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "core/text.hpp"
#include "core/version.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"

namespace molvane::agents {

namespace {

// True for an empty string as well, so callers can tell a field that was given from one that needs
// a default.
bool is_text(const Json& obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  return v && v->is_string();
}

// ACP takes variables as a list of name and value objects, not as one object keyed by name.
Json env_array(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Json out = Json::array();
  for (const auto& [name, value] : pairs) out.push_back(Json::object({{"name", name}, {"value", value}}));
  return out;
}

// Every member of `update` whose value is not null written over `base`.
void merge_not_null(Json& base, const Json& update) {
  // For example, {"title": "a"} updated with {"title": null, "status": "completed"} keeps its
  // title and gains the status. Nested values are replaced whole, not merged.
  if (!base.is_object()) base = Json::object();
  if (!update.is_object()) return;
  for (auto it = update.begin(); it != update.end(); ++it)
    if (!it.value().is_null()) base[it.key()] = it.value();
}

// The choices of an option, groups flattened.
std::vector<const Json*> option_choices(const Json& option) {
  // The pointers lead into option, so they are good only while it lives unchanged.
  std::vector<const Json*> out;
  const Json* options = json_member(option, "options");
  if (!options || !options->is_array()) return out;
  for (const auto& choice : *options) {
    const Json* group = json_member(choice, "options");
    // An entry with an "options" list of its own is a group. One level is opened, and the group
    // itself is not a choice.
    if (group && group->is_array()) {
      for (const auto& inner : *group) out.push_back(&inner);
    } else {
      out.push_back(&choice);
    }
  }
  return out;
}

// Accepts the category or the id, as either may mark the model option; the first match in the
// agent's order wins.
const Json* model_option(const Json& options) {
  if (!options.is_array()) return nullptr;
  for (const auto& o : options)
    if (json_str(o, "category") == "model" || json_str(o, "id") == "model") return &o;
  return nullptr;
}

// A JSON-RPC request needs an answer, or the agent may wait for it through the rest of the turn.
// -32601 is the standard code for an unknown method.
void send_error_answer(AcpSession& s, const Json& id, const std::string& method) {
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = id;
  answer["error"] = Json::object({{"code", -32601}, {"message", method + " is not offered by this client"}});
  // Quietly: a program that no longer reads its input has ended, and its end is what the turn reports.
  if (s.stdin) (void)write_json_line(*s.stdin, answer);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The finished stage is what makes the reader stop; the error is kept for finish_acp_turn to put
// into words.
void fail_session(AcpSession& s, const Json& error) {
  s.error = error;
  s.stage = AcpStage::finished;
}

// Writes the entry and counts the call in both the turn and the sink. It must run once per call,
// which show_pending_tool ensures with its mark.
void log_acp_tool(TurnState& turn, const std::string& id, const std::string& name, const Json& input) {
  turn.replied = true;
  turn.tool_calls += 1;
  turn.sink.count_tool_call();
  Json data = Json::object();
  data["id"] = id;
  data["input"] = input_summary(input);
  data["args"] = shorten_json(input, 2000);
  turn.append("tool", name, std::move(data));
}

// Prefers the content blocks, then a plain text output, then the raw output as compact JSON. The
// id ties the result to the entry of its call.
void write_tool_result(TurnState& turn, const Json& call, const std::string& id, bool failed) {
  std::string text = acp_content_text(json_at(call, "content"));
  if (text.empty()) text = is_text(call, "rawOutput") ? json_str(call, "rawOutput") : raw_output_text(call);
  Json data = Json::object();
  data["id"] = id;
  data["error"] = failed;
  turn.append("tool_result", shorten_middle(text, 4000), std::move(data));
}

}  // namespace

// ---- tool-server entries ----------------------------------------------------------------------

Json crew_mcp_entry(const std::string& exe_path, const std::vector<std::pair<std::string, std::string>>& crew) {
  // The crew's tools are served by this same program, started again with --mcp-bridge; the
  // variables in env are how that process receives the crew's values.
  Json out = Json::object();
  out["name"] = "crew";
  out["command"] = exe_path;
  out["args"] = Json::array({"--mcp-bridge"});
  out["env"] = env_array(crew);
  return out;
}

Json acp_mcp_entry(const config::McpServer& server, const std::string& key) {
  Json out = Json::object();
  // A server with an address is reached over HTTP and its command is ignored. The "type" written
  // here is what acp_session_servers filters by; entries started by command carry none.
  if (!server.url.empty()) {
    out["type"] = "http";
    out["name"] = key;
    out["url"] = server.url;
    out["headers"] = Json::array();
    return out;
  }
  out["name"] = key;
  out["command"] = server.command;
  out["args"] = server.args;
  std::vector<std::pair<std::string, std::string>> env(server.env.begin(), server.env.end());
  // Sorted so that the same settings give the same entry each time, whatever order the variables
  // were held in.
  std::sort(env.begin(), env.end());
  out["env"] = env_array(env);
  return out;
}

// ---- the session --------------------------------------------------------------------------------

AcpSession acp_session_new(AcpSessionInput in) {
  // A blank id counts as none; otherwise reopen_session would ask the agent for a session without
  // a name.
  if (in.resume_id && trim_unicode(*in.resume_id).empty()) in.resume_id.reset();
  AcpSession s;
  // Fills just the input part of the session; stage, ids and results keep their initial values.
  static_cast<AcpSessionInput&>(s) = std::move(in);
  return s;
}

// Each request takes a fresh id and becomes the one awaited, so acp_on_response ignores a late
// answer to an earlier one. The result is false without an input or when the write fails.
bool acp_request(AcpSession& s, std::string_view method, Json params) {
  s.next_id += 1;
  s.pending_id = s.next_id;
  Json line = Json::object();
  line["jsonrpc"] = "2.0";
  line["id"] = s.pending_id;
  line["method"] = std::string(method);
  line["params"] = std::move(params);
  return s.stdin && write_json_line(*s.stdin, line);
}

bool acp_initialize(AcpSession& s) {
  s.stage = AcpStage::initializing;
  Json params = Json::object();
  params["protocolVersion"] = 1;
  Json caps = Json::object();
  // File access and terminals are declined, so the agent has to use its own. A request for them
  // anyway gets the error from send_error_answer.
  caps["fs"] = Json::object({{"readTextFile", false}, {"writeTextFile", false}});
  caps["terminal"] = false;
  params["clientCapabilities"] = std::move(caps);
  params["clientInfo"] =
      Json::object({{"name", "molvane"}, {"title", "Molvane"}, {"version", std::string(app_version)}});
  return acp_request(s, "initialize", std::move(params));
}

namespace {

// Depends on the abilities in agent_info, so it may be called only after `initialize` was
// answered. Without a usable system prompt mode the instructions are left out here and
// acp_next_step puts them into the first message.
Json open_params(const AcpSession& s) {
  Json params = Json::object();
  params["cwd"] = s.cwd;
  params["mcpServers"] = acp_session_servers(s);
  if (auto mode = acp_prompt_mode(s)) {
    Json content = Json::array({Json::object({{"type", "text"}, {"text", s.instructions}})});
    params["systemPrompt"] = Json::object({{"mode", *mode}, {"content", std::move(content)}});
  }
  return params;
}

const Json& agent_caps(const AcpSession& s) { return json_at(s.agent_info, "agentCapabilities"); }

// Resuming is preferred to loading, because a load sends the old conversation again. An agent that
// can do neither gets a new session.
bool reopen_session(AcpSession& s) {
  const Json& caps = agent_caps(s);
  const Json& resume = json_at(json_at(caps, "sessionCapabilities"), "resume");
  const Json& load = json_at(caps, "loadSession");
  if (!resume.is_object() && !(load.is_boolean() && load.get<bool>())) return acp_new_session(s);
  Json params = Json::object();
  params["sessionId"] = *s.resume_id;
  Json rest = open_params(s);
  for (auto it = rest.begin(); it != rest.end(); ++it) params[it.key()] = it.value();
  s.stage = AcpStage::opening;
  // Set before the answer, which need not repeat the id. acp_on_response also compares it with
  // resume_id to recognise a failed reopening.
  s.session_id = *s.resume_id;
  if (resume.is_object()) return acp_request(s, "session/resume", std::move(params));
  // While this is set, handle_session_update drops what arrives, so old messages are not written
  // into the transcript a second time.
  s.replaying = true;
  return acp_request(s, "session/load", std::move(params));
}

void queue_configuration(AcpSession& s, const Json& result) {
  const Json& options = json_at(result, "configOptions");
  if (const Json* m = model_option(options)) {
    // Kept for fallback_model, should the agent refuse the wanted model when the prompt is sent.
    s.model_choices.clear();
    for (const Json* c : option_choices(*m)) {
      std::string v = json_str(*c, "value");
      if (!v.empty()) s.model_choices.push_back(std::move(v));
    }
    s.model_option_id = is_text(*m, "id") ? json_str(*m, "id") : "model";
    s.model_current = json_str(*m, "currentValue");
  } else {
    s.model_choices.clear();
  }
  // The queue is emptied from its back, so the requests go out in reverse: plan mode, then effort,
  // then the model. A wish the agent has no choice for is not queued.
  s.config_queue.clear();
  if (auto p = pick_config_value(options, "model", s.model)) s.config_queue.push_back(*p);
  if (auto p = pick_config_value(options, "thought_level", s.effort)) s.config_queue.push_back(*p);
  if (s.plan_mode)
    if (auto p = pick_config_value(options, "mode", "plan")) s.config_queue.push_back(*p);
}

}  // namespace

// Serves both as the normal opening and as the way out of a failed reopening, hence the reset of
// replaying. fresh_session records that the agent has not seen the instructions yet.
bool acp_new_session(AcpSession& s) {
  s.stage = AcpStage::opening;
  s.replaying = false;
  s.fresh_session = true;
  return acp_request(s, "session/new", open_params(s));
}

// Sends one queued option per call, and the prompt once none are left. Each answer to an option
// leads back here, so two options mean three calls.
bool acp_next_step(AcpSession& s) {
  if (!s.config_queue.empty()) {
    auto [id, value] = s.config_queue.back();
    s.config_queue.pop_back();
    s.stage = AcpStage::configuring;
    Json params = Json::object({{"sessionId", s.session_id}, {"configId", id}, {"value", value}});
    return acp_request(s, "session/set_config_option", std::move(params));
  }
  s.stage = AcpStage::prompting;
  std::string text = s.prompt;
  // A resumed session had its instructions when it began, so they are not repeated. They go into
  // the message only for a new session whose agent takes no system prompt.
  if (!acp_prompt_mode(s) && !s.instructions.empty() && s.fresh_session)
    text = s.instructions + "\n\n---\n\n" + s.prompt;
  Json params = Json::object();
  params["sessionId"] = s.session_id;
  params["prompt"] = Json::array({Json::object({{"type", "text"}, {"text", text}})});
  return acp_request(s, "session/prompt", std::move(params));
}

// Moves the session on by one step for each awaited answer. Results of the writes are ignored: a
// failed write means the agent has gone, which the turn reports from its end.
void acp_on_response(AcpSession& s, uint64_t id, bool is_error, const Json& value) {
  if (id != s.pending_id) return;
  switch (s.stage) {
    case AcpStage::initializing:
      if (is_error) return fail_session(s, value);
      s.agent_info = value;
      if (s.resume_id)
        (void)reopen_session(s);
      else
        (void)acp_new_session(s);
      return;
    case AcpStage::opening:
      if (is_error) {
        // A session that cannot be reopened is replaced by a new one. That would not help when
        // sign-in is missing, and when the refused request already was for a new session the turn
        // fails.
        if (!s.resume_id || acp_needs_sign_in(value) || s.session_id != *s.resume_id) return fail_session(s, value);
        // Clearing the id also prevents a loop: if the new session is refused too, the test above
        // ends the turn.
        s.resume_id.reset();
        s.session_id.clear();
        (void)acp_new_session(s);
        return;
      }
      // An id in the answer wins; otherwise the one set by reopen_session stays.
      if (is_text(value, "sessionId")) s.session_id = json_str(value, "sessionId");
      s.replaying = false;
      queue_configuration(s, value);
      (void)acp_next_step(s);
      return;
    // An error is not looked at: a refused option leaves the agent's own setting in place and the
    // turn goes on.
    case AcpStage::configuring:
      (void)acp_next_step(s);
      return;
    case AcpStage::prompting:
      if (!is_error) {
        // A successful answer without a reason still counts as a normal end, because stop_reason
        // being set is what marks the turn as answered.
        s.stop_reason = is_text(value, "stopReason") ? json_str(value, "stopReason") : "end_turn";
        const Json& usage = json_at(value, "usage");
        // Tokens read from the cache are reported apart and added here: 100 new and 900 cached
        // ones count as 1000.
        s.input_tokens = json_count(usage, "inputTokens") + json_count(usage, "cachedReadTokens");
        s.output_tokens = json_count(usage, "outputTokens");
        s.stage = AcpStage::finished;
        return;
      }
      // One replacement per turn: with fallback set, a second refusal falls through to the failure
      // below.
      if (!s.fallback && model_unavailable(value) && !s.model.empty()) {
        if (auto used = fallback_model(s)) {
          s.fallback = std::make_pair(s.model, *used);
          // Just the model is set again. Its answer brings acp_next_step back to an empty queue,
          // which sends the same prompt once more. s.model keeps the wanted name for the notice.
          s.config_queue = {{s.model_option_id, *used}};
          (void)acp_next_step(s);
          return;
        }
      }
      return fail_session(s, value);
    case AcpStage::finished:
      if (is_error) s.error = value;
      return;
  }
}

// HTTP servers are passed on only if the agent declares support with a true value; a missing
// ability counts as no, and servers started by command always stay.
std::vector<Json> acp_session_servers(const AcpSession& s) {
  const Json& http = json_at(json_at(agent_caps(s), "mcpCapabilities"), "http");
  if (http.is_boolean() && http.get<bool>()) return s.mcp_servers;
  std::vector<Json> out;
  for (const auto& e : s.mcp_servers)
    if (json_str(e, "type") != "http") out.push_back(e);
  return out;
}

// Answers "append" or nothing. An empty systemPrompt object gives "append", as does ["replace",
// "append"]; ["replace"] alone gives nothing, as the agent then names its modes and this one is
// absent.
std::optional<std::string> acp_prompt_mode(const AcpSession& s) {
  const Json& sp = json_at(json_at(agent_caps(s), "sessionCapabilities"), "systemPrompt");
  if (!sp.is_object()) return std::nullopt;
  const Json& modes = json_at(sp, "modes");
  if (!modes.is_array()) return "append";
  bool any_text = false;
  for (const auto& m : modes) {
    if (!m.is_string()) continue;
    any_text = true;
    if (m.get<std::string>() == "append") return "append";
  }
  if (!any_text) return "append";
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> pick_config_value(const Json& options, std::string_view category,
                                                                     std::string_view wanted) {
  std::string w = ascii_lower(trim_unicode(wanted));
  // A blank wish means the agent's own default, so no request is made for it.
  if (w.empty() || !options.is_array()) return std::nullopt;
  const Json* option = nullptr;
  if (category == "model") {
    option = model_option(options);
  } else {
    for (const auto& o : options)
      if (is_text(o, "category") && json_str(o, "category") == category) {
        option = &o;
        break;
      }
  }
  if (!option) return std::nullopt;
  auto choices = option_choices(*option);
  const Json* pick = nullptr;
  // The exact value is sought through all choices first. With "big-fast" listed before "big", the
  // wish "big" would otherwise take "big-fast" by the looser test below.
  for (const Json* c : choices)
    if (ascii_lower(json_str(*c, "value")) == w) {
      pick = c;
      break;
    }
  if (!pick)
    for (const Json* c : choices)
      if (contains(ascii_lower(json_str(*c, "value")), w) || ascii_lower(json_str(*c, "name")) == w) {
        pick = c;
        break;
      }
  if (!pick || !is_text(*option, "id")) return std::nullopt;
  // The value is returned in the agent's spelling, not the wanted one, since the agent has to
  // recognise it.
  return std::make_pair(json_str(*option, "id"), json_str(*pick, "value"));
}

// Judged by the wording, in lower case and with the detail from "data" included.
bool model_unavailable(const Json& error) {
  std::string t = ascii_lower(rpc_error_text(error));
  return contains(t, "model is unavailable") || contains(t, "model not found") || contains(t, "not available") ||
         contains(t, "unknown model");
}

std::optional<std::string> fallback_model(const AcpSession& s) {
  // Without a model option there is nothing through which to switch.
  if (s.model_option_id.empty()) return std::nullopt;
  std::string w = ascii_lower(s.model);
  auto acceptable = [&](const std::string& c) {
    std::string l = ascii_lower(c);
    // A longer form of the refused name is ruled out as well: after "alpha" fails, "vendor/alpha"
    // is not tried, as it probably names the same model.
    return l != w && !contains(l, w);
  };
  // The model the session opened with comes first, then a choice containing "big-pickle", then the
  // first acceptable one in the agent's order.
  if (!s.model_current.empty() && acceptable(s.model_current)) return s.model_current;
  for (const auto& c : s.model_choices)
    if (contains(c, "big-pickle") && acceptable(c)) return c;
  for (const auto& c : s.model_choices)
    if (acceptable(c)) return c;
  return std::nullopt;
}

// Adds the detail unless the message already contains it: "Internal error" with the data "model
// not found" gives "Internal error: model not found". The checks for models and sign-in search
// this joined text.
std::string rpc_error_text(const Json& error) {
  std::string m = is_text(error, "message") ? json_str(error, "message") : "error";
  const Json& data = json_at(error, "data");
  std::string d = data.is_string() ? data.get<std::string>() : json_str(data, "message");
  if (!d.empty() && !contains(m, d)) return m + ": " + d;
  return m;
}

// -32000 is the code ACP uses for required authentication; the wording is checked too, for agents
// that send another code.
bool acp_needs_sign_in(const Json& error) {
  const Json& code = json_at(error, "code");
  if (code.is_number_integer() && code.get<int64_t>() == -32000) return true;
  std::string t = ascii_lower(rpc_error_text(error));
  return contains(t, "auth_required") || contains(t, "authentication required") || contains(t, "not authenticated");
}

// The pointer leads into the given list and is good only while that list is unchanged.
const config::Installed* find_acp_agent(const std::vector<config::Installed>& agents, std::string_view id) {
  for (const auto& a : agents)
    if (a.id == id) return &a;
  return nullptr;
}

std::optional<RpcMessage> split_rpc_message(const Json& line) {
  if (!line.is_object()) return std::nullopt;
  const Json& id = json_at(line, "id");
  RpcMessage m;
  // A method decides before the id does: the agent numbers its own requests, so one may carry the
  // same id as ours without being an answer to it.
  if (is_text(line, "method")) {
    m.method = json_str(line, "method");
    m.params = json_at(line, "params");
    m.kind = id.is_null() ? RpcMessage::Kind::notification : RpcMessage::Kind::request;
    // Kept as the JSON value received, because the answer must return it unchanged, be it a number
    // or a string.
    m.id = id;
    return m;
  }
  // acp_request numbers its requests with non-negative integers, so a line with any other id
  // cannot answer one and is dropped.
  if (id.is_number_unsigned()) {
    m.rid = id.get<uint64_t>();
  } else if (id.is_number_integer() && id.get<int64_t>() >= 0) {
    m.rid = static_cast<uint64_t>(id.get<int64_t>());
  } else {
    return std::nullopt;
  }
  m.kind = RpcMessage::Kind::response;
  const Json& error = json_at(line, "error");
  // An explicit "error": null counts as success.
  m.is_error = !error.is_null();
  m.value = m.is_error ? error : json_at(line, "result");
  return m;
}

// ---- the agent's updates ------------------------------------------------------------------------

AcpTool map_acp_tool_call(const Json& call) {
  // Translates ACP's tool kinds into the tool names and input keys used in the transcript and in
  // permission requests. The title stands in wherever the raw input lacks the expected field.
  std::string t = json_str(call, "title");
  std::string k = is_text(call, "kind") ? json_str(call, "kind") : "other";
  const Json& r = json_at(call, "rawInput");
  auto file = [&]() {
    const Json& locations = json_at(call, "locations");
    // The reported location is preferred; the raw input's key names differ between agents, so
    // several are tried after it.
    if (locations.is_array() && !locations.empty() && is_text(locations[0], "path"))
      return json_str(locations[0], "path");
    for (auto key : {"path", "filePath", "file_path"})
      if (is_text(r, key)) return json_str(r, key);
    return t;
  };
  auto text_or_title = [&](std::initializer_list<const char*> keys) {
    for (auto key : keys)
      if (is_text(r, key)) return json_str(r, key);
    return t;
  };
  AcpTool out;
  out.input = Json::object();
  if (k == "read") {
    out.name = "Read";
    out.input["file_path"] = file();
  } else if (k == "edit" || k == "move" || k == "delete") {
    out.name = "Edit";
    out.input["file_path"] = file();
    out.input["title"] = t;
    out.input["kind"] = k;
  } else if (k == "fetch") {
    out.name = "WebFetch";
    out.input["url"] = text_or_title({"url"});
  } else if (k == "search") {
    out.name = "Grep";
    out.input["pattern"] = text_or_title({"pattern", "query"});
  } else if (k == "execute") {
    out.name = "Bash";
    const Json& c = json_at(r, "command");
    std::string command = t;
    // A list is joined with spaces, so ["ls", "-l"] reads "ls -l"; parts that are not strings are
    // left out.
    if (c.is_string()) {
      command = c.get<std::string>();
    } else if (c.is_array()) {
      std::vector<std::string> parts;
      for (const auto& p : c)
        if (p.is_string()) parts.push_back(p.get<std::string>());
      command = join(parts, " ");
    }
    out.input["command"] = command;
    out.input["description"] = t;
  } else {
    // Other kinds keep the agent's own name for the tool, or the kind if it gave none, and pass
    // the raw input on whole.
    std::string name = json_str(call, "name");
    out.name = !name.empty() ? name : !k.empty() ? k : "tool";
    out.input = r.is_object() ? r : Json::object({{"title", t}});
  }
  return out;
}

// Unknown block types, such as images, give an empty text, which acp_content_text leaves out. A
// diff is reduced to its path.
std::string content_block_text(const Json& block) {
  std::string type = json_str(block, "type");
  if (type == "text") return json_str(block, "text");
  if (type == "content") return json_str(json_at(block, "content"), "text");
  if (type == "diff") return json_str(block, "path") + " (" + tr("แก้ไฟล์", "edited") + ")";
  return "";
}

std::string acp_content_text(const Json& content) {
  // Message chunks carry a single block and tool calls a list; both forms are accepted.
  if (!content.is_array()) return content_block_text(content);
  std::vector<std::string> parts;
  for (const auto& b : content)
    if (auto t = content_block_text(b); !t.empty()) parts.push_back(std::move(t));
  return join(parts, "\n");
}

std::string raw_output_text(const Json& call) {
  const Json& raw = json_at(call, "rawOutput");
  // Tested for null because dumping it would show the word "null" as the tool's output.
  return raw.is_null() ? std::string() : dump_compact(raw);
}

Json plan_entry_item(const Json& entry) {
  Json item = Json::object();
  item["text"] = json_str(entry, "content");
  item["status"] = is_text(entry, "status") ? json_str(entry, "status") : "pending";
  return item;
}

Json tool_call_id_json(std::string_view id) { return Json::object({{"toolCallId", std::string(id)}}); }

// Looks in both the tool's name and its title, since agents differ in where they put it. Calls
// that match are kept out of the transcript.
bool is_crew_tool(const Json& call) {
  std::string s = ascii_lower(json_str(call, "name") + " " + json_str(call, "title"));
  // "crew_" and "crew." count at the start of a word only, so "cat screw.txt" is still shown.
  for (std::string_view mark : {"crew_", "crew."}) {
    // The search goes on after a rejected hit: in "screw.txt crew.say" the first one follows an
    // "s" and the second one counts.
    for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + 1)) {
      unsigned char before = at == 0 ? ' ' : static_cast<unsigned char>(s[at - 1]);
      if (!std::isalnum(before)) return true;
    }
  }
  if (contains(s, "mcp__crew")) return true;
  // The name is empty for most agents, so the title starts after the one space.
  std::string_view rest(s);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return starts_with(rest, "crew ");
}

// Moves the streamed text into lasting entries, thinking before text. It has to run before a tool
// entry is written, or the words that led up to the call would appear after it.
void flush_acp_text(TurnState& turn) {
  std::string text = std::move(turn.live_text);
  std::string thinking = std::move(turn.live_thinking);
  // A moved-from string has no guaranteed content, so both are emptied explicitly.
  turn.live_text.clear();
  turn.live_thinking.clear();
  if (!is_blank(thinking)) turn.append("thinking", trimmed_cut(thinking, 8000));
  if (!is_blank(text)) {
    std::string shown = text;
    while (!shown.empty() && std::isspace(static_cast<unsigned char>(shown.back()))) shown.pop_back();
    turn.append("text", std::move(shown));
    turn.text_logged = true;
  }
}

// Writes a call into the transcript at most once, however many updates follow. final means that no
// more detail is awaited.
void show_pending_tool(TurnState& turn, AcpSession& s, const std::string& id, bool final) {
  auto it = s.pending_tools.find(id);
  if (it == s.pending_tools.end()) return;
  Json& call = it->second;
  if (const Json* shown = json_member(call, "_shown"); shown && shown->is_boolean() && shown->get<bool>()) return;
  // A command is often announced before its text is known, so the entry waits for it; otherwise
  // just the title would be recorded.
  if (json_str(call, "kind") == "execute" && !final) {
    const Json& c = json_at(json_at(call, "rawInput"), "command");
    if (!c.is_string() && !c.is_array()) return;
  }
  // The mark is written through the reference into the stored call and survives later updates,
  // which are merged over that stored copy.
  call["_shown"] = true;
  AcpTool tool = map_acp_tool_call(call);
  log_acp_tool(turn, id, tool.name == "Bash" ? "shell" : tool.name, tool.input);
}

void handle_session_update(TurnState& turn, AcpSession& s, const Json& params) {
  if (s.replaying) return;
  const Json& update = json_at(params, "update");
  std::string kind = json_str(update, "sessionUpdate");
  if (kind == "agent_message_chunk") {
    turn.live_text += acp_content_text(json_at(update, "content"));
    turn.replied = true;
    show_live(turn, "text");
  } else if (kind == "agent_thought_chunk") {
    turn.live_thinking += acp_content_text(json_at(update, "content"));
    show_live(turn, "thinking");
  } else if (kind == "tool_call") {
    flush_acp_text(turn);
    std::string id = json_str(update, "toolCallId");
    // Stored before the crew check, so that updates and permission requests for a hidden call
    // still find its details.
    s.pending_tools[id] = update;
    if (is_crew_tool(update)) {
      turn.hidden_tool_ids.insert(id);
      turn.replied = true;
      return;
    }
    show_pending_tool(turn, s, id, false);
  } else if (kind == "tool_call_update") {
    std::string id = json_str(update, "toolCallId");
    auto known = s.pending_tools.find(id);
    // Updates may carry just the changed fields, so they are merged over what is known and the
    // whole is stored again.
    Json call = known != s.pending_tools.end() ? known->second : tool_call_id_json(id);
    merge_not_null(call, update);
    s.pending_tools[id] = call;
    // A call may be recognised as the crew's only once an update brings its name; from then on its
    // id alone keeps it hidden.
    if (turn.hidden_tool_ids.count(id) || is_crew_tool(call)) {
      turn.hidden_tool_ids.insert(id);
      return;
    }
    const Json& status = json_at(call, "status");
    // Without a status there is no telling whether more will come, so the call is shown as it
    // stands.
    if (!status.is_string()) return show_pending_tool(turn, s, id, true);
    std::string st = status.get<std::string>();
    if (st == "pending") return show_pending_tool(turn, s, id, false);
    show_pending_tool(turn, s, id, true);
    // A call in progress is shown without a result. A call that goes straight to "completed" gets
    // its entry first and then its result.
    if (st == "completed" || st == "failed") write_tool_result(turn, call, id, st == "failed");
  } else if (kind == "plan") {
    Json items = Json::array();
    const Json& entries = json_at(update, "entries");
    if (entries.is_array())
      for (const auto& e : entries) items.push_back(plan_entry_item(e));
    // Each plan update carries the full list, so it replaces the old one instead of adding to it.
    turn.sink.change_todos([&](Json& todos) { todos = items; });
    turn.append("todo", "", Json::object({{"items", items}}));
  }
}

PermissionAsk permission_ask(const AcpSession& s, const RpcMessage& request) {
  const Json& asked = json_at(request.params, "toolCall");
  std::string id = json_str(asked, "toolCallId");
  auto known = s.pending_tools.find(id);
  // The request may name little more than the call's id, so the decision is based on the stored
  // call with the request's own fields merged over it.
  Json call = known != s.pending_tools.end() && is_text(asked, "toolCallId") ? known->second : Json::object();
  merge_not_null(call, asked);
  return {request.id, map_acp_tool_call(call), json_at(request.params, "options")};
}

// Picks the one-time option before the lasting one, so that an answer reaches no further than the
// question where the agent offers that choice.
Json permission_outcome(const Json& options, bool allowed) {
  if (options.is_array()) {
    for (auto kind : allowed ? std::array<const char*, 2>{"allow_once", "allow_always"}
                             : std::array<const char*, 2>{"reject_once", "reject_always"}) {
      for (const auto& o : options) {
        if (json_str(o, "kind") != kind) continue;
        // An option without a usable id cannot be selected, so the search moves on to the next
        // kind.
        if (!is_text(o, "optionId")) break;
        return Json::object({{"outcome", "selected"}, {"optionId", json_str(o, "optionId")}});
      }
    }
  }
  // Also the answer to an allowed request when the agent offered no fitting option.
  return Json::object({{"outcome", "cancelled"}});
}

Json permission_answer(const Json& id, const Json& outcome) {
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = id;
  // The nesting is ACP's: the result holds an "outcome" object, which has an "outcome" field of
  // its own.
  answer["result"] = Json::object({{"outcome", outcome}});
  return answer;
}

void handle_acp_line(TurnState& turn, AcpSession& s, const Json& line,
                     const std::function<void(PermissionAsk)>& on_permission) {
  auto m = split_rpc_message(line);
  if (!m) return;
  switch (m->kind) {
    case RpcMessage::Kind::response:
      acp_on_response(s, m->rid, m->is_error, m->value);
      return;
    case RpcMessage::Kind::request:
      if (m->method == "session/request_permission") {
        // With nobody to ask, the request is refused below; empty options make that "cancelled",
        // so the agent is not left waiting.
        if (on_permission) return on_permission(permission_ask(s, *m));
        // Quietly, as every write to the agent (see send_error_answer).
        if (s.stdin) (void)write_json_line(*s.stdin, permission_answer(m->id, permission_outcome(Json(), false)));
        return;
      }
      return send_error_answer(s, m->id, m->method);
    case RpcMessage::Kind::notification:
      if (m->method == "session/update") handle_session_update(turn, s, m->params);
      return;
  }
}

// Closes the turn's records once reading is over. The remaining text is flushed first so that it
// stands before the notice and the usage entry.
AcpEnd finish_acp_turn(TurnState& turn, AcpSession& s, int pid, std::string_view agent_name,
                       std::string_view failure_name) {
  AcpEnd end;
  flush_acp_text(turn);
  if (pid > 0) kill_process_tree(pid);
  // Done for failed turns too, so that the next one can resume the session if it was opened.
  if (!s.session_id.empty()) turn.sink.remember_session(turn.member.provider, s.session_id, turn.account);
  if (s.fallback) {
    std::string text = tr("{wanted} ใช้ไม่ได้ตอนนี้ รอบนี้ใช้ {used} แทน",
                          "{wanted} is not available right now: this turn used {used} instead");
    text = replace_all(replace_all(text, "{wanted}", s.fallback->first), "{used}", s.fallback->second);
    turn.append("info", std::move(text), Json::object({{"fallback", s.fallback->second}}));
  }
  // Tested before the error: an answered turn is booked as answered even if an error was stored as
  // well.
  if (s.stop_reason) {
    turn.ended = true;
    std::string model = s.fallback ? s.fallback->second : s.model;
    double cost = 0;
    if (auto price = turn.sink.openrouter_price(model)) {
      // Prices are per million tokens: 200,000 in at 3 and 10,000 out at 15 make 0.6 + 0.15 =
      // 0.75. The model that really answered is priced, not the wanted one.
      cost = (static_cast<double>(s.input_tokens) * price->prompt +
              static_cast<double>(s.output_tokens) * price->completion) /
             1'000'000.0;
      if (cost > 0) turn.sink.add_openrouter_spend(model, s.input_tokens, s.output_tokens);
    }
    // The tally grows by tokens and a turn only; the cost goes to the OpenRouter spending.
    UsageTotals totals = turn.sink.add_usage(0, s.input_tokens, s.output_tokens);
    Json data = totals.totals.is_object() ? totals.totals : Json::object();
    Json t = Json::object();
    t["input"] = s.input_tokens;
    t["output"] = s.output_tokens;
    // JSON has no way to write infinity or NaN, so such a cost is stored as null.
    t["cost"] = std::isfinite(cost) ? Json(cost) : Json(nullptr);
    t["ms"] = turn.now() - turn.started_at;
    data["turn"] = std::move(t);
    turn.append("usage", "", std::move(data));
  } else if (s.error) {
    std::string e = rpc_error_text(*s.error);
    if (acp_needs_sign_in(*s.error)) {
      std::string notice =
          replace_all(tr("{who} ต้องเข้าสู่ระบบก่อน: ใช้คำสั่ง login ของ agent นั้นใน Terminal แล้วลองใหม่",
                         "{who} needs a sign-in first: use that agent's own login in Terminal, then try again"),
                      "{who}", agent_name);
      turn.limit_text = notice + " (" + cut_chars(e, 200) + "): not signed in";
      // A missing sign-in does not pass with time, so no reset time may remain from before.
      turn.limit_resets_at.reset();
    } else {
      // Sorts the failure by its text: a passing one goes to first_error, an unrecognised one
      // becomes the turn's error, and the other kinds are recorded as a limit, with the retry time
      // read from the text.
      switch (classify_agent_error(e)) {
        case FailureKind::transient:
          turn.first_error = cut_chars(e, 300);
          break;
        case FailureKind::none:
          end.error = std::string(failure_name) + ": " + cut_chars(e, 600);
          break;
        default:
          turn.limit_text = cut_chars(e, 300);
          turn.limit_resets_at = parse_try_again_at(e, turn.now());
          break;
      }
    }
  }
  return end;
}

}  // namespace molvane::agents
