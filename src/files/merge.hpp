#pragma once
// Merging a member's branch into the branch the project folder has checked out: one merge commit
// under the program's identity with hooks off, a conflict cancelled cleanly, one merge at a time
// per project, and never over a merge the owner has in progress.
#include <chrono>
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

// A merge of the desk's own cut off after its commit (git killed before its clean-up) leaves
// MERGE_HEAD behind, which reads as the owner's merge in progress: with the desk's marker of that
// merge and HEAD its commit, the leftover state is removed. Anything else is left as it is.
void clear_leftover_merge(app::AppState& state, std::string_view team);
// clear_leftover_merge for every project, at start-up.
void clear_leftover_merges(app::AppState& state);

// At exit: no merge starts any more, and the merges under way are waited for within `bound`.
void finish_merges_at_exit(app::AppState& state, std::chrono::milliseconds bound);

// The boss's /merge tool: the member argument's branch, gates on.
bridge::ToolAnswer serve_merge(app::AppState& state, const bridge::ToolCall& call);

}  // namespace molvane::files
