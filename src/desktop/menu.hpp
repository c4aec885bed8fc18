#pragma once
// The application menu's catalogue of 32 entries, the keys in effect for each, the accelerator
// syntax the owner's keys must follow, and the `menu` event of a clicked native item.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/result.hpp"
#include "shell/shell.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::desktop {

using app::AppState;

struct MenuEntry {
  std::string id;
  std::string label;  // in the interface language at the time of the call
  std::string menu;
  std::optional<std::string> default_keys;
};

// The catalogue, in menu order, with texts picked now.
std::vector<MenuEntry> menu_entries();

// The owner's keys for the entry (an empty text included), else its default, else "".
std::string keys_in_effect(const config::TextMap& keys, const MenuEntry& entry);

// A parsed menu accelerator: modifiers joined by "+" and exactly one key, last.
struct Accelerator {
  bool primary = false;  // CmdOrCtrl: Ctrl on this platform
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  std::string key;  // canonical key name: "A", "0", "F5", "Comma", "Backquote", "Enter", …
};

// Parses the menu-accelerator syntax: modifier names (CmdOrCtrl, CommandOrControl, Ctrl, Control,
// Alt, Option, Shift, Super, Cmd, Command, Meta) and one key, ASCII case ignored, blanks around a
// part allowed. A repeated modifier, an empty part or anything but a known key last is refused.
Result<Accelerator> parse_accelerator(std::string_view text);

// The keys as the shell's accelerator ("CmdOrCtrl+Shift+N" → "<Control><Shift>n"); the parse
// error of the owner's syntax otherwise.
Result<std::string> shell_accelerator(std::string_view keys);

// Sends the page the event `menu` with the clicked item's id.
void forward_menu_event(AppState& state, std::string_view item_id);

// The main window's menu bar: one group per menu, in catalogue order, each entry with the keys in
// effect.
std::vector<shell::MenuGroup> native_menu(const config::TextMap& keys);
// Gives the shell the menu bar: every chosen item goes to the page as `menu`; "quit" also ends the
// desk as quit_app does. `shell` must outlive the state.
void show_menu(shell::Shell& shell, AppState& state);
// Builds the bar again whenever the settings change (the language, the keys). Call before any
// thread starts.
void follow_menu_settings(shell::Shell& shell, AppState& state);

// The commands `shortcuts` and `set_shortcut`.
Json shortcuts(AppState& state);
// `keys`: none stands for an absent or null argument.
Result<Json> set_shortcut(AppState& state, std::string_view id, const std::optional<std::string>& keys);

}  // namespace molvane::desktop
