// The project's own skills written out as .claude/skills/molvane-<slug>/SKILL.md, where agent
// programs that read skill folders find them; the folder listing leaves these out again.
#include <set>

#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "memory/search.hpp"
#include "memory/skills.hpp"

namespace molvane::memory {

namespace {

// Builds the front matter's one-line description: the title, a dash, then the first line of the
// text that is not blank. With no such line, the title stands on both sides of the dash.
std::string skill_description(const Item& entry) {
  std::string first;
  for (auto line : split(entry.text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!trim_unicode(line).empty()) {
      first = line;
      break;
    }
  }
  std::string d = entry.title + " — " + (first.empty() ? entry.title : first);
  // The result is placed between double quotes, where a backslash would start an escape and a
  // quote would end the value, so `say "hi"` becomes `say 'hi'`.
  d = replace_all(replace_all(std::move(d), "\\", "/"), "\"", "'");
  // A title must not end the line and start keys of its own in the front matter.
  d = replace_all(replace_all(std::move(d), "\r", " "), "\n", " ");
  return cut_chars(d, 400);
}

}  // namespace

// Each byte outside ASCII letters and digits turns into "-" and empty pieces are dropped, so "Fix:
// the Build!" gives "molvane-fix-the-build".
std::string skill_slug(std::string_view title, uint32_t id) {
  std::string lower = lower_text(title);
  for (char& c : lower)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '-';
  std::vector<std::string> pieces;
  for (auto& p : split(lower, '-'))
    if (!p.empty()) pieces.push_back(std::move(p));
  // Only ASCII is left here, so the cut at 48 bytes cannot split a character.
  std::string slug = join(pieces, "-").substr(0, 48);
  // A title all in Thai leaves nothing, so with id 7 the name becomes "molvane-skill-7".
  if (slug.size() < 3) slug = "skill-" + std::to_string(id);
  return "molvane-" + slug;
}

std::string render_skill_md(const Item& entry, std::string_view folder_name) {
  return "---\nname: " + std::string(folder_name) + "\ndescription: \"" + skill_description(entry) + "\"\n---\n\n# " +
         entry.title + "\n\n" + trim_unicode(entry.text) + "\n";
}

Result<std::vector<std::string>> export_skills(app::AppState& state, std::string_view team) {
  const config::Team record = TRY(config::find_team(facts_of(state).config, team));
  if (trim_unicode(record.cwd).empty()) return fail(tr("โปรเจกต์นี้ยังไม่มีโฟลเดอร์", "This project has no folder yet"));
  const fs::path root = fs::path(record.cwd) / ".claude" / "skills";
  std::set<std::string> used;
  std::vector<std::string> written;
  for (const auto& it : load_knowledge(record.cwd).items) {
    if (it.kind != "skill" || it.state != "active" || it.replaces != 0 || !it.from.empty()) continue;
    std::string name = skill_slug(it.title, it.id);
    // Titles that differ only in punctuation share a slug; the later entry adds its id, as in
    // "molvane-fix-the-build-12", instead of overwriting the earlier file.
    if (used.contains(name)) name += "-" + std::to_string(it.id);
    used.insert(name);
    std::error_code ec;
    // A folder that already exists is no error, so an export can be repeated. A failure ends the
    // export at once, and files already written stay.
    fs::create_directories(root / name, ec);
    if (ec) return fail(ec.message());
    TRY(write_file_atomic(root / name / "SKILL.md", render_skill_md(it, name)));
    written.push_back(".claude/skills/" + name + "/SKILL.md");
  }
  return written;
}

}  // namespace molvane::memory
