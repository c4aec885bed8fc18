#include "providers/install.hpp"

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
