#pragma once
// The one way the desk runs an outside program for a short answer (git, gh, grep), bounded in time
// with its whole process group ended past the limit, and the interpreter command of a command line.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/state_fwd.hpp"
#include "frame/process.hpp"
#include "runner/workspace.hpp"

namespace molvane::files {

namespace fs = std::filesystem;
using runner::CliOutput;

// What a caller may add to a run: a stop that ends it early (its result then fails as a time-out
// does) and an output cap other than the default.
struct CliBounds {
  std::stop_token stop{};
  uint64_t max_output_bytes = default_output_bytes;
};

// Runs `program` in `folder` with the tool PATH, the fixed tool settings, no input and `limit_s`
// seconds. ok: ended by itself with code 0; output: standard output then standard error, decoded
// (invalid UTF-8 replaced) and trimmed, or the failure text; cut: output past the cap was dropped.
CliOutput run_cli(app::AppState& state, const fs::path& folder, std::string_view program,
                  const std::vector<std::string>& args, uint64_t limit_s, const CliBounds& bounds = {});

// git -C folder ARGS with only the tool PATH; its standard output (decoded, untrimmed) when git
// ended with code 0, none otherwise. No time limit to speak of: read-only questions end by themselves.
std::optional<std::string> git_output(app::AppState& state, const fs::path& folder,
                                      const std::vector<std::string>& args);

// The interpreter command for one command line: /bin/sh -c LINE in a process group of its own,
// no input. The caller completes the folder, environment and output streams.
SpawnOptions build_shell_command(std::string_view line);

}  // namespace molvane::files
