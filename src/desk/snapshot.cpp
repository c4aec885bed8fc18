// The page's view of the program: the whole-state snapshot and the whole-settings save. Both reach
// into the runner's, coordination's and the project files' state, so they live in the desk.
#include "desk/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "app/state.hpp"
#include "bridge/bridge.hpp"
#include "config/page_form.hpp"
#include "coord/ask.hpp"
#include "core/text.hpp"
#include "files/state.hpp"
#include "files/worktree.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "frame/runmode.hpp"
#include "runner/log.hpp"
#include "runner/state.hpp"
#include "runner/status.hpp"
#include "runner/stop.hpp"
#include "runner/workspace.hpp"

namespace molvane::desk {

namespace {

using app::AppState;
using app::Args;
using config::Agent;
using config::Config;
using config::Provider;
using config::Team;

constexpr Provider all_providers[] = {Provider::claude, Provider::codex, Provider::gemini, Provider::opencode,
                                      Provider::acp};

int64_t ts_of(const Json& record) {
  auto it = record.find("ts");
  if (it == record.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

Json paused_part(AppState& state) {
  Json out = Json::array();
  auto paused = runner::state_of(state).paused.lock();
  for (const auto& id : *paused) out.push_back(id);
  return out;
}

Json questions_part(AppState& state) {
  std::vector<Json> records = coord::question_records(state);
  std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) { return ts_of(a) < ts_of(b); });
  Json out = Json::array();
  for (auto& r : records) out.push_back(std::move(r));
  return out;
}

Json runs_part(AppState& state) {
  Json out = Json::object();
  auto runs = files::state_of(state).preview_runs.lock();
  for (const auto& [team, run] : *runs) {
    Json r = Json::object();
    r["pid"] = run.pid ? Json(*run.pid) : Json(nullptr);
    r["cmd"] = run.cmd;
    out[team] = std::move(r);
  }
  return out;
}

// Projects whose folder is set but no longer there (moved, deleted, an unplugged disk).
Json missing_folders_part(AppState& state) {
  std::vector<std::pair<std::string, std::string>> folders;
  facts_of(state).config.with([&](const Config& c) {
    for (const auto& t : c.teams)
      if (!trim_unicode(t.cwd).empty()) folders.emplace_back(t.id, t.cwd);
  });
  Json out = Json::array();
  for (const auto& [id, cwd] : folders) {
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::path(cwd), ec)) out.push_back(id);
  }
  return out;
}

Json ui_hint(const RunMode& mode) {
  if (!mode.ui || !is_valid_utf8(*mode.ui)) return nullptr;
  return *mode.ui;
}

Result<Json> get_state(AppState& state, const Args&) {
  Json snap = Json::object();
  snap["config"] = facts_of(state).config.with([](const Config& c) { return config::config_to_page_json(c); });
  snap["status"] = runner::member_status(state);
  snap["paused"] = paused_part(state);
  snap["approvals"] = runner::approval_records(state);
  snap["questions"] = questions_part(state);
  snap["limits"] = runner::limits_json(state);
  snap["runs"] = runs_part(state);
  snap["goals"] = app::ask(state).goals_snapshot(state);
  snap["lang"] = current_lang();
  uint16_t port = *facts_of(state).bridge_port.lock();
  // Each project's files are behind a token of their own; the page never sees the key they come from.
  snap["fs_base"] = fmt::format("http://127.0.0.1:{}/fs", port);
  Json bases = Json::object();
  facts_of(state).config.with([&](const Config& c) {
    for (const auto& t : c.teams) bases[t.id] = bridge::project_file_base(port, facts_of(state).file_token, t.id);
  });
  snap["fs_bases"] = std::move(bases);
  snap["data_dir"] = path_text(facts_of(state).data_dir);
  snap["ui_hint"] = ui_hint(facts_of(state).run_mode);
  snap["missing_folders"] = missing_folders_part(state);
  std::string kept = facts_of(state).config_kept_as.copy();
  snap["config_kept"] = kept.empty() ? Json(nullptr) : Json(kept);
  // True while the start's usage count is under way ("usage_counted" tells its end).
  snap["usage_counting"] = runner::usage_counting(state);
  snap["hold_turns"] = runner::turns_held(state);
  return snap;
}

// ---- save_config --------------------------------------------------------------------------------

config::Home home_of(const Agent& a) {
  return config::Home{.provider = a.provider,
                      .model = a.model,
                      .effort = a.effort,
                      .permission = a.permission,
                      .allowed_tools = a.allowed_tools};
}

enum class ProviderChange { same, changed };
enum class FolderChange { same, changed };

// What the page may not set on a member that already exists: sessions, the remembered run settings,
// the fresh-start time, the separate workspace.
ProviderChange keep_back_end_fields(Agent& sent, const Agent& old, FolderChange folder,
                                    const std::vector<Provider>& parked) {
  ProviderChange change = ProviderChange::same;
  if (sent.provider == old.provider) {
    if (folder == FolderChange::changed && !old.isolated) {
      sent.session_id.clear();
      sent.session_account.clear();
    } else {
      sent.session_id = old.session_id;
      sent.session_account = old.session_account;
    }
    sent.home = old.home;
  } else {
    sent.session_id.clear();
    sent.session_account.clear();
    if (!old.home) {
      bool was_parked = std::find(parked.begin(), parked.end(), old.provider) != parked.end();
      sent.home = was_parked ? std::optional<config::Home>(home_of(old)) : std::nullopt;
    } else {
      sent.home = old.home->provider == sent.provider ? std::nullopt : old.home;
    }
    change = ProviderChange::changed;
  }
  sent.fresh_since = old.fresh_since;
  sent.isolated = old.isolated;
  if (old.isolated) sent.cwd = old.cwd;
  return change;
}

// Makes the member's worktree on the task pool (git and the project's set-up may take long); a refusal is
// told in the member's stream, and the member keeps working in the project folder.
void make_workspace_later(AppState& state, const config::MemberPair& m) {
  std::shared_ptr<AppState> keep = weak_of(state).lock();
  AppState* raw = &state;
  tasks_of(state).submit([keep, raw, m] {
    auto made =
        files::set_separate_workspace(*raw, m.team_id, m.member_id, files::Workspace::on, files::Unpushed::refuse);
    if (!made) runner::append_event(*raw, m.team_id, m.member_id, "info", made.error(), Json::object());
  });
}

Result<Json> save_config(AppState& state, const Args& args) {
  // A part the page does not send stays as it is: a save never drops projects it did not name.
  Config incoming = TRY(args.record<Config>("config", [&state](const Json& v) -> Result<Config> {
    if (!v.is_object()) return fail(Args::wrong_type(v, "struct Config"));
    Json whole = v;
    const Json now = facts_of(state).config.with([](const Config& c) { return config::config_to_json(c); });
    for (const char* part : {"teams", "mcp_servers", "settings"})
      if (!whole.contains(part)) whole[part] = now[part];
    auto read = config::read_config_value(whole);
    if (!read) return fail(read.error().text());
    return std::move(*read);
  }));

  std::vector<Provider> parked;
  for (Provider p : all_providers)
    if (runner::provider_parked(state, p)) parked.push_back(p);

  std::vector<config::MemberPair> removed_members;
  std::vector<std::string> removed_teams;
  {
    auto cfg = facts_of(state).config.lock();
    config::MemberCursor cursor;
    while (auto gone = config::first_missing_member(*cfg, incoming, cursor)) removed_members.push_back(*gone);
    for (const auto& t : cfg->teams)
      if (!config::find_team(incoming.teams, t.id)) removed_teams.push_back(t.id);
  }

  std::vector<config::MemberPair> provider_changed;
  // New members sent with their own workspace: it is made as `set_isolated` makes it, so no member is
  // "isolated" without a worktree.
  std::vector<config::MemberPair> to_isolate;
  {
    auto cfg = facts_of(state).config.lock();
    for (Team& team : incoming.teams) {
      team.cwd = slash_path(team.cwd);
      // A removed boss leaves a project without one, rather than a boss id naming nobody.
      if (!config::find_member(team.agents, team.boss_id)) team.boss_id.clear();
      const Team* old_team = config::find_team(std::as_const(cfg->teams), team.id);
      FolderChange folder = old_team && old_team->cwd != team.cwd ? FolderChange::changed : FolderChange::same;
      for (Agent& agent : team.agents) {
        agent.cwd = slash_path(agent.cwd);
        const Agent* old = old_team ? config::find_member(old_team->agents, agent.id) : nullptr;
        if (!old) {
          if (agent.isolated) {
            to_isolate.push_back({team.id, agent.id});
            agent.isolated = false;
            agent.cwd.clear();
          }
          continue;
        }
        if (auto refused = runner::rename_refusal(*old, agent.name)) return fail(*refused);
        if (keep_back_end_fields(agent, *old, folder, parked) == ProviderChange::changed)
          provider_changed.push_back({team.id, agent.id});
      }
    }
    config::unmask_mcp_servers(incoming.mcp_servers, cfg->mcp_servers);
    config::keep_trust_marks(incoming.mcp_servers, cfg->mcp_servers);
    std::string lang = incoming.settings.lang;
    *cfg = std::move(incoming);
    apply_lang(resolve_lang(lang));
  }

  persist_config(state);
  app::announce(state, app::SettingsChanged{});

  for (const auto& m : removed_members) app::announce(state, app::MemberRemoved{m.team_id, m.member_id});
  for (const auto& team : removed_teams) app::announce(state, app::ProjectRemoved{team});
  for (const auto& m : provider_changed) app::announce(state, app::MemberProviderChanged{m.team_id, m.member_id});
  for (const auto& m : to_isolate) make_workspace_later(state, m);
  for (std::string_view p : {"claude", "codex", "gemini"})
    app::announce(state, app::AccountsMayHaveChanged{std::string(p)});
  return nullptr;
}

}  // namespace

std::vector<app::CommandRow> snapshot_command_rows() {
  return {
      {"get_state", app::Mode::immediate, {}, get_state},
      {"save_config", app::Mode::immediate, {"config"}, save_config},
  };
}

}  // namespace molvane::desk
