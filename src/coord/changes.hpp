#pragma once
// Change marks of design screens (/changes): per screen, what changed, kept in the project's
// design/screens/changes.json for the Design screen to draw as numbered marks.
#include <filesystem>
#include <string>

#include "app/state_fwd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::coord {

// {title, before, now, part} per item; the text "Change {n}: needs a title and now" for the first
// item without a title or a now.
Result<Json> parse_change_items(const Json& items);
// The object in <folder>/design/screens/changes.json: an empty object when the file is missing; an
// error when it cannot be read or does not hold a JSON object, so it is never overwritten.
Result<Json> read_screen_changes(const std::filesystem::path& folder);

Result<std::string> serve_changes(app::AppState& state, const std::string& team, const std::string& agent,
                                  const Json& body);

}  // namespace molvane::coord
