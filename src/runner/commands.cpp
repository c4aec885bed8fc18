/*
 * Gathers what the page can ask of the runner into one vector of rows, each holding a command
 * name, a mode, its argument names and a handler. The three rows over a project's log are written
 * out here; the others come from the part functions and are moved in behind them. The handlers
 * written here keep nothing between calls: they work from the state and arguments they are given.
 */
#include "runner/commands.hpp"

#include "app/commands.hpp"
#include "runner/access_set.hpp"
#include "runner/approvals.hpp"
#include "runner/codex.hpp"
#include "runner/economy.hpp"
#include "runner/fork.hpp"
#include "runner/fresh.hpp"
#include "runner/held.hpp"
#include "runner/log.hpp"
#include "runner/provider_switch.hpp"
#include "runner/queue_edit.hpp"
#include "runner/send.hpp"
#include "runner/status.hpp"
#include "runner/stop.hpp"

namespace molvane::runner {

using app::AppState;
using app::Args;

std::vector<app::CommandRow> command_rows() {
  std::vector<app::CommandRow> rows = {
      {"get_events",
       app::Mode::immediate,
       {"team", "limit"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         uint64_t limit = TRY(args.integer<uint64_t>("limit"));
         Json out = Json::array();
         for (auto& e : read_log_tail(facts_of(state).logs_dir, team, limit)) out.push_back(std::move(e));
         return out;
       }},
      {"clear_log",
       app::Mode::immediate,
       {"team"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         clear_log(state, team);
         return Json(nullptr);
       }},
      {"prompt_system",
       app::Mode::task,
       {"team", "id"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         uint64_t id = TRY(args.integer<uint64_t>("id"));
         // An id that is not a plain name is never turned into a path.
         auto path = log_path(facts_of(state).logs_dir, team);
         // A refused team name and an id with no stored prompt both answer with an empty string,
         // so the page sees no error in either case.
         if (!path) return Json("");
         return Json(find_prompt_system(*path, id).value_or(""));
       }},
  };
  // The braces hold plain function pointers, which must share one type: a new part has to take no
  // arguments and return the same vector. Economy needs its sources passed in, so it cannot join
  // this list.
  for (auto part :
       {codex_command_rows, message_command_rows, queue_edit_command_rows, fresh_command_rows, held_command_rows,
        stop_command_rows, access_command_rows, approval_command_rows, fork_command_rows, provider_switch_command_rows})
    for (auto& row : part()) rows.push_back(std::move(row));
  // The economy panel reads the runner's own log and context figures.
  for (auto& row : economy_command_rows(
           {.cached_context = cached_context, .log_tail = [](AppState& st, std::string_view team, uint64_t limit) {
              return read_log_tail(facts_of(st).logs_dir, team, limit);
            }}))
    rows.push_back(std::move(row));
  return rows;
}

}  // namespace molvane::runner
