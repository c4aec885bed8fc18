#pragma once
// The page's whole-state snapshot (get_state) and whole-settings save (save_config).

namespace molvane::desk {

void register_snapshot_commands();

}  // namespace molvane::desk
