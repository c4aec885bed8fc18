#pragma once
// The runner's seams to code that lands later or that tests replace: the worker that carries one
// turn, how threads are started, the clock, and the reactions of other areas to log records.
// Process-wide; each setter takes the hooks' own lock, readers work on a copy.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::runner {

// What a new worker thread is started with; the worker owns all of it.
struct WorkerStart {
  std::shared_ptr<app::AppState> state;
  config::Team team;     // a copy of the project record
  config::Agent member;  // the effective member (the fallback copy on OpenRouter)
  std::vector<config::McpServer> mcp;
  std::vector<app::Inbox> batch;  // oldest first
  std::string account;            // the account key of the turn
};

// Carries one turn from start to end (member_worker). It must end by marking the member idle,
// clearing its batch, saving pending.json and kicking the member again.
using TurnRunner = std::function<void(WorkerStart start)>;

enum class ThreadKind { worker, delayed_kick, retry_kick, slim_logs, requeue_unread, final_question };

// Starts `body` on a thread of its own that nobody joins; an error when the system refuses one.
using Spawner = std::function<Result<void>(ThreadKind kind, std::function<void()> body)>;

struct Hooks {
  TurnRunner turn_runner;  // empty: no turn can start, the batch stays queued
  Spawner spawn;           // empty: a detached std::thread
  Clock* clock = nullptr;  // null: the system clock; must outlive its use
  // Whether today's OpenRouter spending cap is reached (providers). Empty: not reached.
  std::function<bool(app::AppState&)> openrouter_cap_reached;
  // A "usage" record's data against the project's budgets (providers).
  std::function<void(app::AppState&, const std::string& team, const Json& data)> record_turn_usage;
  // One more turn and its tokens for a board task (board).
  std::function<void(app::AppState&, const std::string& team, uint32_t task, uint64_t tokens)> add_task_usage;
  // Every record, for the chat bridges' turn-end relay (chat).
  std::function<void(app::AppState&, const std::string& team, const std::string& agent, const std::string& kind,
                     const Json& data)>
      relay_turn_end;

  // ---- seams of the worker and of members' messages (each empty: that step is skipped) ----
  // Forgets the project's work-until-done round record and saves goals.json (coordination).
  std::function<void(app::AppState&, const std::string& team)> clear_goal;
  // Starts the project's work-until-done check (coordination).
  std::function<void(app::AppState&, const std::string& team)> start_goal_check;
  // Hands ready board tasks to idle members (board).
  std::function<void(app::AppState&, const std::string& team)> start_ready_tasks;
  // Puts a member's closing question to the owner; runs on a thread of its own and may wait
  // there for the owner (coordination).
  std::function<void(app::AppState&, const std::string& team, const std::string& agent, const std::string& question)>
      ask_final_question;
  // Tells the owner (chat): the "say" event, the outside chat, a desktop notice.
  std::function<void(app::AppState&, const std::string& title, const std::string& body)> notify_owner;
  // A provider's sign-in check (providers): the answer object, whose "logged_in" true qualifies.
  // `home` is the account's configuration folder, empty for the machine's main sign-in.
  std::function<Json(app::AppState&, const std::string& provider, const std::string& home, const std::string& path)>
      auth_status;
  // Takes a restore point of the working folder before a turn (checkpoints): the repository and
  // commit, or none.
  struct RestorePoint {
    std::filesystem::path git_dir;
    std::string commit;
  };
  std::function<std::optional<RestorePoint>(app::AppState&, const config::Team& team, const config::Agent& member,
                                            const std::filesystem::path& folder)>
      take_restore_point;
  // Whether the boss may send held messages on now (coordination): none allows, a text refuses.
  std::function<std::optional<std::string>(app::AppState&, const std::string& team, uint32_t limit)> count_held_release;
  // Steers a member's running Codex app-server turn with a text (agent back ends); true when taken.
  std::function<bool(app::AppState&, const std::string& team, const std::string& agent, const std::string& text)>
      deliver_into_turn;
};

Hooks hooks();
// Changes the hooks in place under their lock: update_hooks([](Hooks& h) { h.turn_runner = …; }).
void update_hooks(const std::function<void(Hooks&)>& change);
// Back to the defaults (tests).
void reset_hooks();

// Unix milliseconds by the hooked clock; 0 before 1970.
uint64_t runner_now_ms();
// Sleeps on the hooked clock.
void runner_sleep_ms(uint64_t ms);
// Starts a thread through the hooked spawner.
Result<void> spawn_thread(ThreadKind kind, std::function<void()> body);

}  // namespace molvane::runner
