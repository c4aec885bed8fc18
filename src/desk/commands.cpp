/*
 * Collects the command rows of the areas into one list of named groups, puts them into a registry
 * and can print the outcome as JSON. command_rows builds the list and add_command_rows hands it to
 * the registry group by group. command_rows_json reads the registry back, so a refused row is not
 * printed. list_commands takes that whole path on a shell that is never started. The quit and
 * update rows keep a plain pointer to the shell, so it must outlive the registry.
 */
#include "desk/commands.hpp"

#include <cstdio>

#include "account/commands.hpp"
#include "app/state.hpp"
#include "board/commands.hpp"
#include "browser/designmode.hpp"
#include "chat/commands.hpp"
#include "coord/commands.hpp"
#include "db/commands.hpp"
#include "db/dbfind.hpp"
#include "desk/selftest.hpp"
#include "desk/snapshot.hpp"
#include "desk/wiring.hpp"
#include "desktop/commands.hpp"
#include "files/commands.hpp"
#include "git/commands.hpp"
#include "memory/commands.hpp"
#include "providers/commands.hpp"
#include "reports/commands.hpp"
#include "rooms/commands.hpp"
#include "runner/commands.hpp"
#include "runner/log.hpp"
#include "shell/shell.hpp"
#include "space/commands.hpp"
#include "update/update.hpp"
#include "webui/context.hpp"

namespace molvane::desk {

namespace {

std::vector<app::CommandRow> own_rows(shell::Shell& shell, std::shared_ptr<PageReports> reports) {
  auto* s = &shell;
  std::vector<app::CommandRow> rows = {
      {"quit_app",
       app::Mode::immediate,
       {},
       [s](app::AppState&, const app::Args&) -> Result<Json> {
         // The loop ends after this answer has been sent; without a loop the desk is ending already.
         (void)s->quit(0);
         return Json(nullptr);
       }},
  };
  for (auto& row : selftest_command_rows(std::move(reports))) rows.push_back(std::move(row));
  for (auto& row : snapshot_command_rows()) rows.push_back(std::move(row));
  return rows;
}

}  // namespace

std::vector<app::AreaRows> command_rows(shell::Shell& shell, std::shared_ptr<PageReports> reports,
                                        std::shared_ptr<chat::State> notices,
                                        std::shared_ptr<RestartAfterExit> restart) {
  // The chat rows need a state to work on, so a caller that passes none gets a fresh one here,
  // before the list is built.
  if (!notices) notices = make_chat_state(&shell);
  std::vector<app::AreaRows> areas;
  areas.push_back({"desktop", desktop::command_rows(shell)});
  areas.push_back({"runner", runner::command_rows()});
  areas.push_back({"board", board::command_rows()});
  areas.push_back({"memory", memory::command_rows()});
  areas.push_back({"coord", coord::command_rows()});
  areas.push_back({"providers", providers::command_rows()});
  areas.push_back({"files", files::command_rows()});
  areas.push_back({"git", git::command_rows()});
  areas.push_back({"browser", browser::design_mode_command_rows()});
  areas.push_back({"db", db::command_rows()});
  // The second group under "db": an area name may occur more than once in the list, as each entry
  // is added by itself.
  areas.push_back({"db", db::dbfind_command_rows()});
  areas.push_back({"chat", chat::command_rows(std::move(notices))});
  areas.push_back({"account", account::command_rows()});
  areas.push_back({"space", space::command_rows()});
  areas.push_back({"rooms", rooms::command_rows()});
  // Without a holder from the caller the restart callback still has a place to write to; the
  // callback's own copy of the pointer keeps it alive.
  if (!restart) restart = std::make_shared<RestartAfterExit>();
  auto* s = &shell;
  // The executable is stored before quit is asked for, so code that looks at the holder after the
  // loop has ended finds it filled.
  areas.push_back({"update", update::command_rows({.built_in = update::built_in_updater(),
                                                   .restart = [s, restart](const std::string& executable) {
                                                     *restart->executable.lock() = executable;
                                                     (void)s->quit(0);  // no loop: the desk is ending anyway
                                                   }})});
  areas.push_back({"reports", molvane::reports::command_rows(make_reports_asks())});
  areas.push_back({"desk", own_rows(shell, std::move(reports))});
  return areas;
}

void add_command_rows(app::CommandRegistry& registry, std::vector<app::AreaRows> rows) {
  // A refusal is only printed; the loop goes on, so one bad group does not keep the later ones
  // out.
  for (auto& area : rows)
    if (auto added = registry.add(std::move(area)); !added)
      std::fprintf(stderr, "molvane: %s\n", added.error().c_str());
}

Json command_rows_json(app::CommandRegistry& registry) {
  Json out = Json::array();
  for (const auto& [row, area] : registry.rows()) {
    Json keys = Json::array();
    for (auto key : row.keys) keys.push_back(key);
    // A mode other than immediate and task is printed as "outside".
    out.push_back(Json{{"name", row.name},
                       {"mode", row.mode == app::Mode::immediate ? "immediate"
                                : row.mode == app::Mode::task    ? "task"
                                                                 : "outside"},
                       {"keys", std::move(keys)},
                       {"area", area}});
  }
  return out;
}

int list_commands() {
  // The rows only hold the shell and the reports; a headless shell that never runs is enough.
  auto shell = shell::make_headless_shell(webui::built_in_context(), shell::EvalAccess::refused);
  // Declared after the shell and so destroyed before it: the rows' pointers to the shell stay
  // valid while the registry exists.
  app::CommandRegistry registry;
  add_command_rows(registry, command_rows(*shell, std::make_shared<PageReports>()));
  // One row a line, so a change to a row reads as one changed line.
  std::string text = "[";
  const Json rows = command_rows_json(registry);
  // The separator goes in front of a row, so none trails: two rows give "[", two indented lines
  // with a comma after the first, then "]".
  for (size_t i = 0; i < rows.size(); ++i) text += (i == 0 ? "\n  " : ",\n  ") + dump_compact(rows[i]);
  text += "\n]\n";
  // A short write or a failed flush gives exit code 1, so a cut-off list is not taken for a whole
  // one.
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace molvane::desk
