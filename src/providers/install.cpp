#include "providers/install.hpp"

#include "app/commands.hpp"
#include "board/services.hpp"
#include "providers/accounts.hpp"
#include "providers/auth.hpp"
#include "providers/catalogue.hpp"
#include "providers/models.hpp"
#include "providers/openrouter.hpp"
#include "providers/quota.hpp"
#include "providers/usage.hpp"
#include "runner/limits.hpp"
#include "runner/services.hpp"
#include "runner/status.hpp"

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

void install_providers_services(AppState& state) {
  // The services live in the state, so they reach it through a plain pointer.
  AppState* st = &state;
  if (auto& r = state.runner_services) {
    r->auth_status = [](AppState& s, const std::string& provider, const std::string& home, const std::string& path) {
      return auth_probe(s, provider, home, path);
    };
    r->openrouter_cap_reached = [](AppState& s) { return openrouter_cap_reached(s); };
    r->default_free_model = [](AppState& s) { return default_free_model(s); };
    r->local_models = [](AppState&) { return agents::LocalModels{ollama_models(), lmstudio_models()}; };
    r->record_turn_usage = [](AppState& s, const std::string& team, const Json& data) {
      record_turn_usage(s, team, data);
    };
    r->codex_accepts_env_vars = [](AppState& s, const std::string& program) {
      return codex_accepts_env_vars(s, program.empty() ? "codex" : program, runner::cli_path(s));
    };
    r->read_codex_limits = [](AppState& s, const std::string& account, const std::string& thread) {
      std::optional<std::string> home;
      if (!account.empty()) {
        auto cfg = s.config.lock();
        for (auto& a : cfg->settings.accounts)
          if (a.id == account) home = a.home;
      }
      read_codex_limits(s, account, home, thread);
    };
    r->reader.save_quota = [st](std::string_view provider, std::string_view account, std::vector<Window> windows,
                                std::optional<bool> overage) {
      save_quota(*st, std::string(provider), std::string(account), std::move(windows), overage);
    };
    r->reader.openrouter_price = [st](std::string_view model) -> std::optional<agents::ModelPrice> {
      auto p = openrouter_model_price(*st, model);
      if (!p) return std::nullopt;
      return agents::ModelPrice{p->prompt, p->completion};
    };
    r->reader.add_openrouter_spend = [st](std::string_view model, uint64_t input, uint64_t output) {
      add_openrouter_spend(*st, model, input, output);
    };
  }
  if (auto& b = state.board_services) b->model_catalogue = [](AppState& s) { return model_catalogue(s); };
}

Result<void> start_quota_refresh_loop(const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  return state->workers.start("claude usage", [weak](std::stop_token stop) {
    if (auto s = weak.lock()) claude_usage_loop(*s, stop);
  });
}

}  // namespace molvane::providers
