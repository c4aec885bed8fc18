#include "mcp/mcp_stdio.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "bridge/crew_tools.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "frame/runmode.hpp"
#include "mcp/forward.hpp"
#include "mcp/json_read.hpp"
#include "mcp/tools.hpp"

namespace molvane::mcp {

namespace {

// Past it a request line is not kept: twice what the bridge takes in one call (4 MiB), so a call a
// little too large for the bridge is still read and told so in the bridge's words.
constexpr size_t max_line_bytes = size_t{8} << 20;

// How a tool's call reaches the desk: its row of the crew tools.
using bridge::CrewBody;
using bridge::CrewTool;

// The member of `object` named `key`, or null when it is missing (or `object` is no object).
Json member_or_null(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

std::string string_member(const Json& object, std::string_view key) {
  Json value = member_or_null(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

Json call_body(const CrewTool& route, const Json& arguments) {
  switch (route.body) {
    case CrewBody::whole:
      return arguments;
    case CrewBody::empty:
      return Json::object();
    case CrewBody::picked:
      break;
  }
  Json body = Json::object();
  for (const auto& key : split(route.keys, ' '))
    if (!key.empty()) body[key] = member_or_null(arguments, key);
  return body;
}

Json text_item(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

Json tool_result(Json content, bool is_error) {
  Json result = Json::object();
  result["content"] = std::move(content);
  result["isError"] = is_error;
  return result;
}

Json text_result(std::string text, bool is_error) {
  return tool_result(Json::array({text_item(std::move(text))}), is_error);
}

// The agent program asks whether one of its own tools may run; the answer is its permission form.
Json call_approve(const Caller& caller, const Json& arguments) {
  Json tool_name = member_or_null(arguments, "tool_name");
  Json input = member_or_null(arguments, "input");
  if (tool_name.is_string() && tool_name.get<std::string>() == "AskUserQuestion") {
    // The desk asks the owner the program's own questions and composes the permission answer.
    auto r = forward_tool_call(caller, "/ask", Json{{"native", true}, {"input", input}});
    return text_result(std::move(r.text), !r.ok);
  }
  auto r = forward_tool_call(caller, "/approve", Json{{"tool", tool_name}, {"input", input}});
  Json decision = Json::object();
  if (r.ok) {
    decision["behavior"] = "allow";
    decision["updatedInput"] = std::move(input);
  } else {
    decision["behavior"] = "deny";
    decision["message"] = r.text.empty() ? tr("เจ้าของไม่อนุญาต", "The owner did not allow it") : std::move(r.text);
  }
  return text_result(dump_compact(decision), false);
}

Json call_picture_tool(const Caller& caller, const CrewTool& route, const Json& arguments) {
  auto r = forward_tool_call(caller, route.path, call_body(route, arguments));
  Json content = Json::array();
  // A picture only goes with a success.
  if (r.ok && r.answer.is_object()) {
    auto image = r.answer.find("image");
    if (image != r.answer.end() && image->is_string())
      content.push_back(Json{{"type", "image"}, {"data", *image}, {"mimeType", "image/png"}});
  }
  content.push_back(text_item(std::move(r.text)));
  return tool_result(std::move(content), !r.ok);
}

Json initialize_result(const Json& params) {
  Json version = member_or_null(params, "protocolVersion");
  Json result = Json::object();
  result["protocolVersion"] = version.is_string() ? version : Json("2025-06-18");
  result["capabilities"] = Json{{"tools", Json::object()}};
  result["serverInfo"] = Json{{"name", "crew"}, {"version", std::string(app_version)}};
  return result;
}

Json reply(const Json& id, std::string_view key, Json value) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r[std::string(key)] = std::move(value);
  return r;
}

Json error_reply(const Json& id, int code, std::string message) {
  return reply(id, "error", Json{{"code", code}, {"message", std::move(message)}});
}

std::string too_long_text() {
  return "invalid request: the line is longer than " + std::to_string(max_line_bytes >> 20) + " MiB";
}

}  // namespace

Json call_tool(const Caller& caller, const Json& params) {
  const std::string name = string_member(params, "name");
  const Json arguments = member_or_null(params, "arguments");
  const CrewTool* route = bridge::find_crew_tool(name);
  // Only the tools of the table are forwarded; the desk decides on gated ones called by name.
  if (!route) return text_result("unknown tool " + name, true);
  // Every call body is an object the member's identity is set on.
  if (!arguments.is_null() && !arguments.is_object())
    return text_result(tr("อาร์กิวเมนต์ของเครื่องมือต้องเป็นอ็อบเจกต์ JSON", "The tool's arguments must be a JSON object"), true);
  if (route->tool == "approve") return call_approve(caller, arguments);
  if (route->picture == bridge::Picture::yes) return call_picture_tool(caller, *route, arguments);
  auto r = forward_tool_call(caller, route->path, call_body(*route, arguments));
  return text_result(std::move(r.text), !r.ok);
}

std::optional<std::string> answer_line(const Session& session, std::string_view line) {
  auto read = read_json_bounded(line);
  if (!read || !read->value.is_object()) return std::nullopt;
  const Json& request = read->value;
  auto id = request.find("id");
  if (id == request.end()) return std::nullopt;
  // The deep parts were left out, so the request is not what was sent: refuse it whole.
  if (read->too_deep) return dump_compact(error_reply(*id, -32600, "invalid request: nested too deeply"));

  const std::string method = string_member(request, "method");
  const Json params = member_or_null(request, "params");
  Json answer;
  if (method == "ping")
    answer = reply(*id, "result", Json::object());
  else if (method == "initialize")
    answer = reply(*id, "result", initialize_result(params));
  else if (method == "tools/list")
    answer = reply(*id, "result", Json{{"tools", list_tools(session.gates)}});
  else if (method == "tools/call")
    answer = reply(*id, "result", call_tool(session.caller, params));
  else
    answer = error_reply(*id, -32601, "method not found: " + method);
  return dump_compact(answer);
}

void serve_mcp(int in_fd, int out_fd, const Session& session) {
  std::string pending;
  size_t scanned = 0;
  bool input_ended = false;
  // The line being dropped for its length, read on only for its id.
  std::optional<RequestIdScan> dropping;
  auto refuse_dropped = [&] {
    // A request past the bound still gets its answer, so its caller is not left waiting; without an
    // id it was a notification (or no request), which gets none.
    if (auto id = dropping->id()) {
      // Quietly: a closed output means the agent is gone; reading ends with its input.
      (void)write_all(out_fd, dump_compact(error_reply(*id, -32600, too_long_text())) + "\n");
    }
    dropping.reset();
  };
  for (;;) {
    size_t lf = pending.find('\n', scanned);
    if (lf == std::string::npos && dropping) {
      dropping->feed(pending);
      std::string().swap(pending);
      scanned = 0;
      if (input_ended) return refuse_dropped();
    } else if (lf == std::string::npos && pending.size() > max_line_bytes) {
      dropping.emplace();
      continue;
    }
    if (lf == std::string::npos && !input_ended) {
      scanned = pending.size();
      char chunk[65536];
      ssize_t n = ::read(in_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // A read error ends the input like its end does; what came before it is still handled.
      if (n <= 0)
        input_ended = true;
      else
        pending.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (lf == std::string::npos && pending.empty()) return;
    if (lf != std::string::npos && (dropping || lf > max_line_bytes)) {
      if (!dropping) dropping.emplace();
      dropping->feed(std::string_view(pending).substr(0, lf));
      pending.erase(0, lf + 1);
      scanned = 0;
      refuse_dropped();
      continue;
    }
    std::string line = lf == std::string::npos ? std::exchange(pending, {}) : pending.substr(0, lf);
    if (lf != std::string::npos) pending.erase(0, lf + 1);
    scanned = 0;
    if (line.ends_with('\r')) line.pop_back();
    if (!is_valid_utf8(line)) return;
    // Quietly: a closed output means the agent is gone; reading ends with its input.
    if (auto answer = answer_line(session, line)) (void)write_all(out_fd, *answer + "\n");
  }
}

Session session_from_env() { return {.caller = caller_from_env(), .gates = tool_gates_from_env()}; }

void serve_mcp_stdio() {
  // The environment the runner gave the agent is read here, once.
  apply_lang(read_run_mode().lang.value_or(""));
  serve_mcp(STDIN_FILENO, STDOUT_FILENO, session_from_env());
}

}  // namespace molvane::mcp
