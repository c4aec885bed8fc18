/*
 * Picks the back end and builds the texts shown in title bars or run as scripts in a page.
 * make_shell tries GTK when a display is named and otherwise, or when that fails, takes the
 * headless shell. The script builders test window.__molvane first, so a page that lacks it ignores
 * them.
 */
#include "shell/shell.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "core/text.hpp"
#include "frame/module.hpp"

namespace molvane::shell {

EvalAccess eval_access_of(const RunMode& mode) { return mode.test_copy() ? EvalAccess::allowed : EvalAccess::refused; }

// After true, `done` has had its one answer and the caller must not call it again.
bool Shell::refuse_eval(const Reply& done) const {
  if (eval_access_ == EvalAccess::allowed) return false;
  done(fail("scripts run in the page only in a test copy"));
  return true;
}

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as no display.
    if (v && *v) return true;
  }
  return false;
}

Result<std::unique_ptr<Shell>> make_gtk_shell(webui::BuiltInContext context, EvalAccess eval_access) {
  void* entry =
      TRY(own_module_entry("the GTK shell module", MOLVANE_GTK_MODULE, "molvane_gtk_shell", RTLD_NOW | RTLD_LOCAL));
  std::string error;
  // The cast must match the module's entry exactly, as the compiler cannot check it; null means
  // failure, with the reason in `error`.
  Shell* shell = reinterpret_cast<Shell* (*)(webui::BuiltInContext*, EvalAccess, std::string*)>(entry)(
      &context, eval_access, &error);
  if (!shell) return fail(error);
  return std::unique_ptr<Shell>(shell);
}

std::unique_ptr<Shell> make_shell(webui::BuiltInContext context, EvalAccess eval_access) {
  if (display_available()) {
    // Passes a copy, because the headless fallback below still needs the context.
    auto gtk = make_gtk_shell(context, eval_access);
    if (gtk) return std::move(*gtk);
    std::fprintf(stderr, "shell: %s; running without windows\n", gtk.error().c_str());
  }
  return make_headless_shell(std::move(context), eval_access);
}

std::string window_title(std::string_view page_title, std::string_view own, std::string_view product) {
  std::string page = trim_unicode(page_title);
  std::string suffix = std::string(" \u2014 ") + std::string(product);
  // With product "P" and own title "Main", "Notes — P" becomes "Notes — Main", and "P" alone gives
  // "Main".
  if (page.size() >= suffix.size() && page.compare(page.size() - suffix.size(), suffix.size(), suffix) == 0)
    page.resize(page.size() - suffix.size());
  if (page.empty() || page == product) return std::string(own);
  return page + " \u2014 " + std::string(own);
}

std::string not_allowed_text(std::string_view cmd) { return "Command " + std::string(cmd) + " not allowed by ACL"; }

std::string event_script(std::string_view name, const Json& payload) {
  return event_script_text(name, dump_compact(payload));
}

// The payload goes in unquoted and unchecked, so it must already be valid JSON; only the name is
// encoded here.
std::string event_script_text(std::string_view name, std::string_view payload_json) {
  std::string script = "window.__molvane&&window.__molvane.event(" + dump_compact(Json(std::string(name))) + ",";
  script += payload_json;
  script += ')';
  return script;
}

// An error travels as a JSON string after false: id 7 failing with "no" ends in
// resolve(7,false,"no").
std::string resolve_script(const Json& id, const Result<Json>& answer) {
  std::string value = answer ? dump_compact(*answer) : dump_compact(Json(answer.error()));
  return "window.__molvane&&window.__molvane.resolve(" + dump_compact(id) + "," + (answer ? "true" : "false") + "," +
         value + ")";
}

}  // namespace molvane::shell
