#include "bridge/bridge.hpp"

#include <exception>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "frame/i18n.hpp"

namespace molvane::bridge {

namespace {

// The tools' rows, crew_tools.hpp's table.
constexpr auto& paths = crew_tools;

constexpr std::string_view codex_turn_path = "/codex/turn";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string token_message(std::string_view team, std::string_view member) {
  return fmt::format("crew/{}:{}/{}:{}", team.size(), team, member.size(), member);
}

// What a member other than the boss is told by each boss-only path. A plan or a design goes to
// the boss instead, which is not a failure.
ToolAnswer boss_refusal(std::string_view path) {
  if (path == "/merge")
    return ToolAnswer::failure(
        tr("เฉพาะ boss เท่านั้นที่รวมงานได้ แจ้ง boss แทน", "Only the boss can merge work. Tell the boss instead."));
  if (path == "/manage")
    return ToolAnswer::failure(tr("เฉพาะ boss เท่านั้นที่ปรับทีมและการตั้งค่าได้ แจ้ง boss แทน",
                                  "Only the boss can change the team and its settings. Tell the boss instead."));
  if (path == "/goal")
    return ToolAnswer::failure(tr("เฉพาะ boss เท่านั้นที่รายงานสถานะเป้าหมายได้ แจ้ง boss แทน",
                                  "Only the boss reports on the goal. Tell the boss instead."));
  if (path == "/plan")
    return ToolAnswer::success(
        tr("แผนงานเสนอโดย boss เท่านั้น: ส่งแผนของคุณให้ boss ด้วย message_teammate",
           "Only the boss proposes plans to the owner: send your plan to the boss with message_teammate"));
  if (path == "/design")
    return ToolAnswer::success(
        tr("แบบหน้าจอเสนอโดย boss เท่านั้น: ส่งแบบของคุณให้ boss ด้วย message_teammate",
           "Only the boss proposes designs to the owner: send your designs to the boss with message_teammate"));
  return ToolAnswer::failure(tr("เฉพาะหัวหน้าเท่านั้นที่จัดการข้อความที่พักไว้ได้ ให้บอกหัวหน้าแทน",
                                "Only the boss settles held messages. Tell the boss instead."));
}

Response envelope_response(const ToolAnswer& answer, bool image_path) {
  Response r;
  r.status = 200;
  r.content_type = "text/plain; charset=UTF-8";
  r.body = envelope(answer, image_path);
  return r;
}

}  // namespace

std::string member_token(std::string_view bridge_token, std::string_view team, std::string_view member) {
  return hmac_sha256_hex(bridge_token, token_message(team, member));
}

bool check_bridge_token(std::string_view bridge_token, std::string_view team, std::string_view member,
                        std::string_view token) {
  if (token.size() != 64) return false;
  std::string given(32, '\0');
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_value(token[2 * i]);
    int lo = hex_value(token[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    given[i] = static_cast<char>(hi * 16 + lo);
  }
  return equal_constant_time(given, hmac_sha256(bridge_token, token_message(team, member)));
}

std::string ToolCall::text(std::string_view key) const {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool ToolCall::flag(std::string_view key) const {
  if (!body.is_object()) return false;
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

Json ToolCall::value(std::string_view key) const {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it != body.end() ? *it : Json(nullptr);
}

ToolAnswer ToolAnswer::of(Result<std::string> result) {
  if (result) return success(std::move(*result));
  return failure(std::move(result).error());
}

std::span<const ToolPath> tool_paths() { return paths; }

const ToolPath* find_tool_path(std::string_view target) {
  // Paths are 4 to 11 characters; each is compared whole.
  if (target.size() < 4 || target.size() > 11) return nullptr;
  for (const auto& row : paths)
    if (row.path.size() == target.size() && row.path == target) return &row;
  return nullptr;
}

std::string envelope(const ToolAnswer& answer, bool image_path) {
  Json out = Json::object();
  out["ok"] = answer.ok;
  out["text"] = answer.text;
  if (image_path && answer.ok) out["image"] = answer.image ? Json(*answer.image) : Json(nullptr);
  return dump_compact(out);
}

Bridge::Bridge(BridgeServices services) : services_(std::move(services)), handlers_(paths.size()) {}

Result<void> Bridge::set_tool(std::string_view path, ToolHandler handler) {
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].path == path) {
      handlers_[i] = std::move(handler);
      return ok();
    }
  }
  return fail(fmt::format("bridge: {} is not a tool path", path));
}

void Bridge::serve(Listener& listener) {
  port_ = listener.port();
  auto handler = [this](const Request& request) { return handle(request); };
  // A member's call names itself in its head too: such a connection keeps its place when
  // connections run short (the body's token is still the one checked).
  auto member_head = [this](const Request& request) {
    return check_bridge_token(services_.bridge_token, request.header("x-molvane-team"),
                              request.header("x-molvane-agent"), request.header("x-molvane-token"));
  };
  RouteOptions quick;
  quick.token = member_head;
  listener.route("*", "*", handler, std::move(quick));
  // The rows that wait (and the Codex turn's stream) run apart from the quick calls, so no number of
  // them keeps /team or any other call waiting.
  auto wait_apart = [&](std::string_view path) {
    RouteOptions options;
    options.token = member_head;
    options.lane = Lane::waits;
    listener.route("POST", std::string(path), handler, std::move(options));
  };
  for (const auto& row : paths)
    if (row.waits == Waits::yes) wait_apart(row.path);
  wait_apart(codex_turn_path);
}

Response Bridge::handle(const Request& request) const {
  try {
    if (request.method == "GET") return file_request(request);
    return tool_request(request);
  } catch (const std::exception&) {
    // Nothing about the failure reaches the caller; the other requests go on.
    return Response::text(500, "");
  }
}

Response Bridge::tool_request(const Request& request) const {
  ToolCall call;
  if (auto body = parse_json(request.body); body && body->is_object()) call.body = std::move(*body);
  call.team = call.text("team");
  call.agent = call.text("agent");
  call.stop = request.stop;
  const std::string token = call.text("token");
  const bool token_ok = check_bridge_token(services_.bridge_token, call.team, call.agent, token);
  // A removed member's token is refused on every path, the Codex stream included.
  const bool member = token_ok && services_.is_member && services_.is_member(call.team, call.agent);
  if (!member) return envelope_response(ToolAnswer::failure("unauthorized"), false);
  if (request.target == codex_turn_path) return codex_turn(call);

  const ToolPath* row = find_tool_path(request.target);
  if (!row) return envelope_response(ToolAnswer::failure("not found"), false);
  const ToolHandler& handler = handlers_[static_cast<size_t>(row - paths.data())];
  if (!handler) return envelope_response(ToolAnswer::failure("not found"), false);

  if (row->boss_only == BossOnly::yes && services_.boss_of) {
    auto boss = services_.boss_of(call.team);
    // A project without a boss (or whose boss left) lets every member use the tool. /merge also
    // refuses a project that does not exist, before anything is merged.
    bool refused = boss ? (!boss->id.empty() && boss->is_member && boss->id != call.agent) : row->path == "/merge";
    if (refused) return envelope_response(boss_refusal(row->path), row->picture == Picture::yes);
  }
  return envelope_response(handler(call), row->picture == Picture::yes);
}

}  // namespace molvane::bridge
