/*
 * Shows files in the file manager, opens them with their default program, applies the theme, and
 * builds the table through which the page's commands reach the desktop helpers. A handler reads
 * its arguments by name, and TRY hands back the first failure before the helper runs; otherwise
 * the helper's answer becomes the Json result. Revealing a file goes from a project path to a URI
 * and on to the session bus, with xdg-open as the fallback. The handlers capture nothing: what
 * lasts sits in the AppState passed in, reached through facts_of.
 */
#include "desktop/desktop.hpp"
#include "app/project.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "app/commands.hpp"
#include "app/state.hpp"
#include "browser/browser.hpp"
#include "browser/url.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "desktop/checks.hpp"
#include "desktop/context.hpp"
#include "desktop/menu.hpp"
#include "desktop/reports.hpp"
#include "desktop/sysstats.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "frame/process.hpp"
#include "shell/bus_name.hpp"

namespace molvane::desktop {

using namespace app;

namespace fs = std::filesystem;

// ---- the desktop -------------------------------------------------------------------------------

namespace {

// Takes over the error. The message is copied first because g_clear_error frees it, so the caller
// must not touch its own pointer afterwards. A null error, or one without a message, gives the
// fallback.
std::string take_error(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  g_clear_error(&error);
  return text;
}

// g_filename_to_uri accepts only absolute paths, so a relative one ends as nullopt. The reason is
// dropped here; callers choose their own fallback or error text.
std::optional<std::string> file_uri(const fs::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  g_clear_error(&error);
  if (!uri) return std::nullopt;
  std::string out(uri);
  g_free(uri);
  return out;
}

// Serves as both the bus name and the interface name in the call below.
constexpr const char* file_manager = "org.freedesktop.FileManager1";

// org.freedesktop.FileManager1.ShowItems on the session bus, sent without waiting for the answer so
// that a file manager being started never holds up the caller.
bool show_in_file_manager(const std::string& uri) {
  GError* error = nullptr;
  // This is a reference to the shared session connection. The unref at the end gives back only
  // that reference, so every path past the null check must reach it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // The result says whether the name was found, not whether the item was shown, since nobody reads
  // the reply.
  bool present = shell::bus_name_present(bus, file_manager);
  if (present) {
    // The array ends in nullptr because the ^as format reads a null-terminated list of strings.
    // The text after it is the startup id that ShowItems takes.
    const gchar* uris[] = {uri.c_str(), nullptr};
    g_dbus_connection_call(bus, file_manager, "/org/freedesktop/FileManager1", file_manager, "ShowItems",
                           g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
    // The call above is only queued. Flushing writes it out before the reference is dropped, so it
    // is not lost if the process ends soon after.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  g_object_unref(bus);
  return present;
}

}  // namespace

Result<void> reveal_in_file_manager(const fs::path& path) {
  // A path without a URI and a bus without the file manager both fall through to xdg-open. For
  // /a/b/c.txt that opens /a/b, without selecting the file.
  if (auto uri = file_uri(path); uri && show_in_file_manager(*uri)) return ok();
  return start_detached({.program = "xdg-open", .args = {path.parent_path().string()}});
}

Result<void> open_with_default_program(const fs::path& path) {
  auto uri = file_uri(path);
  if (!uri) return fail("not a local path: " + path_text(path));
  // The program opened goes without what the desk set for its window alone.
  GAppLaunchContext* launch = g_app_launch_context_new();
  // Unsetting on the launch context affects only the started program; this process keeps its own
  // environment.
  for (const auto& name : names_kept_from_children()) g_app_launch_context_unsetenv(launch, name.c_str());
  GError* error = nullptr;
  bool launched = g_app_info_launch_default_for_uri(uri->c_str(), launch, &error);
  g_object_unref(launch);
  if (!launched) return fail(take_error(error, "no program opens this file"));
  return ok();
}

Result<Json> reveal_file(AppState& state, std::string_view team, std::string_view path) {
  // A path that the project rules refuse returns here with their error, before the file test.
  fs::path target = TRY(project_write_path(state, team, path));
  std::error_code ec;
  // The error_code form does not throw, so a missing path, an unreadable one and a folder are all
  // answered as not found.
  if (!fs::is_regular_file(target, ec)) return fail(tr("ไม่พบไฟล์", "File not found"));
  TRY(reveal_in_file_manager(target));
  return Json(nullptr);
}

bool preview_up(std::string_view url) { return is_local_web_url(url) ? browser::url_answers(url) : true; }

void set_theme(AppState& state, std::string_view theme) {
  // Anything that does not fit is dropped without an error: "dark" passes, "Dark" and "dark-2"
  // change nothing.
  if (theme.empty() || theme.size() > 20) return;
  for (char c : theme)
    if (c < 'a' || c > 'z') return;
  // The lambda reports whether it changed the value, so picking the theme already in effect
  // neither saves the config nor wakes the subscribers.
  bool changed = facts_of(state).config.with([&](config::Config& c) {
    if (c.settings.theme == theme) return false;
    c.settings.theme = std::string(theme);
    return true;
  });
  if (!changed) return;
  persist_config(state);
  announce(state, SettingsChanged{});
}

bool is_test_copy(AppState& state) { return facts_of(state).run_mode.test_copy(); }

// ---- registration ------------------------------------------------------------------------------

std::vector<app::CommandRow> desktop_command_rows() {
  // A row holds the command's name, its mode, its argument names and its handler. Keep the listed
  // names in step with those the handler reads.
  return {
      {"sys_stats",
       app::Mode::immediate,
       {},
       [](AppState& state, const Args&) -> Result<Json> { return facts_of(state).sysstats.copy(); }},
      {"shortcuts",
       app::Mode::immediate,
       {},
       [](AppState& state, const Args&) -> Result<Json> { return shortcuts(state); }},
      {"set_shortcut",
       app::Mode::immediate,
       {"id", "keys"},
       [](AppState& state, const Args& a) -> Result<Json> {
         auto id = TRY(a.text("id"));
         // An absent argument must stay apart from an empty one: absent restores the default keys,
         // empty takes the keys away.
         auto keys = TRY(a.opt_text("keys"));
         return set_shortcut(state, id, keys);
       }},
      {"import_claude_mcp",
       app::Mode::immediate,
       {},
       [](AppState&, const Args&) -> Result<Json> { return import_claude_mcp(); }},
      {"check_tools",
       app::Mode::task,
       {},
       [](AppState& state, const Args&) -> Result<Json> { return check_tools(state); }},
      {"csp_report",
       app::Mode::immediate,
       {"report"},
       [](AppState& state, const Args& a) -> Result<Json> {
         auto report = TRY(a.json("report"));
         record_csp_report(state, report);
         return Json(nullptr);
       }},
      {"export_history",
       app::Mode::immediate,
       {"team"},
       [](AppState& state, const Args& a) -> Result<Json> {
         auto team = TRY(a.text("team"));
         return Json(TRY(export_history(state, team)));
       }},
      {"open_report",
       app::Mode::task,
       {"name", "html"},
       [](AppState& state, const Args& a) -> Result<Json> {
         auto name = TRY(a.text("name"));
         auto html = TRY(a.text("html"));
         return Json(TRY(open_report(state, name, html)));
       }},
      {"open_notices",
       app::Mode::task,
       {},
       [](AppState& state, const Args&) -> Result<Json> { return Json(TRY(open_notices(state))); }},
      {"sample_folder",
       app::Mode::immediate,
       {},
       [](AppState& state, const Args&) -> Result<Json> { return Json(TRY(sample_folder(state))); }},
      {"check_project_folder",
       app::Mode::immediate,
       {"path"},
       [](AppState& state, const Args& a) -> Result<Json> { return project_folder_state(state, TRY(a.text("path"))); }},
      {"make_project_folder",
       app::Mode::immediate,
       {"path"},
       [](AppState& state, const Args& a) -> Result<Json> {
         // Reading the path and making the folder can both fail here. In check_project_folder
         // above only the reading can, because there a refused folder is an answer and not an
         // error.
         return Json(TRY(make_project_folder(state, TRY(a.text("path")))));
       }},
      {"project_context",
       app::Mode::immediate,
       {"team"},
       [](AppState& state, const Args& a) -> Result<Json> {
         auto team = TRY(a.text("team"));
         return project_context(state, team);
       }},
      {"template_place",
       app::Mode::immediate,
       {"dir", "key", "files"},
       [](AppState& state, const Args& a) -> Result<Json> {
         auto dir = TRY(a.text("dir"));
         auto key = TRY(a.text("key"));
         // The reader's error returns before template_place is called, so a malformed list places
         // no files.
         auto files = TRY(a.record<std::vector<TemplateFile>>("files", template_files_from_json));
         return Json(TRY(template_place(facts_of(state).data_dir, dir, key, files)));
       }},
      {"perm_folders", app::Mode::task, {}, [](AppState&, const Args&) -> Result<Json> { return Json::array(); }},
      {"set_theme",
       app::Mode::immediate,
       {"theme"},
       [](AppState& state, const Args& a) -> Result<Json> {
         auto theme = TRY(a.text("theme"));
         set_theme(state, theme);
         return Json(nullptr);
       }},
      {"is_test_copy",
       app::Mode::immediate,
       {},
       [](AppState& state, const Args&) -> Result<Json> { return Json(is_test_copy(state)); }},
      {"reveal_file",
       app::Mode::immediate,
       {"team", "path"},
       [](AppState& state, const Args& a) -> Result<Json> {
         auto team = TRY(a.text("team"));
         auto path = TRY(a.text("path"));
         return reveal_file(state, team, path);
       }},
      {"preview_up",
       app::Mode::outside,
       {"url"},
       [](AppState&, const Args& a) -> Result<Json> {
         auto url = TRY(a.text("url"));
         return Json(preview_up(url));
       }},
      // Nothing on this desktop speaks; the page falls back to its own voice.
      {"speak",
       app::Mode::task,
       {"text", "lang"},
       [](AppState&, const Args& a) -> Result<Json> {
         // Both values are read only to check them: one that cannot be read as text ends the call
         // with an error instead of false.
         TRY(a.text("text"));
         TRY(a.text("lang"));
         return Json(false);
       }},
  };
}

}  // namespace molvane::desktop
