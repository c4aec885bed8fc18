/*
 * Gives the cloud areas the installed session through the shared state's slot: with none
 * installed, a stateless object answers as signed out, and callers that need a token get a
 * non-empty one or nothing.
 */
#include "server/session.hpp"

#include "app/state.hpp"
#include "server/state.hpp"

namespace molvane::server {

State& state_of(app::AppState& state) { return state.server_area.get(); }

const Session& session(app::AppState& state) {
  static const Session signed_out;  // stateless: answers nobody is signed in
  const auto& installed = state_of(state).session;
  return installed ? *installed : signed_out;
}

void install_session(app::AppState& state, std::shared_ptr<const Session> session) {
  state_of(state).session = std::move(session);
}

SessionEvents& session_events(app::AppState& state) { return state_of(state).events; }

std::optional<std::string> signed_in_token(app::AppState& state) {
  auto token = session(state).token(state);
  // Both kinds of absence end alike here.
  if (!token || token->empty()) return std::nullopt;
  return token;
}

}  // namespace molvane::server
