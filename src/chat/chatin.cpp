/*
 * Turns what the owner writes or presses in the chat into work on a team, and carries the members'
 * answers back. A message goes through parse_chat_command and handle_chat_command; one meant for a
 * member is posted to its inbox and leaves a PendingReply in a list. When that member's turn ends,
 * relay_turn_end moves the entry to the bridge's queue, and the bridge worker reads the answer
 * from the team's log and sends it. Each entry stands in a list, in the queue or in `sending`, and
 * all of these are saved together so that a restart still knows what is owed. The saved file has
 * to be loaded before the worker starts.
 */
#include "chat/chatin.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "chat/outside.hpp"
#include "chat/service.hpp"
#include "coord/ask.hpp"
#include "coord/goal.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/approvals.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/status.hpp"
#include "runner/stop.hpp"

namespace molvane::chat {

using app::AppState;

namespace {

constexpr size_t member_text_limit = 4000;
// How far back deliver_reply looks in a team's log. The log is shared by the whole team, so other
// members' events use up this tail too.
constexpr uint64_t answer_log_tail = 300;

std::string no_project() { return tr("ยังไม่มีโปรเจกต์", "There is no project yet"); }

// The keys and types must match what load_owed_replies reads back: an entry whose `since` is not
// an unsigned number is skipped there.
Json owed_entry(const PendingReply& r) {
  return Json{{"team", r.team}, {"member", r.member}, {"since", r.since}, {"routine", r.from_routine}};
}

bool load_owed_replies(State& chat);

// Writes every reply still owed, wherever it stands, over the last such write.
void keep_owed_replies(State& chat) {
  // The path is empty until start_chat_bridge sets it; before that, owed replies live in memory
  // only.
  if (chat.owed_file.empty()) return;
  save_newest(chat.owed_saves, [&] {
    // A file that exists but could not be read may hold replies that memory lacks, and writing now
    // would lose them. So the read is tried again first; once it works, its entries are merged
    // into the lists and the write below covers both.
    if (chat.owed_unread.load() && !load_owed_replies(chat)) {
      chat.owed_writes.note("chat-replies.json", Result<void>(fail("could not be read; not written over")));
      return;
    }
    Json all = Json::array();
    // The locks are taken one after another and not held together, so an entry that moves from a
    // list to the bridge meanwhile can be gathered twice. load_owed_replies drops the second copy.
    for (auto* list : {&chat.chat_replies, &chat.routine_replies}) {
      auto entries = list->lock();
      for (const auto& r : *entries) all.push_back(owed_entry(r));
    }
    {
      MutexLock g(chat.bridge.mutex);
      for (const auto& r : chat.bridge.items) all.push_back(owed_entry(r));
      // The reply being delivered has already left `items`; without this line a save made during
      // its delivery would drop it from the file.
      if (chat.bridge.sending) all.push_back(owed_entry(*chat.bridge.sending));
    }
    // A failed write leaves the set in memory; the next change writes it whole again.
    chat.owed_writes.note("chat-replies.json", write_file_atomic(chat.owed_file, dump_compact(all)));
  });
}

// The replies a run before this one still owed wait for their member's next turn end; false (and
// marked unread) while the file is there but does not read.
bool load_owed_replies(State& chat) {
  // Two different outcomes: an error means the file is there but unreadable, while an empty
  // optional means there is no file, which simply counts as nothing owed.
  auto text = read_store_file(chat.owed_file);
  if (!text) {
    // exchange returns the old value, so the message is printed once when reading starts to fail
    // and not again on every retry.
    if (!chat.owed_unread.exchange(true))
      std::fputs(("chat-replies.json could not be read (" + text.error() + "); it is not written over until it reads\n")
                     .c_str(),
                 stderr);
    return false;
  }
  chat.owed_unread = false;
  auto all = *text ? parse_json(**text) : Result<Json>(fail("none"));
  // Only a failed read blocks later writes. A missing file, or text that is not a JSON array,
  // counts as read with no entries.
  if (!all || !all->is_array()) return true;
  for (const auto& e : *all) {
    const Json* team = json_field(e, "team");
    const Json* member = json_field(e, "member");
    const Json* since = json_field(e, "since");
    const Json* routine = json_field(e, "routine");
    // A malformed entry is skipped on its own and the rest still load. `routine` may be missing
    // and then counts as false.
    if (!team || !team->is_string() || !member || !member->is_string() || !since || !since->is_number_unsigned())
      continue;
    const bool from_routine = routine && *routine == true;
    PendingReply r{team->get<std::string>(), member->get<std::string>(), since->get<uint64_t>(), from_routine};
    // The file does not say whether an entry stood in a list or had already reached the bridge, so
    // each goes back to a list and needs a new turn end to move on.
    auto list = (from_routine ? chat.routine_replies : chat.chat_replies).lock();
    // One being put back as the set was written is in it twice.
    if (std::ranges::none_of(*list, [&](const PendingReply& o) {
          return o.team == r.team && o.member == r.member && o.since == r.since;
        }))
      list->push_back(std::move(r));
  }
  return true;
}

void queue_reply(State& chat, PendingReply reply) {
  {
    // Pushed under the mutex that the bridge's wait checks its condition with, so the wake-up
    // cannot fall between that check and its sleep.
    MutexLock g(chat.bridge.mutex);
    chat.bridge.items.push_back(std::move(reply));
  }
  chat.bridge.ready.notify_one();
}

std::string help_text() {
  return join({tr("สั่งทีมจากที่นี่:", "Run the team from here:"),
               tr("• เขียนข้อความ: ส่งถึงหัวหน้าของโปรเจกต์ที่เลือก (คำตอบจะกลับมาที่นี่)",
                  "• Write a message: it goes to the boss of the chosen project (the answer comes back here)"),
               tr("• @ชื่อ ข้อความ: ส่งถึงสมาชิกคนนั้น", "• @name message: to that member"),
               tr("• /status ทีมกำลังทำอะไร", "• /status what the team is doing"),
               tr("• /projects แล้ว /use กับหมายเลข เพื่อเลือกโปรเจกต์",
                  "• /projects, then /use and a number, to choose the project"),
               tr("• /pause หยุดทีมชั่วคราว · /resume ให้ทำต่อ", "• /pause pauses the team · /resume lets it go on"),
               tr("ปุ่มใต้การแจ้งเตือนใช้อนุญาต ปฏิเสธ หรือตอบ", "The buttons under a notification allow, deny or answer")},
              "\n");
}

// For an unpaused project "Shop" with three members, two of them running, and a board of 4 done
// out of 9, the English line reads "• Shop: 2 of 3 working · board 4/9 done". Fields that are
// missing or of another type do not fail: lists count as 0 and board numbers show as "null".
std::string status_text(AppState& state, State& chat) {
  const Json snapshot = chat.asks->status_snapshot(state);
  auto count = [](const Json* list) { return list && list->is_array() ? list->size() : size_t{0}; };
  auto as_text = [](const Json* v) { return v ? v->dump() : std::string("null"); };
  std::vector<std::string> lines;
  if (const Json* projects = json_field(snapshot, "projects"); projects && projects->is_array())
    for (const auto& p : *projects) {
      const Json* members = json_field(p, "members");
      const size_t running = members && members->is_array()
                                 ? std::ranges::count_if(*members,
                                                         [](const Json& m) {
                                                           const Json* r = json_field(m, "running");
                                                           return r && *r == true;
                                                         })
                                 : 0;
      const Json* paused = json_field(p, "paused");
      const Json* board = json_field(p, "board");
      const Json* name = json_field(p, "name");
      std::string line = tr("• {project}: {paused}ทำงาน {n} จาก {all} คน · บอร์ดเสร็จ {done}/{tasks}",
                            "• {project}: {paused}{n} of {all} working · board {done}/{tasks} done");
      line = replace_all(line, "{paused}", paused && *paused == true ? tr("หยุดชั่วคราว · ", "paused · ") : "");
      line = replace_all(line, "{n}", std::to_string(running));
      line = replace_all(line, "{all}", std::to_string(count(members)));
      line = replace_all(line, "{done}", as_text(board ? json_field(*board, "done") : nullptr));
      line = replace_all(line, "{tasks}", as_text(board ? json_field(*board, "all") : nullptr));
      // The project's name goes in last: filled in earlier, a name containing text such as "{n}"
      // would itself be changed by the later replacements.
      lines.push_back(replace_all(line, "{project}", name && name->is_string() ? name->get<std::string>() : ""));
    }
  const size_t approvals = count(json_field(snapshot, "approvals"));
  const size_t questions = count(json_field(snapshot, "questions"));
  if (approvals + questions > 0)
    lines.push_back(replace_all(replace_all(tr("รอคุณอยู่: ขออนุญาต {ap} เรื่อง คำถาม {qs} ข้อ",
                                               "Waiting for you: {ap} approval(s), {qs} question(s)"),
                                            "{ap}", std::to_string(approvals)),
                                "{qs}", std::to_string(questions)));
  // Empty only when there is no project and nothing is waiting; a waiting approval or question
  // gives a line even without a project.
  if (lines.empty()) return no_project();
  return join(lines, "\n");
}

// The number shown is the team's position in the config plus one, which is how use_project reads
// it back, so both must go through the teams in the same order. The tick marks the team that chat
// messages go to now.
std::string projects_text(AppState& state) {
  auto cfg = facts_of(state).config.lock();
  std::vector<std::string> lines;
  for (const auto& t : cfg->teams)
    lines.push_back(std::to_string(lines.size() + 1) + ". " + t.name +
                    (t.id == cfg->settings.notify_in_team ? " ✓" : ""));
  return join(lines, "\n");
}

// Tries the argument as a list number, then as a full name, then as part of a name, and the first
// match wins. With "Shop" and "Shop 2", the argument "2" picks the second by its number, "shop"
// the first by its full name and "op 2" the second by a part.
std::string use_project(AppState& state, std::string_view argument) {
  std::string name;
  {
    auto cfg = facts_of(state).config.lock();
    const std::string arg = ascii_lower(trim_unicode(argument));
    auto& teams = cfg->teams;
    config::Team* found = nullptr;
    // A number outside the list is not refused here but falls through to the names, so among three
    // projects one called "2024" can still be chosen by typing 2024.
    if (auto n = read_unsigned_text(arg); n && *n >= 1 && *n <= teams.size()) found = &teams[*n - 1];
    for (auto& t : teams)
      if (!found && ascii_lower(t.name) == arg) found = &t;
    // The check for an empty argument matters because an empty text is found in every name: "/use"
    // alone would otherwise choose the first project.
    for (auto& t : teams)
      if (!found && !arg.empty() && ascii_lower(t.name).find(arg) != std::string::npos) found = &t;
    if (!found) return tr("ไม่มีโปรเจกต์นี้: ดูรายชื่อด้วย /projects", "No such project: see the list with /projects");
    cfg->settings.notify_in_team = found->id;
    // Copied out because `found` points into the config and may not be used once the lock is
    // released.
    name = found->name;
  }
  app::persist_config(state);
  return replace_all(tr("ข้อความจะส่งถึง {name} แล้ว", "Messages now go to {name}"), "{name}", name);
}

std::string pause_or_resume(AppState& state, runner::Paused paused) {
  auto chosen = choose_chat_project(state);
  // The string alternative is already the answer for the owner, saying why no project could be
  // chosen, so it is passed on as it is.
  if (auto* text = std::get_if<std::string>(&chosen)) return *text;
  const auto& project = std::get<ChosenProject>(chosen);
  runner::set_team_paused(state, project.id, paused);
  const bool pause = paused == runner::Paused::yes;
  runner::append_event(state, project.id, "", "info",
                       pause ? "Team paused from the chat" : "Team resumed from the chat", Json{{"remote", true}});
  return project.name + ": " + (pause ? tr("หยุดชั่วคราวแล้ว", "paused") : tr("ทำต่อแล้ว", "going on"));
}

// Plain text goes to the boss, or to the team's first member when no member has the boss's id. A
// name after "@" must match in full, ignoring ASCII case, and has no fallback: a wrong name is
// answered with an error and nothing is posted.
std::string send_to_member(AppState& state, State& chat, const ChatCommand& command) {
  auto chosen = choose_chat_project(state);
  if (auto* text = std::get_if<std::string>(&chosen)) return *text;
  const std::string team = std::get<ChosenProject>(chosen).id;
  std::string project, member_id, member_name, via;
  {
    auto cfg = facts_of(state).config.lock();
    // choose_chat_project released the config lock when it returned, so the team may be gone by
    // now and is looked up again by its id.
    const config::Team* t = config::find_team(cfg->teams, team);
    if (!t) return tr("ไม่พบโปรเจกต์", "Project not found");
    project = t->name;
    via = cfg->settings.notify_out;
    const config::Agent* receiver = nullptr;
    if (command.kind == ChatCommand::Kind::text) {
      for (const auto& a : t->agents)
        if (!receiver && a.id == t->boss_id) receiver = &a;
      if (!receiver && !t->agents.empty()) receiver = &t->agents.front();
    } else {
      for (const auto& a : t->agents)
        if (!receiver && ascii_lower(a.name) == ascii_lower(command.name)) receiver = &a;
    }
    if (!receiver)
      return replace_all(replace_all(tr("ไม่มีสมาชิกชื่อ {name} ใน {project}", "No member named {name} in {project}"),
                                     "{name}", command.name),
                         "{project}", project);
    member_id = receiver->id;
    member_name = receiver->name;
  }
  // Cut once here, so the member's inbox and the logged event carry the same text.
  const std::string text = cut_chars(command.text, member_text_limit);
  coord::clear_goal(state, team);
  runner::Inbox inbox = runner::new_inbox(state, "you", text, runner::Wake::yes);
  inbox.record = runner::append_event(state, team, member_id, "user", text,
                                      Json{{"to", member_id}, {"attachments", Json::array()}, {"via", via}});
  runner::post_message(state, team, member_id, std::move(inbox));
  // A negative clock value cast to unsigned would become a huge `since` that no event could reach,
  // so it is raised to 0. The final false marks a reply to the chat itself, not to a routine.
  chat.chat_replies.lock()->push_back(
      {team, member_id, static_cast<uint64_t>(std::max<int64_t>(0, facts_of(state).clock->now_ms())), false});
  // The list's lock was a temporary that ended with the statement above; keep_owed_replies locks
  // the same list again, so the two must stay separate statements.
  keep_owed_replies(chat);
  return replace_all(replace_all(tr("ส่งถึง {who} ({project}) แล้ว คำตอบจะกลับมาที่นี่",
                                    "Sent to {who} ({project}). The answer comes back here."),
                                 "{who}", member_name),
                     "{project}", project);
}

// Any answer counts: the chat's replies are not retried. Only the client's failure is a failure.
}  // namespace

// ---- shared helpers -----------------------------------------------------------------------------

std::optional<uint64_t> read_unsigned_text(std::string_view s) {
  // One leading "+" is allowed: "+7" gives 7, while "", "+", "++7", "-1" and "7 " give none. A
  // number too large for 64 bits also gives none, through from_chars' error, and does not wrap.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Null means that `v` is not an object or lacks the key; a key holding JSON null still gives a
// pointer. The pointer leads into `v`, so `v` must outlive it and stay unchanged.
const Json* json_field(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// ---- replies owed -------------------------------------------------------------------------------

std::optional<uint64_t> take_pending_reply(Guarded<std::vector<PendingReply>>& list, std::string_view team,
                                           std::string_view member) {
  // Finding and erasing happen under one lock, so two callers cannot take the same entry. One call
  // takes one entry, the earliest in the list: two messages to the same member need two turn ends.
  auto entries = list.lock();
  auto it = std::ranges::find_if(*entries, [&](const PendingReply& r) { return r.team == team && r.member == member; });
  if (it == entries->end()) return std::nullopt;
  const uint64_t since = it->since;
  entries->erase(it);
  return since;
}

void relay_turn_end(State& chat, std::string_view team, std::string_view member, std::string_view kind,
                    const Json& data) {
  if (kind != "status") return;
  const Json* running = json_field(data, "running");
  // Only an explicit `running: false` is a turn end; a status event without the field, or with
  // another type in it, is ignored.
  if (!running || !running->is_boolean() || running->get<bool>()) return;
  // Both lists are always asked, so a reply owed in each is forgotten in each.
  const auto from_chat = take_pending_reply(chat.chat_replies, team, member);
  const auto from_routine = take_pending_reply(chat.routine_replies, team, member);
  if (!from_chat && !from_routine) return;
  // When both lists owed a reply, one goes out: it takes the chat's `since` and is marked as not
  // from a routine, so the answer goes straight to the chat.
  queue_reply(chat, {std::string(team), std::string(member), from_chat ? *from_chat : *from_routine, !from_chat});
  // A plain move from a list to the bridge leaves the saved set as it was, so only this merge
  // needs a write.
  if (from_chat && from_routine) keep_owed_replies(chat);  // two entries became one
}

void note_routine_reply(State& chat, const std::string& team, const std::string& member, uint64_t since) {
  chat.routine_replies.lock()->push_back({team, member, since, true});
  keep_owed_replies(chat);
}

void deliver_reply(AppState& state, State& chat, const PendingReply& reply) {
  // A new turn may have begun while the reply waited in the queue, and its text would not be
  // complete yet.
  if (!runner::member_idle(state, reply.team, reply.member)) {
    // Its next turn end brings it back.
    (reply.from_routine ? chat.routine_replies : chat.chat_replies).lock()->push_back(reply);
    return;
  }
  // The turn's last lines may still wait in a reader's batch: the answer is read from the written log.
  {
    auto file = runner::log_file_of(state, reply.team);
    // lock-scope: the log's ordered append, as any other writer of this log takes it.
    MutexLock g(file->lock);
    runner::write_held_lines(state, *file, reply.team);
  }
  // Points into `events`, which therefore has to live until the text has been copied below.
  const Json* newest = nullptr;
  const auto events = runner::read_log_tail(facts_of(state).logs_dir, reply.team, answer_log_tail);
  for (const auto& e : events) {
    const Json* agent = json_field(e, "agent");
    const Json* kind = json_field(e, "kind");
    const Json* ts = json_field(e, "ts");
    const Json* text = json_field(e, "text");
    if (!agent || *agent != reply.member || !kind || *kind != "text" || !text || !text->is_string()) continue;
    // The sign is checked before the value is read as unsigned. With `since` 1000 and the member's
    // texts at 900, 1200 and 1500, the first is skipped and the last one kept, since each match
    // replaces the one before.
    if (!ts || !ts->is_number_integer() || ts->get<int64_t>() < 0 || ts->get<uint64_t>() < reply.since) continue;
    newest = text;
  }
  // A turn that wrote no text has nothing to send. The entry is not put back, so the bridge's next
  // save forgets it.
  if (!newest) return;
  std::string project, name, chat_id;
  const Service* service = nullptr;
  {
    // The lock is held only while the names and the target are copied; sending happens after its
    // release, so a slow service does not hold up the config.
    auto cfg = facts_of(state).config.lock();
    if (const config::Team* t = config::find_team(cfg->teams, reply.team)) {
      project = t->name;
      for (const auto& a : t->agents)
        if (a.id == reply.member) name = a.name;
    }
    service = service_for(cfg->settings.notify_out);
    chat_id = cfg->settings.notify_out_chat;
  }
  const std::string text = name + ": " + newest->get<std::string>();
  if (reply.from_routine) {
    send_outside_notice(state, chat, project, text, {});
    return;
  }
  auto secret = facts_of(state).secrets.get(notify_secret_name);
  if (!secret || !service) return;
  service->send(state, *secret, chat_id, text);
}

// ---- the chat's commands ------------------------------------------------------------------------

std::optional<ChatCommand> parse_chat_command(std::string_view message) {
  const std::string whole = trim_unicode(message);
  if (whole.empty()) return std::nullopt;
  // Split by code point and not by byte, so that any Unicode space ends the first word and no
  // character is cut in two.
  const std::u32string chars = utf8_decode(whole);
  size_t space = 0;
  while (space < chars.size() && !is_unicode_space(chars[space])) ++space;
  const std::string first = utf8_encode(std::u32string_view(chars).substr(0, space));
  const std::string rest =
      space < chars.size() ? trim_unicode(utf8_encode(std::u32string_view(chars).substr(space))) : std::string();
  // Drops what follows an "@" in a command: "/use@bot 2" gives the word "/use" and the rest "2".
  // For "@ann hello" the word becomes empty and matches no command, which leaves it to the member
  // check below.
  const std::string word = ascii_lower(first.substr(0, first.find('@')));
  using K = ChatCommand::Kind;
  if (word == "/help" || word == "/start") return ChatCommand{K::help};
  if (word == "/status") return ChatCommand{K::status};
  if (word == "/projects") return ChatCommand{K::projects};
  if (word == "/use") return ChatCommand{K::use, "", rest};
  if (word == "/stop" || word == "/pause") return ChatCommand{K::pause};
  if (word == "/go" || word == "/resume") return ChatCommand{K::resume};
  // "@ann" with nothing after it does not qualify and ends up as plain text for the boss.
  if (first.size() > 1 && first.starts_with('@') && !rest.empty())
    return ChatCommand{K::to_member, first.substr(1), rest};
  // An unknown or mistyped command is answered with the help and does not reach a member as a
  // message.
  if (whole.starts_with('/')) return ChatCommand{K::help};
  return ChatCommand{K::text, "", whole};
}

std::string handle_chat_command(AppState& state, const ChatCommand& command, State& chat) {
  switch (command.kind) {
    case ChatCommand::Kind::help:
      return help_text();
    case ChatCommand::Kind::status:
      return status_text(state, chat);
    case ChatCommand::Kind::projects:
      return projects_text(state);
    case ChatCommand::Kind::use:
      return use_project(state, command.text);
    case ChatCommand::Kind::pause:
      return pause_or_resume(state, runner::Paused::yes);
    case ChatCommand::Kind::resume:
      return pause_or_resume(state, runner::Paused::no);
    case ChatCommand::Kind::to_member:
    case ChatCommand::Kind::text:
      return send_to_member(state, chat, command);
  }
  return help_text();
}

// The owner's choice comes first. If it is unset or names a team that no longer exists, a single
// team is taken without asking; with none or several, the string says what to do. The id and name
// are copies, because the config lock ends on return.
std::variant<ChosenProject, std::string> choose_chat_project(AppState& state) {
  auto cfg = facts_of(state).config.lock();
  if (const config::Team* t = config::find_team(cfg->teams, cfg->settings.notify_in_team))
    return ChosenProject{t->id, t->name};
  if (cfg->teams.size() == 1) return ChosenProject{cfg->teams[0].id, cfg->teams[0].name};
  if (cfg->teams.empty()) return no_project();
  return tr("มีหลายโปรเจกต์: เลือกด้วย /projects แล้ว /use กับหมายเลขหรือชื่อ",
            "There are several projects: choose one with /projects, then /use and its number or name");
}

// Reads "a:<id>:y" or "a:<id>:n" for an approval and "q:<id>:<digit>" for a question, where the id
// is 32 hex digits. The option counts from 0, so a final 2 means the third option; 10 and above
// are refused.
std::optional<ChatButton> parse_button_data(std::string_view data) {
  const auto fields = split(data, ':');
  if (fields.size() != 3 || fields[0].size() != 1 || fields[1].size() != 32) return std::nullopt;
  if (fields[1].find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
  if (fields[0] == "q") {
    auto n = read_unsigned_text(fields[2]);
    if (!n || *n >= 10) return std::nullopt;
    return ChatButton{ChatButton::Kind::answer, fields[1], false, static_cast<unsigned>(*n)};
  }
  if (fields[0] == "a" && (fields[2] == "y" || fields[2] == "n"))
    return ChatButton{ChatButton::Kind::decide, fields[1], fields[2] == "y", 0};
  return std::nullopt;
}

// Lets the owner type an answer in place of pressing a button. With three options kept from one
// question, "2" takes the second entry, whose data ends in ":1". The choices are not cleared, so a
// repeated answer gets as far as apply_chat_button, which checks what is still waiting.
std::optional<ChatButton> reply_to_choice(State& chat, std::string_view text_in) {
  const std::string text = ascii_lower(trim_unicode(text_in));
  std::string chosen;
  {
    auto choices = chat.last_choices.lock();
    if (text == "+" || text == "-") return std::nullopt;
    // Gives the first kept choice with this ending, or an empty string, which below means the text
    // was not an answer to a choice.
    auto ending = [&](std::string_view end) {
      auto it = std::ranges::find_if(*choices, [&](const std::string& c) { return c.ends_with(end); });
      return it == choices->end() ? std::string() : *it;
    };
    if (text == "n" || text == "no")
      chosen = ending(":n");
    else if (text == "y" || text == "yes")
      chosen = ending(":y");
    else if (auto n = read_unsigned_text(text); n && *n >= 1 && *n <= choices->size())
      chosen = (*choices)[*n - 1];
  }
  if (chosen.empty()) return std::nullopt;
  return parse_button_data(chosen);
}

std::string apply_chat_button(AppState& state, const ChatButton& button) {
  if (button.kind == ChatButton::Kind::decide) {
    const Json waiting = runner::list_approvals(state);
    const bool found = waiting.is_array() && std::ranges::any_of(waiting, [&](const Json& a) {
                         const Json* id = json_field(a, "id");
                         return id && *id == button.id;
                       });
    const std::string gone = tr("คำขอนี้ไม่ได้รออยู่แล้ว", "This request is no longer waiting");
    if (!found) return gone;
    // The page may decide it between the look and this decision: only our own decision is reported.
    const bool decided = button.allow ? runner::decide_approval(state, button.id, "allow", "")
                                      : runner::decide_approval(
                                            state, button.id, "deny",
                                            tr("เจ้าของไม่อนุญาต (จากแชต)", "The owner did not allow it (from the chat)"));
    if (!decided) return gone;
    runner::resume_goal_rounds(state);
    return button.allow ? tr("อนุญาตแล้ว", "Allowed") : tr("ไม่อนุญาตแล้ว", "Denied");
  }
  const std::string gone = tr("คำถามนี้ไม่ได้รออยู่แล้ว", "This question is no longer waiting");
  const Json open = coord::pending_questions(state);
  if (!open.is_array()) return gone;
  for (const auto& record : open) {
    const Json* id = json_field(record, "id");
    if (!id || *id != button.id) continue;
    const Json* questions = json_field(record, "questions");
    if (!questions || !questions->is_array() || questions->empty()) return gone;
    // A button carries one option number, which refers to the record's first question only.
    const Json* options = json_field((*questions)[0], "options");
    // The number came from the chat, so it is checked against the options the question has now
    // before it is used as an index.
    if (!options || !options->is_array() || button.index >= options->size()) return gone;
    const Json* label = json_field((*options)[button.index], "label");
    if (!label || !label->is_string()) return gone;
    // The question is answered with the option's label, not its number. It may have been answered
    // since the list was read, so a refusal here is reported as no longer waiting.
    if (!coord::answer_question(state, button.id, {label->get<std::string>()})) return gone;
    return replace_all(tr("ตอบแล้ว: {answer}", "Answered: {answer}"), "{answer}", label->get<std::string>());
  }
  return gone;
}

Result<void> start_chat_bridge(AppState& state, std::shared_ptr<State> chat) {
  chat->owed_file = facts_of(state).data_dir / "chat-replies.json";
  // The result can be ignored: a failed read leaves `owed_unread` set, and the next save tries the
  // file again before writing.
  load_owed_replies(*chat);
  // The state outlives its workers, so they hold it by reference.
  return workers_of(state).start("chat bridge", [&state, chat](std::stop_token stop) {
    for (;;) {
      PendingReply next;
      {
        MutexLock g(chat->bridge.mutex);
        chat->bridge.ready.wait(g.unique(), stop,
                                [&]() REQUIRES(chat->bridge.mutex) { return !chat->bridge.items.empty(); });
        // Checked before the queue, because the wait also returns on a stop, when `items` may be
        // empty. Replies still queued then are not sent; they rely on the saved set.
        if (stop.stop_requested()) return;
        next = std::move(chat->bridge.items.front());
        chat->bridge.items.pop_front();
        // Set under the same lock as the pop, so a save running at the same time finds the reply
        // in `items` or in `sending` and cannot miss it between the two.
        chat->bridge.sending = next;
      }
      // Runs without the bridge's mutex, so queue_reply does not have to wait for the log to be
      // read or the message to be sent.
      deliver_reply(state, *chat, next);
      {
        MutexLock g(chat->bridge.mutex);
        chat->bridge.sending.reset();
      }
      // Follows the clearing of `sending`, so a delivered reply leaves the file, while one that
      // deliver_reply put back in its list stays in it.
      keep_owed_replies(*chat);
    }
  });
}

// The bridge starts first, then a poller for each service and not just the chosen one. The first
// failure is returned at once, and workers started before it are not stopped here.
Result<void> start_chat_workers(AppState& state, std::shared_ptr<State> chat) {
  TRY(start_chat_bridge(state, chat));
  for (const Service* service : all_services())
    TRY(start_poller(state, chat, std::string(service->kind()) + " poller", service->poller()));
  return ok();
}

std::vector<app::CommandRow> chat_in_command_rows() {
  return {
      {"notify_in_set",
       app::Mode::immediate,
       {"on"},
       [](AppState& s, const app::Args& a) -> Result<Json> {
         const bool on = TRY(a.boolean("on"));
         const ChannelCopy channel = channel_copy(s);
         // Only switching on is checked; switching off works whatever the channel or token. A
         // missing token is read as empty and left to the service's two_way to judge.
         if (on) {
           const std::string token = facts_of(s).secrets.get(notify_secret_name).value_or("");
           if (!channel.service || !channel.service->two_way(trim_unicode(token)))
             return fail(tr("ใช้สองทางได้กับ Telegram, LINE หรือ Slack ที่ตั้งด้วย bot token (ไม่ใช่ webhook)",
                            "Two-way works with Telegram, LINE, or Slack set up with a bot token (not a webhook)"));
           // Refused until its poller can read the chat: "on" with nothing listening answers nobody.
           if (auto why = channel.service->not_listening(s, channel)) return fail(*why);
         }
         facts_of(s).config.lock()->settings.notify_in = on;
         app::persist_config(s);
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::chat
