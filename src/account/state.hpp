#pragma once
// The account area's own state: when the settings last changed (the backup follows about half a
// minute later) and the record writes' lock. The shared state keeps it in an AreaSlot, made on
// first use.
#include <cstdint>
#include <optional>

#include "core/guarded.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::account {

struct State {
  // The monotonic instant of the last reported settings change; none when it was taken.
  Guarded<std::optional<int64_t>> settings_changed_at;
  // Held while member.json or device-keys.json is read, changed and written again, so that two
  // writers never share the temporary file nor undo each other's change; counts the writes.
  Guarded<uint64_t> records;
};

State& state_of(app::AppState& state);

}  // namespace molvane::account
