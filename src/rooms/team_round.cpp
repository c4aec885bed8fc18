// One round of a shared project's room, the commands people send through it, and the worker that
// runs the rounds.
#include <algorithm>
#include <set>
#include <utility>

#include "app/facts.hpp"
#include "board/board.hpp"
#include "board/commands.hpp"
#include "bridge/security.hpp"
#include "coord/ask.hpp"
#include "coord/goal.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "rooms/state.hpp"
#include "rooms/team.hpp"
#include "rooms/team_items.hpp"
#include "runner/approvals.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/status.hpp"
#include "server/fields.hpp"
#include "server/session.hpp"

namespace molvane::rooms {

using server::field;
using server::text_field;

namespace {

// Upper bound on the events in one POST to the room: 250 deliveries go out as calls of 100, 100
// and 50.
constexpr size_t deliveries_per_call = 100;
constexpr size_t board_entries = 200;
// Counted in log records before the kinds are filtered, so a first round can send fewer than 30
// lines.
constexpr size_t first_round_lines = 30;
// The three waits are added to the clock at the end of a round. The worker wakes about once a
// second to compare, so the real gap is a little longer than the number here.
constexpr int64_t busy_round_ms = 2'000;
constexpr int64_t quiet_round_ms = 20'000;
constexpr int64_t failed_round_ms = 30'000;
// A command carries the sender's own time. It may lie up to 15 minutes behind this clock or 5
// minutes ahead of it, both ends included.
constexpr int64_t command_max_age_ms = 900'000;
constexpr int64_t command_max_ahead_ms = 300'000;

std::filesystem::path cursors_path(const app::AppState& state) {
  return facts_of(state).data_dir / "room-cursors.json";
}

// Under the RoomSync lock: the cursors the last run kept, read once.
void load_cursors_once(const app::AppState& state, RoomSync& sync) {
  // The flag is set before the file is read, so a failed read is not tried again in this run. The
  // caller must hold the lock, because every field touched here belongs to the shared RoomSync.
  if (sync.cursors_loaded) return;
  sync.cursors_loaded = true;
  // Not through a link, and a few ids with numbers at most.
  auto text = read_plain_file(cursors_path(state), 1u << 20);
  std::error_code ec;
  // Tells a file that does not exist, which is a normal first start, from one that exists but gave
  // no object. Only the second sets cursors_damaged, which makes poll_room pass over the waiting
  // commands. symlink_status does not follow links, so a link standing in the file's place counts
  // as there.
  const bool there =
      std::filesystem::symlink_status(cursors_path(state), ec).type() != std::filesystem::file_type::not_found;
  auto doc = text ? parse_json(*text) : Result<Json>(fail(""));
  if (!doc || !doc->is_object()) {
    sync.cursors_damaged = there && !ec;
    return;
  }
  for (const auto& [team, entry] : doc->items()) {
    const Json& seq = field(entry, "seq");
    const std::string room = text_field(entry, "room");
    // A bad entry is skipped by itself and the others still load. A cursor already in memory wins
    // over the one on disk.
    if (!seq.is_number_unsigned() || !is_room_id(room) || sync.cursor.contains(team)) continue;
    sync.cursor[team] = seq.get<uint64_t>();
    sync.cursor_room[team] = room;
    sync.saved_cursor[team] = {room, seq.get<uint64_t>()};
    // The line is optional. It goes into saved_line and not last_line, so poll_room can still tell
    // a value of this run from one read from disk.
    if (const Json& line = field(entry, "line"); line.is_number_unsigned())
      sync.saved_line[team] = {room, line.get<uint64_t>()};
  }
}

// Under the RoomSync lock: room-cursors.json's text, each project's cursor and last line sent.
Json cursors_doc(const RoomSync& sync) {
  // Cursor and line live in two maps and are joined here per project: cursor {r1, 7} and line {r1,
  // 42} become {"room": r1, "seq": 7, "line": 42}. A project with a line but no cursor gets seq 0,
  // without which load_cursors_once would skip the whole entry.
  Json doc = Json::object();
  for (const auto& [id, saved] : sync.saved_cursor) doc[id] = {{"room", saved.first}, {"seq", saved.second}};
  for (const auto& [id, saved] : sync.saved_line) {
    // A line of another room than the cursor's is of a sharing that ended.
    if (!doc.contains(id)) doc[id] = {{"room", saved.first}, {"seq", 0}};
    if (doc[id]["room"] == saved.first) doc[id]["line"] = saved.second;
  }
  return doc;
}

// A non-negative number can be held as signed or unsigned, depending on whether it was parsed or
// built in code, so both are taken. Negative numbers, fractions, strings and null give nullopt.
std::optional<uint64_t> unsigned_of(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Empty for an id that is not a string or is no member of the project, so callers can put the
// result straight into a record.
std::string member_name(const config::Team& project, const Json& id) {
  if (!id.is_string()) return "";
  const config::Agent* m = config::find_member(project.agents, id.get<std::string>());
  return m ? m->name : "";
}

// Only the room id is escaped. The rest is appended as it stands, so that it can carry a query
// such as "/down?after=7".
std::string room_path(std::string_view room, std::string_view rest) {
  return "/api/rooms/" + path_segment(room) + std::string(rest);
}

Json board_part(app::AppState& state, const config::Team& project) {
  Json entries = Json::array();
  const board::Board b = board::load_board(facts_of(state).data_dir, project.id);
  size_t taken = 0;
  // Walks from the back of the task list, so a board with more than 200 tasks loses those at its
  // front.
  for (auto it = b.tasks.rbegin(); it != b.tasks.rend() && taken < board_entries; ++it, ++taken) {
    const config::Agent* m = config::find_member(project.agents, it->assignee);
    entries.push_back({{"id", it->id},
                       {"code", "T" + std::to_string(it->id)},
                       {"title", bridge::mask_secrets_cut(it->title, 160)},
                       {"status", it->status},
                       {"assignee", m ? m->name : ""}});
  }
  return entries;
}

// What people are shown of a question: its text with the secrets masked.
Json mask_question(const Json& question) {
  return question.is_string() ? Json(bridge::mask_secrets(question.get_ref<const std::string&>())) : question;
}

// Collects what waits for a decision in this project, approvals first and then questions. Its
// "risky" flag uses the same conditions as room_approve and room_answer, so an item marked risky
// is one those two leave to the owner. A change to either condition has to be made in both places.
Json waiting_part(app::AppState& state, const config::Team& project) {
  Json waiting = Json::array();
  const auto places = bridge::guard_places(facts_of(state).data_dir);
  const Json approvals = runner::list_approvals(state);
  if (approvals.is_array())
    for (const Json& a : approvals) {
      if (text_field(a, "team") != project.id) continue;
      waiting.push_back({{"id", field(a, "id")},
                         {"kind", "approval"},
                         {"who", member_name(project, field(a, "agent"))},
                         {"text", tool_args_summary(field(a, "args"))},
                         {"options", Json::array()},
                         {"risky", !work_access_allows(project, a, places)}});
    }
  const Json questions = coord::pending_questions(state);
  if (questions.is_array())
    for (const Json& q : questions) {
      if (text_field(q, "team") != project.id) continue;
      const Json& list = field(q, "questions");
      const bool has_first = list.is_array() && !list.empty();
      // A static null gives the reference below something lasting to bind to when the record has
      // no first question. The field lookups then work on null in place of an element that is not
      // there.
      static const Json none = nullptr;
      const Json& first = has_first ? list[0] : none;
      Json options = Json::array();
      if (const Json& given = field(first, "options"); given.is_array())
        for (const Json& o : given)
          if (const Json& label = field(o, "label"); label.is_string()) options.push_back(label);
      const Json& multi = field(first, "multi");
      // Only a record with exactly one question that is not multiple choice can be answered from
      // the room. None, two or more, or "multi" set to true makes it risky.
      const bool one = list.is_array() && list.size() == 1;
      waiting.push_back({{"id", field(q, "id")},
                         {"kind", "question"},
                         {"who", member_name(project, field(q, "agent"))},
                         {"text", mask_question(field(first, "question"))},
                         {"options", std::move(options)},
                         {"risky", !one || (multi.is_boolean() && multi.get<bool>())}});
    }
  return waiting;
}

// Adds no time of its own, because poll_room compares the dumped text with the last one sent to
// decide whether anything changed. The time goes in later, in each person's copy.
Json room_state(app::AppState& state, const config::Team& project) {
  const Json statuses = runner::member_status(state);
  const std::vector<Json> recent = recent_log_events(facts_of(state).logs_dir, project.id);
  Json members = Json::array();
  // Members with an attempt set are left out, as room_task and room_message do not accept them as
  // a target either.
  for (const auto& m : project.agents)
    if (m.attempt.empty()) members.push_back(member_item(project, m, statuses, recent));
  Json out = Json::object();
  out["t"] = "state";
  out["project"] = {{"name", project.name}};
  out["members"] = std::move(members);
  out["board"] = board_part(state, project);
  out["waiting"] = waiting_part(state, project);
  return out;
}

Json room_line(const config::Team& project, const Json& record) {
  const std::string kind = text_field(record, "kind");
  const Json& agent = field(record, "agent");
  const Json& data = field(record, "data");
  // A line belongs to the member who made it, except for a "user" record, where it belongs to the
  // member in "to". Such a record without a "by" is shown as the owner's, while room_message sets
  // "by" to the person's name.
  std::string member = agent.is_string() ? agent.get<std::string>() : "";
  std::string by;
  if (kind == "user") {
    if (const Json& to = field(data, "to"); to.is_string()) member = to.get<std::string>();
    const Json& given = field(data, "by");
    by = given.is_string() ? given.get<std::string>() : tr("เจ้าของ", "the owner");
  }
  Json line = Json::object();
  line["t"] = "line";
  line["id"] = field(record, "id");
  line["at"] = field(record, "ts");
  line["member"] = member;
  line["who"] = member_name(project, agent);
  line["kind"] = kind;
  // Masked as well as cut, since this text leaves the desk for everyone the project is shared
  // with.
  line["text"] = bridge::mask_secrets_cut(text_field(record, "text"), 4000);
  line["by"] = by;
  return line;
}

// Other kinds, such as the "approval" records, are not sent as lines, though poll_room still
// counts them as handled.
bool line_kind(std::string_view kind) { return kind == "error" || kind == "user" || kind == "text" || kind == "info"; }

// Keeps the project's cursor on disk once the commands before it were carried out.
void save_cursor(app::AppState& state, const std::string& team, const std::string& room, uint64_t seq) {
  Json doc = Json::object();
  std::optional<std::pair<std::string, uint64_t>> before;
  {
    auto sync = state_of(state).room_sync.lock();
    // With {room, 7} saved, seq 7 or lower writes nothing and seq 9 writes. Another room's cursor
    // is replaced even by a lower number, since the numbers of two rooms cannot be compared.
    auto it = sync->saved_cursor.find(team);
    // Nothing saved reads as 0, and so does a cursor of another room.
    if (seq == 0 || (it != sync->saved_cursor.end() && it->second.first == room && it->second.second >= seq)) return;
    if (it != sync->saved_cursor.end()) before = it->second;
    // Goes into the map first, because cursors_doc builds the text from it. The lock is released
    // before the file is written.
    sync->saved_cursor[team] = {room, seq};
    doc = cursors_doc(*sync);
  }
  // Only this worker writes it; a failed write is tried again after the next round.
  if (write_file_atomic(cursors_path(state), dump_pretty(doc))) return;
  // Puts the old value back after a failed write. Otherwise the next call with the same seq would
  // find it in the map, return early and leave the file behind.
  auto sync = state_of(state).room_sync.lock();
  if (before)
    sync->saved_cursor[team] = *before;
  else
    sync->saved_cursor.erase(team);
}

// Keeps the last line sent to the room on disk once the room took it. A failed write is dropped:
// the next round writes the file again, and a restart before then sends a few lines again.
void save_line(app::AppState& state, const std::string& team, const std::string& room, uint64_t line) {
  Json doc;
  {
    auto sync = state_of(state).room_sync.lock();
    auto it = sync->saved_line.find(team);
    // Room and line must both match to skip the write, so the same line number in a new room is
    // still stored.
    if (it != sync->saved_line.end() && it->second == std::pair{room, line}) return;
    sync->saved_line[team] = {room, line};
    doc = cursors_doc(*sync);
  }
  if (auto written = write_file_atomic(cursors_path(state), dump_pretty(doc)); !written)
    log_failed_write("room-cursors.json", written);
}

// The name the members and the log see, which marks the person as someone other than the owner.
std::string who_text(const config::SharedPerson& person) {
  return replace_all(tr("{name} (ผ่านลิงก์ทีม)", "{name} (through the team link)"), "{name}", person.name);
}

Json via_team(const config::SharedPerson& person) { return {{"via", "team"}, {"by", person.name}}; }

// What a round's people sent that was not done: told to the owner as one entry, however many.
class Refusals {
 public:
  // Groups by person id and then by reason, both in the order first seen, so two people with the
  // same name stay apart. Two "too old" and one "no id" from one person become one entry with "too
  // old (2), no id" and a count of 3.
  void add(const config::SharedPerson& person, const std::string& why) {
    ++count_;
    auto from = std::ranges::find_if(people_, [&](const Person& p) { return p.person.id == person.id; });
    // insert returns the place of the new element, which is needed because growing the vector
    // invalidates the older iterators.
    if (from == people_.end()) from = people_.insert(people_.end(), Person{person, {}});
    auto reason = std::ranges::find_if(from->reasons, [&](const auto& r) { return r.first == why; });
    if (reason == from->reasons.end())
      from->reasons.emplace_back(why, 1);
    else
      ++reason->second;
  }
  void tell(app::AppState& state, const std::string& team) const {
    if (count_ == 0) return;
    // A count of one means exactly one person with exactly one reason, so both front() calls have
    // an element to return.
    if (count_ == 1) {
      const Person& only = people_.front();
      runner::append_event(
          state, team, "", "info",
          replace_all(replace_all(tr("คำสั่งจาก {name} ทำไม่ได้: {why}", "What {name} sent was not done: {why}"), "{name}",
                                  only.person.name),
                      "{why}", only.reasons.front().first),
          via_team(only.person));
      return;
    }
    std::vector<std::string> parts;
    std::vector<std::string> names;
    for (const Person& p : people_) {
      std::vector<std::string> whys;
      for (const auto& [why, n] : p.reasons) whys.push_back(n > 1 ? why + " (" + std::to_string(n) + ")" : why);
      parts.push_back(p.person.name + ": " + join(whys, ", "));
      names.push_back(p.person.name);
    }
    const std::string text =
        replace_all(replace_all(tr("{count} คำสั่งที่ส่งผ่านลิงก์ทีมทำไม่ได้: {why}",
                                   "{count} things sent through the team link were not done: {why}"),
                                "{count}", std::to_string(count_)),
                    "{why}", join(parts, "; "));
    // The reasons can grow long and are cut, while the full number stays readable in "refused".
    runner::append_event(state, team, "", "info", cut_chars(text, 4000),
                         {{"via", "team"}, {"by", join(names, ", ")}, {"refused", count_}});
  }

 private:
  struct Person {
    config::SharedPerson person;
    std::vector<std::pair<std::string, size_t>> reasons;  // in the order first seen
  };
  size_t count_ = 0;
  std::vector<Person> people_;
};

Result<void> room_task(app::AppState& state, const config::Team& project, const Json& value, const std::string& who) {
  // Trimmed before the check, so a title of nothing but spaces is refused.
  const std::string title = cut_chars(trim_unicode(text_field(value, "title")), 160);
  if (title.empty()) return fail("no title");
  std::string assignee = text_field(value, "assignee");
  const config::Agent* m = config::find_member(project.agents, assignee);
  // An unknown assignee does not refuse the task, it only leaves it unassigned. room_message is
  // stricter, because a message needs someone to receive it.
  if (!m || !m->attempt.empty()) assignee.clear();
  // The line naming the sender is joined on after the cut, so a detail of 4000 characters or more
  // cannot push it out.
  const std::string detail = cut_chars(trim_unicode(text_field(value, "detail")), 4000) + "\n\n" +
                             replace_all(tr("เพิ่มโดย {who}", "Added by {who}"), "{who}", who);
  Json task = {{"title", title}, {"detail", detail}, {"status", "todo"}};
  if (!assignee.empty()) task["assignee"] = assignee;
  TRY(board::add_board_task(state, project.id, task));
  return {};
}

Result<void> room_message(app::AppState& state, const config::Team& project, const config::SharedPerson& person,
                          const Json& value, const std::string& who) {
  const std::string to = text_field(value, "to");
  const config::Agent* m = config::find_member(project.agents, to);
  // Checked before anything is changed: a refused message clears no goal and writes no log record.
  if (to.empty() || !m || !m->attempt.empty()) return fail("no such member");
  const std::string text = cut_chars(trim_unicode(text_field(value, "text")), 4000);
  if (text.empty()) return fail("empty");
  coord::clear_goal(state, project.id);
  // Logged before it is posted, because the inbox message needs the record's number to point back
  // to it. The log keeps the bare text with the sender in "by", while the member gets the text
  // with the sender written above it.
  const uint64_t record =
      runner::append_event(state, project.id, to, "user", text,
                           {{"to", to}, {"attachments", Json::array()}, {"via", "team"}, {"by", person.name}});
  // {who} is filled in before {text}, so a literal {who} typed in the message stays as it was
  // written.
  const std::string body =
      replace_all(replace_all(tr("{who} เขียนมาว่า:\n{text}", "{who} writes:\n{text}"), "{who}", who), "{text}", text);
  runner::Inbox inbox = runner::new_inbox(state, "you", body, runner::Wake::yes);
  inbox.record = record;
  runner::post_message(state, project.id, to, std::move(inbox));
  return {};
}

Result<void> room_answer(app::AppState& state, const config::Team& project, const config::SharedPerson& person,
                         const Json& value, const std::string& who) {
  const Json pending = coord::pending_questions(state);
  // Anything but an array becomes an empty list, which ends as "no such question" and not as an
  // exception from the conversion.
  std::vector<Json> records = pending.is_array() ? pending.get<std::vector<Json>>() : std::vector<Json>{};
  // Searched with the project's id as well as the question's, because the pending list holds the
  // questions of all projects.
  auto record = find_team_record(std::move(records), text_field(value, "question"), project.id);
  if (!record) return fail("no such question");
  const Json& list = field(*record, "questions");
  // Checked again here although the state already marked the item risky, since the command names a
  // question by id and may name any of them.
  const bool single = list.is_array() && list.size() == 1 && !(field(list[0], "multi") == true);
  if (!single) return fail("the owner answers this one");
  // Answered first and logged after. If the answer is not taken, TRY returns its error and the log
  // does not claim an answer.
  TRY(coord::answer_question(state, text_field(*record, "id"), answer_texts(field(value, "answers"), 1)));
  runner::append_event(state, project.id, text_field(*record, "agent"), "info",
                       replace_all(tr("{who} ตอบคำถามแล้ว", "{who} answered the question"), "{who}", who),
                       via_team(person));
  return {};
}

Result<void> room_approve(app::AppState& state, const config::Team& project, const config::SharedPerson& person,
                          const Json& value, const std::string& who) {
  const Json pending = runner::list_approvals(state);
  std::vector<Json> records = pending.is_array() ? pending.get<std::vector<Json>>() : std::vector<Json>{};
  auto approval = find_team_record(std::move(records), text_field(value, "approval"), project.id);
  if (!approval) return fail("no such request");
  // Judged at the moment of the decision with the project as this round copied it. What the person
  // saw may be older than a change of the access level.
  if (!work_access_allows(project, *approval, bridge::guard_places(facts_of(state).data_dir)))
    return fail("the owner decides this one");
  // Only the JSON value true allows. A missing field, the string "true" or the number 1 counts as
  // a denial.
  const bool allow = field(value, "allow") == true;
  const std::string denied = replace_all(tr("{who} ไม่อนุญาต", "{who} did not allow it"), "{who}", who);
  // Decided meanwhile: the owner's decision stands, and the log must not say otherwise.
  if (!runner::decide_approval(state, text_field(*approval, "id"), allow ? "allow" : "deny", allow ? "" : denied))
    return fail("no such request");
  // Reached only after a decision that took effect. It signals a goal check for each project on
  // autopilot, as the page's own resolve_approval does.
  runner::resume_goal_rounds(state);
  runner::append_event(state, project.id, text_field(*approval, "agent"), "info",
                       allow ? replace_all(tr("{who} อนุญาตแล้ว", "{who} allowed it"), "{who}", who) : denied,
                       via_team(person));
  return {};
}

}  // namespace

Result<void> apply_room_command(app::AppState& state, const config::Team& project, const config::SharedPerson& person,
                                std::string_view kind, const Json& value) {
  // The kind stands outside the sealed text and "t" inside it. They must agree, because the
  // permission check and the dispatch below go by the kind, and only "t" was sealed with the
  // person's key.
  const Json& t = field(value, "t");
  if (!t.is_string() || t.get<std::string>() != kind) return fail("not allowed");
  static const std::set<std::string_view> answer_kinds = {"message", "task", "answer", "approve"};
  static const std::set<std::string_view> command_kinds = {"message", "task"};
  // The role "answer" may send all four kinds, "command" only messages and tasks, and any other
  // role nothing.
  const bool allowed = (person.role == "answer" && answer_kinds.contains(kind)) ||
                       (person.role == "command" && command_kinds.contains(kind));
  if (!allowed) return fail("not allowed");
  const int64_t now = facts_of(state).clock->now_ms();
  // Capped at half the range so that the conversion to a signed number cannot turn negative. A
  // missing or unusable time reads as 0, which is far too old against a real clock.
  const int64_t at =
      static_cast<int64_t>(std::min<uint64_t>(unsigned_of(field(value, "at")).value_or(0), INT64_MAX / 2));
  // 900,000 ms behind still passes and 900,001 is refused; 300,000 ms ahead passes and 300,001 is
  // refused.
  if ((now > at && now - at > command_max_age_ms) || at > now + command_max_ahead_ms) return fail("too old");
  const Json& id = field(value, "id");
  // The id becomes part of a key that is kept on disk, hence the limit of 64 bytes. All checks up
  // to here come before the mark, so a command they refuse does not use up its id.
  if (!id.is_string() || id.get<std::string>().empty() || id.get<std::string>().size() > 64) return fail("no id");
  // Kept before it runs: the room handing it out again, even after a restart, gets it refused.
  auto marked = state_of(state).room_done.mark(facts_of(state).data_dir, person.id + ":" + id.get<std::string>());
  // Without a stored mark the command is not run, since a repeat of it could not be recognised
  // later.
  if (!marked) return fail("not recorded");
  // poll_room compares with this exact text to leave repeats out of the refusals, so the two
  // strings must change together. A command that fails further down has already spent its id and
  // needs a new one to be tried again.
  if (*marked == DoneKeys::Mark::done_already) return fail("done already");
  const std::string who = who_text(person);
  if (kind == "task") return room_task(state, project, value, who);
  if (kind == "message") return room_message(state, project, person, value, who);
  if (kind == "answer") return room_answer(state, project, person, value, who);
  return room_approve(state, project, person, value, who);
}

// Runs one round: fetch the commands after the cursor, carry them out, store the cursor, then send
// the state and the new log lines. Any failed step returns early. What was stored by then stays,
// and the rest is worked out anew in the next round. The worker sets the next time after a
// failure, this function after a success.
Result<void> poll_room(app::AppState& state, const config::Team& project) {
  if (!project.share) return {};
  const std::string& room = project.share->room;
  const std::vector<config::SharedPerson>& people = project.share->people;
  const std::string key = TRY(room_key(state, room));
  uint64_t cursor = 0;
  // When true, the fetched commands only move the cursor forward and none is run.
  bool pass_over = false;
  {
    auto sync = state_of(state).room_sync.lock();
    load_cursors_once(state, *sync);
    // A cursor counts only for the room it was taken in. After the project is shared anew in
    // another room, reading starts from 0.
    if (auto it = sync->cursor.find(project.id); it != sync->cursor.end() && sync->cursor_room[project.id] == room)
      cursor = it->second;
    else
      // Without its cursor the room would run again what people sent before: it starts at its end.
      pass_over = sync->cursors_damaged && !sync->last_line.contains(project.id);
  }
  const Json down = TRY(room_call(state, "GET", room_path(room, "/down?after=" + std::to_string(cursor)), key));

  std::vector<std::string> online;
  if (const Json& list = field(down, "online"); list.is_array())
    for (const Json& id : list)
      if (id.is_string()) online.push_back(id.get<std::string>());

  Refusals refused;
  if (const Json& commands = field(down, "commands"); commands.is_array())
    for (const Json& message : commands) {
      // Moves before any check, so a message that is skipped below is not fetched again. From
      // cursor 7, with 8 unreadable and 9 carried out, it ends at 9. A lower number does not move
      // it back.
      if (auto seq = unsigned_of(field(message, "seq")); seq && *seq > cursor) cursor = *seq;
      if (pass_over) continue;
      const std::string from = text_field(message, "from");
      auto person = std::ranges::find_if(people, [&](const auto& p) { return p.id == from; });
      // An unlisted sender, a missing key, a text that does not open and one that is not JSON are
      // passed over without a refusal. The owner's log thus names only people whose text opened
      // with their own key.
      if (person == people.end()) continue;
      auto secret = person_secret(state, room, person->id);
      if (!secret) continue;
      // The key belongs to one person, and the room and person ids go in with it, in the same form
      // as the sealing below uses.
      auto plain = open_room_text(secret->key, room + ":" + person->id, text_field(message, "data"));
      if (!plain) continue;
      auto value = parse_json(*plain);
      if (!value) continue;
      auto done = apply_room_command(state, project, *person, text_field(message, "kind"), *value);
      // A repeat is an expected result of the room handing a command out again, so it is not
      // reported.
      if (!done && done.error() != "done already") refused.add(*person, done.error());
    }
  // Before anything below can fail: what was carried out is not carried out again after a restart,
  // and, told after, what was refused is not told twice.
  save_cursor(state, project.id, room, cursor);
  refused.tell(state, project.id);
  {
    // Nor is what was handled or passed over fetched again by a later round of this run, should the
    // rest of this one fail.
    auto sync = state_of(state).room_sync.lock();
    sync->cursor[project.id] = cursor;
    sync->cursor_room[project.id] = room;
  }

  // Taken after the commands ran, so that people see their effect in the same round.
  const Json state_value = room_state(state, project);
  const std::string state_text = dump_compact(state_value);

  // Picks where the lines start: the value this run reached, else the one saved on disk for this
  // room, else a place near the end of the recent log.
  uint64_t last_line = 0;
  {
    auto sync = state_of(state).room_sync.lock();
    if (auto it = sync->last_line.find(project.id); it != sync->last_line.end()) {
      last_line = it->second;
    } else if (auto kept = sync->saved_line.find(project.id);
               kept != sync->saved_line.end() && kept->second.first == room) {
      last_line = kept->second.second;
    } else {
      const std::vector<Json> recent = recent_log_events(facts_of(state).logs_dir, project.id);
      // Takes the id just before the last 30 records. With 35 of them it is the one at index 4, so
      // indexes 5 to 34 follow. With 30 or fewer it stays 0 and the whole recent log is
      // considered.
      if (recent.size() > first_round_lines)
        last_line = unsigned_of(field(recent[recent.size() - first_round_lines - 1], "id")).value_or(0);
    }
  }
  std::vector<Json> lines;
  uint64_t new_last_line = last_line;
  for (const Json& record : recent_log_events(facts_of(state).logs_dir, project.id)) {
    auto id = unsigned_of(field(record, "id"));
    if (!id || *id <= last_line) continue;
    // Advances over records of every kind, also those not sent. After 40, a "text" 41 and an
    // "approval" 42 give one line to send and a new last line of 42.
    new_last_line = std::max(new_last_line, *id);
    if (line_kind(text_field(record, "kind"))) lines.push_back(room_line(project, record));
  }

  std::vector<std::string> people_ids;
  for (const auto& person : people) people_ids.push_back(person.id);
  // The state is sent if none was sent in this run, if its text differs, or if the list of people
  // differs. Without the last test a newly added person would get no state until something in the
  // project changed.
  bool changed = true;
  {
    auto sync = state_of(state).room_sync.lock();
    if (auto it = sync->published.find(project.id); it != sync->published.end())
      changed = it->second != state_text || sync->published_to[project.id] != people_ids;
  }

  std::vector<Json> deliveries;
  // Everything is sealed once per person with that person's key: three people, a changed state and
  // two new lines make nine deliveries. Someone without a stored key is left out, but a failed
  // sealing ends the round before anything is sent.
  for (const auto& person : people) {
    auto secret = person_secret(state, room, person.id);
    if (!secret) continue;
    const std::string associated = room + ":" + person.id;
    if (changed) {
      // A copy for each person, because "you" differs between them. The time is added here, after
      // the comparison, as it would otherwise make every round look changed.
      Json own = state_value;
      own["you"] = {{"name", person.name}, {"role", person.role}};
      own["at"] = facts_of(state).clock->now_ms();
      deliveries.push_back(
          {{"to", person.id}, {"data", TRY(seal_room_state(secret->key, associated, dump_compact(own)))}});
    }
    for (const Json& line : lines)
      deliveries.push_back(
          {{"to", person.id}, {"data", TRY(seal_room_state(secret->key, associated, dump_compact(line)))}});
  }
  for (size_t i = 0; i < deliveries.size(); i += deliveries_per_call) {
    Json events = Json::array();
    for (size_t j = i; j < std::min(deliveries.size(), i + deliveries_per_call); ++j) events.push_back(deliveries[j]);
    // A failure in a later batch returns before the last line and the published state are
    // recorded. The next round then sends them again, including the batches the room had already
    // taken.
    TRY(room_call(state, "POST", room_path(room, "/up"), key, Json{{"events", std::move(events)}}));
  }
  // Only reached when every batch was taken, so a line that was not delivered is not marked as
  // sent.
  if (!lines.empty()) save_line(state, project.id, room, new_last_line);

  {
    auto sync = state_of(state).room_sync.lock();
    const int64_t now = facts_of(state).clock->now_ms();
    // Must read the online list before the next line moves it away.
    sync->next_round_at[project.id] = now + (online.empty() ? quiet_round_ms : busy_round_ms);
    sync->online[project.id] = std::move(online);
    sync->cursor[project.id] = cursor;
    sync->cursor_room[project.id] = room;
    sync->published[project.id] = state_text;
    sync->published_to[project.id] = std::move(people_ids);
    sync->last_line[project.id] = new_last_line;
  }
  return {};
}

void room_sync_thread(app::AppState& state, std::stop_token stop) {
  // Projects whose outage is already in the log. An entry is made when a project first fails and
  // removed by its next good round, so a long outage is told once and a new one is told again.
  std::set<std::string> reported_outages;
  while (facts_of(state).clock->wait_ms(1000, stop)) {
    std::vector<config::Team> shared;
    {
      // Copies the shared projects, so the configuration lock is not held during the network calls
      // that follow.
      auto cfg = facts_of(state).config.lock();
      for (const auto& team : cfg->teams)
        if (team.share) shared.push_back(team);
    }
    if (shared.empty()) continue;
    auto token = server::session(state).token(state);
    // Without a sign-in no round runs and nothing is logged; it is looked at again on the next
    // wake.
    if (!token || token->empty()) continue;
    for (const auto& project : shared) {
      if (stop.stop_requested()) return;
      // A project with no recorded time is due at once, which covers the first round after a
      // start.
      int64_t due = 0;
      {
        auto sync = state_of(state).room_sync.lock();
        if (auto it = sync->next_round_at.find(project.id); it != sync->next_round_at.end()) due = it->second;
      }
      if (facts_of(state).clock->now_ms() < due) continue;
      auto round = poll_room(state, project);
      if (round) {
        reported_outages.erase(project.id);
        continue;
      }
      {
        auto sync = state_of(state).room_sync.lock();
        // poll_room sets the next time only at the end of a good round. Without this a failing
        // project would be tried on every wake.
        sync->next_round_at[project.id] = facts_of(state).clock->now_ms() + failed_round_ms;
      }
      // Signed out meanwhile: the room is not out, the desk only stopped asking.
      auto still = server::session(state).token(state);
      // The sign-in is shared by all projects, so the remaining ones are not tried in this pass
      // either.
      if (!still || still->empty()) break;
      if (reported_outages.insert(project.id).second)
        runner::append_event(state, project.id, "", "info",
                             tr("ห้องของทีมติดต่อไม่ได้:", "The team room cannot be reached:") + " " + round.error(),
                             {{"team_share", "error"}});
    }
  }
}

}  // namespace molvane::rooms
