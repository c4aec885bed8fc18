/*
 * Keeps what is known about the owner in owner.json in the data folder, for the agents' tool and
 * for the app's commands. Both change it through change_owner_facts, which locks, reads the file
 * afresh, applies the change, saves, and then emits the whole document as an event. An agent's
 * fact is added with Direct::no and followed by a notice asking the owner to confirm it, while the
 * owner_add command uses Direct::yes. Plain reads take no lock.
 */
#include "coord/owner.hpp"

#include <fmt/format.h>

#include <mutex>

#include "app/commands.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/seams.hpp"

namespace molvane::coord {

namespace {

fs::path owner_file(const fs::path& data_dir) { return data_dir / "owner.json"; }

// Gives one line per fact, such as "- P3 [state] text"; line breaks inside a text become blanks so
// that a fact stays on its line.
std::string list_facts(const Knowledge& doc) {
  if (doc.items.empty()) return tr("ยังไม่มีข้อมูลเกี่ยวกับเจ้าของ", "Nothing is known about the owner yet");
  std::vector<std::string> lines;
  for (const auto& it : doc.items)
    lines.push_back(fmt::format("- {} [{}] {}", fact_label(it.id), it.state, replace_all(it.text, "\n", " ")));
  return join(lines, "\n");
}

// One read-modify-write of owner.json under the owner lock; the event goes out after it.
Result<void> change_owner_facts(app::AppState& state, const KnowledgeChange& change) {
  const fs::path file = owner_file(state.data_dir);
  Knowledge saved;
  {
    std::lock_guard g(state.owner_lock);
    auto read = read_document(file);
    // An error from the change or from the save returns here, so a refused change is not saved and
    // no event goes out for it.
    TRY(change(read.doc, runner::clock_ms(state)));
    TRY(save_document(file, read.doc, read.broken, state.clock->now_ms()));
    saved = std::move(read.doc);
  }
  emit_owner(state, saved);
  return ok();
}

}  // namespace

Knowledge load_owner_facts(const fs::path& data_dir) { return read_document(owner_file(data_dir)).doc; }

std::string fact_label(uint32_t id) { return fmt::format("P{}", id); }

void emit_owner(app::AppState& state, const Knowledge& doc) { app::emit(state, "owner", knowledge_to_json(doc)); }

Result<std::string> serve_owner_facts(app::AppState& state, const config::Team& team, std::string_view agent,
                                      const Json& body) {
  const std::string action = json_opt_str(body, "action").value_or("list");
  if (action == "list") return list_facts(load_owner_facts(state.data_dir));
  if (action != "propose" && action != "add")
    return fail(fmt::format("unknown action '{}' for scope owner: use list or propose", action));

  const std::string text = json_str(body, "text");
  const config::Agent* member = config::find_member(team.agents, agent);
  const std::string who = member ? member->name : std::string(agent);
  const std::string reason = cut_chars(trim_unicode(json_str(body, "why")), 200);
  // Tells where the fact came from, for example "Ada · Shop", followed by " · " and the reason
  // when one was given.
  const std::string why =
      reason.empty() ? fmt::format("{} · {}", who, team.name) : fmt::format("{} · {} · {}", who, team.name, reason);
  const std::string wanted = ascii_lower(trim_unicode(text));

  uint32_t id = 0;
  bool added = false;
  TRY(change_owner_facts(state, [&](Knowledge& doc, uint64_t now) -> Result<void> {
    // A fact counts as known when it matches apart from outer blanks and ASCII case, whatever its
    // state: "Dark Mode " finds "dark mode". Its id is handed out and nothing is added.
    for (const auto& it : doc.items)
      if (ascii_lower(trim_unicode(it.text)) == wanted) {
        id = it.id;
        return ok();
      }
    // Runs under the owner lock, so the search above and this addition see the same document and
    // two equal proposals cannot both be added.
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
  // {who} is filled in before {text}, so a fact that itself contains "{who}" is shown as written.
  // The cut to 200 characters is for the notice only; add_entry got the whole text.
  notice = replace_all(replace_all(std::move(notice), "{who}", who), "{text}", cut_chars(trim_unicode(text), 200));
  runner::append_event(state, team.id, agent, "info", std::move(notice), Json{{"owner", fact_label(id)}});
  return tr("เสนอแล้ว:", "Proposed:") + " " + fact_label(id) + " " +
         tr("(เจ้าของจะยืนยันในแอป ก่อนจะใช้กับทุกโปรเจกต์)",
            "(the owner confirms it in the app before it holds in every project)");
}

namespace {

Result<Json> owner_get(app::AppState& state, const app::Args&) {
  return knowledge_to_json(load_owner_facts(state.data_dir));
}

Result<Json> owner_add(app::AppState& state, const app::Args& args) {
  const std::string text = TRY(args.text("text"));
  uint32_t id = 0;
  TRY(change_owner_facts(state, [&](Knowledge& doc, uint64_t now) -> Result<void> {
    // "you" stands where serve_owner_facts passes the agent, and the reason stays empty.
    id = TRY(add_entry(doc, "", "", text, "", "you", Direct::yes, now));
    return ok();
  }));
  return Json(id);
}

Result<Json> owner_decide(app::AppState& state, const app::Args& args) {
  const uint32_t id = TRY(args.integer<uint32_t>("id"));
  const std::string action = TRY(args.text("action"));
  // An error from decide_entry leaves the file as it was and becomes the command's own error.
  TRY(change_owner_facts(state, [&](Knowledge& doc, uint64_t) { return decide_entry(doc, id, action); }));
  return Json(nullptr);
}

}  // namespace

void register_owner_commands() {
  app::register_command("owner_get", owner_get);
  app::register_command("owner_add", owner_add);
  app::register_command("owner_decide", owner_decide);
}

}  // namespace molvane::coord
