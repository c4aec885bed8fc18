/*
 * Finds SKILL.md files in the project and home folders, or fetches one from a URL, and stores them
 * as knowledge entries of kind "skill". A file is parsed into name, description and body, composed
 * into a title and a text of bounded length, and added in one knowledge change. That change also
 * records the source in the entry's from field. Later searches use it to mark a skill as imported,
 * and a repeated import from a URL uses it to update the entry in place.
 */
#include "memory/skills.hpp"

#include <algorithm>

#include "app/commands.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"

namespace molvane::memory {

namespace {

bool is_block_marker(std::string_view v) { return v == "|" || v == "|-" || v == ">" || v == ">-"; }
bool starts_indented(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

std::string_view strip_char(std::string_view v, char c) {
  while (!v.empty() && v.front() == c) v.remove_prefix(1);
  while (!v.empty() && v.back() == c) v.remove_suffix(1);
  return v;
}

// depth is the number of folder levels searched below the root: 1 looks at its direct subfolders,
// 2 also inside those that hold no SKILL.md.
struct SkillRoot {
  fs::path folder;
  std::string label;
  int depth;
};

std::vector<SkillRoot> skill_roots(std::string_view project_cwd, const fs::path& home) {
  std::vector<SkillRoot> roots;
  // A blank folder is left out, since the path built from it would be relative to the process's
  // own working directory. The same goes for an empty home below.
  if (!trim_unicode(project_cwd).empty())
    roots.push_back({fs::path(std::string(project_cwd)) / ".claude" / "skills", ".claude/skills", 1});
  if (!home.empty()) {
    roots.push_back({home / ".claude" / "skills", "Claude Code", 1});
    roots.push_back({home / ".codex" / "skills", "Codex", 1});
    roots.push_back({home / ".agents" / "skills", "~/.agents/skills", 1});
    roots.push_back({home / ".hermes" / "skills", "Hermes", 2});
  }
  return roots;
}

// The size is checked before reading, so an oversized file is not loaded into memory. Text that is
// not valid UTF-8 is refused too, as it goes on into JSON.
std::optional<std::string> read_skill_file(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || size > max_skill_bytes) return std::nullopt;
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Either the same path or the same name is enough, so a copy of a skill in another folder also
// counts as imported. Names are compared without regard to ASCII case.
bool already_imported(const Knowledge& doc, const std::string& path, const std::string& name) {
  return std::any_of(doc.items.begin(), doc.items.end(), [&](const Item& it) {
    return it.kind == "skill" && (it.from == path || ascii_lower(it.title) == ascii_lower(name));
  });
}

std::string why_from(std::string_view source) {
  return replace_all(tr("นำเข้าจาก {source}", "brought in from {source}"), "{source}", source);
}

Result<Json> skills_found(app::AppState& state, const app::Args& args) {
  const std::string team = TRY(args.text("team"));
  const config::Team record = TRY(config::find_team(facts_of(state).config, team));
  Json out = Json::array();
  for (auto& s : find_skills(record.cwd, home_dir(), load_knowledge(record.cwd))) out.push_back(std::move(s));
  return out;
}

// Imports the chosen files one by one, each in a knowledge change of its own. If one change fails,
// the command returns that error and does not go on to the later paths; the changes before it were
// made separately.
Result<Json> skills_import(app::AppState& state, const app::Args& args) {
  const std::string team = TRY(args.text("team"));
  const std::vector<std::string> paths = TRY(args.texts("paths"));
  const config::Team record = TRY(config::find_team(facts_of(state).config, team));
  const auto found = find_skills(record.cwd, home_dir(), load_knowledge(record.cwd));
  uint64_t count = 0;
  // The bound counts paths, not imports, so skipped paths use it up as well.
  for (size_t i = 0; i < paths.size() && i < 300 && !found.empty(); ++i) {
    // A path is accepted just when the search above lists it; any other is passed over without
    // being read.
    auto listed = std::find_if(found.begin(), found.end(), [&](const Json& s) { return s["path"] == paths[i]; });
    if (listed == found.end()) continue;
    // The file is read again because the listing does not carry the body. One that has vanished or
    // no longer parses is skipped.
    auto text = read_file(paths[i]);
    auto doc = text ? parse_skill_md(*text) : std::nullopt;
    if (!doc) continue;
    const ComposedSkill skill = compose_skill(*doc, paths[i]);
    const std::string why = why_from(json_str(*listed, "source"));
    TRY(change_knowledge(state, team, [&](Knowledge& k, uint64_t now) -> Result<void> {
      // add_entry takes no source, so the new entry is looked up by its id and given one inside
      // the same change. Without it, already_imported could match the entry by name alone.
      const uint32_t id = TRY(add_entry(k, "skill", skill.title, skill.text, why, "you", Direct::yes, now));
      for (auto& it : k.items)
        if (it.id == id) it.from = paths[i];
      return ok();
    }));
    ++count;
  }
  return Json(count);
}

}  // namespace

// Splits a SKILL.md into its front matter, of which just name and description are kept, and the
// body. It reads a small part of YAML by hand. Text without an opening "---", a closing one or a
// name gives nullopt.
std::optional<SkillDoc> parse_skill_md(std::string_view text) {
  if (text.size() <= 2) return std::nullopt;
  // A UTF-8 byte order mark would hide the opening "---", so its three bytes go first.
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
    if (text.size() < 3) return std::nullopt;
  }
  if (!text.starts_with("---")) return std::nullopt;
  text.remove_prefix(3);
  while (!text.empty() && (text[0] == '\r' || text[0] == '\n')) text.remove_prefix(1);
  // The line break in the pattern means that "---" within a line does not close the front matter.
  // The 4 skipped below is the length of this pattern.
  const size_t close = text.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view front = text.substr(0, close);
  std::string_view rest = text.substr(close + 4);
  while (!rest.empty() && (rest[0] == '\n' || rest[0] == '\r' || rest[0] == '-')) rest.remove_prefix(1);

  std::vector<std::string> lines = split(front, '\n');
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  std::string name, description;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // An indented line belongs to the key above it, so a nested "name:" is not taken for the
    // skill's own.
    if (starts_indented(line)) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = trim_unicode(std::string_view(line).substr(0, colon));
    // The split is at the first colon, so "description: Use when: testing" keeps "Use when:
    // testing" as its value.
    std::string value = trim_unicode(std::string_view(line).substr(colon + 1));
    if (is_block_marker(value)) {
      std::vector<std::string> block;
      size_t j = i + 1;
      for (; j < lines.size() && (trim_unicode(lines[j]).empty() || starts_indented(lines[j])); ++j)
        block.push_back(trim_unicode(lines[j]));
      i = j - 1;
      // "|" keeps the line breaks and ">" folds the lines into one. The marker is read from value
      // before the joined text replaces it.
      value = trim_unicode(join(block, value[0] == '|' ? "\n" : " "));
    } else {
      // Double quotes are stripped before single ones, from the ends alone, so "it's" in double
      // quotes keeps its apostrophe.
      value = std::string(strip_char(strip_char(value, '"'), '\''));
    }
    // When a key appears twice, the later value wins.
    if (key == "name") name = std::move(value);
    if (key == "description") description = std::move(value);
  }
  name = trim_unicode(name);
  if (name.empty()) return std::nullopt;
  return SkillDoc{std::move(name), trim_unicode(description), trim_unicode(rest)};
}

ComposedSkill compose_skill(const SkillDoc& doc, std::string_view from) {
  std::string text = doc.description.empty() ? doc.body : doc.description + "\n\n" + doc.body;
  // A text of 3700 characters stays whole, while one of 3900 is cut to 3600, leaving 200 below the
  // threshold for the note that says where the full text is.
  if (char_count(text) > 3800)
    text = first_chars(text, 3600) + "\n\n… (" + tr("ฉบับเต็มอยู่ที่:", "the whole of it:") + " " + std::string(from) + ")";
  return {doc.name, std::move(text)};
}

// Appends the SKILL.md paths below a folder. One that is missing or cannot be read adds nothing,
// which is normal as not every root exists.
void find_skill_files(const fs::path& folder, int depth, std::vector<std::string>& paths) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while walking ends the listing, but the names gathered so far are still used.
    if (ec) break;
    entries.push_back(it->path());
  }
  // Directory order is unspecified; sorting gives a steady list, and a steady choice when the cap
  // is reached.
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& entry : entries) {
    // paths is shared by the recursive calls, so the cap holds for a whole root. find_skills
    // starts a new list for each root.
    if (paths.size() >= 300) return;
    // Links to folders are not followed, and dot folders are not searched.
    if (!fs::is_directory(fs::symlink_status(entry, ec))) continue;
    if (entry.filename().string().starts_with(".")) continue;
    const fs::path skill = entry / "SKILL.md";
    // status follows links, so SKILL.md itself may be a link to a file. A folder that has one is
    // taken as a skill and not searched further.
    if (fs::is_regular_file(fs::status(skill, ec))) {
      paths.push_back(skill.string());
      continue;
    }
    if (depth > 1) find_skill_files(entry, depth - 1, paths);
  }
}

// Lists skills root by root, the project's own first. doc is used just for the imported mark, so
// skills already brought in are still listed.
std::vector<Json> find_skills(std::string_view project_cwd, const fs::path& home, const Knowledge& doc) {
  std::vector<Json> out;
  for (const auto& root : skill_roots(project_cwd, home)) {
    std::vector<std::string> paths;
    find_skill_files(root.folder, root.depth, paths);
    for (const auto& path : paths) {
      auto text = read_skill_file(path);
      auto skill = text ? parse_skill_md(*text) : std::nullopt;
      // Files that cannot be read or parsed are left out, and so are names beginning with
      // "molvane-". skills_import picks from this list, so it cannot bring those in either.
      if (!skill || skill->name.starts_with("molvane-")) continue;
      out.push_back(Json{{"path", path},
                         {"name", skill->name},
                         {"description", cut_chars(skill->description, 300)},
                         {"source", root.label},
                         {"imported", already_imported(doc, path, skill->name)}});
    }
  }
  return out;
}

namespace {

// Shows a skill before it is imported and changes no knowledge. The body is cut for display; the
// import fetches the skill again and works on the full body.
Result<Json> skills_peek_url(app::AppState& state, const app::Args& args) {
  const std::string url = TRY(args.text("url"));
  auto fetched = TRY(fetch_skill(*facts_of(state).http, url, skill_hosts(facts_of(state).run_mode)));
  return Json{{"name", fetched.doc.name},
              {"description", fetched.doc.description},
              {"body", cut_chars(fetched.doc.body, 4000)},
              {"from", fetched.from}};
}

Result<Json> skills_import_url(app::AppState& state, const app::Args& args) {
  const std::string team = TRY(args.text("team"));
  const std::string url = TRY(args.text("url"));
  // The record is not needed, but an unknown team fails here before anything is fetched.
  TRY(config::find_team(facts_of(state).config, team));
  // The fetch is finished before change_knowledge is called, so the change does not wait on the
  // network.
  const FetchedSkill fetched = TRY(fetch_skill(*facts_of(state).http, url, skill_hosts(facts_of(state).run_mode)));
  const ComposedSkill skill = compose_skill(fetched.doc, fetched.from);
  const std::string why = why_from(fetched.from);
  bool updated = false;
  TRY(change_knowledge(state, team, [&](Knowledge& k, uint64_t now) -> Result<void> {
    // An entry from the same source gets the new title and text and keeps its id, so references to
    // it still hold; its other fields are not touched here. The match is on source alone, so a
    // skill renamed there is still updated.
    for (auto& it : k.items)
      if (it.kind == "skill" && it.from == fetched.from) {
        it.title = skill.title;
        it.text = skill.text;
        updated = true;
        return ok();
      }
    // No entry came from this source yet, so a new one is added and given the source that the loop
    // above looks for next time.
    const uint32_t id = TRY(add_entry(k, "skill", skill.title, skill.text, why, "you", Direct::yes, now));
    for (auto& it : k.items)
      if (it.id == id) it.from = fetched.from;
    return ok();
  }));
  std::string text = updated ? tr("อัปเดต skill {name} แล้ว", "Skill {name} brought up to date")
                             : tr("นำ skill {name} เข้ามาแล้ว: สมาชิกทุกคนใช้ได้ตั้งแต่รอบถัดไป",
                                  "Skill {name} brought in: every member uses it from its next turn");
  // The name is put in after the sentence is chosen, so one replacement serves both languages and
  // both outcomes.
  return Json(replace_all(std::move(text), "{name}", fetched.doc.name));
}

Result<Json> skills_export(app::AppState& state, const app::Args& args) {
  const std::string team = TRY(args.text("team"));
  auto written = TRY(export_skills(state, team));
  return Json{{"written", written}};
}

}  // namespace

// The two commands that fetch from a URL run in Mode::outside, the three that work on local files
// in Mode::task. The names in braces are the arguments their functions read.
std::vector<app::CommandRow> skills_command_rows() {
  return {
      {"skills_found", app::Mode::task, {"team"}, skills_found},
      {"skills_import", app::Mode::task, {"team", "paths"}, skills_import},
      {"skills_peek_url", app::Mode::outside, {"url"}, skills_peek_url},
      {"skills_import_url", app::Mode::outside, {"team", "url"}, skills_import_url},
      {"skills_export", app::Mode::task, {"team"}, skills_export},
  };
}

}  // namespace molvane::memory
