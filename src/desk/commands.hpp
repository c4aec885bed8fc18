#pragma once
// Every area's page commands put together: the rows the desk adds to the state's registry, and
// `molvane --list-commands`, which prints them.
#include <memory>
#include <vector>

#include "app/commands.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"

namespace molvane::shell {
class Shell;
}
namespace molvane::chat {
struct State;
}

namespace molvane::desk {

class PageReports;

// The executable an installed update asked to start once the ordinary exit is through; empty: none.
struct RestartAfterExit {
  Guarded<std::string> executable;
};

// The rows of every area above app (app's own are in the registry from the start), each under its
// area's name, the desk's own (quit_app, selftest_report) last. The summon and quit rows work on
// `shell`, selftest_report hands the page's reports to `reports`; both outlive every call.
// The notices' rows share `notices` with the wiring; none: a state of their own on `shell`.
// An installed update names its executable in `restart` and quits through `shell`.
std::vector<app::AreaRows> command_rows(shell::Shell& shell, std::shared_ptr<PageReports> reports,
                                        std::shared_ptr<chat::State> notices = nullptr,
                                        std::shared_ptr<RestartAfterExit> restart = nullptr);

// Adds `rows` to the registry; a row the registry refuses is named on standard error (a name not in
// the list is a typo the tests catch).
void add_command_rows(app::CommandRegistry& registry, std::vector<app::AreaRows> rows);

// The registry's rows as JSON, in the order of the name list:
// [{"name", "mode": "immediate"|"task", "keys": [...], "area"}, ...].
Json command_rows_json(app::CommandRegistry& registry);

// `molvane --list-commands`: every row of a desk as command_rows_json prints them, on standard
// output. Gives the process's exit code.
int list_commands();

}  // namespace molvane::desk
