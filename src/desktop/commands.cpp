#include "desktop/commands.hpp"

#include "core/version.hpp"
#include "desktop/desktop.hpp"
#include "desktop/summon.hpp"
#include "server/road.hpp"
#include "shell/shell.hpp"

namespace molvane::desktop {

namespace {

// {path}: the folder the owner chose in the window's chooser, null when they cancelled. The answer
// waits on the loop for the owner, holding no worker.
app::CommandRow choose_folder_row(shell::Shell& shell) {
  auto* s = &shell;
  return {"choose_folder",
          app::Mode::immediate,
          {"title", "start"},
          nullptr,
          [s](app::AppState&, const app::Args& args, app::Reply reply) {
            auto title = args.opt_text("title");
            if (!title) return reply(fail(title.error()));
            auto start = args.opt_text("start");
            if (!start) return reply(fail(start.error()));
            s->choose_folder({title->value_or(""), start->value_or("")},
                             [reply](Result<std::optional<std::string>> chosen) {
                               if (!chosen) return reply(fail(chosen.error()));
                               reply(Json{{"path", *chosen ? Json(**chosen) : Json(nullptr)}});
                             });
          }};
}

// {url, opened}: the product's site handed to the system's browser. When nothing could take it the
// answer still carries the address, with the reason, so the page can offer it to copy. Starting the
// opener is a child process: on the pool, never on the window's thread.
app::CommandRow open_site_row(shell::Shell& shell) {
  auto* s = &shell;
  return {"open_site", app::Mode::task, {}, [s](app::AppState&, const app::Args&) -> Result<Json> {
            const std::string url = server::site_url();
            auto opened = s->open_link(url);
            Json out{{"url", url}, {"opened", opened.has_value()}};
            if (!opened) out["reason"] = opened.error();
            return out;
          }};
}

}  // namespace

std::vector<app::CommandRow> command_rows(shell::Shell& shell) {
  std::vector<app::CommandRow> rows = desktop_command_rows();
  for (auto& row : summon_command_rows(shell)) rows.push_back(std::move(row));
  rows.push_back(choose_folder_row(shell));
  rows.push_back(open_site_row(shell));
  rows.push_back({"app_version", app::Mode::immediate, {}, [](app::AppState&, const app::Args&) -> Result<Json> {
                    return Json(std::string(app_version));
                  }});
  return rows;
}

}  // namespace molvane::desktop
