#include "rooms/remote.hpp"

#include <cstring>

#include "app/state.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "server/road.hpp"
#include "server/session.hpp"

namespace molvane::rooms {

using server::AccountClient;

namespace {

// URL-safe base64 without padding, as the pairing writes the key.
std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.find_first_of("+/=") != std::string_view::npos) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::string out;
  if (!base64_decode(standard, out)) return std::nullopt;
  return out;
}

}  // namespace

State& state_of(app::AppState& state) { return state.rooms_area.get(); }

std::optional<RemoteKey> remote_key(app::AppState& state) {
  auto cache = state_of(state).remote_key.lock();
  if (!cache->loaded) {
    cache->loaded = true;
    cache->key.reset();
    // The secret store reads a file or the keyring, never the network, and only this once.
    if (auto text = facts_of(state).secrets.get("remote-key")) {
      auto bytes = base64url_decode(trim_unicode(*text));
      if (bytes && bytes->size() == 32) {
        RemoteKey key{};
        std::memcpy(key.data(), bytes->data(), key.size());
        cache->key = key;
      }
    }
  }
  return cache->key;
}

void set_remote_key(app::AppState& state, std::optional<RemoteKey> key) {
  *state_of(state).remote_key.lock() = RemoteKeyCache{.loaded = true, .key = key};
}

void post_remote_notify(app::AppState& state, const std::string& token, const std::string& base) {
  HttpRequest req = server::AccountClient{token, base}.request("POST", "/api/v1/remote/notify");
  req.timeout_ms = 20'000;
  req.stop = workers_of(state).stop_token();  // exit does not wait on the account server
  (void)facts_of(state).http->send(req);
}

void push_to_phone(app::AppState& state) {
  if (!remote_key(state)) return;
  auto client = server::account_client(state);
  if (!client) return;
  (void)workers_of(state).start("phone push",
                                [&state, c = *client](std::stop_token) { post_remote_notify(state, c.token, c.base); });
}

void follow_session(app::AppState& state) {
  server::session_events(state).subscribe<server::SignedOut>([](app::AppState& s, const server::SignedOut&) {
    (void)s.secrets.set("remote-key", "");  // the kept key below is dropped all the same
    set_remote_key(s, std::nullopt);
  });
}

}  // namespace molvane::rooms
