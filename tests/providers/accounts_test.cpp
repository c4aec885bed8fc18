/*
 * Tests the further accounts a provider can have, the shell scripts behind sign-in and install
 * actions, and the models text written for a project. The fixture swaps the console opener for a
 * recorder, so an action writes its script and reports success while no terminal opens; tests then
 * find the script through the recorded arguments. Most calls go through the command layer, and the
 * checks cover the returned JSON as well as what remains in the settings and under the data
 * folder.
 */
#include "providers/accounts.hpp"
#include "app/state.hpp"
#include "frame/i18n.hpp"
#include "providers/console.hpp"
#include "providers/fixture.hpp"
#include "providers/models_tool.hpp"

namespace molvane::providers::testing {
namespace {

using test_support::ScopedEnv;

// Tests that reach for `started[0]` first assert its size, because an action that fails before
// opening a console records nothing.
class AccountsTest : public ProvidersTest {
 protected:
  void SetUp() override {
    ProvidersTest::SetUp();
    *tables_of(st()).open_console.lock() = [this](const ConsoleStart& start) -> Result<void> {
      // Stored by value, since the reference need only be valid during this call while the tests
      // read it later.
      started.push_back(start);
      return ok();
    };
  }
  std::vector<ConsoleStart> started;
  // The script the console was started with.
  fs::path script_of(const ConsoleStart& start) {
    // The script is found by its ending and not by its position, because the launch command
    // differs with and without a display. An empty path means none was passed.
    for (auto& a : start.args)
      if (a.ends_with(".sh")) return a;
    return {};
  }
};

TEST_F(AccountsTest, OnlyClaudeAndCodexGetFurtherAccounts) {
  // A refused provider must leave no trace, so the accounts folder is not even created.
  auto r = app::testing::call(st(), "add_account", {{"provider", "gemini"}, {"name", "x"}});
  EXPECT_EQ(app::testing::error_of(r), "This provider has one account per machine");
  EXPECT_FALSE(fs::exists(data / "accounts"));
  // Spaces around the name are trimmed: "  Work  " is stored as "Work". The folder name is built
  // from provider and id, never from the name.
  auto a = app::testing::call(st(), "add_account", {{"provider", "codex"}, {"name", "  Work  "}});
  ASSERT_TRUE(a) << a.error();
  std::string id = (*a)["id"];
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ((*a)["name"], "Work");
  EXPECT_TRUE(fs::is_directory(data / "accounts" / ("codex-" + id)));
  ASSERT_TRUE(app::testing::call(st(), "set_active_account", {{"provider", "codex"}, {"account", id}}));
  // Setting an account for a provider without further accounts succeeds even with an unknown id,
  // and must not touch the choice made for codex.
  ASSERT_TRUE(app::testing::call(st(), "set_active_account", {{"provider", "gemini"}, {"account", "zzz"}}));
  EXPECT_EQ(st().config.lock()->settings.active_codex, id);
  // Removing the active account also clears the active choice, so the settings do not point at a
  // deleted folder.
  ASSERT_TRUE(app::testing::call(st(), "remove_account", {{"id", id}}));
  EXPECT_FALSE(fs::exists(data / "accounts" / ("codex-" + id)));
  EXPECT_EQ(st().config.lock()->settings.active_codex, "");
}

TEST_F(AccountsTest, RemovingDeletesNothingOutsideTheAccountsFolder) {
  auto outside = root / "precious";
  write(outside / "keep.txt", "x");
  fs::create_directories(data / "accounts");
  fs::create_symlink(outside, data / "accounts" / "link");
  // Four ways a saved home can miss being a plain folder inside accounts: climbing out with "..",
  // a symlink that leads out, the accounts folder itself, and a path elsewhere.
  std::vector<std::string> homes = {(data / "accounts" / ".." / ".." / "precious").string(),
                                    (data / "accounts" / "link").string(), (data / "accounts").string(),
                                    outside.string()};
  int n = 0;
  // The entries go straight into the settings because add_account picks the home itself and could
  // not produce these.
  for (auto& h : homes)
    st().config.lock()->settings.accounts.push_back(
        {.id = "id" + std::to_string(n++), .provider = "claude", .name = "x", .home = h});
  for (int i = 0; i < n; ++i) remove_account(st(), "id" + std::to_string(i));
  // Only the deletion on disk is held back; the settings entries still go, as the empty list below
  // shows.
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::is_directory(data / "accounts"));
  EXPECT_TRUE(st().config.lock()->settings.accounts.empty());
}

TEST_F(AccountsTest, ConsoleScriptsQuoteEverythingTheSettingsHold) {
  // The title holds a line break, which has to become a space so that the heading stays on one
  // line: "A & B\nC" prints as "A & B C".
  std::string script =
      console_script("A & B\nC", {echo_step("100% 'sure' $HOME `id`"), set_var_step("CODEX_HOME", "/tmp/a'b $(id)"),
                                  run_step("/opt/my tools/codex", {"login", "--x=\"y\""})});
  EXPECT_NE(script.find("printf '%s\\n' '== Molvane: A & B C =='"), std::string::npos);
  // Inside single quotes the shell expands nothing, so only the quote itself needs care: it is
  // written as '\'', which closes the string, adds an escaped quote and opens it again.
  EXPECT_NE(script.find("printf '%s\\n' '100% '\\''sure'\\'' $HOME `id`'"), std::string::npos);
  EXPECT_NE(script.find("CODEX_HOME='/tmp/a'\\''b $(id)'; export CODEX_HOME"), std::string::npos);
  EXPECT_NE(script.find("'/opt/my tools/codex' 'login' '--x=\"y\"'"), std::string::npos);
  // Run through the shell, nothing in the texts is expanded.
  auto out = st().launcher->run({.program = "/bin/sh", .args = {"-c", script}, .stdin_from = StdinFrom::null_device});
  ASSERT_TRUE(out);
  EXPECT_NE(out->stdout.find("100% 'sure' $HOME `id`"), std::string::npos);
}

TEST_F(AccountsTest, SignInActionsOpenTheConsoleWithTheAccountFolderFirst) {
  install_fake("codex");
  st().config.lock()->settings.accounts.push_back({.id = "a1", .provider = "codex", .name = "W", .home = "/tmp/w"});
  auto r = app::testing::call(st(), "auth_action", {{"provider", "codex"}, {"action", "login"}, {"account", "a1"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "A Terminal window has opened. Follow the steps there.");
  ASSERT_EQ(started.size(), 1u);
  // With a display the opener picks a terminal found on the machine, so the program and log are
  // only predictable without one.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    // Without a display the script runs on its own with its output in a log beside it.
    EXPECT_EQ(started[0].log, data / "scripts" / "codex-login.log");
    EXPECT_EQ(started[0].program, "/bin/sh");
  }
  const fs::path login_script = script_of(started[0]);
  EXPECT_EQ(login_script.parent_path(), data / "scripts");
  EXPECT_TRUE(login_script.filename().string().starts_with("codex-login-")) << login_script;
  auto script = read_file(login_script);
  ASSERT_TRUE(script);
  // The order matters: if CODEX_HOME were set after the call, the sign-in would land in the
  // default folder and not in the account's.
  auto set = script->find("CODEX_HOME='/tmp/w'");
  auto call = script->find("'" + (bin / "codex").string() + "' 'login'");
  ASSERT_NE(set, std::string::npos);
  ASSERT_NE(call, std::string::npos);
  EXPECT_LT(set, call);
  // Masked with perms::all to compare the permission bits alone; the script is readable, writable
  // and runnable by its owner and nobody else.
  EXPECT_EQ(fs::status(login_script).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(app::testing::error_of(app::testing::call(
                st(), "auth_action", {{"provider", "claude"}, {"action", "install"}, {"account", "nope"}})),
            "Account not found");
  // Provider names are matched by exact case, so "Claude" is as unknown as an action the provider
  // does not offer.
  for (auto [p, a] : {std::pair{"gemini", "logout"}, {"Claude", "login"}, {"opencode", "logout"}})
    EXPECT_EQ(app::testing::error_of(
                  app::testing::call(st(), "auth_action", {{"provider", p}, {"action", a}, {"account", ""}})),
              "unknown action");
  // Logging out runs the program directly and waits for it, with the account's folder in its
  // environment, so the run log already holds the line.
  auto out = app::testing::call(st(), "auth_action", {{"provider", "codex"}, {"action", "logout"}, {"account", "a1"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "Logged out");
  EXPECT_NE(run_lines("codex").find("logout /tmp/w"), std::string::npos);
  auto install =
      app::testing::call(st(), "auth_action", {{"provider", "opencode"}, {"action", "install"}, {"account", ""}});
  ASSERT_TRUE(install);
  auto text = read_file(script_of(started.back()));
  EXPECT_NE(text->find("'npm' 'install' '-g' 'opencode-ai'"), std::string::npos);
  EXPECT_EQ(text->find("curl"), std::string::npos);
}

// Each sign-in has a script of its own, and a script that has run is gone.
TEST_F(AccountsTest, EachSignInRunsItsOwnScriptWhichGoesOnceItRan) {
  install_fake("codex");
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(app::testing::call(st(), "auth_action", {{"provider", "codex"}, {"action", "login"}, {"account", ""}}));
  ASSERT_EQ(started.size(), 2u);
  // Separate names keep a second sign-in from overwriting a script that the first console may
  // still be reading.
  const fs::path first = script_of(started[0]);
  const fs::path second = script_of(started[1]);
  EXPECT_NE(first, second);
  ASSERT_TRUE(fs::exists(first));
  ASSERT_TRUE(fs::exists(second));
  auto ran = st().launcher->run({.program = "/bin/sh", .args = {first.string()}, .stdin_from = StdinFrom::null_device});
  ASSERT_TRUE(ran);
  EXPECT_NE(ran->stdout.find("Done"), std::string::npos) << ran->stdout;
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));

  // A console that cannot open leaves no script behind.
  *tables_of(st()).open_console.lock() = [](const ConsoleStart&) -> Result<void> { return fail("no terminal"); };
  EXPECT_FALSE(app::testing::call(st(), "auth_action", {{"provider", "codex"}, {"action", "login"}, {"account", ""}}));
  size_t scripts = 0;
  // Only .sh files count, as logs can lie beside them. The one left is the second script: the
  // first deleted itself and the third was removed when its console failed.
  for (auto& e : fs::directory_iterator(data / "scripts")) scripts += e.path().extension() == ".sh";
  EXPECT_EQ(scripts, 1u);
}

TEST_F(AccountsTest, ModelsToolTextForAProject) {
  config::Team team;
  team.id = "t1";
  team.name = "P";
  config::Agent a;
  a.id = "a";
  a.name = "Ann";
  a.provider = config::Provider::claude;
  a.effort = "high";
  team.agents.push_back(a);
  st().config.lock()->teams.push_back(team);
  auto text = serve_models(st(), "t1");
  ASSERT_TRUE(text) << text.error();
  // Position 0 means the text begins with this heading; the other checks accept a match anywhere.
  EXPECT_EQ(text->find("Models the team can run"), 0u);
  EXPECT_NE(
      text->find("\n- Claude — members: Ann (high)\n  - fable [tier 4]: Fable (newest, most capable) · effort: low, "
                 "medium, high, xhigh, max"),
      std::string::npos);
  EXPECT_NE(
      text->find(
          "The owner's plan (as the AI tools last reported it):\n- nothing reported yet\nThis project today: 0 tokens"),
      std::string::npos);
  EXPECT_EQ(serve_models(st(), "nope").error(), "Project not found");
  // Thousands are rounded to the nearest whole, so 1,499 gives "1k" and 1,500 gives "2k"; millions
  // keep one decimal.
  EXPECT_EQ(short_tokens(999), "999");
  EXPECT_EQ(short_tokens(1'499), "1k");
  EXPECT_EQ(short_tokens(1'500), "2k");
  EXPECT_EQ(short_tokens(2'000'000), "2.0M");
}

}  // namespace
}  // namespace molvane::providers::testing
