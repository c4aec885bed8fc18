#include "providers/install.hpp"

#include "app/commands.hpp"
#include "providers/accounts.hpp"
#include "providers/auth.hpp"
#include "providers/catalogue.hpp"
#include "providers/models.hpp"
#include "providers/openrouter.hpp"
#include "providers/quota.hpp"
#include "providers/usage.hpp"
#include "runner/limits.hpp"

namespace molvane::providers {

using app::AppState;
using app::Args;

void register_providers_commands() {
  app::register_command("auth_status", [](AppState& s, const Args&) -> Result<Json> { return provider_status(s); });
  app::register_command("list_models", [](AppState& s, const Args&) -> Result<Json> { return model_catalogue(s); });
  app::register_command("quota_get",
                        [](AppState& s, const Args&) -> Result<Json> { return quotas_json(load_quotas(s)); });
  app::register_command("quota_refresh", [](AppState& s, const Args&) -> Result<Json> {
    fetch_claude_usage(s);
    return quotas_json(load_quotas(s));
  });
  app::register_command("openrouter_status",
                        [](AppState& s, const Args&) -> Result<Json> { return openrouter_status(s); });
  app::register_command("openrouter_set_key", [](AppState& s, const Args& a) -> Result<Json> {
    return openrouter_set_key(s, TRY(a.text("key")));
  });
  app::register_command("openrouter_forget",
                        [](AppState& s, const Args&) -> Result<Json> { return openrouter_forget(s); });
  app::register_command("openrouter_set_cap", [](AppState& s, const Args& a) -> Result<Json> {
    return openrouter_set_cap(s, TRY(a.number("cap")));
  });
  app::register_command("add_account", [](AppState& s, const Args& a) -> Result<Json> {
    auto provider = TRY(a.text("provider"));
    auto name = TRY(a.text("name"));
    return add_account(s, provider, name);
  });
  app::register_command("remove_account", [](AppState& s, const Args& a) -> Result<Json> {
    remove_account(s, TRY(a.text("id")));
    return Json(nullptr);
  });
  app::register_command("set_active_account", [](AppState& s, const Args& a) -> Result<Json> {
    auto provider = TRY(a.text("provider"));
    auto account = TRY(a.text("account"));
    set_active_account(s, provider, account);
    return Json(nullptr);
  });
  app::register_command("retry_limit", [](AppState& s, const Args& a) -> Result<Json> {
    runner::clear_limit(s, TRY(a.text("provider")));
    return Json(nullptr);
  });
  app::register_command("auth_action", [](AppState& s, const Args& a) -> Result<Json> {
    auto provider = TRY(a.text("provider"));
    auto action = TRY(a.text("action"));
    auto account = TRY(a.opt_text("account"));
    return Json(TRY(auth_action(s, provider, action, account)));
  });
  app::register_command("gh_login", [](AppState& s, const Args&) -> Result<Json> {
    TRY(gh_login(s));
    return Json(nullptr);
  });
}

void read_account_codex_limits(AppState& state, const std::string& account, const std::string& thread) {
  std::optional<std::string> home;
  if (!account.empty()) {
    auto cfg = state.config.lock();
    for (auto& a : cfg->settings.accounts)
      if (a.id == account) home = a.home;
  }
  read_codex_limits(state, account, home, thread);
}

Result<void> start_quota_refresh_loop(const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  return state->workers.start("claude usage", [weak](std::stop_token stop) {
    if (auto s = weak.lock()) claude_usage_loop(*s, stop);
  });
}

}  // namespace molvane::providers
