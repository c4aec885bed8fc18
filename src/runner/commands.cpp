#include "runner/commands.hpp"

#include "app/commands.hpp"
#include "runner/log.hpp"
#include "runner/status.hpp"

namespace molvane::runner {

using app::AppState;
using app::Args;

void register_runner_commands() {
  app::register_command("get_events", [](AppState& state, const Args& args) -> Result<Json> {
    std::string team = TRY(args.text("team"));
    uint64_t limit = TRY(args.integer<uint64_t>("limit"));
    Json out = Json::array();
    for (auto& e : read_log_tail(state.logs_dir, team, limit)) out.push_back(std::move(e));
    return out;
  });
  app::register_command("clear_log", [](AppState& state, const Args& args) -> Result<Json> {
    std::string team = TRY(args.text("team"));
    clear_log(state, team);
    return Json(nullptr);
  });
  app::register_command("prompt_system", [](AppState& state, const Args& args) -> Result<Json> {
    std::string team = TRY(args.text("team"));
    uint64_t id = TRY(args.integer<uint64_t>("id"));
    // An id that is not a plain name is never turned into a path.
    auto path = log_path(state.logs_dir, team);
    if (!path) return Json("");
    return Json(find_prompt_system(*path, id).value_or(""));
  });
}

}  // namespace molvane::runner
