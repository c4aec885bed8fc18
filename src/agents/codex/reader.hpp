#pragma once
// The reader of Codex's `exec --json` output (and of the same dialect streamed back from the kept
// app server): one parsed record at a time becomes log events, the thread id, usage, to-dos and
// the failures of the turn. No live text: messages are logged whole when their item completes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/parse.hpp"
#include "core/json.hpp"

namespace molvane::agents {

// Handles one record; never fails. After a "turn.completed" (or a "turn.failed" that is not a
// known failure kind) `turn.ended` is set.
void parse_codex_event(TurnState& turn, const Json& record);

struct InstructionsCut {
  uint64_t loaded = 0;
  uint64_t total = 0;
  std::string path;
};
// Codex's "Loaded only N of M bytes from `path`" notice, when N is smaller than M.
std::optional<InstructionsCut> parse_instructions_cut(std::string_view text);

// Logs the "read only in part" notice once per project, path and total size (the sink's
// first_notice decides).
void note_instructions_cut(TurnState& turn, const InstructionsCut& cut);

// The recorded and resumed models of Codex's "recorded with model `a` … resuming with `b`" notice,
// when both are given and differ.
std::optional<std::pair<std::string, std::string>> parse_model_change(std::string_view text);

// "kind path" per change of a file_change item (each "" when not a text); none unless an array.
std::vector<std::string> file_change_lines(const Json& changes);

}  // namespace molvane::agents
