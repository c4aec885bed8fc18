/*
 * Tests how a provider's program is found, run and asked who is signed in. Fake programs take
 * their answers from FAKE_ variables, which ScopedEnv holds for one scope so that each pass of a
 * loop gives a new answer. A full status finds each program, asks for its version and the sign-in
 * of its accounts, adds any limit held by the runner, and saves the path it found. The Codex probe
 * is different in that its result is remembered, so its table must be cleared between cases.
 */
#include <sys/stat.h>

#include "app/state.hpp"
#include "providers/auth.hpp"
#include "providers/cli.hpp"
#include "providers/fixture.hpp"
#include "runner/state.hpp"

namespace molvane::providers::testing {
namespace {

using test_support::ScopedEnv;

TEST_F(ProvidersTest, FindCliSearchesPathPiecesInOrderAndOnlyExecutableFiles) {
  auto a = root / "a", b = root / "b", c = root / "c";
  for (auto& d : {a, b, c}) fs::create_directories(d);
  write(b / "tool", "#!/bin/sh\n");
  ::chmod((b / "tool").c_str(), 0755);
  write(c / "tool", "#!/bin/sh\n");
  ::chmod((c / "tool").c_str(), 0755);
  fs::create_directories(a / "tool");  // a folder of that name is no match
  // The "::" and the trailing ":" put empty pieces into the path, which must not disturb the
  // search.
  std::string path = a.string() + "::" + b.string() + ":" + c.string() + ":";
  EXPECT_EQ(find_cli("tool", path, {}), (b / "tool").string());
  ::chmod((b / "tool").c_str(), 0644);  // not executable: passed over
  EXPECT_EQ(find_cli("tool", path, {}), (c / "tool").string());
  // From folder a this name would lead to an executable that exists, yet a name with a slash is
  // never joined to a path piece.
  EXPECT_EQ(find_cli("../c/tool", a.string(), {}), std::nullopt);
  // The extra folders serve when the path itself gives nothing.
  EXPECT_EQ(find_cli("tool", "", {c.string()}), (c / "tool").string());
}

TEST_F(ProvidersTest, AgyIsAlsoLookedForUnderItsDataFolderOnlyWhenTheVariableIsSet) {
  auto agy_bin = root / "xdg" / "agy" / "bin";
  fs::create_directories(agy_bin);
  write(agy_bin / "agy", "#!/bin/sh\n");
  ::chmod((agy_bin / "agy").c_str(), 0755);
  EXPECT_EQ(find_provider_cli("agy", ""), std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", (root / "xdg").string());
  EXPECT_EQ(find_provider_cli("agy", ""), (agy_bin / "agy").string());
  // The provider's name is compared by exact case, even though the file is there.
  EXPECT_EQ(find_provider_cli("Agy", ""), std::nullopt);
}

TEST_F(ProvidersTest, RunAgentCliJoinsOutputTrimsAndReplacesInvalidBytes) {
  // Octal 377 is the byte FF, which cannot occur in UTF-8. Output and error text each carry spaces
  // at their outer ends, and the exit code is a failure.
  write(bin / "noisy", "#!/bin/sh\nprintf '  out\\377'\nprintf 'err  \\n' >&2\nexit 3\n");
  ::chmod((bin / "noisy").c_str(), 0755);
  auto r = run_agent_cli(*st().launcher, (bin / "noisy").string(), {"x"}, bin.string());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  // Output comes first and error text follows with no separator, then the ends are trimmed; the
  // bad byte becomes U+FFFD. The literal is split because the "e" of "err" is a hex digit and
  // would be read as part of the escape before it.
  EXPECT_EQ(r->text,
            "out\xEF\xBF\xBD"
            "err");
  // No value means the program could not be started, unlike a program that ran and failed, which
  // still gives its text.
  EXPECT_EQ(run_agent_cli(*st().launcher, (root / "missing").string(), {"x"}, ""), std::nullopt);
  // A line counts only if, once trimmed, it is a single provider/model name, so a sentence that
  // mentions one is passed over.
  EXPECT_EQ(model_lines("Models:\n opencode/big-pickle \r\nsee opencode/x here\nollama/llama3\n"),
            (std::vector<std::string>{"opencode/big-pickle", "ollama/llama3"}));
}

TEST_F(ProvidersTest, AuthStatusReadsEachProgramAndShowsAccounts) {
  install_fake("claude");
  install_fake("codex");
  ScopedEnv claude_status("FAKE_CLAUDE_STATUS",
                          R"({"loggedIn":true,"email":"o@example.com","subscriptionType":"max","authMethod":"oauth"})");
  ScopedEnv codex_status("FAKE_CODEX_STATUS", "Logged in using ChatGPT");
  {
    // The lock is held only in this block, because provider_status takes it again to save the
    // paths it finds.
    auto cfg = st().config.lock();
    cfg->settings.accounts.push_back({.id = "abcd1234", .provider = "claude", .name = "Work", .home = "/tmp/acct"});
    cfg->settings.active_claude = "abcd1234";
  }
  runner::Limit parked;
  parked.provider = "codex";
  parked.message = "limit";
  // Limits are keyed by provider, a colon and the account id; nothing after the colon means the
  // default account.
  runner::state_of(st()).limits.lock()->emplace("codex:", parked);
  Json s = provider_status(st());
  ASSERT_TRUE(s["claude"]["installed"]);
  EXPECT_EQ(s["claude"]["path"], (bin / "claude").string());
  EXPECT_EQ(s["claude"]["version"], "claude 1.0.0 (fake)");
  auto& claude = s["claude"]["accounts"];
  // The default account always comes first, followed by the one from the settings.
  ASSERT_EQ(claude.size(), 2u);
  std::vector<std::string> keys;
  // Key order is part of what is checked, so the keys are collected as they stand and not looked
  // up by name.
  for (auto it = claude[0].begin(); it != claude[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"logged_in", "account", "plan", "method", "org", "id", "name", "active",
                                            "limit"}));
  EXPECT_EQ(claude[0]["logged_in"], true);
  EXPECT_EQ(claude[0]["plan"], "max");
  EXPECT_EQ(claude[0]["org"], nullptr);
  // Choosing the account from the settings makes the default one inactive.
  EXPECT_EQ(claude[0]["active"], false);
  EXPECT_EQ(claude[1]["active"], true);
  EXPECT_NE(run_lines("claude").find("auth /tmp/acct"), std::string::npos);  // the account's own folder
  auto& codex = s["codex"]["accounts"][0];
  EXPECT_EQ(codex["logged_in"], true);
  EXPECT_EQ(codex["method"], "chatgpt");
  EXPECT_EQ(codex["limit"]["message"], "limit");
  EXPECT_EQ(s["gemini"], Json::parse(R"({"installed":false,"accounts":[]})"));
  EXPECT_EQ(s["acp"]["accounts"][0]["name"], "ACP Registry");
  EXPECT_EQ(st().config.lock()->settings.claude_path, (bin / "claude").string());
  // Found on the path, then saved: each status asks a program for its version once.
  Json again = provider_status(st());
  EXPECT_EQ(again["claude"]["version"], "claude 1.0.0 (fake)");
  // Counts the version calls in the fake's run log. Two statuses must give two, so finding a
  // program does not cost a call of its own.
  auto version_runs = [&](const std::string& name) {
    auto lines = run_lines(name);
    size_t n = 0;
    for (size_t at = lines.find("--version "); at != std::string::npos; at = lines.find("--version ", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(version_runs("claude"), 2u);
  EXPECT_EQ(version_runs("codex"), 2u);
}

// Warnings Codex writes on its error stream stay out of the version and the sign-in detail, whether
// it answers on its output or, after the warnings, on its error stream.
TEST_F(ProvidersTest, CodexWarningsStayOutOfTheVersionAndTheDetail) {
  install_fake("codex");
  ScopedEnv warning("FAKE_CLI_WARNING", "WARNING: proceeding, even though we could not update PATH: denied");
  ScopedEnv status("FAKE_CODEX_STATUS", "Logged in using ChatGPT");
  st().config.lock()->settings.codex_path = (bin / "codex").string();
  // The fake writes its sign-in answer to the output first and to the error stream second, where
  // it shares the stream with the warning.
  for (const char* on_stderr : {"0", "1"}) {
    ScopedEnv where("FAKE_CODEX_STATUS_ON_STDERR", on_stderr);
    Json s = provider_status(st());
    EXPECT_EQ(s["codex"]["version"], "codex 1.0.0 (fake)");
    const Json& account = s["codex"]["accounts"][0];
    EXPECT_EQ(account["detail"], "Logged in using ChatGPT") << on_stderr;
    EXPECT_EQ(account["method"], "chatgpt");
    EXPECT_EQ(account["logged_in"], true);
  }
}

TEST_F(ProvidersTest, SignInAnswersThatOnlyLookRightCountAsSignedOut) {
  install_fake("claude");
  install_fake("codex");
  // Each row has one flaw per program. For Claude: "true" as text, words before the JSON, and the
  // number 1. For Codex: a plain no, a denial in capitals after a phrase that looks like success,
  // and a good answer with a failing exit code.
  struct Case {
    const char* claude;
    const char* codex;
    const char* codex_exit;
  } cases[] = {
      {R"({"loggedIn":"true"})", "Not logged in", "0"},
      {R"(warning {"loggedIn":true})", "Logged in using an API key - NOT LOGGED IN", "0"},
      {R"({"loggedIn":1})", "Logged in using ChatGPT", "1"},
  };
  for (auto& c : cases) {
    ScopedEnv a("FAKE_CLAUDE_STATUS", c.claude);
    ScopedEnv b("FAKE_CODEX_STATUS", c.codex);
    ScopedEnv e("FAKE_CODEX_EXIT", c.codex_exit);
    auto claude = claude_auth_status(st(), (bin / "claude").string(), bin.string(), std::nullopt);
    auto codex = codex_auth_status(st(), (bin / "codex").string(), bin.string(), std::nullopt);
    EXPECT_EQ(claude["logged_in"], false) << c.claude;
    EXPECT_EQ(codex["logged_in"], false) << c.codex;
  }
  // A program that cannot run still gives an object with its usual fields, set to null, so callers
  // need no special case.
  EXPECT_EQ(claude_auth_status(st(), (root / "none").string(), "", std::nullopt)["account"], nullptr);
}

TEST_F(ProvidersTest, CodexProbeReadsEnvVarsAndRemembersPerProgramFile) {
  install_fake("codex");
  std::string codex = (bin / "codex").string();
  // The listing may have text around its JSON, and env_vars may hold names or objects with a name.
  // The variable's name in any other field does not count, and a failing exit code overrules a
  // good listing.
  struct Case {
    const char* listing;
    const char* exit;
    bool want;
  } cases[] = {
      {R"(note: [{"name":"molvane_probe","env_vars":["MOLVANE_PROBE"]}] trailing)", "0", true},
      {R"([{"env_vars":[{"name":"MOLVANE_PROBE"}]}])", "0", true},
      {R"([{"name":"MOLVANE_PROBE","command":"MOLVANE_PROBE"}])", "0", false},
      {R"([{"env_vars":["MOLVANE_PROBE"]}])", "1", false},
  };
  for (auto& c : cases) {
    ScopedEnv l("FAKE_CODEX_MCP", c.listing);
    ScopedEnv e("FAKE_CODEX_EXIT", c.exit);
    // All cases use the same program file, so without this the first answer would be given for
    // each of them.
    tables_of(st()).codex_probe.lock()->clear();
    EXPECT_EQ(codex_accepts_env_vars(st(), codex, bin.string()), c.want) << c.listing;
  }
  int before = runs_of("codex");
  codex_accepts_env_vars(st(), codex, bin.string());
  EXPECT_EQ(runs_of("codex"), before);  // answered from the cache
  EXPECT_NE(run_lines("codex").find("molvane-codex-probe-"), std::string::npos);
}

}  // namespace
}  // namespace molvane::providers::testing
