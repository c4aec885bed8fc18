// The workspace backup seen from any computer: what it holds, bringing one project back here, and
// taking one out of the stored document.
#include "account/copies.hpp"

#include <filesystem>
#include <system_error>

#include "account/backup.hpp"
#include "app/commands.hpp"
#include "app/facts.hpp"
#include "config/config.hpp"
#include "core/text.hpp"
#include "files/sync.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "runner/log.hpp"
#include "server/fields.hpp"

namespace molvane::account {

using server::field;
using server::text_field;

namespace {

namespace fs = std::filesystem;
using app::AppState;
using app::Args;
using app::Mode;

// Counts the first try too: at most two rereads follow a conflict.
constexpr int remove_attempts = 3;

// Describes one stored project against this computer's configuration: projects are matched by id,
// servers by name. If the entry uses servers "git" and "db" and "git" is configured here,
// new_servers lists only "db". A missing or malformed list gives an empty array.
Json summary(const Json& entry, const config::Config& config) {
  Json agents = Json::array();
  if (const Json& list = field(entry, "agents"); list.is_array())
    for (const auto& a : list) agents.push_back(field(a, "name"));
  const std::string id = text_field(entry, "id");
  bool here = false;
  for (const auto& t : config.teams) here = here || t.id == id;
  Json servers = Json::array();
  if (const Json& list = field(entry, "mcp_servers"); list.is_array())
    for (const auto& s : list) {
      const std::string name = text_field(s, "name");
      bool known = false;
      for (const auto& c : config.mcp_servers) known = known || c.name == name;
      if (known) continue;
      servers.push_back(Json{{"name", field(s, "name")},
                             {"command", field(s, "command")},
                             {"args", field(s, "args")},
                             {"url", field(s, "url")}});
    }
  return Json{{"id", field(entry, "id")},
              {"name", field(entry, "name")},
              {"folder", field(entry, "folder")},
              {"device", field(entry, "device")},
              {"saved_at", field(entry, "saved_at")},
              {"agents", std::move(agents)},
              {"here", here},
              {"new_servers", std::move(servers)}};
}

Result<Json> cloud_peek(AppState& state, const Args&) {
  auto doc = fetch_workspace_doc(state);
  if (!doc) return fail(doc.error().message);
  // A copy taken after the fetch, so the configuration is not locked while the summaries are
  // built.
  const config::Config config = facts_of(state).config.copy();
  Json teams = Json::array();
  if (const Json& list = field(doc->body, "teams"); list.is_array())
    for (const auto& entry : list) teams.push_back(summary(entry, config));
  const Json& servers = field(doc->body, "mcp_servers");
  // What the backup takes on the server: its document as it was sent.
  const size_t size = doc->body.is_object() && !doc->body.empty() ? dump_compact(doc->body).size() : 0;
  return Json{{"rev", doc->rev},
              {"teams", std::move(teams)},
              {"servers", servers.is_array() ? servers.size() : 0},
              {"size", size}};
}

// Checks everything that can fail on its own, the document, the project and the folder, before the
// configuration is locked and changed.
Result<Json> cloud_import_team(AppState& state, const Args& args) {
  const std::string id = TRY(args.text("id"));
  const std::string folder = TRY(args.text("folder"));
  auto doc = fetch_workspace_doc(state);
  if (!doc) return fail(doc.error().message);
  // Points into doc->body, so `doc` must stay alive and unchanged until the project is made.
  const Json* entry = nullptr;
  if (const Json& list = field(doc->body, "teams"); list.is_array())
    for (const auto& e : list)
      if (const Json& v = field(e, "id"); v.is_string() && v.get<std::string>() == id) {
        entry = &e;
        break;
      }
  if (!entry) return fail(tr("ไม่พบโปรเจกต์นี้ในข้อมูลสำรอง", "This project is not in the backup"));
  auto resolved = canonical_text(fs::path(folder));
  if (!resolved) return fail(tr("ไม่พบโฟลเดอร์ที่เลือก", "The selected folder was not found"));
  std::error_code ec;
  // The error_code form does not throw; a path that cannot be examined reads as not a folder.
  if (!fs::is_directory(fs::path(*resolved), ec))
    return fail(tr("ที่เลือกไม่ใช่โฟลเดอร์", "The selected item is not a folder"));
  // Declared outside the block so that the result outlives the lock, which must be released before
  // persist_config and the log calls below.
  files::FromDocument made;
  {
    auto cfg = facts_of(state).config.lock();
    // Permissions are lowered before the project is built, so one saved with wide access on
    // another computer does not bring that access here.
    auto r = files::project_from_document(*cfg, strip_risky_permissions(*entry), *resolved, files::Source::server);
    if (!r) return fail(r.error());
    made = std::move(*r);
  }
  app::persist_config(state);
  // Secrets are masked in the backup and cannot be restored, so the owner is told which ones to
  // enter again.
  if (!made.mcp_warnings.empty())
    runner::append_event(
        state, made.team.id, "", "info",
        tr("กู้คืนโปรเจกต์แล้ว — ต้องใส่ค่าลับของ MCP เอง:", "Project restored — the MCP secrets must be filled in by hand:") +
            " " + join(made.mcp_warnings, "; "),
        Json::object());
  files::log_untrusted_servers(state, made.team.id, made.untrusted);
  return config::team_to_json(made.team);
}

// Removes a project by rewriting the whole document under the revision check. An id that is not in
// the backup is no error: the document is written back without a match and the result is null.
Result<Json> cloud_remove_team(AppState& state, const Args& args) {
  const std::string id = TRY(args.text("id"));
  std::string last;
  // Each attempt must fetch again, since base_rev has to be the current revision. If revision 7 is
  // read and another computer writes 8, the write based on 7 conflicts; the next pass reads 8 and
  // removes the project from that newer document.
  for (int attempt = 1; attempt <= remove_attempts; ++attempt) {
    auto doc = fetch_workspace_doc(state);
    if (!doc) return fail(doc.error().message);
    Json body = doc->body.is_null() ? Json::object() : doc->body;
    // The backup only ever stores objects; anything else is replaced rather than lost into a crash.
    if (!body.is_object()) body = Json::object();
    // Indexing creates a missing member as null, which the array test then passes over.
    Json& teams = body["teams"];
    if (teams.is_array()) {
      Json kept = Json::array();
      for (auto& e : teams)
        if (const Json& v = field(e, "id"); !(v.is_string() && v.get<std::string>() == id)) kept.push_back(e);
      teams = std::move(kept);
    }
    auto wrote = account_call_signed(state, "PUT", "/api/v1/docs/workspace",
                                     Json{{"body", std::move(body)}, {"base_rev", doc->rev}});
    if (wrote) return Json(nullptr);
    // Only a conflict is worth another attempt; other errors go to the page at once.
    if (wrote.error().code != "conflict") return fail(wrote.error().message);
    last = wrote.error().message;
  }
  // Reached only when the last attempt conflicted too, so this is that conflict's message.
  return fail(last);
}

}  // namespace

// Each of the three begins with a fetch from the server, hence Mode::outside throughout.
std::vector<app::CommandRow> copies_command_rows() {
  return {
      {"cloud_peek", Mode::outside, {}, cloud_peek},
      {"cloud_import_team", Mode::outside, {"id", "folder"}, cloud_import_team},
      {"cloud_remove_team", Mode::outside, {"id"}, cloud_remove_team},
  };
}

}  // namespace molvane::account
