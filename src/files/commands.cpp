/*
 * Binds the command names for project files, previews and terminals to the functions that do the
 * work. A row holds a name, a mode, the argument names and a lambda without captures, which reads
 * its arguments from Args, passes them on with the AppState and returns the answer as Json. TRY
 * leaves the lambda with the error as soon as a read or a wrapped call fails, so a worker runs
 * only after its arguments were read. The rows of sync_command_rows join at the end. The steps for
 * the program's exit are here too, and their order counts.
 */
#include "files/commands.hpp"

#include "app/commands.hpp"
#include "app/state_fwd.hpp"
#include "files/merge.hpp"
#include "files/preview.hpp"
#include "files/project.hpp"
#include "files/search.hpp"
#include "files/sync.hpp"
#include "files/terminal.hpp"
#include "files/workspace.hpp"
#include "files/worktree.hpp"

namespace molvane::files {

using app::AppState;
using app::Args;

std::vector<app::CommandRow> command_rows() {
  // The argument names stand twice in a row, in the list and as the keys its lambda reads. The
  // compiler does not compare the two, so change them together.
  std::vector<app::CommandRow> rows = {
      {"read_file",
       app::Mode::task,
       {"team", "path"},
       [](AppState& s, const Args& a) -> Result<Json> {
         // One statement per key: the arguments of one call are read in no fixed order.
         std::string team = TRY(a.text("team"));
         return read_project_file(s, team, TRY(a.text("path")));
       }},
      {"project_files",
       app::Mode::task,
       {"team"},
       [](AppState& s, const Args& a) -> Result<Json> {
         // The list is taken out of its Result first: an error has to leave as an error and not
         // end up as data inside the Json.
         auto files = TRY(list_project_files(s, TRY(a.text("team"))));
         return Json(files);
       }},
      {"project_changes",
       app::Mode::immediate,
       {"team"},
       [](AppState& s, const Args& a) -> Result<Json> { return list_project_changes(s, TRY(a.text("team"))); }},
      {"file_diff",
       app::Mode::immediate,
       {"team", "path"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         return Json(TRY(diff_project_file(s, team, TRY(a.text("path")))));
       }},
      {"write_file",
       app::Mode::task,
       {"team", "path", "content", "expectedMtime"},
       [](AppState& s, const Args& a) -> Result<Json> {
         // With several arguments the first bad one in this order is the one reported: team, path,
         // content, then expectedMtime.
         std::string team = TRY(a.text("team"));
         std::string path = TRY(a.text("path"));
         std::string content = TRY(a.text("content"));
         // Read through opt_integer, so unlike the three texts above it may be left out; the value
         // or its absence goes on to write_project_file.
         auto expected = TRY(a.opt_integer<uint64_t>("expectedMtime"));
         return write_project_file(s, team, path, content, expected);
       }},
      {"write_file_b64",
       app::Mode::task,
       {"team", "path", "data"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         std::string path = TRY(a.text("path"));
         // The data is still encoded text at this point; the row does no decoding of its own.
         return write_project_file_b64(s, team, path, TRY(a.text("data")));
       }},
      {"save_attachment",
       app::Mode::immediate,
       {"team", "name", "data"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         std::string name = TRY(a.text("name"));
         return Json(TRY(save_attachment(s, team, name, TRY(a.text("data")))));
       }},
      {"import_attachment",
       app::Mode::immediate,
       {"team", "path"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         return Json(TRY(import_attachment(s, team, TRY(a.text("path")))));
       }},
      {"list_dir",
       app::Mode::task,
       {"team", "path"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         return list_dir(s, team, TRY(a.text("path")));
       }},
      {"read_image",
       app::Mode::task,
       {"team", "path"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         return Json(TRY(read_image(s, team, TRY(a.text("path")))));
       }},
      {"create_path",
       app::Mode::task,
       {"team", "path", "dir"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         std::string path = TRY(a.text("path"));
         // TRY stands here for the error alone. Success carries no value, so the page gets null,
         // as it does for rename_path, trash_path, run_start and term_write.
         TRY(create_path(s, team, path, TRY(a.boolean("dir"))));
         return Json(nullptr);
       }},
      {"rename_path",
       app::Mode::task,
       {"team", "from", "to"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         std::string from = TRY(a.text("from"));
         TRY(rename_path(s, team, from, TRY(a.text("to"))));
         return Json(nullptr);
       }},
      {"trash_path",
       app::Mode::task,
       {"team", "path"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         TRY(trash_path(s, team, TRY(a.text("path"))));
         return Json(nullptr);
       }},
      {"file_mtime",
       app::Mode::task,
       {"team", "path"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         // The answer of file_mtime does not pass through TRY, so what it says about a missing
         // file reaches the page as data. Errors of this row come from reading the arguments.
         return Json(file_mtime(s, team, TRY(a.text("path"))));
       }},
      {"search_project",
       app::Mode::task,
       {"team", "query"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         return search_project(s, team, TRY(a.text("query")));
       }},

      {"run_start",
       app::Mode::immediate,
       {"team"},
       [](AppState& s, const Args& a) -> Result<Json> {
         TRY(start_preview_run(s, TRY(a.text("team"))));
         return Json(nullptr);
       }},
      {"run_stop",
       app::Mode::immediate,
       {"team"},
       [](AppState& s, const Args& a) -> Result<Json> {
         // Unlike run_start, the stop has no outcome to report: once the team is read, the page
         // gets null.
         stop_preview_run(s, TRY(a.text("team")));
         return Json(nullptr);
       }},
      {"run_log",
       app::Mode::immediate,
       {"team"},
       [](AppState& s, const Args& a) -> Result<Json> { return Json(preview_run_output(s, TRY(a.text("team")))); }},

      {"term_open",
       app::Mode::immediate,
       {"team", "cols", "rows"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         // A 16-bit read, so the sizes handed on lie between 0 and 65535; this row sets no
         // narrower bound.
         uint16_t cols = TRY(a.integer<uint16_t>("cols"));
         uint16_t rows = TRY(a.integer<uint16_t>("rows"));
         return open_terminal(s, team, cols, rows);
       }},
      {"term_write",
       app::Mode::immediate,
       {"id", "data"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string id = TRY(a.text("id"));
         TRY(term_write(s, id, TRY(a.text("data"))));
         return Json(nullptr);
       }},
      {"term_resize",
       app::Mode::immediate,
       {"id", "cols", "rows"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string id = TRY(a.text("id"));
         uint16_t cols = TRY(a.integer<uint16_t>("cols"));
         term_resize(s, id, cols, TRY(a.integer<uint16_t>("rows")));
         return Json(nullptr);
       }},
      {"term_close",
       app::Mode::immediate,
       {"id"},
       [](AppState& s, const Args& a) -> Result<Json> {
         close_terminal(s, TRY(a.text("id")));
         return Json(nullptr);
       }},
      {"term_list",
       app::Mode::immediate,
       {"team"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         // Reopening has to come before listing, or the terminals kept at the last exit would be
         // absent from the list returned below.
         reopen_kept_terminals(s, team);
         return list_terminals(s, team);
       }},
      {"term_buffer",
       app::Mode::immediate,
       {"id"},
       [](AppState& s, const Args& a) -> Result<Json> { return terminal_buffer(s, TRY(a.text("id"))); }},
  };
  // The loop keeps the returned vector alive until it ends, so its rows can be moved out instead
  // of copied.
  for (auto& row : sync_command_rows()) rows.push_back(std::move(row));
  return rows;
}

// Keeping the terminals works on those still open, so it must run before close_all_terminals; the
// other way round there would be nothing left to save.
void stop_files_at_exit(AppState& state) {
  stop_all_preview_runs(state);
  save_kept_terminals(state);
  close_all_terminals(state);
}

}  // namespace molvane::files
