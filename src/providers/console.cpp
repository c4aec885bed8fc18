#include "providers/console.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "app/facts.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "providers/tables.hpp"

namespace molvane::providers {

namespace fs = std::filesystem;

ScriptStep echo_step(std::string text) { return {.kind = ScriptStep::Kind::Echo, .text = std::move(text)}; }
ScriptStep run_step(std::string program, std::vector<std::string> args) {
  return {.kind = ScriptStep::Kind::Run, .program = std::move(program), .args = std::move(args)};
}
ScriptStep set_var_step(std::string name, std::string value) {
  return {.kind = ScriptStep::Kind::SetVar, .text = std::move(value), .name = std::move(name)};
}
ScriptStep line_step(std::string text) { return {.kind = ScriptStep::Kind::Line, .text = std::move(text)}; }

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

namespace {

std::string echo_line(std::string_view text) {
  std::string flat;
  for (char c : text) flat += (c == '\r' || c == '\n') ? ' ' : c;
  return "printf '%s\\n' " + shell_quote(flat);
}

}  // namespace

std::string console_script(const std::string& title, const std::vector<ScriptStep>& steps) {
  // The script is made for one run: run from its file, it removes that file as it starts (the
  // shell keeps reading what it opened).
  std::string s = "#!/bin/sh\ncase \"$0\" in */scripts/*.sh) rm -f -- \"$0\" ;; esac\nclear 2>/dev/null\n" +
                  echo_line("== Molvane: " + title + " ==") + "\necho\n";
  for (const auto& step : steps) {
    switch (step.kind) {
      case ScriptStep::Kind::Echo:
        s += echo_line(step.text);
        break;
      case ScriptStep::Kind::SetVar:
        s += step.name + "=" + shell_quote(step.text) + "; export " + step.name;
        break;
      case ScriptStep::Kind::Run:
        s += shell_quote(step.program);
        for (auto& a : step.args) s += " " + shell_quote(a);
        break;
      case ScriptStep::Kind::Line:
        s += step.text;
        break;
    }
    s += "\n";
  }
  s += "echo\n" +
       echo_line(tr("เสร็จแล้ว — Molvane ตรวจเองได้ ปิดหน้าต่างนี้ได้เลย",
                    "Done — Molvane checks by itself. You can close this window.")) +
       "\n";
  // In a terminal the window stays open at a shell, as the owner may want to look around.
  s += "[ -t 0 ] && exec \"${SHELL:-/bin/sh}\"\nexit 0\n";
  return s;
}

Result<void> run_in_console_window(app::AppState& state, const std::string& name, const std::string& title,
                                   std::vector<ScriptStep> steps) {
  fs::path dir = facts_of(state).data_dir / "scripts";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  // One script for each run, so two sign-ins at once never run each other's steps.
  fs::path script = dir / (name + "-" + random_hex(8) + ".sh");
  TRY(write_file_atomic(script, console_script(title, steps), {.mode = 0700}));
  ::chmod(script.c_str(), 0700);
  auto opened = [&](Result<void> r) {
    if (!r) fs::remove(script, ec);
    return r;
  };
  ConsoleStart start;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display && *display) || (wayland && *wayland)) {
    start.program = "x-terminal-emulator";
    start.args = {"-e", script.string()};
  } else {
    start.log = dir / (name + ".log");
    start.program = "/bin/sh";
    // The paths go in as arguments, never into the command text.
    start.args = {"-c", "exec /bin/sh \"$0\" >\"$1\" 2>&1 </dev/null", script.string(), start.log.string()};
  }
  auto opener = tables_of(state).open_console.copy();
  if (opener) return opened(opener(start));
  return opened(start_detached({.program = start.program, .args = start.args}));
}

}  // namespace molvane::providers
