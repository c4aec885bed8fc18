#pragma once
// The cloud area's own state: when the settings last changed (the backup follows about half a
// minute later) and the paired phone's key as read once from the secret store. The shared state
// keeps it in an AreaSlot, made on first use.
#include <array>
#include <cstdint>
#include <optional>

#include "core/guarded.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::cloud {

using RemoteKey = std::array<uint8_t, 32>;

// Not loaded yet, or loaded with the key or without one.
struct RemoteKeyCache {
  bool loaded = false;
  std::optional<RemoteKey> key;
};

struct State {
  // The monotonic instant of the last reported settings change; none when it was taken.
  Guarded<std::optional<int64_t>> settings_changed_at;
  Guarded<RemoteKeyCache> remote_key;
  // Held while member.json or device-keys.json is read, changed and written again, so that two
  // writers never share the temporary file nor undo each other's change; counts the writes.
  Guarded<uint64_t> records;
};

State& state_of(app::AppState& state);

}  // namespace molvane::cloud
