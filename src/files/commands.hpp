#pragma once
// The page's commands of the project files, previews and terminals, and the services the state
// calls back into.
namespace molvane::app {
struct AppState;
}

namespace molvane::files {

// Registers the handlers once at start.
void register_files_commands();
// The exit's own steps, in their order: previews stopped, terminals kept, terminals closed.
void stop_files_at_exit(app::AppState& state);

}  // namespace molvane::files
