#pragma once
// The paired phone: its key, the relay's rounds and the phone's commands, the phone push and the
// team's status that the phone and the chat show.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "rooms/state.hpp"

namespace molvane::app {

struct AppState;
}

namespace molvane::rooms {

// The paired phone's 32-byte key, read once from the secret "remote-key" (URL-safe base64 without
// padding, blanks around it ignored) and kept; none when missing or not 32 bytes.
std::optional<RemoteKey> remote_key(app::AppState& state);
// Sets the kept key (pairing) or its absence (unpairing, sign-out); the secret is not touched.
void set_remote_key(app::AppState& state, std::optional<RemoteKey> key);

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

// Follows the account's session: a sign-out forgets the phone's key and its cache. Before any
// thread starts.
void follow_session(app::AppState& state);

}  // namespace molvane::rooms
