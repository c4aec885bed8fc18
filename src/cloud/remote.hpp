#pragma once
// The least of the account server and the paired phone that the owner's notices and chat need:
// whether a phone is paired, the account client, the server's address, the phone push and the
// team's status.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::cloud {

// The paired phone's 32-byte key from the secret "remote-key"; none when missing or not 32 bytes.
std::optional<std::array<uint8_t, 32>> remote_key(app::AppState& state);

// The account server's address without a trailing slash; a test copy may point it at a local peer
// (MOLVANE_API_URL, loopback or https).
std::string api_base_url(const app::AppState& state);

// The account token (the secret "member-token"); fails with "You are not signed in" without one.
Result<std::string> account_client(app::AppState& state);

// POST {base}/api/v1/remote/notify with the token, no body, 20 seconds; the answer is not read.
void post_remote_notify(app::AppState& state, const std::string& token, const std::string& base);

// What the team is doing, for the chat's "/status": {"projects": [{"name", "paused", "members":
// [{"running"}], "board": {"done", "all"}}], "approvals", "questions"}.
Json status_snapshot(app::AppState& state);

// The phone push for a new waiting item: only with a paired phone and a signed-in owner, on a
// thread of its own.
void push_to_phone(app::AppState& state);

}  // namespace molvane::cloud
