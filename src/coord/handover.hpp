#pragma once
// Hand-over notes: a member's note saved to its own file in the project, and handed to a pause
// hand-over in progress (AppState::handovers).
#include <filesystem>
#include <string>
#include <string_view>

#include "app/state_fwd.hpp"
#include "core/result.hpp"

namespace molvane::coord {

// <folder>/.molvane/handover/<slug>.md: letters and digits of any script and "_" kept, every other
// character one "-".
std::filesystem::path note_file_path(const std::filesystem::path& folder, std::string_view name);

// /handover: saves the note, then files it with a hand-over in progress.
Result<std::string> serve_handover(app::AppState& state, const std::string& team, const std::string& agent,
                                   const std::string& note);

bool handover_in_progress(app::AppState& state, const std::string& team);

}  // namespace molvane::coord
