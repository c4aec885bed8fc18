#pragma once
// The page's commands of the project files, previews and terminals, and their steps at exit.
#include <vector>

#include "app/commands.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::files {

// The rows of the files area: files, previews and terminals here, import, workspaces, merges, git and
// GitHub from sync_commands.cpp.
std::vector<app::CommandRow> command_rows();
// The exit's own steps, in their order: previews stopped, terminals kept, terminals closed.
void stop_files_at_exit(app::AppState& state);

}  // namespace molvane::files
