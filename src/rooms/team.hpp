#pragma once
// Sharing a project with invited people through a room on the maker's team server: the one call to
// that server, the room's credentials kept on this computer, the sealed texts exchanged with each
// person, one round of a room's sync and the worker that runs the rounds.
#include <array>
#include <cstdint>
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

using PersonKey = std::array<uint8_t, 32>;

// The team server's address without a trailing slash. A test copy may point it elsewhere through
// MOLVANE_TEAM_URL, only at a loopback or https address (any other value gives the empty address,
// with which every call fails before anything is sent).
std::string team_base_url(const app::AppState& state);

// Room ids are 32 and person ids 16 characters of [A-Za-z0-9_-]; nothing else reaches a path or a
// secret name.
bool is_room_id(std::string_view text);
bool is_person_id(std::string_view text);
// Every byte outside [A-Za-z0-9_.~-] as %XX.
std::string path_segment(std::string_view text);

// One request to the team server at base + path, 30 seconds, authorised with "Owner <room key>" when
// a key is given, else "Bearer <account token>". Fails "You are not signed in" before anything is
// sent without an account token. A 401 does not sign the owner out.
Result<Json> room_call(app::AppState& state, std::string_view method, std::string_view path,
                       const std::optional<std::string>& room_key, const std::optional<Json>& body = std::nullopt);

// The room's credential from the secret "team-owner:<room>"; missing, empty or holding a control
// character: "This room's key is not on this machine".
Result<std::string> room_key(app::AppState& state, std::string_view room);

// What this computer keeps for one invited person: the invite secret and the person's key.
struct PersonSecret {
  std::string secret;
  PersonKey key{};
};
// The secret "team-person:<room>:<person>"; none when missing or not of its form.
std::optional<PersonSecret> person_secret(app::AppState& state, std::string_view room, std::string_view person);
// The same record for the person links.
inline std::optional<PersonSecret> load_person_keys(app::AppState& state, std::string_view room,
                                                    std::string_view person) {
  return person_secret(state, room, person);
}
std::string person_secret_name(std::string_view room, std::string_view person);

// URL-safe base64 without padding, and its strict reading (no "=", no stray bits).
std::string base64url(std::string_view bytes);
std::optional<std::string> from_base64url(std::string_view text);

// nonce (12) + AES-256-GCM ciphertext + tag (16), as URL-safe base64 without padding. Fails "random"
// or "seal".
Result<std::string> seal_room_state(const PersonKey& key, std::string_view associated, std::string_view plaintext);
// The plaintext of a sealed text; none when it is not of the form or the tag does not match.
std::optional<std::string> open_room_text(const PersonKey& key, std::string_view associated, std::string_view sealed);

// "<base>/j/<room>#<person>.<secret>.<key>".
std::string person_link(const app::AppState& state, std::string_view room, std::string_view person,
                        std::string_view secret, const PersonKey& key);

// Under the RoomSync lock: the next round sends the whole state again.
void forget_published_state(RoomSync& sync, std::string_view team);

// One round of the project's room: fetch what people sent, carry it out, publish the state and the
// new lines sealed for each person. A project without sharing succeeds at once.
Result<void> poll_room(app::AppState& state, const config::Team& project);

// Tests and carries out one opened command of a person; the refusal is a short reason.
Result<void> apply_room_command(app::AppState& state, const config::Team& project, const config::SharedPerson& person,
                                std::string_view kind, const Json& value);

// Runs the rounds of every shared project on the state's clock until `stop`.
void room_sync_thread(app::AppState& state, std::stop_token stop);

}  // namespace molvane::rooms
