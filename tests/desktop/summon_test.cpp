// The quick bar, the status dot and their commands on the headless shell, and the main window's
// placement applied through the shell.
#include <gtest/gtest.h>

#include <stdlib.h>
#include "support/env.hpp"

#include "coord/state.hpp"
#include "desktop/summon.hpp"
#include "desktop/winstate.hpp"
#include "frame/i18n.hpp"
#include "runner/state.hpp"
#include "shell/headless.hpp"
#include "support/app_fixture.hpp"

namespace molvane::desktop {
using namespace app;
namespace {

using app::testing::call;
using app::testing::DataDir;

// The headless shell, with the events it was asked to send and monitors of the test's choosing.
class TestShell : public shell::HeadlessShell {
 public:
  TestShell() : HeadlessShell(webui::built_in_context(), shell::EvalAccess::refused) {}
  // Keeps a copy of the name, since the view may not outlive the call, and then passes the event
  // on so that the headless shell behaves as usual.
  void emit(std::string_view name, const Json& payload) override {
    events.emplace_back(std::string(name), payload);
    HeadlessShell::emit(name, payload);
  }
  std::vector<shell::Monitor> monitors() override { return screens; }

  std::vector<std::pair<std::string, Json>> events;
  // Empty at first, which means no monitors at all; the placement test fills it when it needs one.
  std::vector<shell::Monitor> screens;
};

using EnvGuard = molvane::test_support::ScopedEnv;

// Runs the summon commands against a shell the test can inspect. What the page would hear may show
// up in two places: the shell's own events, such as "summon-shown", and the recorder of the state,
// such as "summon-open".
class Summon : public DataDir {
 protected:
  void SetUp() override {
    DataDir::SetUp();
    // Written before load(), so the state starts with these teams. Beta has no boss and no
    // members, to cover the empty values in the answer.
    write_config_text(R"({"teams":[{"id":"t1","name":"Alpha","cwd":"/tmp","boss_id":"b",
      "agents":[{"id":"b","name":"Boss"},{"id":"w","name":"Worker"}]},
      {"id":"t2","name":"Beta","cwd":"/tmp","agents":[]}],"settings":{"lang":"en"}})");
    state = load();
    ASSERT_TRUE(state);
    apply_lang("en");
    app::testing::add_rows(*state, summon_command_rows(shell));
  }
  // The settings in memory; saved_settings() reads the file instead. Checking both tells a change
  // that was made from one that was also saved.
  config::Settings settings() { return facts_of(*state).config.copy().settings; }
  // A file that cannot be parsed gives null, so the comparison in the test fails instead of
  // reading through an empty result.
  Json saved_settings() {
    auto j = parse_json(read(dir / "config.json"));
    return j ? (*j)["settings"] : Json();
  }
  size_t shown_events() {
    return std::count_if(shell.events.begin(), shell.events.end(),
                         [](const auto& e) { return e.first == "summon-shown"; });
  }

  // Declared before the state on purpose: members are destroyed in reverse order, so the shell
  // outlives the commands that were made for it.
  TestShell shell;
  std::shared_ptr<AppState> state;
};

// Same input syntax as the menu's shortcuts, written in GTK's key names: Enter becomes Return,
// PageDown becomes Page_Down and Quote becomes apostrophe. An unknown key, a missing key and a
// repeated modifier are refused.
TEST(SummonKeys, InTheShellsSyntax) {
  struct Case {
    const char* keys;
    const char* accelerator;  // nullptr: refused
  };
  const Case cases[] = {
      {"Alt+Shift+Space", "<Alt><Shift>space"},
      {"CmdOrCtrl+K", "<Control>k"},
      {"ctrl+alt+1", "<Control><Alt>1"},
      {"Super+F5", "<Super>F5"},
      {"Ctrl+`", "<Control>grave"},
      {"Alt+Enter", "<Alt>Return"},
      {"Shift+PageDown", "<Shift>Page_Down"},
      {"Ctrl+Quote", "<Control>apostrophe"},
      {"Alt+Up", "<Alt>Up"},
      {"Ctrl+Nope", nullptr},
      {"Ctrl+", nullptr},
      {"Alt+Alt+K", nullptr},
  };
  for (const auto& c : cases) {
    auto got = summon_accelerator(c.keys);
    if (!c.accelerator) {
      EXPECT_FALSE(got) << c.keys;
      continue;
    }
    ASSERT_TRUE(got) << c.keys << ": " << got.error();
    EXPECT_EQ(*got, c.accelerator);
  }
}

TEST(SummonWindows, TheirFlags) {
  auto q = quick_window();
  EXPECT_EQ(q.label, "quick");
  EXPECT_EQ(q.url, "index.html?view=quick");
  EXPECT_EQ(q.title, "Molvane");
  EXPECT_EQ(std::pair(q.width, q.height), std::pair(640, 150));
  EXPECT_TRUE(q.center && q.focus && q.transparent && q.always_on_top && q.all_workspaces && q.skip_taskbar &&
              q.shadow);
  // The quick bar is made hidden, and showing it is a separate step, whereas the dot below is
  // visible from the start but does not take the focus.
  EXPECT_FALSE(q.visible || q.resizable || q.decorations);

  // Without a saved point the dot goes to its default place at 24, 120.
  auto d = dot_window(std::nullopt);
  EXPECT_EQ(d.label, "dot");
  EXPECT_EQ(d.url, "index.html?view=dot");
  EXPECT_EQ(std::pair(d.width, d.height), std::pair(56, 56));
  EXPECT_EQ(std::pair(d.x, d.y), std::pair(std::optional(24), std::optional(120)));
  EXPECT_TRUE(d.visible && d.transparent && d.always_on_top && d.all_workspaces && d.skip_taskbar);
  EXPECT_FALSE(d.focus || d.resizable || d.decorations || d.shadow || d.center);
  // Negative coordinates pass through unchanged, as a monitor to the left of or above the first
  // one needs them.
  auto at = dot_window(config::ScreenPoint{101, -21});
  EXPECT_EQ(std::pair(at.x, at.y), std::pair(std::optional(101), std::optional(-21)));
}

TEST_F(Summon, StateOfTeamsWorkAndWhatWaits) {
  // Blank keys count as none chosen, so both the answer and effective_summon_keys() give the
  // default.
  facts_of(*state).config.lock()->settings.summon_keys = "   ";
  auto s = call(*state, "summon_state");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)["teams"], Json::parse(R"([{"id":"t1","name":"Alpha","boss":"b",
      "agents":[{"id":"b","name":"Boss"},{"id":"w","name":"Worker"}]},{"id":"t2","name":"Beta","boss":"","agents":[]}])"));
  EXPECT_EQ((*s)["working"], false);
  EXPECT_EQ((*s)["need"], 0);
  EXPECT_EQ((*s)["keys"], "Alt+Shift+Space");
  EXPECT_EQ((*s)["dot"], false);
  EXPECT_EQ(effective_summon_keys(*state), "Alt+Shift+Space");

  // Each lock lasts only for its own statement, so the command called afterwards can take the same
  // locks. The runs are keyed by team and member, and one running member is enough for "working"
  // although the boss is idle.
  runner::state_of(*state).runs.lock()->operator[]("t1/w").running = true;
  runner::state_of(*state).runs.lock()->operator[]("t1/b").running = false;
  runner::state_of(*state).approvals.lock()->emplace("a1", runner::PendingApproval{});
  runner::state_of(*state).approvals.lock()->emplace("a2", runner::PendingApproval{});
  coord::state_of(*state).questions.lock()->emplace("q1", coord::PendingQuestion{});
  runner::Limit parked;
  parked.provider = "claude";
  runner::state_of(*state).limits.lock()->emplace("claude:", parked);
  s = call(*state, "summon_state");
  EXPECT_EQ((*s)["working"], true);
  // Two approvals, one question and one limit: 2 + 1 + 1 = 4.
  EXPECT_EQ((*s)["need"], 4);  // the parked quota limit counts
  parked.provider = "codex";
  parked.why = "signin";
  runner::state_of(*state).limits.lock()->emplace("codex:", parked);
  EXPECT_EQ((*call(*state, "summon_state"))["need"], 5);
  // An overloaded provider is retried by itself: nothing for the owner to do.
  parked.provider = "gemini";
  // The reason is cleared so that this limit differs from the counted ones by its busy mark, apart
  // from the provider.
  parked.why.clear();
  parked.busy = true;
  runner::state_of(*state).limits.lock()->emplace("gemini:", parked);
  EXPECT_EQ((*call(*state, "summon_state"))["need"], 5);
  // A member stopped on an error waits for the owner; while it works again it does not.
  runner::state_of(*state).runs.lock()->operator[]("t1/b").failed = true;
  EXPECT_EQ((*call(*state, "summon_state"))["need"], 6);
  // The failed mark is still set, so this shows that running outweighs it.
  runner::state_of(*state).runs.lock()->operator[]("t1/b").running = true;
  EXPECT_EQ((*call(*state, "summon_state"))["need"], 5);
}

TEST_F(Summon, SetSummonKeys) {
  // Registers the shortcut as at start, so that the first change below has an old one to replace.
  ASSERT_TRUE(register_summon(shell, effective_summon_keys(*state)));
  EXPECT_EQ(shell.shortcuts(), std::vector<std::string>{"<Alt><Shift>space"});

  auto r = call(*state, "set_summon_keys", Json{{"keys", "  Ctrl+Alt+K "}});
  ASSERT_TRUE(r) << r.error();
  // The answer is the trimmed text as the owner wrote it, while the shell gets the translated
  // accelerator.
  EXPECT_EQ(*r, "Ctrl+Alt+K");
  EXPECT_EQ(shell.shortcuts(), std::vector<std::string>{"<Control><Alt>k"});
  EXPECT_EQ(saved_settings()["summon_keys"], "Ctrl+Alt+K");

  // Text the parser refuses: the old shortcut works again and nothing is stored.
  r = call(*state, "set_summon_keys", Json{{"keys", "Ctrl+Nope"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "This shortcut cannot be used (unknown key Nope)");
  EXPECT_EQ(shell.shortcuts(), std::vector<std::string>{"<Control><Alt>k"});
  EXPECT_EQ(settings().summon_keys, "Ctrl+Alt+K");

  r = call(*state, "set_summon_keys", Json{{"keys", "OFF"}});
  ASSERT_TRUE(r);
  // Off is a value of its own: no shortcut stays registered and the word is stored as typed, which
  // keeps it apart from empty keys that mean the default.
  EXPECT_EQ(*r, "OFF");
  EXPECT_TRUE(shell.shortcuts().empty());
  EXPECT_EQ(saved_settings()["summon_keys"], "OFF");

  // Empty means the default, and stays empty in the settings.
  r = call(*state, "set_summon_keys", Json{{"keys", " "}});
  ASSERT_TRUE(r);
  // The answer names the keys in effect, not the empty text that is stored.
  EXPECT_EQ(*r, "Alt+Shift+Space");
  EXPECT_EQ(shell.shortcuts(), std::vector<std::string>{"<Alt><Shift>space"});
  EXPECT_EQ(saved_settings()["summon_keys"], "");
  // Blanks of any script count.
  r = call(*state, "set_summon_keys", Json{{"keys", "\u00a0Ctrl+Alt+K\u2003"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Ctrl+Alt+K");
  r = call(*state, "set_summon_keys", Json{{"keys", "\u3000"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Alt+Shift+Space");
  EXPECT_EQ(saved_settings()["summon_keys"], "");

  // The keys must be given, unlike in set_shortcut, where leaving them out means the default.
  EXPECT_FALSE(call(*state, "set_summon_keys", Json::object()));
}

TEST_F(Summon, QuickBarToggles) {
  EXPECT_FALSE(shell.has_window("quick"));
  // Hiding a bar that was never made succeeds and does not create it.
  ASSERT_TRUE(call(*state, "summon_hide"));  // nothing to hide
  EXPECT_FALSE(shell.has_window("quick"));

  // The first press makes, shows and focuses it; the second, while it has the focus, hides it.
  on_global_shortcut(shell, shell::KeyState::pressed);
  auto w = shell.window("quick");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible && w->focused);
  EXPECT_EQ(w->def.url, "index.html?view=quick");
  EXPECT_EQ(shown_events(), 1u);
  // Letting go of the keys does nothing; otherwise a single press would show the bar and hide it
  // again.
  on_global_shortcut(shell, shell::KeyState::released);
  EXPECT_TRUE(shell.window("quick")->visible);
  on_global_shortcut(shell, shell::KeyState::pressed);
  EXPECT_FALSE(shell.window("quick")->visible);
  // Hiding sends no event, so the count still stands at one.
  EXPECT_EQ(shown_events(), 1u);

  ASSERT_TRUE(call(*state, "summon_quick"));
  EXPECT_TRUE(shell.window("quick")->visible);
  EXPECT_EQ(shown_events(), 2u);
  ASSERT_TRUE(call(*state, "summon_hide"));
  EXPECT_FALSE(shell.window("quick")->visible);
}

TEST_F(Summon, SummonOpenBringsTheMainWindowForward) {
  // Starts with the main window hidden and the quick bar shown, so both effects of the command can
  // be seen.
  ASSERT_TRUE(shell.hide("main"));
  on_global_shortcut(shell, shell::KeyState::pressed);

  auto r = call(*state, "summon_open", Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
  EXPECT_FALSE(shell.window("quick")->visible);
  EXPECT_TRUE(shell.window("main")->visible && shell.window("main")->focused);
  // The windows change places even without a team, but the page is told nothing, as there is no
  // project to switch to. A null team counts as none.
  EXPECT_TRUE(recorder.payloads("summon-open").empty());

  ASSERT_TRUE(call(*state, "summon_open", Json{{"team", nullptr}}));
  EXPECT_TRUE(recorder.payloads("summon-open").empty());
  ASSERT_TRUE(call(*state, "summon_open", Json{{"team", "t2"}}));
  EXPECT_EQ(recorder.payloads("summon-open"), std::vector<Json>{"t2"});
  // A team of the wrong type is an error and is not treated as absent.
  EXPECT_FALSE(call(*state, "summon_open", Json{{"team", 5}}));
}

TEST_F(Summon, TheDot) {
  ASSERT_TRUE(call(*state, "set_dot", Json{{"on", true}}));
  auto w = shell.window("dot");
  ASSERT_TRUE(w);
  // No place is saved yet, so the dot appears at the default one.
  EXPECT_EQ(std::pair(w->def.x, w->def.y), std::pair(std::optional(24), std::optional(120)));
  EXPECT_EQ(saved_settings()["dot"], true);

  // Placed by the page: halves away from zero; the window is not moved.
  ASSERT_TRUE(call(*state, "dot_placed", Json{{"x", 100.5}, {"y", -20.5}}));
  // 100.5 becomes 101 and -20.5 becomes -21. Rounding halves upwards would have given -20.
  EXPECT_EQ(settings().dot_at, (config::ScreenPoint{101, -21}));
  EXPECT_EQ(saved_settings()["dot_at"], Json::parse("[101.0,-21.0]")) << saved_settings().dump();
  EXPECT_EQ(shell.window("dot")->def.x, 24);

  // Shown again, not remade.
  ASSERT_TRUE(shell.hide("dot"));
  ASSERT_TRUE(call(*state, "set_dot", Json{{"on", true}}));
  EXPECT_TRUE(shell.window("dot")->visible);
  // Still 24 although 101 is saved by now, which shows that the hidden window was reused.
  EXPECT_EQ(shell.window("dot")->def.x, 24);

  ASSERT_TRUE(call(*state, "set_dot", Json{{"on", false}}));
  EXPECT_FALSE(shell.has_window("dot"));
  EXPECT_EQ(saved_settings()["dot"], false);
  ASSERT_TRUE(call(*state, "set_dot", Json{{"on", false}}));  // nothing to close

  // The window was closed above, so this makes a new one, and only now does the saved point take
  // effect.
  ASSERT_TRUE(call(*state, "set_dot", Json{{"on", true}}));
  EXPECT_EQ(std::pair(shell.window("dot")->def.x, shell.window("dot")->def.y),
            std::pair(std::optional(101), std::optional(-21)));

  EXPECT_FALSE(call(*state, "dot_placed", Json{{"x", "1"}, {"y", 2}}));
  EXPECT_FALSE(call(*state, "set_dot", Json::object()));
}

TEST_F(Summon, StartUpOnlyInANormalRunOrWhenAskedFor) {
  // The dot is wanted in all three runs, so where it is absent the run mode is the cause and not
  // the setting.
  facts_of(*state).config.lock()->settings.dot = true;
  {
    // The guards set the variables for one block only, with nullptr for a variable that is not
    // set. This run has its own data folder and no request for summoning, so nothing starts.
    EnvGuard a("MOLVANE_DATA_DIR", dir.c_str());
    EnvGuard b("MOLVANE_HEADLESS", nullptr);
    EnvGuard c("MOLVANE_SUMMON", nullptr);
    // Read again in each block after the guards are in place, because the state holds the mode it
    // was given earlier.
    facts_of(*state).run_mode = read_run_mode();
    start_summon(shell, *state);
    EXPECT_TRUE(shell.shortcuts().empty());
    EXPECT_FALSE(shell.has_window("dot"));
  }
  {
    EnvGuard a("MOLVANE_DATA_DIR", nullptr);
    // Present but empty, and still enough to keep the shortcut off: being set is what counts, not
    // the value.
    EnvGuard b("MOLVANE_HEADLESS", "");
    EnvGuard c("MOLVANE_SUMMON", nullptr);
    facts_of(*state).run_mode = read_run_mode();
    start_summon(shell, *state);
    EXPECT_TRUE(shell.shortcuts().empty());
  }
  {
    EnvGuard a("MOLVANE_DATA_DIR", dir.c_str());
    EnvGuard b("MOLVANE_HEADLESS", "1");
    // Also empty, yet its presence wins over both the data folder and the headless mode.
    EnvGuard c("MOLVANE_SUMMON", "");
    facts_of(*state).run_mode = read_run_mode();
    start_summon(shell, *state);
    EXPECT_EQ(shell.shortcuts(), std::vector<std::string>{"<Alt><Shift>space"});
    EXPECT_TRUE(shell.has_window("dot"));
  }
}

TEST_F(Summon, SavedPlacementIsAppliedOnlyOnAMonitor) {
  // No file, and then no monitors: the window stays as the shell made it.
  auto before = shell.window("main")->def;
  restore_bounds(shell, dir);
  ASSERT_TRUE(write_file_atomic(dir / "window.json", R"({"x":100,"y":50,"w":1000,"h":700,"max":false})"));
  restore_bounds(shell, dir);
  EXPECT_EQ(shell.window("main")->def.x, before.x);
  EXPECT_EQ(shell.window("main")->def.width, before.width);

  // The saved window spans 100 to 1100 across and 50 to 750 down, so it lies wholly on this
  // monitor and the same file is now applied.
  shell.screens = {{0, 0, 1920, 1080}};
  restore_bounds(shell, dir);
  auto after = shell.window("main")->def;
  EXPECT_EQ(std::tuple(after.x, after.y, after.width, after.height),
            std::tuple(std::optional(100), std::optional(50), 1000, 700));

  set_test_copy_title(shell);
  EXPECT_EQ(shell.window("main")->def.title, "Molvane — TEST COPY");

  // The saver writes what the shell reports on a close request (the headless shell sends no window
  // events, so the test stands in for the close button's).
  ASSERT_TRUE(shell.set_position("main", 300, 200));
  // The saver gets the geometry and the time through functions. The clock stays at 0, so the write
  // on closing cannot depend on time having passed.
  BoundsSaver saver(dir, [&] { return shell.geometry("main"); }, [] { return int64_t{0}; });
  saver.on_event({shell::WindowEventKind::close_requested, {}});
  // The position is the one just set, while the size is still the 1000 by 700 restored earlier.
  EXPECT_EQ(read(dir / "window.json"), R"({"x":300,"y":200,"w":1000,"h":700,"max":false})");
}

}  // namespace
}  // namespace molvane::desktop
