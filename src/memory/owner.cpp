#include "memory/owner.hpp"

#include <fmt/format.h>

#include "app/commands.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "memory/state.hpp"
#include "runner/log.hpp"
#include "runner/seams.hpp"

namespace molvane::memory {

namespace {

fs::path owner_file(const fs::path& data_dir) { return data_dir / "owner.json"; }

std::string list_facts(const Knowledge& doc) {
  if (doc.items.empty()) return tr("ยังไม่มีข้อมูลเกี่ยวกับเจ้าของ", "Nothing is known about the owner yet");
  std::vector<std::string> lines;
  for (const auto& it : doc.items)
    lines.push_back(fmt::format("- {} [{}] {}", fact_label(it.id), it.state, replace_all(it.text, "\n", " ")));
  return join(lines, "\n");
}

// Writes the facts as they are now, outside their lock, as the one writer of owner.json; a change
// made meanwhile is written by the same writer in one more round. A failed round forgets the copy, so
// the next change starts again from the file as it is. The answer is that of the first write holding
// the caller's change.
Result<void> save_owner_facts(app::AppState& state) {
  State& mem = state_of(state);
  const fs::path file = owner_file(facts_of(state).data_dir);
  return save_newest(mem.owner_saves, [&]() -> Result<void> {
    Knowledge doc;
    bool broken = false;
    {
      MutexLock g(mem.owner_lock);
      if (!mem.owner) return ok();
      doc = *mem.owner;
      broken = mem.owner_broken;
    }
    auto saved = save_document(file, doc, broken, facts_of(state).clock->now_ms());
    MutexLock g(mem.owner_lock);
    if (saved) {
      if (broken) mem.owner_broken = false;
      return ok();
    }
    mem.owner.reset();
    mem.owner_broken = false;
    return saved;
  });
}

// One change of the owner facts: made on the copy under the owner lock (read from owner.json on first
// need), saved after it, and the "owner" event sent with the copy as it then stands. A failing change
// leaves the facts as they were.
Result<void> change_owner_facts(app::AppState& state, const KnowledgeChange& change) {
  State& mem = state_of(state);
  {
    MutexLock g(mem.owner_lock);
    if (!mem.owner) {
      auto read = read_document(owner_file(facts_of(state).data_dir));
      // Read again on the next change, rather than starting from nothing over the facts kept there.
      if (read.unread) return fail(*read.unread);
      mem.owner = std::move(read.doc);
      mem.owner_broken = read.broken;
    }
    Knowledge doc = *mem.owner;
    TRY(change(doc, runner::clock_ms(state)));
    mem.owner = std::move(doc);
  }
  TRY(save_owner_facts(state));
  emit_owner(state, owner_facts(state));
  return ok();
}

}  // namespace

Knowledge load_owner_facts(const fs::path& data_dir) { return read_document(owner_file(data_dir)).doc; }

Knowledge owner_facts(app::AppState& state) {
  State& mem = state_of(state);
  {
    MutexLock g(mem.owner_lock);
    if (mem.owner) return *mem.owner;
  }
  return load_owner_facts(facts_of(state).data_dir);
}

std::string fact_label(uint32_t id) { return fmt::format("P{}", id); }

void emit_owner(app::AppState& state, const Knowledge& doc) { app::emit(state, "owner", knowledge_to_json(doc)); }

Result<std::string> serve_owner_facts(app::AppState& state, const config::Team& team, std::string_view agent,
                                      const Json& body) {
  const std::string action = json_opt_str(body, "action").value_or("list");
  if (action == "list") return list_facts(owner_facts(state));
  if (action != "propose" && action != "add")
    return fail(fmt::format("unknown action '{}' for scope owner: use list or propose", action));

  const std::string text = json_str(body, "text");
  const config::Agent* member = config::find_member(team.agents, agent);
  const std::string who = member ? member->name : std::string(agent);
  const std::string reason = cut_chars(trim_unicode(json_str(body, "why")), 200);
  const std::string why =
      reason.empty() ? fmt::format("{} · {}", who, team.name) : fmt::format("{} · {} · {}", who, team.name, reason);
  const std::string wanted = ascii_lower(trim_unicode(text));

  uint32_t id = 0;
  bool added = false;
  TRY(change_owner_facts(state, [&](Knowledge& doc, uint64_t now) -> Result<void> {
    for (const auto& it : doc.items)
      if (ascii_lower(trim_unicode(it.text)) == wanted) {
        id = it.id;
        return ok();
      }
    id = TRY(add_entry(doc, "", "", text, why, agent, Direct::no, now));
    added = true;
    return ok();
  }));
  if (!added) return tr("มีอยู่แล้ว:", "Already there:") + " " + fact_label(id);

  std::string notice =
      tr("{who} สังเกตว่าคุณชอบ: {text} — ยืนยันได้ที่บอร์ดงาน → ความจำของทีม → เกี่ยวกับคุณ "
         "(จะใช้กับทุกโปรเจกต์เมื่อคุณยืนยัน)",
         "{who} noticed something you prefer: {text} — confirm it on the Task board → The team's "
         "memory → About you (it holds in every project once you confirm it)");
  notice = replace_all(replace_all(std::move(notice), "{who}", who), "{text}", cut_chars(trim_unicode(text), 200));
  runner::append_event(state, team.id, agent, "info", std::move(notice), Json{{"owner", fact_label(id)}});
  return tr("เสนอแล้ว:", "Proposed:") + " " + fact_label(id) + " " +
         tr("(เจ้าของจะยืนยันในแอป ก่อนจะใช้กับทุกโปรเจกต์)",
            "(the owner confirms it in the app before it holds in every project)");
}

namespace {

Result<Json> owner_get(app::AppState& state, const app::Args&) { return knowledge_to_json(owner_facts(state)); }

Result<Json> owner_add(app::AppState& state, const app::Args& args) {
  const std::string text = TRY(args.text("text"));
  uint32_t id = 0;
  TRY(change_owner_facts(state, [&](Knowledge& doc, uint64_t now) -> Result<void> {
    id = TRY(add_entry(doc, "", "", text, "", "you", Direct::yes, now));
    return ok();
  }));
  return Json(id);
}

Result<Json> owner_decide(app::AppState& state, const app::Args& args) {
  const uint32_t id = TRY(args.integer<uint32_t>("id"));
  const std::string action = TRY(args.text("action"));
  TRY(change_owner_facts(state, [&](Knowledge& doc, uint64_t) { return decide_entry(doc, id, action); }));
  return Json(nullptr);
}

}  // namespace

std::vector<app::CommandRow> owner_command_rows() {
  return {
      {"owner_get", app::Mode::immediate, {}, owner_get},
      {"owner_add", app::Mode::immediate, {"text"}, owner_add},
      {"owner_decide", app::Mode::immediate, {"id", "action"}, owner_decide},
  };
}

}  // namespace molvane::memory
