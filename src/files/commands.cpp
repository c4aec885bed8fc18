#include "files/commands.hpp"

#include "app/commands.hpp"
#include "app/state.hpp"
#include "files/merge.hpp"
#include "files/preview.hpp"
#include "files/project.hpp"
#include "files/search.hpp"
#include "files/terminal.hpp"
#include "files/workspace.hpp"
#include "files/worktree.hpp"

namespace molvane::files {

using app::AppState;
using app::Args;

namespace {

void reg(std::string_view name, app::Handler handler) { app::register_command(name, std::move(handler)); }

}  // namespace

void register_files_commands() {
  reg("read_file", [](AppState& s, const Args& a) -> Result<Json> {
    return read_project_file(s, TRY(a.text("team")), TRY(a.text("path")));
  });
  reg("project_files", [](AppState& s, const Args& a) -> Result<Json> {
    auto files = TRY(list_project_files(s, TRY(a.text("team"))));
    return Json(files);
  });
  reg("project_changes",
      [](AppState& s, const Args& a) -> Result<Json> { return list_project_changes(s, TRY(a.text("team"))); });
  reg("file_diff", [](AppState& s, const Args& a) -> Result<Json> {
    return Json(TRY(diff_project_file(s, TRY(a.text("team")), TRY(a.text("path")))));
  });
  reg("write_file", [](AppState& s, const Args& a) -> Result<Json> {
    std::string team = TRY(a.text("team"));
    std::string path = TRY(a.text("path"));
    std::string content = TRY(a.text("content"));
    auto expected = TRY(a.opt_integer<uint64_t>("expectedMtime"));
    return write_project_file(s, team, path, content, expected);
  });
  reg("write_file_b64", [](AppState& s, const Args& a) -> Result<Json> {
    std::string team = TRY(a.text("team"));
    std::string path = TRY(a.text("path"));
    return write_project_file_b64(s, team, path, TRY(a.text("data")));
  });
  reg("save_attachment", [](AppState& s, const Args& a) -> Result<Json> {
    std::string team = TRY(a.text("team"));
    std::string name = TRY(a.text("name"));
    return Json(TRY(save_attachment(s, team, name, TRY(a.text("data")))));
  });
  reg("import_attachment", [](AppState& s, const Args& a) -> Result<Json> {
    std::string team = TRY(a.text("team"));
    return Json(TRY(import_attachment(s, team, TRY(a.text("path")))));
  });
  reg("list_dir", [](AppState& s, const Args& a) -> Result<Json> {
    std::string team = TRY(a.text("team"));
    return list_dir(s, team, TRY(a.text("path")));
  });
  reg("read_image", [](AppState& s, const Args& a) -> Result<Json> {
    std::string team = TRY(a.text("team"));
    return Json(TRY(read_image(s, team, TRY(a.text("path")))));
  });
  reg("create_path", [](AppState& s, const Args& a) -> Result<Json> {
    std::string team = TRY(a.text("team"));
    std::string path = TRY(a.text("path"));
    TRY(create_path(s, team, path, TRY(a.boolean("dir"))));
    return Json(nullptr);
  });
  reg("rename_path", [](AppState& s, const Args& a) -> Result<Json> {
    std::string team = TRY(a.text("team"));
    std::string from = TRY(a.text("from"));
    TRY(rename_path(s, team, from, TRY(a.text("to"))));
    return Json(nullptr);
  });
  reg("trash_path", [](AppState& s, const Args& a) -> Result<Json> {
    std::string team = TRY(a.text("team"));
    TRY(trash_path(s, team, TRY(a.text("path"))));
    return Json(nullptr);
  });
  reg("file_mtime", [](AppState& s, const Args& a) -> Result<Json> {
    std::string team = TRY(a.text("team"));
    return Json(file_mtime(s, team, TRY(a.text("path"))));
  });
  reg("search_project", [](AppState& s, const Args& a) -> Result<Json> {
    std::string team = TRY(a.text("team"));
    return search_project(s, team, TRY(a.text("query")));
  });

  reg("run_start", [](AppState& s, const Args& a) -> Result<Json> {
    TRY(start_preview_run(s, TRY(a.text("team"))));
    return Json(nullptr);
  });
  reg("run_stop", [](AppState& s, const Args& a) -> Result<Json> {
    stop_preview_run(s, TRY(a.text("team")));
    return Json(nullptr);
  });
  reg("run_log",
      [](AppState& s, const Args& a) -> Result<Json> { return Json(preview_run_output(s, TRY(a.text("team")))); });

  reg("term_open", [](AppState& s, const Args& a) -> Result<Json> {
    std::string team = TRY(a.text("team"));
    uint16_t cols = TRY(a.integer<uint16_t>("cols"));
    uint16_t rows = TRY(a.integer<uint16_t>("rows"));
    return open_terminal(s, team, cols, rows);
  });
  reg("term_write", [](AppState& s, const Args& a) -> Result<Json> {
    std::string id = TRY(a.text("id"));
    TRY(term_write(s, id, TRY(a.text("data"))));
    return Json(nullptr);
  });
  reg("term_resize", [](AppState& s, const Args& a) -> Result<Json> {
    std::string id = TRY(a.text("id"));
    uint16_t cols = TRY(a.integer<uint16_t>("cols"));
    term_resize(s, id, cols, TRY(a.integer<uint16_t>("rows")));
    return Json(nullptr);
  });
  reg("term_close", [](AppState& s, const Args& a) -> Result<Json> {
    close_terminal(s, TRY(a.text("id")));
    return Json(nullptr);
  });
  reg("term_list", [](AppState& s, const Args& a) -> Result<Json> {
    std::string team = TRY(a.text("team"));
    reopen_kept_terminals(s, team);
    return list_terminals(s, team);
  });
  reg("term_buffer", [](AppState& s, const Args& a) -> Result<Json> { return terminal_buffer(s, TRY(a.text("id"))); });
}

void stop_files_at_exit(AppState& state) {
  stop_all_preview_runs(state);
  save_kept_terminals(state);
  close_all_terminals(state);
}

}  // namespace molvane::files
