/*
 * Connects the program's areas at start-up, so that the runner, the board and the chat can use
 * each other through interfaces and events. The Asks classes carry questions: each override
 * forwards to a function of another area and hands its answer back. The subscribe functions carry
 * news the other way, tying an event to the calls that react to it. wire_areas puts both on the
 * state, and the start-up code calls it after make_chat_state and before the chat workers start.
 * The chat state is shared by the handlers that notify the owner. The reports' answers are not put
 * on the state here but handed out by make_reports_asks.
 */
#include "desk/wiring.hpp"
#include "app/state.hpp"

#include <memory>

#include "account/account.hpp"
#include "account/backup.hpp"
#include "board/asks.hpp"
#include "board/board.hpp"
#include "board/commands.hpp"
#include "board/handout.hpp"
#include "board/tool.hpp"
#include "browser/browser.hpp"
#include "chat/chatin.hpp"
#include "chat/notify.hpp"
#include "chat/state.hpp"
#include "coord/ask.hpp"
#include "coord/checks.hpp"
#include "coord/goal.hpp"
#include "coord/handover.hpp"
#include "desktop/desktop.hpp"
#include "files/merge.hpp"
#include "files/preview.hpp"
#include "files/project_doc.hpp"
#include "files/terminal.hpp"
#include "files/worktree.hpp"
#include "git/checkpoint.hpp"
#include "git/pr.hpp"
#include "memory/knowledge.hpp"
#include "providers/auth.hpp"
#include "providers/catalogue.hpp"
#include "providers/install.hpp"
#include "providers/models.hpp"
#include "providers/openrouter.hpp"
#include "providers/quota.hpp"
#include "providers/usage.hpp"
#include "rooms/remote.hpp"
#include "runner/asks.hpp"
#include "runner/codex.hpp"
#include "runner/events.hpp"
#include "runner/seams.hpp"
#include "runner/status.hpp"
#include "runner/stop.hpp"
#include "runner/worker.hpp"
#include "server/road.hpp"
#include "space/space.hpp"

namespace molvane::desk {

namespace fs = std::filesystem;
using app::AppState;

namespace {

// Answers what a turn needs from the board, memory, files, git, providers and coord areas. The
// methods are const and keep no results here, so each call asks the owning area again.
class RunnerAnswers final : public runner::Asks {
 public:
  // The state owns its asks, so it is held weakly: the board comes from its stores while it lives.
  explicit RunnerAnswers(std::weak_ptr<AppState> live) : live_(std::move(live)) {}
  // This question arrives with a data directory and no AppState, which is why the class keeps
  // live_ at all.
  std::optional<runner::BoardTask> current_task(const fs::path& data_dir, const std::string& team,
                                                const std::string& member,
                                                const std::vector<uint32_t>& tasks) const override {
    // The weak pointer is passed on without being locked here, so the board's function is the one
    // that has to deal with a state that has already gone.
    return board::live_current_runner_task(live_, data_dir, team, member, tasks);
  }
  // An empty optional and an empty list are different answers, and both pass through unchanged; a
  // caller must not treat them as the same.
  std::optional<std::vector<runner::BoardTask>> board_tasks(const fs::path& data_dir,
                                                            const std::string& team) const override {
    return board::live_runner_tasks(live_, data_dir, team);
  }
  // Works purely from the tasks and members passed in, without live_ or a state, so the text shows
  // the caller's list and not a fresh read of the board.
  std::string render_board(const std::vector<runner::BoardTask>& tasks, const std::vector<config::Agent>& members,
                           const std::optional<std::string>& member) const override {
    return board::render_runner_tasks(tasks, members, member);
  }
  // Knowledge is looked up by project folder, while owner_facts below goes by the data directory:
  // the first differs between projects, the second is shared by all that use one data directory.
  std::vector<runner::KnowledgeItem> knowledge(const fs::path& project_folder) const override {
    return memory::instruction_knowledge(project_folder);
  }
  std::vector<runner::KnowledgeItem> owner_facts(const fs::path& data_dir) const override {
    return memory::instruction_owner_facts(data_dir);
  }
  std::optional<std::string> prepare_worktree(AppState& state, const config::Team& team, const fs::path& project_folder,
                                              const fs::path& workspace) const override {
    return files::prepare_worktree(state, team, project_folder, workspace);
  }
  // First half of a pair: the point returned here is what restore_point_changes later takes to
  // work out what the turn changed. The result may be empty, so it has to be checked before it is
  // passed on.
  std::optional<runner::RestorePoint> take_restore_point(AppState& state, const config::Team& team,
                                                         const config::Agent& member,
                                                         const fs::path& folder) const override {
    return git::checkpoint_before_turn(state, team, member, folder);
  }
  // Takes the point by reference, so the caller keeps it from before the turn until this call.
  std::optional<runner::ChangedFiles> restore_point_changes(AppState& state, const runner::RestorePoint& point,
                                                            const fs::path& folder) const override {
    return git::turn_changes(state, point, folder);
  }
  void commit_member_work(AppState& state, const config::Team& team, const config::Agent& member,
                          const std::string& commit_text) const override {
    // Only the team's id goes on, not the Team the caller holds. The method returns nothing, so
    // the runner is not told through it whether a commit was made.
    files::commit_member_work(state, team.id, member, commit_text);
  }
  void push_pr_branch(AppState& state, const std::string& team, const std::string& member) const override {
    git::push_pr_branch(state, team, member);
  }
  bool openrouter_cap_reached(AppState& state) const override { return providers::openrouter_cap_reached(state); }
  std::optional<std::string> free_model(AppState& state) const override { return providers::default_free_model(state); }
  // The state is unnamed because neither lookup takes it. LocalModels is filled by position,
  // Ollama's list first and LM Studio's second; swapping the two calls would put each list under
  // the other's name.
  agents::LocalModels local_models(AppState&) const override {
    return agents::LocalModels{providers::ollama_models(), providers::lmstudio_models()};
  }
  std::optional<Json> sign_in_status(AppState& state, const std::string& provider, const std::string& home,
                                     const std::string& path) const override {
    return providers::auth_probe(state, provider, home, path);
  }
  std::optional<agents::ModelPrice> openrouter_price(AppState& state, std::string_view model) const override {
    auto p = providers::openrouter_model_price(state, model);
    // An unknown price stays an empty optional and does not become zero, so the caller can tell a
    // model without a known price from a free one.
    if (!p) return std::nullopt;
    // Filled by position: the prompt price first, then the completion price.
    return agents::ModelPrice{p->prompt, p->completion};
  }
  std::optional<std::string> held_release_refusal(AppState& state, const std::string& team,
                                                  uint32_t limit) const override {
    return coord::count_held_release(state, team, limit);
  }
  std::vector<std::string> open_questions_of(AppState& state, const std::string& team,
                                             const std::string& agent) const override {
    return coord::open_questions_of(state, team, agent);
  }
  bool project_has_questions(AppState& state, const std::string& team) const override {
    return coord::project_has_questions(state, team);
  }
  void questions_turn_ended(AppState& state, const std::string& team, const std::string& agent) const override {
    coord::mark_questions_turn_ended(state, team, agent);
  }

 private:
  // Read by current_task and board_tasks alone; the other methods get a state as a parameter or
  // need none. A shared pointer here would form a cycle with the state that owns this object, and
  // neither would ever be freed.
  std::weak_ptr<AppState> live_;
};

// Kept apart from RunnerAnswers because it is stored elsewhere: wire_areas puts it in the runner's
// seams, not in runner_asks.
class CodexAnswers final : public runner::CodexAsks {
 public:
  bool accepts_env_vars(AppState& state, const std::string& program) const override {
    // An empty program name means the plain command: "" is asked about as "codex", while
    // "/opt/tools/codex" is asked about as given. The runner's own cli_path goes along, so the
    // question is put with the path the runner uses.
    return providers::codex_accepts_env_vars(state, program.empty() ? "codex" : program, runner::cli_path(state));
  }
};

// Lets the board reach browsers, checks, workspaces and git through its own interface.
class BoardAnswers final : public board::Asks {
 public:
  // Reduces the lookup to yes or no; the browser that was found is dropped.
  bool find_browser() const override { return browser::find_browser().has_value(); }
  bool took_screenshot_since(AppState& state, const std::string& team, const std::string& member,
                             uint64_t since) const override {
    return browser::took_screenshot_since(state, team, member, since);
  }
  Json model_catalogue(AppState& state) const override { return providers::model_catalogue(state); }
  bool handover_in_progress(AppState& state, const std::string& team) const override {
    return coord::handover_in_progress(state, team);
  }
  std::optional<board::ChecksVerdict> run_project_checks(AppState& state, const config::Team& team,
                                                         const std::string& member) const override {
    return coord::run_project_checks(state, team, member);
  }
  // Attempts at a task tried several ways work in separate workspaces and are merged when picked.
  Result<std::string> set_separate_workspace(AppState& state, const std::string& team, const std::string& member,
                                             board::WorkspaceSwitch wished) const override {
    // Translates the board's enum into the files area's, so neither needs the other's type.
    // Anything but on becomes off, so a third value added to WorkspaceSwitch would silently count
    // as off here.
    return files::set_separate_workspace(
        state, team, member, wished == board::WorkspaceSwitch::on ? files::Workspace::on : files::Workspace::off);
  }
  Result<std::string> merge_member_branch(AppState& state, const std::string& team,
                                          const std::string& member) const override {
    // The board's merges pass Gates::off explicitly; changing it would alter every merge that
    // comes through this interface.
    return files::merge_member_branch(state, team, member, files::Gates::off);
  }
  Result<std::optional<std::string>> point_before_merge(AppState& state, const std::string& team,
                                                        const Json& meta) const override {
    // Three outcomes pass through and should be kept apart: an error, success without a point, and
    // success with the point's text.
    return git::point_before_write(state, team, meta);
  }
};

class AppAnswers final : public app::Asks {
 public:
  Json goals_snapshot(AppState& state) const override { return coord::goals_snapshot(state); }
  // Approved plans and designs put their tasks on the board; the goal's nudges quote it.
  Result<std::string> serve_tasks(AppState& state, const std::string& team, const std::string& agent,
                                  const Json& body) const override {
    return board::serve_tasks(state, team, agent, body);
  }
  std::string board_text(AppState& state, const std::string& team) const override {
    return board::board_text(state, team);
  }
  Result<void> export_project_files(AppState& state, const config::Config& saved) const override {
    // The export's outcome is not looked at: the method reports success whenever the call returns,
    // so a caller can't learn from the result that a document was not written.
    files::export_project_files(state, saved);
    return ok();
  }
};

// Handlers that notify capture the shared pointer by value, so the chat state lives at least as
// long as these events. The others capture nothing and work on the state they are handed, which
// keeps the events from owning the state that holds them.
void subscribe_to_runner(runner::Events& events, const std::shared_ptr<chat::State>& notices) {
  events.subscribe<runner::MemberDropped>(
      [](AppState& s, const runner::MemberDropped& e) { browser::close_browser_session(s, e.key); });
  // The state is not used: the relay works from the chat state and the logged record alone.
  events.subscribe<runner::RecordLogged>([notices](AppState&, const runner::RecordLogged& e) {
    chat::relay_turn_end(*notices, e.team, e.agent, e.kind, e.data);
  });
  events.subscribe<runner::OwnerNotice>([notices](AppState& s, const runner::OwnerNotice& e) {
    chat::notify_owner(s, *notices, e.title, e.body, e.reply, e.page);
  });
  events.subscribe<runner::WaitingChanged>(
      [notices](AppState& s, const runner::WaitingChanged& e) { chat::alert_waiting(s, *notices, e.alert); });
  events.subscribe<runner::UsageRecorded>(
      [](AppState& s, const runner::UsageRecorded& e) { providers::record_turn_usage(s, e.team, e.data); });
  events.subscribe<runner::TaskUsage>([](AppState& s, const runner::TaskUsage& e) {
    // The member and the start time are named fields of the last argument, so the usage is booked
    // with who did the work and when it began.
    board::add_task_usage(s, e.team, e.task, e.tokens, {.member = e.agent, .started = e.started});
  });
  events.subscribe<runner::TaskMessageAnswered>([](AppState& s, const runner::TaskMessageAnswered& e) {
    board::note_handout_answered(s, e.team, e.task, e.message);
  });
  // A turn's end is what sets the board going again: the team's ready tasks are started from here.
  events.subscribe<runner::TurnEnded>(
      [](AppState& s, const runner::TurnEnded& e) { board::start_ready_tasks(s, e.team); });
  events.subscribe<runner::GoalCheckDue>(
      [](AppState& s, const runner::GoalCheckDue& e) { coord::start_goal_check(s, e.team); });
  events.subscribe<runner::GoalReset>([](AppState& s, const runner::GoalReset& e) { coord::clear_goal(s, e.team); });
  events.subscribe<runner::ClosingQuestion>([](AppState& s, const runner::ClosingQuestion& e) {
    coord::ask_turn_question(s, e.team, e.agent, e.question, e.stop);
  });
  events.subscribe<runner::MemberStopped>([](AppState& s, const runner::MemberStopped& e) {
    // The event carries the ids of the questions concerned, and each is marked skipped on its own;
    // an empty list does nothing.
    for (const auto& id : e.questions) coord::mark_question_skipped(s, id);
  });
  events.subscribe<runner::QuotaSeen>([](AppState& s, const runner::QuotaSeen& e) {
    providers::save_quota(s, e.provider, e.account, e.windows, e.overage);
  });
  events.subscribe<runner::OpenRouterSpent>([](AppState& s, const runner::OpenRouterSpent& e) {
    providers::add_openrouter_spend(s, e.model, e.input, e.output);
  });
  events.subscribe<runner::CodexTurnEnded>([](AppState& s, const runner::CodexTurnEnded& e) {
    providers::read_account_codex_limits(s, e.account, e.thread);
  });
}

// A project that leaves its folder ends what runs there.
void end_project_runs(AppState& state, const std::string& team) {
  // Both ProjectRemoved and ProjectMoved come through here, so anything new that runs per project
  // needs its stop added only once.
  files::stop_preview_run(state, team);
  files::close_project_terminals(state, team);
  browser::close_team_browsers(state, team);
}

// Subscribes on the state's own events object, while the runner's and the board's are created in
// wire_areas. Only the routine reply handler needs the chat state.
void subscribe_to_app(app::Events& events, const std::shared_ptr<chat::State>& notices) {
  // A saved settings change: the workspace backup follows about half a minute after the last.
  events.subscribe<app::SettingsChanged>(
      [](AppState& s, const app::SettingsChanged&) { account::mark_settings_changed(s); });
  events.subscribe<app::RoutineReplyAwaited>([notices](AppState&, const app::RoutineReplyAwaited& e) {
    chat::note_routine_reply(*notices, e.team, e.member, e.at_ms);
  });
  events.subscribe<app::MemberRemoved>(
      [](AppState& s, const app::MemberRemoved& e) { runner::drop_member(s, e.team, e.member); });
  // A project gone from its folder leaves its pull requests behind: the watcher no longer follows them.
  events.subscribe<app::ProjectRemoved>([](AppState& s, const app::ProjectRemoved& e) {
    end_project_runs(s, e.team);
    git::forget_project_prs(s, e.team);
  });
  // A move gets the same two steps as a removal, since the team's previews, terminals and browsers
  // belong to the folder it is leaving.
  events.subscribe<app::ProjectMoved>([](AppState& s, const app::ProjectMoved& e) {
    end_project_runs(s, e.team);
    git::forget_project_prs(s, e.team);
  });
  events.subscribe<app::MemberProviderChanged>(
      [](AppState& s, const app::MemberProviderChanged& e) { runner::reset_member_model(s, e.team, e.member); });
  events.subscribe<app::AccountsMayHaveChanged>(
      [](AppState& s, const app::AccountsMayHaveChanged& e) { runner::kick_provider_members(s, e.provider); });
}

// The chat's questions: the team's status (the rooms') and the owner's account (its road).
class ChatAnswers final : public chat::Asks {
 public:
  Json status_snapshot(AppState& state) const override { return rooms::status_snapshot(state); }
  Result<chat::Account> account(AppState& state) const override {
    // TRY returns the error to the chat at once when there is no usable client, so an Account is
    // built only from a successful answer. The client is a local copy, so its token and base can
    // be moved out.
    auto client = TRY(server::account_client(state));
    return chat::Account{std::move(client.token), std::move(client.base)};
  }
};

// The audit file is shown in the file manager, else its folder with the default program.
class ReportsAnswers final : public reports::Asks {
 public:
  Result<void> show_file(const fs::path& path) const override { return desktop::reveal_in_file_manager(path); }
};

}  // namespace

// Each call makes a new object, but it has no fields, so all of them answer alike.
std::shared_ptr<const reports::Asks> make_reports_asks() { return std::make_shared<ReportsAnswers>(); }

// Built before wire_areas because the command rows and the chat workers take the same object;
// passing it on to wire_areas keeps them all on one chat state.
std::shared_ptr<chat::State> make_chat_state(shell::Shell* shell) {
  auto notices = std::make_shared<chat::State>();
  // A plain pointer that is not owned: the shell must outlive its use through the chat state. It
  // is null when wire_areas makes the chat state itself.
  notices->shell = shell;
  notices->asks = std::make_shared<ChatAnswers>();
  auto events = std::make_shared<chat::Events>();
  // The event only says that a push is due; what to send is worked out from the state.
  events->subscribe<chat::PhonePushDue>([](AppState& s, const chat::PhonePushDue&) { rooms::push_to_phone(s); });
  notices->events = std::move(events);
  return notices;
}

void wire_areas(AppState& state, std::shared_ptr<chat::State> notices) {
  // A caller without a chat state still gets complete wiring, since the handlers below dereference
  // notices unchecked. The one made here has no shell.
  if (!notices) notices = make_chat_state(nullptr);
  auto seams = std::make_shared<runner::Seams>();
  // The seams are filled completely before they are stored on the state, so nobody can find them
  // there without a turn runner or the Codex answers.
  seams->turn_runner = runner::member_worker;
  runner::keep_codex_servers(*seams);
  seams->codex_asks = std::make_shared<CodexAnswers>();
  facts_of(state).runner_seams = std::move(seams);
  facts_of(state).runner_asks = std::make_shared<RunnerAnswers>(weak_of(state));
  auto runner_events = std::make_shared<runner::Events>();
  // Subscribed before the object is moved into the state; after the move runner_events is null and
  // could not be dereferenced.
  subscribe_to_runner(*runner_events, notices);
  facts_of(state).runner_events = std::move(runner_events);

  facts_of(state).board_asks = std::make_shared<BoardAnswers>();
  auto board_events = std::make_shared<board::Events>();
  // A finished task leads to its pull request through this event, so the board needs no direct
  // call into git.
  board_events->subscribe<board::TaskFinished>(
      [](AppState& s, const board::TaskFinished& e) { git::open_task_pr(s, e.team, e.member, e.task); });
  facts_of(state).board_events = std::move(board_events);

  state.asks = std::make_shared<AppAnswers>();
  subscribe_to_app(state.events, notices);

  // The account answers the session the other cloud areas read, and they follow its sign-ins.
  account::install_session(state);
  // Must stay after install_session, as must the rooms' call below: both follow the session
  // installed there.
  space::follow_session(state);
  rooms::follow_session(state);
}

}  // namespace molvane::desk
