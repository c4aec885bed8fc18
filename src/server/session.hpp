#pragma once
// The account's session as every cloud area reads it: whether someone is signed in here, the token
// and the member. The account area answers (it owns member.json and the secret "member-token"); the
// desk installs its answer once at start-up. With none installed nobody is signed in, so every
// cloud feature is off rather than quietly using a stale token.
#include <memory>
#include <optional>
#include <string>

#include "core/event_list.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::server {

// The signed-in account as the other areas see it; an empty email means nobody is signed in.
struct SessionMember {
  std::string email;
  std::string user_id;
  bool auto_backup = false;
};

class Session {
 public:
  virtual ~Session() = default;
  // The stored account token as the secret store holds it; none when nobody is signed in.
  virtual std::optional<std::string> token(app::AppState&) const { return std::nullopt; }
  // The account record on this computer.
  virtual SessionMember member(app::AppState&) const { return {}; }
  // Forgets the account on this computer, as a refused token asks.
  virtual void sign_out_here(app::AppState&) const {}
};

// What the account tells the areas above it about the session on this computer: a sign-in stored,
// and the account forgotten, at a sign-out or before another account's sign-in is stored (each
// area then forgets what it keeps for the account).
struct SignedIn {};
struct SignedOut {};
using SessionEvents = EventList<app::AppState, SignedIn, SignedOut>;

// The installed session (a signed-out one until the desk installs the account's).
const Session& session(app::AppState& state);
// Installs the session's answer; before any thread starts.
void install_session(app::AppState& state, std::shared_ptr<const Session> session);
// Subscribe before any thread starts; the account tells.
SessionEvents& session_events(app::AppState& state);

// The session's token when it holds one that is not empty.
std::optional<std::string> signed_in_token(app::AppState& state);

}  // namespace molvane::server
