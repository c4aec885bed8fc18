#pragma once
// The application menu's catalogue of 32 entries, the keys in effect for each, the accelerator
// syntax the owner's keys must follow, and the `menu` event of a clicked native item.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/result.hpp"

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

// Sends the page the event `menu` with the clicked item's id.
void forward_menu_event(AppState& state, std::string_view item_id);

// The commands `shortcuts` and `set_shortcut`.
Json shortcuts(AppState& state);
// `keys`: none stands for an absent or null argument.
Result<Json> set_shortcut(AppState& state, std::string_view id, const std::optional<std::string>& keys);

}  // namespace molvane::desktop
