#pragma once
// The quick bar (summoned by a system-wide shortcut) and the status dot: two small windows that
// serve the owner while other programs have the focus, and the page's seven commands behind them.
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/shell.hpp"
#include "webui/context.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::desktop {

using app::AppState;

inline constexpr std::string_view default_summon_keys = "Alt+Shift+Space";

// The owner's summon keys, trimmed; the default when that leaves nothing.
std::string effective_summon_keys(AppState& state);

// The keys as the shell's accelerator ("Alt+Shift+Space" → "<Alt><Shift>space"); the parse error
// of the owner's syntax otherwise.
Result<std::string> summon_accelerator(std::string_view keys);

// Unregisters every shortcut, then registers `keys` (none for "off" in any letter case). The error
// is the parser's or the shell's text.
Result<void> register_summon(shell::Shell& shell, std::string_view keys);

// The windows as they are made.
webui::WindowDef quick_window();
webui::WindowDef dot_window(const std::optional<config::ScreenPoint>& at);

// Toggles the quick bar: hidden when it is shown and focused, else made when needed, centred,
// shown, focused, and "summon-shown" sent.
void show_quick(shell::Shell& shell);
void hide_quick(shell::Shell& shell);
// Shows the dot, making it at `dot_at` (else 24, 120) when it does not exist.
void open_dot(shell::Shell& shell, AppState& state);

// The body of the global-shortcut service's handler.
void on_global_shortcut(shell::Shell& shell, shell::KeyState key_state);

// The start-up step: the shortcut and the dot, unless this is a headless run or a test copy without
// MOLVANE_SUMMON. A shortcut that can't be had is said on standard error as "summon: …".
void start_summon(shell::Shell& shell, AppState& state);

// {teams, working, need, keys, dot}.
Json summon_state(AppState& state);

// The rows of summon_state, summon_hide, summon_quick, summon_open, set_summon_keys, set_dot and
// dot_placed, working on `shell` (which must outlive every call).
std::vector<app::CommandRow> summon_command_rows(shell::Shell& shell);

}  // namespace molvane::desktop
