#pragma once
// The page's whole-state snapshot (get_state) and whole-settings save (save_config).
#include <vector>

#include "app/commands.hpp"

namespace molvane::desk {

std::vector<app::CommandRow> snapshot_command_rows();

}  // namespace molvane::desk
