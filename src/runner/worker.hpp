#pragma once
// The member worker: the body of the thread that carries one turn of a member from start to end
// (restore point, fresh-conversation rules, OpenRouter checks, run_turn with one fresh retry, the
// report or the parking of a limit, the changed files, the closing question) and then hands the
// member back to kick_member.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/state_fwd.hpp"
#include "core/json.hpp"
#include "runner/seams.hpp"

namespace molvane::runner {

// Carries one turn; runs on a thread of its own (the runner's turn function).
void member_worker(WorkerStart start);

// Whether a text asks something: a "?" or "？" at the end of a line or before white space or a
// closing mark, outside fenced code, indented lines, quote lines and inline code.
bool asks_question(std::string_view text);

// The start of the next local day in Unix ms; none when it can't be formed or isn't after 1970.
std::optional<uint64_t> next_local_midnight(uint64_t now_ms);

// The turns in progress in a folder (folders compare component by component), of any project.
uint32_t folder_turns_in_progress(app::AppState& state, const std::filesystem::path& folder);

}  // namespace molvane::runner
