// The menu catalogue, the accelerator syntax and the owner's shortcut choices.
#include <gtest/gtest.h>

#include "core/version.hpp"
#include "desktop/commands.hpp"
#include "desktop/desktop.hpp"
#include "desktop/menu.hpp"
#include "frame/i18n.hpp"
#include "shell/headless.hpp"
#include "support/app_fixture.hpp"
#include "webui/context.hpp"

namespace molvane::desktop {
using namespace app;
namespace {

using app::testing::call;
using app::testing::DataDir;

// Each accepted row also fixes the canonical key name. Names match in any case and blanks around
// the parts are ignored, but modifiers must come before the one key and may not repeat. "Ctrl++"
// gives Plus while "Ctrl+" is refused, so a parser that merely splits at each plus sign would fail
// one of the two.
TEST(Accelerator, ParsesTheShellSyntax) {
  struct Case {
    const char* text;
    bool ok;
    const char* key;
  };
  const Case cases[] = {
      {"CmdOrCtrl+K", true, "K"},
      {"cmdorctrl+k", true, "K"},
      {"CmdOrCtrl+Shift+N", true, "N"},
      {"Ctrl+`", true, "Backquote"},
      {"CmdOrCtrl+,", true, "Comma"},
      {"CmdOrCtrl+/", true, "Slash"},
      {"CmdOrCtrl+0", true, "0"},
      {"  Alt + F4 ", true, "F4"},
      {"F12", true, "F12"},
      {"Super+Space", true, "Space"},
      {"Ctrl++", true, "Plus"},
      {"CommandOrControl+Option+Enter", true, "Enter"},
      {"Ctrl+F25", false, ""},
      {"Ctrl+F0", false, ""},
      {"", false, ""},
      {"Ctrl+", false, ""},
      {"+K", false, ""},
      {"Ctrl", false, ""},  // a modifier alone is no key
      {"Ctrl+Ctrl+K", false, ""},
      {"K+Ctrl", false, ""},
      {"Ctrl+KK", false, ""},
      {"Hyper+K", false, ""},
      {"Ctrl+é", false, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_accelerator(c.text);
    // The outcome is checked for each row first. The key is then read only when a result exists
    // and was expected, so a wrongly accepted or refused text is reported with its row and the
    // loop goes on.
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(r->key, c.key) << c.text;
    }
  }
  // CmdOrCtrl is kept apart from Ctrl in the parsed form: it sets primary and leaves ctrl false.
  // The two meet only later, when the native menu writes both as <Control>.
  auto both = parse_accelerator("CmdOrCtrl+Shift+G");
  // The lines below read through the result, so the test has to stop here if there is none.
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->primary);
  EXPECT_TRUE(both->shift);
  EXPECT_FALSE(both->ctrl);
}

// Entries without default keys, such as themes, are skipped. For the others a default that the
// parser refuses fails here under its own id.
TEST(Accelerator, EveryDefaultParses) {
  apply_lang("en");
  for (const auto& e : menu_entries())
    if (e.default_keys) {
      EXPECT_TRUE(parse_accelerator(*e.default_keys)) << e.id;
    }
}

// Gives each test a loaded state in English with the desktop's commands, and two views of a
// shortcut: entry() for the keys in effect and stored() for the owner's own choice.
class Shortcuts : public DataDir {
 protected:
  // The command rows are set before load() is called. Rows wanted after that are added to the
  // loaded state with add_rows, as the Help menu test does.
  void SetUp() override {
    DataDir::SetUp();
    apply_lang("en");
    rows = desktop_command_rows();
    state = load();
  }
  // The language is not part of the state: apply_lang takes none. Without this reset a test that
  // switched to Thai would leave its texts to the tests after it.
  void TearDown() override {
    apply_lang("en");
    DataDir::TearDown();
  }
  // Asks the command anew on each call, so the answer reflects the language and the keys of that
  // moment. An id that is not in the list gives null, whose fields equal no text, so the
  // comparison in the test fails.
  Json entry(const std::string& id) {
    auto list = call(*state, "shortcuts");
    EXPECT_TRUE(list);
    for (const auto& e : *list)
      if (e["id"] == id) return e;
    return nullptr;
  }
  // A copy taken inside with(), so callers can search it without holding the configuration. It has
  // only the owner's choices: an entry on its default is absent, and one whose keys were taken
  // away is there with an empty text.
  config::TextMap stored() {
    return facts_of(*state).config.with([](config::Config& c) { return c.settings.keys; });
  }
  std::shared_ptr<AppState> state;
};

// An entry without keys still carries both fields as empty texts, so the page can read "default"
// and "keys" on every row.
TEST_F(Shortcuts, FreshConfigurationListsTheCatalogue) {
  auto list = call(*state, "shortcuts");
  ASSERT_TRUE(list);
  // The same total as the native menu's groups further down: 4 + 5 + 1 + 5 + 10 + 2 + 5 = 32. A
  // new entry changes this number, the count of its group and, if it goes last, the check of index
  // 31.
  ASSERT_EQ(list->size(), 32u);
  // The whole text is compared, so the order of the fields counts as well as their values.
  EXPECT_EQ((*list)[0].dump(),
            R"({"id":"check-update","label":"Check for Updates…","menu":"Molvane","default":"","keys":""})");
  EXPECT_EQ(entry("palette")["default"], "CmdOrCtrl+K");
  EXPECT_EQ(entry("palette")["keys"], "CmdOrCtrl+K");
  EXPECT_EQ(entry("themes")["default"], "");
  EXPECT_EQ(entry("themes")["keys"], "");
  EXPECT_EQ(entry("terminal")["default"], "Ctrl+`");
  EXPECT_EQ(entry("run")["menu"], "Terminal");
  EXPECT_EQ((*list)[31]["id"], "help-site");
}

// The language is switched after the state was loaded, which shows that labels and menu names are
// looked up when the list is asked for. The first four entries and the Terminal menu keep their
// names in Thai.
TEST_F(Shortcuts, ThaiTextsExceptTheFixedMenus) {
  apply_lang("th");
  auto chat = entry("go-chat");
  EXPECT_EQ(chat["menu"], "ไปที่");
  EXPECT_EQ(chat["label"], "ห้องสั่งงาน");
  auto list = call(*state, "shortcuts");
  for (int i = 0; i < 4; ++i) EXPECT_EQ((*list)[i]["menu"], "Molvane");
  EXPECT_EQ(entry("terminal")["menu"], "Terminal");
}

// The rows run in order on one state, so each starts from what the earlier ones stored: the second
// removes the choice the first one made. Moving a row can change what it proves.
TEST_F(Shortcuts, SetShortcutCases) {
  struct Case {
    const char* what;
    const char* id;
    Json keys;  // null: the key is left out
    bool ok;
    const char* error;                  // when it fails
    // This and the stored choice are compared only for rows that succeed. In a refused row they
    // are placeholders that nothing reads.
    const char* shown;                  // keys of the entry afterwards
    std::optional<std::string> stored;  // the entry's stored choice afterwards; none: absent
  };
  // Two comparisons differ on purpose. Against the entry's own default the text must be identical,
  // so "cmdorctrl+k" is stored as a choice. Against other entries case is ignored, so
  // "CMDORCTRL+1" clashes with Command Room. Empty keys are stored only where there is a default
  // to override: save keeps "", themes keeps nothing.
  const std::vector<Case> cases = {
      {"trimmed and stored", "palette", "  Alt+Shift+P  ", true, "", "Alt+Shift+P", "Alt+Shift+P"},
      {"the default removes the choice", "palette", "CmdOrCtrl+K", true, "", "CmdOrCtrl+K", std::nullopt},
      {"lower case differs from the default", "palette", "cmdorctrl+k", true, "", "cmdorctrl+k", "cmdorctrl+k"},
      {"absent keys go back to the default", "palette", nullptr, true, "", "CmdOrCtrl+K", std::nullopt},
      {"clash names the other entry", "themes", "CMDORCTRL+1", false, "Those keys already belong to \"Command Room\"",
       "", std::nullopt},
      {"empty keys on an entry with a default", "save", "   ", true, "", "", ""},
      {"Unicode blanks are blanks", "save", "\u00a0", true, "", "", ""},
      {"and are trimmed", "palette", "\u3000Alt+Shift+P\u2003", true, "", "Alt+Shift+P", "Alt+Shift+P"},
      {"empty keys on an entry without one", "themes", "", true, "", "", std::nullopt},
      {"unknown id", "no-such-entry", "Alt+X", false, "Unknown command", "", std::nullopt},
      {"not keys at all", "themes", "Ctrl+Nope", false, "Those keys cannot be a shortcut", "", std::nullopt},
      {"41 bytes", "themes", "CommandOrControl+Option+Shift+Super+Enter", false, "Those keys cannot be a shortcut", "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json args = {{"id", c.id}};
    // A null in the table means the argument is not sent at all, which differs from sending an
    // empty text: the first goes back to the default, the second takes the keys away.
    if (!c.keys.is_null()) args["keys"] = c.keys;
    auto r = call(*state, "set_shortcut", args);
    // Stops the whole test on a wrong outcome, since the later rows build on this one. The message
    // prints the answer or the error, whichever exists.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->dump() : r.error());
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(entry(c.id)["keys"], c.shown);
    // The copy is held in a variable because the iterator below points into it.
    auto keys = stored();
    auto it = keys.find(c.id);
    if (c.stored) {
      ASSERT_NE(it, keys.end());
      EXPECT_EQ(it->second, *c.stored);
    } else {
      EXPECT_EQ(it, keys.end());
    }
  }
}

// The accepted side of the length limit. The 41-byte row of the table uses the same four modifiers
// with Enter, one byte longer than Home, and both keys are known to the parser, so only the length
// can separate them.
TEST_F(Shortcuts, FortyBytesThatParseAreAccepted) {
  std::string keys = "CommandOrControl+Option+Shift+Super+Home";
  ASSERT_EQ(keys.size(), 40u);
  auto r = call(*state, "set_shortcut", {{"id", "themes"}, {"keys", keys}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(entry("themes")["keys"], keys);
}

// Command Room's default is still CmdOrCtrl+1, but its keys were emptied, so themes may take them.
// The later request for go-home then clashes with themes, not with the entry whose default it is.
TEST_F(Shortcuts, ClashIsAgainstKeysInEffectAndSavesNothing) {
  ASSERT_TRUE(call(*state, "set_shortcut", {{"id", "go-chat"}, {"keys", ""}}));
  // Ctrl+1 is free now that Command Room has none.
  ASSERT_TRUE(call(*state, "set_shortcut", {{"id", "themes"}, {"keys", "CmdOrCtrl+1"}}));
  // Switched only before the refused call, to show that the message and the entry's name in it
  // follow the current language.
  apply_lang("th");
  auto r = call(*state, "set_shortcut", {{"id", "go-home"}, {"keys", "cmdorctrl+1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "คีย์นี้ใช้กับ \"ธีม…\" อยู่แล้ว");
  EXPECT_EQ(stored().count("go-home"), 0u);
}

TEST_F(Shortcuts, ChangesAreSavedWithTheConfiguration) {
  // Drops the events recorded so far, so that the single "config" event counted below belongs to
  // this change.
  recorder.clear();
  ASSERT_TRUE(call(*state, "set_shortcut", {{"id", "run"}, {"keys", "F5"}}));
  EXPECT_EQ(recorder.payloads("config").size(), 1u);
  // Read back from the disk, which proves that the change was saved and not only made in memory.
  // The search text has a blank after the colon, so it also depends on how the file is laid out.
  auto text = read(dir / "config.json");
  EXPECT_NE(text.find("\"run\": \"F5\""), std::string::npos) << text;
}

// A number for the keys is refused with the names of the argument and the command. Leaving out the
// id is an error too, while leaving out the keys is allowed, as the table above shows.
TEST_F(Shortcuts, WrongArgumentTypesAreRefusedByTheReaders) {
  auto r = call(*state, "set_shortcut", {{"id", "run"}, {"keys", 5}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("invalid args `keys` for command `set_shortcut`"), std::string::npos);
  EXPECT_FALSE(call(*state, "set_shortcut", {{"keys", "F5"}}));
}

TEST_F(Shortcuts, MenuClicksReachThePage) {
  // The event carries the bare id as its payload, with no object around it.
  forward_menu_event(*state, "quit");
  auto menus = recorder.payloads("menu");
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0], "quit");
}

// The pointer leads into the given menu, so it holds only while that menu lives and is not
// rebuilt. It is nullptr when no group has the id.
const shell::MenuItem* item_of(const std::vector<shell::MenuGroup>& menu, std::string_view id) {
  for (const auto& g : menu)
    for (const auto& i : g.items)
      if (i.id == id) return &i;
  return nullptr;
}

TEST(NativeMenu, GroupsTheCatalogueWithTheKeysInEffect) {
  apply_lang("en");
  // An empty map of choices, so each accelerator below comes from the catalogue's defaults.
  auto menu = native_menu({});
  // Labels and sizes are gathered in menu order, so one comparison covers the order of the groups,
  // their names and how many items each has.
  std::vector<std::pair<std::string, size_t>> groups;
  for (const auto& g : menu) groups.emplace_back(g.label, g.items.size());
  EXPECT_EQ(groups,
            (std::vector<std::pair<std::string, size_t>>{
                {"Molvane", 4}, {"File", 5}, {"Edit", 1}, {"View", 5}, {"Go", 10}, {"Terminal", 2}, {"Help", 5}}));
  struct Case {
    const char* id;
    const char* label;
    const char* accelerator;
    shell::MenuItemState state;
  };
  using enum shell::MenuItemState;
  // The shell wants GTK's spelling: letters in lower case and signs by name, so "CmdOrCtrl+,"
  // becomes "<Control>comma" and "Ctrl+`" becomes "<Control>grave". An entry without keys has an
  // empty accelerator.
  const Case cases[] = {
      {"quit", "Quit Molvane", "<Control>q", enabled},
      {"settings", "Project Settings…", "<Control>comma", enabled},
      {"new-project", "New Project…", "<Control>n", enabled},
      {"themes", "Themes…", "", enabled},
      {"go-home", "All Projects", "<Control>0", enabled},
      {"go-design", "Design", "<Control>7", enabled},
      {"go-data", "Data", "<Control>6", enabled},
      {"shortcuts", "Keyboard Shortcuts…", "<Control>slash", enabled},
      {"palette", "Search and Commands…", "<Control>k", enabled},
      {"toggle-side", "Toggle Side Bar", "<Control>b", enabled},
      {"terminal", "Show Terminal", "<Control>grave", enabled},
      {"go-code", "Code", "<Control>5", enabled},
      {"help-report", "Report a Problem…", "", enabled},
      {"new-task", "New Task for a Member…", "<Control><Shift>n", enabled},
      {"close-tab", "Close Tab", "<Control>w", enabled},
      {"run", "Run Project", "<Control>r", enabled},
      {"check-update", "Check for Updates…", "", enabled},
      {"help-whatsnew", "What's New in This Version", "", enabled},
      {"help-site", "Molvane Website", "", enabled},
  };
  for (const auto& c : cases) {
    const auto* item = item_of(menu, c.id);
    ASSERT_TRUE(item) << c.id;
    EXPECT_EQ(item->label, c.label) << c.id;
    EXPECT_EQ(item->accelerator, c.accelerator) << c.id;
    EXPECT_EQ(item->state, c.state) << c.id;
  }
}

// The map has the form of the stored choices. An empty text removes the default, which frees
// CmdOrCtrl+Shift+N for go-chat, and an entry that is not in the map, like go-tasks, keeps its
// default.
TEST(NativeMenu, TheOwnersKeysReplaceTheDefaults) {
  apply_lang("en");
  auto menu = native_menu({{"new-project", ""}, {"go-usage", "Alt+Shift+F5"}, {"go-chat", "CmdOrCtrl+Shift+N"}});
  EXPECT_EQ(item_of(menu, "new-project")->accelerator, "");
  EXPECT_EQ(item_of(menu, "go-usage")->accelerator, "<Alt><Shift>F5");
  EXPECT_EQ(item_of(menu, "go-chat")->accelerator, "<Control><Shift>n");
  EXPECT_EQ(item_of(menu, "go-tasks")->accelerator, "<Control>3");
}

// Every entry of the catalogue is built: each can be chosen in the window's menu and none is marked
// for the page as waiting.
TEST_F(Shortcuts, EveryEntryIsOfferedReady) {
  auto list = call(*state, "shortcuts");
  ASSERT_TRUE(list);
  for (const auto& e : *list) EXPECT_FALSE(e.contains("coming")) << e.dump();
  shell::HeadlessShell shell(webui::built_in_context(), shell::EvalAccess::refused);
  // The shell chooses from the menu it was last given, so this has to come before the choices
  // below.
  show_menu(shell, *state);
  for (const auto& e : *list)
    if (e["id"] != "quit") EXPECT_TRUE(shell.choose_menu_item(e["id"].get<std::string>())) << e["id"];
}

// The rows of the shell's own commands the Help menu calls (the rest are there already).
std::vector<CommandRow> help_rows(shell::Shell& shell) {
  std::vector<CommandRow> out;
  for (auto& row : command_rows(shell))
    if (row.name == "open_site" || row.name == "app_version") out.push_back(std::move(row));
  return out;
}

// A shell whose desktop has no program for an address.
class NoBrowserShell : public shell::HeadlessShell {
 public:
  NoBrowserShell() : HeadlessShell(webui::built_in_context(), shell::EvalAccess::refused) {}
  // The text of this error comes back as the "reason" in the answer of open_site.
  Result<void> open_link(std::string) override { return fail("xdg-open: not found"); }
};

// The Help menu's last two entries: the site goes to the system's opener, and when nothing takes it
// the answer still names the address; What's New reads this build's version.
TEST_F(Shortcuts, TheSiteAndTheVersionForTheHelpMenu) {
  shell::HeadlessShell shell(webui::built_in_context(), shell::EvalAccess::refused);
  // The rows are made for this shell, so the link that open_site opens is found in its list of
  // opened links.
  app::testing::add_rows(*state, help_rows(shell));
  auto opened = call(*state, "open_site");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->dump(), R"({"url":"https://molvane.app","opened":true})");
  EXPECT_EQ(shell.opened_links(), std::vector<std::string>{"https://molvane.app"});
  auto version = call(*state, "app_version");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, Json(std::string(app_version)));

  // A second state, because the first already has the rows that belong to the shell with a working
  // opener.
  auto other = load();
  ASSERT_TRUE(other);
  NoBrowserShell none;
  app::testing::add_rows(*other, help_rows(none));
  auto refused = call(*other, "open_site");
  // An address nobody opened is still a successful answer, with "opened" false and a reason, so
  // the page can show the address to the owner.
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->dump(), R"({"url":"https://molvane.app","opened":false,"reason":"xdg-open: not found"})");
}

TEST_F(Shortcuts, TheShellsMenuFollowsTheOwnersChangesAndSendsChoices) {
  shell::HeadlessShell shell(webui::built_in_context(), shell::EvalAccess::refused);
  // Has to be in place before the changes below. After the one show_menu call the test never shows
  // the menu again, so each new accelerator or label arrives through this link.
  follow_menu_settings(shell, *state);
  show_menu(shell, *state);
  EXPECT_EQ(item_of(shell.menu(), "go-tasks")->accelerator, "<Control>3");

  ASSERT_TRUE(call(*state, "set_shortcut", {{"id", "go-tasks"}, {"keys", "CmdOrCtrl+Shift+T"}}));
  EXPECT_EQ(item_of(shell.menu(), "go-tasks")->accelerator, "<Control><Shift>t");
  ASSERT_TRUE(call(*state, "set_shortcut", {{"id", "go-tasks"}, {"keys", ""}}));
  EXPECT_EQ(item_of(shell.menu(), "go-tasks")->accelerator, "");

  ASSERT_TRUE(call(*state, "set_lang", {{"lang", "th"}}));
  // Index 1 is the File group, which is translated, unlike the Molvane group before it.
  EXPECT_EQ(shell.menu()[1].label, "ไฟล์");
  EXPECT_EQ(item_of(shell.menu(), "run")->label, "รันโปรเจกต์");
  EXPECT_EQ(item_of(shell.menu(), "help-site")->label, "เว็บไซต์ Molvane");

  ASSERT_TRUE(shell.choose_menu_item("go-tasks"));
  ASSERT_TRUE(shell.choose_menu_item("help-site"));
  EXPECT_FALSE(shell.choose_menu_item("no-such-entry"));
  // The exact list shows that the two choices arrived in order and that the unknown id sent
  // nothing.
  EXPECT_EQ(recorder.payloads("menu"), (std::vector<Json>{"go-tasks", "help-site"}));
}

}  // namespace
}  // namespace molvane::desktop
