#pragma once
// Fresh conversations: the owner's two ways to start one (with a brief of the work, or with nothing
// carried over), the earlier-work brief built from the log, and the member's memory note.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "core/json.hpp"

namespace molvane::runner {

namespace fs = std::filesystem;

// <project folder>/.molvane/memory/<slug(name)>.md; none when the folder is not an existing directory.
std::optional<fs::path> member_memory_path(std::string_view project_cwd, std::string_view member_name);

// The condensed record of the member's earlier work from log records (oldest first), at most
// `budget` characters of entries; empty when the member has done nothing of its own in the window.
std::string build_earlier_work_brief(const std::vector<Json>& records, const std::vector<config::Agent>& members,
                                     const config::Agent& member, size_t budget);

// Rewrites the member's memory note from the last 4000 log records (budget 12000). An empty brief
// or any failure leaves the old note.
void write_memory_note(app::AppState& state, const config::Team& team, const config::Agent& member);

// The next message starts a new conversation with a brief of the work.
void fresh_session(app::AppState& state, std::string_view team, std::string_view agent);
// The next message starts a new conversation with nothing carried over (the note is deleted too).
void reset_session(app::AppState& state, std::string_view team, std::string_view agent);

// The rows of fresh_session and reset_session.
std::vector<app::CommandRow> fresh_command_rows();

}  // namespace molvane::runner
