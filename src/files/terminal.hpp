#pragma once
// The owner's terminals: a shell on a pseudo-terminal per session, its output streamed to the page
// and its newest 400,000 bytes kept for redraws, and the terminals kept across a restart.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state_fwd.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "files/state.hpp"
#include "frame/process.hpp"

namespace molvane::files {

inline constexpr size_t kept_output_bytes = 400'000;

// The kept output: the newest bytes and the count of every byte ever added (the seed included).
struct TerminalOutput {
  std::string data;
  uint64_t total = 0;
};

// What a terminal should take and has not yet: its own thread writes it to the pty as the program
// reads, so a program that reads nothing holds up no caller.
inline constexpr size_t pending_input_bytes = 4u << 20;
struct TerminalInput {
  std::string bytes;
  bool closed = false;
};

// One open terminal. The pty's controlling side resizes; the terminal's thread has a descriptor of
// its own, so closing this one does not cut it off. `wake` tells that thread of new input.
struct TerminalSession {
  std::string team;
  std::string title;
  UniqueFd pty;
  pid_t shell = -1;
  std::shared_ptr<Guarded<TerminalOutput>> output;
  std::shared_ptr<Guarded<TerminalInput>> input;
  std::shared_ptr<UniqueFd> wake;
};

struct OpenTerminal {
  std::optional<std::string> folder;  // used when it names an existing folder
  std::optional<std::string> title;
  std::string seed;  // what the kept output starts with
};

// Starts $SHELL (else /bin/sh) on a new pty of at least 20×4 in the folder, the project's folder or
// the home folder; {id, title}.
Result<Json> open_terminal(app::AppState& state, std::string_view team, uint16_t cols, uint16_t rows,
                           const OpenTerminal& options = {});
// Queues input for the terminal's thread and returns at once; "This terminal has been closed" when
// gone, a refusal when more than pending_input_bytes would wait.
Result<void> term_write(app::AppState& state, std::string_view id, std::string_view data);
void term_resize(app::AppState& state, std::string_view id, uint16_t cols, uint16_t rows);
void close_terminal(app::AppState& state, std::string_view id);
void close_project_terminals(app::AppState& state, std::string_view team);
void close_all_terminals(app::AppState& state);
// [{id, title}] of the project, by title.
Json list_terminals(app::AppState& state, std::string_view team);
// {data, end}; {"" , 0} for an unknown id.
Json terminal_buffer(app::AppState& state, std::string_view id);

// The tail that a kept terminal saves: all of at most 200,000 bytes, else from the first line start
// within the last 200,000.
std::string kept_tail(std::string_view data);
// Saves the open terminals (and those still waiting from the last run) to terminals/kept.json.
void save_kept_terminals(app::AppState& state);
// The project's kept terminals reopened, each with its old output and the notice.
void reopen_kept_terminals(app::AppState& state, std::string_view team);
// The bytes written between the old output and the new shell.
std::string reopen_notice();

}  // namespace molvane::files
