/*
 * Passes messages between the members of a project. message_teammate works out the recipients and
 * the hop count, then tries to write each message into the recipient's running turn and falls back
 * to the recipient's queue. Over the hop limit, a message to anyone but the boss is only logged as
 * held. Messages written into a turn are also kept in mid_turn until end_mid_turn_deliveries takes
 * them out; those the log shows no reaction to are queued again.
 */
#include "runner/teammates.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "agents/backend.hpp"
#include "agents/parse_io.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/seams.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

using app::AppState;

namespace {

// One of these words in a message gives the boss its full text and wakes the boss, unless copies
// are off. They are searched for in lowercased text, so each entry must be lowercase.
constexpr std::array<std::string_view, 11> important_words = {
    "blocked", "stuck",    "need a decision", "needs a decision", "the owner", "ติดปัญหา",
    "ติดอยู่",    "ทำต่อไม่ได้", "ต้องตัดสินใจ",       "ให้เจ้าของ",         "ถามเจ้าของ",
};

// A report to the boss with one of these words is not put off as news. The match is on parts of
// words, so "needed" counts through "need"; a false hit only means the report goes out without the
// delay.
constexpr std::array<std::string_view, 25> asking_words = {
    "？",        "need",    "decide",    "decision", "approve", "blocked",  "stuck", "help", "which ",
    "should we", "can you", "could you", "please",   "ต้องการ",  "ตัดสิน",     "อนุมัติ",  "ช่วย",  "ติด",
    "ไหม",       "หรือไม่",   "เลือก",      "ขอ",       "รอคุณ",    "ทำต่อไม่ได้", "?",
};

// When unicode_lower gives no value the text is used as it came, so a search still runs on it.
std::string lowered(std::string_view text) { return unicode_lower(text).value_or(std::string(text)); }

bool contains_any(std::string_view text, auto const& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

// The boss's copy of a plain message: its first non-empty line, at most 140 characters, marked
// " …" when anything was left out.
std::string cc_summary(std::string_view text) {
  std::vector<std::string> lines;
  for (const auto& line : split(text, '\n')) {
    std::string t(trim(line));
    if (!t.empty()) lines.push_back(std::move(t));
  }
  if (lines.empty()) return "";
  const std::string& first = lines.front();
  std::string out = first_chars(first, 140);
  // "Done.\n\nSee the log" becomes "Done. …" because a second non-empty line was left out. A
  // single line of 140 characters stays unmarked, one of 141 is cut and marked.
  if (char_count(first) > 140 || lines.size() >= 2) out += " …";
  return out;
}

// Whether the member logged a "tool" or "text" record at or after `at`.
bool acted_since(const std::vector<Json>& records, std::string_view member, uint64_t at) {
  // A record with a missing field or one of another type is passed over and counts as no sign of
  // action.
  for (const auto& r : records) {
    if (!r.is_object()) continue;
    auto agent = r.find("agent");
    if (agent == r.end() || !agent->is_string() || agent->get<std::string>() != member) continue;
    auto ts = r.find("ts");
    if (ts == r.end() || !ts->is_number_unsigned() || ts->get<uint64_t>() < at) continue;
    auto kind = r.find("kind");
    if (kind == r.end() || !kind->is_string()) continue;
    const auto& k = kind->get_ref<const std::string&>();
    if (k == "tool" || k == "text") return true;
  }
  return false;
}

void requeue_now(AppState& state, const std::string& team, const std::string& member, std::vector<Inbox> delivered) {
  std::vector<Json> records = read_log_tail(facts_of(state).logs_dir, team, 400);
  for (auto& m : delivered) {
    // A message counts as read once the member acted at or after its time. With `at` 5000, a tool
    // record at 5000 drops it and a last record at 4999 queues it again. With no records at all,
    // every message is queued again.
    if (!records.empty() && acted_since(records, member, m.at)) continue;
    post_message(state, team, member, std::move(m));
  }
}

}  // namespace

bool deliver_into_turn(AppState& state, std::string_view team, std::string_view agent, const std::string& text) {
  std::shared_ptr<agents::SharedStdin> input;
  {
    auto table = state_of(state).live_stdin.lock();
    auto it = table->find(member_key(team, agent));
    // The shared pointer is copied, so the input outlives its table entry and the write below runs
    // without the table's lock.
    if (it != table->end()) input = it->second;
  }
  if (input) {
    if (trim(text).empty()) return false;
    Json line = {{"type", "user"},
                 {"message", {{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}};
    // Each delivery is one JSON line in the form of a user message. False, here and below, tells
    // message_teammate to use the queue instead.
    if (agents::write_json_line(*input, line)) return true;
    input->close();  // the rest of this turn's deliveries fail at once
    return false;
  }
  // A Codex member's running app-server turn.
  const Seams& seams = seams_of(state);
  if (!seams.deliver_into_turn) return false;
  return seams.deliver_into_turn(state, std::string(team), std::string(agent), text);
}

Inbox member_inbox(AppState& state, std::string from, std::string text, uint32_t hop) {
  Inbox m = new_inbox(state, std::move(from), std::move(text), Wake::yes);
  m.hop = hop;
  return m;
}

const config::Agent* find_member_named(const std::vector<config::Agent>& members, std::string_view name) {
  std::string_view t = trim(name);
  while (t.starts_with('@')) t.remove_prefix(1);
  std::string want = lowered(t);
  // The first member in list order wins, by id or by name. " @Ana" is looked up as "ana"; ids are
  // compared as stored, names are lowercased first. The pointer leads into `members` and is good
  // only while that vector stays unchanged.
  for (const auto& m : members)
    if (m.id == want || lowered(m.name) == want) return &m;
  return nullptr;
}

bool asks_for_answer(std::string_view text) {
  // The plain question mark is looked for first, which spares lowercasing the text.
  if (text.find('?') != std::string_view::npos) return true;
  return contains_any(lowered(text), asking_words);
}

uint64_t report_delay_secs(const RunMode& mode) {
  if (!mode.report_s) return 120;
  std::string_view v(*mode.report_s);
  // from_chars takes no plus sign, so one is removed by hand. "+45" gives 45 and "0" gives 0,
  // while "+", "30s", "-5" and a number too large for 64 bits give 120.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return 120;
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) return 120;
  return out;
}

bool deliver_while_working(AppState& state, std::string_view team, std::string_view recipient,
                           std::string_view sender_name, std::string_view text) {
  std::string_view body = trim(text);
  if (body.empty()) return false;
  // The name is filled in before the body is added, so a literal "{name}" in the message itself
  // stays as written.
  std::string delivery = replace_all(tr("{name} ส่งข้อความนี้มาระหว่างที่คุณทำงาน: อ่านแล้วใช้ในงานที่ทำอยู่ โดยไม่ต้องหยุดงาน",
                                        "{name} sends you this while you work: read it and use it in the work in "
                                        "progress, without stopping it"),
                                     "{name}", sender_name);
  delivery += "\n\n[";
  delivery += tr("จาก", "From");
  delivery += " ";
  delivery += sender_name;
  delivery += "] ";
  delivery += body;
  return deliver_into_turn(state, team, recipient, delivery);
}

// First the sender and every recipient are settled, then each message is sent, logged and copied
// to the boss in turn. An error therefore comes back before anything was sent.
Result<std::string> message_teammate(AppState& state, std::string_view team_id, std::string_view agent,
                                     std::string_view to, std::string_view text, News news) {
  config::Team team;
  config::Agent sender;
  uint64_t gather_secs = 0;
  {
    auto cfg = facts_of(state).config.lock();
    const config::Team* t = config::find_team(cfg->teams, team_id);
    if (!t) return fail(tr("ไม่พบทีม", "Team not found"));
    const config::Agent* s = config::find_member(t->agents, agent);
    if (!s) return fail(tr("ไม่พบผู้ส่ง", "Sender not found"));
    // Copies, so the rest of the call works on one state of the project without the configuration
    // lock.
    team = *t;
    sender = *s;
  }

  uint32_t hop = 1;
  if (sender.id != team.boss_id) {
    auto runs = state_of(state).runs.lock();
    auto it = runs->find(member_key(team.id, sender.id));
    // A message is one hop further than the turn it comes from: a member whose run is at hop 3
    // sends at hop 4, while the boss starts again at 1. The count stays at its maximum, since
    // wrapping to 0 would bring it back under the limit.
    if (it != runs->end()) hop = it->second.hop == UINT32_MAX ? UINT32_MAX : it->second.hop + 1;
  }

  std::vector<config::Agent> recipients;
  std::string_view trimmed = trim(to);
  if (ascii_lower(trimmed) == "all") {
    // Members with a non-empty `attempt` are left out of "all" but can still be reached by name.
    for (const auto& m : team.agents)
      if (m.id != sender.id && m.attempt.empty()) recipients.push_back(m);
  } else {
    for (const auto& raw : split(to, ',')) {
      std::string piece(trim(raw));
      std::string lookup = ascii_lower(piece) == "boss" ? team.boss_id : piece;
      const config::Agent* found = find_member_named(team.agents, lookup);
      if (!found) {
        if (not_thai())
          return fail("There is no member named '" + piece + "' in the team. Use list_team to see the names.");
        return fail("ไม่มีสมาชิกชื่อ '" + piece + "' ในทีม ใช้ list_team เพื่อดูรายชื่อ");
      }
      // Naming oneself in a list is skipped without an error.
      if (found->id == sender.id) continue;
      recipients.push_back(*found);
    }
  }

  gather_secs = facts_of(state).config.lock()->settings.gather_secs;
  // A limit of 0 works as 1: hop 1 goes through and hop 2 is held, unless it goes to the boss.
  const uint32_t limit = team.max_hops == 0 ? 1 : team.max_hops;
  const std::string text_s(text);
  const bool important = contains_any(lowered(text), important_words);

  std::vector<std::string> sent_to;
  for (const auto& r : recipients) {
    const bool to_boss = r.id == team.boss_id;
    const bool held = hop > limit && !to_boss;
    bool delivered = false;
    // A held message must not reach a running turn, so the hold is tested before the delivery is
    // tried.
    if (!held && deliver_while_working(state, team.id, r.id, sender.name, text)) {
      delivered = true;
      auto mid = state_of(state).mid_turn.lock();
      (*mid)[member_key(team.id, r.id)].push_back(member_inbox(state, sender.name, text_s, hop));
    }
    Json data = Json::object();
    data["from"] = sender.id;
    data["to"] = r.id;
    data["hop"] = hop;
    data["steer"] = delivered;
    data["news"] = news == News::yes;
    // Held messages are logged too, under their own kind; beyond this record nothing more is done
    // with them here, and the boss gets no copy.
    append_event(state, team.id, sender.id, held ? "held" : "msg", text_s, std::move(data));
    if (held) continue;

    if (!delivered) {
      Inbox m = member_inbox(state, sender.name, text_s, hop);
      // Explicit news carries no delay. A member's report to the boss becomes news only when it
      // asks for nothing and gather_secs is not 0; that setting is just the switch, the seconds
      // come from the run mode.
      if (news == News::yes) {
        m.news = true;
        m.news_secs = 0;
      } else if (to_boss && sender.id != team.boss_id && gather_secs != 0 && !asks_for_answer(text)) {
        m.news = true;
        m.news_secs = report_delay_secs(facts_of(state).run_mode);
      }
      post_message(state, team.id, r.id, std::move(m));
    }
    sent_to.push_back(r.name);

    // A boss who sent or receives the message already knows it and gets no copy.
    if (team.cc_mode != "off" && !team.boss_id.empty() && team.boss_id != sender.id && team.boss_id != r.id) {
      // An important message wakes the boss in full even when cc_mode is not "wake"; others go as
      // a summary.
      Inbox cc = new_inbox(state, "CC: " + sender.name + " → " + r.name, important ? text_s : cc_summary(text),
                           important || team.cc_mode == "wake" ? Wake::yes : Wake::no);
      cc.hop = hop;
      post_message(state, team.id, team.boss_id, std::move(cc));
    }
  }

  // One message that went out is enough for this answer, which names only those reached: past the
  // limit, a list of the boss and one teammate reports just the boss. An empty recipient list ends
  // here too, as nothing was held.
  if (!sent_to.empty() || recipients.empty()) {
    std::string names;
    for (size_t i = 0; i < sent_to.size(); ++i) names += (i ? ", " : "") + sent_to[i];
    return not_thai() ? "Sent to " + names : "ส่งถึง " + names + " แล้ว";
  }
  if (team.autopilot) {
    if (not_thai())
      return std::string(
          "The message is being held: work has been passed between members more times than the project allows for "
          "one order. The boss reviews held messages at its next check and sends on what is still needed. Do not "
          "send it again.");
    return std::string(
        "ข้อความถูกพักไว้: งานถูกส่งต่อระหว่างสมาชิกเกินจำนวนครั้งที่โปรเจกต์กำหนดสำหรับคำสั่งเดียว หัวหน้าจะตรวจข้อความที่พักไว้"
        "ในรอบตรวจถัดไปและส่งต่อสิ่งที่ยังจำเป็น อย่าส่งซ้ำ");
  }
  return tr("ข้อความถูกพักไว้ให้เจ้าของตรวจ (ข้อความถูกส่งต่อระหว่างสมาชิกเกินจำนวนครั้งที่ตั้งไว้) อย่าส่งซ้ำ รอเจ้าของ",
            "The message is being held for the owner to review (messages have been passed between members more "
            "times than the set limit). Do not send it again; wait for the owner.");
}

std::string list_team(AppState& state, std::string_view team_id, std::string_view agent) {
  // The record is copied out first: the runs lock is never taken under the configuration lock.
  auto found = config::find_team(facts_of(state).config, team_id);
  if (!found) return tr("ไม่พบทีม", "Team not found");
  const config::Team& team = *found;
  std::vector<const config::Agent*> shown;
  // A member with a non-empty `attempt` appears only in the list it asks for itself.
  for (const auto& m : team.agents)
    if (m.attempt.empty() || m.id == agent) shown.push_back(&m);
  // Holds the running flags in the order of `shown`, read under one lock so that the text is built
  // without it.
  std::vector<bool> working(shown.size(), false);
  {
    auto runs = state_of(state).runs.lock();
    for (size_t i = 0; i < shown.size(); ++i) {
      auto it = runs->find(member_key(team.id, shown[i]->id));
      working[i] = it != runs->end() && it->second.running;
    }
  }
  std::string out = tr("ทีม", "Team") + " " + team.name + "\n";
  for (size_t i = 0; i < shown.size(); ++i) {
    const config::Agent& m = *shown[i];
    std::string role = m.role;
    // Only the first line of the role is shown, without the carriage return of a CRLF ending, to
    // keep one line per member.
    if (auto nl = role.find('\n'); nl != std::string::npos) {
      role.resize(nl);
      if (role.ends_with('\r')) role.pop_back();
    }
    out += "- " + m.name;
    if (m.id == team.boss_id) out += " (boss)";
    if (m.id == agent) out += tr(" (คุณ)", " (you)");
    out += " [" + std::string(agents::backend_for(m.provider).roster_name()) + "] ";
    out += working[i] ? tr("กำลังทำงาน", "working") : tr("ว่าง", "idle");
    out += ": " + role + "\n";
  }
  return out;
}

void requeue_unread(std::shared_ptr<AppState> state, std::string team, std::string member, std::vector<Inbox> delivered,
                    std::stop_token stop) {
  // Let the turn's last records reach the log first; a desk that stops meanwhile has no queue to fill.
  if (!facts_of(*state).clock->wait_ms(2000, stop)) return;
  requeue_now(*state, team, member, std::move(delivered));
}

void end_mid_turn_deliveries(AppState& state, std::string_view team, std::string_view member) {
  std::vector<Inbox> delivered;
  {
    auto mid = state_of(state).mid_turn.lock();
    auto it = mid->find(member_key(team, member));
    if (it == mid->end()) return;
    // Messages are taken and their entry erased under one lock, so a second call finds nothing and
    // cannot queue them twice.
    delivered = std::move(it->second);
    mid->erase(it);
  }
  if (delivered.empty()) return;
  std::shared_ptr<AppState> shared = weak_of(state).lock();
  if (shared) {
    // The thread holds the shared state alive through its wait. `delivered` is copied, not moved,
    // because the last line still needs it when the thread does not start.
    auto body = [shared, t = std::string(team), m = std::string(member), d = delivered](std::stop_token stop) mutable {
      requeue_unread(shared, std::move(t), std::move(m), std::move(d), std::move(stop));
    };
    if (start_thread(state, ThreadKind::requeue_unread, std::move(body))) return;
  }
  // No thread: decide at once rather than lose the messages.
  requeue_now(state, std::string(team), std::string(member), std::move(delivered));
}

}  // namespace molvane::runner
