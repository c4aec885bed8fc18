/*
 * Builds the table that ties the page's command names to the restore point and commit message
 * functions. Each row holds a name, a mode, the argument keys and a handler, which reads exactly
 * the keys its row lists, so a new argument has to be added in both places. A handler keeps no
 * state: it unpacks the arguments, calls one function with the state it was given, and passes on
 * either the result or the first error.
 */
#include "git/commands.hpp"

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "git/commitmsg.hpp"
#include "git/file_points.hpp"
#include "git/pr.hpp"
#include "git/restore.hpp"

namespace molvane::git {

using app::AppState;
using app::Args;

std::vector<app::CommandRow> command_rows() {
  // One statement per key: the arguments of one call are read in no fixed order.
  std::vector<app::CommandRow> rows = {
      {"checkpoint_list",
       app::Mode::task,
       {"team", "agent"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         // One read may stay inside the call, since the other arguments are already plain values
         // by then; with two bad keys the error is the team's.
         return checkpoint_list(s, team, TRY(a.text("agent")));
       }},
      {"checkpoint_changes",
       app::Mode::task,
       {"team", "agent", "id"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         std::string agent = TRY(a.text("agent"));
         return checkpoint_changes(s, team, agent, TRY(a.text("id")));
       }},
      {"checkpoint_diff",
       app::Mode::task,
       {"team", "agent", "id", "path"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         std::string agent = TRY(a.text("agent"));
         std::string id = TRY(a.text("id"));
         // The path is read before the diff is made, and a failure of either ends the handler, so
         // only a finished diff is wrapped as a JSON string.
         return Json(TRY(checkpoint_file_diff(s, team, agent, id, TRY(a.text("path")))));
       }},
      {"checkpoint_restore",
       app::Mode::task,
       {"team", "agent", "id", "listed"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         std::string agent = TRY(a.text("agent"));
         std::string id = TRY(a.text("id"));
         return checkpoint_restore(s, team, agent, id, TRY(a.opt_json("listed")));
       }},
      {"checkpoint_before",
       app::Mode::task,
       {"team", "path"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         return checkpoint_before(s, team, TRY(a.text("path")));
       }},
      {"checkpoint_file",
       app::Mode::task,
       {"team", "id", "path"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         std::string id = TRY(a.text("id"));
         // Here the id goes before the path, while checkpoint_take_back takes the path first; both
         // are strings, so a swap would still compile.
         return checkpoint_file(s, team, id, TRY(a.text("path")));
       }},
      {"checkpoint_take_back",
       app::Mode::task,
       {"team", "path", "id", "expectedMtime"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         std::string path = TRY(a.text("path"));
         std::string id = TRY(a.text("id"));
         auto expected = TRY(a.opt_integer<uint64_t>("expectedMtime"));
         return checkpoint_take_back(s, team, path, id, expected);
       }},
      {"checkpoint_replace",
       app::Mode::task,
       {"team", "path", "text", "from", "expectedMtime"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         std::string path = TRY(a.text("path"));
         std::string text = TRY(a.text("text"));
         std::string from = TRY(a.text("from"));
         auto expected = TRY(a.opt_integer<uint64_t>("expectedMtime"));
         return checkpoint_replace(s, team, path, text, from, expected);
       }},
      {"ai_commit_message",
       app::Mode::task,
       {"team"},
       [](AppState& s, const Args& a) -> Result<Json> {
         // This can take minutes: git's limits add up to 110 s (20 for status, 10 for rev-parse,
         // four reads of 20), then the agent has 120 s.
         return Json(TRY(write_commit_message(s, TRY(a.text("team")))));
       }},
  };
  // Moving empties the source rows, so pr_command_rows has to give a list that nothing else still
  // uses.
  for (auto& row : pr_command_rows()) rows.push_back(std::move(row));
  return rows;
}

}  // namespace molvane::git
