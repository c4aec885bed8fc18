#pragma once
// The workspace backup: one document per account on the server (every computer's projects merged
// by id, MCP servers by name, this computer's settings), written under the server's revision check,
// and the account job that writes it shortly after the settings last changed.
#include <cstdint>
#include <expected>
#include <stop_token>

#include "account/account.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::account {

struct WorkspaceDoc {
  int64_t rev = 0;
  Json body;
};
// GET /api/v1/docs/workspace; an account without a document ("no_document") gives revision 0 and {}.
std::expected<WorkspaceDoc, ApiError> fetch_workspace_doc(app::AppState& state);

// {name, command, args (text items, secrets masked), url (secrets masked), env_keys}.
Json mask_mcp_entry(const Json& source);
// Each member's permission lowered ("danger-full-access" to "workspace-write", …), its allowed tools
// emptied, and the document's `access` removed.
Json strip_risky_permissions(Json document);
// {lang, theme, notify, ask_permission, auto_failover, openrouter_cap, backup_every_min}.
Json settings_subset(const config::Settings& settings);
// The seven settings of a backup's `settings` copied into `settings` where each has an accepted value.
void restore_settings(config::Settings& settings, const Json& saved);

// Merges this computer's projects, servers and settings into the server's document and writes it,
// reading again after a conflict (three attempts); records backup_at or backup_error.
Result<Json> backup_workspace(app::AppState& state);

// Reports a saved change of the settings; the account job backs up 25 to 30 seconds after the last.
void mark_settings_changed(app::AppState& state);
// One pass of the account job: takes a change older than 25 seconds and backs up when the owner is
// signed in with automatic backups on.
void account_job_once(app::AppState& state);
// The account job: a pass every 5 seconds on the state's clock until `stop`.
void account_job(app::AppState& state, std::stop_token stop);

}  // namespace molvane::account
