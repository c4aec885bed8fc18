#pragma once
// The message of a turn: the batch with its sender headers, the system's turn notes ahead of it,
// the record of which standing instructions the conversation was told, and the "prompt" event.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/facts.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "runner/asks_fwd.hpp"
#include "runner/state.hpp"
#include "runner/turn_settings.hpp"

namespace molvane::runner {

namespace fs = std::filesystem;

// ---- pure text

// The owner's text; with attachments, a blank line, the attachments header and one "- <path>" per
// attachment joined onto `folder` (an absolute path stands as it is).
std::string owner_message_text(const fs::path& folder, const Inbox& message);
// The batch text: one owner message alone as it is, otherwise every message under its sender's
// header, joined by blank lines.
std::string batch_text(const std::vector<Inbox>& batch, const fs::path& folder);
// Notes joined by blank lines, a blank line, then the batch text; the batch text alone without notes.
std::string compose_turn_message(const std::vector<std::string>& notes, std::string_view batch);

// The lines of `text` (split at line feeds, trailing white space removed) that are not blank and do
// not occur among the lines of `other`, in order.
std::vector<std::string> lines_not_in(std::string_view text, std::string_view other);
// The note telling a resumed conversation what changed in its standing instructions since it was
// last told them.
std::string changed_instructions_note(std::string_view sent, std::string_view current);
// The interrupted-turn note.
std::string interrupted_turn_note();
// "[Molvane system]\n" + the workspace text.
std::string workspace_note(std::string_view text);
// The line put above an issue's text that whoever opened it wrote.
std::string outside_issue_label();
// The board note under its header, at most 41 lines of the board and a line pointing to the rest.
std::string board_note(std::string_view header, std::string_view rendered);

// ---- the record of instructions sent

// <data dir>/run/<team>-<member>-instructions.json, named by run_file.
Result<fs::path> instructions_record_path(const fs::path& data_dir, std::string_view team, std::string_view member);
struct SentInstructions {
  std::string system;  // what the conversation began with
  std::string sent;    // the latest version the agent was told
};
// None when missing, unreadable, not JSON or without both texts.
std::optional<SentInstructions> read_sent_instructions(const fs::path& path);
// {"system": …, "sent": …}, compact, the folder created first; failures ignored.
void save_sent_instructions(const fs::path& path, const SentInstructions& record);

// The member's memory file: .molvane/memory/<slug(name)>.md in `folder`; empty text when the folder
// is not a directory or the file cannot be read.
std::string read_member_memory(const fs::path& folder, std::string_view member_name);

// ---- the phase of the turn

// The earlier-work brief's maker, as a seam; an empty one leaves its note out. The board note is
// asked of the board.
struct TurnMessageSources {
  // The earlier-work brief of a fresh conversation from the project's recent records (agent back
  // ends), at most `limit` characters; empty when there is nothing to tell.
  std::function<std::string(const std::vector<Json>& events, const std::vector<config::Agent>& members,
                            const config::Agent& member, size_t limit)>
      earlier_work_brief;
};

struct TurnMessageInput {
  const config::Team& team;
  const config::Agent& member;  // the turn member
  const std::vector<Inbox>& batch;
  std::string instructions;  // the standing instructions built for this turn
  std::string cwd;           // the working folder
  std::optional<std::string> workspace_text;
  std::string account;
  bool resume = false;
};

struct TurnMessage {
  std::string text;          // the agent's input for this turn
  std::string instructions;  // the standing instructions of this turn (as built)
  uint64_t prompt_id = 0;    // the "prompt" event
  size_t handoff = 0;        // characters of the earlier-work note, 0 without one
};

// Builds the message with its notes, keeps the record of instructions sent, updates the member's
// to-do list and logs the "prompt" event. Never fails. Call with no lock of the state held.
TurnMessage build_turn_message(app::AppState& state, const TurnMessageInput& input, const Asks& asks = no_asks(),
                               const TurnMessageSources& sources = {}) EXCLUDES(facts_of(state).config);

// The data of a "prompt" event before its instructions key.
struct PromptData {
  std::string provider;
  std::string model;
  std::string effort;
  std::string account;
  bool resume = false;
  size_t handoff = 0;
  std::vector<std::string> from;
  std::string cwd;
};
// Appends the "prompt" event: "system" with the instructions, or "system_at" with the id of the
// event that logged the same text before (logged_prompts, in memory only); returns the event's id.
uint64_t log_prompt_once(app::AppState& state, std::string_view team, std::string_view member, std::string message,
                         const PromptData& data, const std::string& instructions);

}  // namespace molvane::runner
