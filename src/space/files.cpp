// The space's local files: what the backup did per project (space.json) and the projects whose code
// stays out of the space (space-code.json); the names of a project's copies.
#include "core/files.hpp"
#include "app/facts.hpp"
#include "core/failed_write.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "space/space.hpp"
#include "space/state.hpp"

namespace molvane::space {

namespace fs = std::filesystem;

namespace {

Json space_state_of(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return Json::object();
  return std::move(*doc);
}

}  // namespace

Json load_space_state(const fs::path& data_dir) {
  auto text = read_file(data_dir / "space.json");
  return text ? space_state_of(*text) : Json::object();
}

void save_space_state(app::AppState& state, std::string_view team, const Json& fields) {
  // The change is made on the newest copy; the file is written outside the lock, the newest last.
  auto saved = state_of(state).space_file.change(
      facts_of(state).data_dir / "space.json",
      [&](const std::optional<std::string>& unwritten) -> Result<std::optional<std::string>> {
        Json doc = Json::object();
        if (unwritten) {
          doc = space_state_of(*unwritten);
        } else {
          // A file there that does not read now is no empty one: written over, every other project's
          // record would go.
          auto text = read_store_file(facts_of(state).data_dir / "space.json");
          if (!text) return fail("space.json: " + text.error());
          if (*text) doc = space_state_of(**text);
        }
        Json& entry = doc[std::string(team)];
        if (entry.is_null()) entry = Json::object();
        if (entry.is_object() && fields.is_object())
          for (const auto& [k, v] : fields.items()) entry[k] = v;
        return dump_compact(doc);
      },
      [](const fs::path& path, const std::string& text) { return write_file_atomic(path, text); });
  // A copy that could not be written is kept for the next change; a failing run is told once.
  state_of(state).space_file_writes.note("save space.json", saved);
}

std::vector<std::string> load_space_code_settings(const fs::path& data_dir) {
  std::vector<std::string> off;
  auto text = read_file(data_dir / "space-code.json");
  if (!text) return off;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return off;
  auto list = doc->find("off");
  if (list == doc->end() || !list->is_array()) return off;
  for (const Json& id : *list)
    if (id.is_string()) off.push_back(id.get<std::string>());
  return off;
}

uint64_t log_file_size(const fs::path& logs_dir, std::string_view team) {
  if (team.empty() || team.find('/') != std::string_view::npos || team == "." || team == "..") return 0;
  std::error_code ec;
  const auto size = fs::file_size(logs_dir / (std::string(team) + ".jsonl"), ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

std::string space_slug(std::string_view team) {
  const std::string lower = unicode_lower(team).value_or(ascii_lower(team));
  std::string slug;
  for (char32_t c : utf8_decode(lower)) {
    if (slug.size() >= 60) break;
    slug += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? static_cast<char>(c) : '-';
  }
  return slug;
}

std::string space_item_name(CopyKind kind, std::string_view team) {
  return (kind == CopyKind::project ? "p-" : "c-") + space_slug(team);
}

std::optional<std::string> slug_holder(const std::vector<config::Team>& teams, std::string_view team) {
  const std::string slug = space_slug(team);
  for (const auto& t : teams)
    if (space_slug(t.id) == slug) return t.id == team ? std::nullopt : std::optional<std::string>(t.name);
  return std::nullopt;
}

std::string slug_taken_text(const std::string& holder) {
  return replace_all(tr("โปรเจกต์ {name} ใช้ชื่อเดียวกันนี้บนพื้นที่บนคลาวด์อยู่แล้ว จึงไม่ได้สำรองโปรเจกต์นี้",
                        "The project {name} has the same name in the cloud space, so this project is not backed up"),
                     "{name}", holder);
}

}  // namespace molvane::space
