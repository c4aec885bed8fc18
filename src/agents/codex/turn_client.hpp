#pragma once
// The codex-turn client: a Codex member's turn run inside the desk's kept Codex app server. The
// runner starts this executable with --codex-turn in place of Codex; the client hands the turn to
// the desk over the local bridge and copies the streamed JSON lines to its standard output, or runs
// Codex itself when the desk says so.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "frame/launcher.hpp"
#include "frame/process.hpp"

namespace molvane::agents {

// The text read as a JSON array of strings; anything else (the empty text included, or anything
// but white space after the array) is an error.
Result<std::vector<std::string>> parse_string_list(std::string_view text);

// A position in an environment block ("NAME=VALUE" entries ending with a null entry), as `environ`.
struct EnvCursor {
  char** at = nullptr;
};

// The next variable that a Codex turn passes on, in the block's own order, or none at the end:
// names beginning with "MOLVANE_" (never MOLVANE_CODEX_ARGS or MOLVANE_CODEX_ENV), "CODEX_" or
// "OPENAI_", or equal to one of `extra_names`; exact, case-sensitive comparison. Entries whose name
// or value is not valid UTF-8 are skipped: they could not travel in the JSON request.
std::optional<std::pair<std::string, std::string>> next_env_pair(EnvCursor& cursor,
                                                                 const std::vector<std::string>& extra_names);

// Runs the Codex command line (program first) through `launcher` with the prompt on its standard
// input, standard output and error inherited, in this process's environment less
// MOLVANE_CODEX_ARGS and MOLVANE_CODEX_ENV. Gives Codex's exit code; 1 for an empty command line
// (nothing written), when Codex can't start (a "turn.failed" line is written) or when its end
// can't be awaited.
int exec_codex_directly(ProcessLauncher& launcher, const std::vector<std::string>& command, std::string_view prompt);

// The bytes of the codex-turn request for a body.
std::string codex_turn_request(std::string_view body);

// The client itself; gives the process exit status. A reply line that is not UTF-8 or is longer
// than the runner's line bound (8 MiB) ends the relay with a "turn.failed" line.
int codex_turn_client();

}  // namespace molvane::agents
