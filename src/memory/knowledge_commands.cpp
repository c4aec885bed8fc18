// The page's knowledge commands, and the documents the runner puts into the standing instructions.
#include "app/commands.hpp"
#include "memory/knowledge.hpp"
#include "memory/owner.hpp"

namespace molvane::memory {

namespace {

// An unknown team gives an empty document and not an error. The use counts are added to the answer
// alone; nothing is written back.
Result<Json> knowledge_get(app::AppState& state, const app::Args& args) {
  const std::string team = TRY(args.text("team"));
  auto record = config::find_team(facts_of(state).config, team);
  Knowledge doc = record ? load_knowledge(record->cwd) : Knowledge{};
  apply_knowledge_uses(state, team, doc);
  return knowledge_to_json(doc);
}

// Entries from the page are signed "you" and written with Direct::yes, so a decision is active at
// once. The id in the answer may belong to an older entry when add_entry finds a duplicate.
Result<Json> knowledge_add(app::AppState& state, const app::Args& args) {
  const std::string team = TRY(args.text("team"));
  const std::string text = TRY(args.text("text"));
  const std::string kind = TRY(normalize_kind(TRY(args.opt_text("kind")).value_or("")));
  const std::string title = TRY(args.opt_text("title")).value_or("");
  uint32_t id = 0;
  // The lambda writes `id` by reference. On a failure TRY leaves the function, so the starting 0
  // is never answered as an id.
  TRY(change_knowledge(state, team, [&](Knowledge& doc, uint64_t now) -> Result<void> {
    id = TRY(add_entry(doc, kind, title, text, "", "you", Direct::yes, now));
    return ok();
  }));
  return Json(id);
}

// With Direct::yes the entry is rewritten in place, so the answer repeats the given id; a
// proposal's id is refused, since proposals are settled through knowledge_decide.
Result<Json> knowledge_update(app::AppState& state, const app::Args& args) {
  const std::string team = TRY(args.text("team"));
  const uint32_t id = TRY(args.integer<uint32_t>("id"));
  const std::string text = TRY(args.text("text"));
  const std::string title = TRY(args.opt_text("title")).value_or("");
  uint32_t changed = 0;
  TRY(change_knowledge(state, team, [&](Knowledge& doc, uint64_t now) -> Result<void> {
    changed = TRY(update_entry(doc, id, title, text, "", "you", Direct::yes, now));
    return ok();
  }));
  return Json(changed);
}

Result<Json> knowledge_decide(app::AppState& state, const app::Args& args) {
  const std::string team = TRY(args.text("team"));
  const uint32_t id = TRY(args.integer<uint32_t>("id"));
  const std::string action = TRY(args.text("action"));
  // The time is left unnamed because deciding sets no new one: an accepted improvement brings the
  // `ts` of its proposal.
  TRY(change_knowledge(state, team, [&](Knowledge& doc, uint64_t) { return decide_entry(doc, id, action); }));
  return Json(nullptr);
}

// Nothing is filtered here: proposed and archived entries go along, with `state` and `replaces`
// for the receiver to tell them apart. Who wrote an entry and why is left out.
std::vector<runner::KnowledgeItem> instruction_items(const Knowledge& doc) {
  std::vector<runner::KnowledgeItem> out;
  for (const auto& it : doc.items)
    out.push_back(
        {.id = it.id, .kind = it.kind, .title = it.title, .text = it.text, .state = it.state, .replaces = it.replaces});
  return out;
}

}  // namespace

// The names in each row are the ones its function reads from Args; keep both in step when an
// argument is renamed.
std::vector<app::CommandRow> knowledge_command_rows() {
  return {
      {"knowledge_get", app::Mode::immediate, {"team"}, knowledge_get},
      {"knowledge_add", app::Mode::immediate, {"team", "text", "kind", "title"}, knowledge_add},
      {"knowledge_update", app::Mode::immediate, {"team", "id", "text", "title"}, knowledge_update},
      {"knowledge_decide", app::Mode::immediate, {"team", "id", "action"}, knowledge_decide},
  };
}

// Reads without the file's lock, and a missing or damaged file gives an empty list, so building
// the instructions does not fail on it.
std::vector<runner::KnowledgeItem> instruction_knowledge(const fs::path& project_folder) {
  return instruction_items(load_knowledge(project_folder));
}

std::vector<runner::KnowledgeItem> instruction_owner_facts(const fs::path& data_dir) {
  return instruction_items(load_owner_facts(data_dir));
}

}  // namespace molvane::memory
