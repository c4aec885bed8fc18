#pragma once
// The sign-in console: a short shell script run in a terminal window for the steps that need a
// person (a browser sign-in, a typed key), or detached with its output in a .log without a display.
#include <string>
#include <string_view>
#include <vector>

#include "app/state_fwd.hpp"
#include "core/result.hpp"

namespace molvane::providers {

struct ScriptStep {
  enum class Kind { Echo, SetVar, Run, Line };
  Kind kind = Kind::Line;
  std::string text{};               // Echo, Line; SetVar's value
  std::string name{};               // SetVar
  std::string program{};            // Run
  std::vector<std::string> args{};  // Run
};
ScriptStep echo_step(std::string text);
ScriptStep run_step(std::string program, std::vector<std::string> args);
ScriptStep set_var_step(std::string name, std::string value);
ScriptStep line_step(std::string text);

// POSIX single quoting: the text comes out as one word, with nothing in it expanded.
std::string shell_quote(std::string_view text);
// The script's text.
std::string console_script(const std::string& title, const std::vector<ScriptStep>& steps);
// Writes scripts/<name>.sh (mode 0700) in the data directory and starts it; returns once started.
Result<void> run_in_console_window(app::AppState& state, const std::string& name, const std::string& title,
                                   std::vector<ScriptStep> steps);

}  // namespace molvane::providers
