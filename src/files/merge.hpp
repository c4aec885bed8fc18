#pragma once
// Merging a member's branch into the branch the project folder has checked out: one merge commit
// under the program's identity with hooks off, a conflict cancelled cleanly, one merge at a time
// per project, and never over a merge the owner has in progress.
#include <string>
#include <string_view>

#include "bridge/bridge.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::files {

// With gates on, the security gate (when the project has it) and the project's checks (for a member
// in a separate workspace) run before the merge.
enum class Gates { off, on };

// `member` is an id or a name as find_member_named reads it.
Result<std::string> merge_member_branch(app::AppState& state, std::string_view team, std::string_view member,
                                        Gates gates);

// The boss's /merge tool: the member argument's branch, gates on.
bridge::ToolAnswer serve_merge(app::AppState& state, const bridge::ToolCall& call);

}  // namespace molvane::files
