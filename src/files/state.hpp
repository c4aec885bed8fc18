#pragma once
// The project files' own state: previews, terminals and the terminals kept across a restart,
// merges under way. The shared state keeps it in an AreaSlot, made on first use.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/guarded.hpp"
#include "core/save_flight.hpp"

namespace molvane::app {
struct AppState;  // app/state.hpp
}

namespace molvane::files {

// A project's running preview.
struct PreviewRun {
  std::string cmd;
  std::optional<uint32_t> pid;
  // The last output lines, shared with the run's reader, which outlives the entry.
  std::shared_ptr<Guarded<std::deque<std::string>>> output;
};

struct TerminalSession;  // files/terminal.hpp

// A terminal saved at exit, reopened when its project's terminals are next listed.
struct KeptTerminal {
  std::string team;
  std::string title;
  std::string cwd;   // empty: the project's folder
  std::string data;  // the tail of its output, base64
};

struct State {
  Guarded<std::map<std::string, PreviewRun>> preview_runs;  // project id
  Guarded<std::map<std::string, std::shared_ptr<TerminalSession>>> terminals;
  // The lines of each project's last finished preview run; never held with preview_runs.
  Guarded<std::map<std::string, std::vector<std::string>>> last_run_lines;
  // Saved terminals not reopened yet; none until kept.json was first read. Never held with terminals.
  Guarded<std::optional<std::vector<KeptTerminal>>> kept_terminals;
  Guarded<std::set<std::string>> merging;  // projects with a merge under way
  Guarded<bool> merges_closed{false};      // set at exit: no merge starts any more
  // The settings documents' export: one writer at a time, outside every lock; the configuration
  // handed in last waits in `project_docs_due` until that writer takes it.
  SaveFlight project_docs_saves;
  Guarded<std::optional<config::Config>> project_docs_due;
};

// The project files' state in the shared state, made on first use.
State& state_of(app::AppState& app);

}  // namespace molvane::files
