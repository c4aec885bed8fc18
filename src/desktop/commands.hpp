#pragma once
// The page's commands of the desktop conveniences.
#include <vector>

#include "app/commands.hpp"

namespace molvane::shell {
class Shell;
}

namespace molvane::desktop {

// The rows of desktop.cpp, of the summon shortcut and dot (summon.cpp) and the folder chooser, which
// work on `shell`; `shell` must outlive every call.
std::vector<app::CommandRow> command_rows(shell::Shell& shell);

}  // namespace molvane::desktop
