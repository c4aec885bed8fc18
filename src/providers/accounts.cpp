/*
 * Manages further Claude and Codex accounts in the config and runs the providers' sign-in,
 * sign-out and install commands. An account's home folder ties the two together: it is created
 * with the account, handed to the provider's program in a variable during sign-in and sign-out,
 * and deleted with the account. Changes to the account list and the active choice are made under
 * the config lock, which is released before the config is persisted. Sign-in and install are
 * assembled as script steps for a console window, while sign-out runs the program directly and
 * returns its text.
 */
#include "providers/accounts.hpp"

#include "app/facts.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "providers/cli.hpp"
#include "providers/console.hpp"
#include "runner/status.hpp"

namespace molvane::providers {

namespace fs = std::filesystem;

namespace {

// A setting with a slash or backslash is taken as an explicit path and returned unchecked.
// Otherwise `name` is looked up in `path`, and the setting is only the fallback when nothing is
// found.
std::string pick_cli_path(const std::string& name, const std::string& setting, std::string_view path) {
  if (setting.find('/') != std::string::npos || setting.find('\\') != std::string::npos) return setting;
  if (auto found = find_provider_cli(name, path)) return *found;
  return setting;
}

// Whether `home` lies strictly inside `root`, both resolved on disk (links and ".." followed).
bool strictly_inside(const fs::path& home, const fs::path& root) {
  auto h = canonical_text(home);
  auto r = canonical_text(root);
  // A path that cannot be resolved counts as outside, so the caller deletes nothing.
  if (!h || !r) return false;
  // The added "/" keeps "/d/accounts-old" from passing as inside "/d/accounts", and the size check
  // asks for at least one character after it, so the root itself does not pass either.
  return h->size() > r->size() + 1 && starts_with(*h, *r + "/");
}

std::string window_opened() {
  return tr("เปิดหน้าต่าง Terminal แล้ว ทำตามขั้นตอนในนั้นได้เลย", "A Terminal window has opened. Follow the steps there.");
}

// Shows a command to the owner, then runs it.
void show_and_run(std::vector<ScriptStep>& steps, std::string program, std::vector<std::string> args) {
  // The shown text is put together first because the last line moves `program` and `args` away. It
  // is joined with plain spaces for reading only; the run step gets the arguments as separate
  // values.
  std::string shown = program;
  for (auto& a : args) shown += " " + a;
  steps.push_back(echo_step("$ " + shown));
  steps.push_back(run_step(std::move(program), std::move(args)));
}

}  // namespace

// Creates the home folder and the config entry, and returns the entry as JSON. It signs nobody in:
// that takes a later auth_action call with the new id.
Result<Json> add_account(app::AppState& state, const std::string& provider, const std::string& name) {
  if (provider != "claude" && provider != "codex")
    return fail(tr("ผู้ให้บริการนี้มีได้บัญชีเดียวต่อเครื่อง", "This provider has one account per machine"));
  // The same eight characters serve as the account's id and in its folder name, as in
  // "accounts/claude-1a2b3c4d".
  std::string id = random_hex(16).substr(0, 8);
  config::Account account{.id = id,
                          .provider = provider,
                          .name = trim_unicode(name),
                          .home = (facts_of(state).data_dir / "accounts" / (provider + "-" + id)).string()};
  std::error_code ec;
  fs::create_directories(account.home, ec);
  // The lock is a temporary that ends with this statement, so it is no longer held when
  // persist_config runs.
  facts_of(state).config.lock()->settings.accounts.push_back(account);
  app::persist_config(state);
  return config::account_to_json(account);
}

// An unknown id removes no entry and no folder, though the config is still persisted.
void remove_account(app::AppState& state, const std::string& id) {
  std::optional<config::Account> found;
  {
    auto cfg = facts_of(state).config.lock();
    auto& list = cfg->settings.accounts;
    for (auto& a : list)
      if (a.id == id) {
        // A copy, since the entry is erased below and its home is still needed after the lock is
        // released.
        found = a;
        break;
      }
    std::erase_if(list, [&](const config::Account& a) { return a.id == id; });
    // An active choice naming the removed account is emptied, so the settings do not keep an id
    // that is no longer in the list.
    if (cfg->settings.active_claude == id) cfg->settings.active_claude.clear();
    if (cfg->settings.active_codex == id) cfg->settings.active_codex.clear();
  }
  // Only a folder that resolves strictly inside accounts/ goes: never through ".." or a link.
  if (found && !found->home.empty() && strictly_inside(found->home, facts_of(state).data_dir / "accounts")) {
    std::error_code ec;
    // The resolved path is deleted, the same one the check above compared. An error stays in `ec`
    // and is not reported; the account has already left the list.
    if (auto target = canonical_text(found->home)) fs::remove_all(*target, ec);
  }
  app::persist_config(state);
}

void set_active_account(app::AppState& state, const std::string& provider, const std::string& account) {
  {
    auto cfg = facts_of(state).config.lock();
    // Only the two providers with further accounts have an active choice.
    if (provider == "claude")
      cfg->settings.active_claude = account;
    else if (provider == "codex")
      cfg->settings.active_codex = account;
  }
  app::persist_config(state);
  // Comes after the new choice is in the config, so members kicked here can already find it there.
  runner::kick_provider_members(state, provider);
}

// Picks the steps by provider and action. Each branch that opens a window returns the short
// "window opened" text, which says nothing about whether the sign-in or install in that window
// succeeded.
Result<std::string> auth_action(app::AppState& state, const std::string& provider, const std::string& action,
                                const std::optional<std::string>& account) {
  // A copy of the settings, so the config lock is not held while a window opens or a program runs.
  config::Settings settings = facts_of(state).config.lock()->settings;
  std::string path = runner::cli_path(state);
  std::string claude = pick_cli_path("claude", settings.claude_path, path);
  std::string codex = pick_cli_path("codex", settings.codex_path, path);
  // The "gemini" provider is run through the `agy` program, and its path comes from gemini_path.
  std::string agy = pick_cli_path("agy", settings.gemini_path, path);
  std::string opencode = pick_cli_path("opencode", settings.opencode_path, path);
  std::optional<std::string> home;
  // No account, or an empty one, means the provider's default sign-in: `home` stays unset and no
  // variable is passed. An id that is not in the list stops here, before anything runs.
  if (account && !account->empty()) {
    auto it = std::find_if(settings.accounts.begin(), settings.accounts.end(),
                           [&](const config::Account& a) { return a.id == *account; });
    if (it == settings.accounts.end()) return fail(tr("ไม่พบบัญชี", "Account not found"));
    home = it->home;
  }
  std::vector<ScriptStep> steps;
  // Has to be called before the run step is added, since steps run in order and the program must
  // find the variable already set. Without a `home` it adds nothing.
  auto account_var = [&](const char* name) {
    if (home) steps.push_back(set_var_step(name, *home));
  };
  // Moves `steps` out, so it is the last thing a branch does.
  auto window = [&](const std::string& name, const std::string& title) -> Result<std::string> {
    TRY(run_in_console_window(state, name, title, std::move(steps)));
    return window_opened();
  };
  // Needs no window because nothing is typed: the program runs with the account's home in `var`,
  // and its text becomes the answer. A failed run gives one general message in place of its own
  // error.
  auto sign_out = [&](const std::string& program, std::vector<std::string> args,
                      const char* var) -> Result<std::string> {
    std::optional<ExtraVar> extra;
    if (home) extra = ExtraVar{var, *home};
    auto r = run_agent_cli(*facts_of(state).launcher, program, args, path, extra);
    if (!r) return fail(tr("เรียกใช้ไม่ได้", "Could not run it"));
    return r->text;
  };
  if (provider == "claude") {
    if (action == "login") {
      account_var("CLAUDE_CONFIG_DIR");
      steps.push_back(run_step(claude, {"auth", "login", "--claudeai"}));
      return window("claude-login", tr("ลงชื่อเข้าใช้ Claude (แผน Pro/Max/Team)", "Sign in to Claude (Pro/Max/Team plan)"));
    }
    // Differs from "login" only in the flag and the title; both use the window name
    // "claude-login".
    if (action == "login_api") {
      account_var("CLAUDE_CONFIG_DIR");
      steps.push_back(run_step(claude, {"auth", "login", "--console"}));
      return window("claude-login", tr("ลงชื่อเข้าใช้ Claude ด้วย Anthropic Console (จ่ายตามการใช้ API)",
                                       "Sign in to Claude with the Anthropic Console (pay per API use)"));
    }
    if (action == "logout") return sign_out(claude, {"auth", "logout"}, "CLAUDE_CONFIG_DIR");
    if (action == "install") {
      show_and_run(steps, "npm", {"install", "-g", "@anthropic-ai/claude-code"});
      steps.push_back(echo_step(
          tr("ต่อไป: ลงชื่อเข้าใช้ Claude ในเบราว์เซอร์ที่เปิดขึ้น", "Next: sign in to Claude in the browser that opens")));
      // Signs in only if the shell can now find `claude`, so a failed install does not lead to a
      // second error. The bare name is used because the path picked above was looked up before the
      // install.
      steps.push_back(line_step("command -v claude >/dev/null 2>&1 && claude auth login --claudeai"));
      return window("claude-install", tr("ติดตั้ง Claude Code", "Install Claude Code"));
    }
  } else if (provider == "codex") {
    if (action == "login") {
      account_var("CODEX_HOME");
      steps.push_back(run_step(codex, {"login"}));
      return window("codex-login", tr("ลงชื่อเข้าใช้ ChatGPT", "Sign in to ChatGPT"));
    }
    if (action == "login_api") {
      account_var("CODEX_HOME");
      steps.push_back(echo_step(tr("วางคีย์ OpenAI API แล้วกด Enter:", "Paste the OpenAI API key and press Enter:")));
      // The program's path travels in a variable, so the fixed shell line below can use it in
      // quotes without the path being pasted into the script text. That line turns the terminal's
      // echo off while the key is read, turns it on again and then empties `k`.
      steps.push_back(set_var_step("MOLVANE_CODEX", codex));
      // The key is typed hidden and piped straight in: it is never written into the script or a file.
      steps.push_back(line_step(
          "stty -echo 2>/dev/null; IFS= read -r k; stty echo 2>/dev/null; printf '%s\\n' \"$k\" | \"$MOLVANE_CODEX\" "
          "login --with-api-key; k="));
      return window("codex-login", tr("ใช้คีย์ OpenAI API", "Use an OpenAI API key"));
    }
    if (action == "logout") return sign_out(codex, {"logout"}, "CODEX_HOME");
    if (action == "install") {
      // Only a notice: nothing checks for npm, and the install command follows either way.
      steps.push_back(echo_step(tr("ต้องมี Node.js (npm) ก่อน", "Node.js (npm) is needed first")));
      show_and_run(steps, "npm", {"install", "-g", "@openai/codex"});
      return window("codex-install", tr("ติดตั้ง Codex CLI (ChatGPT)", "Install Codex CLI (ChatGPT)"));
    }
  } else if (provider == "gemini") {
    if (action == "login") {
      steps.push_back(
          echo_step(tr("เลือก Google OAuth แล้วลงชื่อเข้าใช้ในเบราว์เซอร์ เข้าได้แล้วพิมพ์ /quit เพื่อออก",
                       "Choose Google OAuth and sign in in the browser. Once you are in, type /quit to leave.")));
      // Started without arguments, because this sign-in happens inside the program itself. No
      // account variable is set, as add_account accepts only Claude and Codex.
      steps.push_back(run_step(agy, {}));
      return window("gemini-login", tr("ลงชื่อเข้าใช้ Gemini (Antigravity CLI) ด้วยบัญชี Google",
                                       "Sign in to Gemini (Antigravity CLI) with your Google account"));
    }
    if (action == "install") {
      // No downloaded script is piped into a shell: the owner installs it from its maker's page.
      steps.push_back(
          echo_step(tr("ติดตั้ง Antigravity CLI ของ Google จากหน้าเว็บของผู้ผลิต แล้วกลับมากดลงชื่อเข้าใช้",
                       "Install Google's Antigravity CLI from its maker's page, then come back and sign in.")));
      return window("gemini-install", tr("ติดตั้ง Antigravity CLI ของ Google (สำหรับ Gemini)",
                                         "Install Google's Antigravity CLI (for Gemini)"));
    }
  } else if (provider == "opencode") {
    if (action == "login") {
      steps.push_back(run_step(opencode, {"auth", "login"}));
      return window("opencode-login", tr("ลงชื่อเข้าใช้ผู้ให้บริการใน OpenCode (สำหรับโมเดลที่ต้องจ่าย)",
                                         "Sign in to a provider in OpenCode (for its paid models)"));
    }
    if (action == "install") {
      show_and_run(steps, "npm", {"install", "-g", "opencode-ai"});
      return window("opencode-install", tr("ติดตั้ง OpenCode (มีโมเดลฟรีที่ไม่ต้องใช้บัญชี)",
                                           "Install OpenCode (it has free models that need no account)"));
    }
  } else if (provider == "git") {
    if (action == "install") {
      // The system's own package manager, shown before it runs.
      steps.push_back(
          line_step("if command -v apt-get >/dev/null 2>&1; then set -- apt-get install -y git; "
                    "elif command -v dnf >/dev/null 2>&1; then set -- dnf install -y git; "
                    "elif command -v pacman >/dev/null 2>&1; then set -- pacman -S --noconfirm git; "
                    "elif command -v zypper >/dev/null 2>&1; then set -- zypper install -y git; "
                    "else set --; fi"));
      // Uses the positional parameters left by the line above, so both lines must run in the same
      // shell. With apt-get it shows "$ sudo apt-get install -y git" and runs just that; with no
      // known package manager, `set --` leaves $# at 0 and nothing runs.
      steps.push_back(line_step("if [ $# -gt 0 ]; then printf '$ sudo %s\\n' \"$*\"; sudo \"$@\"; fi"));
      return window("git-install", tr("ติดตั้ง Git", "Install Git"));
    }
  }
  // Reached by every pair without a branch, such as "logout" for gemini or "login" for git; no
  // window has been opened and no provider program run by then.
  return fail("unknown action");
}

// Kept apart from auth_action because it takes no account and no path setting: `gh` is run by its
// bare name. The caller gets the result of opening the window, not of the sign-in.
Result<void> gh_login(app::AppState& state) {
  return run_in_console_window(state, "github-login", tr("ลงชื่อเข้าใช้ GitHub", "Sign in to GitHub"),
                               {run_step("gh", {"auth", "login"})});
}

}  // namespace molvane::providers
