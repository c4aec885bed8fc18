#pragma once
// The members' database tools behind the bridge's /db_list and /db_query: which databases the owner
// opened to the team and what is in them, and one statement, reads at once, changes through the
// owner's approval.
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::db {

inline constexpr size_t tool_result_chars = 30000;
inline constexpr uint64_t member_time_limit_secs = 60;

// Blocks while the owner decides a change; call without locks of the state.
Result<std::string> db_tool_check(app::AppState& state, std::string_view team, std::string_view agent,
                                  std::string_view database, std::string_view statement, std::stop_token stop = {});
// "(could not connect: …)", the line db_list gives for a database it could not read.
std::string failure_line(std::string_view error);
// Reads each opened database's tables; a stop (the caller hung up) ends a read that waits on a server.
std::string db_tool_list(app::AppState& state, std::string_view team, std::stop_token stop = {});

}  // namespace molvane::db
