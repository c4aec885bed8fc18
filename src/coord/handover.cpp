#include "coord/handover.hpp"

#include <cerrno>
#include <fstream>

#include "app/facts.hpp"
#include "config/config.hpp"
#include "coord/plan.hpp"
#include "coord/state.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"

namespace molvane::coord {

using app::AppState;

std::filesystem::path note_file_path(const std::filesystem::path& folder, std::string_view name) {
  // slug() keeps the same letters and numbers and marks every other character with "_".
  std::u32string given = utf8_decode(name);
  std::u32string marked = utf8_decode(slug(name));
  std::string out;
  for (size_t i = 0; i < given.size(); ++i) {
    char32_t c = given[i];
    if (c != U'_' && c != U'-' && i < marked.size() && marked[i] == U'_') c = U'-';
    utf8_append(out, c);
  }
  return folder / ".molvane" / "handover" / (out + ".md");
}

Result<std::string> serve_handover(AppState& state, const std::string& team, const std::string& agent,
                                   const std::string& raw_note) {
  std::string folder, name;
  {
    auto cfg = facts_of(state).config.lock();
    const auto* t = config::find_team(cfg->teams, team);
    if (!t) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
    folder = t->cwd;
    const auto* m = config::find_member(t->agents, agent);
    name = m ? m->name : agent;
  }
  std::string note = cut_chars(trim_unicode(raw_note), 12000);
  if (note.empty()) return fail(tr("บันทึกว่างอยู่", "The note is empty"));
  // Without a folder the note would land wherever the desk happens to run.
  if (trim_unicode(folder).empty()) return fail(tr("โปรเจกต์นี้ยังไม่มีโฟลเดอร์", "This project has no folder yet"));
  // A member without a name would give ".md": its id names the file instead.
  if (name.empty()) name = agent;
  auto path = note_file_path(folder, name);
  TRY(write_in_place(path, "# " + name + "\n\n" + note + "\n"));
  {
    auto handovers = coord::state_of(state).handovers.lock();
    if (auto it = handovers->find(team); it != handovers->end()) it->second[agent] = note;
  }
  return tr("บันทึกแล้ว จบรอบได้เลย", "Saved; end your turn now");
}

bool handover_in_progress(AppState& state, const std::string& team) {
  return coord::state_of(state).handovers.lock()->contains(team);
}

}  // namespace molvane::coord
