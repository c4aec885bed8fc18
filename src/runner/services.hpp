#pragma once
// The runner's one services struct: its calls into the areas above it (board, coordination,
// providers, chat, checkpoints, project files, the agent back ends), the function that carries a
// turn, and the seam its threads start through. AppState holds one (runner_services); the desk
// fills it. An empty slot skips its step, so that feature is off.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agents/acp/opencode.hpp"
#include "agents/codex/app_server.hpp"
#include "agents/parse.hpp"
#include "app/state.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "runner/instructions.hpp"
#include "runner/message.hpp"
#include "runner/state.hpp"
#include "runner/turn_settings.hpp"
#include "runner/workspace.hpp"

namespace molvane::runner {

// What a new worker thread is started with; the worker owns all of it.
struct WorkerStart {
  std::shared_ptr<app::AppState> state;
  config::Team team;     // a copy of the project record
  config::Agent member;  // the effective member (the fallback copy on OpenRouter)
  std::vector<config::McpServer> mcp;
  std::vector<Inbox> batch;       // oldest first
  std::string account;            // the account key of the turn
};

// Carries one turn from start to end (member_worker). It must end by marking the member idle,
// clearing its batch, saving pending.json and kicking the member again.
using TurnRunner = std::function<void(WorkerStart start)>;

// The runner's own threads, named for messages and told apart by the test seam.
enum class ThreadKind {
  worker,
  delayed_kick,
  retry_kick,
  slim_logs,
  requeue_unread,
  final_question,
  limit_watcher,
  rekick_provider,
  auto_approve,
  goal_check,
  goal_question,
  go_live,
  handover_writer,
  judge_attempts,
};

// A member's running Codex app-server turn, as the agent back ends keep it.
struct CodexTurn {
  std::string thread_id;
  std::string turn_id;
  std::function<Result<void>(std::string_view line)> write_stdin;
};

// A restore point of a working folder: the repository that holds it and its commit.
struct RestorePoint {
  std::filesystem::path git_dir;
  std::string commit;
};

// Whether alert_waiting reports a new item or only the changed count.
enum class WaitingAlert { recount, new_item };

struct Services {
  // ---- turns and threads ----
  TurnRunner turn_runner;  // empty: no turn can start, the batch stays queued
  // Test seam: when set, the runner's threads go here instead of to the state's workers.
  std::function<Result<void>(ThreadKind kind, std::function<void(std::stop_token)> body)> spawn;

  // ---- the parts of a turn ----
  TurnSettingsOptions settings;     // the board's current task
  WorkspaceOptions workspace;       // readying a new worktree (project files)
  InstructionSources instructions;  // knowledge and owner facts
  TurnMessageSources message;       // earlier work, the board
  agents::ReaderSink reader;        // quota windows, OpenRouter prices and spending (provider accounts)
  // After a normal end of an isolated member: commit what it left in its workspace (project files).
  std::function<void(app::AppState&, const config::Team&, const config::Agent&, const std::string& commit_text)>
      commit_member_work;
  // After that: push the member's pull-request branch (pull requests).
  std::function<void(app::AppState&, const std::string& team, const std::string& member)> push_pr_branch;
  // Takes a restore point of the working folder before a turn (checkpoints); none when it took none.
  std::function<std::optional<RestorePoint>(app::AppState&, const config::Team& team, const config::Agent& member,
                                            const std::filesystem::path& folder)>
      take_restore_point;

  // ---- providers ----
  // Whether today's OpenRouter spending cap is reached. Empty: not reached.
  std::function<bool(app::AppState&)> openrouter_cap_reached;
  // The free OpenRouter model a capped member runs on instead. Empty: the member's own model.
  std::function<std::string(app::AppState&)> default_free_model;
  // The models the local Ollama and LM Studio servers list, for OpenCode. Empty: none.
  std::function<agents::LocalModels(app::AppState&)> local_models;
  // A "usage" record's data against the project's budgets.
  std::function<void(app::AppState&, const std::string& team, const Json& data)> record_turn_usage;
  // A sign-in check: the answer object, whose "logged_in" true qualifies. `home` is the account's
  // configuration folder, empty for the machine's main sign-in. Empty: no account qualifies.
  std::function<Json(app::AppState&, const std::string& provider, const std::string& home, const std::string& path)>
      auth_status;
  // Whether this Codex program takes MCP entries with env_vars. Empty: it is taken to.
  std::function<bool(app::AppState&, const std::string& program)> codex_accepts_env_vars;
  // After a Codex turn: the account's rate limits from the thread's session log. Empty: none read.
  std::function<void(app::AppState&, const std::string& account, const std::string& thread)> read_codex_limits;

  // ---- board ----
  // One more turn and its tokens for a board task.
  std::function<void(app::AppState&, const std::string& team, uint32_t task, uint64_t tokens)> add_task_usage;
  // Hands ready board tasks to idle members.
  std::function<void(app::AppState&, const std::string& team)> start_ready_tasks;

  // ---- coordination ----
  // Forgets the project's work-until-done round record and saves goals.json.
  std::function<void(app::AppState&, const std::string& team)> clear_goal;
  // Starts the project's work-until-done check.
  std::function<void(app::AppState&, const std::string& team)> start_goal_check;
  // Puts a member's closing question to the owner; runs on a thread of its own and may wait there
  // for the owner until `stop` is requested.
  std::function<void(app::AppState&, const std::string& team, const std::string& agent, const std::string& question,
                     std::stop_token stop)>
      ask_final_question;
  // Whether the boss may send held messages on now: none allows, a text refuses.
  std::function<std::optional<std::string>(app::AppState&, const std::string& team, uint32_t limit)> count_held_release;
  // Answers a member's open approval (approvals).
  std::function<void(app::AppState&, const std::string& id, const std::string& decision, const std::string& note)>
      decide_approval;
  // Marks a member's own open question skipped (questions).
  std::function<void(app::AppState&, const std::string& id)> mark_question_skipped;
  // The ids of the member's own open questions, not those the program asked for it (questions).
  // Empty: none.
  std::function<std::vector<std::string>(app::AppState&, const std::string& team, const std::string& agent)>
      open_questions_of;
  // The member's turn ended: its open questions, but those from its final text, are marked so
  // (questions). Empty: nothing is marked.
  std::function<void(app::AppState&, const std::string& team, const std::string& agent)> questions_turn_ended;
  // Whether any question of the project waits for the owner (questions). Empty: none waits.
  std::function<bool(app::AppState&, const std::string& team)> project_has_questions;

  // ---- chat ----
  // Every record, for the chat bridges' turn-end relay.
  std::function<void(app::AppState&, const std::string& team, const std::string& agent, const std::string& kind,
                     const Json& data)>
      relay_turn_end;
  // Tells the owner: the "say" event, the outside chat, a desktop notice.
  std::function<void(app::AppState&, const std::string& title, const std::string& body)> notify_owner;
  // Counts what waits for the owner (approvals, questions) for the page; a new item also asks for
  // attention.
  std::function<void(app::AppState&, WaitingAlert alert)> alert_waiting;

  // ---- agent back ends and the browser ----
  // Steers a member's running Codex app-server turn with a text; true when taken.
  std::function<bool(app::AppState&, const std::string& team, const std::string& agent, const std::string& text)>
      deliver_into_turn;
  // The member's running app-server turn, looked up by registry key; none when there is none.
  std::function<std::optional<CodexTurn>(app::AppState&, const std::string& key)> codex_turn;
  // Ends the member's browser session, by registry key.
  std::function<void(const std::string& key)> close_browser_session;
  // The kept Codex app servers and the process's Codex tables (install_codex_services). Empty:
  // every Codex turn runs Codex directly, and thread totals count in full.
  std::shared_ptr<agents::CodexServers> codex;
};

// The state's runner services; an empty set (every feature off) when it holds none.
const Services& services_of(app::AppState& state);

// Unix milliseconds by the state's clock; 0 before 1970.
uint64_t clock_ms(app::AppState& state);

// Starts `body` on a thread of its own: through the services' spawn seam when set, else on the
// state's workers (which ask it to stop when the desk ends). An error when no thread was started.
Result<void> start_thread(app::AppState& state, ThreadKind kind, std::function<void(std::stop_token)> body);

}  // namespace molvane::runner
