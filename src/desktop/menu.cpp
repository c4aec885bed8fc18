/*
 * Turns a fixed catalogue of commands into the native menu bar and the shortcut list, and lets the
 * owner change the keys. The config stores only the owner's overrides by entry id; keys_in_effect
 * lays them over the defaults whenever a menu or list is built. Key text passes through
 * parse_accelerator, which checks it and yields canonical key names, and shell_accelerator then
 * writes those in the shell's spelling. A changed shortcut is saved and announced as
 * SettingsChanged, and the subscription made by follow_menu_settings rebuilds the bar from it.
 */
#include "desktop/menu.hpp"

#include <array>

#include "app/state.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::desktop {

using namespace app;

namespace {

// The static form of a menu entry, holding both languages. menu_entries picks one of them at each
// call, so a language change needs no change here.
struct Row {
  // Owner overrides are stored under this id and the page receives it in the menu event, so
  // renaming one detaches the saved keys.
  std::string_view id;
  std::string_view menu_th;  // empty: the menu text is the same in every language
  std::string_view menu_en;
  std::string_view label_th;
  std::string_view label_en;
  std::string_view keys;  // empty: no default keys
};

// These two menu titles are the same in both languages, so their rows leave the Thai title empty.
constexpr std::string_view kMolvane = "Molvane";
constexpr std::string_view kTerminal = "Terminal";

// Keep the entries of one menu next to each other: native_menu opens a new group whenever the
// title changes, so a stray row would produce a second menu of the same name. The size must grow
// with the list, as extra rows do not compile and missing ones would become blank entries.
constexpr std::array<Row, 32> rows = {{
    {"check-update", "", kMolvane, "ตรวจหาอัปเดต…", "Check for Updates…", ""},
    {"settings", "", kMolvane, "ตั้งค่าโปรเจกต์…", "Project Settings…", "CmdOrCtrl+,"},
    {"account", "", kMolvane, "บัญชี Molvane…", "Molvane Account…", ""},
    {"quit", "", kMolvane, "ออกจาก Molvane", "Quit Molvane", "CmdOrCtrl+Q"},
    {"new-project", "ไฟล์", "File", "โปรเจกต์ใหม่…", "New Project…", "CmdOrCtrl+N"},
    {"new-task", "ไฟล์", "File", "งานใหม่ให้สมาชิก…", "New Task for a Member…", "CmdOrCtrl+Shift+N"},
    {"quick-open", "ไฟล์", "File", "เปิดไฟล์ด่วน…", "Quick Open…", "CmdOrCtrl+P"},
    {"save", "ไฟล์", "File", "บันทึก", "Save", "CmdOrCtrl+S"},
    {"close-tab", "ไฟล์", "File", "ปิดแท็บ", "Close Tab", "CmdOrCtrl+W"},
    {"find-in-project", "แก้ไข", "Edit", "ค้นหาทั้งโปรเจกต์", "Find in Project", "CmdOrCtrl+Shift+F"},
    {"palette", "มุมมอง", "View", "ค้นหาและคำสั่ง…", "Search and Commands…", "CmdOrCtrl+K"},
    {"toggle-side", "มุมมอง", "View", "แสดง/ซ่อนแถบไฟล์", "Toggle Side Bar", "CmdOrCtrl+B"},
    {"toggle-panel", "มุมมอง", "View", "แสดง/ซ่อนแผงด้านล่าง", "Toggle Panel", "CmdOrCtrl+J"},
    {"source-control", "มุมมอง", "View", "Source Control", "Source Control", "CmdOrCtrl+Shift+G"},
    {"themes", "มุมมอง", "View", "ธีม…", "Themes…", ""},
    {"go-home", "ไปที่", "Go", "ภาพรวมทั้งหมด", "All Projects", "CmdOrCtrl+0"},
    {"go-chat", "ไปที่", "Go", "ห้องสั่งงาน", "Command Room", "CmdOrCtrl+1"},
    {"go-orbit", "ไปที่", "Go", "แดชบอร์ด", "Dashboard", "CmdOrCtrl+2"},
    {"go-tasks", "ไปที่", "Go", "บอร์ดงาน", "Task Board", "CmdOrCtrl+3"},
    {"go-usage", "ไปที่", "Go", "การใช้งาน", "Usage", "CmdOrCtrl+4"},
    {"go-code", "ไปที่", "Go", "โค้ด", "Code", "CmdOrCtrl+5"},
    {"go-data", "ไปที่", "Go", "ข้อมูล", "Data", "CmdOrCtrl+6"},
    {"go-design", "ไปที่", "Go", "ออกแบบ", "Design", "CmdOrCtrl+7"},
    {"go-accounts", "ไปที่", "Go", "บัญชี AI & โมเดล", "AI Accounts & Models", ""},
    {"go-mcp", "ไปที่", "Go", "MCP servers", "MCP Servers", ""},
    {"terminal", "", kTerminal, "เปิด Terminal", "Show Terminal", "Ctrl+`"},
    {"run", "", kTerminal, "รันโปรเจกต์", "Run Project", "CmdOrCtrl+R"},
    {"shortcuts", "วิธีใช้", "Help", "คีย์ลัดทั้งหมด…", "Keyboard Shortcuts…", "CmdOrCtrl+/"},
    {"help-whatsnew", "วิธีใช้", "Help", "มีอะไรใหม่ในรุ่นนี้", "What's New in This Version", ""},
    {"help-report", "วิธีใช้", "Help", "รายงานปัญหา…", "Report a Problem…", ""},
    {"help-request", "วิธีใช้", "Help", "ขอฟีเจอร์…", "Request a Feature…", ""},
    {"help-site", "วิธีใช้", "Help", "เว็บไซต์ Molvane", "Molvane Website", ""},
}};

// Names are matched with ASCII case ignored.
struct Name {
  // Must be lower case, because key_name compares it with text already lowered.
  std::string_view name;
  std::string_view canonical;
};

// Several spellings may lead to one canonical name, as "esc" and "escape" do. Plus has only its
// word, since the "+" sign separates the parts. A new canonical name that the shell spells
// differently also needs a line in keysyms.
constexpr std::array<Name, 58> named_keys = {{
    {"backquote", "Backquote"},
    {"`", "Backquote"},
    {"minus", "Minus"},
    {"-", "Minus"},
    {"equal", "Equal"},
    {"=", "Equal"},
    {"plus", "Plus"},
    {"bracketleft", "BracketLeft"},
    {"[", "BracketLeft"},
    {"bracketright", "BracketRight"},
    {"]", "BracketRight"},
    {"backslash", "Backslash"},
    {"\\", "Backslash"},
    {"semicolon", "Semicolon"},
    {";", "Semicolon"},
    {"quote", "Quote"},
    {"'", "Quote"},
    {"comma", "Comma"},
    {",", "Comma"},
    {"period", "Period"},
    {".", "Period"},
    {"slash", "Slash"},
    {"/", "Slash"},
    {"space", "Space"},
    {"tab", "Tab"},
    {"enter", "Enter"},
    {"return", "Enter"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "Backspace"},
    {"delete", "Delete"},
    {"del", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "PageUp"},
    {"pagedown", "PageDown"},
    {"up", "ArrowUp"},
    {"arrowup", "ArrowUp"},
    {"down", "ArrowDown"},
    {"arrowdown", "ArrowDown"},
    {"left", "ArrowLeft"},
    {"arrowleft", "ArrowLeft"},
    {"right", "ArrowRight"},
    {"arrowright", "ArrowRight"},
    {"printscreen", "PrintScreen"},
    {"scrolllock", "ScrollLock"},
    {"pause", "Pause"},
    {"numlock", "NumLock"},
    {"capslock", "CapsLock"},
    {"contextmenu", "ContextMenu"},
    {"numpad0", "Numpad0"},
    {"numpadadd", "NumpadAdd"},
    {"numpadsubtract", "NumpadSubtract"},
    {"numpadmultiply", "NumpadMultiply"},
    {"numpaddivide", "NumpadDivide"},
    {"numpaddecimal", "NumpadDecimal"},
    {"numpadenter", "NumpadEnter"},
}};

// Tries letters and digits, function keys, web key codes and then the table, and answers the
// canonical name or nullopt. Whatever spelling comes in, later code compares only that one name.
std::optional<std::string> key_name(std::string_view part) {
  std::string lower = ascii_lower(part);
  if (lower.size() == 1) {
    char c = lower[0];
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
    if (c >= '0' && c <= '9') return std::string(1, c);
  }
  // F1 … F24
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    // Reads the digits after the "f": "f12" gives 1, then 1 * 10 + 2 = 12. At most two digits get
    // here, so n cannot overflow.
    int n = 0;
    for (size_t i = 1; i < lower.size(); ++i) {
      // Gives up without looking in the table, which holds no name of two or three characters
      // starting with "f". Such a name would have to be matched before this block.
      if (lower[i] < '0' || lower[i] > '9') return std::nullopt;
      n = n * 10 + (lower[i] - '0');
    }
    // The first digit may not be zero, so "F5" is known while "F05", "F0" and "F25" are refused.
    if (lower[1] != '0' && n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  // Digit1 / KeyA, as the web's key codes spell them.
  if (lower.size() == 6 && lower.rfind("digit", 0) == 0 && lower[5] >= '0' && lower[5] <= '9')
    return std::string(1, lower[5]);
  // The length test comes first, which makes the index valid: "KeyA" gives "A", while "Key1" goes
  // on to the table and is not found there.
  if (lower.size() == 4 && lower.rfind("key", 0) == 0 && lower[3] >= 'a' && lower[3] <= 'z')
    return std::string(1, static_cast<char>(lower[3] - 'a' + 'A'));
  for (const auto& k : named_keys)
    if (k.name == lower) return std::string(k.canonical);
  return std::nullopt;
}

bool ascii_case_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Key names of the owner's syntax that differ in the shell's (X keysym names).
struct KeyPair {
  // Must be spelt exactly as key_name returns it, since shell_accelerator compares the two without
  // ignoring case.
  std::string_view ours;
  std::string_view shells;
};
constexpr KeyPair keysyms[] = {
    {"Backquote", "grave"},
    {"Minus", "minus"},
    {"Equal", "equal"},
    {"Plus", "plus"},
    {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"},
    {"Backslash", "backslash"},
    {"Semicolon", "semicolon"},
    {"Quote", "apostrophe"},
    {"Comma", "comma"},
    {"Period", "period"},
    {"Slash", "slash"},
    {"Space", "space"},
    {"Tab", "Tab"},
    {"Enter", "Return"},
    {"Escape", "Escape"},
    {"Backspace", "BackSpace"},
    {"Delete", "Delete"},
    {"Insert", "Insert"},
    {"Home", "Home"},
    {"End", "End"},
    {"PageUp", "Page_Up"},
    {"PageDown", "Page_Down"},
    {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},
    {"ArrowLeft", "Left"},
    {"ArrowRight", "Right"},
    {"PrintScreen", "Print"},
    {"ScrollLock", "Scroll_Lock"},
    {"Pause", "Pause"},
    {"NumLock", "Num_Lock"},
    {"CapsLock", "Caps_Lock"},
    {"ContextMenu", "Menu"},
    {"Numpad0", "KP_0"},
    {"NumpadAdd", "KP_Add"},
    {"NumpadSubtract", "KP_Subtract"},
    {"NumpadMultiply", "KP_Multiply"},
    {"NumpadDivide", "KP_Divide"},
    {"NumpadDecimal", "KP_Decimal"},
    {"NumpadEnter", "KP_Enter"},
};

// One text covers both keys that are too long and keys that do not parse; the parser's English
// detail is not shown to the owner.
std::string unusable_text() { return tr("ใช้คีย์นี้เป็นคีย์ลัดไม่ได้", "Those keys cannot be a shortcut"); }

}  // namespace

std::vector<MenuEntry> menu_entries() {
  std::vector<MenuEntry> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    MenuEntry e;
    e.id = r.id;
    e.label = tr(r.label_th, r.label_en);
    e.menu = r.menu_th.empty() ? std::string(r.menu_en) : tr(r.menu_th, r.menu_en);
    // Stays unset when there is no default. set_shortcut relies on that to decide whether removing
    // the keys needs a stored empty text.
    if (!r.keys.empty()) e.default_keys = std::string(r.keys);
    out.push_back(std::move(e));
  }
  return out;
}

// An override that is present but empty wins over the default, which is how an entry is kept
// without keys. Erasing the override brings the default back.
std::string keys_in_effect(const config::TextMap& keys, const MenuEntry& entry) {
  auto it = keys.find(entry.id);
  if (it != keys.end()) return it->second;
  return entry.default_keys.value_or("");
}

// Splits at "+", reads every part but the last as a modifier and the last as the key. Modifiers
// are optional, so "F5" alone parses.
Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator acc;
  auto parts = split(text, '+');
  // "Ctrl++" names the plus key: the empty part after the last "+" is that key.
  if (parts.size() >= 3 && parts.back().empty() && trim(parts[parts.size() - 2]).empty()) {
    // "Ctrl++" splits into "Ctrl", "" and "". One empty part is dropped and the other becomes
    // "Plus", leaving "Ctrl" and "Plus". A lone "+" has only two parts, so it skips this and is
    // refused below as an empty part.
    parts.pop_back();
    parts.back() = "Plus";
  }
  if (parts.empty()) return fail("empty accelerator");
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = trim(parts[i]);
    if (part.empty()) return fail("empty part");
    if (i + 1 == parts.size()) {
      auto key = key_name(part);
      if (!key) return fail("unknown key " + std::string(part));
      acc.key = *key;
      break;
    }
    std::string m = ascii_lower(part);
    // Points at the field this modifier sets, so one test below catches repeats under any
    // spelling: "Ctrl+Control+A" is refused because both names lead to acc.ctrl.
    bool* flag = nullptr;
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "cmdorcontrol" || m == "commandorctrl")
      flag = &acc.primary;
    else if (m == "ctrl" || m == "control")
      flag = &acc.ctrl;
    else if (m == "alt" || m == "option")
      flag = &acc.alt;
    else if (m == "shift")
      flag = &acc.shift;
    else if (m == "super" || m == "cmd" || m == "command" || m == "meta")
      flag = &acc.super;
    if (!flag) return fail("unknown modifier " + std::string(part));
    if (*flag) return fail("repeated modifier " + std::string(part));
    *flag = true;
  }
  return acc;
}

Result<std::string> shell_accelerator(std::string_view keys) {
  auto acc = TRY(parse_accelerator(keys));
  std::string out;
  // CmdOrCtrl and Ctrl are separate flags in the parser but the same key here, so
  // "CmdOrCtrl+Ctrl+A" yields a single <Control>.
  if (acc.primary || acc.ctrl) out += "<Control>";
  if (acc.alt) out += "<Alt>";
  if (acc.shift) out += "<Shift>";
  if (acc.super) out += "<Super>";
  // One-character canonical names are only letters and digits, because signs have been given words
  // by now. "CmdOrCtrl+," has the key "Comma" and goes through keysyms to "<Control>comma".
  if (acc.key.size() == 1) {
    out += ascii_lower(acc.key);  // letters and digits
    return out;
  }
  for (const auto& k : keysyms)
    if (k.ours == acc.key) {
      out += k.shells;
      return out;
    }
  out += acc.key;  // F1 … F24 are spelt alike
  return out;
}

void forward_menu_event(AppState& state, std::string_view item_id) { emit(state, "menu", Json(std::string(item_id))); }

std::vector<shell::MenuGroup> native_menu(const config::TextMap& keys) {
  std::vector<shell::MenuGroup> groups;
  for (const auto& e : menu_entries()) {
    // Compares with the last group only, which is enough because the catalogue keeps a menu's
    // entries together.
    if (groups.empty() || groups.back().label != e.menu) groups.push_back({e.menu, {}});
    shell::MenuItem item;
    item.id = e.id;
    item.label = e.label;
    // Keys the shell's syntax can't carry leave the item without keys rather than without a menu.
    if (auto acc = shell_accelerator(keys_in_effect(keys, e))) item.accelerator = std::move(*acc);
    groups.back().items.push_back(std::move(item));
  }
  return groups;
}

void show_menu(shell::Shell& shell, AppState& state) {
  // Copies the overrides, so the bar is built after the access to the config has ended.
  config::TextMap keys = facts_of(state).config.with([](config::Config& c) { return c.settings.keys; });
  auto* s = &shell;
  // The shell keeps the click handler, so it holds the state weakly and does not prolong its life.
  // The shell itself is a plain pointer, which is why it must outlive the state.
  std::weak_ptr<AppState> live = weak_of(state);
  shell.set_menu(native_menu(keys), [s, live](std::string_view id) {
    auto st = live.lock();
    // Once the state is gone a click does nothing, "quit" included.
    if (!st) return;
    forward_menu_event(*st, id);
    // The loop ends once the page has been told, as after quit_app.
    if (id == "quit") (void)s->quit(0);
  });
}

// Only subscribes. The first bar needs its own show_menu call, and after that each SettingsChanged
// builds the whole bar anew, even when only the theme changed.
void follow_menu_settings(shell::Shell& shell, AppState& state) {
  auto* s = &shell;
  state.events.subscribe<SettingsChanged>([s](AppState& st, const SettingsChanged&) { show_menu(*s, st); });
}

Json shortcuts(AppState& state) {
  config::TextMap keys = facts_of(state).config.with([](config::Config& c) { return c.settings.keys; });
  Json out = Json::array();
  for (const auto& e : menu_entries()) {
    Json o = Json::object();
    o["id"] = e.id;
    o["label"] = e.label;
    o["menu"] = e.menu;
    // Sent beside the keys in effect so that the page can tell a changed shortcut from a default
    // one. An entry without a default gets an empty text, not null.
    o["default"] = e.default_keys.value_or("");
    o["keys"] = keys_in_effect(keys, e);
    out.push_back(std::move(o));
  }
  return out;
}

// No keys restores the default, blank keys leave the entry without any, and other text becomes the
// override once it passes the checks. A refusal returns before the config is touched, so nothing
// is saved or announced.
Result<Json> set_shortcut(AppState& state, std::string_view id, const std::optional<std::string>& keys) {
  auto entries = menu_entries();
  auto self = std::find_if(entries.begin(), entries.end(), [&](const MenuEntry& e) { return e.id == id; });
  if (self == entries.end()) return fail(tr("ไม่รู้จักคำสั่งนี้", "Unknown command"));

  if (!keys) {
    facts_of(state).config.with([&](config::Config& c) { c.settings.keys.erase(self->id); });
  } else {
    // Trimmed before the blank test, so keys made only of spaces count as removing the shortcut.
    std::string wanted = trim_unicode(*keys);
    if (wanted.empty()) {
      // An entry with a default needs a stored empty text to hide it: for "save" an erased
      // override would bring CmdOrCtrl+S back. For "themes", which has no default, erasing is
      // enough.
      facts_of(state).config.with([&](config::Config& c) {
        if (self->default_keys)
          c.settings.keys[self->id] = "";
        else
          c.settings.keys.erase(self->id);
      });
    } else {
      // Counts bytes after trimming, so exactly 40 still passes.
      if (wanted.size() > 40) return fail(unusable_text());
      // Only the verdict is used; the config keeps the owner's own spelling, which is parsed again
      // when the bar is built.
      if (!parse_accelerator(wanted)) return fail(unusable_text());
      config::TextMap current = facts_of(state).config.with([](config::Config& c) { return c.settings.keys; });
      for (const auto& other : entries) {
        // The entry's own keys are no conflict, so saving the same shortcut again is accepted.
        if (other.id == self->id) continue;
        // Ignores case, so "cmdorctrl+n" collides with New Project's "CmdOrCtrl+N". Entries
        // without keys give an empty text and cannot match, as wanted is not empty here.
        if (ascii_case_equal(keys_in_effect(current, other), wanted)) {
          std::string text = tr("คีย์นี้ใช้กับ \"{name}\" อยู่แล้ว", "Those keys already belong to \"{name}\"");
          return fail(replace_all(std::move(text), "{name}", other.label));
        }
      }
      // Keys equal to the default are not stored, so the entry goes on following the catalogue if
      // its default ever changes.
      facts_of(state).config.with([&](config::Config& c) {
        if (self->default_keys && *self->default_keys == wanted)
          c.settings.keys.erase(self->id);
        else
          c.settings.keys[self->id] = wanted;
      });
    }
  }
  // Reached by all three successful cases, and before the announcement, so subscribers run after
  // the save call.
  persist_config(state);
  // The menu bar's keys follow.
  announce(state, SettingsChanged{});
  return Json(nullptr);
}

}  // namespace molvane::desktop
