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

namespace {

// Documented fixed prefixes of vendors' tokens: OpenAI, GitHub (classic, OAuth, server and user
// tokens, fine-grained), GitLab, Slack bot and user, AWS access key ids.
constexpr std::string_view token_prefixes[] = {"sk-",         "ghp_",   "gho_",  "ghs_",  "ghu_",
                                               "github_pat_", "glpat-", "xoxb-", "xoxp-", "AKIA"};

bool has_token_prefix(std::string_view arg) {
  if (arg.size() < 16) return false;
  for (auto p : token_prefixes)
    if (starts_with(arg, p)) return true;
  return false;
}

bool looks_random_key(std::string_view arg) {
  if (arg.size() < 32) return false;
  bool digit = false, lower = false, upper = false;
  for (char c : arg) {
    if (c >= '0' && c <= '9')
      digit = true;
    else if (c >= 'a' && c <= 'z')
      lower = true;
    else if (c >= 'A' && c <= 'Z')
      upper = true;
    else if (c != '-' && c != '_')
      return false;
  }
  return digit && lower && upper;
}

}  // namespace

bool looks_secret(std::string_view name) {
  auto lowered = unicode_lower(name);
  const std::string text = lowered ? *lowered : ascii_lower(name);
  for (std::string_view word :
       {"key", "token", "secret", "password", "passwd", "pwd", "auth", "credential", "bearer", "cookie"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

std::vector<std::string> mask_secret_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool mask_next = false;
  for (const std::string& arg : args) {
    if (mask_next) {
      mask_next = false;
      out.emplace_back(masked);
      continue;
    }
    if (auto eq = arg.find('='); eq != std::string::npos) {
      std::string_view name(arg.data(), eq);
      if (looks_secret(name) && name.find("://") == std::string_view::npos) {
        out.push_back(std::string(name) + "=" + std::string(masked));
        continue;
      }
    }
    if (auto colon = arg.find(':'); colon != std::string::npos) {
      std::string_view name(arg.data(), colon);
      if (looks_secret(name) && !starts_with(std::string_view(arg).substr(colon + 1), "//")) {
        out.push_back(std::string(name) + ": " + std::string(masked));
        continue;
      }
    }
    if (arg.find("://") != std::string::npos) {
      out.push_back(mask_url_secrets(arg));
      continue;
    }
    if (has_token_prefix(arg) || looks_random_key(arg)) {
      out.emplace_back(masked);
      continue;
    }
    out.push_back(arg);
    mask_next = starts_with(arg, "-") && looks_secret(arg);
  }
  return out;
}

std::string mask_url_secrets(std::string_view text) {
  auto scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::string(text);
  std::string head(text.substr(0, scheme + 3));
  std::string_view rest = text.substr(scheme + 3);
  auto end = rest.find_first_of("/?#");
  std::string authority(rest.substr(0, end == std::string_view::npos ? rest.size() : end));
  std::string tail(end == std::string_view::npos ? std::string_view() : rest.substr(end));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = std::string(masked) + authority.substr(at);
  if (auto q = tail.find('?'); q != std::string::npos) {
    std::string path = tail.substr(0, q);
    std::string after = tail.substr(q + 1);
    auto hash = after.find('#');
    std::string query = after.substr(0, hash);
    std::string fragment = hash == std::string::npos ? "" : after.substr(hash);
    std::vector<std::string> pieces = split(query, '&');
    for (auto& piece : pieces) {
      auto eq = piece.find('=');
      if (eq != std::string::npos && looks_secret(std::string_view(piece).substr(0, eq)))
        piece = piece.substr(0, eq) + "=" + std::string(masked);
    }
    tail = path + "?" + join(pieces, "&") + fragment;
  }
  return head + authority + tail;
}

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
    for (; i < line.size() && (quote || (line[i] != ' ' && line[i] != '\t' && line[i] != '\n')); ++i) {
      char c = line[i];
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
  for (size_t k = 0; k < shown.size(); ++k) out += shown[k] + gaps[k + 1];
  return out;
}

std::vector<std::string> env_key_names(const config::TextMap& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name);  // a std::map is already in byte order
  return out;
}

Json project_document(const config::Team& team, const std::vector<config::McpServer>& servers) {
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
  doc["preview_url"] = team.preview_url;
  Json agents = Json::array();
  for (const auto& a : team.agents) {
    Json mcp = Json::array();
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
    std::optional<config::Config> due = std::exchange(*fs_state.project_docs_due.lock(), std::nullopt);
    if (!due) return;
    for (const auto& team : due->teams) {
      if (trim_unicode(team.cwd).empty()) continue;
      std::error_code ec;
      fs::path folder(team.cwd);
      if (!fs::is_directory(folder, ec)) continue;
      // A settings folder that is a link out of the project is never written through.
      auto real_folder = canonical_text(folder);
      auto real_dir = canonical_text(folder / ".molvane");
      if (!real_folder || (real_dir && !app::lies_inside(fs::path(*real_dir), fs::path(*real_folder)))) continue;
      const std::string text = document_file_text(project_document(team, due->mcp_servers));
      fs::path file = folder / ".molvane" / "project.json";
      if (auto old = read_file(file); old && *old == text) continue;
      log_failed_write("project.json of " + team.id, write_file_atomic(file, text));
    }
  });
}

}  // namespace molvane::files
