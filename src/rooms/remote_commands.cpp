// The page's commands of the phone remote: pairing with its link and QR code, what the relay knows
// of the phones, unpairing, and the phone page's words and screen pictures.
#include <algorithm>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "core/crypto.hpp"
#include "frame/i18n.hpp"
#include "rooms/commands.hpp"
#include "rooms/qr.hpp"
#include "rooms/remote.hpp"
#include "rooms/state.hpp"
#include "server/road.hpp"
#include "space/space.hpp"

namespace molvane::rooms {

namespace {

using app::AppState;
using app::Args;
using app::Mode;

// Compared with the length of the whole data URL, its prefix and base64 included, not with the
// picture's own bytes.
constexpr size_t picture_limit = 184'320;

std::string unexpected_text() { return tr("เซิร์ฟเวอร์ตอบผิดปกติ", "The server answered unexpectedly"); }

// A code or token goes into the link's fragment as it is, so only characters that cannot end it or
// start another parameter are taken.
bool link_safe(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '~' || c == '-';
  });
}

HttpRequest relay_request(const server::AccountClient& client, std::string method, std::string_view path) {
  HttpRequest req = client.request(std::move(method), path);
  req.headers.push_back({"Accept-Language", current_lang()});
  return req;
}

Result<RemoteKey> pairing_key(AppState& state) {
  // Covers both the look and the store: two pairings at once could otherwise each make a key, and
  // one link would carry a key that was then replaced.
  MutexLock hold(state_of(state).pairing_lock);  // lock-scope: the secret store's write, no network
  std::optional<RemoteKey> key = remote_key(state);
  // A key already kept is used again, so a further pairing hands out the same one.
  if (!key) {
    std::string bytes;
    try {
      bytes = random_bytes(32);
    } catch (const std::exception&) {
      return fail("random");
    }
    RemoteKey made{};
    std::copy(bytes.begin(), bytes.end(), made.begin());
    // Stored before it is cached: if the write fails, no key is kept and no link is made from one
    // that a restart would lose.
    TRY(facts_of(state).secrets.set("remote-key", space::key_base64url(made)));
    set_remote_key(state, made);
    key = made;
  }
  return *key;
}

Result<Json> remote_pair(AppState& state, const Args&) {
  const RemoteKey key = TRY(pairing_key(state));
  const server::AccountClient client = TRY(server::account_client(state));
  HttpRequest req = relay_request(client, "POST", "/api/v1/remote/pair");
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = dump_compact(Json{{"claim", true}});
  const HttpResponse answer = TRY(server::account_client_send(state, std::move(req)));
  // Unlike progress_call, an answer that is not JSON fails the command here.
  const Json body = TRY(parse_json(answer.body));
  auto member = [&body](std::string_view name) -> Json {
    if (!body.is_object()) return nullptr;
    auto it = body.find(name);
    return it == body.end() ? Json(nullptr) : *it;
  };
  const Json code = member("code");
  const Json token = member("token");
  std::string given;
  // A code is preferred and a token is the fallback, each under its own name: the code "AB12"
  // gives "/remote#c=AB12&k=" and then the key in 43 characters.
  std::string mark = "#c=";
  if (code.is_string()) {
    given = code.get<std::string>();
  } else {
    mark = "#t=";
    if (token.is_string()) given = token.get<std::string>();
  }
  if (!link_safe(given)) return fail(unexpected_text());
  const std::string url = client.base + "/remote" + mark + given + "&k=" + space::key_base64url(key);
  // The phone reads the first state from the relay; a failed push waits for the loop, unless it
  // ended the pairing (a refused token signs out and forgets the key): that link would open nothing.
  if (auto pushed = push_remote_state(state, RelayEndpoint{.key = key}, status_snapshot(state));
      !pushed && remote_key(state) != key)
    return fail(pushed.error());
  // Passed on as the server gave it, null when absent.
  const Json expires = member("expires_at");
  const std::string svg = TRY(qr_svg(url));
  return Json{{"url", url}, {"svg", svg}, {"expires_at", expires}};
}

Result<Json> remote_status(AppState& state, const Args&) {
  // Without a key there is nothing to ask, so this answers without a sign-in or a call.
  if (!remote_key(state)) return Json{{"paired", false}, {"phones", Json::array()}, {"state_at", nullptr}};
  const server::AccountClient client = TRY(server::account_client(state));
  const HttpResponse answer =
      TRY(server::account_client_send(state, relay_request(client, "GET", "/api/v1/remote/status")));
  Json body = TRY(parse_json(answer.body));
  // Setting a named field on an array or a text would throw, so any other shape is replaced by an
  // empty object.
  if (!body.is_object()) body = Json::object();
  // Set from the key kept here, over whatever the server said under that name.
  body["paired"] = true;
  return body;
}

Result<Json> remote_unpair(AppState& state, const Args&) {
  // Signed out, there is no client and no request, but the key is still forgotten below.
  if (auto client = server::account_client(state)) {
    HttpRequest req = client->request("DELETE", "/api/v1/remote");
    // Lets the program's exit cut the request short.
    req.stop = workers_of(state).stop_token();
    // Whatever the relay says, this computer forgets the phone.
    if (req.url.starts_with("http://") || req.url.starts_with("https://")) (void)facts_of(state).http->send(req);
  }
  // The secret goes before the cache: if this write fails, the command returns with the kept key
  // unchanged, and unpairing can be repeated.
  TRY(facts_of(state).secrets.set("remote-key", ""));
  set_remote_key(state, std::nullopt);
  return Json(nullptr);
}

Result<Json> remote_ui(AppState& state, const Args& args) {
  Json words = TRY(args.json("words"));
  // Anything but an object is ignored, and the words from before stay.
  if (words.is_object()) *state_of(state).remote_words.lock() = std::move(words);
  return Json(nullptr);
}

// Attaches a picture to the waiting screen request. The question and screen number must both
// match, so a picture that arrives late for an earlier request is dropped.
Result<Json> remote_screen(AppState& state, const Args& args) {
  const std::string question = TRY(args.text("question"));
  const uint64_t screen = TRY(args.integer<uint64_t>("screen"));
  const std::string picture = TRY(args.text("picture"));
  // Held to the end because the request is edited in place.
  auto held = state_of(state).pending_screen.lock();
  if (!*held || !(*held)->is_object()) return Json(nullptr);
  Json& request = **held;
  // The sign is tested before the conversion: -1 read as unsigned would become a huge number
  // instead of a mismatch.
  const bool same =
      request.contains("q") && request["q"].is_string() && request["q"].get<std::string>() == question &&
      request.contains("i") &&
      (request["i"].is_number_unsigned() || (request["i"].is_number_integer() && request["i"].get<int64_t>() >= 0)) &&
      request["i"].get<uint64_t>() == screen;
  if (!same) return Json(nullptr);
  // A picture that is too long or neither PNG nor JPEG marks the request `missing`, so a matching
  // request gets a result either way.
  if (picture.size() <= picture_limit &&
      (picture.starts_with("data:image/png;base64,") || picture.starts_with("data:image/jpeg;base64,")))
    request["picture"] = picture;
  else
    request["missing"] = true;
  return Json(nullptr);
}

}  // namespace

// The two immediate commands touch only state in memory; the other three may call the server.
std::vector<app::CommandRow> remote_command_rows() {
  return {
      {"remote_pair", Mode::outside, {}, remote_pair},
      {"remote_status", Mode::outside, {}, remote_status},
      {"remote_unpair", Mode::outside, {}, remote_unpair},
      {"remote_ui", Mode::immediate, {"words"}, remote_ui},
      {"remote_screen", Mode::immediate, {"question", "screen", "picture"}, remote_screen},
  };
}

}  // namespace molvane::rooms
