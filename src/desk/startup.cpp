#include "desk/startup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "account/backup.hpp"
#include "app/commands.hpp"
#include "app/state.hpp"
#include "board/best.hpp"
#include "board/commands.hpp"
#include "board/handout.hpp"
#include "bridge/listener.hpp"
#include "browser/browser.hpp"
#include "chat/chatin.hpp"
#include "coord/ask.hpp"
#include "coord/checks.hpp"
#include "coord/goal.hpp"
#include "coord/handover.hpp"
#include "coord/handover_pause.hpp"
#include "coord/look.hpp"
#include "coord/routines.hpp"
#include "coord/waits.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/guarded.hpp"
#include "core/text.hpp"
#include "db/commands.hpp"
#include "desk/bridge_tools.hpp"
#include "desk/commands.hpp"
#include "desk/selftest.hpp"
#include "desk/signals.hpp"
#include "desk/snapshot.hpp"
#include "desk/wiring.hpp"
#include "desktop/awake.hpp"
#include "desktop/context.hpp"
#include "desktop/menu.hpp"
#include "desktop/summon.hpp"
#include "desktop/sysstats.hpp"
#include "desktop/winstate.hpp"
#include "files/commands.hpp"
#include "files/merge.hpp"
#include "files/preview.hpp"
#include "files/project.hpp"
#include "files/project_doc.hpp"
#include "files/sync.hpp"
#include "frame/children.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "frame/runmode.hpp"
#include "git/events.hpp"
#include "git/pr.hpp"
#include "git/restore.hpp"
#include "memory/knowledge.hpp"
#include "memory/owner.hpp"
#include "memory/search.hpp"
#include "memory/skills.hpp"
#include "providers/acpreg.hpp"
#include "providers/auth.hpp"
#include "providers/install.hpp"
#include "reports/doctor.hpp"
#include "rooms/progress.hpp"
#include "rooms/remote.hpp"
#include "rooms/team.hpp"
#include "runner/approvals.hpp"
#include "runner/codex.hpp"
#include "runner/commands.hpp"
#include "runner/economy.hpp"
#include "runner/fork.hpp"
#include "runner/instructions.hpp"
#include "runner/limits.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/send.hpp"
#include "runner/slim.hpp"
#include "runner/state.hpp"
#include "runner/stop.hpp"
#include "runner/worker.hpp"
#include "shell/shell.hpp"
#include "space/bring.hpp"
#include "space/space.hpp"
#include "update/update.hpp"
#include "webui/context.hpp"

namespace molvane::desk {

using namespace app;
using namespace desktop;

namespace {

// A variable counts as set when it exists and holds valid text, an empty value included.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// How long the exit waits for the long-lived threads.
constexpr auto exit_bound = std::chrono::seconds(5);
// How long the exit waits for a merge's git, which cut off leaves MERGE_HEAD behind.
constexpr auto merge_exit_bound = std::chrono::seconds(60);

// The interface language: a saved one is applied as it is; an empty one is chosen once and saved.
void apply_saved_language(AppState& state) {
  std::string saved = facts_of(state).config.lock()->settings.lang;
  if (!saved.empty()) {
    apply_lang(resolve_lang(saved));
    return;
  }
  std::string chosen;
  {
    auto config = facts_of(state).config.lock();
    chosen = config->teams.empty() ? resolve_lang("") : "th";
  }
  facts_of(state).config.lock()->settings.lang = chosen;
  apply_lang(chosen);
  persist_config(state);
}

// The stops at exit, in their order: the members' runs, the kept Codex app servers and previews, the
// kept terminals and the terminals (only when the state was handed over), then the browser sessions.
// Of these only the members' runs exist so far: from here on pending.json stays as it is, and every
// running agent's process tree is ended so no agent outlives the desk.
void run_exit_steps(const std::shared_ptr<AppState>& state) {
  if (!state) return;
  runner::stop_all_members(*state);
  runner::stop_codex_servers(*state);
  coord::end_question_waits(*state);
  files::stop_files_at_exit(*state);
  db::stop_db_at_exit(*state);
  files::finish_merges_at_exit(*state, merge_exit_bound);
  browser::close_all_browsers(*state);
}

// The last steps once the loop has ended: the bridge stops taking calls, then every worker of the
// state is asked to stop and joined within the bound; those that did not end are named.
void stop_threads(bridge::Listener* listener, const std::shared_ptr<AppState>& state) {
  if (listener) listener->stop();
  if (!state) return;
  auto late = workers_of(*state).stop_and_join(exit_bound);
  if (late.empty()) return;
  std::string names;
  for (const auto& n : late) names += (names.empty() ? "" : ", ") + n;
  std::fprintf(stderr, "molvane: still running at exit, left to end with the process: %s\n", names.c_str());
}

// The owner's message as the self-test sends it: logged, given its lesson note, queued and woken.
void selftest_send(AppState& state, const std::string& team, const std::string& agent, const std::string& text) {
  uint64_t record = runner::append_event(state, team, agent, "user", text, Json{{"to", agent}});
  auto note = runner::correction_note(text);
  runner::Inbox inbox = runner::new_inbox(state, "you", note ? text + "\n\n" + *note : text, runner::Wake::yes);
  inbox.record = record;
  runner::post_message(state, team, agent, std::move(inbox));
}

SelftestServices selftest_services(shell::Shell& shell, std::shared_ptr<PageReports> reports) {
  auto* s = &shell;
  SelftestServices services;
  services.reports = std::move(reports);
  services.send = selftest_send;
  services.clear_limit = [](AppState& st, const std::string& provider) { runner::clear_limit(st, provider); };
  services.accounts = [](AppState& st) { return providers::provider_status(st); };
  services.has_main_window = [s] { return s->has_window("main"); };
  services.eval_in_main = [s](std::string script, std::function<void(Result<Json>)> done) {
    s->eval("main", std::move(script), std::move(done));
  };
  services.changes = [](AppState& st, const std::string& team) { return files::list_project_changes(st, team); };
  services.diff = [](AppState& st, const std::string& team, const std::string& path) {
    return files::diff_project_file(st, team, path);
  };
  services.read_file = [](AppState& st, const std::string& team, const std::string& path) {
    return files::read_project_file(st, team, path);
  };
  services.runs = [](AppState& st) { return files::preview_runs_json(st); };
  services.run_start = [](AppState& st, const std::string& team) { return files::start_preview_run(st, team); };
  services.run_log = [](AppState& st, const std::string& team) { return Json(files::preview_run_output(st, team)); };
  services.run_stop = [](AppState& st, const std::string& team) { files::stop_preview_run(st, team); };
  return services;
}

struct Desk {
  RunMode mode;  // read once, before anything else
  std::unique_ptr<shell::Shell> shell;
  Guarded<std::shared_ptr<AppState>> state;  // empty until the set-up step hands it over
  Guarded<std::shared_ptr<AppState>> made;   // from the moment it exists, for the exit's stops
  std::unique_ptr<bridge::Bridge> bridge;
  std::unique_ptr<bridge::Listener> bridge_listener;  // the agents' tools and the project files
  std::unique_ptr<bridge::Listener> listener;         // the page, in headless runs
  std::shared_ptr<PageReports> page_reports = std::make_shared<PageReports>();
  UniqueFd lock;                          // held, with the lock on app.lock, until the process ends
  std::optional<EndSignals> end_signals;  // SIGTERM, SIGINT and SIGHUP, taken before any thread
  std::shared_ptr<RestartAfterExit> restart = std::make_shared<RestartAfterExit>();
};

Result<void> setup(Desk& desk, const DesktopHooks& hooks) {
  auto& shell = *desk.shell;

  // 1. Data directory.
  auto data_dir = TRY(resolve_data_dir(shell.context().identifier, desk.mode));
  if (!data_dir.empty()) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return fail(data_dir.string() + ": " + ec.message());
  }

  // 2. Single instance.
  auto lock = TRY(lock_data_dir(data_dir));
  if (!lock) {
    (void)shell.hide("main");
    shell.skip_window_creation();
    auto* s = &shell;
    // With the loop already gone there is nothing left to end.
    shell.message_box({"Molvane", already_open_text()}, [s] { (void)s->quit(0); });
    return ok();
  }
  desk.lock = std::move(*lock);
  // What a crashed run left running goes before this run starts anything of its own.
  end_leftover_children(data_dir);
  browser::remove_leftover_picture_runs(data_dir);

  // 3. Shared state; events go to every window from the start.
  auto* s = &shell;
  LoadOptions options;
  options.emitter = [s](std::string_view name, const Json& payload) { s->emit(name, payload); };
  options.text_emitter = [s](std::string_view name, std::string_view json) { s->emit_text(name, json); };
  options.lines_emitter = [s](std::string_view name, std::string_view lines) { s->emit_text_lines(name, lines); };
  options.run_mode = desk.mode;
  auto state = TRY(load_app_state(data_dir, std::move(options)));
  *desk.made.lock() = state;
  // 4. Interface language, before anything can make a text: the workers, the menu, the documents.
  apply_saved_language(*state);
  auto notices = make_chat_state(&shell);
  add_command_rows(state->commands, command_rows(shell, desk.page_reports, notices, desk.restart));
  wire_areas(*state, notices);
  // The chat's answers and the Telegram poller; both end with the other workers at exit.
  TRY(chat::start_chat_workers(*state, notices));
  follow_menu_settings(shell, *state);
  // The members' usage counters, counted from the logs behind the start (a big log not counted
  // before takes seconds); without a thread for it they are counted here.
  if (!runner::start_usage_count(*state)) runner::load_usage(*state);
  // Nothing may replace pending.json before the messages it holds are taken up again.
  runner::hold_pending_saves(*state);
  // Once at start-up, so every project folder carries a current document before the first save.
  files::export_project_files(*state, facts_of(*state).config.copy());
  // An ending signal quits like quit_app, so the exit steps end every agent and save pending.json.
  if (desk.end_signals) {
    const EndSignals* signals = &*desk.end_signals;
    TRY(workers_of(*state).start("ending signals", [signals, s](std::stop_token stop) {
      signals->watch(stop, [s](int) { (void)s->quit(0); });
    }));
  }

  // 5. Local bridge: loopback only, on a port the system picks. A headless page has a listener of
  // its own, so neither answers the other's paths.
  desk.bridge_listener = TRY(bridge::Listener::bind_loopback());
  const auto& page = shell.context().permissions;
  std::vector<std::string> origins{page.scheme + "://" + page.host};
  if (shell.backend() == shell::Backend::headless) {
    desk.listener = TRY(bridge::Listener::bind_loopback());
    origins.push_back("http://127.0.0.1:" + std::to_string(desk.listener->port()));
    // The page's token is its own, so the address printed for the owner carries no key of the bridge.
    shell.serve_page(*desk.listener, random_hex(24));
    TRY(desk.listener->start());
  }
  desk.bridge = make_bridge(state, std::move(origins));
  desk.bridge->serve(*desk.bridge_listener);
  TRY(desk.bridge_listener->start());
  *facts_of(*state).bridge_port.lock() = desk.bridge_listener->port();

  // 6. The long-lived worker threads, in their order (the others come with their services).
  if (auto r = start_sysstats(*state); !r) return fail("worker thread: " + r.error());
  if (!facts_of(*state).run_mode.headless)
    if (auto r = start_keep_awake(*state); !r) return fail("worker thread: " + r.error());
  if (auto r = runner::start_limit_watcher(state); !r) return fail("worker thread: " + r.error());
  if (auto r = runner::start_auto_approve(state); !r) return fail("worker thread: " + r.error());
  if (auto r = providers::start_quota_refresh_loop(state); !r) return fail("worker thread: " + r.error());
  try {
    runner::start_slim_logs(state);
  } catch (const std::system_error& e) {
    return fail(std::string("worker thread: ") + e.what());
  }
  // The workers are joined before the state goes, so they hold it by address.
  AppState* st = state.get();
  if (auto r = workers_of(*state).start("waits watcher", [st](std::stop_token stop) { coord::watch_waits(*st, stop); });
      !r)
    return fail("worker thread: " + r.error());
  if (auto r = workers_of(*state).start("routines", [st](std::stop_token stop) { coord::run_routines(*st, stop); }); !r)
    return fail("worker thread: " + r.error());
  if (auto r =
          workers_of(*state).start("pull-request watcher", [st](std::stop_token stop) { git::watch_prs(*st, stop); });
      !r)
    return fail("worker thread: " + r.error());
  if (auto r = workers_of(*state).start("team doctor", [st](std::stop_token stop) { reports::run_doctor(*st, stop); });
      !r)
    return fail("worker thread: " + r.error());
  if (auto r = workers_of(*state).start("GitHub events watcher",
                                        [st](std::stop_token stop) { git::watch_github_events(*st, stop); });
      !r)
    return fail("worker thread: " + r.error());
  if (auto r = workers_of(*state).start("account job", [st](std::stop_token stop) { account::account_job(*st, stop); });
      !r)
    return fail("worker thread: " + r.error());
  if (auto r = workers_of(*state).start("space backup", [st](std::stop_token stop) { space::space_job(*st, stop); });
      !r)
    return fail("worker thread: " + r.error());
  if (auto r =
          workers_of(*state).start("team rooms", [st](std::stop_token stop) { rooms::room_sync_thread(*st, stop); });
      !r)
    return fail("worker thread: " + r.error());
  if (auto r = workers_of(*state).start("phone remote", [st](std::stop_token stop) { rooms::remote_loop(*st, stop); });
      !r)
    return fail("worker thread: " + r.error());
  if (auto r =
          workers_of(*state).start("progress pages", [st](std::stop_token stop) { rooms::progress_loop(*st, stop); });
      !r)
    return fail("worker thread: " + r.error());

  // 7. The work left from the last run (no agent of a crashed run still works on it: see 2).
  // Browsers of a crashed run may take a while to answer; nothing waits for them.
  if (auto r = workers_of(*state).start(
          "leftover browsers",
          [dir = facts_of(*state).data_dir](std::stop_token) { browser::close_leftover_browsers(dir); });
      !r)
    return fail("worker thread: " + r.error());
  files::clear_leftover_merges(*state);
  space::finish_cut_bring(*state);
  update::finish_cut_off_update(update::built_in_updater());
  // Before any member works in a folder a stopped restore left part way.
  git::finish_cut_restores(*state);
  runner::resume_pending(*state);
  // A task's start message is the desk's own and does not outlive a cut turn: it is given again.
  board::resume_unfinished_work(*state);
  // Sets of attempts a restart left half made or unjudged; git and the workspaces take a while.
  if (auto r =
          workers_of(*state).start("several ways left", [st](std::stop_token) { board::resume_several_ways(*st); });
      !r)
    return fail("worker thread: " + r.error());
  coord::load_goals(*state);

  // 8. Main window and its menu bar.
  shell.set_storage_dir(data_dir / "webview");
  show_menu(shell, *state);
  if (shell.has_window("main")) {
    if (facts_of(*state).run_mode.headless) {
      (void)shell.hide("main");
    } else {
      restore_bounds(shell, data_dir);
      if (facts_of(*state).run_mode.test_copy()) set_test_copy_title(shell);
    }
    watch_bounds(shell, data_dir, facts_of(*state).clock);
  }

  // 9. Test hooks.
  if (auto r = start_selftest_hooks(*state, selftest_services(shell, desk.page_reports)); !r)
    return fail("worker thread: " + r.error());

  // 10. Summon shortcut and status dot.
  start_summon(shell, *state);

  // 11. Hand-over: from now on every command finds the state.
  *desk.state.lock() = state;
  if (hooks.after_setup) hooks.after_setup(shell, state);
  return ok();
}

}  // namespace

Result<fs::path> resolve_data_dir(std::string_view app_id, const RunMode& mode) {
  if (mode.data_dir) return fs::path(*mode.data_dir);
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
    return fs::path(*xdg) / std::string(app_id);
  auto home = home_dir();
  if (home.empty()) return fail("the per-user data folder is unknown: HOME is not set");
  return fs::path(home) / ".local" / "share" / std::string(app_id);
}

Result<std::optional<UniqueFd>> lock_data_dir(const fs::path& data_dir) {
  auto path = data_dir / "app.lock";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return fail(path.string() + ": " + errno_text(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(std::move(fd));
}

std::string already_open_text() {
  return tr("Molvane เปิดอยู่แล้ว (อีกหน้าต่างหนึ่งใช้ข้อมูลชุดเดียวกัน) — สลับไปที่หน้าต่างนั้นได้เลย ตัวนี้จะปิดเอง",
            "Molvane is already open (another copy uses the same data) — switch to that window. This one closes now.");
}

int run_desktop_app(int argc, char** argv) { return run_desktop_app(argc, argv, {}); }

int run_desktop_app(int argc, char** argv, DesktopHooks hooks) {
  (void)argc;
  raise_open_file_limit();
  auto desk = std::make_shared<Desk>();
  desk->mode = read_run_mode();
  if (auto signals = EndSignals::take())
    desk->end_signals.emplace(std::move(*signals));
  else
    std::fprintf(stderr, "molvane: %s\n", signals.error().c_str());
  desk->shell = shell::make_shell(webui::built_in_context(), shell::eval_access_of(desk->mode));
  auto& shell = *desk->shell;

  // Every page call goes to the dispatcher once the state is there.
  shell.set_command_handler([desk](shell::Call call) {
    auto state = desk->state.copy();
    if (!state) {
      call.reply(
          fail(tr("Molvane ยังเริ่มไม่เสร็จ ลองอีกครั้งในอีกสักครู่", "Molvane is still starting — try again in a moment.")));
      return;
    }
    dispatch_command(*state, call.cmd, std::move(call.args), std::move(call.reply));
  });
  // Quick: neither a peer nor the owner is waited on. A database stop answers within its own 2 s and
  // must get through when hung statements fill the page's room for waiting calls.
  shell.set_quick_commands([desk](std::string_view cmd) {
    auto state = desk->state.copy();
    if (!state) return true;
    auto row = commands_of(*state).find(cmd);
    if (!row) return true;
    return cmd == "db_stop" || (row->row.mode != app::Mode::outside && !row->row.later);
  });
  auto* s = &shell;
  shell.set_shortcut_handler([s](std::string_view, shell::KeyState key) { on_global_shortcut(*s, key); });
  shell.on_exit([desk] { run_exit_steps(desk->state.copy()); });

  auto code = shell.run([&] { return setup(*desk, hooks); });
  if (!code) std::fprintf(stderr, "molvane: start-up failed: %s\n", code.error().c_str());
  shell.close_all();
  stop_threads(desk->listener.get(), desk->made.copy());
  std::fflush(nullptr);
  if (const std::string exe = desk->restart->executable.copy(); !exe.empty() && code) {
    // The updated executable, after the whole ordinary exit; app.lock closes on exec.
    replace_process(exe, argv);
    std::fprintf(stderr, "molvane: could not start the updated program: %s\n", std::strerror(errno));
  }
  return code ? *code : 101;
}

}  // namespace molvane::desk
