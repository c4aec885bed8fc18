/*
 * Joins the desk to the provider accounts: an account id becomes the folder its Codex limits are
 * read from, and the Claude usage loop gets a worker.
 */
#include "providers/install.hpp"

#include "app/facts.hpp"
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

void read_account_codex_limits(AppState& state, const std::string& account, const std::string& thread) {
  std::optional<std::string> home;
  if (!account.empty()) {
    // The config lock ends with this block, before the log is read. An unknown id leaves `home`
    // unset.
    auto cfg = facts_of(state).config.lock();
    for (auto& a : cfg->settings.accounts)
      if (a.id == account) home = a.home;
  }
  read_codex_limits(state, account, home, thread);
}

Result<void> start_quota_refresh_loop(const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  // The worker captures a weak pointer and owns the state only while the loop runs.
  return workers_of(*state).start("claude usage", [weak](std::stop_token stop) {
    if (auto s = weak.lock()) claude_usage_loop(*s, stop);
  });
}

}  // namespace molvane::providers
