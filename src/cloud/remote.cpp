/*
 * Reads the paired phone's key and the owner's token from the secret store and, when both are
 * there, posts a notify request to the account server on a worker thread. The checks and the
 * choice of address happen on the caller's thread, and the worker gets its own copies of token and
 * address. Nothing is reported back: a missing key, a missing token or a failed send ends the push
 * quietly.
 */
#include "cloud/remote.hpp"

#include <cstdlib>
#include <cstring>

#include "app/state.hpp"
#include "core/crypto.hpp"
#include "core/version.hpp"
#include "frame/i18n.hpp"
#include "providers/openrouter.hpp"

namespace molvane::cloud {

std::optional<std::array<uint8_t, 32>> remote_key(app::AppState& state) {
  auto text = state.secrets.get("remote-key");
  std::string bytes;
  // A secret that is missing, does not decode or has another length counts as no key, so the
  // memcpy below has exactly 32 bytes to read.
  if (!text || !base64_decode(*text, bytes) || bytes.size() != 32) return std::nullopt;
  std::array<uint8_t, 32> key{};
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

std::string api_base_url(const app::AppState& state) {
  if (state.run_mode.test_copy())
    if (const char* given = std::getenv("MOLVANE_API_URL"); given && providers::allowed_override(given)) {
      std::string v = given;
      while (v.ends_with('/')) v.pop_back();
      return v;
    }
  return "https://api.molvane.app";
}

Result<std::string> account_client(app::AppState& state) {
  auto token = state.secrets.get("member-token");
  if (!token || token->empty()) return fail(tr("คุณยังไม่ได้เข้าสู่ระบบ", "You are not signed in"));
  return *token;
}

void post_remote_notify(app::AppState& state, const std::string& token, const std::string& base) {
  HttpRequest req;
  req.method = "POST";
  req.url = base + "/api/v1/remote/notify";
  req.timeout_ms = 20'000;
  req.headers = {{"Authorization", "Bearer " + token}, {"User-Agent", "Molvane/" + std::string(app_version)}};
  req.stop = state.workers.stop_token();  // exit does not wait on the account server
  (void)state.http->send(req);
}

void push_to_phone(app::AppState& state) {
  if (!remote_key(state)) return;
  auto token = account_client(state);
  if (!token) return;
  (void)state.workers.start("phone push", [&state, t = *token, base = api_base_url(state)](std::stop_token) {
    post_remote_notify(state, t, base);
  });
}

}  // namespace molvane::cloud
