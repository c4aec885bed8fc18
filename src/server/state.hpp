#pragma once
// The server area's own state: the installed session and its events. The shared state keeps it
// in an AreaSlot, made on first use.
#include <memory>

#include "server/session.hpp"

namespace molvane::server {

struct State {
  // Set once by the desk before any thread starts, read without a lock afterwards.
  std::shared_ptr<const Session> session;
  SessionEvents events;
};

State& state_of(app::AppState& state);

}  // namespace molvane::server
