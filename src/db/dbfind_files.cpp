// Rails and Django settings and the SQLite files that lie in the project.
#include <algorithm>
#include <array>
#include <map>

#include "app/project.hpp"
#include "core/text.hpp"
#include "db/dbfind.hpp"
#include "db/dbfind_text.hpp"
#include "db/engine.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"

namespace molvane::db {

namespace fs = std::filesystem;

namespace {

// One top-level key of the YAML file. Merges hold alias names without their star and anchor is
// kept without its ampersand, so the two compare directly.
struct YamlSection {
  std::map<std::string, std::string> values;
  std::vector<std::string> merges;
  std::string anchor;
};

// Dependency, build and hidden folders hold no database of the project's own.
bool passed_over(const std::string& name) {
  constexpr std::array<std::string_view, 8> skipped = {"dist",   "venv",     "build",       "target",
                                                       "vendor", "coverage", "__pycache__", "node_modules"};
  // Names match exactly and by case: build is passed over, Build is entered. The dot test covers
  // folders such as .git and .venv.
  return starts_with(name, ".") || std::find(skipped.begin(), skipped.end(), name) != skipped.end();
}

// Prefixes are enough because adapter names carry endings: postgresql gives postgres, mysql2 gives
// mysql, sqlite3 gives sqlite. The result is a kind for engine_for.
std::optional<std::string> rails_kind(const std::string& adapter) {
  if (adapter.size() < 5) return std::nullopt;
  if (starts_with(adapter, "postg")) return "postgres";
  if (starts_with(adapter, "mysql") || starts_with(adapter, "trilogy")) return "mysql";
  if (starts_with(adapter, "sqlite")) return "sqlite";
  return std::nullopt;
}

std::string setting(const std::map<std::string, std::string>& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

// The entries of a folder sorted by their names' bytes; none when it cannot be listed.
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // An error while stepping ends the loop and keeps the entries read so far. The system promises
  // no order, so the sort makes results repeatable.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  return entries;
}

// A folder once its links are followed, and only when they lead to a place inside the project.
bool is_folder_inside(const fs::directory_entry& entry, const fs::path& root) {
  std::error_code ec;
  // The status follows links, so a link to a folder passes here and a dangling one does not.
  if (!fs::is_directory(entry.status(ec)) || ec) return false;
  if (!entry.is_symlink(ec)) return true;
  auto resolved = canonical_text(entry.path());
  return resolved && app::lies_inside(fs::path(*resolved), root);
}

}  // namespace

// Answers one connection at most, from the development section. The whole file is read into
// sections before any merge is applied.
std::vector<FoundDb> found_in_rails(const fs::path& root) {
  const std::string source = "config/database.yml";
  auto text = read_project_text(root, source);
  if (!text) return {};
  std::map<std::string, YamlSection> sections;
  YamlSection* current = nullptr;
  for (auto line : text_lines(*text)) {
    std::string trimmed = trim_unicode(line);
    if (trimmed.empty() || starts_with(trimmed, "#")) continue;
    // Judged on the raw line, since trimming took the indent away; front is valid because blank
    // lines were skipped above.
    bool nested = line.front() == ' ' || line.front() == '\t';
    auto colon = trimmed.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trim_unicode(std::string_view(trimmed).substr(0, colon));
    // Only the first colon splits the line, so an address under url keeps its own colons.
    std::string value = trim_unicode(std::string_view(trimmed).substr(colon + 1));
    if (!nested) {
      // A repeated top-level key starts over empty. The pointer stays valid as sections are added,
      // because map nodes do not move.
      current = &(sections[key] = YamlSection{});
      if (starts_with(value, "&")) current->anchor = trim_unicode(std::string_view(value).substr(1));
      continue;
    }
    if (!current) continue;
    if (key == "<<") {
      // "*default" becomes "default". When nothing but stars is left, min turns npos into the full
      // length and the alias ends up empty, which the lookup below rejects.
      value.erase(0, std::min(value.size(), value.find_first_not_of('*')));
      current->merges.push_back(value);
      continue;
    }
    // An ERB tag is not evaluated: its key stays unset, so a merged section's value for it may
    // stand.
    if (value.empty() || value.find("<%") != std::string::npos) continue;
    current->values[key] = strip_both(value, "'\"");
  }
  auto dev = sections.find("development");
  if (dev == sections.end()) return {};
  std::map<std::string, std::string> settings;
  // Later writes win, so merges go in first and the section's own values last: a merged adapter of
  // mysql2 gives way to sqlite3 set in development.
  for (const auto& alias : dev->second.merges)
    for (const auto& [key, section] : sections)
      if (section.anchor == alias && !alias.empty()) {
        for (const auto& [k, v] : section.values) settings[k] = v;
        break;
      }
  for (const auto& [k, v] : dev->second.values) settings[k] = v;
  // A url decides alone: the other settings are ignored, and one that cannot be parsed yields
  // nothing instead of falling back to them.
  if (settings.contains("url")) {
    auto d = parse_db_url("development", settings["url"], std::nullopt, source);
    if (!d) return {};
    return {std::move(*d)};
  }
  auto kind = rails_kind(setting(settings, "adapter"));
  if (!kind) return {};
  std::string database = setting(settings, "database");
  if (const Engine* engine = engine_for(*kind); engine && engine->file_based()) {
    if (database.empty()) return {};
    return {found_sqlite("development", database, source)};
  }
  std::string host = settings.contains("host") ? settings["host"] : "127.0.0.1";
  // The label falls back to "development" when no database is set, while the database itself is
  // passed on empty.
  return {found_server(database.empty() ? "development" : database, *kind, std::move(host),
                       read_port(setting(settings, "port")), setting(settings, "username"),
                       setting(settings, "password"), database, source)};
}

// Reads the quoted string after a quoted key, trying 'KEY' and then "KEY", each at its first
// occurrence only. In 'HOST': 'db' the answer is db. A value that is no string literal, such as a
// call or a bare number, counts as not found.
std::string django_value(std::string_view text, std::string_view key) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  for (char quote : {'\'', '"'}) {
    std::string needle = std::string(1, quote) + std::string(key) + std::string(1, quote);
    auto at = text.find(needle);
    if (at == std::string_view::npos) continue;
    std::size_t i = at + needle.size();
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size() || (text[i] != '\'' && text[i] != '"')) continue;
    std::string_view rest = text.substr(i + 1);
    return std::string(rest.substr(0, rest.find_first_of("'\"")));
  }
  return {};
}

// Looks one level below the root only, for a settings.py directly inside each folder.
std::vector<FoundDb> found_in_django(const fs::path& root) {
  std::vector<FoundDb> out;
  for (const auto& entry : sorted_entries(root)) {
    std::string name = entry.path().filename().string();
    if (passed_over(name) || !is_folder_inside(entry, root)) continue;
    auto text = read_project_text(root, name + "/settings.py");
    if (!text) continue;
    auto at = text->find("DATABASES");
    if (at == std::string::npos) continue;
    // Later lookups see only this window, which keeps them from matching keys far below the
    // DATABASES setting.
    std::string block = first_chars(std::string_view(*text).substr(at), 2500);
    std::string engine = django_value(block, "ENGINE");
    std::string kind;
    // Any other engine, sqlite3 included, gives no entry here.
    if (engine.find("postg") != std::string::npos)
      kind = "postgres";
    else if (engine.find("mysql") != std::string::npos)
      kind = "mysql";
    else
      continue;
    std::string database = django_value(block, "NAME");
    std::string host = django_value(block, "HOST");
    out.push_back(found_server(database.empty() ? "django" : database, kind, host.empty() ? "127.0.0.1" : host,
                               read_port(django_value(block, "PORT")), django_value(block, "USER"),
                               django_value(block, "PASSWORD"), database, name + "/settings.py"));
  }
  return out;
}

std::vector<FoundDb> found_sqlite_files(const fs::path& root) {
  // The length is given because the header ends in a zero byte, where a view built from the bare
  // literal would stop at 15.
  constexpr std::string_view header("SQLite format 3\0", 16);
  constexpr std::size_t most = 20;
  std::vector<FoundDb> out;
  std::vector<std::pair<fs::path, int>> stack = {{root, 0}};
  while (!stack.empty() && out.size() < most) {
    // A copy, not a reference: pop_back destroys the stack's element while folder and depth are
    // still needed.
    auto [folder, depth] = stack.back();
    stack.pop_back();
    std::vector<fs::path> below;
    for (const auto& entry : sorted_entries(folder)) {
      std::string name = entry.path().filename().string();
      std::error_code ec;
      if (fs::is_directory(entry.status(ec))) {
        // The root has depth 0 and folders are entered down to depth 3, so a/b/c/x.db is found and
        // a/b/c/d/x.db is not.
        if (depth < 3 && !passed_over(name) && is_folder_inside(entry, root)) below.push_back(entry.path());
        continue;
      }
      std::string lower = ascii_lower(name);
      if (!ends_with(lower, ".db") && !ends_with(lower, ".sqlite") && !ends_with(lower, ".sqlite3")) continue;
      std::string relative = slash_path(entry.path().lexically_relative(root).generic_string());
      auto head = read_project_bytes(root, relative, header.size());
      // The ending alone proves nothing; an empty or unreadable file is dropped here too.
      if (!head || *head != header) continue;
      std::string stem = entry.path().stem().string();
      out.push_back(
          found_sqlite(stem.empty() ? relative : stem, relative, tr("ไฟล์ในโปรเจกต์", "a file in the project")));
      if (out.size() == most) break;
    }
    // Pushed in reverse so the stack gives them back by name: for a and b, b goes in first and a
    // is visited next, with all below it before b.
    for (auto it = below.rbegin(); it != below.rend(); ++it) stack.emplace_back(*it, depth + 1);
  }
  return out;
}

}  // namespace molvane::db
