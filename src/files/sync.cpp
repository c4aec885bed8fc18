/*
 * Opens a project from the settings document in its folder. The document is read once, its risky
 * requests are listed and hashed, and the import then takes it as it stands or in a lowered form,
 * adding servers, members and the project to the configuration under one lock. History is taken
 * over, the configuration saved and events logged after that lock is released. Servers from a
 * Source::server document start untrusted, and the links their members asked for are kept aside
 * until trust_mcp_server applies them.
 */
#include "files/sync.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <tuple>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "core/crypto.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "files/project_doc.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "runner/log.hpp"

namespace molvane::files {

namespace fs = std::filesystem;

namespace {

std::string new_short_id() { return random_hex(4); }

// Ids from a document end up in file names and, for connections, name a secret in the store:
// only plain names (1 to 64 of [A-Za-z0-9_-]) that do not name a secret (such as "openrouter-key")
// are kept.
bool plain_chars(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}
// Used for member and connection ids; a project's id needs only plain_chars, so it may look like a
// secret's name.
bool plain_id(std::string_view id) { return plain_chars(id) && !looks_secret(id); }

std::string text_of(const Json& obj, std::string_view key, std::string_view fallback = "") {
  return json_str(obj, key, fallback);
}
std::string nonempty_text(const Json& obj, std::string_view key, std::string_view fallback) {
  std::string t = json_str(obj, key);
  return t.empty() ? std::string(fallback) : t;
}
// Entries that are not strings become empty strings, so the others keep their positions: ["a", 5,
// "b"] gives "a", "", "b".
std::vector<std::string> texts_of(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it) out.push_back(v.is_string() ? v.get<std::string>() : std::string());
  return out;
}
// The pointer leads into obj, so it holds only while obj lives and is not changed; null stands for
// both a missing key and a value of another type.
const Json* array_of(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? &*it : nullptr;
}

// Strict on types: one field of the wrong type drops the whole connection, while a missing or null
// field keeps the default of DbConn.
std::optional<config::DbConn> read_connection(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  config::DbConn d;
  auto text = [&](std::string_view key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("id", d.id) || !text("name", d.name) || !text("kind", d.kind) || !text("host", d.host) ||
      !text("database", d.database) || !text("user", d.user) || !text("path", d.path) || !text("ai", d.ai))
    return std::nullopt;
  // The range is checked before the cast to 16 bits, which would otherwise turn 65537 into port 1.
  // A port written as text or as a fraction drops the connection too.
  if (auto it = v.find("port"); it != v.end() && !it->is_null()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() <= 65535)
      d.port = static_cast<uint16_t>(it->get<uint64_t>());
    else if (it->is_number_integer() && it->get<int64_t>() >= 0 && it->get<int64_t>() <= 65535)
      d.port = static_cast<uint16_t>(it->get<int64_t>());
    else
      return std::nullopt;
  }
  if (auto it = v.find("tls"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    d.tls = it->get<bool>();
  }
  return d;
}

bool has_fill_marker(std::string_view text) {
  for (std::string_view m : {"<secret>", "<fill in>", "<ใส่เอง>"})
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

// The safe way: modes that act without asking lowered, standing approvals, access rules and the run
// command dropped, members kept to servers configured before (from a server, project_from_document
// judges the links), connections given new ids.
Json lowered_document(const Json& doc, const std::vector<config::McpServer>& servers, Source source) {
  if (!doc.is_object()) return doc;
  Json out = doc;
  if (auto* agents = out.is_object() && out.contains("agents") && out["agents"].is_array() ? &out["agents"] : nullptr)
    for (auto& a : *agents) {
      if (!a.is_object()) continue;
      std::string p = json_str(a, "permission");
      // p holds the mode as it was read, so a member is lowered at most one step; other modes stay
      // as they are.
      if (p == "commands") a["permission"] = "accept-edits";
      if (p == "danger-full-access") a["permission"] = "workspace-write";
      if (p == "bypassPermissions") a["permission"] = "acceptEdits";
      a["allowed_tools"] = Json::array();
      // The names stay in the document here, since project_from_document links them against the
      // servers in use alone and ask_links needs them to note what was asked.
      if (source == Source::server) continue;
      // project_from_document adds the document's own servers to the configuration before it links
      // the members. A name kept here without being in servers could then link a member to a
      // server the document brought.
      Json kept = Json::array();
      if (a.contains("mcp") && a["mcp"].is_array())
        for (const auto& m : a["mcp"])
          if (m.is_string())
            for (const auto& s : servers)
              if (s.name == m.get<std::string>()) {
                kept.push_back(m);
                break;
              }
      a["mcp"] = std::move(kept);
    }
  out.erase("access");
  out["run_cmd"] = "";
  // A connection's id names its secret in the store, so a fresh id keeps the document from
  // reaching a secret saved under an id it chose.
  if (out.contains("databases") && out["databases"].is_array())
    for (auto& d : out["databases"])
      if (d.is_object()) d["id"] = random_uuid();
  return out;
}

void take_history_over(app::AppState& state, const fs::path& folder, const std::string& team,
                       const std::string& document_id) {
  fs::path history = folder / ".molvane" / "history.jsonl";
  std::error_code ec;
  auto target = runner::log_path(facts_of(state).logs_dir, team);
  // An existing log is never replaced; history is taken over only for a project id that has no log
  // yet.
  if (!target || !fs::exists(history, ec) || fs::exists(*target, ec)) return;
  fs::create_directories(facts_of(state).logs_dir, ec);
  if (team == document_id) {
    fs::copy_file(history, *target, ec);
    return;
  }
  // Under a new id each record is tagged anew: {"team":"p1"} becomes {"team":"9f3c"}. Lines that
  // are not JSON, blank ones included, are dropped; a file that is not UTF-8 is not taken over at
  // all.
  auto bytes = read_file(history);
  if (!bytes || !is_valid_utf8(*bytes)) return;
  std::string out;
  for (std::string line : split(*bytes, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto v = parse_json(line);
    // A record that is not an object has no project to carry.
    if (!v || !v->is_object()) continue;
    out += retag_log_line(team, std::move(*v));
  }
  log_failed_write(target->filename().string(), write_file_atomic(*target, out));
}

// The servers a sent member names that are not trusted yet keep the member for the owner's trust.
void ask_links(std::vector<config::McpServer>& servers, const std::string& link, const config::Agent& member,
               const Json& entry) {
  if (const Json* list = array_of(entry, "mcp"))
    for (const auto& m : *list) {
      if (!m.is_string()) continue;
      for (auto& s : servers) {
        if (s.name != m.get<std::string>() || !s.untrusted) continue;
        if (std::find(member.mcp.begin(), member.mcp.end(), s.id) == member.mcp.end() &&
            std::find(s.asked_links.begin(), s.asked_links.end(), link) == s.asked_links.end())
          s.asked_links.push_back(link);
        break;
      }
    }
}

}  // namespace

std::string retag_log_line(std::string_view team, Json record) {
  if (record.is_object()) record["team"] = team;
  return dump_compact(record) + "\n";
}

// Gives back the canonical folder for the comparison with the open projects, and the raw text
// beside the parsed document because trust_questions hashes it.
Result<ReadDocument> read_project_document(const fs::path& folder) {
  auto canonical = canonical_text(folder);
  if (!canonical) return fail(tr("ไม่พบโฟลเดอร์", "Folder not found"));
  auto text = read_file(fs::path(*canonical) / ".molvane" / "project.json");
  if (!text || !is_valid_utf8(*text))
    return fail(tr("โฟลเดอร์นี้ยังไม่มีข้อมูล Molvane (.molvane/project.json) — สร้างเป็นโปรเจกต์ใหม่แทนได้",
                   "This folder has no Molvane data yet (.molvane/project.json) — you can create it as a new project "
                   "instead"));
  auto doc = parse_json(*text);
  if (!doc) return fail(tr("อ่าน project.json ไม่ได้:", "Could not read project.json:") + " " + doc.error());
  return ReadDocument{*canonical, std::move(*text), std::move(*doc)};
}

// A server counts as in use once a project or a member links it and it is trusted. One that is
// merely configured does not, so a document naming it still raises a question.
std::vector<config::McpServer> servers_in_use(const config::Config& config) {
  std::set<std::string> named;
  for (const auto& t : config.teams) {
    named.insert(t.mcp.begin(), t.mcp.end());
    for (const auto& a : t.agents) named.insert(a.mcp.begin(), a.mcp.end());
  }
  std::vector<config::McpServer> out;
  for (const auto& s : config.mcp_servers)
    if (named.contains(s.id) && !s.untrusted) out.push_back(s);
  return out;
}

Json risky_settings(const Json& doc, const config::Config& config) {
  const std::vector<config::McpServer> servers = servers_in_use(config);
  Json items = Json::array();
  if (!doc.is_object()) return items;
  if (const Json* agents = array_of(doc, "agents"))
    for (const auto& a : *agents) {
      if (!a.is_object()) continue;
      std::string name = json_str(a, "name");
      std::string p = json_str(a, "permission");
      if (p == "commands" || p == "bypassPermissions" || p == "danger-full-access")
        items.push_back(Json{{"kind", "mode"}, {"member", name}, {"value", p}});
      std::vector<std::string> tools;
      for (auto& t : texts_of(a, "allowed_tools"))
        if (!t.empty()) tools.push_back(t);
      if (!tools.empty()) items.push_back(Json{{"kind", "tools"}, {"member", name}, {"value", join(tools, ", ")}});
    }
  if (const Json* list = array_of(doc, "mcp_servers"))
    for (const auto& s : *list) {
      std::string name = json_str(s, "name");
      if (name.empty()) continue;
      bool known = false;
      for (const auto& c : servers) known = known || c.name == name;
      if (known) continue;
      // A server of that name already configured is the one the members would get: it is shown.
      std::string url = json_str(s, "url"), command = json_str(s, "command");
      std::vector<std::string> args = texts_of(s, "args");
      for (const auto& c : config.mcp_servers)
        if (c.name == name) {
          std::tie(url, command, args) = std::tie(c.url, c.command, c.args);
          break;
        }
      std::string value = url;
      if (value.empty()) value = std::string(trim(command + " " + join(args, " ")));
      items.push_back(Json{{"kind", "mcp"}, {"name", name}, {"value", value}});
    }
  if (std::string run = json_str(doc, "run_cmd"); !trim(run).empty())
    items.push_back(Json{{"kind", "run"}, {"value", run}});
  return items;
}

// The hash covers both the file's text and the questions, so it also changes when the configured
// servers alter what would be asked. A raw NUL cannot occur in valid JSON, so the two parts cannot
// run into each other.
TrustQuestions trust_questions(const ReadDocument& read, const config::Config& config) {
  Json asks = risky_settings(read.document, config);
  std::string shown = read.text;
  shown.push_back('\0');
  shown += dump_compact(asks);
  return {std::move(asks), sha256_hex(shown)};
}

// The document refers to servers by name, as project_document writes them, and the member gets
// their ids in this configuration. The caller decides through servers which ones can be linked; a
// name not found there is dropped silently.
config::Agent member_from_document(const Json& entry, const std::vector<config::McpServer>& servers) {
  config::Agent a = config::default_agent();
  std::string id = json_str(entry, "id");
  a.id = plain_id(id) ? id : new_short_id();
  a.name = text_of(entry, "name");
  a.role = text_of(entry, "role");
  auto word = parse_ai(json_str(entry, "provider"));
  auto provider = word ? config::provider_from_word(*word) : std::nullopt;
  a.provider = provider ? *provider : config::Provider::claude;
  a.model = text_of(entry, "model");
  a.effort = text_of(entry, "effort");
  a.permission = text_of(entry, "permission");
  a.color = nonempty_text(entry, "color", "#7c8cff");
  a.allowed_tools = texts_of(entry, "allowed_tools");
  a.mcp.clear();
  if (const Json* list = array_of(entry, "mcp"))
    for (const auto& m : *list) {
      if (!m.is_string()) continue;
      for (const auto& s : servers)
        if (s.name == m.get<std::string>()) {
          a.mcp.push_back(s.id);
          break;
        }
    }
  return a;
}

// Adds the document's servers and then the project to config, so the caller must hold its lock.
// The one failure comes before the first change, so a refused document leaves config as it was.
// folder must be canonical, since it is compared with the canonical form of each open project's
// folder.
Result<FromDocument> project_from_document(config::Config& config, const Json& doc, const std::string& folder,
                                           Source source) {
  for (const auto& t : config.teams) {
    auto resolved = canonical_text(fs::path(t.cwd));
    if (!t.cwd.empty() && resolved && fs::path(*resolved) == fs::path(folder))
      return fail(tr("โฟลเดอร์นี้เปิดเป็นโปรเจกต์อยู่แล้ว", "This folder is already open as a project"));
  }
  FromDocument out;
  config::Team team = config::default_team();
  team.cwd = slash_path(folder);
  out.document_id = json_str(doc, "id");
  // A copied folder carries the id of the project it came from. If that project is still
  // configured, the copy gets a new id, so the two do not share a log.
  bool taken = false;
  for (const auto& t : config.teams) taken = taken || t.id == out.document_id;
  team.id = !taken && plain_chars(out.document_id) ? out.document_id : new_short_id();
  const bool sent = source == Source::server;
  // Judged before the project's own servers join: what a server sent never links itself.
  const std::vector<config::McpServer> trusted = sent ? servers_in_use(config) : std::vector<config::McpServer>{};
  if (const Json* list = array_of(doc, "mcp_servers"))
    for (const auto& s : *list) {
      std::string name = json_str(s, "name");
      if (name.empty()) continue;
      bool known = false;
      for (const auto& c : config.mcp_servers) known = known || c.name == name;
      if (known) continue;
      config::McpServer server{.id = random_uuid(),
                               .name = name,
                               .command = json_str(s, "command"),
                               .args = texts_of(s, "args"),
                               .env = {},
                               .url = json_str(s, "url"),
                               .untrusted = sent,
                               .asked_links = {}};
      // The document carries only the names of the variables; each starts empty, to be filled in
      // by the owner, and is listed in the warning, as in "github (TOKEN)".
      std::vector<std::string> keys = texts_of(s, "env_keys");
      for (const auto& k : keys) server.env.emplace(k, "");
      bool marker = has_fill_marker(server.url);
      for (const auto& a : server.args) marker = marker || has_fill_marker(a);
      std::vector<std::string> items = keys;
      if (marker) items.push_back(tr("ความลับในคำสั่งหรือที่อยู่", "secrets in its command or address"));
      if (!items.empty()) out.mcp_warnings.push_back(name + " (" + join(items, ", ") + ")");
      if (sent) out.untrusted.push_back(name);
      config.mcp_servers.push_back(std::move(server));
    }
  team.agents.clear();
  if (const Json* list = array_of(doc, "agents"))
    for (const auto& e : *list) {
      // A document that was not sent may also link the servers added just above, so the agents
      // must be read after mcp_servers. A sent one gets only the servers taken down beforehand.
      config::Agent a = member_from_document(e, sent ? trusted : config.mcp_servers);
      // An id twice would give two members one log, session and workspace.
      for (const auto& b : team.agents)
        if (b.id == a.id) {
          a.id = new_short_id();
          break;
        }
      // Runs after the id is settled, as the link is built from it. Neither id can hold a slash,
      // so trust_mcp_server can split "p1/a2" at the first one.
      if (sent) ask_links(config.mcp_servers, team.id + "/" + a.id, a, e);
      team.agents.push_back(std::move(a));
    }
  // The document gives its boss by name; the first member of that name wins, and without a match
  // the project has no boss.
  team.boss_id.clear();
  std::string boss = json_str(doc, "boss");
  if (!boss.empty())
    for (const auto& a : team.agents)
      if (a.name == boss) {
        team.boss_id = a.id;
        break;
      }
  std::string name = json_str(doc, "name");
  team.name = !name.empty() ? name : fs::path(folder).filename().string();
  team.cc_mode = nonempty_text(doc, "cc_mode", "passive");
  team.max_hops = 12;
  if (doc.is_object() && doc.contains("max_hops")) {
    // A negative, fractional or text value keeps the 12.
    const Json& h = doc["max_hops"];
    if (h.is_number_unsigned()) team.max_hops = static_cast<uint32_t>(h.get<uint64_t>());
  }
  team.rules = json_str(doc, "rules");
  team.run_cmd = json_str(doc, "run_cmd");
  team.preview_url = json_str(doc, "preview_url");
  team.brief = json_str(doc, "brief");
  team.dbs.clear();
  if (const Json* list = array_of(doc, "databases"))
    for (const auto& e : *list)
      if (auto d = read_connection(e)) {
        // An empty id is let through as it is; only one that fails plain_id is replaced.
        if (!d->id.empty() && !plain_id(d->id)) d->id = random_uuid();
        team.dbs.push_back(std::move(*d));
      }
  // Everything else starts as a new project does, whatever the defaults of default_team.
  team.check_cmd.clear();
  // The document is not asked for these, so an "access" or "routines" key in it has no effect even
  // without lowering.
  team.worktree_copy.clear();
  team.worktree_setup.clear();
  team.access.clear();
  team.effort_cap.clear();
  team.deploy = {};
  team.routines.clear();
  team.quick.clear();
  team.mcp.clear();
  team.share.reset();
  team.budget_day = 0;
  team.budget_month = 0;
  team.autopilot_max = 20;
  team.autopilot = false;
  team.auto_context = true;
  team.checkpoints = true;
  team.plan_first = false;
  team.design_first = true;
  team.verify_done = true;
  team.security_gate = true;
  team.proof_first = false;
  config.teams.push_back(team);
  out.team = std::move(team);
  return out;
}

// Works in two halves: judging and adding happen under the configuration's lock, and the file work
// and log events follow once it is released. A result without a team means that nothing was
// imported and carries the questions to show again.
Result<Imported> import_project_document(app::AppState& state, const ReadDocument& read, Trust trust,
                                         std::string_view shown, Source source) {
  Json risky = Json::array();
  FromDocument made;
  {
    auto cfg = facts_of(state).config.lock();
    Json doc = read.document;
    // Judged under the same lock as the import, so a server changed meanwhile cannot slip past.
    TrustQuestions now = trust_questions(read, *cfg);
    // A yes counts only for what was shown. If the hash differs, the fresh questions go back and
    // nothing has changed yet; with nothing to ask, the hash does not matter.
    if (trust == Trust::trusted && !now.asks.empty() && now.hash != shown) return Imported{std::nullopt, now};
    if (trust == Trust::safe_way) {
      // Taken from the document before it is lowered, so the event below can list what was turned
      // off.
      risky = std::move(now.asks);
      doc = lowered_document(doc, servers_in_use(*cfg), source);
    }
    auto r = project_from_document(*cfg, doc, read.folder, source);
    if (!r) return fail(r.error());
    made = std::move(*r);
  }
  // Has to come before the events below: once the project has a log file, take_history_over leaves
  // the old history where it is.
  take_history_over(state, fs::path(read.folder), made.team.id, made.document_id);
  app::persist_config(state);
  if (!made.mcp_warnings.empty())
    runner::append_event(state, made.team.id, "", "info",
                         tr("นำเข้าโปรเจกต์แล้ว — ต้องกรอกความลับของ MCP เอง:",
                            "Project imported — the MCP secrets must be filled in by hand:") +
                             " " + join(made.mcp_warnings, "; "),
                         Json::object());
  log_untrusted_servers(state, made.team.id, made.untrusted);
  if (!risky.empty())
    runner::append_event(
        state, made.team.id, "", "info",
        tr("เปิดแบบปลอดภัย: สิ่งที่ไฟล์ตั้งค่าของโปรเจกต์ขอไว้ยังไม่ถูกใช้ (โหมดที่ทำโดยไม่ถาม การอนุญาตถาวร คำสั่ง Run "
           "และเซิร์ฟเวอร์ MCP ที่มากับไฟล์) — เปิดใช้เองได้ในการตั้งค่าโปรเจกต์และหน้า MCP",
           "Opened the safe way: what the project's settings file asked for is not in use (modes that act without "
           "asking, standing approvals, the Run command, and MCP servers it brought) — switch them on yourself in "
           "Project settings and on the MCP page"),
        Json{{"turned_off", risky}});
  return Imported{std::move(made.team), {}, std::move(made.untrusted)};
}

// Imports in one go, without handing questions back: with Trust::trusted the hash is worked out
// here and passed straight on, so the caller must have settled the trust already. untrusted may be
// null and is written only on success.
Result<config::Team> import_project_folder(app::AppState& state, const fs::path& folder, Trust trust, Source source,
                                           std::vector<std::string>* untrusted) {
  auto read = TRY(read_project_document(folder));
  std::string shown;
  // The lock ends with this statement, so the servers can change before the import takes it again;
  // if that alters the questions, the hash differs and no project comes back.
  if (trust == Trust::trusted) shown = trust_questions(read, *facts_of(state).config.lock()).hash;
  auto imported = TRY(import_project_document(state, read, trust, shown, source));
  // Only a trusted import whose questions changed in between comes back without a project.
  if (!imported.team)
    return fail(
        tr("การตั้งค่าของโปรเจกต์เปลี่ยนระหว่างเปิด ลองใหม่", "The project's settings changed while it was opened: try again"));
  if (untrusted) *untrusted = std::move(imported.untrusted);
  return std::move(*imported.team);
}

void log_untrusted_servers(app::AppState& state, const std::string& team, const std::vector<std::string>& names) {
  if (names.empty()) return;
  runner::append_event(state, team, "", "info",
                       tr("เซิร์ฟเวอร์ MCP ที่มากับโปรเจกต์จากคลาวด์ยังไม่ถูกใช้จนกว่าจะไว้ใจในหน้า MCP:",
                          "The MCP servers that came with the project from the cloud are not used until you trust "
                          "them on the MCP page:") +
                           " " + join(names, ", "),
                       Json{{"untrusted_mcp", names}});
}

// Turns the server on and gives it to the members that asked for it at the import. A server
// already trusted returns at once without a save.
Result<void> trust_mcp_server(app::AppState& state, std::string_view id) {
  {
    auto cfg = facts_of(state).config.lock();
    auto server = std::find_if(cfg->mcp_servers.begin(), cfg->mcp_servers.end(),
                               [&](const config::McpServer& s) { return s.id == id; });
    if (server == cfg->mcp_servers.end()) return fail(tr("ไม่พบเซิร์ฟเวอร์ MCP นี้", "This MCP server was not found"));
    if (!server->untrusted) return ok();
    server->untrusted = false;
    for (const std::string& link : server->asked_links) {
      // For "p1/a2" the project is p1 and the member a2. Either may have been removed since the
      // import, and the link is then passed over.
      const size_t slash = link.find('/');
      if (slash == std::string::npos) continue;
      config::Team* team = config::find_team(cfg->teams, std::string_view(link).substr(0, slash));
      config::Agent* member =
          team ? config::find_member(team->agents, std::string_view(link).substr(slash + 1)) : nullptr;
      if (member && std::find(member->mcp.begin(), member->mcp.end(), server->id) == member->mcp.end())
        member->mcp.push_back(server->id);
    }
    // Emptied so that the links are applied only once.
    server->asked_links.clear();
  }
  // Saved after the block above has released the configuration's lock.
  app::persist_config(state);
  return ok();
}

}  // namespace molvane::files
