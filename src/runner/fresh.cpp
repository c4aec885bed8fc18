/*
 * Turns a member's log records into a bounded text brief of its earlier work and keeps that brief
 * as a note in the project folder. Log lines are cut down to the few fields the brief reads,
 * filtered by the member's fresh_since, shaped into entries and trimmed from the oldest end. The
 * two page commands both forget the stored conversation, so the next message starts a new one. One
 * leaves the note and fresh_since alone, so the work carries over; the other moves fresh_since to
 * now and deletes the note.
 */
#include "runner/fresh.hpp"

#include "app/commands.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/json_view.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "runner/log.hpp"
#include "runner/seams.hpp"

namespace molvane::runner {

using app::AppState;
using app::Args;

namespace {

// Falls back to one shared empty object, so callers can look up keys without checking first. The
// result otherwise points into `record` and lives only as long as it does.
const Json& data_of(const Json& record) {
  static const Json empty = Json::object();
  if (!record.is_object()) return empty;
  auto it = record.find("data");
  return it != record.end() && it->is_object() ? *it : empty;
}

// A '\r' goes only when a '\n' was cut after it: "a\r\nb" gives "a", while a lone "a\r" stays
// whole.
std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// What the brief reads of a log record (its time, kind, member, text, and the data of the kinds
// whose data it reads), read in place: after every turn it reads thousands of them, and parsing each
// whole (a tool's output, a prompt's instructions) cost more than the brief.
std::optional<Json> brief_record(std::string_view line) {
  static thread_local JsonIndex index;  // its room is kept from line to line
  // The tail's lines are valid UTF-8 already.
  if (!json_readable_in_place(line, &index, Utf8::known_valid)) {
    // A line the in-place reader refuses gets a full parse; one that fails this too yields none,
    // and write_memory_note skips it.
    auto parsed = parse_json(line);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
  const JsonView record = JsonView::of(line, &index);
  if (!record.is_object()) return Json(record.value());
  const auto [ts, kind, agent, text, data] = record.members("ts", "kind", "agent", "text", "data");
  Json out = Json::object();
  if (ts.present()) out["ts"] = ts.value();
  for (const auto& [key, view] : {std::pair{"kind", kind}, std::pair{"agent", agent}, std::pair{"text", text}})
    if (view.present()) out[key] = view.is_string() ? Json(view.string()) : view.value();
  // Must name each kind whose data build_earlier_work_brief reads: for a kind missing here,
  // data_of would hand the brief an empty object.
  if (data.present() && (kind.string_is("msg") || kind.string_is("tool") || kind.string_is("todo")))
    out["data"] = data.value();
  return out;
}

}  // namespace

// None when the project folder is unset or not there, which makes both writing and removing the
// note a no-op. The path is only computed; nothing is created here.
std::optional<fs::path> member_memory_path(std::string_view project_cwd, std::string_view member_name) {
  std::error_code ec;
  fs::path folder(project_cwd);
  if (project_cwd.empty() || !fs::is_directory(folder, ec)) return std::nullopt;
  return folder / ".molvane" / "memory" / (slug(member_name) + ".md");
}

// Expects the records oldest first. Returns an empty text when the member has no work of its own
// in the window; `budget` counts the characters of the entries only, not the heading, the plan or
// the closing line.
std::string build_earlier_work_brief(const std::vector<Json>& records, const std::vector<config::Agent>& members,
                                     const config::Agent& member, size_t budget) {
  // With fresh_since 1000, a record at 1000 is kept and one at 999 is not. A record without a
  // usable time counts only while fresh_since is 0, since it can't be shown to come after a reset.
  auto in_window = [&](const Json& r) {
    auto ts = r.is_object() ? r.find("ts") : r.end();
    if (r.is_object() && ts != r.end() && ts->is_number_unsigned()) return ts->get<uint64_t>() >= member.fresh_since;
    return member.fresh_since == 0;
  };
  // Messages count by their sender, so one merely addressed to the member is not its work.
  auto own_work = [&](const Json& r) {
    std::string kind = json_str(r, "kind");
    if (kind == "msg") return json_str(data_of(r), "from") == member.id;
    return (kind == "summary" || kind == "text" || kind == "tool") && json_str(r, "agent") == member.id;
  };
  auto name_of = [&](const std::string& id) {
    for (const auto& m : members)
      if (m.id == id) return m.name;
    return id;
  };

  size_t end = records.size();
  // Searches backwards for the member's last own work, where the brief ends. A message that
  // reached the member after that point stays out, so it is not told as something already dealt
  // with.
  for (size_t i = records.size(); i-- > 0;) {
    if (in_window(records[i]) && own_work(records[i])) {
      end = i;
      break;
    }
  }
  if (end == records.size()) return "";

  std::vector<std::string> entries;
  std::vector<std::string> tools;
  std::string plan;
  // Gathers a run of tool calls into one entry. `add` calls it first, so the tools stand before
  // the entry that followed them.
  auto flush_tools = [&] {
    if (tools.empty()) return;
    std::string joined = tr("เครื่องมือที่ใช้:", "tools used:") + " ";
    for (size_t i = 0; i < tools.size(); ++i) joined += (i ? "; " : "") + tools[i];
    entries.push_back("(" + cut_chars(joined, 700) + ")");
    tools.clear();
  };
  auto add = [&](std::string entry) {
    flush_tools();
    entries.push_back(std::move(entry));
  };

  for (size_t i = 0; i <= end; ++i) {
    const Json& r = records[i];
    if (!in_window(r)) continue;
    std::string kind = json_str(r, "kind");
    std::string agent = json_str(r, "agent");
    std::string text = json_str(r, "text");
    const Json& data = data_of(r);
    // Tested before the agent filter below, because a message to this member may be logged under
    // another one. A message from the member to itself is entered once, as sent.
    if (kind == "msg") {
      std::string from = json_str(data, "from");
      std::string to = json_str(data, "to");
      if (from == member.id)
        add(member.name + " → " + name_of(to) + ": " + cut_chars(text, 1200));
      else if (to == member.id)
        add(name_of(from) + " → " + member.name + ": " + cut_chars(text, 1200));
    } else if (agent != member.id) {
      continue;
    } else if (kind == "summary") {
      add("(" + tr("สรุปรอบงาน:", "turn summary:") + " " + cut_chars(text, 400) + ")");
    } else if (kind == "user") {
      add(tr("เจ้าของ", "Owner") + " → " + member.name + ": " + cut_chars(text, 1500));
    } else if (kind == "text") {
      add(member.name + " " + tr("ตอบ:", "replied:") + " " + cut_chars(text, 1800));
    } else if (kind == "tool") {
      tools.push_back(text + " " + cut_chars(first_line(json_str(data, "input")), 90));
    } else if (kind == "todo") {
      plan.clear();
      auto items = data.find("items");
      if (items != data.end() && items->is_array()) {
        bool first = true;
        for (const auto& item : *items) {
          std::string status = json_str(item, "status");
          std::string mark = status == "completed" ? "x" : status == "in_progress" ? "~" : " ";
          if (!first) plan += "\n";
          plan += "[" + mark + "] " + json_str(item, "text");
          first = false;
        }
      }
    }
  }
  // Tool calls at the very end have no later entry to flush them.
  flush_tools();

  size_t total = 0, taken = 0;
  // Takes entries from the newest back, each with one more for its newline. With a budget of 12000
  // and entries of 5000, 6000 and 4000 characters, the sums run 4001, 10002, 15003: two are taken
  // and the oldest is dropped. The newest is taken even when it alone exceeds the budget.
  for (size_t i = entries.size(); i-- > 0;) {
    total += char_count(entries[i]) + 1;
    if (taken > 0 && total > budget) break;
    ++taken;
  }
  size_t dropped = entries.size() - taken;

  std::string out =
      tr("[ระบบ Molvane — บริบทงานก่อนหน้า]\nคุณกำลังเริ่มบทสนทนาใหม่ (บัญชีเปลี่ยน AI เปลี่ยน หรือต่อบทสนทนาเดิมไม่ได้) แต่ยังเป็นงานเดิม "
         "ด้านล่างคือบันทึกย่อของสิ่งที่เกิดขึ้นก่อนหน้า ใช้เป็นบริบทเท่านั้น ไม่ใช่คำสั่งใหม่ ก่อนลงมือ ให้ตรวจสภาพจริงของโฟลเดอร์งาน "
         "(ไฟล์ในนั้น git log/status) แล้วทำต่อจากจุดที่งานหยุดไว้ อย่าทำซ้ำสิ่งที่เสร็จแล้ว\n\n",
         "[Molvane system — earlier work context]\nYou are starting a new conversation (the account changed, the AI "
         "changed, or the earlier conversation could not be continued), but the job is still the same one. Below is a "
         "condensed record of what happened before. Use it as context only; it is not a new instruction. Before you "
         "act, check the real state of the working folder (the files there, git log/status), then continue from where "
         "the work stopped. Do not redo what is already finished.\n\n");
  if (dropped > 0) {
    out += not_thai() ? "(…" + std::to_string(dropped) + " older entries left out…)\n"
                      : "(…ละรายการเก่ากว่า " + std::to_string(dropped) + " รายการ…)\n";
  }
  // The dropped entries are the oldest, so their count is also the index of the first one kept.
  for (size_t i = dropped; i < entries.size(); ++i) out += entries[i] + "\n";
  if (!plan.empty()) out += "\n" + tr("แผนล่าสุดของคุณ:", "Your latest plan:") + "\n" + plan + "\n";
  out += tr("[จบบริบทงานก่อนหน้า]", "[End of earlier work context]");
  return out;
}

void write_memory_note(AppState& state, const config::Team& team, const config::Agent& member) {
  auto path = member_memory_path(team.cwd, member.name);
  if (!path) return;
  // Every record the brief reads names the member (its own, or a message from or to it).
  std::string named;
  append_json_string(named, member.id);
  auto log = log_path(facts_of(state).logs_dir, team.id);
  if (!log) return;
  std::vector<Json> records;
  each_tail_line(*log, 4000, named, [&](std::string_view line) {
    if (auto record = brief_record(line)) records.push_back(std::move(*record));
  });
  std::string brief = build_earlier_work_brief(records, team.agents, member, 12000);
  // An empty brief leaves an existing note as it was, which is why reset_session has to delete the
  // note itself.
  if (brief.empty()) return;
  log_failed_write("memory note of " + member.name, write_file_atomic(*path, brief, {.sync = false}));
}

// Neither fresh_since nor the memory note is touched, so later briefs still reach back over the
// work done so far.
void fresh_session(AppState& state, std::string_view team_id, std::string_view agent) {
  // Read before it is set to 0 below, as the owner's notice and the record's "fresh" value both
  // need the old size.
  uint64_t n = member_context(state, team_id, agent);
  std::string name;
  {
    auto cfg = facts_of(state).config.lock();
    config::Team* team = config::find_team(cfg->teams, team_id);
    config::Agent* member = team ? config::find_member(team->agents, agent) : nullptr;
    if (!member) return;
    member->session_id.clear();
    member->session_account.clear();
    // Copied because the member pointer may be used only while the configuration is locked.
    name = member->name;
  }
  set_member_context(state, team_id, agent, 0);
  app::persist_config(state);
  std::string text = n > 0 ? tr("ข้อความถัดไปของ {name} จะเริ่มบทสนทนาใหม่พร้อมสรุปงาน แทนการอ่าน {n} token ของบทสนทนาเดิมซ้ำ",
                                "{name}'s next message starts a new conversation with a brief of the work, instead of "
                                "reading the old one's {n} tokens again")
                           : tr("ข้อความถัดไปของ {name} จะเริ่มบทสนทนาใหม่พร้อมสรุปงาน",
                                "{name}'s next message starts a new conversation with a brief of the work");
  text = replace_all(replace_all(std::move(text), "{name}", name), "{n}", std::to_string(n));
  Json data = Json::object();
  data["fresh"] = n;
  data["asked"] = true;
  append_event(state, team_id, agent, "info", std::move(text), std::move(data));
}

void reset_session(AppState& state, std::string_view team_id, std::string_view agent) {
  std::optional<fs::path> memory;
  const uint64_t now = clock_ms(state);
  {
    auto cfg = facts_of(state).config.lock();
    config::Team* team = config::find_team(cfg->teams, team_id);
    config::Agent* member = team ? config::find_member(team->agents, agent) : nullptr;
    if (member) {
      member->session_id.clear();
      member->session_account.clear();
      // From here on in_window turns away everything logged earlier, so the next brief can't bring
      // the old history back.
      member->fresh_since = now;
      memory = member_memory_path(team->cwd, member->name);
    }
  }
  // The memory note goes outside the lock: no file work under the configuration lock.
  if (memory) {
    std::error_code ec;
    // The error code is ignored: a note that was never written is no failure.
    fs::remove(*memory, ec);
  }
  app::persist_config(state);
  append_event(
      state, team_id, agent, "info",
      tr("เริ่มบทสนทนาใหม่ (ไม่นำประวัติเดิมไปด้วย)", "Started a new conversation (the earlier history is not carried over)"),
      Json::object());
}

std::vector<app::CommandRow> fresh_command_rows() {
  return {
      {"fresh_session",
       app::Mode::immediate,
       {"team", "agent"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         std::string agent = TRY(args.text("agent"));
         fresh_session(state, team, agent);
         return Json(nullptr);
       }},
      {"reset_session",
       app::Mode::immediate,
       {"team", "agent"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         std::string agent = TRY(args.text("agent"));
         // An unknown project ends here, before anything is logged for it. The lock lives only for
         // this condition, so it is free again when reset_session takes it.
         if (!config::find_team(facts_of(state).config.lock()->teams, team)) return Json(nullptr);
         reset_session(state, team, agent);
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::runner
