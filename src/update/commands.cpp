// update_check and update_install: the feed asked afresh each time, one install at a time, its
// progress as "update" events, the running work stopped only once the package verified.
#include <atomic>
#include <memory>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "core/version.hpp"
#include "files/preview.hpp"
#include "files/terminal.hpp"
#include "frame/i18n.hpp"
#include "runner/codex.hpp"
#include "runner/stop.hpp"
#include "update/update.hpp"

namespace molvane::update {

namespace {

using app::AppState;
using app::Args;
using app::Mode;

// The time between the "restart" event and the call of the hook, waited out on a worker thread so
// that update_install can answer its caller meanwhile.
constexpr int64_t restart_delay_ms = 800;

// One object shared by both command rows; the hooks are set before the rows exist and only read
// afterwards, so `running` is the one part that changes.
struct Updates {
  UpdateHooks hooks;
  std::atomic<bool> running{false};
};

// Fills `used` before the feed is asked, so that run_install downloads and installs with the very
// settings the check was made with. Failures come back already worded for the page.
std::expected<Check, std::string> fetch_update(AppState& state, const Updates& updates,
                                               UpdaterSettings* used = nullptr) {
  auto settings = updater_settings(facts_of(state).run_mode, updates.hooks.built_in);
  if (!settings) return std::unexpected(settings.error());
  if (used) *used = *settings;
  auto checked = check_feed(*facts_of(state).http, *settings, app_version, workers_of(state).stop_token());
  if (!checked) return std::unexpected(update_failure_text(checked.error()));
  return *checked;
}

Result<Json> update_check(AppState& state, const Updates& updates) {
  const std::string current(app_version);
  auto checked = fetch_update(state, updates);
  if (!checked) return fail(checked.error());
  if (std::holds_alternative<NoUpdate>(*checked)) return Json{{"current", current}, {"available", false}};
  if (std::holds_alternative<UpdatesOff>(*checked))
    return Json{{"current", current}, {"available", false}, {"disabled", true}};
  // The other two outcomes must have returned by now: std::get throws when the variant holds
  // something else.
  const Release& r = std::get<Release>(*checked);
  // The release's own notes stand unless the language is not Thai and the feed carries `notes_en`
  // as a non-empty string; a missing, empty or non-string value falls back to them.
  std::string notes = r.notes;
  if (not_thai())
    if (auto en = r.feed.find("notes_en"); en != r.feed.end() && en->is_string() && !en->get<std::string>().empty())
      notes = en->get<std::string>();
  return Json{{"current", current},
              {"available", true},
              {"version", r.version},
              {"notes", notes},
              {"date", r.date_ms ? Json(*r.date_ms) : Json(nullptr)}};
}

// Every member's run, the kept Codex app servers and the previews, then the kept terminals saved
// and all terminals closed.
void stop_running_work(AppState& state) {
  runner::stop_all_members(state);
  runner::stop_codex_servers(state);
  files::stop_all_preview_runs(state);
  files::save_kept_terminals(state);
  files::close_all_terminals(state);
}

// The order matters: everything that can fail without touching the running work, from the check to
// the download, comes before stop_running_work. A failure up to there leaves that work going.
Result<Json> run_install(AppState& state, Updates& updates) {
  UpdaterSettings settings;
  auto checked = fetch_update(state, updates, &settings);
  if (!checked) return fail(checked.error());
  if (!std::holds_alternative<Release>(*checked))
    return fail(tr("ใช้รุ่นล่าสุดอยู่แล้ว", "You already have the latest version"));
  const Release& release = std::get<Release>(*checked);
  // Known before anything is downloaded or stopped.
  if (auto replaceable = replaceable_executable(settings); !replaceable)
    return fail(update_failure_text(replaceable.error()));
  DownloadPacer pacer(facts_of(state).clock->monotonic_ms());
  // Both callbacks hold references to locals of this function, `pacer` among them, so they may be
  // called only while run_install is still running.
  DownloadProgress progress{
      .chunk =
          [&](uint64_t done, std::optional<uint64_t> total) {
            // A chunk that comes too soon is dropped, not queued, so the last "download" event may
            // show less than the full size.
            if (!pacer.due(facts_of(state).clock->monotonic_ms())) return;
            app::emit(state, "update",
                      Json{{"state", "download"}, {"done", done}, {"total", total ? Json(*total) : Json(nullptr)}});
          },
      .finished = [&] { app::emit(state, "update", Json{{"state", "install"}}); },
  };
  auto package = download_release(*facts_of(state).http, settings, release, progress, workers_of(state).stop_token());
  if (!package) return fail(update_failure_text(package.error()));
  stop_running_work(state);
  auto installed = install_release(settings, release, *package);
  if (!installed) return fail(update_failure_text(installed.error()));
  app::emit(state, "update", Json{{"state", "restart"}, {"version", release.version}});
  // The hook and the path are copied because the worker outlives this call and its locals.
  auto restart = updates.hooks.restart;
  const std::string exe = *installed;
  auto* clock = facts_of(state).clock.get();
  if (restart) {
    auto started = workers_of(state).start("update restart", [restart, exe, clock](std::stop_token stop) {
      // The hook runs only when the wait answers true, so a wait that does not leaves the program
      // unrestarted.
      if (clock->wait_ms(restart_delay_ms, stop)) restart(exe);
    });
    if (!started)
      std::fprintf(stderr, "molvane: the restart after the update did not start: %s\n", started.error().c_str());
  }
  return Json(release.version);
}

Result<Json> update_install(AppState& state, Updates& updates) {
  // exchange sets the flag and reads its old value in one step, so of two calls at once only one
  // sees false and goes on.
  if (updates.running.exchange(true)) return fail(tr("กำลังอัปเดตอยู่แล้ว", "An update is already in progress"));
  auto result = run_install(state, updates);
  // Once installed, the program on disk is the new one until the restart: another install would
  // keep the new files as the previous ones and lose the old program.
  if (!result) updates.running.store(false);
  return result;
}

}  // namespace

// Starts the last accepted time a second back: made at 5000, it holds 4000, so a first call at
// 5000 is due if interval_ms is at most 1000.
DownloadPacer::DownloadPacer(int64_t now_ms) : last_ms_(now_ms - 1000) {}

// A refused call leaves last_ms_ alone, so the interval counts from the last accepted call and a
// fast stream of chunks still gets through once per interval.
bool DownloadPacer::due(int64_t now_ms) {
  if (now_ms - last_ms_ < interval_ms) return false;
  last_ms_ = now_ms;
  return true;
}

// Each call makes its own Updates, kept alive by the handlers that share it, so one install at a
// time holds only among rows from the same call.
std::vector<app::CommandRow> command_rows(UpdateHooks hooks) {
  auto updates = std::make_shared<Updates>();
  updates->hooks = std::move(hooks);
  return {
      {"update_check", Mode::outside, {}, [updates](AppState& s, const Args&) { return update_check(s, *updates); }},
      {"update_install",
       Mode::outside,
       {},
       [updates](AppState& s, const Args&) { return update_install(s, *updates); }},
  };
}

}  // namespace molvane::update
