#pragma once
// The one application state: the shared facts of this run (app/facts.hpp) plus every area's
// state, the events, the page's commands and the threads. Built once at start by load_app_state and
// shared by reference counting; never replaced. Include it only where an area's slot, the events,
// the asks or the commands are used: everything else reads app/facts.hpp, which changes seldom.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "config/config.hpp"
#include "core/area_slot.hpp"
#include "core/clock.hpp"
#include "core/event_list.hpp"
#include "core/guarded.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/launcher.hpp"
#include "frame/rt.hpp"
#include "frame/runmode.hpp"
#include "frame/secrets.hpp"
#include "frame/workers.hpp"

namespace molvane::runner {
struct State;  // runner/state.hpp
}
namespace molvane::files {
struct State;  // files/state.hpp
}  // namespace molvane::files
namespace molvane::git {
struct State;  // git/state.hpp
}
namespace molvane::db {
struct State;  // db/state.hpp
}
namespace molvane::browser {
struct State;  // browser/state.hpp
}
namespace molvane::memory {
struct State;  // memory/state.hpp
}
namespace molvane::board {
struct State;  // board/state.hpp
}
namespace molvane::coord {
struct State;  // coord/state.hpp
}
namespace molvane::server {
struct State;  // server/state.hpp
}
namespace molvane::account {
struct State;  // account/state.hpp
}
namespace molvane::space {
struct State;  // space/state.hpp
}
namespace molvane::rooms {
struct State;  // rooms/state.hpp
}

namespace molvane::app {

namespace fs = std::filesystem;

// What this library asks the areas above it (coordination, board, project files). The desk answers
// once, in its wiring; each default is the answer of an area that is not there.
class Asks {
 public:
  virtual ~Asks() = default;
  // {project id: {on, max, state, rounds, note}} for the snapshot (coordination). {} by default.
  virtual Json goals_snapshot(AppState& state) const;
  // The board tool run as a member, e.g. {"action":"add","tasks":[…]} (board). By default the
  // board is not available, and the answer says so.
  virtual Result<std::string> serve_tasks(AppState& state, const std::string& team, const std::string& agent,
                                          const Json& body) const;
  // The project's board as text (render_board), empty without tasks (board). Empty by default.
  virtual std::string board_text(AppState& state, const std::string& team) const;
  // Writes each project's settings document after a save (project files). Nothing by default.
  virtual Result<void> export_project_files(AppState& state, const config::Config& saved) const;
};

// What this library tells the areas above it (runner, project files, the browser, the chat bridges).
// Told on the thread where it happened, with no lock of the state held.
// The settings changed, so the workspace backup should follow.
struct SettingsChanged {};
// A member removed from the configuration: queue cleared, turn stopped, browser closed.
struct MemberRemoved {
  std::string team;
  std::string member;
};
// A project removed from the configuration, or moved to another folder: its preview run,
// terminals and browsers end; a moved one's pull-request records are forgotten.
struct ProjectRemoved {
  std::string team;
};
struct ProjectMoved {
  std::string team;
};
// A member whose provider changed: forget the model shown and kick it.
struct MemberProviderChanged {
  std::string team;
  std::string member;
};
// The saved configuration may have changed the provider's accounts: its waiting members are kicked.
struct AccountsMayHaveChanged {
  std::string provider;
};
// A routine that relays its answer: the member's current or next turn end goes to the owner's
// outside chat (chat bridges).
struct RoutineReplyAwaited {
  std::string team;
  std::string member;
  uint64_t at_ms = 0;
};
class Events : public EventList<AppState, SettingsChanged, MemberRemoved, ProjectRemoved, ProjectMoved,
                                MemberProviderChanged, AccountsMayHaveChanged, RoutineReplyAwaited> {};

// ---- the state ----------------------------------------------------------------------------------

// The shared facts (app/facts.hpp) come first, so they outlive every area's state and thread.
struct AppState : std::enable_shared_from_this<AppState>, Facts {
  // The task commands' pool; its threads are workers (below), started on first use.
  TaskPool tasks{workers, task_pool_size()};
  // The outside commands' threads (a call waiting on a peer never holds the task pool); workers too.
  PeerPool peers{workers, peer_pool_most};
  // The page's commands: this library's rows from the start, every other area's added by the desk.
  CommandRegistry commands;

  // The board's stores and coordination's tables (goals, waits, questions, looks, hand-overs).
  AreaSlot<board::State> board_area;
  AreaSlot<coord::State> coord_area;

  // Team memory's own state (memory/state.hpp).
  AreaSlot<memory::State> memory_area;

  // The areas' own states (runner/state.hpp, files/state.hpp, git/state.hpp), made on first use.
  AreaSlot<runner::State> runner_area;
  AreaSlot<files::State> files_area;
  AreaSlot<git::State> git_area;
  AreaSlot<browser::State> browser_area;  // the kept browsers and the proof-picture times
  // The databases' running statements and job threads (db/state.hpp); after the configuration and
  // the secrets, so that its jobs are joined while those are still there.
  AreaSlot<db::State> db_area;
  // The account's session, the account's records, the space's rounds and the rooms' tables
  // (server/, account/, space/, rooms/ state.hpp).
  AreaSlot<server::State> server_area;
  AreaSlot<account::State> account_area;
  AreaSlot<space::State> space_area;
  AreaSlot<rooms::State> rooms_area;

  // What this library asks and tells the areas above it; the desk answers and subscribes before any
  // thread starts, and neither changes afterwards, so both are read without a lock.
  std::shared_ptr<const Asks> asks;
  Events events;

  // Set by the shell at start; empty means nothing is emitted.
  void set_emitter(Emitter emitter);
  Emitter emitter();
  void set_text_emitter(TextEmitter emitter);
  TextEmitter text_emitter();
  void set_lines_emitter(LinesEmitter emitter);
  LinesEmitter lines_emitter();

 private:
  Mutex emitter_mutex_;
  Emitter emitter_ GUARDED_BY(emitter_mutex_);
  TextEmitter text_emitter_ GUARDED_BY(emitter_mutex_);
  LinesEmitter lines_emitter_ GUARDED_BY(emitter_mutex_);

 public:
  // The long-lived threads; the desk stops and joins them at exit. Declared last, so that when the
  // state goes they are joined before anything they use is destroyed.
  Workers workers;
};

// The state's asks; unanswered ones when it holds none. (Named apart from the areas' own asks_of
// and tell, which would otherwise meet these through the AppState argument.)
const Asks& ask(AppState& state);
// Tells every subscriber of the state's events.
template <typename E>
void announce(AppState& state, const E& event) {
  state.events.tell(state, event);
}

}  // namespace molvane::app
