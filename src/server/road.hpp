#pragma once
// The road to the maker's account server that every cloud area takes: its address, the signed-in
// client and its reading of a failed answer.
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::server {

// The account server's address without a trailing slash. A test copy may point it at a local peer
// (MOLVANE_API_URL, loopback or https only); any other value there gives the empty address, with
// which every call fails before anything leaves the computer.
std::string api_base_url(const app::AppState& state);

// The product's site (https://molvane.app), the same in a test copy: opening it sends nothing.
std::string site_url();

// "Molvane/<version>".
std::string user_agent();

// The longest answer read on the cloud features' road; a space item, which carries project bytes,
// allows more.
inline constexpr size_t cloud_answer_limit_bytes = size_t{8} << 20;

// The signed-in owner's road for the cloud features: the token and the server's address.
struct AccountClient {
  std::string token;
  std::string base;
  // A request to base + path with the token, the User-Agent, 180 seconds, answers read up to
  // cloud_answer_limit_bytes and no redirects.
  HttpRequest request(std::string method, std::string_view path) const;
};
// Fails with "You are not signed in" without the secret "member-token"; never touches the network.
Result<AccountClient> account_client(app::AppState& state);

// "Could not reach the Molvane server. Check the internet connection and try again."
std::string unreachable_text();
// The text of an answer outside 200-299: the server's error message, else "The server answered
// unexpectedly (NNN)". Any 401 signs the owner out on this computer first.
std::string server_error_text(app::AppState& state, const HttpResponse& answer);
// What account_client_send makes of an answer cut at the request's limit.
enum class CutAnswer { unreachable, taken };
// Sends a request of account_client: no answer (or a cut one, unless `cut` takes it) gives
// unreachable_text, a status outside 200-299 (other than `also_taken`, answered as it came)
// server_error_text.
Result<HttpResponse> account_client_send(app::AppState& state, HttpRequest request, int also_taken = 0,
                                         CutAnswer cut = CutAnswer::unreachable);

}  // namespace molvane::server
