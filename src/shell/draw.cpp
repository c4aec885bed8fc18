/*
 * Checks a page's request for a picture, then lays the document out in a script-free web view
 * inside an offscreen GTK window. One heap object per drawing is shared by the view's signals, the
 * timer and the snapshot callback. The end of the load starts the snapshot; the snapshot, an early
 * load failure or the timer leads to the one answer, which tears the window down and calls back.
 * If a snapshot is still out at that moment, its callback frees the object.
 */
#include "shell/draw.hpp"

#include <cairo.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace molvane::shell {

namespace {

constexpr int max_side = 4096;
// A screen whose pictures never arrive still gets its answer in time for the look's own limit.
constexpr guint draw_limit_ms = 20000;

struct Drawing {
  std::function<void(Result<std::string>)> done;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  guint timer = 0;
  bool committed = false;
  bool answered = false;
  // WebKit holds the drawing's pointer for the snapshot callback while this is set, so the object
  // has to outlive its own answer until then.
  bool snapshot_pending = false;
};

// Disconnects the handlers first, so no late signal arrives with a pointer to a deleted drawing.
// Unless a snapshot is out this deletes `d`, so a caller must not touch it afterwards.
void release(Drawing* d) {
  if (d->window) {
    g_signal_handlers_disconnect_matched(d->view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, d);
    GtkWidget* window = d->window;
    d->window = nullptr;
    // Not from inside the view's own signal: the view goes once the loop is back.
    g_idle_add(
        [](gpointer w) -> gboolean {
          gtk_widget_destroy(GTK_WIDGET(w));
          return G_SOURCE_REMOVE;
        },
        window);
  }
  if (!d->snapshot_pending) delete d;
}

void answer(Drawing* d, Result<std::string> picture) {
  if (d->answered) return;
  d->answered = true;
  if (d->timer) g_source_remove(d->timer);
  d->timer = 0;
  // Taken out before release, which may delete the drawing; the callback then runs with nothing of
  // `d` left in use.
  auto done = std::move(d->done);
  release(d);
  done(std::move(picture));
}

// cairo hands the PNG over in pieces, so each call appends to the string behind `out`.
cairo_status_t append_bytes(void* out, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* d = static_cast<Drawing*>(data);
  d->snapshot_pending = false;
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // The answer has gone out already, for example from the timer, and release left the object for
  // this callback: the late picture or error is dropped and the drawing freed.
  if (d->answered) {
    if (surface) cairo_surface_destroy(surface);
    if (error) g_error_free(error);
    delete d;
    return;
  }
  if (!surface) {
    std::string why = error ? error->message : "no picture";
    if (error) g_error_free(error);
    return answer(d, fail(why));
  }
  std::string png;
  cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_bytes, &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return answer(d, fail(cairo_status_to_string(status)));
  answer(d, base64_encode(png));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* d = static_cast<Drawing*>(data);
  // From here on a load failure no longer ends the drawing and navigation is refused.
  if (event == WEBKIT_LOAD_COMMITTED) d->committed = true;
  if (event != WEBKIT_LOAD_FINISHED || d->answered || d->snapshot_pending) return;
  d->snapshot_pending = true;
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot,
                               d);
}

void on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* d = static_cast<Drawing*>(data);
  // A stopped load (a link the screen tried) is not the document failing.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return;
  // Once the document has been committed there is something to draw, so a later failure is left to
  // the snapshot or the timer.
  if (!d->committed) answer(d, fail(error ? error->message : "the screen did not load"));
}

// The document itself loads; after that nothing navigates: no links, no refresh, no new windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* d = static_cast<Drawing*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && d->committed)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

}  // namespace

// A missing or wrongly typed field reads as empty text or 0, so a width sent as 800.5 or as the
// text "800" becomes 0 and fails the range check.
Result<DrawRequest> read_draw_request(const Json& value) {
  if (!value.is_object()) return fail("no screen to draw");
  DrawRequest r;
  auto text = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto number = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_number_integer() ? it->get<int64_t>() : int64_t{0};
  };
  r.html = text("html");
  r.base = text("base");
  int64_t width = number("width"), height = number("height");
  // Compared as 64-bit numbers before the casts: 4294967297 would narrow to 1 and pass if it were
  // cast first.
  if (width < 1 || height < 1 || width > max_side || height > max_side) return fail("the size can't be drawn");
  r.width = static_cast<int>(width);
  r.height = static_cast<int>(height);
  // Relative addresses reach the project's files through the bridge, and nothing else.
  if (!starts_with(r.base, "http://127.0.0.1:")) r.base.clear();
  return r;
}

void draw_document(WebKitWebContext* context, DrawRequest request, std::function<void(Result<std::string>)> done) {
  auto* d = new Drawing{std::move(done)};
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  d->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  // The view holds its own reference to the settings by now.
  g_object_unref(settings);
  g_signal_connect(d->view, "load-changed", G_CALLBACK(on_load_changed), d);
  g_signal_connect(d->view, "load-failed", G_CALLBACK(on_load_failed), d);
  g_signal_connect(d->view, "decide-policy", G_CALLBACK(on_decide_policy), d);
  g_signal_connect(d->view, "context-menu", G_CALLBACK(on_context_menu), d);

  d->window = gtk_offscreen_window_new();
  gtk_widget_set_size_request(GTK_WIDGET(d->view), request.width, request.height);
  gtk_window_set_default_size(GTK_WINDOW(d->window), request.width, request.height);
  gtk_container_add(GTK_CONTAINER(d->window), GTK_WIDGET(d->view));
  gtk_widget_show_all(d->window);

  d->timer = g_timeout_add(
      draw_limit_ms,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<Drawing*>(data);
        // Returning G_SOURCE_REMOVE ends this source, so its id is cleared to keep `answer` from
        // removing it a second time.
        d->timer = 0;
        answer(d, fail("the screen took too long to draw"));
        return G_SOURCE_REMOVE;
      },
      d);
  // Loading comes last, when the handlers, the size and the time limit are in place.
  webkit_web_view_load_html(d->view, request.html.c_str(), request.base.empty() ? nullptr : request.base.c_str());
}

}  // namespace molvane::shell
