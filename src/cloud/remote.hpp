#pragma once
// The account server for the cloud features and the paired phone: its address, the signed-in
// client with its reading of a failed answer, the phone key, the phone push and the team's status.
#include <optional>
#include <string>
#include <string_view>

#include "cloud/state.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::cloud {

// The paired phone's 32-byte key, read once from the secret "remote-key" (URL-safe base64 without
// padding, blanks around it ignored) and kept; none when missing or not 32 bytes.
std::optional<RemoteKey> remote_key(app::AppState& state);
// Sets the kept key (pairing) or its absence (unpairing, sign-out); the secret is not touched.
void set_remote_key(app::AppState& state, std::optional<RemoteKey> key);

// The account server's address without a trailing slash. A test copy may point it at a local peer
// (MOLVANE_API_URL, loopback or https only); any other value there gives the empty address, with
// which every call fails before anything leaves the computer.
std::string api_base_url(const app::AppState& state);

// "Molvane/<version>".
std::string user_agent();

// The signed-in owner's road for the cloud features: the token and the server's address.
struct AccountClient {
  std::string token;
  std::string base;
  // A request to base + path with the token, the User-Agent, 180 seconds and no redirects.
  HttpRequest request(std::string method, std::string_view path) const;
};
// Fails with "You are not signed in" without the secret "member-token"; never touches the network.
Result<AccountClient> account_client(app::AppState& state);

// "Could not reach the Molvane server. Check the internet connection and try again."
std::string unreachable_text();
// The text of an answer outside 200-299: the server's error message, else "The server answered
// unexpectedly (NNN)". Any 401 signs the owner out on this computer first.
std::string server_error_text(app::AppState& state, const HttpResponse& answer);
// Sends a request of account_client: no answer gives unreachable_text, a status outside 200-299
// (other than `also_taken`, answered as it came) server_error_text.
Result<HttpResponse> account_client_send(app::AppState& state, HttpRequest request, int also_taken = 0);

// POST {base}/api/v1/remote/notify with the token, no body, 20 seconds; the answer is not read.
void post_remote_notify(app::AppState& state, const std::string& token, const std::string& base);

// What the team is doing, for the chat's "/status": {"projects": [{"name", "paused", "members":
// [{"running"}], "board": {"done", "all"}}], "approvals", "questions"}.
Json status_snapshot(app::AppState& state);

// The phone push for a new waiting item: only with a paired phone and a signed-in owner, on a
// thread of its own.
void push_to_phone(app::AppState& state);

}  // namespace molvane::cloud
