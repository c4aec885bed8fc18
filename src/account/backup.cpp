/*
 * Merges this computer's teams, MCP servers and some settings into the account's workspace
 * document on the server, and takes settings back out of such a document. A backup reads the
 * document with its revision, lays the local entries over the ones already there, and writes the
 * result against that revision, starting over on a conflict. The outcome goes into the member
 * record only while the same session is still signed in. Automatic backups start from a time mark
 * in the shared account state: a settings change sets it, and a polling job clears it and runs the
 * backup once changes have paused.
 */
#include "account/backup.hpp"

#include <cmath>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "account/state.hpp"
#include "app/facts.hpp"
#include "core/text.hpp"
#include "files/project_doc.hpp"
#include "frame/i18n.hpp"
#include "server/fields.hpp"
#include "server/road.hpp"

namespace molvane::account {

using server::field;

namespace {

constexpr int64_t settle_ms = 25'000;
constexpr int64_t job_pace_ms = 5'000;
// Only a "conflict" on the write uses up another attempt; other failures end the backup at once.
constexpr int attempts = 3;

// Entries by key in the order they were first put; a later put replaces in place.
class OrderedEntries {
 public:
  void put(const std::string& key, Json entry) {
    // Putting a, b and then a again gives the new a followed by b. Entries are never removed, so
    // the positions kept in the map stay right as the vector grows.
    if (auto it = at_.find(key); it != at_.end()) {
      entries_[it->second] = std::move(entry);
      return;
    }
    at_.emplace(key, entries_.size());
    entries_.push_back(std::move(entry));
  }
  // The server's array: object elements with a text `key_name`, others dropped.
  void put_all(const Json& list, std::string_view key_name) {
    if (!list.is_array()) return;
    for (const auto& element : list)
      if (element.is_object())
        if (auto key = element.find(key_name); key != element.end() && key->is_string())
          put(key->get<std::string>(), element);
  }
  Json array() const { return Json(entries_); }

 private:
  std::map<std::string, size_t> at_;
  std::vector<Json> entries_;
};

// "/home/me/shop/" gives "shop". A bare "/" survives the trimming loop, and the cut after it
// leaves an empty name.
std::string folder_name(std::string path) {
  while (path.size() > 1 && (path.ends_with('/') || path.ends_with('\\'))) path.pop_back();
  size_t cut = path.find_last_of("/\\");
  std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
  return last == "/" ? "" : to_valid_utf8(last);
}

// The document as it leaves this computer: server entries masked, the folder cut to its last part,
// and risky permissions lowered last, on the finished document.
Json project_entry(const config::Team& team, const std::vector<config::McpServer>& servers, int64_t now,
                   const std::string& device) {
  Json doc = files::project_document(team, servers);
  doc.erase("databases");  // connections never leave this computer
  Json masked = Json::array();
  if (const Json& list = field(doc, "mcp_servers"); list.is_array())
    for (const auto& s : list) masked.push_back(mask_mcp_entry(s));
  doc["mcp_servers"] = std::move(masked);
  doc["folder"] = folder_name(team.cwd);
  doc["saved_at"] = now < 0 ? 0 : now;
  doc["device"] = device;
  return strip_risky_permissions(std::move(doc));
}

std::expected<WorkspaceDoc, ApiError> workspace_doc_of(ApiResult answer) {
  if (!answer) {
    // An account with no backup yet is not a failure: revision 0 and an empty object let the first
    // backup merge with nothing and go on to its write.
    if (answer.error().code == "no_document") return WorkspaceDoc{0, Json::object()};
    return std::unexpected(answer.error());
  }
  WorkspaceDoc doc;
  if (const Json& rev = field(*answer, "rev"); rev.is_number_integer()) doc.rev = rev.get<int64_t>();
  doc.body = field(*answer, "body");
  return doc;
}

}  // namespace

std::expected<WorkspaceDoc, ApiError> fetch_workspace_doc(app::AppState& state) {
  return workspace_doc_of(account_call_signed(state, "GET", "/api/v1/docs/workspace"));
}

// Builds a new object from five chosen fields, so anything else in the source, such as environment
// values, is left behind. Arguments that are not text are dropped, and a url that is not text is
// treated as empty.
Json mask_mcp_entry(const Json& source) {
  std::vector<std::string> args;
  if (const Json& list = field(source, "args"); list.is_array())
    for (const auto& a : list)
      if (a.is_string()) args.push_back(a.get<std::string>());
  const Json& url = field(source, "url");
  return Json{{"name", field(source, "name")},
              {"command", field(source, "command")},
              {"args", Json(files::mask_secret_args(args))},
              {"url", files::mask_url_secrets(url.is_string() ? url.get<std::string>() : "")},
              {"env_keys", field(source, "env_keys")}};
}

Json strip_risky_permissions(Json document) {
  if (!document.is_object()) return document;
  if (auto agents = document.find("agents"); agents != document.end() && agents->is_array())
    for (auto& member : *agents) {
      if (!member.is_object()) continue;
      if (auto p = member.find("permission"); p != member.end() && p->is_string()) {
        // A copy, because the lines below overwrite the text it is compared from.
        const std::string word = p->get<std::string>();
        if (word == "commands") *p = "accept-edits";
        if (word == "danger-full-access") *p = "workspace-write";
        if (word == "bypassPermissions") *p = "acceptEdits";
      }
      // Emptied for each agent object, even one without a permission field.
      member["allowed_tools"] = Json::array();
    }
  document.erase("access");
  return document;
}

Json settings_subset(const config::Settings& s) {
  return Json{{"lang", s.lang},
              {"theme", s.theme},
              {"notify", s.notify},
              {"ask_permission", s.ask_permission},
              {"auto_failover", s.auto_failover},
              {"openrouter_cap", std::isfinite(s.openrouter_cap) ? Json(s.openrouter_cap) : Json(nullptr)},
              {"backup_every_min", s.backup_every_min}};
}

// Each field is checked on its own: a missing or unfit one leaves the current setting as it was
// and does not stop the others.
void restore_settings(config::Settings& s, const Json& saved) {
  auto only = [](const Json& v, size_t max, std::string_view chars) {
    return v.is_string() && v.get_ref<const std::string&>().size() <= max &&
           v.get_ref<const std::string&>().find_first_not_of(chars) == std::string::npos;
  };
  // "en-US" passes; "en_US" does not, because of the underscore, and the language stays unchanged.
  constexpr std::string_view lang_chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-";
  if (const Json& v = field(saved, "lang"); only(v, 10, lang_chars)) s.lang = v.get<std::string>();
  if (const Json& v = field(saved, "theme"); only(v, 20, "abcdefghijklmnopqrstuvwxyz")) s.theme = v.get<std::string>();
  if (const Json& v = field(saved, "notify"); v.is_boolean()) s.notify = v.get<bool>();
  if (const Json& v = field(saved, "ask_permission"); v.is_boolean()) s.ask_permission = v.get<bool>();
  if (const Json& v = field(saved, "auto_failover"); v.is_boolean()) s.auto_failover = v.get<bool>();
  if (const Json& v = field(saved, "openrouter_cap"); v.is_number()) {
    const double cap = v.get<double>();
    if (std::isfinite(cap) && cap >= 0 && cap <= 10000) s.openrouter_cap = cap;
  }
  if (const Json& v = field(saved, "backup_every_min"); v.is_number_integer()) {
    const int64_t every = v.get<int64_t>();
    // Just these four intervals are taken; a saved 30 is ignored.
    if (every == 15 || every == 60 || every == 360 || every == 1440) s.backup_every_min = static_cast<uint32_t>(every);
  }
}

Result<Json> backup_workspace(app::AppState& state) {
  // One account from the first read to the record of the outcome, whatever sign-in happens meanwhile.
  const std::optional<std::string> token = facts_of(state).secrets.get("member-token");
  const Member began = load_member(facts_of(state).data_dir);
  std::optional<std::string> failure;
  if (!token || token->empty()) failure = tr("ยังไม่ได้เข้าสู่ระบบ", "You are not signed in");
  for (int attempt = 1; attempt <= attempts && token && !token->empty(); ++attempt) {
    auto read = workspace_doc_of(account_call_as(state, *token, "GET", "/api/v1/docs/workspace"));
    if (!read) {
      failure = read.error().message;
      break;
    }
    std::vector<config::Team> teams;
    std::vector<config::McpServer> servers;
    config::Settings settings;
    {
      // Copied under the lock in a short scope, so the configuration is not held locked during the
      // network calls.
      auto cfg = facts_of(state).config.lock();
      teams = cfg->teams;
      servers = cfg->mcp_servers;
      settings = cfg->settings;
    }
    const std::string device = device_name(state);
    const int64_t now = facts_of(state).clock->now_ms();
    OrderedEntries projects;
    // Server entries go in first and local ones over them. With a and b on the server and b and c
    // here, the result is a, the local b, then c. A team missing here therefore stays in the
    // backup.
    projects.put_all(field(read->body, "teams"), "id");
    for (const auto& team : teams) projects.put(team.id, project_entry(team, servers, now, device));
    OrderedEntries mcp;
    mcp.put_all(field(read->body, "mcp_servers"), "name");
    for (const auto& s : servers)
      mcp.put(s.name, mask_mcp_entry(Json{{"name", s.name},
                                          {"command", s.command},
                                          {"args", Json(s.args)},
                                          {"url", s.url},
                                          {"env_keys", Json(files::env_key_names(s.env))}}));
    Json document = {{"molvane_backup", 1},
                     {"teams", projects.array()},
                     {"mcp_servers", mcp.array()},
                     {"settings", settings_subset(settings)}};
    // Signed out meanwhile: nothing more goes with the ended session.
    if (facts_of(state).secrets.get("member-token") != token) {
      failure = tr("ยังไม่ได้เข้าสู่ระบบ", "You are not signed in");
      break;
    }
    auto wrote = account_call_as(state, *token, "PUT", "/api/v1/docs/workspace",
                                 Json{{"body", std::move(document)}, {"base_rev", read->rev}});
    if (wrote) {
      // Clears the message an earlier conflicting attempt left, which would otherwise be recorded
      // as this backup's error.
      failure.reset();
      break;
    }
    failure = wrote.error().message;
    // On a conflict the next round reads the document again, so the merge starts from the newer
    // content and revision. After the last attempt the conflict's message stays as the failure.
    if (wrote.error().code != "conflict") break;
  }
  // A sign-out or another sign-in while the backup was out gets none of its outcome. The secret is
  // read before the record's lock: the keyring may keep its reader waiting.
  const bool same_token = facts_of(state).secrets.get("member-token") == token;
  Member m;
  bool recorded = false;
  update_member(state, [&](Member& record) {
    // The session id is compared too, so signing in again with the same email counts as another
    // session. Answering false leaves the record unwritten and emits nothing.
    if (record.email.empty() || !same_token || record.email != began.email || record.session_id != began.session_id)
      return false;
    if (failure) {
      // The time of the last good backup is left alone, so the record shows both it and the new
      // error.
      record.backup_error = *failure;
    } else {
      const int64_t now = facts_of(state).clock->now_ms();
      record.backup_at = now < 0 ? 0 : static_cast<uint64_t>(now);
      record.backup_error.clear();
    }
    m = record;
    recorded = true;
    return true;
  });
  if (!recorded) return fail(tr("ยังไม่ได้เข้าสู่ระบบ", "You are not signed in"));
  if (failure) return fail(*failure);
  return account_state_json(state, m);
}

// Each change overwrites the mark and so restarts the wait: a burst of changes ends in one backup.
// The monotonic clock keeps the wait unaffected by changes to the computer's date.
void mark_settings_changed(app::AppState& state) {
  *state_of(state).settings_changed_at.lock() = facts_of(state).clock->monotonic_ms();
}

void account_job_once(app::AppState& state) {
  {
    auto mark = state_of(state).settings_changed_at.lock();
    // Compared in whole seconds: 24,999 ms counts as 24 and waits, 25,000 ms counts as 25 and
    // runs.
    if (!*mark || (facts_of(state).clock->monotonic_ms() - **mark) / 1000 < settle_ms / 1000) return;
    // Cleared before the backup starts, so a change made while it runs sets a new mark and gets
    // its own backup. A failed backup is not repeated from here until another change is marked.
    mark->reset();
  }
  const Member m = load_member(facts_of(state).data_dir);
  if (!m.auto_backup || m.email.empty()) return;
  auto token = facts_of(state).secrets.get("member-token");
  if (!token || token->empty()) return;
  (void)backup_workspace(state);  // the record holds the outcome
}

// Backups run inside this loop, one after another. With the 5-second pace, one starts roughly 25
// to 30 seconds after the last change if the loop is idle.
void account_job(app::AppState& state, std::stop_token stop) {
  while (facts_of(state).clock->wait_ms(job_pace_ms, stop)) account_job_once(state);
}

}  // namespace molvane::account
