/*
 * Turns a project's settings into a JSON document with its secrets masked and writes it into the
 * project's own folder. The export leaves the newest configuration in a slot, and a single writer
 * takes it from there, builds one document per project and writes the file only where its text
 * differs. Members refer to servers by name and not by id, since an import gives the servers it
 * adds new ids.
 */
#include "files/project_doc.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "app/project.hpp"
#include "app/state_fwd.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "files/state.hpp"
#include "frame/paths.hpp"

namespace molvane::files {

namespace fs = std::filesystem;

// Splits the line into words and the blanks around them, masks the words, then joins both again.
// There is always one gap more than words: " run -x" gives the gaps " ", " " and "" around two
// words.
std::string mask_command_secrets(std::string_view line) {
  // Words as the shell reads them (quotes and backslashes keep a word whole), the blanks between
  // them kept as they were, so that only a secret's word changes.
  std::vector<std::string> words, gaps(1);
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\n') {
      gaps.back().push_back(line[i++]);
      continue;
    }
    std::string word;
    char quote = 0;
    // An unclosed quote runs to the end of the line as one word.
    for (; i < line.size() && (quote || (line[i] != ' ' && line[i] != '\t' && line[i] != '\n')); ++i) {
      char c = line[i];
      // An escaped character is taken along with its backslash, so an escaped quote or blank ends
      // neither the quote nor the word. Inside single quotes a backslash is an ordinary character,
      // as in the shell.
      if (c == '\\' && quote != '\'' && i + 1 < line.size()) {
        word.push_back(c);
        c = line[++i];
      } else if (quote && c == quote) {
        quote = 0;
      } else if (!quote && (c == '\'' || c == '"')) {
        quote = c;
      }
      word.push_back(c);
    }
    words.push_back(std::move(word));
    gaps.emplace_back();
  }
  std::vector<std::string> shown = mask_secret_args(words);
  std::string out = gaps[0];
  // Counts on mask_secret_args giving back one entry per word; a longer list would read past the
  // gaps.
  for (size_t k = 0; k < shown.size(); ++k) out += shown[k] + gaps[k + 1];
  return out;
}

std::vector<std::string> env_key_names(const config::TextMap& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name);  // a std::map is already in byte order
  return out;
}

Json project_document(const config::Team& team, const std::vector<config::McpServer>& servers) {
  // Looks at the members' links only; a server linked just by the project itself stays out of the
  // document.
  auto used_by_member = [&](const config::McpServer& s) {
    for (const auto& a : team.agents)
      for (const auto& id : a.mcp)
        if (id == s.id) return true;
    return false;
  };
  Json doc = Json::object();
  doc["molvane"] = 1;
  doc["id"] = team.id;
  doc["name"] = team.name;
  // Stays null when boss_id matches no member.
  doc["boss"] = nullptr;
  for (const auto& a : team.agents)
    if (a.id == team.boss_id) {
      doc["boss"] = a.name;
      break;
    }
  doc["cc_mode"] = team.cc_mode;
  doc["max_hops"] = team.max_hops;
  doc["rules"] = team.rules;
  doc["brief"] = team.brief;
  doc["run_cmd"] = mask_command_secrets(team.run_cmd);
  doc["preview_url"] = mask_url_secrets(team.preview_url);
  Json agents = Json::array();
  for (const auto& a : team.agents) {
    Json mcp = Json::array();
    // Links whose id matches no server are left out.
    for (const auto& id : a.mcp)
      for (const auto& s : servers)
        if (s.id == id) {
          mcp.push_back(s.name);
          break;
        }
    agents.push_back(Json{{"id", a.id},
                          {"name", a.name},
                          {"role", a.role},
                          {"provider", std::string(config::provider_word(a.provider))},
                          {"model", a.model},
                          {"effort", a.effort},
                          {"permission", a.permission},
                          {"color", a.color},
                          {"allowed_tools", Json(a.allowed_tools)},
                          {"mcp", std::move(mcp)}});
  }
  doc["agents"] = std::move(agents);
  Json used = Json::array();
  for (const auto& s : servers)
    if (used_by_member(s))
      used.push_back(Json{{"name", s.name},
                          {"command", s.command},
                          {"args", Json(mask_secret_args(s.args))},
                          {"url", mask_url_secrets(s.url)},
                          {"env_keys", Json(env_key_names(s.env))}});
  doc["mcp_servers"] = std::move(used);
  Json dbs = Json::array();
  for (const auto& d : team.dbs) dbs.push_back(config::db_conn_to_json(d));
  doc["databases"] = std::move(dbs);
  return doc;
}

std::string document_file_text(const Json& document) { return dump_pretty(document) + "\n"; }

void export_project_files(app::AppState& state, const config::Config& saved) {
  State& fs_state = state_of(state);
  *fs_state.project_docs_due.lock() = saved;
  // One writer at a time, outside every lock, so two saves at once never leave a file mixed from
  // two documents; the newest configuration handed in is the last one written.
  save_newest(fs_state.project_docs_saves, [&] {
    // Takes the waiting configuration and empties the slot in one step; the lock lasts only for
    // this statement, not for the file work below. A writer that finds the slot empty has nothing
    // left to do, as an earlier one took the newest.
    std::optional<config::Config> due = std::exchange(*fs_state.project_docs_due.lock(), std::nullopt);
    if (!due) return;
    for (const auto& team : due->teams) {
      if (trim_unicode(team.cwd).empty()) continue;
      std::error_code ec;
      fs::path folder(team.cwd);
      // With ec, a folder that cannot be looked up is skipped instead of throwing.
      if (!fs::is_directory(folder, ec)) continue;
      // A settings folder that is a link out of the project is never written through.
      auto real_folder = canonical_text(folder);
      auto real_dir = canonical_text(folder / ".molvane");
      if (!real_folder || (real_dir && !app::lies_inside(fs::path(*real_dir), fs::path(*real_folder)))) continue;
      const std::string text = document_file_text(project_document(team, due->mcp_servers));
      fs::path file = folder / ".molvane" / "project.json";
      // An unchanged file is left alone, so a save that does not concern this project does not
      // touch its file.
      if (auto old = read_file(file); old && *old == text) continue;
      log_failed_write("project.json of " + team.id, write_file_atomic(file, text));
    }
  });
}

}  // namespace molvane::files
