// The GTK back end: a GtkWindow with one WebKitWebView per label, the page served from the embedded
// table under molvane://app/, calls through the "molvane" script message handler.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <keybinder.h>
#include <libnotify/notify.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/thread_safety.hpp"
#include "frame/process.hpp"
#include "shell/bus_name.hpp"
#include "shell/draw.hpp"
#include "shell/loop_calls.hpp"
#include "shell/opener.hpp"
#include "shell/shell.hpp"

namespace molvane::shell {

namespace {

// Once the owner is at the window, its attention request is over.
gboolean clear_urgency(GtkWidget* widget, GdkEvent*, gpointer) {
  // Runs on the first focus-in after request_attention: it takes the hint down and then
  // disconnects itself, so the next request connects a fresh handler. Returning FALSE lets the
  // focus event go on to GTK's own handling.
  gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  // The match is on the function and its data together, so the nullptr here must stay the same as
  // the data given when request_attention connects the handler.
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(clear_urgency), nullptr);
  return FALSE;
}

// Once a page has loaded and had time to settle (its views fetched, its first snapshot answered), what
// the desk let go meanwhile goes back to the system instead of staying with the heap's arenas, and
// the served assets' pages are let go.
constexpr guint settle_then_trim_s = 8;

constexpr std::string_view page_origin = "molvane://app";
constexpr std::string_view page_prefix = "molvane://app/";

// The page's plug-ins, injected into our own pages' top frame only. Calls from that frame carry the
// run's key; a frame inside the page (a preview) has no script of ours and so no key.
constexpr std::string_view page_script = R"JS((() => {
  const key = "@KEY@";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.molvane;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  Object.defineProperty(handler, "postMessage", {
    value: (message) => post({ k: key, m: message }), writable: false, configurable: false });
  // The window draws a design screen as a picture: {html, base, width, height} gives base64 PNG text.
  Object.defineProperty(window, "molvaneDraw", {
    value: (request) => post({ k: key, draw: request }), writable: false, configurable: false });
  // New-window links and Ctrl/Shift clicks open in the system's browser, not in the desk.
  const schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!link) return;
    const base = document.querySelector("base[target]");
    const target = link.getAttribute("target") || (base ? base.getAttribute("target") : "") || "";
    if (target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    const href = typeof link.href === "string" ? link.href : link.href.baseVal;
    let url;
    try { url = new URL(href, document.baseURI); } catch (_) { return; }
    if (!schemes.includes(url.protocol)) return;
    e.preventDefault();
    post({ k: key, open: url.href });
  });
})();)JS";

bool is_our_page(std::string_view uri) { return starts_with(uri, page_prefix); }

// Gives "" for a missing view as well as for a view that has loaded nothing yet, so callers can
// hand the result straight to is_our_page, which then says no.
std::string uri_of(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri ? uri : "";
}

std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  return colon == std::string_view::npos ? std::string() : ascii_lower(uri.substr(0, colon));
}

bool is_local_http(std::string_view uri) {
  for (std::string_view p : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                             "https://127.0.0.1:", "https://localhost:"})
    if (starts_with(ascii_lower(uri.substr(0, p.size())), p)) return true;
  return false;
}

// Whether the session bus has, or can start, the notification service libnotify talks to.
bool notice_service_present() {
  // This is the process's shared session connection with a reference added for the caller; the
  // unref below gives back that reference and does not close the bus for others, libnotify among
  // them.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  if (!bus) return false;
  bool present = bus_name_present(bus, "org.freedesktop.Notifications");
  g_object_unref(bus);
  return present;
}

// Whether the text parses as one JavaScript expression, so its value can be awaited.
bool is_expression(JSCContext* checker, const std::string& script) {
  // The line breaks matter: in "1 + 1 // sum" the comment would otherwise swallow the closing
  // bracket. The text is only parsed, never run. "a.b()" passes, while "let a = 1", "f(); g()" and
  // an empty script fail and are run as statements by eval_now.
  std::string wrapped = "(\n" + script + "\n)";
  JSCException* exception = nullptr;
  auto r = jsc_context_check_syntax(checker, wrapped.c_str(), static_cast<gssize>(wrapped.size()),
                                    JSC_CHECK_SYNTAX_MODE_SCRIPT, nullptr, 1, &exception);
  if (exception) g_object_unref(exception);
  return r == JSC_CHECK_SYNTAX_RESULT_SUCCESS;
}

// Null stands for several cases: no value, undefined, a value JSON can't express such as a
// function, and text that does not parse. The string from WebKit is the caller's to free, whether
// or not parsing succeeds.
Json jsc_to_json(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) return nullptr;
  char* text = jsc_value_to_json(value, 0);
  if (!text) return nullptr;
  auto parsed = parse_json(text);
  g_free(text);
  return parsed ? *parsed : Json();
}

// Hands a finished script's value (or its error) to the reply waiting behind `p`, which it owns.
void answer_script(gpointer p, JSCValue* value, GError* error) {
  // Taking ownership first means the reply is freed on both ways out. eval_now allocates it with
  // new and passes it through WebKit as plain user data, so this must run exactly once for each
  // script.
  std::unique_ptr<Reply> reply(static_cast<Reply*>(p));
  if (!value) {
    std::string why = error ? error->message : "the script failed";
    if (error) g_error_free(error);
    return (*reply)(fail(why));
  }
  Json json = jsc_to_json(value);
  g_object_unref(value);
  (*reply)(std::move(json));
}

// One window under its label, which may exist before its GTK window does. The setters write their
// wish into `def`, `visible` or `maximize` first and touch the widget only if there is one;
// make_window later reads those fields, so a call made during set-up is not lost.
struct Win {
  webui::WindowDef def;
  // Tells this window from a later one with the same label. Signal data and pending answers carry
  // the number, and find() refuses them once it no longer matches.
  uint64_t serial = 0;
  bool visible = false;
  GtkWidget* window = nullptr;  // none until the window is made
  WebKitWebView* view = nullptr;
  bool loaded = false;
  std::vector<std::pair<std::string, Reply>> waiting_evals;  // until the page has loaded
  WindowListener listener;
  // The geometry at the last configure event, all zero before the first. It serves to tell a move
  // from a resize, and is what the listener gets at the end, when the destroyed window can no
  // longer be asked.
  Geometry last{};
  bool maximize = false;            // asked for before the window was made
  std::string page_title;           // the page's document.title
  GtkWidget* menubar = nullptr;     // the main window's only
  // Holds one reference of our own, made in fill_menu and given back when the menu is refilled or
  // the window is destroyed.
  GtkAccelGroup* accels = nullptr;  // the menu bar's keys
};

constexpr std::string_view main_label = "main";
// The name under which each menu item's widget carries its entry id. fill_menu attaches a copy the
// widget owns; clicks, look-ups and the reading back of the menu all go by it.
constexpr const char* item_id_key = "molvane-menu-id";

class GtkShell;

// What a signal handler gets in place of a Win pointer, since the Win may be erased while a signal
// is still on its way. The handler looks the window up again by label and serial. Each connection
// owns its own copy, deleted with the closure.
struct SignalData {
  GtkShell* shell;
  std::string label;
  uint64_t serial;
};

// Windows, menu and shortcuts belong to the loop's thread and have no lock. Other threads reach
// them in two ways: sync and its wrappers wait for a value, post hands a task over and returns.
// Only what is read or written directly from several threads, the handlers and the gathered
// events, is under a mutex.
class GtkShell final : public Shell {
 public:
  // Windows are only declared here; run makes them after the set-up. The constructing thread
  // counts as the loop's until run names the thread it is called on.
  GtkShell(webui::BuiltInContext context, EvalAccess eval_access) : Shell(std::move(context), eval_access) {
    key_ = random_hex(24);
    loop_thread_ = std::this_thread::get_id();
    for (const auto& def : context_.windows) declare(def);
  }

  // close_all acts only on the loop's thread, but once run has returned, or if it was never
  // called, on_loop is true for whichever thread destroys the shell.
  ~GtkShell() override {
    close_all();
    if (checker_) g_object_unref(checker_);
  }

  Backend backend() const override { return Backend::gtk; }

  // ---- loop ----
  Result<int> run(std::function<Result<void>()> setup) override {
    loop_thread_ = std::this_thread::get_id();
    running_ = true;
    std::optional<std::string> setup_error;
    // The set-up is posted rather than called so that it runs inside gtk_main, where gtk_main_quit
    // has a loop to end. The task refers to locals of run, which stay alive because gtk_main
    // returns before they go.
    post([&] {
      if (setup) {
        auto r = setup();
        if (!r) {
          // A failed set-up leaves setup_done_ false and makes no window; run then returns the
          // error, and the exit functions are not called.
          setup_error = r.error();
          gtk_main_quit();
          return;
        }
      }
      // Until this is set, open_window only declares. Windows the set-up opened are therefore made
      // once, by the loop below, together with those declared in the constructor.
      setup_done_ = true;
      if (!skip_windows_)
        for (auto& [label, w] : windows_) make_window(*w);
    });
    gtk_main();
    // The order counts. With gone_ up, post refuses new tasks, and only then are the calls already
    // waiting let go, so none can slip in behind them. gone_ must also be up before running_
    // falls, or sync would take the shell for one that has not started and run loop work on a
    // foreign thread.
    gone_ = true;
    calls_.end();
    running_ = false;
    if (setup_error) return fail(*setup_error);
    // In the order they were registered, on the thread that called run. The loop is over by now,
    // so anything they post is refused.
    for (auto& fn : exit_fns_) fn();
    return exit_code_.load();
  }

  bool quit(int code) override {
    // False means the loop had already ended; true means only that the request is queued. The
    // first request to run fixes the exit code: after quit(3), the quit(0) that follows the
    // closing of the main window changes nothing.
    if (gone_) return false;
    return post([this, code] {
      if (quitting_) return;
      quitting_ = true;
      exit_code_ = code;
      gtk_main_quit();
    });
  }

  bool post(std::function<void()> fn) override {
    if (gone_) return false;
    // The task lives on the heap until GLib is done with its source; the destroy function frees it
    // after the run, and also if the source is removed without running. Tasks share one priority
    // and so run in the order they were posted. Any thread may post, also before run, when tasks
    // wait for gtk_main.
    auto* task = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }

  void on_exit(std::function<void()> fn) override { exit_fns_.push_back(std::move(fn)); }

  void close_all() override {
    // Off the loop's thread this does nothing at all, as GTK widgets may be touched only there.
    if (!on_loop()) return;
    // The map is emptied before any window is destroyed. on_destroyed then finds no window and
    // returns at once, so no listener hears of it, the main window posts no quit, and nothing
    // erases from the map being walked.
    auto all = std::move(windows_);
    windows_.clear();
    for (auto& [label, w] : all)
      if (w->window) gtk_widget_destroy(w->window);
  }

  void skip_window_creation() override { skip_windows_ = true; }

  // ---- page ----
  void set_command_handler(CommandHandler handler) override {
    MutexLock g(handler_mutex_);
    handler_ = std::move(handler);
  }

  // Events gather while the loop is busy and reach each page as one script, in order.
  void emit_text(std::string_view name, std::string_view payload_json) override {
    // Only the event that finds the buffer empty posts a task; later ones ride along. Three events
    // sent before the loop gets round to it make one task and one script of three try blocks, in
    // the order they came.
    std::string script = event_script_text(name, payload_json);
    {
      MutexLock g(events_mutex_);
      bool first = pending_events_.empty();
      // Each on its own, as when they ran one by one: one handler's error keeps none of the others.
      pending_events_ += "try{";
      pending_events_ += script;
      pending_events_ += "}catch(e){console.error(e)}\n";
      if (!first) return;
    }
    bool queued = post([this] {
      std::string scripts;
      {
        MutexLock g(events_mutex_);
        // Swapped out under the lock and run outside it, so senders don't wait for the pages. The
        // buffer is empty again from here, and the next event posts a new task.
        scripts.swap(pending_events_);
      }
      // A window whose page is not loaded at this moment misses these events; unlike scripts given
      // to eval, they are not kept for it.
      for (auto& [label, w] : windows_)
        if (w->view && w->loaded) run_script(*w, scripts);
    });
    if (!queued) {
      // Left in place, the text would make every later event think a task was already on its way,
      // and the buffer would only grow.
      MutexLock g(events_mutex_);
      pending_events_.clear();
    }
  }

  void eval(std::string_view label, std::string script, Reply done) override {
    if (refuse_eval(done)) return;
    // `done` is copied into the task, not moved, because the line after the post still needs it to
    // answer when the loop has ended.
    bool queued = post([this, label = std::string(label), script = std::move(script), done]() mutable {
      auto* w = find(label);
      if (!w) return done(fail("no window " + label));
      if (!w->view || !w->loaded) {
        // Kept until the page has loaded, when on_load_changed runs them in order. If the window
        // is destroyed first, on_destroyed answers each with an error.
        w->waiting_evals.emplace_back(std::move(script), std::move(done));
        return;
      }
      eval_now(*w, script, std::move(done));
    });
    if (!queued) done(fail("the shell has ended"));
  }

  void set_storage_dir(const std::filesystem::path& dir) override { storage_dir_ = dir; }
  void serve_page(bridge::Listener&, std::string) override {}

  // ---- windows ----
  bool has_window(std::string_view label) override {
    return sync<bool>([&] { return find(label) != nullptr; }, false);
  }

  Result<void> open_window(const webui::WindowDef& def) override {
    return sync_result<void>([&]() -> Result<void> {
      // Opening a label that already exists succeeds and changes nothing: the new definition is
      // ignored and the window is not raised.
      if (find(def.label)) return ok();
      auto& w = declare(def);
      // Before the set-up is done, or with window creation skipped, the declaration is all that
      // happens.
      if (running_ && !skip_windows_ && setup_done_) make_window(w);
      return ok();
    });
  }

  Result<void> close_window(std::string_view label) override {
    return sync_result<void>([&]() -> Result<void> {
      auto* w = find(label);
      if (!w) return no_window(label);
      if (w->window) {
        // The destroy signal runs inside this call and erases the Win, so `w` must not be used
        // after it. For the main window that also posts quit(0).
        gtk_widget_destroy(w->window);  // the destroy handler forgets it
      } else {
        // A window that was never made has no destroy signal, so it is dropped here and its
        // listener gets no event.
        windows_.erase(std::string(label));
      }
      return ok();
    });
  }

  Result<void> show(std::string_view label) override {
    return with_window(label, [](Win& w) {
      w.visible = true;
      if (w.window) gtk_widget_show_all(w.window);
    });
  }
  Result<void> hide(std::string_view label) override {
    return with_window(label, [](Win& w) {
      w.visible = false;
      if (w.window) gtk_widget_hide(w.window);
    });
  }
  Result<void> focus(std::string_view label) override {
    return with_window(label, [](Win& w) {
      w.visible = true;
      if (w.window) gtk_window_present(GTK_WINDOW(w.window));
    });
  }
  Result<void> center(std::string_view label) override {
    return with_window(label, [this](Win& w) {
      // make_window lets a fixed position win over centring, so the position has to go for a
      // window that is still to be made.
      w.def.center = true;
      w.def.x.reset();
      w.def.y.reset();
      if (w.window) center_now(w);
    });
  }
  Result<void> set_size(std::string_view label, int width, int height) override {
    return with_window(label, [=](Win& w) {
      w.def.width = width;
      w.def.height = height;
      // GTK requires sizes above zero, so 0 or a negative value becomes 1 here, while `def` keeps
      // the number as given.
      if (w.window) gtk_window_resize(GTK_WINDOW(w.window), std::max(1, width), std::max(1, height));
      // A window that can't be resized follows its child's size request and not gtk_window_resize,
      // so the request has to change as well.
      if (w.view && !w.def.resizable)
        gtk_widget_set_size_request(GTK_WIDGET(w.view), std::max(1, width), std::max(1, height));
    });
  }
  Result<void> set_position(std::string_view label, int x, int y) override {
    return with_window(label, [=](Win& w) {
      w.def.x = x;
      w.def.y = y;
      w.def.center = false;
      if (w.window) gtk_window_move(GTK_WINDOW(w.window), x, y);
    });
  }
  Result<void> set_title(std::string_view label, std::string title) override {
    return with_window(label, [this, title = std::move(title)](Win& w) {
      w.def.title = title;
      show_title(w);
    });
  }

  Result<void> maximize(std::string_view label) override {
    return with_window(label, [](Win& w) {
      // A window already made is maximized at once; otherwise the wish is kept for make_window.
      if (w.window)
        gtk_window_maximize(GTK_WINDOW(w.window));
      else
        w.maximize = true;
    });
  }

  Result<Geometry> geometry(std::string_view label) override {
    return sync_result<Geometry>([&]() -> Result<Geometry> {
      auto* w = find(label);
      if (!w) return fail("no window " + std::string(label));
      // Before the window is made the answer comes from its definition, with 0 for a missing
      // coordinate and not maximized.
      if (!w->window) return Geometry{w->def.x.value_or(0), w->def.y.value_or(0), w->def.width, w->def.height, false};
      return read_geometry(*w);
    });
  }

  std::optional<WindowRecord> window(std::string_view label) override {
    return sync<std::optional<WindowRecord>>(
        [&]() -> std::optional<WindowRecord> {
          auto* w = find(label);
          if (!w) return std::nullopt;
          bool focused = w->window && gtk_window_is_active(GTK_WINDOW(w->window));
          // The title actually on the window, which show_title may have taken from the page;
          // before the window exists the definition's title stands in.
          const char* shown = w->window ? gtk_window_get_title(GTK_WINDOW(w->window)) : nullptr;
          return WindowRecord{w->def, w->visible, focused, shown ? shown : w->def.title};
        },
        std::nullopt);
  }

  void set_window_listener(std::string_view label, WindowListener listener) override {
    (void)with_window(label, [l = std::move(listener)](Win& w) mutable { w.listener = std::move(l); });
  }

  // ---- desktop ----
  std::vector<Monitor> monitors() override {
    return sync<std::vector<Monitor>>(
        [] {
          std::vector<Monitor> out;
          GdkDisplay* display = gdk_display_get_default();
          if (!display) return out;
          int n = gdk_display_get_n_monitors(display);
          for (int i = 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            if (!m) continue;
            GdkRectangle r;
            gdk_monitor_get_geometry(m, &r);
            out.push_back(Monitor{r.x, r.y, r.width, r.height});
          }
          return out;
        },
        {});
  }

  void message_box(MessageBox box, std::function<void()> closed) override {
    // Returns at once, without waiting for the owner. `closed` is copied into the task so that it
    // can still be called below if the loop has ended, in which case it runs straight away on the
    // caller's thread.
    bool queued = post([this, box = std::move(box), closed]() mutable {
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                                 GTK_BUTTONS_OK, "%s", box.text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
      gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
      struct Closed {
        GtkShell* shell;
        std::function<void()> fn;
      };
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer p) {
            // GTK sends "response" for the OK button and for closing the dialog alike, so `closed`
            // follows in both cases.
            auto* c = static_cast<Closed*>(p);
            gtk_widget_destroy(GTK_WIDGET(d));
            // On the loop's thread, once this signal is done with the dialog.
            if (c->fn) c->shell->post(std::move(c->fn));
            // A moved-from std::function may still hold something, so it is emptied outright and
            // can't be called a second time.
            c->fn = nullptr;
          }),
          new Closed{this, std::move(closed)}, [](gpointer p, GClosure*) { delete static_cast<Closed*>(p); },
          GConnectFlags(0));
      gtk_widget_show_all(dialog);
    });
    if (!queued && closed) closed();
  }

  Result<void> request_attention(std::string_view label) override {
    return with_window(label, [](Win& w) {
      // While the hint is up a handler is already connected; leaving here keeps repeated requests
      // from stacking up more of them.
      if (!w.window || gtk_window_get_urgency_hint(GTK_WINDOW(w.window))) return;
      gtk_window_set_urgency_hint(GTK_WINDOW(w.window), TRUE);
      // Not every window manager clears the hint when the owner comes to the window.
      g_signal_connect(w.window, "focus-in-event", G_CALLBACK(clear_urgency), nullptr);
    });
  }
  Result<void> notify(std::string title, std::string body) override {
    // libnotify is set up at the first notice and never tried again: if that fails, each later
    // call returns the same error. The once flag also makes other threads wait for the first
    // attempt, since this method does not go through the loop.
    std::call_once(notify_once_, [&] { notify_ready_ = notify_init(context_.product_name.c_str()); });
    if (!notify_ready_) return fail("notifications are not available");
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    bool shown = notify_notification_show(n, &error);
    // Releases only our object; a notice already shown stays with the notification service.
    g_object_unref(n);
    if (!shown) {
      std::string why = error ? error->message : "the notification could not be shown";
      if (error) g_error_free(error);
      return fail(why);
    }
    return ok();
  }

  bool has_notice_service() override { return notice_service_present(); }

  void set_shortcut_handler(ShortcutHandler handler) override {
    MutexLock g(handler_mutex_);
    shortcut_handler_ = std::move(handler);
  }

  Result<void> register_shortcut(std::string accelerator) override {
    return sync_result<void>([&]() -> Result<void> {
      if (!keybinder_ready_) {
        keybinder_init();
        keybinder_ready_ = true;
      }
      // Binding the same keys twice would call the handler twice for one press, so a repeated
      // registration just succeeds.
      if (shortcuts_.contains(accelerator)) return ok();
      bool bound = keybinder_bind(
          accelerator.c_str(),
          +[](const char* keystring, void* self) {
            auto* shell = static_cast<GtkShell*>(self);
            ShortcutHandler h;
            {
              // The handler is copied under the lock and called outside it, so it may itself
              // install another handler without locking up. Only presses are reported, never
              // releases.
              MutexLock g(shell->handler_mutex_);
              h = shell->shortcut_handler_;
            }
            if (h) h(keystring, KeyState::pressed);
          },
          this);
      if (!bound) return fail("the shortcut " + accelerator + " could not be registered");
      shortcuts_.insert(accelerator);
      return ok();
    });
  }

  void unregister_shortcuts() override {
    (void)sync_result<void>([&]() -> Result<void> {
      for (const auto& s : shortcuts_) keybinder_unbind_all(s.c_str());
      shortcuts_.clear();
      return ok();
    });
  }

  Result<void> open_link(std::string target) override { return open_with_system(target); }

  // ---- menu and chooser ----
  // Never waits for the loop: a settings change on a worker only hands the new bar over.
  void set_menu(std::vector<MenuGroup> menu, MenuHandler handler) override {
    // The menu is stored even when the main window has not been made; make_window fills the bar
    // from it later. With a window present the bar is rebuilt at once.
    auto apply = [this, menu = std::move(menu), handler = std::move(handler)]() mutable {
      menu_ = std::move(menu);
      menu_handler_ = std::move(handler);
      if (auto* w = find(main_label); w && w->window) fill_menu(*w);
    };
    // This has to come before the on_loop test: once the loop has ended on_loop is true on any
    // thread, and the change would run there directly.
    if (gone_) return;
    if (on_loop())
      apply();
    else
      (void)post(std::move(apply));
  }

  std::vector<MenuGroup> menu() override {
    // Read back from the widgets and not from menu_, so the answer is what the bar really shows;
    // without a main window it is empty.
    return sync<std::vector<MenuGroup>>([this] { return read_menu(); }, {});
  }

  Result<void> choose_menu_item(std::string_view id) override {
    return sync_result<void>([&]() -> Result<void> {
      GtkWidget* item = menu_item(id);
      // Sensitivity here includes the parents, so an item inside a disabled menu counts as
      // disabled too.
      if (!item || !gtk_widget_is_sensitive(item)) return fail("no enabled menu item " + std::string(id));
      // The activate signal runs within this call, so the menu handler has returned by the time
      // the caller gets its answer.
      gtk_menu_item_activate(GTK_MENU_ITEM(item));
      return ok();
    });
  }

  Result<void> press_keys(std::string_view label, std::string_view accelerator) override {
    return sync_result<void>([&]() -> Result<void> {
      auto* w = find(label);
      if (!w || !w->window) return no_window(label);
      return send_key(*w, std::string(accelerator));
    });
  }

  void choose_folder(FolderChoice choice, FolderChosen done) override {
    bool queued = post([this, choice = std::move(choice), done]() mutable { open_chooser(choice, std::move(done)); });
    if (!queued) done(fail("the shell has ended"));
  }

  // ---- signal bodies (loop thread) ----
  void on_message(const SignalData& sd, JSCValue* value, WebKitScriptMessageReply* reply);
  void draw_for_page(const Json& request, JSCValue* value, WebKitScriptMessageReply* reply);
  gboolean on_decide_policy(const SignalData& sd, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_load_changed(const SignalData& sd, WebKitLoadEvent event);
  void on_destroyed(const SignalData& sd);
  void on_configure(const SignalData& sd);
  void on_page_geometry(const SignalData& sd, WebKitWindowProperties* props);
  void on_delete(const SignalData& sd);
  gboolean on_script_dialog(const SignalData& sd, WebKitScriptDialog* dialog);
  gboolean on_permission(const SignalData& sd, WebKitPermissionRequest* request);
  gboolean on_notification(WebKitNotification* notification);
  void on_scheme_request(WebKitURISchemeRequest* request);

  void mark_setup_done() { setup_done_ = true; }
  void on_page_title(const SignalData& sd);
  void on_menu_item(GtkWidget* item);

 private:
  // True before run and after it as well, when no loop thread exists to hand work to. Callers that
  // must tell the two apart also look at gone_.
  bool on_loop() const { return !running_ || std::this_thread::get_id() == loop_thread_; }

  // Runs `fn` on the loop's thread and waits for its value; `when_gone` once the loop has ended,
  // also when it ends while the call waits. On the loop's own thread, and before the loop runs,
  // `fn` runs at once.
  template <typename T, typename F>
  T sync(F&& fn, T when_gone) {
    // Running at once on the loop's thread is a must, not a short cut: a task posted from there
    // could not start until this call returned, and the call would wait for ever.
    if (std::this_thread::get_id() == loop_thread_ || (!running_ && !gone_)) return fn();
    std::optional<T> value;
    // The task refers to `fn` and `value` on this thread's stack, so the call may return only when
    // the task has run or can no longer run. An empty `value` afterwards means the loop ended
    // first.
    calls_.call([this](std::function<void()> task) { return post(std::move(task)); }, [&] { value.emplace(fn()); });
    if (value) return std::move(*value);
    return when_gone;
  }
  template <typename T, typename F>
  Result<T> sync_result(F&& fn) {
    // Failure to reach the loop becomes an ordinary error, so callers need not tell an ended shell
    // from a failed call.
    return sync<Result<T>>(std::forward<F>(fn), Result<T>(fail("the shell has ended")));
  }
  template <typename F>
  Result<void> with_window(std::string_view label, F&& fn) {
    return sync_result<void>([&]() -> Result<void> {
      auto* w = find(label);
      if (!w) return no_window(label);
      fn(*w);
      return ok();
    });
  }
  static Result<void> no_window(std::string_view label) { return fail("no window " + std::string(label)); }

  Win* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  // Gives nothing when the label is gone or now belongs to a newer window, so a late signal or
  // answer can't land on the wrong one.
  Win* find(const SignalData& sd) {
    auto* w = find(sd.label);
    return w && w->serial == sd.serial ? w : nullptr;
  }

  // Puts a new Win under the label in place of any earlier one; open_window therefore checks for
  // the label first. The returned reference stays good while the map changes, because the Win is
  // held by pointer, and ends when its entry is erased.
  Win& declare(const webui::WindowDef& def) {
    auto w = std::make_unique<Win>();
    w->def = def;
    w->serial = next_serial_++;
    w->visible = def.visible;
    auto& ref = *w;
    windows_[def.label] = std::move(w);
    return ref;
  }

  WebKitWebContext* web_context();
  void make_window(Win& w);
  void center_now(Win& w);
  Geometry read_geometry(Win& w);
  void run_script(Win& w, const std::string& script) {
    // No callback is given, so the script's result and any error are dropped. Both callers check
    // first that the view is there and its page loaded.
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  void eval_now(Win& w, const std::string& script, Reply done);
  void show_title(Win& w) {
    if (!w.window) return;
    std::string title = window_title(w.page_title, w.def.title, context_.product_name);
    gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
  }
  void fill_menu(Win& w);
  std::vector<MenuGroup> read_menu();
  GtkWidget* menu_item(std::string_view id);
  Result<void> send_key(Win& w, const std::string& accelerator);
  void open_chooser(const FolderChoice& choice, FolderChosen done);
  void deliver(const std::string& label, uint64_t serial, const Json& id, Result<Json> answer);
  SignalData* signal_data(const Win& w) { return new SignalData{this, w.def.label, w.serial}; }

  // Made once for each shell. make_window writes it into the page script in place of @KEY@, and
  // on_message compares it with the key that comes with each call.
  std::string key_;
  std::thread::id loop_thread_;
  // Together with gone_ this gives three phases: neither set before run, running_ while the loop
  // turns, gone_ alone afterwards. gone_ is never taken back, so a shell can be run only once.
  std::atomic<bool> running_{false};
  std::atomic<bool> gone_{false};
  LoopCalls calls_;  // other threads' calls waiting for the loop
  std::atomic<int> exit_code_{0};
  bool quitting_ = false;
  bool skip_windows_ = false;
  bool setup_done_ = false;
  std::vector<std::function<void()>> exit_fns_;
  std::map<std::string, std::unique_ptr<Win>> windows_;  // loop thread only
  uint64_t next_serial_ = 1;
  std::filesystem::path storage_dir_;
  WebKitWebContext* context_obj_ = nullptr;
  Mutex handler_mutex_;
  CommandHandler handler_ GUARDED_BY(handler_mutex_);
  Mutex events_mutex_;
  // Text in the buffer also means that a task to deliver it has been posted, which is why whoever
  // fails to post must empty it.
  std::string pending_events_ GUARDED_BY(events_mutex_);  // event scripts not yet handed to the pages
  ShortcutHandler shortcut_handler_ GUARDED_BY(handler_mutex_);
  std::set<std::string> shortcuts_;  // loop thread only
  bool keybinder_ready_ = false;     // loop thread only
  JSCContext* checker_ = nullptr;    // loop thread only: parses scripts, made at first use
  std::vector<MenuGroup> menu_;      // loop thread only
  MenuHandler menu_handler_;         // loop thread only
  std::once_flag notify_once_;
  bool notify_ready_ = false;  // set once, under notify_once_
};

void free_signal_data(gpointer data, GClosure*) { delete static_cast<SignalData*>(data); }

// The page process's memory line (see web_context): above 38 MB it gives back what it freed, above
// 128 MB its compiled code too; checked every 30 s, WebKit's own interval.
constexpr unsigned page_memory_limit_mb = 256;
// WebKit wants this share below the strict one, so the two have to be changed together.
constexpr double page_release_share = 0.15;
constexpr double page_strict_share = 0.5;

WebKitWebContext* GtkShell::web_context() {
  // Made once, with the first window, and shared by all windows and by the drawing of design
  // screens. The storage folder is read only here, so it must be set before that; a later change
  // has no effect.
  if (context_obj_) return context_obj_;
  WebKitWebsiteDataManager* data = nullptr;
  // Without a folder the pages' storage is kept in memory and ends with the process.
  if (storage_dir_.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    auto base = storage_dir_.string();
    auto cache = (storage_dir_ / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  }
  // The page's process gives back what it has freed (a full collection, its caches, its malloc heap)
  // at each of WebKit's checks once it holds more than a small page needs; the load alone leaves
  // ~6 MB of garbage that nothing collects while the page is idle. Compiled code is dropped only
  // past the strict share, and the process is never killed for its size.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, page_memory_limit_mb);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, page_release_share);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, page_strict_share);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  context_obj_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                 "memory-pressure-settings", pressure, nullptr));
  // The context has its own copy of the settings and its own reference to the data manager, so
  // ours are given back here.
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_obj_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Registered before any view exists, since the first thing a window does is load an address of
  // this scheme.
  webkit_web_context_register_uri_scheme(
      context_obj_, "molvane",
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->on_scheme_request(request); },
      this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_obj_);
  // Makes WebKit treat the scheme like https, so that features kept for secure pages work. The
  // line after lets its addresses take part in cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, "molvane");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "molvane");
  g_signal_connect(context_obj_, "initialize-notification-permissions",
                   G_CALLBACK(+[](WebKitWebContext* ctx, gpointer) {
                     // Names the desk's own page as already permitted, so that its script finds
                     // notifications granted without asking. WebKit emits this signal when it
                     // needs the starting permissions.
                     WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri("molvane://app/");
                     GList* allowed = g_list_append(nullptr, origin);
                     webkit_web_context_initialize_notification_permissions(ctx, allowed, nullptr);
                     g_list_free(allowed);
                     webkit_security_origin_unref(origin);
                   }),
                   nullptr);
  return context_obj_;
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request) {
  // Runs on the loop's thread for each file the page asks for. The address must belong to our
  // origin and the path must be in the embedded table; anything else ends as "not found".
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::optional<webui::Asset> asset;
  if (is_our_page(uri) || uri == page_origin) asset = webui::find_asset(raw_path ? raw_path : "");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes live in the executable for the life of the process.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  // Keeps WebKit from guessing another type from the bytes, so the table's type is the one that
  // counts.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The policy goes only with HTML, as it governs the document and what that loads; scripts,
  // styles and pictures need no copy.
  if (starts_with(mime, "text/html")) {
    auto csp = webui::content_security_policy(webui::PageHost::desktop);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkShell::make_window(Win& w) {
  // Makes the window a declaration describes, once: a second call returns here. Only the loop's
  // thread may call it.
  if (w.window) return;
  auto* ctx = web_context();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The key is put in before WebKit gets the script. Injection at document start means the handler
  // is wrapped before any script of the page can run, and the top-frame setting and the address
  // pattern keep it out of other documents.
  std::string script = replace_all(std::string(page_script), "@KEY@", key_);
  const char* allow[] = {"molvane://app/*", nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "molvane", nullptr);
  // Returning TRUE tells WebKit that the reply will be given, now or later, so every path of
  // on_message has to answer it.
  g_signal_connect_data(content, "script-message-with-reply-received::molvane",
                        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer p) -> gboolean {
                          auto* sd = static_cast<SignalData*>(p);
                          sd->shell->on_message(*sd, value, reply);
                          return TRUE;
                        }),
                        signal_data(w), free_signal_data, GConnectFlags(0));

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page is text and simple layout: without compositing layers the web process needs about a third
  // less memory and draws it just as well.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto& d = w.def;
  gtk_window_set_title(GTK_WINDOW(window), d.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), std::max(1, d.width), std::max(1, d.height));
  gtk_window_set_resizable(GTK_WINDOW(window), d.resizable);
  // A window that can't be resized takes its child's size request, not the default size.
  if (!d.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), std::max(1, d.width), std::max(1, d.height));
  gtk_window_set_decorated(GTK_WINDOW(window), d.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), d.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), d.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), d.skip_taskbar);
  // A definition without focus gives a window that neither takes the keyboard nor steals it when
  // it appears.
  gtk_window_set_accept_focus(GTK_WINDOW(window), d.focus);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), d.focus);
  if (d.all_workspaces) gtk_window_stick(GTK_WINDOW(window));
  // One limit is enough: the other then stays at its given value, with 0 meaning no limit in that
  // direction.
  if (d.min_width > 0 || d.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = d.min_width;
    hints.min_height = d.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (d.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    // The visual has to be set before the window is realized. On a screen that offers none with
    // alpha the window keeps its ordinary visual.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  // A fixed position wins over centring and needs both coordinates; with only one given, `center`
  // decides, and otherwise the window manager places the window.
  if (d.x && d.y)
    gtk_window_move(GTK_WINDOW(window), *d.x, *d.y);
  else if (d.center)
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (w.maximize) gtk_window_maximize(GTK_WINDOW(window));
  if (d.label == main_label) {
    // The main window's menu bar sits above its page.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    w.menubar = gtk_menu_bar_new();
    gtk_box_pack_start(GTK_BOX(box), w.menubar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show(box);
  } else {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  }

  // Allocates fresh signal data for every connection, because each closure deletes its own.
  auto connect = [&](gpointer instance, const char* signal, GCallback cb) {
    g_signal_connect_data(instance, signal, cb, signal_data(w), free_signal_data, GConnectFlags(0));
  };
  connect(view, "decide-policy",
          G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer p) -> gboolean {
            auto* sd = static_cast<SignalData*>(p);
            return sd->shell->on_decide_policy(*sd, decision, type);
          }));
  connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
            auto* sd = static_cast<SignalData*>(p);
            sd->shell->on_load_changed(*sd, event);
          }));
  connect(view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer p) -> gboolean {
            auto* sd = static_cast<SignalData*>(p);
            return sd->shell->on_script_dialog(*sd, dialog);
          }));
  connect(view, "permission-request",
          G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer p) -> gboolean {
            auto* sd = static_cast<SignalData*>(p);
            return sd->shell->on_permission(*sd, request);
          }));
  connect(view, "show-notification",
          G_CALLBACK(+[](WebKitWebView*, WebKitNotification* notification, gpointer p) -> gboolean {
            return static_cast<SignalData*>(p)->shell->on_notification(notification);
          }));
  connect(view, "web-process-terminated",
          G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
            webkit_web_view_reload(v);  // a crashed page comes back rather than leaving a blank window
          }));
  connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
            auto* sd = static_cast<SignalData*>(p);
            sd->shell->on_delete(*sd);
            return FALSE;  // closing is never refused
          }));
  connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
            auto* sd = static_cast<SignalData*>(p);
            sd->shell->on_destroyed(*sd);
          }));
  // A frameless window has no title bar to drag: its page moves it (window.moveTo), as the dot does.
  if (!d.decorations)
    connect(webkit_web_view_get_window_properties(view), "notify::geometry",
            G_CALLBACK(+[](WebKitWindowProperties* props, GParamSpec*, gpointer p) {
              auto* sd = static_cast<SignalData*>(p);
              sd->shell->on_page_geometry(*sd, props);
            }));
  connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
            auto* sd = static_cast<SignalData*>(p);
            sd->shell->on_configure(*sd);
            return FALSE;
          }));

  connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView*, GParamSpec*, gpointer p) {
            auto* sd = static_cast<SignalData*>(p);
            sd->shell->on_page_title(*sd);
          }));

  // The Win gets its window and view only here, after the signals are connected. show_title and
  // fill_menu do nothing useful without them, so they must follow.
  w.window = window;
  w.view = view;
  w.loaded = false;
  w.page_title.clear();
  show_title(w);
  if (w.menubar) {
    fill_menu(w);
    gtk_widget_show(w.menubar);
  }
  std::string uri = std::string(page_prefix) + d.url;
  webkit_web_view_load_uri(view, uri.c_str());
  // The view is shown inside its window even if the window stays hidden; the page loads in any
  // case, and events and scripts reach it before the owner sees it.
  gtk_widget_show(GTK_WIDGET(view));
  if (w.visible) gtk_widget_show_all(window);
}

void GtkShell::center_now(Win& w) {
  GdkDisplay* display = gtk_widget_get_display(w.window);
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  // An unrealized window is on no monitor yet, so the primary one is used, then the first. With no
  // monitor at all the window stays where it is.
  GdkMonitor* monitor =
      gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
  // Centres in the work area, which leaves out panels. An area of 1920 by 1040 starting at 0,40
  // and a window of 800 by 600 give x = 560 and y = 40 + 220 = 260.
  gtk_window_move(GTK_WINDOW(w.window), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

// The window must exist. Minimized and fullscreen come from the GDK window, so both stay at their
// defaults until the window has been realized.
Geometry GtkShell::read_geometry(Win& w) {
  Geometry g;
  gtk_window_get_position(GTK_WINDOW(w.window), &g.x, &g.y);
  gtk_window_get_size(GTK_WINDOW(w.window), &g.width, &g.height);
  g.maximized = gtk_window_is_maximized(GTK_WINDOW(w.window));
  if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
    GdkWindowState state = gdk_window_get_state(gdk);
    g.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
    g.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
  }
  return g;
}

void GtkShell::eval_now(Win& w, const std::string& script, Reply done) {
  // Exactly one of the two calls below takes this pointer, and its callback hands it to
  // answer_script, which frees it. The callback may come long after this method has returned.
  auto* data = new Reply(std::move(done));
  // A context apart from the page's, used only for parsing, so checking a script touches nothing
  // in the page.
  if (!checker_) checker_ = jsc_context_new();
  if (is_expression(checker_, script)) {
    // As a function's return value, so that a promise is awaited before the answer.
    std::string body = "return (\n" + script + "\n);";
    webkit_web_view_call_async_javascript_function(
        w.view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer p) {
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          answer_script(p, value, error);
        },
        data);
    return;
  }
  // Statements give the value of the last one: "let a = 1; a" answers 1. A promise is not awaited
  // on this path.
  webkit_web_view_evaluate_javascript(
      w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        answer_script(p, value, error);
      },
      data);
}

// May be called on any thread and at any later time. The script is built at once, but the window
// is looked up on the loop; if it was closed, replaced by one with the same label or is loading,
// the answer is dropped.
void GtkShell::deliver(const std::string& label, uint64_t serial, const Json& id, Result<Json> answer) {
  auto script = resolve_script(id, answer);
  post([this, label, serial, script] {
    auto* w = find(SignalData{this, label, serial});
    if (w && w->view && w->loaded) run_script(*w, script);
  });
}

void GtkShell::on_page_title(const SignalData& sd) {
  auto* w = find(sd);
  if (!w || !w->view) return;
  const char* title = webkit_web_view_get_title(w->view);
  // Copied, as the text belongs to the view. An empty title leaves the choice to window_title,
  // which also gets the definition's title and the product name.
  w->page_title = title ? title : "";
  show_title(*w);
}

void GtkShell::fill_menu(Win& w) {
  if (!w.menubar) return;
  GList* old = gtk_container_get_children(GTK_CONTAINER(w.menubar));
  // Destroying a widget takes it out of the bar, but the list being walked is a copy that stays
  // whole until it is freed.
  for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(old);
  // A new group each time, so keys the owner changed or took away stop working at once.
  if (w.accels) {
    gtk_window_remove_accel_group(GTK_WINDOW(w.window), w.accels);
    g_object_unref(w.accels);
  }
  w.accels = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w.window), w.accels);
  for (const auto& group : menu_) {
    GtkWidget* top = gtk_menu_item_new_with_label(group.label.c_str());
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), w.accels);
    for (const auto& entry : group.items) {
      GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
      g_object_set_data_full(G_OBJECT(item), item_id_key, g_strdup(entry.id.c_str()), g_free);
      guint key = 0;
      GdkModifierType mods = GdkModifierType(0);
      // Keys that can't be parsed leave `key` at 0, and the item then works by click only.
      if (!entry.accelerator.empty()) gtk_accelerator_parse(entry.accelerator.c_str(), &key, &mods);
      if (key) gtk_widget_add_accelerator(item, "activate", w.accels, key, mods, GTK_ACCEL_VISIBLE);
      gtk_widget_set_sensitive(item, entry.state == MenuItemState::enabled);
      g_signal_connect(
          item, "activate",
          G_CALLBACK(+[](GtkWidget* it, gpointer self) { static_cast<GtkShell*>(self)->on_menu_item(it); }), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(w.menubar), top);
  }
  gtk_widget_show_all(w.menubar);
}

void GtkShell::on_menu_item(GtkWidget* item) {
  // The id belongs to the item, so it is copied before the handler runs, for the same reason as
  // the handler itself.
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), item_id_key));
  if (!id || !menu_handler_) return;
  // A copy: the handler may rebuild the menu, which destroys this item.
  MenuHandler handler = menu_handler_;
  std::string chosen = id;
  handler(chosen);
}

std::vector<MenuGroup> GtkShell::read_menu() {
  std::vector<MenuGroup> out;
  auto* w = find(main_label);
  if (!w || !w->menubar) return out;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(w->menubar));
  for (GList* t = tops; t; t = t->next) {
    MenuGroup group;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(t->data));
    group.label = label ? label : "";
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
    GList* items = submenu ? gtk_container_get_children(GTK_CONTAINER(submenu)) : nullptr;
    for (GList* i = items; i; i = i->next) {
      GtkWidget* widget = GTK_WIDGET(i->data);
      MenuItem item;
      const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), item_id_key));
      item.id = id ? id : "";
      const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
      item.label = text ? text : "";
      item.state = gtk_widget_get_sensitive(widget) ? MenuItemState::enabled : MenuItemState::disabled;
      // The keys as the window's accelerator group holds them for the item.
      GList* closures = gtk_widget_list_accel_closures(widget);
      // Takes the first key that is found. An item without one has no matching closure and keeps
      // an empty accelerator.
      for (GList* c = closures; c && item.accelerator.empty(); c = c->next) {
        auto* closure = static_cast<GClosure*>(c->data);
        GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
        GtkAccelKey* key =
            group ? gtk_accel_group_find(
                        group,
                        +[](GtkAccelKey*, GClosure* found, gpointer wanted) -> gboolean { return found == wanted; },
                        closure)
                  : nullptr;
        if (key && key->accel_key) {
          // GTK writes the keys in its own spelling, so "<Control>q" may come back as
          // "<Primary>q"; compare parsed keys and not the text.
          gchar* name = gtk_accelerator_name(key->accel_key, key->accel_mods);
          item.accelerator = name;
          g_free(name);
        }
      }
      g_list_free(closures);
      group.items.push_back(std::move(item));
    }
    g_list_free(items);
    out.push_back(std::move(group));
  }
  g_list_free(tops);
  return out;
}

GtkWidget* GtkShell::menu_item(std::string_view id) {
  auto* w = find(main_label);
  if (!w || !w->menubar) return nullptr;
  GtkWidget* found = nullptr;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(w->menubar));
  for (GList* t = tops; t && !found; t = t->next) {
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
    GList* items = submenu ? gtk_container_get_children(GTK_CONTAINER(submenu)) : nullptr;
    for (GList* i = items; i && !found; i = i->next) {
      const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(i->data), item_id_key));
      // Finds disabled items as well; the caller checks whether the item can be used. The two
      // loops stop at the first match but still free their lists.
      if (item_id && id == item_id) found = GTK_WIDGET(i->data);
    }
    g_list_free(items);
  }
  g_list_free(tops);
  return found;
}

// Builds a key press by hand and passes it through GTK, so that menu keys and the page react as
// they do to the keyboard. An error comes back for unknown keys and for a window that was never
// realized.
Result<void> GtkShell::send_key(Win& w, const std::string& accelerator) {
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
  gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
  if (!key) return fail("unknown keys " + accelerator);
  GdkWindow* target = gtk_widget_get_window(w.window);
  if (!target) return fail("the window is not shown");
  GdkDisplay* display = gtk_widget_get_display(w.window);
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free releases the event's window, so the event needs a reference of its own.
  event->key.window = GDK_WINDOW(g_object_ref(target));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = key;
  event->key.state = mods;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  // GTK matches menu keys by hardware code and layout group as well as by key value, so both are
  // filled from the first keymap entry. A key missing from the layout leaves them at 0.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), key, &keys, &n) && n > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
  // Handled within this call; whatever the window's handlers do at once is done when it returns.
  // No release event follows.
  gtk_main_do_event(event);
  gdk_event_free(event);
  return ok();
}

void GtkShell::open_chooser(const FolderChoice& choice, FolderChosen done) {
  auto* w = find(main_label);
  // The main window is the parent if it exists; without it the chooser still opens, on its own.
  GtkWindow* parent = w && w->window ? GTK_WINDOW(w->window) : nullptr;
  std::string title = choice.title.empty() ? context_.product_name : choice.title;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  if (!choice.start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), choice.start.c_str());
  struct Waiting {
    FolderChosen done;
  };
  // Answered from the response, never by waiting here: the loop goes on while the owner looks.
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer p) {
        auto* waiting = static_cast<Waiting*>(p);
        std::optional<std::string> path;
        // Any other response, such as cancel or closing, leaves `path` empty, and the caller gets
        // an empty choice rather than an error.
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            path = chosen;
            g_free(chosen);
          }
        }
        if (waiting->done) {
          // Moved out and cleared before the call, so that the closure's clean-up below finds
          // nothing left to answer and the caller hears exactly once.
          FolderChosen done = std::move(waiting->done);
          waiting->done = nullptr;
          done(std::move(path));
        }
        // Gives back the reference from the chooser's creation. The chooser goes with it, its
        // closure too, and so the waiting record is deleted.
        g_object_unref(dialog);
      }),
      new Waiting{std::move(done)},
      [](gpointer p, GClosure*) {
        auto* waiting = static_cast<Waiting*>(p);
        // Gone without an answer (the desk ending): the call still gets one.
        if (waiting->done) waiting->done(std::optional<std::string>());
        delete waiting;
      },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Handles every message of a page: it checks the sender, then takes one of three kinds, a picture
// to draw, a link to open or a command. The message's own reply carries refusals and pictures; a
// command's result travels separately, by its id.
void GtkShell::on_message(const SignalData& sd, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto* w = find(sd);
  Json message = jsc_to_json(value);
  // Our page's plug-in script wraps every call as {k, m}; anything else did not come from it.
  bool keyed = message.is_object() && message.value("k", "") == key_;
  // Read from the view at this moment, not from the message, so the sender can't name its own
  // page. A window already gone gives "" and the call is refused.
  std::string page = w ? uri_of(w->view) : "";
  const auto& allowed = context_.permissions.windows;
  bool trusted =
      keyed && w && is_our_page(page) && std::find(allowed.begin(), allowed.end(), sd.label) != allowed.end();

  Json call;
  if (message.is_object() && message.contains("m"))
    call = message["m"];
  else
    call = message;
  std::optional<std::string> unreadable;
  // A command may come as JSON text or as an object. Text that does not parse keeps its reason for
  // later, as the sender has to be checked before anything is explained to it.
  if (call.is_string()) {
    auto parsed = parse_json(call.get<std::string>());
    if (!parsed) unreadable = parsed.error();
    call = parsed ? std::move(*parsed) : Json();
  }
  std::string cmd = call.is_object() ? call.value("cmd", "") : "";

  // All of these must hold to get past: the run's key, a window still known, one of our pages in
  // it, and a label on the permission list. The command's name is used only for the refusal text.
  if (!trusted) {
    auto text = not_allowed_text(cmd);
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    return;
  }
  // A call that can't be read has no id to answer by: its own message gets the reason.
  if (unreadable) {
    webkit_script_message_reply_return_error_message(reply, unreadable->c_str());
    return;
  }
  // This comes before the null answer below, because a message takes one reply and here that reply
  // is the picture.
  if (message.contains("draw")) return draw_for_page(message["draw"], value, reply);
  // For commands and links the reply only says that the message arrived. The command's result
  // follows through deliver, which runs a script in the page.
  JSCValue* nothing = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, nothing);
  g_object_unref(nothing);

  if (message.contains("open")) {
    std::string target = message["open"].is_string() ? message["open"].get<std::string>() : "";
    const auto& schemes = context_.permissions.link_schemes;
    // Schemes missing from the list are dropped without a word, and the page has had its null
    // answer already.
    if (std::find(schemes.begin(), schemes.end(), scheme_of(target)) != schemes.end()) (void)open_link(target);
    return;
  }
  if (!call.is_object() || !call.contains("id")) return;  // nothing to answer to
  Json id = call["id"];
  // Missing arguments, or ones that are not an object, become an empty object, so the handler can
  // count on an object.
  Json args = call.contains("args") && call["args"].is_object() ? call["args"] : Json::object();
  CommandHandler h;
  {
    MutexLock g(handler_mutex_);
    h = handler_;
  }
  // Holds the label and serial instead of the window, so the handler may keep it and answer from
  // any thread, even after the window has closed.
  Reply answer = [this, label = sd.label, serial = sd.serial, id](Result<Json> result) {
    deliver(label, serial, id, std::move(result));
  };
  if (!h) return answer(fail("Command " + cmd + " not found"));
  // Called on the loop's thread and outside the lock. Anything slow done here would hold up every
  // window.
  h(Call{cmd, std::move(args), sd.label, std::move(answer)});
}

// Answered later through the message's own reply, once the picture is there (or is not).
void GtkShell::draw_for_page(const Json& request, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto read = read_draw_request(request);
  if (!read) {
    webkit_script_message_reply_return_error_message(reply, read.error().c_str());
    return;
  }
  // The drawing ends after this method and the signal have returned, so the script context and the
  // reply each need a reference until then. The callback releases both, which relies on
  // draw_document calling it exactly once.
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  draw_document(web_context(), std::move(*read), [context, reply](Result<std::string> picture) {
    if (picture) {
      JSCValue* text = jsc_value_new_string(context, picture->c_str());
      webkit_script_message_reply_return_value(reply, text);
      g_object_unref(text);
    } else {
      webkit_script_message_reply_return_error_message(reply, picture.error().c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

gboolean GtkShell::on_decide_policy(const SignalData&, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // Decisions about responses are left to WebKit. The cast below holds only for the two navigation
  // kinds, so this test has to come first.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto scheme = scheme_of(uri);
  const auto& schemes = context_.permissions.link_schemes;
  bool openable = std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The desk opens no windows of its own for pages; such links belong in the system's browser.
    if (openable) (void)open_link(uri);
    // Ignored whether or not the link was opened: an address with an unlisted scheme just goes
    // nowhere.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Our page, blank and inline documents, and local previews in frames stay; every other address
  // goes to the system's browser.
  if (is_our_page(uri) || scheme == "about" || scheme == "data" || scheme == "blob" || is_local_http(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (openable) (void)open_link(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShell::on_load_changed(const SignalData& sd, WebKitLoadEvent event) {
  auto* w = find(sd);
  if (!w) return;
  // From here until the load has finished, scripts given to eval wait and events pass the window
  // by. A reload after a crash goes through the same steps.
  if (event == WEBKIT_LOAD_STARTED) w->loaded = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  w->loaded = true;
  // Every finished load starts its own one-shot timer. It holds no window, so closing the window
  // meanwhile does no harm.
  g_timeout_add_seconds(
      settle_then_trim_s,
      +[](gpointer) -> gboolean {
        ::malloc_trim(0);
        webui::release_asset_pages();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  // Taken out of the window before running, with `loaded` already true, so each script runs once
  // and newer ones no longer join the queue.
  auto waiting = std::move(w->waiting_evals);
  w->waiting_evals.clear();
  for (auto& [script, done] : waiting) eval_now(*w, script, std::move(done));
}

void GtkShell::on_delete(const SignalData& sd) {
  auto* w = find(sd);
  // The geometry is read now, while the window still exists. The listener is only told; the window
  // closes whatever it does.
  if (w && w->listener) w->listener(WindowEvent{WindowEventKind::close_requested, read_geometry(*w)});
}

void GtkShell::on_destroyed(const SignalData& sd) {
  auto* w = find(sd);
  if (!w) return;
  // Everything needed later is moved out first, because the erase below deletes the Win. The
  // listener runs after the erase, so it finds the label free and may open a new window under it.
  WindowListener listener = std::move(w->listener);
  auto waiting = std::move(w->waiting_evals);
  Geometry last = w->last;
  if (w->accels) g_object_unref(w->accels);
  windows_.erase(sd.label);
  if (listener) listener(WindowEvent{WindowEventKind::destroyed, last});
  // Scripts that were still waiting for the page are answered too, so no caller is left hanging.
  for (auto& [script, done] : waiting) done(fail("the window was closed"));
  // Closing the main window ends the desk, whatever small windows are still about.
  if (sd.label == "main") quit(0);
}

void GtkShell::on_configure(const SignalData& sd) {
  auto* w = find(sd);
  if (!w || !w->window) return;
  Geometry now = read_geometry(*w);
  Geometry before = w->last;
  // Stored even without a listener, so that one installed later compares with the true position
  // and the destroyed event has something to give.
  w->last = now;
  if (!w->listener) return;
  // An event that changes both is reported twice, first as a move and then as a resize, each with
  // the whole new geometry. One that changes neither is not reported.
  if (now.x != before.x || now.y != before.y) w->listener(WindowEvent{WindowEventKind::moved, now});
  if (now.width != before.width || now.height != before.height) w->listener(WindowEvent{WindowEventKind::resized, now});
}

void GtkShell::on_page_geometry(const SignalData& sd, WebKitWindowProperties* props) {
  auto* w = find(sd);
  if (!w || !w->window) return;
  GdkRectangle r{};
  webkit_window_properties_get_geometry(props, &r);
  // Only the position is followed; the width and height the page asks for are ignored. The signal
  // is connected for frameless windows alone.
  gtk_window_move(GTK_WINDOW(w->window), r.x, r.y);
}

gboolean GtkShell::on_script_dialog(const SignalData& sd, WebKitScriptDialog* dialog) {
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  // Prompts and before-unload questions are left to WebKit's own dialogs.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  auto* w = find(sd);
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* box = gtk_message_dialog_new(w && w->window ? GTK_WINDOW(w->window) : nullptr,
                                          GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                          webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), context_.product_name.c_str());
  // Waits in a loop of its own, as the page's script stands still until it has its answer. Posted
  // tasks still run meanwhile and may close windows, so `w` is not used after this.
  gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  // Only OK counts as yes; closing the box is the same as cancel.
  if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  return TRUE;
}

gboolean GtkShell::on_permission(const SignalData& sd, WebKitPermissionRequest* request) {
  // Requests of any other kind, such as for the camera or the place, are left to WebKit's default.
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  auto* w = find(sd);
  std::string page = w ? uri_of(w->view) : "";
  if (is_our_page(page))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

gboolean GtkShell::on_notification(WebKitNotification* notification) {
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  (void)notify(title ? title : "", body ? body : "");
  // TRUE tells WebKit the notice is dealt with, so it does not show one of its own as well. A
  // failed notice is not reported to the page.
  return TRUE;
}

}  // namespace

}  // namespace molvane::shell

// The module's one entry, found by name when the desk opens it: the shell, or null with `error` set.
extern "C" __attribute__((visibility("default"))) molvane::shell::Shell* molvane_gtk_shell(
    molvane::webui::BuiltInContext* context, molvane::shell::EvalAccess eval_access, std::string* error) {
  // The web process's JavaScript engine without its top tier (FTL): the page never runs long enough to
  // need it, and without it the window holds 4–8 MB less with no step slower (bench/window_speed.sh,
  // bench/window_memory.sh); without DFG too it held ~10 MB less, but scrolling and typing were 15–20%
  // slower. The web process inherits it from here, before GTK starts any thread; the owner's own value
  // stands. It is the window's alone: no child the desk starts gets it (a WebKit the agents test with).
  if (!std::getenv("JSC_useFTLJIT") && setenv("JSC_useFTLJIT", "false", 1) == 0)
    molvane::keep_from_children("JSC_useFTLJIT");
  // Unlike gtk_init, this returns FALSE instead of ending the process when there is no display, so
  // the caller can report the error. It must succeed before the shell is made.
  if (!gtk_init_check(nullptr, nullptr)) {
    *error = "the display could not be opened";
    return nullptr;
  }
  // The context is moved from, so the caller's copy is spent after a success; on the failure above
  // it is left untouched. The shell is made with new and handed over as a plain pointer.
  return new molvane::shell::GtkShell(std::move(*context), eval_access);
}
