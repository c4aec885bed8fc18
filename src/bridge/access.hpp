#pragma once
// The tool access guard: whether a member's permission request passes without asking the owner, by
// the project's access level ("", "files", "work"). It only ever widens what passes; false means
// "ask the owner", never "deny".
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/json.hpp"
#include "frame/runmode.hpp"

namespace molvane::bridge {

// Places outside the project that no tool path reaches without asking, whatever the level: the
// desk's own data folder (config.json, logs, secrets.json) and /proc (other processes' environments
// hold members' tokens).
struct GuardPlaces {
  std::vector<std::filesystem::path> private_folders;  // each resolved
};
GuardPlaces guard_places(const std::filesystem::path& data_dir);
// The same with the data folder found the way the desk finds it: MOLVANE_DATA_DIR of the run mode,
// else $XDG_DATA_HOME/<app id>, else <home>/.local/share/<app id>.
GuardPlaces guard_places_of(const RunMode& mode, const std::filesystem::path& home);

// True: the request passes without asking. Call with the configuration lock held (`team` and
// `member` are read in place); touches the file system to resolve paths, takes no lock.
bool check_tool_access(const config::Team& team, const config::Agent& member, std::string_view tool, const Json& args,
                       const std::filesystem::path& home, const GuardPlaces& places);

// The ids of the pending approvals (records as the page sees them: {id, team, agent, tool, args,
// clipped, …}) of `team` that the guard passes now. Clipped ones are never re-judged.
std::vector<std::string> approvals_now_passing(std::span<const Json> pending, const config::Team& team,
                                               const std::filesystem::path& home, const GuardPlaces& places);

// "", "files" and "work" are the levels the owner can set.
bool is_access_level(std::string_view level);
// The line logged when the owner sets `level`.
std::string access_level_text(std::string_view level);

}  // namespace molvane::bridge
