#pragma once
// The account area's own state: when the settings last changed (the backup follows about half a
// minute later) and the record files' saves. The shared state keeps it in an AreaSlot, made on
// first use.
#include <cstdint>
#include <optional>

#include "core/doc_saves.hpp"
#include "core/guarded.hpp"
#include "core/thread_safety.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::account {

struct State {
  // The monotonic instant of the last reported settings change; none when it was taken.
  Guarded<std::optional<int64_t>> settings_changed_at;
  // member.json and device-keys.json: each change made on the newest copy, written by one writer
  // at a time outside the lock. Other paths read the files themselves; a change's caller returns
  // once its copy is on disk.
  DocSaves records;
  // Taken by each sign-in from its first look at the record to its last write, so two at once
  // never leave the record naming one account and the token another's.
  Mutex sign_ins;
};

State& state_of(app::AppState& state);

}  // namespace molvane::account
