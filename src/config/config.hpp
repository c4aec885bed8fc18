#pragma once
// Settings and projects: the records of config.json, their strict readers (from the file's text and
// from the page's JSON value), the writer and the one save step.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/save_flight.hpp"
#include "core/strict_json.hpp"
#include "frame/secrets.hpp"

namespace molvane::config {

namespace fs = std::filesystem;

// Map of text to text, kept ordered by key.
using TextMap = std::map<std::string, std::string>;

// The agent program a member runs, in this order; written as the lower-case words.
enum class Provider { claude, codex, gemini, opencode, acp };
std::string_view provider_word(Provider provider);
// The names people read are the back end's (agents::AgentBackend::display_name and its kin).
std::optional<Provider> provider_from_word(std::string_view word);

// ---------------------------------------------------------------- members

// Run settings a member had on another provider, given back when it returns there.
struct Home {
  Provider provider = Provider::claude;
  std::string model;
  std::string effort;
  std::string permission;
  std::vector<std::string> allowed_tools;
};

struct Agent {
  std::string id;
  std::string name = "agent";
  std::string role;
  Provider provider = Provider::claude;
  std::string model;
  std::string effort;
  std::string cwd;         // own working folder; empty = the project folder
  std::string permission;  // in the provider's own words
  std::string color = "#7c8cff";
  std::vector<std::string> mcp;  // ids of McpServer offered to this member
  std::string session_id;
  std::string session_account;
  std::string session_model;
  std::vector<std::string> allowed_tools;
  std::uint64_t fresh_since = 0;
  bool fork_next = false;
  std::vector<std::string> forked;
  bool isolated = false;
  std::optional<Home> home;
  std::string attempt;
  std::string via;
  std::string acp;
  std::string fallback;
};

// ---------------------------------------------------------------- project sub-records

// A database connection; its password lives in the secret store under `id`.
struct DbConn {
  std::string id;
  std::string name;
  std::string kind;
  std::string path;
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string database;
  bool tls = false;
  std::string ai;
};

struct Deploy {
  std::string staging_cmd;
  std::string staging_url;
  std::string live_cmd;
  std::string live_url;
  std::string rollback_cmd;
};

struct Routine {
  std::string id;
  bool on = false;
  std::string at;                  // "HH:MM", local time
  std::vector<std::uint8_t> days;  // 0 = Sunday … 6 = Saturday; empty = every day
  std::string member;
  std::string text;
  std::uint32_t every = 0;  // minutes; 0 = at `at`
  bool tell = false;
  std::string event;
};

struct QuickCmd {
  std::string name;
  std::string text;
  std::string to;
};

struct SharedPerson {
  std::string id;
  std::string name;
  std::string role;
  std::uint64_t at = 0;
};

struct Share {
  std::string room;
  std::string plan;
  std::vector<SharedPerson> people;
};

// ---------------------------------------------------------------- project

struct Team {
  std::string id;
  std::string name;  // default_team() names it in the current interface language
  std::string cwd;
  std::string boss_id;
  std::string cc_mode = "passive";
  std::uint32_t max_hops = 12;
  std::string rules;
  std::string run_cmd;
  std::string preview_url;
  std::string brief;
  std::vector<DbConn> dbs;
  bool autopilot = false;
  std::uint32_t autopilot_max = 20;
  bool auto_context = true;
  bool checkpoints = true;
  std::string check_cmd;
  Deploy deploy;
  std::uint64_t budget_day = 0;
  std::uint64_t budget_month = 0;
  std::vector<Routine> routines;
  std::string worktree_copy;
  std::string worktree_setup;
  std::vector<QuickCmd> quick;
  std::optional<Share> share;  // none = not shared
  bool plan_first = false;
  bool design_first = true;
  bool verify_done = true;
  bool security_gate = true;
  std::vector<std::string> mcp;
  std::string access;
  std::string effort_cap;
  bool proof_first = false;
  std::vector<Agent> agents;
};

// ---------------------------------------------------------------- application-wide records

// An extra sign-in of a provider; `provider` is kept as written.
struct Account {
  std::string id;
  std::string provider;
  std::string name;
  std::string home;  // folder holding that sign-in's own configuration
};

// An installed ACP agent.
struct Installed {
  std::string id;
  std::string name;
  std::string version;
  std::string command;
  std::vector<std::string> args;
  TextMap env;
  std::string website;
};

// An MCP server offered to members. In the running configuration `env` holds the real values
// (fetched from the secret "mcp-env:" + id); config.json holds the keys with empty values.
struct McpServer {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  TextMap env;
  std::string url;  // not empty for an HTTP server
  // Sent by a server (a project from the account's backup or the cloud space) and not trusted by
  // the owner yet: no member's turn gets it. `asked_links` are the members ("<team>/<member>") the
  // sent project linked it to, linked once the owner trusts it. Both are written only when set.
  bool untrusted = false;
  std::vector<std::string> asked_links;
};

struct ScreenPoint {
  double x = 0;
  double y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// In-class values are those a key missing from a present "settings" object takes, except the four
// program paths, which the reader fills by searching PATH (see default_settings).
struct Settings {
  std::string claude_path;
  std::string codex_path;
  std::string gemini_path;
  std::string opencode_path;
  double openrouter_cap = 5.0;
  std::string theme;
  std::uint32_t backup_every_min = 60;
  std::vector<Account> accounts;
  std::string active_claude;
  std::string active_codex;
  bool auto_failover = true;
  bool ask_permission = true;
  std::string lang;
  bool notify = true;
  std::string notify_out;
  std::string notify_out_chat;
  bool notify_out_away = true;
  bool notify_in = false;
  std::string notify_in_user;
  std::string notify_in_team;
  std::uint64_t context_cap = 200000;
  std::uint64_t gather_secs = 5;
  std::uint32_t gather_v = 0;  // a file without the key reads 0; default_settings() holds 1
  bool perms_done = false;
  bool chime = true;
  bool claude_usage_live = true;
  bool doctor_auto = true;
  bool codex_exec = false;
  std::string keep_awake;
  std::vector<Installed> acp_agents;
  TextMap keys;  // command id -> shortcut keys
  std::string summon_keys;
  bool dot = false;
  std::optional<ScreenPoint> dot_at;
};

// The whole configuration; keys (and positional order) "teams", "mcp_servers", "settings".
// In AppState it sits behind the configuration lock.
struct Config {
  std::vector<Team> teams;
  std::vector<McpServer> mcp_servers;
  Settings settings;
};

// ---------------------------------------------------------------- defaults

// Settings used when a configuration has no "settings" at all: the in-class values, the program
// paths found on PATH (else the bare names), and gather_v 1.
Settings default_settings();
// Member defaults: name "agent", colour "#7c8cff", provider claude, everything else empty or off.
Agent default_agent();
// A new project; its name is "ทีมใหม่" / "New team" in the interface language current now.
Team default_team();

// ---------------------------------------------------------------- reading

enum class ReadErrorKind {
  syntax,               // malformed JSON text (start-up only)
  trailing_comma,       // "[…,]" or "{…,}" (start-up only)
  trailing_characters,  // text after the value, or a positional array longer than its record (text form)
  invalid_type,         // a value of the wrong JSON kind (12.0 and 1e1 for a whole number included)
  invalid_value,        // a whole number out of its width, or an id that must never reach a path
  duplicate_field,      // a record key given twice in one object (start-up only)
  unknown_variant,      // a provider word that is not one of the five
  invalid_length,       // a positional array longer than its record (value form), a screen point not of 2
};
std::string_view read_error_kind_name(ReadErrorKind kind);

struct ReadError {
  ReadErrorKind kind = ReadErrorKind::syntax;
  std::string message;  // the reader's own wording, e.g. "invalid type: null, expected a string"
  std::string path;     // where in the document, e.g. "teams[0].agents[1].isolated"; empty at the top
  JsonPos pos;          // line and column in config.json; unknown (0) for the page's value
  // One line: the message, the path and, from the text, the line and column.
  std::string text() const;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// Text form: the whole text of config.json. Repeated record keys, syntax errors and trailing text fail
// with line and column.
ReadResult<Config> read_config_text(std::string_view text);
// Value form: the page's `config` argument of save_config.
ReadResult<Config> read_config_value(const Json& value);

// The parts save_config applies to "teams", "mcp_servers" and "settings" (value form).
ReadResult<std::vector<Team>> read_teams(const Json& value);
ReadResult<std::vector<McpServer>> read_mcp_servers(const Json& value);
ReadResult<Settings> read_settings(const Json& value);
// Single records, both forms (the text form must hold exactly one value).
ReadResult<Team> read_team(const Json& value);
ReadResult<Team> read_team_text(std::string_view text);
ReadResult<Agent> read_agent(const Json& value);
ReadResult<Agent> read_agent_text(std::string_view text);
ReadResult<Settings> read_settings_text(std::string_view text);

// ---------------------------------------------------------------- ids used as file names

// A project or member id is later part of file names (logs/<team>.jsonl, the board, …). It is safe
// when it is not empty or ".", and holds no "/", "\\", ".." and no control character. The readers refuse a non-empty
// unsafe project or member id (invalid_value); an empty id is a valid record, so every place that builds a path from an
// id goes through id_file_path, which refuses empty ids as well.
bool is_safe_id(std::string_view id);
// dir / (id + suffix), or an error naming the id when it is not safe.
Result<fs::path> id_file_path(const fs::path& dir, std::string_view id, std::string_view suffix = "");

// ---------------------------------------------------------------- writing

enum class McpEnvValues { keep, blank };

// Sub-records and records in the form of config.json: every key, in the record's key order.
Json db_conn_to_json(const DbConn& db);
Json deploy_to_json(const Deploy& deploy);
Json routine_to_json(const Routine& routine);
Json quick_cmd_to_json(const QuickCmd& quick);
Json share_to_json(const std::optional<Share>& share);  // null when not shared
Json home_to_json(const std::optional<Home>& home);     // null when none
Json agent_to_json(const Agent& agent);
Json team_to_json(const Team& team);
Json account_to_json(const Account& account);
Json installed_to_json(const Installed& installed);
// A server's `untrusted` and `asked_links` are left out while unset, so a trusted server's record
// keeps its six keys.
Json mcp_server_to_json(const McpServer& server, McpEnvValues env = McpEnvValues::keep);
Json settings_to_json(const Settings& settings);
// The whole configuration. `keep` (the default) holds the MCP env values as they are (the page gets
// them masked: config/page_form.hpp); `blank` is config.json's, where every MCP env value is empty.
Json config_to_json(const Config& config, McpEnvValues env = McpEnvValues::keep);

// The last saved environment of each MCP server, so that unchanged secrets are not rewritten.
// Owned by the state, next to its secret store.
using McpEnvCache = Guarded<std::map<std::string, TextMap>>;

// Saves the MCP env values into their "mcp-env:" + id secrets (only where changed since the last
// save recorded in `cache`; an empty env removes the secret), removes the secrets of servers no
// longer listed, then writes config.json whole (indented, env values blanked) through a ".tmp"
// sibling and rename. No event, no project documents. No lock is held while the secrets are written.
Result<void> write_config(const Config& config, const fs::path& config_path, SecretStore& secrets, McpEnvCache& cache);

// Start-up restoring of MCP env values: for each server with env keys, empty values take the values
// of its "mcp-env:" secret (keys only in the secret are ignored) and the stored object is recorded in
// the cache. A missing or unreadable secret changes nothing. Call without other locks held.
void restore_mcp_env(Config& config, const SecretStore& secrets, McpEnvCache& cache);

// One save of a configuration runs at a time, without a lock held while it writes: a save asked for
// while another runs is taken up by that one, which saves once more with the newest copy. Owned by
// the state.
using SaveFlight = molvane::SaveFlight;

// What persist_config needs of the application state, so that config need not depend on app.
// AppState builds one on the fly from the parts it owns.
struct ConfigStore {
  fs::path config_path;  // data_dir / "config.json"
  Guarded<Config>& config;
  SecretStore& secrets;
  McpEnvCache& env_cache;
  SaveFlight& flight;
  // Sends the page event "config" with the payload (config_to_json of the saved copy). May be empty.
  std::function<void(const Json& payload)> emit_config;
  // Writes each project's settings document (export_project_files of the project-files area);
  // an empty one means the step is off.
  std::function<Result<void>(const Config& saved)> export_project_files;
};

// The single save step. Copies the configuration under its lock (the caller must not hold it),
// writes it (write_config), runs the project documents hook and emits "config", all with no lock
// held. Failures go to standard error as "save config: " + the error and are not returned. While
// another save of the same flight runs, that save writes (and emits) the newest copy after its own and
// this one returns once it has, so an older copy never replaces a newer one. The hooks must not call
// persist_config.
void persist_config(const ConfigStore& store);

// ---------------------------------------------------------------- look-ups and changes

// First project / member whose id equals the given one exactly, or null.
Team* find_team(std::vector<Team>& teams, std::string_view id);
const Team* find_team(const std::vector<Team>& teams, std::string_view id);
// A copy of the project record, taken under the configuration lock and released at once; the
// error is "Project not found".
Result<Team> find_team(Guarded<Config>& config, std::string_view id) EXCLUDES(config);
Agent* find_member(std::vector<Agent>& agents, std::string_view id);
const Agent* find_member(const std::vector<Agent>& agents, std::string_view id);

// What only the boss may do, the one rule for every such path: the boss may, and in a project without
// a boss (no boss id, or one naming no member) every member may.
bool may_act_as_boss(const Team& team, std::string_view agent);

// A member named by its project id and member id.
struct MemberPair {
  std::string team_id;
  std::string member_id;
  bool operator==(const MemberPair&) const = default;
};

// Where first_missing_member goes on from; start with a value-initialised one.
struct MemberCursor {
  std::size_t team = 0;
  std::size_t member = 0;
};

// The next member of `first` (in project then member order, after `cursor`) whose project id has no
// project in `second` (the first one of that id is consulted) holding a member of that id.
std::optional<MemberPair> first_missing_member(const Config& first, const Config& second, MemberCursor& cursor);

enum class KeepSettings { no, yes };

// Moves a member to `target`, keeping or restoring its run settings through `home` and putting its
// permission into the target's words. The caller holds the configuration lock.
void switch_agent_provider(Agent& agent, Provider target, KeepSettings keep);

}  // namespace molvane::config
