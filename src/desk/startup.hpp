#pragma once
// The desktop application's whole life: the shell is assembled, the set-up step claims the data
// directory, builds the state and starts the services, the event loop runs, and the exit steps run
// when it ends.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "frame/process.hpp"
#include "frame/runmode.hpp"

namespace molvane::shell {
class Shell;
}

namespace molvane::app {
struct AppState;
}

namespace molvane::desk {

using app::AppState;

// The data directory: the run mode's MOLVANE_DATA_DIR when it was set (to valid text, an empty value
// included), else $XDG_DATA_HOME/<app_id> (when that is an absolute path), else
// ~/.local/share/<app_id>.
Result<std::filesystem::path> resolve_data_dir(std::string_view app_id, const RunMode& mode);

// Takes the single-instance lock: `app.lock` in `data_dir`, opened for writing (created when missing,
// never truncated) with close-on-exec, locked exclusively without waiting. The descriptor must stay
// open for as long as the lock is to be held. None when the lock can't be taken (another process
// holds it); an error when the file can't be opened.
Result<std::optional<UniqueFd>> lock_data_dir(const std::filesystem::path& data_dir);

// What a second copy on the same data directory tells the owner.
std::string already_open_text();

// Extra steps for tests that drive the running desk from inside.
struct DesktopHooks {
  // Runs on the event loop's thread right after the set-up step handed the state over.
  std::function<void(shell::Shell&, const std::shared_ptr<AppState>&)> after_setup;
};

// Runs the desktop application and gives the event loop's exit code (0 after quit_app or when the
// main window is closed; 101 after a fatal failure while it is being built), for main to return.
// Before it returns, the exit steps have run and the state's workers were stopped and joined within
// a few seconds (those that did not end are named on standard error).
int run_desktop_app(int argc, char** argv);
int run_desktop_app(int argc, char** argv, DesktopHooks hooks);

}  // namespace molvane::desk
