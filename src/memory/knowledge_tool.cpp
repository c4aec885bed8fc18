// The knowledge tool of the bridge (/knowledge): list, get, add or propose, update, and the boss's
// accept, reject and remove; scope "owner" goes to the owner facts.
#include <fmt/format.h>

#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "memory/knowledge.hpp"
#include "memory/owner.hpp"
#include "runner/queue.hpp"

namespace molvane::memory {

namespace {

// "you" is matched before the member list. An id that matches no member is shown as it stands, so
// each entry still names a writer.
std::string writer_name(const config::Team& team, std::string_view by) {
  if (by == "you") return tr("เจ้าของ", "the owner");
  if (const auto* m = config::find_member(team.agents, by)) return m->name;
  return std::string(by);
}

// Builds one line per entry in document order, whatever its state, so proposed entries show beside
// the others.
std::string list_entries(const config::Team& team, const Knowledge& doc) {
  if (doc.items.empty()) return tr("ความจำของโปรเจกต์ยังว่าง", "The project's knowledge is empty");
  std::vector<std::string> lines;
  for (const auto& it : doc.items) {
    // An entry of kind "lesson" and state "active" titled "Build" reads "- <label> [lesson active]
    // Build: <text> (<writer>)". A replaces of 0 means the entry replaces nothing; any other value
    // adds an arrow and that entry's label after the state. Line breaks in the text become spaces,
    // so a text of several lines does not look like several entries.
    std::string line =
        fmt::format("- {} [{}{}{}] {}{} ({})", entry_label(it.id), it.kind.empty() ? "" : it.kind + " ", it.state,
                    it.replaces ? fmt::format(" → {}", entry_label(it.replaces)) : std::string(),
                    it.title.empty() ? "" : it.title + ": ", cut_chars(replace_all(it.text, "\n", " "), 300),
                    writer_name(team, it.by));
    // The reason is added just while the entry awaits a decision, when the boss or the owner needs
    // it to judge.
    if (it.state == "proposed" && !it.why.empty()) line += " — " + it.why;
    lines.push_back(std::move(line));
  }
  return join(lines, "\n");
}

std::string proposed_suffix() { return tr("(boss หรือเจ้าของจะรับหรือไม่รับ)", "(the boss or the owner accepts it or not)"); }

// Spells out the exact call that decides the entry. The label in it is the one the boss sends back
// as "id", so the note to the boss is enough to act on.
std::string accept_line(uint32_t id) {
  return not_thai() ? fmt::format("Accept or reject it with crew → knowledge (action accept / reject, id \"{}\").",
                                  entry_label(id))
                    : fmt::format("รับหรือไม่รับด้วย crew → knowledge (action accept / reject, id \"{}\")", entry_label(id));
}

// Reaches the boss with its next turn; it does not start one.
void notify_boss(app::AppState& state, const config::Team& team, std::string text) {
  runner::post_message(state, team.id, team.boss_id,
                       runner::new_inbox(state, "system", std::move(text), runner::Wake::no));
}

// Empty for an id that is no member, where writer_name gives back the id itself.
std::string caller_name(const config::Team& team, std::string_view agent) {
  const auto* m = config::find_member(team.agents, agent);
  return m ? m->name : std::string();
}

std::string body_text(const Json& body, std::string_view key) { return json_str(body, key); }

// Adds an entry and words the answer by what became of it. The new id leaves the lambda through
// the captured variable, and if change_knowledge fails, TRY returns before the boss is told of
// anything.
Result<std::string> add_or_propose(app::AppState& state, const config::Team& team, std::string_view agent,
                                   const Json& body, Direct direct) {
  // The kind is normalized before the change starts, so a refused kind does not touch the
  // document, and the comparisons below work on the normalized form.
  const std::string kind = TRY(normalize_kind(body_text(body, "kind")));
  const std::string text = body_text(body, "text");
  uint32_t id = 0;
  TRY(change_knowledge(state, team.id, [&](Knowledge& doc, uint64_t now) -> Result<void> {
    id = TRY(add_entry(doc, kind, body_text(body, "title"), text, body_text(body, "why"), agent, direct, now));
    return ok();
  }));
  // Lessons and skills are answered as saved before direct is looked at, so no note goes to the
  // boss for them, whoever wrote them.
  if (kind == "lesson") return tr("บันทึกบทเรียนแล้ว:", "Lesson saved:") + " " + entry_label(id);
  if (kind == "skill") return tr("บันทึก skill แล้ว:", "Skill saved:") + " " + entry_label(id);
  // The writer may already act as boss here, so nobody has to be asked.
  if (direct == Direct::yes)
    return tr("บันทึกในความจำของโปรเจกต์แล้ว:", "Added to the project's knowledge:") + " " + entry_label(id);
  const std::string quoted = cut_chars(text, 300);
  notify_boss(state, team,
              not_thai() ? fmt::format("{} proposes to add to the project's knowledge, {}: {}\n{}",
                                       caller_name(team, agent), entry_label(id), quoted, accept_line(id))
                         : fmt::format("{} เสนอให้บันทึกในความจำของโปรเจกต์ {}: {}\n{}", caller_name(team, agent),
                                       entry_label(id), quoted, accept_line(id)));
  return tr("เสนอแล้ว:", "Proposed:") + " " + entry_label(id) + " " + proposed_suffix();
}

// Handles both an edit in place and a proposed replacement; the id that update_entry returns tells
// which one happened.
Result<std::string> update(app::AppState& state, const config::Team& team, std::string_view agent, const Json& body,
                           Direct direct) {
  // A missing "id" is handed on as a null value, so parse_entry_id decides on it and the const
  // body is not indexed with an absent key.
  const uint32_t id = TRY(parse_entry_id(body.contains("id") ? body["id"] : Json()));
  const std::string text = body_text(body, "text");
  uint32_t changed = 0;
  TRY(change_knowledge(state, team.id, [&](Knowledge& doc, uint64_t now) -> Result<void> {
    changed = TRY(update_entry(doc, id, body_text(body, "title"), text, body_text(body, "why"), agent, direct, now));
    return ok();
  }));
  // Asked to change 3, a returned 3 means that entry itself was changed and the work is done. A
  // returned 7 means the new text stands in entry 7 as a proposal to replace 3, and the boss gets
  // both labels but is asked to decide on 7.
  if (changed == id) return tr("ปรับปรุงแล้ว:", "Improved:") + " " + entry_label(id);
  const std::string quoted = cut_chars(text, 300);
  notify_boss(state, team,
              not_thai() ? fmt::format("{} proposes a better version of {} in the project's knowledge, {}: {}\n{}",
                                       caller_name(team, agent), entry_label(id), entry_label(changed), quoted,
                                       accept_line(changed))
                         : fmt::format("{} เสนอแก้ {} ในความจำของโปรเจกต์ เป็น {}: {}\n{}", caller_name(team, agent),
                                       entry_label(id), entry_label(changed), quoted, accept_line(changed)));
  return tr("เสนอแก้แล้ว:", "Proposed:") + " " + entry_label(changed) + " " + proposed_suffix();
}

}  // namespace

// Resolves the team and the caller's rights once, then hands the body to the action. Failures come
// back as results whose text is meant for the calling member.
Result<std::string> serve_knowledge(app::AppState& state, std::string_view team, std::string_view agent,
                                    const Json& body) {
  const config::Team record = TRY(config::find_team(facts_of(state).config, team));
  const Direct direct = config::may_act_as_boss(record, agent) ? Direct::yes : Direct::no;
  // Owner facts branch off before the action is read, as they have actions of their own. direct is
  // not passed along: a fact is stored as a proposal even when the boss sends it.
  if (json_str(body, "scope") == "owner") return serve_owner_facts(state, record, agent, body);

  const std::string action = json_opt_str(body, "action").value_or("list");
  if (action == "list") return list_entries(record, load_knowledge(record.cwd));
  if (action == "get") {
    const uint32_t id = TRY(parse_entry_id(body.contains("id") ? body["id"] : Json()));
    // An id that cannot be shown returns here, so a use is noted just for an entry that was really
    // handed out.
    auto shown = TRY(show_entry(load_knowledge(record.cwd), id));
    note_knowledge_use(state, record.id, id);
    return shown;
  }
  // Both words take the same path; the caller's rights and the kind settle the outcome, not the
  // word chosen.
  if (action == "add" || action == "propose") return add_or_propose(state, record, agent, body, direct);
  if (action == "update") return update(state, record, agent, body, direct);
  // The three deciding actions share one path, and the word itself is passed to decide_entry. The
  // rights are checked before the id is parsed, so a member without them gets the same refusal for
  // any id.
  if (action == "accept" || action == "reject" || action == "remove") {
    if (direct == Direct::no)
      return fail(tr("รับ ไม่รับ หรือลบ ได้เฉพาะ boss หรือเจ้าของ",
                     "Only the boss or the owner can accept, reject or remove entries"));
    const uint32_t id = TRY(parse_entry_id(body.contains("id") ? body["id"] : Json()));
    TRY(change_knowledge(state, record.id, [&](Knowledge& doc, uint64_t) { return decide_entry(doc, id, action); }));
    return fmt::format("{} {} → {}", tr("เรียบร้อย:", "Done:"), entry_label(id), action);
  }
  return fail(fmt::format("unknown action '{}': use list, get, propose, update, accept, reject or remove", action));
}

}  // namespace molvane::memory
