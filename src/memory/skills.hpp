#pragma once
// Skills in and out: SKILL.md files found in the project's and the agent programs' skill folders
// and brought into the project's knowledge, skills fetched from links, and the project's own
// skills written out as SKILL.md files under .claude/skills.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/runmode.hpp"
#include "memory/knowledge.hpp"

namespace molvane::memory {

namespace fs = std::filesystem;

// The largest SKILL.md read, from a folder or a link.
inline constexpr size_t max_skill_bytes = 262'144;

struct SkillDoc {
  std::string name;  // never empty
  std::string description;
  std::string body;
};

// A SKILL.md text: front matter with a name (and a description), then the body; none when it is no
// skill.
std::optional<SkillDoc> parse_skill_md(std::string_view text);

struct ComposedSkill {
  std::string title;
  std::string text;
};
// The entry made of a skill file; a long text is cut with a note naming `from` for the whole of it.
ComposedSkill compose_skill(const SkillDoc& doc, std::string_view from);

// The SKILL.md files under one skill folder, in byte order of the names, at most 300 per list.
void find_skill_files(const fs::path& folder, int depth, std::vector<std::string>& paths);
// Every skill found for a project ({path, name, description, source, imported}), in folder order.
// `home` empty leaves the home folders out.
std::vector<Json> find_skills(std::string_view project_cwd, const fs::path& home, const Knowledge& doc);

// ---- links

// The raw-content address links lead to; a test copy may name a stand-in (MOLVANE_SKILLS_RAW_URL).
struct SkillHosts {
  std::string raw_base = "https://raw.githubusercontent.com";
};
SkillHosts skill_hosts(const RunMode& mode);

// The addresses a link stands for, in the order they are tried; the rejection text otherwise.
Result<std::vector<std::string>> skill_addresses(std::string_view link, const SkillHosts& hosts);

struct FetchedSkill {
  SkillDoc doc;
  std::string from;  // the address that answered
};
Result<FetchedSkill> fetch_skill(HttpClient& http, std::string_view link, const SkillHosts& hosts);

// ---- export

// "molvane-" and the title's ASCII letters and digits joined by "-" (or "skill-<id>").
std::string skill_slug(std::string_view title, uint32_t id);
// The SKILL.md of an exported entry.
std::string render_skill_md(const Item& entry, std::string_view folder_name);
// Writes the project's own active skills; the paths written, relative to the project folder.
Result<std::vector<std::string>> export_skills(app::AppState& state, std::string_view team);

// The rows of skills_found, skills_import, skills_peek_url, skills_import_url and skills_export.
std::vector<app::CommandRow> skills_command_rows();

}  // namespace molvane::memory
