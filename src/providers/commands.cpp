/*
 * Binds the names of the page's commands to the provider functions that do the work. A row holds
 * the name, the mode it is run in, the names of its arguments and a handler. The handlers keep no
 * state of their own: they read their arguments, pass the app state on and turn the outcome into
 * JSON. An argument that can't be read ends the handler with that error before the provider
 * function is called.
 */
#include "providers/commands.hpp"

#include "app/state_fwd.hpp"
#include "providers/accounts.hpp"
#include "providers/acpreg.hpp"
#include "providers/auth.hpp"
#include "providers/catalogue.hpp"
#include "providers/models.hpp"
#include "providers/openrouter.hpp"
#include "providers/quota.hpp"
#include "runner/limits.hpp"

namespace molvane::providers {

using app::AppState;
using app::Args;

// Builds a new table on each call. The names listed in a row and those its handler reads are
// written separately, so a changed argument has to be changed in both places.
std::vector<app::CommandRow> command_rows() {
  std::vector<app::CommandRow> rows = {
      {"auth_status", app::Mode::task, {}, [](AppState& s, const Args&) -> Result<Json> { return provider_status(s); }},
      {"list_models",
       app::Mode::outside,
       {},
       [](AppState& s, const Args&) -> Result<Json> { return model_catalogue(s); }},
      {"quota_get",
       app::Mode::immediate,
       {},
       [](AppState& s, const Args&) -> Result<Json> { return quotas_json(load_quotas(s)); }},
      {"quota_refresh",
       app::Mode::outside,
       {},
       [](AppState& s, const Args&) -> Result<Json> {
         // The fetch comes first so the load after it sees whatever the fetch changed. Its outcome
         // is not looked at here, so the answer is the stored quotas either way; quota_get gives
         // the same answer without the fetch.
         fetch_claude_usage(s);
         return quotas_json(load_quotas(s));
       }},
      {"openrouter_status",
       app::Mode::immediate,
       {},
       [](AppState& s, const Args&) -> Result<Json> { return openrouter_status(s); }},
      {"openrouter_set_key",
       app::Mode::immediate,
       {"key"},
       [](AppState& s, const Args& a) -> Result<Json> { return openrouter_set_key(s, TRY(a.text("key"))); }},
      {"openrouter_forget",
       app::Mode::immediate,
       {},
       [](AppState& s, const Args&) -> Result<Json> { return openrouter_forget(s); }},
      {"openrouter_set_cap",
       app::Mode::immediate,
       {"cap"},
       [](AppState& s, const Args& a) -> Result<Json> { return openrouter_set_cap(s, TRY(a.number("cap"))); }},
      {"add_account",
       app::Mode::immediate,
       {"provider", "name"},
       [](AppState& s, const Args& a) -> Result<Json> {
         // Both arguments are read before the account is added, so a bad second one leaves nothing
         // half done.
         auto provider = TRY(a.text("provider"));
         auto name = TRY(a.text("name"));
         return add_account(s, provider, name);
       }},
      {"remove_account",
       app::Mode::immediate,
       {"id"},
       [](AppState& s, const Args& a) -> Result<Json> {
         remove_account(s, TRY(a.text("id")));
         return Json(nullptr);
       }},
      {"set_active_account",
       app::Mode::immediate,
       {"provider", "account"},
       [](AppState& s, const Args& a) -> Result<Json> {
         auto provider = TRY(a.text("provider"));
         auto account = TRY(a.text("account"));
         set_active_account(s, provider, account);
         return Json(nullptr);
       }},
      {"retry_limit",
       app::Mode::immediate,
       {"provider"},
       [](AppState& s, const Args& a) -> Result<Json> {
         runner::clear_limit(s, TRY(a.text("provider")));
         return Json(nullptr);
       }},
      {"auth_action",
       app::Mode::immediate,
       {"provider", "action", "account"},
       [](AppState& s, const Args& a) -> Result<Json> {
         auto provider = TRY(a.text("provider"));
         auto action = TRY(a.text("action"));
         // Read with opt_text, unlike the two above it, so the account may be left out.
         auto account = TRY(a.opt_text("account"));
         return Json(TRY(auth_action(s, provider, action, account)));
       }},
      {"gh_login",
       app::Mode::immediate,
       {},
       [](AppState& s, const Args&) -> Result<Json> {
         TRY(gh_login(s));
         return Json(nullptr);
       }},
  };
  // The rows are moved out of a temporary list, which the loop keeps alive until it ends. No check
  // for a name used twice is made here.
  for (auto& row : acpreg_command_rows()) rows.push_back(std::move(row));
  return rows;
}

}  // namespace molvane::providers
