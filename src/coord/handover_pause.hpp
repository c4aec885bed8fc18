#pragma once
// The pause for hand-over: every member is asked for a hand-over note, then the project is paused
// and .molvane/HANDOVER.md written with the brief, the board, the open questions and the notes.
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "core/result.hpp"

namespace molvane::coord {

// Starts the hand-over; fails when the project is unknown or one is already going on.
Result<std::string> pause_handover(app::AppState& state, const std::string& team);

// Waits for the notes (10 s, then rounds of 5 s: all idle with every note, all idle after 30 s, or
// 600 s in any case), pauses the project and writes the document. Runs on a thread of its own.
void write_handover_file(app::AppState& state, const std::string& team, std::stop_token stop);

// The document's text for the project as it stands, with `notes` (member id → note).
std::string handover_document(app::AppState& state, const config::Team& team,
                              const std::map<std::string, std::string>& notes);

// The row of pause_handover.
std::vector<app::CommandRow> handover_pause_command_rows();

}  // namespace molvane::coord
