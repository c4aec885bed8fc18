#pragma once
// The account server for the cloud features and the paired phone: its address, the signed-in
// client with its reading of a failed answer, the phone key, the phone push and the team's status.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/state.hpp"
#include "config/config.hpp"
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

// POST {base}/api/v1/remote/notify with the token, no body, 20 seconds; the answer is not read.
void post_remote_notify(app::AppState& state, const std::string& token, const std::string& base);

// The picture of the desk for the phone and the chat's "/status": {v, lang, ui, projects: [{id, name,
// paused, goal, board, members, recent}], approvals, questions, limits, screen}. Drops a screen
// request older than ten minutes.
Json status_snapshot(app::AppState& state);
// The member's name in the project (which may be empty); the id itself when either is not found.
std::string member_display_name(const config::Team& team, const std::string& member);
std::string member_display_name(const std::vector<config::Team>& teams, const std::string& team,
                                const std::string& member);
// {title, text, tasks, screens} of a plan or design (its text in `text_field`); null for a non-object.
Json plan_summary(const Json& source, std::string_view text_field);

// Carries out one opened phone command; the failure texts are short words only the loop sees.
Result<void> apply_phone_command(app::AppState& state, const Json& command);
// A design screen's file name: .html or .htm, relative, no empty or ".." part, no NUL or ":".
bool screen_name_ok(std::string_view name);
// Where the phone's messages to a project go: the lead, else the first member, else "".
std::string default_recipient(const config::Team& team);
bool team_exists(app::AppState& state, std::string_view team);

// The relay under the account server: its path and the paired phone's key.
struct RelayEndpoint {
  std::string path = "/api/v1/remote";
  RemoteKey key{};
};
// One round of the phone's relay: fetch, open and apply its commands, acknowledge them, then push
// the state when it changed, a command was applied, or a minute passed.
Result<void> poll_phone_commands(app::AppState& state, const RelayEndpoint& relay, std::string& last_text,
                                 int64_t& last_push_ms);
// Seals the snapshot with "at" under the key and puts it on the relay.
Result<void> push_remote_state(app::AppState& state, const RelayEndpoint& relay, const Json& snapshot);
// The phone relay's worker: a round every 3 seconds while paired and signed in, until the stop.
void remote_loop(app::AppState& state, std::stop_token stop);

// The phone push for a new waiting item: only with a paired phone and a signed-in owner, on a
// thread of its own.
void push_to_phone(app::AppState& state);

}  // namespace molvane::cloud
