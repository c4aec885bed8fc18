/*
 * Runs two small windows, a bar toggled by a global shortcut and a dot that stays on screen, and
 * gives the page the commands that steer them. At start the shortcut is registered from the
 * settings and the dot is opened if it is switched on. Later a key press or a command ends in the
 * same show and hide functions, which find the windows by label and make them when they are
 * missing. Commands that change a setting write it to the shared config and then persist it. The
 * config is locked only for short reads and writes, so window calls are made without holding it.
 */
#include "desktop/summon.hpp"

#include <cmath>
#include <cstdio>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "coord/needs.hpp"
#include "core/text.hpp"
#include "desktop/menu.hpp"
#include "frame/i18n.hpp"
#include "runner/state.hpp"

namespace molvane::desktop {

using namespace app;

namespace {

// The shell finds the windows by these labels, so the definitions and every lookup must use the
// same ones.
constexpr std::string_view quick_label = "quick";
constexpr std::string_view dot_label = "dot";

void say(std::string_view what) {
  std::fprintf(stderr, "summon: %.*s\n", int(what.size()), what.data());
  std::fflush(stderr);
}

// Expects trimmed text: "OFF" matches, " off" does not.
bool is_off(std::string_view keys) { return keys.size() == 3 && ascii_lower(keys) == "off"; }

}  // namespace

// Reads the setting afresh on each call, so a change takes effect without a restart.
std::string effective_summon_keys(AppState& state) {
  std::string keys = facts_of(state).config.with([](config::Config& c) { return c.settings.summon_keys; });
  std::string trimmed = trim_unicode(keys);
  return trimmed.empty() ? std::string(default_summon_keys) : trimmed;
}

Result<std::string> summon_accelerator(std::string_view keys) { return shell_accelerator(keys); }

Result<void> register_summon(shell::Shell& shell, std::string_view keys) {
  // Runs before the keys are parsed, so "off" and a failure both end with no shortcut at all. A
  // caller that wants the old one back must register it again, as set_summon_keys does.
  shell.unregister_shortcuts();
  if (is_off(keys)) return ok();
  auto accelerator = TRY(summon_accelerator(keys));
  return shell.register_shortcut(std::move(accelerator));
}

webui::WindowDef quick_window() {
  webui::WindowDef d;
  d.label = std::string(quick_label);
  d.title = "Molvane";
  d.url = "index.html?view=quick";
  d.width = 640;
  d.height = 150;
  d.center = true;
  // Made hidden, so that show_quick can centre it before it appears.
  d.visible = false;
  d.focus = true;
  d.resizable = false;
  d.decorations = false;
  d.transparent = true;
  d.always_on_top = true;
  d.all_workspaces = true;
  d.skip_taskbar = true;
  d.shadow = true;
  return d;
}

webui::WindowDef dot_window(const std::optional<config::ScreenPoint>& at) {
  webui::WindowDef d;
  d.label = std::string(dot_label);
  d.title = "Molvane";
  d.url = "index.html?view=dot";
  d.width = 56;
  d.height = 56;
  // dot_placed stores whole numbers, so the cast loses no fraction of a point saved there.
  d.x = at ? static_cast<int>(at->x) : 24;
  d.y = at ? static_cast<int>(at->y) : 120;
  d.center = false;
  d.visible = true;
  // The dot does not ask for the focus when it is made, so typing stays in the program the owner
  // is using.
  d.focus = false;
  d.resizable = false;
  d.decorations = false;
  d.transparent = true;
  d.always_on_top = true;
  d.all_workspaces = true;
  d.skip_taskbar = true;
  d.shadow = false;
  return d;
}

void show_quick(shell::Shell& shell) {
  if (auto w = shell.window(quick_label)) {
    // A bar that is visible but lies behind another program is not hidden: it falls through and is
    // centred and focused again. A second press then hides it.
    if (w->visible && w->focused) {
      (void)shell.hide(quick_label);
      return;
    }
  } else if (auto made = shell.open_window(quick_window()); !made) {
    say(made.error());
    return;
  }
  (void)shell.center(quick_label);
  (void)shell.show(quick_label);
  (void)shell.focus(quick_label);
  // Sent for a new window and for a reused one alike, once it has been asked to show.
  shell.emit("summon-shown", nullptr);
}

void hide_quick(shell::Shell& shell) {
  // The bar is made on first use, so there may be nothing to hide yet.
  if (shell.has_window(quick_label)) (void)shell.hide(quick_label);
}

void open_dot(shell::Shell& shell, AppState& state) {
  if (shell.has_window(dot_label)) {
    (void)shell.show(dot_label);
    return;
  }
  // The point is copied out first, so the config is not held while the window is made.
  auto at = facts_of(state).config.with([](config::Config& c) { return c.settings.dot_at; });
  if (auto made = shell.open_window(dot_window(at)); !made) say(made.error());
}

void on_global_shortcut(shell::Shell& shell, shell::KeyState key_state) {
  // Releases are ignored; otherwise letting go of the keys would toggle again and hide the bar
  // just shown.
  if (key_state == shell::KeyState::pressed) show_quick(shell);
}

void start_summon(shell::Shell& shell, AppState& state) {
  const RunMode& mode = facts_of(state).run_mode;
  // A run with a named data directory counts as a test, so it does not take over the shortcut
  // unless summon is set.
  bool test_run = mode.headless || mode.data_dir_named;
  if (test_run && !mode.summon) return;
  // A shortcut that is refused is only reported, and the dot is still opened.
  if (auto r = register_summon(shell, effective_summon_keys(state)); !r) say(r.error());
  bool dot = facts_of(state).config.with([](config::Config& c) { return c.settings.dot; });
  if (dot) open_dot(shell, state);
}

Json summon_state(AppState& state) {
  Json teams = Json::array();
  Json dot;
  {
    // Teams and the dot setting are read under one lock, so they belong to the same moment. The
    // block must end before effective_summon_keys below, which takes the config again.
    auto config = facts_of(state).config.lock();
    for (const auto& t : config->teams) {
      Json agents = Json::array();
      for (const auto& a : t.agents) agents.push_back(Json{{"id", a.id}, {"name", a.name}});
      teams.push_back(Json{{"id", t.id}, {"name", t.name}, {"boss", t.boss_id}, {"agents", std::move(agents)}});
    }
    dot = config->settings.dot;
  }
  // Stays false for an empty table; one running entry is enough to make it true.
  bool working = false;
  {
    auto runs = runner::state_of(state).runs.lock();
    for (const auto& [key, run] : *runs) working = working || run.running;
  }
  // Counted after the runs' lock is released: one table after another, never two locks at once.
  const uint64_t need = coord::owner_need_count(state);
  Json out = Json::object();
  out["teams"] = std::move(teams);
  out["working"] = working;
  out["need"] = need;
  // Gives the default's text when the setting is blank, so the page shows the keys really in use.
  out["keys"] = effective_summon_keys(state);
  out["dot"] = dot;
  return out;
}

std::vector<app::CommandRow> summon_command_rows(shell::Shell& shell) {
  auto* s = &shell;
  return {
      {"summon_state",
       app::Mode::immediate,
       {},
       [](AppState& state, const Args&) -> Result<Json> { return summon_state(state); }},
      {"summon_hide",
       app::Mode::immediate,
       {},
       [s](AppState&, const Args&) -> Result<Json> {
         hide_quick(*s);
         return Json(nullptr);
       }},
      {"summon_quick",
       app::Mode::immediate,
       {},
       [s](AppState&, const Args&) -> Result<Json> {
         show_quick(*s);
         return Json(nullptr);
       }},
      {"summon_open",
       app::Mode::immediate,
       {"team"},
       [s](AppState& state, const Args& args) -> Result<Json> {
         auto team = TRY(args.opt_text("team"));
         // The bar goes away first, whether or not there is a main window to bring forward.
         hide_quick(*s);
         if (s->has_window("main")) {
           // Focusing brings a minimized window back as well.
           (void)s->show("main");
           (void)s->focus("main");
           // Without a team the main window is only brought forward and keeps what it was showing.
           if (team) emit(state, "summon-open", Json(*team));
         }
         return Json(nullptr);
       }},
      {"set_summon_keys",
       app::Mode::immediate,
       {"keys"},
       [s](AppState& state, const Args& args) -> Result<Json> {
         auto keys = TRY(args.text("keys"));
         std::string stored = trim_unicode(keys);
         // Two values on purpose: blank input is stored as "", so the setting goes on following
         // the default, while the default itself is registered and answered. "  " stores "" and
         // answers "Alt+Shift+Space".
         std::string wanted = stored.empty() ? std::string(default_summon_keys) : stored;
         // Tried before anything is stored, so keys that cannot be registered never reach the
         // config.
         if (auto r = register_summon(*s, wanted); !r) {
           // The previous shortcut works again; the setting stays as it was.
           (void)register_summon(*s, effective_summon_keys(state));
           return fail(replace_all(tr("ใช้คีย์ลัดนี้ไม่ได้ ({e})", "This shortcut cannot be used ({e})"), "{e}", r.error()));
         }
         // The lock lasts only to the end of this statement, so persist_config runs after it is
         // released.
         facts_of(state).config.lock()->settings.summon_keys = stored;
         persist_config(state);
         return Json(wanted);
       }},
      {"set_dot",
       app::Mode::immediate,
       {"on"},
       [s](AppState& state, const Args& args) -> Result<Json> {
         auto on = TRY(args.boolean("on"));
         // Saved before the window is touched: if the dot cannot be opened now, the setting stays
         // on and the next start tries again.
         facts_of(state).config.lock()->settings.dot = on;
         persist_config(state);
         if (on)
           open_dot(*s, state);
         else if (s->has_window(dot_label))
           (void)s->close_window(dot_label);
         return Json(nullptr);
       }},
      {"dot_placed",
       app::Mode::immediate,
       {"x", "y"},
       [](AppState& state, const Args& args) -> Result<Json> {
         auto x = TRY(args.number("x"));
         auto y = TRY(args.number("y"));
         // One coordinate that is not finite drops the pair, and the point saved earlier stays.
         if (std::isfinite(x) && std::isfinite(y)) {
           // std::round takes halves away from zero.
           facts_of(state).config.lock()->settings.dot_at = config::ScreenPoint{std::round(x), std::round(y)};
           persist_config(state);
         }
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::desktop
