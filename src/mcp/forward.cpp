#include "mcp/forward.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "bridge/listener.hpp"
#include "core/loopback_http.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "mcp/json_read.hpp"

namespace molvane::mcp {

namespace {

// Unset or not valid UTF-8: the empty text.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return {};
  return value;
}

// Past it an answer is not read: far more than a full-page picture in base64.
constexpr size_t max_answer_bytes = size_t(64) << 20;

// The request for a path and a compact body text; the identity goes in the head only when every part
// of it fits on a header line.
LoopbackRequest bridge_post(uint16_t port, std::string_view path, std::string_view body, const Caller& caller) {
  LoopbackRequest request{.port = port, .method = "POST", .target = std::string(path), .body = body};
  auto header_safe = [](std::string_view v) { return v.find_first_of("\r\n") == std::string_view::npos; };
  if (!caller.token.empty() && header_safe(caller.team) && header_safe(caller.agent) && header_safe(caller.token))
    request.headers = {
        {"X-Molvane-Team", caller.team}, {"X-Molvane-Agent", caller.agent}, {"X-Molvane-Token", caller.token}};
  request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

// The whole answer, as the desk closes the connection after it (HTTP/1.0).
Result<LoopbackAnswer> exchange(const Caller& caller, std::string_view path, std::string_view body,
                                const ForwardLimits& limits) {
  const uint16_t port = TRY(parse_loopback_port(caller.port));
  LoopbackRequest request = bridge_post(port, path, body, caller);
  request.limits = {
      .connect = limits.connect, .send = limits.send, .silence = limits.answer, .max_body_bytes = max_answer_bytes};
  request.body_end = BodyEnd::close;
  auto answer = TRY(loopback_exchange(request));
  if (answer.cut) return fail(fmt::format("the answer is over {} MiB", max_answer_bytes >> 20));
  return answer;
}

// The bridge refuses a body past its cap before reading it; the agent is told why in the answer's
// own form rather than "no reply".
ForwardResult too_large(size_t cap) {
  std::string text = fill_positional(tr("คำขอเครื่องมือใหญ่เกินกว่าที่แอป Molvane รับได้ (เกิน {} MB): ส่งให้น้อยลงในครั้งเดียว "
                                        "เช่น ส่งที่อยู่ไฟล์แทนเนื้อหาของไฟล์",
                                        "The tool call is too large for the Molvane app (over {} MB): send less at "
                                        "once, for example a file's path instead of its content"),
                                     {std::to_string(cap >> 20)});
  Json answer = Json{{"ok", false}, {"text", text}};
  return {.ok = false, .text = std::move(text), .answer = std::move(answer)};
}

ForwardResult unreachable(const std::string& why) {
  return {.ok = false,
          .text = tr("ติดต่อแอป Molvane ไม่ได้:", "Could not reach the Molvane app:") + " " + why,
          .answer = nullptr};
}

}  // namespace

std::string bridge_request(std::string_view path, std::string_view body, const Caller& caller) {
  return loopback_request_text(bridge_post(0, path, body, caller));
}

Caller caller_from_env() {
  return {.port = env_text("MOLVANE_PORT"),
          .token = env_text("MOLVANE_TOKEN"),
          .team = env_text("MOLVANE_TEAM"),
          .agent = env_text("MOLVANE_AGENT")};
}

ForwardResult forward_tool_call(const Caller& caller, std::string_view path, Json body, const ForwardLimits& limits) {
  if (!body.is_object()) body = Json::object();
  // An argument of the same name is overwritten in its place; new keys go to the end.
  body["token"] = caller.token;
  body["team"] = caller.team;
  body["agent"] = caller.agent;

  const std::string text = dump_compact(body);
  const size_t cap = bridge::ListenerLimits{}.max_body_bytes;
  if (text.size() > cap) return too_large(cap);
  auto reply = exchange(caller, path, text, limits);
  if (!reply) return unreachable(reply.error());

  // Neither the status line nor the headers count: only the body after the first blank line. A body
  // past the bound is no answer.
  std::string_view answer_text =
      reply->head.complete && !reply->cut ? std::string_view(reply->body) : std::string_view();
  // A broken byte in the desk's text must not lose the whole answer.
  auto answer = read_json_strictly_bounded(to_valid_utf8(answer_text));

  ForwardResult result{.ok = false, .text = "no reply", .answer = answer ? std::move(*answer) : Json(nullptr)};
  if (const Json& a = result.answer; a.is_object()) {
    auto ok = a.find("ok");
    auto text = a.find("text");
    // Only a JSON true is a success.
    result.ok = ok != a.end() && ok->is_boolean() && ok->get<bool>();
    if (text != a.end() && text->is_string()) result.text = text->get<std::string>();
  } else if (reply->head.status == 413) {
    return too_large(cap);
  }
  return result;
}

}  // namespace molvane::mcp
