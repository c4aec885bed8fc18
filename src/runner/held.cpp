/*
 * Rebuilds the list of messages waiting for a decision and settles them by sending them on or
 * dropping them. The log is replayed on each read: a "held" record adds an entry, and a later
 * released or dropped record takes one away. Settling therefore means appending a record whose
 * sender, recipient and text equal those of the held one. The boss's tool, which picks messages by
 * short code, and the command rows, which are given the message itself, end in the same two
 * functions.
 */
#include "runner/held.hpp"

#include <algorithm>
#include <fstream>

#include "app/commands.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/asks.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/seams.hpp"
#include "runner/teammates.hpp"

namespace molvane::runner {

using app::AppState;
using app::Args;

namespace {

// Thai for the Thai interface, English for every other language.
std::string th_en(std::string_view thai, std::string_view english) { return std::string(not_thai() ? english : thai); }

// A missing key, a negative number, a fraction or a text gives 0, so an odd record yields id or
// time 0, not an exception.
uint64_t u64_of(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}
bool true_of(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}
const Json& data_of(const Json& record) {
  static const Json empty = Json::object();
  auto it = record.is_object() ? record.find("data") : record.end();
  return record.is_object() && it != record.end() ? *it : empty;
}

// Takes away at most one entry, the oldest that agrees in sender, recipient and text; the id plays
// no part. With the same text held twice as ids 7 and 9, one release removes 7 and leaves 9
// waiting. Without a match nothing changes.
void settle(std::vector<HeldMessage>& held, const std::string& from, const std::string& to, const std::string& text) {
  auto it = std::find_if(held.begin(), held.end(),
                         [&](const HeldMessage& h) { return h.from == from && h.to == to && h.text == text; });
  if (it != held.end()) held.erase(it);
}

// Rounds down at each step: 119000 ms is "1m". Hours run on to 47 before days begin, so 47 hours
// is "47h" and 48 hours is "2d".
std::string age_text(uint64_t ms) {
  if (ms < 60000) return "<1m";
  if (ms < 3600000) return std::to_string(ms / 60000) + "m";
  if (ms < 172800000) return std::to_string(ms / 3600000) + "h";
  return std::to_string(ms / 86400000) + "d";
}

// Every run of white space becomes one space, none at the ends.
std::string one_line(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // The space is only noted here and written before the next visible character, which drops
      // trailing white space; the test for an empty `out` drops leading white space.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

// Replays the log from top to bottom, so a release or drop can settle only a message held earlier
// in the file. Lines that do not parse to a JSON object are passed over.
std::vector<HeldMessage> read_held(const fs::path& logs_dir, std::string_view team) {
  std::vector<HeldMessage> held;
  auto path = log_path(logs_dir, team);
  if (!path) return held;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return held;
  std::string line;
  while (std::getline(in, line)) {
    // The plain text search spares parsing the lines of no interest. It relies on records written
    // without spaces around the colon. The parsed fields are checked again below, since the same
    // characters may sit in a nested object.
    bool is_held = line.find("\"kind\":\"held\"") != std::string::npos;
    bool released = !is_held && line.find("\"released\":true") != std::string::npos;
    bool dropped = !is_held && !released && line.find("\"dropped\":true") != std::string::npos;
    if (!is_held && !released && !dropped) continue;
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) continue;
    const Json& r = *parsed;
    const Json& data = data_of(r);
    std::string kind = json_str(r, "kind");
    if (is_held) {
      if (kind == "held")
        held.push_back(
            {json_str(data, "from"), json_str(data, "to"), json_str(r, "text"), u64_of(r, "id"), u64_of(r, "ts")});
    } else if (released) {
      if (kind == "msg" && true_of(data, "released"))
        settle(held, json_str(data, "from"), json_str(data, "to"), json_str(r, "text"));
    } else if (kind == "info" && true_of(data, "dropped")) {
      settle(held, json_str(data, "from"), json_str(data, "to"), json_str(data, "held_text"));
    }
  }
  return held;
}

// Fills the digits from the right: 1295 = 35 * 36 + 35 gives "000zz". Ids that lie 60466176 apart
// share one code, and held_code_matches returns both when both are held.
std::string base36_code(uint64_t id) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  uint64_t n = id % 60466176ULL;
  std::string out(5, '0');
  for (int i = 4; i >= 0; --i) {
    out[static_cast<size_t>(i)] = digits[n % 36];
    n /= 36;
  }
  return out;
}

// Pieces are cut first and cleaned afterwards: "[00A1b], 12" splits into "[00A1b]", "" and "12"
// and comes out as "00a1b" and "12". Array elements are not split further. Null or another kind of
// value gives an empty list.
std::vector<std::string> parse_held_ids(const Json& ids) {
  std::vector<std::string> pieces;
  if (ids.is_string()) {
    std::string piece;
    for (char c : ids.get_ref<const std::string&>()) {
      if (c == ',' || c == ' ') {
        pieces.push_back(std::move(piece));
        piece.clear();
      } else {
        piece += c;
      }
    }
    pieces.push_back(std::move(piece));
  } else if (ids.is_array()) {
    for (const auto& v : ids)
      if (v.is_string()) pieces.push_back(v.get<std::string>());
  }
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    std::string_view t = p;
    auto strip = [](char c) { return c == '[' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!t.empty() && strip(t.front())) t.remove_prefix(1);
    while (!t.empty() && strip(t.back())) t.remove_suffix(1);
    if (!t.empty()) out.push_back(ascii_lower(t));
  }
  return out;
}

// The pointers lead into `held`, which must stay alive and unchanged while they are used. Two
// matches are possible: "12345" is the decimal id 12345 and also the code of id 1776965. The
// caller accepts exactly one match.
std::vector<const HeldMessage*> held_code_matches(const std::vector<HeldMessage>& held, std::string_view code) {
  std::vector<const HeldMessage*> out;
  for (const auto& h : held)
    if (base36_code(h.id) == code || std::to_string(h.id) == code) out.push_back(&h);
  return out;
}

std::string member_display_name(AppState& state, std::string_view team, std::string_view member) {
  auto cfg = facts_of(state).config.lock();
  const config::Team* t = config::find_team(cfg->teams, team);
  const config::Agent* a = t ? config::find_member(t->agents, member) : nullptr;
  return a ? a->name : std::string(member);
}

std::string held_list_text(AppState& state, std::string_view team, const std::vector<HeldMessage>& held, size_t limit,
                           uint64_t now) {
  std::string out;
  size_t shown = std::min(limit, held.size());
  for (size_t i = 0; i < shown; ++i) {
    const auto& h = held[i];
    // A record dated after `now` counts as age 0, because the unsigned subtraction would otherwise
    // wrap round to a huge number.
    out += "- [" + base36_code(h.id) + "] " + member_display_name(state, team, h.from) + " → " +
           member_display_name(state, team, h.to) + " · " + age_text(h.ts > now ? 0 : now - h.ts) + ": " +
           cut_chars(one_line(h.text), 220) + "\n";
  }
  if (held.size() > limit) {
    std::string n = std::to_string(held.size() - limit);
    out += not_thai() ? "(+" + n + " more: call `held_messages` with action \"list\")\n"
                      : "(+อีก " + n + " ข้อความ: เรียก `held_messages` ด้วย action \"list\")\n";
  }
  return out;
}

// The "msg" record is what settles the message: read_held compares its from, to and text with the
// held record, so the text must be passed unchanged. `by` is the id of the member who settled it
// and is left out when there is none.
void release_held_message(AppState& state, std::string_view team, std::string_view from, std::string_view to,
                          std::string_view text, std::optional<std::string> by) {
  Json data = Json::object();
  data["from"] = std::string(from);
  data["to"] = std::string(to);
  data["hop"] = 0;
  data["released"] = true;
  if (by) data["by"] = *by;
  append_event(state, team, from, "msg", std::string(text), std::move(data));
  post_message(state, team, to, member_inbox(state, member_display_name(state, team, from), std::string(text), 0));
}

// Posts nothing to an inbox; the "info" record alone settles the message. Its own text is a notice
// in the interface language, so the original goes into "held_text" for read_held to match.
void discard_held_message(AppState& state, std::string_view team, std::string_view from, std::string_view to,
                          std::string_view text, std::optional<std::string> by) {
  std::string sender = member_display_name(state, team, from);
  std::string recipient = member_display_name(state, team, to);
  std::string notice;
  if (by) {
    notice = tr("{by} ทิ้งข้อความที่พักไว้ ({from} → {to})", "{by} discarded a held message ({from} → {to})");
    notice = replace_all(std::move(notice), "{by}", member_display_name(state, team, *by));
  } else {
    notice = tr("ทิ้งข้อความที่พักไว้แล้ว ({from} → {to})", "Held message discarded ({from} → {to})");
  }
  notice = replace_all(replace_all(std::move(notice), "{from}", sender), "{to}", recipient);
  Json data = Json::object();
  data["from"] = std::string(from);
  data["to"] = std::string(to);
  data["dropped"] = true;
  data["held_text"] = std::string(text);
  if (by) data["by"] = *by;
  append_event(state, team, "", "info", std::move(notice), std::move(data));
}

// The project, the caller's right to act as boss, the autopilot switch and the action are checked
// before the ids are looked at. A refusal at any of these points leaves the log untouched.
Result<std::string> serve_held_messages(AppState& state, std::string_view team_id, std::string_view agent,
                                        const Json& args) {
  config::Team team;
  {
    auto cfg = facts_of(state).config.lock();
    const config::Team* t = config::find_team(cfg->teams, team_id);
    if (!t) return fail(th_en("ไม่พบทีม", "Team not found"));
    team = *t;
  }
  if (!config::may_act_as_boss(team, agent))
    return fail(th_en("เฉพาะหัวหน้าเท่านั้นที่จัดการข้อความที่พักไว้ได้ ให้บอกหัวหน้าแทน",
                      "Only the boss settles held messages. Tell the boss instead."));
  if (!team.autopilot)
    return fail(
        th_en("ขณะที่ปิดโหมดทำจนเสร็จ ข้อความที่พักไว้เป็นเรื่องที่เจ้าของตัดสิน บอกเจ้าของว่ามีข้อความรออยู่ (ดูได้ในรายการแจ้งเตือนของแดชบอร์ด)",
              "Held messages are the owner's to decide while work-until-done is off. Tell the owner they are "
              "waiting (the Dashboard's alerts list them)."));
  std::vector<HeldMessage> held = read_held(facts_of(state).logs_dir, team.id);

  std::string action = "list";
  if (args.is_object()) {
    auto it = args.find("action");
    if (it != args.end() && it->is_string()) action = it->get<std::string>();
  }
  if (action != "list" && action != "send" && action != "discard")
    return fail(
        th_en("action ต้องเป็น \"list\", \"send\" หรือ \"discard\"", "action must be \"list\", \"send\" or \"discard\""));
  const std::string none = th_en("ไม่มีข้อความที่พักไว้", "No held messages.");
  if (action == "list") {
    if (held.empty()) return none;
    return held_list_text(state, team.id, held, 40, clock_ms(state));
  }

  Json ids = args.is_object() && args.contains("ids") ? args["ids"] : Json(nullptr);
  std::vector<std::string> codes = parse_held_ids(ids);
  if (codes.empty())
    return fail(th_en("บอกด้วยว่าข้อความไหน: ids = รหัสจากรายการ หรือ \"all\"",
                      "Say which: ids = the codes from the list, or \"all\"."));

  std::vector<HeldMessage> chosen;
  std::vector<std::string> not_found;
  // "all" anywhere among the codes outweighs the others: "all, 00a1b" chooses everything and
  // reports nothing as not found.
  if (std::find(codes.begin(), codes.end(), "all") != codes.end()) {
    chosen = held;
  } else {
    for (const auto& code : codes) {
      auto matches = held_code_matches(held, code);
      if (matches.size() != 1) {
        not_found.push_back(code);
        continue;
      }
      // The same message can be named twice, by code and by decimal id, and must be settled only
      // once.
      bool already =
          std::any_of(chosen.begin(), chosen.end(), [&](const HeldMessage& h) { return h.id == matches[0]->id; });
      if (!already) chosen.push_back(*matches[0]);
    }
  }
  if (chosen.empty() && not_found.empty()) return none;

  const bool send = action == "send";
  if (send && !chosen.empty()) {
    // Asked once for the whole batch before the first message goes out, so a refusal leaves all of
    // them held. Discarding skips this check.
    if (auto refusal = asks_of(state).held_release_refusal(state, team.id, team.autopilot_max)) return fail(*refusal);
  }

  size_t discarded_instead = 0;
  const std::string by(agent);
  for (const auto& m : chosen) {
    if (!send) {
      discard_held_message(state, team.id, m.from, m.to, m.text, by);
      continue;
    }
    bool still_member = false;
    {
      // Looked up afresh for each message, since the config may have changed after `team` was
      // copied. A message whose recipient has left is dropped, so it does not stay in the list.
      auto cfg = facts_of(state).config.lock();
      const config::Team* t = config::find_team(cfg->teams, team.id);
      still_member = t && config::find_member(t->agents, m.to);
    }
    if (still_member) {
      release_held_message(state, team.id, m.from, m.to, m.text, by);
    } else {
      discard_held_message(state, team.id, m.from, m.to, m.text, by);
      ++discarded_instead;
    }
  }

  std::string n = std::to_string(chosen.size());
  // `chosen` holds distinct entries of `held`, so this cannot go below zero. Messages discarded
  // for want of a recipient are part of `n`: with 5 held, 3 chosen and 1 recipient gone, the
  // answer says 3 sent on, 2 waiting and 1 of them discarded instead.
  std::string left = std::to_string(held.size() - chosen.size());
  std::string out;
  if (not_thai()) {
    out = (send ? "Sent on " : "Discarded ") + n + " held message(s); " + left + " still waiting.";
    if (discarded_instead > 0)
      out += " (" + std::to_string(discarded_instead) +
             " of them discarded instead: the member they were for is no longer in the team.)";
    if (!not_found.empty()) {
      out += " Not found (already settled, or not a code from the list): ";
      for (size_t i = 0; i < not_found.size(); ++i) out += (i ? ", " : "") + not_found[i];
      out += ".";
    }
  } else {
    out = (send ? "ส่งต่อข้อความที่พักไว้ " : "ทิ้งข้อความที่พักไว้ ") + n + " ข้อความ; ยังรออยู่ " + left + " ข้อความ";
    if (discarded_instead > 0)
      out += " (ในนั้น " + std::to_string(discarded_instead) + " ข้อความถูกทิ้งแทน: สมาชิกผู้รับไม่อยู่ในทีมแล้ว)";
    if (!not_found.empty()) {
      out += " ไม่พบ (จัดการไปแล้ว หรือไม่ใช่รหัสจากรายการ): ";
      for (size_t i = 0; i < not_found.size(); ++i) out += (i ? ", " : "") + not_found[i];
    }
  }
  return out;
}

std::vector<app::CommandRow> held_command_rows() {
  return {
      {"release_held",
       app::Mode::immediate,
       {"team", "from", "to", "text"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         std::string from = TRY(args.text("from"));
         std::string to = TRY(args.text("to"));
         std::string text = TRY(args.text("text"));
         // An unknown project ends quietly with null and no record. The lock is a temporary that
         // ends with this condition, before release_held_message looks up names under it.
         if (!config::find_team(facts_of(state).config.lock()->teams, team)) return Json(nullptr);
         release_held_message(state, team, from, to, text, std::nullopt);
         return Json(nullptr);
       }},
      {"drop_held",
       app::Mode::immediate,
       {"team", "from", "to", "text"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         std::string from = TRY(args.text("from"));
         std::string to = TRY(args.text("to"));
         std::string text = TRY(args.text("text"));
         if (!config::find_team(facts_of(state).config.lock()->teams, team)) return Json(nullptr);
         discard_held_message(state, team, from, to, text, std::nullopt);
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::runner
