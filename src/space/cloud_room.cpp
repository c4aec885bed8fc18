// The cloud team's room: its state, sealed by the cloud under the project's room key, and the
// owner's commands, sealed here under the same key; the server only passes the bytes along.
#include <algorithm>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "server/relay.hpp"
#include "server/road.hpp"
#include "space/bring.hpp"

namespace molvane::space {

using app::AppState;
using app::Args;
using app::Mode;

namespace {

// An unsigned decimal number, "+" allowed in front; none for anything else or past 64 bits.
std::optional<uint64_t> updated_at_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Result<Json> cloud_room(AppState& state, const Args& args) {
  const std::string team = TRY(args.text("team"));
  const auto key = cloud_room_key(state, team);
  if (!key)
    return fail(tr("เครื่องนี้ไม่มีกุญแจห้องของโปรเจกต์บนคลาวด์นี้ — ตั้งค่าใหม่จากเครื่องนี้",
                   "This computer does not have this cloud project's room key — set it up again from here"));
  const server::AccountClient client = TRY(server::account_client(state));
  const HttpResponse answer =
      TRY(server::account_client_send(state, client.request("GET", cloud_project_url(team, "/state")), 404));
  if (answer.status == 404) return Json(nullptr);
  const auto updated_at = updated_at_of(answer.header("X-Updated-At"));
  auto opened = server::open_blob(*key, "state", answer.body);
  if (!opened)
    return fail(tr("สถานะของทีมบนคลาวด์เปิดด้วยกุญแจของเครื่องนี้ไม่ได้",
                   "The cloud team's status does not open with this computer's key"));
  auto doc = parse_json(*opened);
  if (!doc) return fail(doc.error());
  // The cloud writes an object; anything else carries nothing the page could read beside the time.
  if (!doc->is_object()) *doc = Json::object();
  (*doc)["updated_at"] = updated_at ? Json(*updated_at) : Json(nullptr);
  return std::move(*doc);
}

Result<Json> cloud_send(AppState& state, const Args& args) {
  const std::string team = TRY(args.text("team"));
  Json command = TRY(args.opt_json("command")).value_or(Json::object());
  const auto key = cloud_room_key(state, team);
  if (!key)
    return fail(tr("เครื่องนี้ไม่มีกุญแจห้องของโปรเจกต์บนคลาวด์นี้", "This computer does not have this cloud project's room key"));
  if (command.is_null()) command = Json::object();
  if (!command.is_object())
    return fail(tr("คำสั่งถึงทีมบนคลาวด์ต้องเป็นออบเจกต์ JSON", "A command to the cloud team must be a JSON object"));
  const bool wake = command.contains("kind") && command["kind"] == "message";
  std::string id;
  try {
    id = to_hex(random_bytes(12));
  } catch (const std::exception&) {
    return fail("random");
  }
  command["id"] = id;
  command["at"] = std::max<int64_t>(0, facts_of(state).clock->now_ms());
  const std::string sealed = TRY(server::seal_blob(*key, "command", dump_compact(command)));
  const server::AccountClient client = TRY(server::account_client(state));
  HttpRequest req = client.request("POST", cloud_project_url(team, "/commands"));
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  req.headers.push_back({"X-Wake", wake ? "1" : "0"});
  req.body = sealed;
  // The command is taken once the server says so, whatever followed.
  const HttpResponse answer = TRY(server::account_client_send(state, std::move(req), 0, server::CutAnswer::taken));
  auto parsed = parse_json(answer.body);
  if (answer.truncated || !parsed) return Json::object();
  return std::move(*parsed);
}

}  // namespace

std::vector<app::CommandRow> cloud_room_command_rows() {
  return {
      {"cloud_room", Mode::outside, {"team"}, cloud_room},
      {"cloud_send", Mode::outside, {"team", "command"}, cloud_send},
  };
}

}  // namespace molvane::space
