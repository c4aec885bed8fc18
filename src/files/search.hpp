#pragma once
// The code view's search: literal, case-insensitive, binary files skipped, at most 400 hits.
#include <string_view>

#include "app/state_fwd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::files {

// [{path, line, text}] from git grep in a working tree, else grep -r.
Result<Json> search_project(app::AppState& state, std::string_view team, std::string_view query);
// The hits of a search program's output lines "path:line:text", at most `limit`.
Json parse_search_hits(std::string_view output, size_t limit = 400);

}  // namespace molvane::files
