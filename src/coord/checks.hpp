#pragma once
// The project's checks: its check command run for a member through the system shell, logged as two
// events, for the run_checks tool, the board's hand-in and the merge. Also the shell runner the
// deploy tool shares.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/state_fwd.hpp"
#include "board/asks.hpp"
#include "config/config.hpp"
#include "core/result.hpp"

namespace molvane::coord {

// What the command gave: whether it ended with 0 in time, and what it wrote (standard output, then
// standard error), or why it could not start or was stopped.
struct CliOutput {
  bool ok = false;
  std::string text;
};
inline constexpr uint64_t shell_deadline_s = 1200;
// /bin/sh -c `command` in `folder` with the tool PATH and CI=1, its tree ended past the deadline.
CliOutput run_shell_command(app::AppState& state, const std::filesystem::path& folder, const std::string& command,
                            uint64_t deadline_s = shell_deadline_s);

// Terminal colour and cursor sequences dropped.
std::string strip_terminal_codes(std::string_view text);
// The last `max_bytes` bytes on a character boundary, with "…" in front when cut.
std::string tail_bytes(std::string_view text, size_t max_bytes);

using CheckResult = board::ChecksVerdict;

// Runs the project's check command for the member (in its own folder when it has one). A blank
// command passes at once without an event. Blocks up to 20 minutes; call without locks.
CheckResult run_project_checks(app::AppState& state, const config::Team& team, const std::string& member);

// /checks.
Result<std::string> serve_checks(app::AppState& state, const std::string& team, const std::string& agent);

}  // namespace molvane::coord
