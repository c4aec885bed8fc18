#pragma once
// The desk's window shell: windows by label, each showing the embedded page, the command bridge to
// the page and events back to it, native dialogs, notifications, global shortcuts, the link opener
// and the event loop. Two back ends: GTK with a WebKitGTK view per window when a display is there,
// and a headless one (windows are records; the page is served to a browser on loopback).
//
// Unless noted, every operation is thread-safe: work that needs the event loop is handed to it.
// Window operations on a label that has no window fail with a text; callers ignore those failures.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/runmode.hpp"
#include "webui/context.hpp"

namespace molvane::bridge {
class Listener;
}

namespace molvane::shell {

enum class Backend { gtk, headless };

// The answer to one call from the page; call it exactly once, from any thread.
using Reply = std::function<void(Result<Json>)>;

// A command call from a page that the shell accepted.
struct Call {
  std::string cmd;
  Json args;           // the page's argument object
  std::string window;  // label of the calling window
  Reply reply;
};

// The one handler of every accepted call. It runs on the event-loop thread, one call after another.
using CommandHandler = std::function<void(Call call)>;

// Outer position and inner size, in logical pixels.
struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
};

// A monitor's whole rectangle (not only its work area), desktop coordinates.
struct Monitor {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

enum class WindowEventKind { moved, resized, close_requested, destroyed };
struct WindowEvent {
  WindowEventKind kind;
  Geometry geometry;
};
using WindowListener = std::function<void(const WindowEvent&)>;

struct MessageBox {
  std::string title;
  std::string text;
};

enum class KeyState { pressed, released };
using ShortcutHandler = std::function<void(std::string_view accelerator, KeyState state)>;

// Whether `eval` may run scripts in a page: only a test copy lets the desk drive its own page (the
// self-test, the page flows); elsewhere every script is refused.
enum class EvalAccess { refused, allowed };

// Allowed in a test copy (MOLVANE_DATA_DIR set to valid UTF-8 text, an empty one counts).
EvalAccess eval_access_of(const RunMode& mode);

// What one window is, as far as the shell knows (the headless back end keeps only this).
struct WindowRecord {
  webui::WindowDef def;  // def.title is the window's own title, set by set_title
  bool visible = false;
  bool focused = false;
  std::string title;  // as the title bar shows it: the page's title before the window's own
};

// The main window's menu bar, as plain data.
enum class MenuItemState { enabled, disabled };
struct MenuItem {
  std::string id;
  std::string label;
  std::string accelerator;  // GTK's syntax ("<Control><Shift>n"); empty: no keys
  MenuItemState state = MenuItemState::enabled;
};
struct MenuGroup {
  std::string label;
  std::vector<MenuItem> items;
};
// Gets the id of each enabled item the owner chose (by a click or by its keys), on the loop's thread.
using MenuHandler = std::function<void(std::string_view id)>;

struct FolderChoice {
  std::string title;  // empty: the shell's own
  std::string start;  // the folder it opens in; empty: the chooser's default
};
// The chosen folder, none when the owner cancelled, or why no chooser could be shown.
using FolderChosen = std::function<void(Result<std::optional<std::string>>)>;

// The title bar's text for a page titled `page_title` in a window titled `own`: the page's title
// without its trailing " — <product>", then " — " and the window's own title; only the window's
// own when the page's title is empty or just the product's name.
std::string window_title(std::string_view page_title, std::string_view own, std::string_view product);

class Shell {
 public:
  virtual ~Shell() = default;

  virtual Backend backend() const = 0;
  const webui::BuiltInContext& context() const { return context_; }

  // ---- the event loop (call run once, from the thread that made the shell) ----
  // Runs `setup` on the loop's thread once the loop is ready, then the loop until quit or until the
  // main window is closed; gives the exit code. A failing setup ends the loop with its error.
  virtual Result<int> run(std::function<Result<void>()> setup) = 0;
  // Asks the loop to end with `code`. False when the loop is gone (nothing was queued).
  virtual bool quit(int code) = 0;
  // Runs `fn` on the loop's thread, later. False when the loop is gone.
  virtual bool post(std::function<void()> fn) = 0;
  // Called on the loop's thread when the loop is about to end, before run returns.
  virtual void on_exit(std::function<void()> fn) = 0;
  // Last step before the process ends: lets go of windows and connections. Loop thread only.
  virtual void close_all() = 0;
  // The process is about to end (a second copy giving way): the windows of the context are never
  // made. Call from the setup step.
  virtual void skip_window_creation() = 0;

  // ---- the page ----
  virtual void set_command_handler(CommandHandler handler) = 0;
  // Which commands answer without waiting on a peer or the owner: a shell that bounds the calls
  // waiting at once keeps room for these, so hung calls never shut the page out.
  virtual void set_quick_commands(std::function<bool(std::string_view)> quick) { (void)quick; }
  // Sends the event to every window's page (and every loopback page). Events sent while a page is
  // still loading are lost, as they are for a page that has not yet listened.
  virtual void emit(std::string_view name, const Json& payload) { emit_text(name, dump_compact(payload)); }
  // The same with the payload as its compact JSON text (dump_compact of it), sent as it is.
  virtual void emit_text(std::string_view name, std::string_view payload_json) = 0;
  // Several events of one name, in order: each line of `lines` (each ends in a line feed) is one
  // payload's compact JSON text.
  virtual void emit_text_lines(std::string_view name, std::string_view lines) {
    while (!lines.empty()) {
      size_t nl = lines.find('\n');
      emit_text(name, lines.substr(0, nl));
      if (nl == std::string_view::npos) break;
      lines.remove_prefix(nl + 1);
    }
  }
  // Evaluates `script` in the page of window `label` (the loopback page that counts as "main" in a
  // headless run). `done` gets the script's value as JSON (a promise is awaited) or the error; it
  // may be called on any thread. Outside a test copy it fails at once and nothing reaches the page.
  virtual void eval(std::string_view label, std::string script, Reply done) = 0;
  // Where WebKit keeps the page's storage and cache; set before the loop shows the first window.
  virtual void set_storage_dir(const std::filesystem::path& dir) = 0;
  // Serves the page on the listener behind `token` (headless only; the GTK back end ignores it).
  virtual void serve_page(bridge::Listener& listener, std::string token) = 0;

  // ---- windows ----
  virtual bool has_window(std::string_view label) = 0;
  // Creates a window; one that exists already is left as it is.
  virtual Result<void> open_window(const webui::WindowDef& def) = 0;
  virtual Result<void> close_window(std::string_view label) = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> hide(std::string_view label) = 0;
  virtual Result<void> focus(std::string_view label) = 0;
  virtual Result<void> center(std::string_view label) = 0;
  virtual Result<void> set_size(std::string_view label, int width, int height) = 0;
  virtual Result<void> set_position(std::string_view label, int x, int y) = 0;
  virtual Result<void> set_title(std::string_view label, std::string title) = 0;
  virtual Result<void> maximize(std::string_view label) = 0;
  virtual Result<Geometry> geometry(std::string_view label) = 0;
  virtual std::optional<WindowRecord> window(std::string_view label) = 0;
  // One listener per window; a later one replaces it. Runs on the loop's thread.
  virtual void set_window_listener(std::string_view label, WindowListener listener) = 0;

  // ---- the desktop ----
  // The attached monitors in the order the display lists them; none without a display.
  virtual std::vector<Monitor> monitors() = 0;
  // Shows an information box with one OK button and returns at once; `closed` runs on the loop's
  // thread (or, with the loop gone, on the caller's) once the box is gone, however it was closed. Without a display the
  // text goes to standard error.
  virtual void message_box(MessageBox box, std::function<void()> closed) = 0;
  virtual Result<void> notify(std::string title, std::string body) = 0;
  // Whether the desktop has a service that shows notify()'s notices: org.freedesktop.Notifications
  // on the session bus, running or startable. Asks the bus daemon, never the service itself.
  virtual bool has_notice_service() = 0;
  // Asks the desktop to draw the owner to the window (its urgency hint); the headless back end records it.
  virtual Result<void> request_attention(std::string_view label) = 0;
  // Accelerators in GTK's syntax ("<Alt><Shift>space"). Every press and release of any of them goes
  // to the one shortcut handler.
  virtual void set_shortcut_handler(ShortcutHandler handler) = 0;
  virtual Result<void> register_shortcut(std::string accelerator) = 0;
  virtual void unregister_shortcuts() = 0;
  // Opens an address or a path with the system's default program (xdg-open, the target as one
  // argument). The headless back end only records it.
  virtual Result<void> open_link(std::string target) = 0;

  // ---- the application menu (the main window's menu bar) ----
  // Replaces the bar and its keys; a main window made later gets it too. Headless: only kept.
  virtual void set_menu(std::vector<MenuGroup> menu, MenuHandler handler) = 0;
  // The bar as the main window shows it now, read back from it (the kept one when headless).
  virtual std::vector<MenuGroup> menu() = 0;
  // Chooses the item as a click would; fails when no enabled item has that id.
  virtual Result<void> choose_menu_item(std::string_view id) = 0;
  // Delivers a key press (GTK's accelerator syntax) to the window as the keyboard would: the menu's
  // keys first, then the page. Fails without a display.
  virtual Result<void> press_keys(std::string_view label, std::string_view accelerator) = 0;

  // Shows the folder chooser over the main window and returns at once; `done` runs on the loop's
  // thread once the owner has closed it, or at once with the reason when none can be shown (the
  // headless back end offers none).
  virtual void choose_folder(FolderChoice choice, FolderChosen done) = 0;

 protected:
  Shell(webui::BuiltInContext context, EvalAccess eval_access)
      : context_(std::move(context)), eval_access_(eval_access) {}
  // Answers `done` with the refusal when scripts may not run here; true when it did.
  bool refuse_eval(const Reply& done) const;

  webui::BuiltInContext context_;
  const EvalAccess eval_access_;
};

// True when a graphical display is named in the environment (DISPLAY or WAYLAND_DISPLAY).
bool display_available();

// A headless shell; never fails.
std::unique_ptr<Shell> make_headless_shell(webui::BuiltInContext context, EvalAccess eval_access);
// The GTK shell; fails when GTK cannot open the display.
Result<std::unique_ptr<Shell>> make_gtk_shell(webui::BuiltInContext context, EvalAccess eval_access);
// GTK when a display is there and opens, else headless (saying so on standard error when a display
// was named but could not be opened).
std::unique_ptr<Shell> make_shell(webui::BuiltInContext context, EvalAccess eval_access);

// The text the shell answers a refused call with.
std::string not_allowed_text(std::string_view cmd);

// The script that delivers an event to a page, and the one that answers a call.
std::string event_script(std::string_view name, const Json& payload);
std::string event_script_text(std::string_view name, std::string_view payload_json);
std::string resolve_script(const Json& id, const Result<Json>& answer);

}  // namespace molvane::shell
