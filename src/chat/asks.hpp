#pragma once
// What the chat asks the areas above it: the team's state for "/status", and the owner's account,
// through which LINE's deliveries reach the desk. The desk answers in its wiring; each default is
// the answer of an area that is not there.
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::chat {

// The owner's account token and the account server's address without a trailing slash.
struct Account {
  std::string token;
  std::string base;
};

class Asks {
 public:
  virtual ~Asks() = default;
  // {"projects": [{"name", "paused", "members": [{"running"}], "board": {"done", "all"}}],
  // "approvals", "questions"}. By default no project and nothing waiting.
  virtual Json status_snapshot(app::AppState& state) const;
  // Fails with the text for the owner when not signed in, which is the default.
  virtual Result<Account> account(app::AppState& state) const;
};

}  // namespace molvane::chat
