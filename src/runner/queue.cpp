#include "runner/queue.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/strict_json.hpp"
#include "frame/i18n.hpp"
#include "runner/kick.hpp"
#include "runner/log.hpp"
#include "runner/seams.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

using app::AppState;

namespace {

// True (and the save noted as held back) when the state's saves are on hold.
bool save_held(AppState& state) {
  auto hold = state_of(state).pending_hold.lock();
  if (hold->on) hold->skipped = true;
  return hold->on;
}

// Ends the hold; true when a save was held back during it.
bool release_hold(AppState& state) {
  auto hold = state_of(state).pending_hold.lock();
  bool skipped = hold->on && hold->skipped;
  *hold = {};
  return skipped;
}

}  // namespace

uint64_t next_message_id(AppState& state) {
  uint64_t current = state_of(state).message_counter.load();
  if (current == 0) {
    uint64_t start = clock_ms(state) * 1000;
    state_of(state).message_counter.compare_exchange_strong(current, start);
  }
  return state_of(state).message_counter.fetch_add(1);
}

Inbox new_inbox(AppState& state, std::string from, std::string text, Wake wake) {
  Inbox m;
  m.from = std::move(from);
  m.text = std::move(text);
  m.wake = wake == Wake::yes;
  m.at = clock_ms(state);
  m.id = next_message_id(state);
  return m;
}

Inbox system_inbox(AppState& state, std::string text) { return new_inbox(state, "system", std::move(text), Wake::yes); }

Json inbox_json(const Inbox& m) {
  Json j = Json::object();
  j["from"] = m.from;
  j["text"] = m.text;
  j["hop"] = m.hop;
  j["wake"] = m.wake;
  j["resumed"] = m.resumed;
  j["attachments"] = m.attachments;
  if (m.task != 0) j["task"] = m.task;
  j["at"] = m.at;
  if (m.id != 0) j["id"] = m.id;
  if (m.record != 0) j["record"] = m.record;
  if (m.news) j["news"] = true;
  if (m.news_secs != 0) j["news_secs"] = m.news_secs;
  return j;
}

void post_message(AppState& state, std::string_view team, std::string_view agent, Inbox message) {
  bool wake = message.wake;
  {
    auto runs = state_of(state).runs.lock();
    (*runs)[member_key(team, agent)].queue.push_back(std::move(message));
  }
  save_pending(state);
  if (wake) kick_member(state, team, agent);
}

bool team_busy(AppState& state, std::string_view team) {
  std::string prefix = std::string(team) + "/";
  auto runs = state_of(state).runs.lock();
  for (const auto& [key, run] : *runs) {
    if (!key.starts_with(prefix)) continue;
    if (run.running) return true;
    for (const auto& m : run.queue)
      if (m.wake) return true;
  }
  return false;
}

Json pending_document(AppState& state) {
  Json doc = Json::object();
  {
    auto runs = state_of(state).runs.lock();
    for (const auto& [key, run] : *runs) {
      if (run.queue.empty() && run.batch.empty()) continue;
      Json list = Json::array();
      for (const auto& m : run.batch) {
        if (m.from == "system") continue;  // the desk says it again if still needed
        Inbox copy = m;
        copy.resumed = true;
        list.push_back(inbox_json(copy));
      }
      for (const auto& m : run.queue) list.push_back(inbox_json(m));
      doc[key] = std::move(list);
    }
  }
  // Messages of members an unreadable configuration hides stay in the file as they were.
  auto unseen = state_of(state).unseen_pending.lock();
  for (const auto& [key, list] : *unseen)
    if (!doc.contains(key)) doc[key] = list;
  return doc;
}

// ---- reading ------------------------------------------------------------------------------------

namespace {

using Node = StrictNode;

Result<std::string> text_of(const Node& n, std::string_view key) {
  if (n.kind != Node::Kind::string) return fail(fmt::format("{}: expected a string", key));
  return n.string;
}

Result<bool> bool_of(const Node& n, std::string_view key) {
  if (n.kind != Node::Kind::boolean) return fail(fmt::format("{}: expected a boolean", key));
  return n.boolean;
}

Result<uint64_t> whole_of(const Node& n, std::string_view key, uint64_t max) {
  if (n.kind != Node::Kind::number || n.number != Node::Number::unsigned_int || n.unsigned_value > max)
    return fail(fmt::format("{}: expected an unsigned whole number", key));
  return n.unsigned_value;
}

Result<Inbox> read_inbox(const Node& n) {
  if (!n.is_object()) return fail("a message is not an object");
  Inbox m;
  bool has_from = false, has_text = false, has_hop = false, has_wake = false;
  constexpr uint64_t u32 = std::numeric_limits<uint32_t>::max();
  constexpr uint64_t u64 = std::numeric_limits<uint64_t>::max();
  for (const auto& member : n.members) {
    const std::string& k = member.key;
    const Node& v = member.value;
    if (k == "from") {
      m.from = TRY(text_of(v, k));
      has_from = true;
    } else if (k == "text") {
      m.text = TRY(text_of(v, k));
      has_text = true;
    } else if (k == "hop") {
      m.hop = static_cast<uint32_t>(TRY(whole_of(v, k, u32)));
      has_hop = true;
    } else if (k == "wake") {
      m.wake = TRY(bool_of(v, k));
      has_wake = true;
    } else if (k == "resumed") {
      m.resumed = TRY(bool_of(v, k));
    } else if (k == "attachments") {
      if (!v.is_array()) return fail("attachments: expected a list");
      for (const auto& item : v.items) m.attachments.push_back(TRY(text_of(item, k)));
    } else if (k == "task") {
      m.task = static_cast<uint32_t>(TRY(whole_of(v, k, u32)));
    } else if (k == "at") {
      m.at = TRY(whole_of(v, k, u64));
    } else if (k == "id") {
      m.id = TRY(whole_of(v, k, u64));
    } else if (k == "record") {
      m.record = TRY(whole_of(v, k, u64));
    } else if (k == "news") {
      m.news = TRY(bool_of(v, k));
    } else if (k == "news_secs") {
      m.news_secs = TRY(whole_of(v, k, u64));
    }
  }
  if (!has_from) return fail("missing field `from`");
  if (!has_text) return fail("missing field `text`");
  if (!has_hop) return fail("missing field `hop`");
  if (!has_wake) return fail("missing field `wake`");
  return m;
}

}  // namespace

Result<std::map<std::string, std::vector<Inbox>>> read_pending_text(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) return fail(parsed.error().text());
  if (!parsed->is_object()) return fail("not an object");
  std::map<std::string, std::vector<Inbox>> out;
  for (const auto& member : parsed->members) {
    if (!member.value.is_array()) return fail(member.key + ": expected a list");
    std::vector<Inbox> list;
    for (const auto& item : member.value.items) list.push_back(TRY(read_inbox(item)));
    out[member.key] = std::move(list);
  }
  return out;
}

// ---- writing ------------------------------------------------------------------------------------

namespace {

// One writer at a time, holding no lock while it writes; a snapshot asked for meanwhile is taken and
// written by that writer's next round, so the newest lands last.
void write_newest_pending(AppState& state) {
  State& rs = state_of(state);
  save_newest(rs.pending_saves, [&] {
    // The snapshot taken while stopping at exit is the one the next start must read.
    std::optional<std::string> text = rs.last_pending.copy();
    if (!text) {
      std::string now = dump_compact(pending_document(state));
      text = facts_of(state).closing.load() ? rs.last_pending.copy() : std::optional<std::string>(std::move(now));
      if (!text) return;
    }
    auto written = write_file_atomic(facts_of(state).data_dir / "pending.json", *text);
    if (!written) std::fputs(("save pending: " + written.error() + "\n").c_str(), stderr);
  });
}

}  // namespace

namespace {
bool take_up_pending(AppState& state, bool first);
}

void save_pending(AppState& state) {
  if (facts_of(state).closing.load()) return;
  // One thread at a time tries the unread file again; a save meanwhile is held back for it.
  if (state_of(state).pending_unread.exchange(false)) {
    (void)save_held(state);  // noted as held back: a reading that works writes the file at once
    take_up_pending(state, false);
    return;
  }
  if (save_held(state)) return;
  write_newest_pending(state);
}

void save_last_pending(AppState& state) {
  State& rs = state_of(state);
  if (!facts_of(state).closing.load() && rs.pending_unread.exchange(false) && !take_up_pending(state, false)) {
    // Still unread as the desk closes: the file is kept beside under its own name, so this run's
    // messages can be written without replacing the ones it holds.
    rs.pending_unread = false;
    const fs::path path = facts_of(state).data_dir / "pending.json";
    auto kept = set_aside_broken(path, static_cast<int64_t>(clock_ms(state)), DamagedOriginal::keep);
    if (kept && !kept->empty()) {
      std::fputs(
          fmt::format("pending.json still unread at exit; kept aside as {}\n", kept->filename().string()).c_str(),
          stderr);
      (void)release_hold(state);  // the snapshot below is the save
    } else {
      std::fputs("pending.json still unread at exit and it could not be kept aside; left as it is\n", stderr);
    }
  }
  const bool write = !facts_of(state).closing.load() && !save_held(state);
  if (write) *state_of(state).last_pending.lock() = dump_compact(pending_document(state));
  facts_of(state).closing = true;
  if (write) write_newest_pending(state);
}

void hold_pending_saves(AppState& state) { state_of(state).pending_hold.lock()->on = true; }

namespace {

bool same_message(const Inbox& a, const Inbox& b) {
  if (a.id != 0 || b.id != 0) return a.id == b.id;
  return a.from == b.from && a.text == b.text && a.at == b.at;
}

// Moves a pending.json that cannot be read to pending.broken-<secs>.json (or -<secs>-<n> when that
// name is taken), so that the next save does not replace the messages it still holds.
void keep_broken_pending(AppState& state, std::string_view why) {
  auto kept = set_aside_broken(facts_of(state).data_dir / "pending.json", static_cast<int64_t>(clock_ms(state)));
  if (kept && !kept->empty()) {
    std::fputs(fmt::format("pending.json unreadable ({}); kept aside as {}\n", why, kept->filename().string()).c_str(),
               stderr);
    return;
  }
  std::fputs(fmt::format("pending.json unreadable ({}); it could not be kept aside\n", why).c_str(), stderr);
}

// Puts the saved messages back; false when pending.json is there but did not read, and then the
// hold stays on and the next save tries again.
bool take_up_pending(AppState& state, bool first) {
  std::vector<std::pair<std::string, std::string>> taken;
  auto read_text = read_store_file(facts_of(state).data_dir / "pending.json");
  if (!read_text) {
    hold_pending_saves(state);
    if (first)
      std::fputs(
          fmt::format("pending.json could not be read ({}); it is not written over until it reads\n", read_text.error())
              .c_str(),
          stderr);
    state_of(state).pending_unread = true;
    return false;
  }
  const std::optional<std::string> text = std::move(*read_text);
  std::optional<std::map<std::string, std::vector<Inbox>>> saved;
  if (text) {
    auto read = read_pending_text(*text);
    if (read)
      saved = std::move(*read);
    else
      keep_broken_pending(state, read.error());
  }
  // Without a readable configuration the desk cannot tell a removed member from a hidden one.
  std::optional<Json> kept_as_saved;
  if (saved && facts_of(state).config_damaged)
    if (auto raw = parse_json(*text)) kept_as_saved = std::move(*raw);
  // A batch kept here whose answer the log holds was answered just before the desk died: it is not
  // run again.
  bool dropped = false;
  if (saved) {
    std::map<std::string, std::map<std::string, std::set<uint64_t>>> answered;  // project → member → ids
    for (auto& [key, messages] : *saved) {
      size_t slash = key.find('/');
      if (slash == std::string::npos) continue;
      if (std::none_of(messages.begin(), messages.end(), [](const Inbox& m) { return m.resumed && m.id != 0; }))
        continue;
      auto [team, fresh] = answered.try_emplace(key.substr(0, slash));
      if (fresh) team->second = answered_messages(facts_of(state).logs_dir, team->first);
      auto ids = team->second.find(key.substr(slash + 1));
      if (ids == team->second.end()) continue;
      dropped |= std::erase_if(messages, [&](const Inbox& m) { return m.resumed && ids->second.contains(m.id); }) != 0;
    }
  }
  std::map<std::string, Json> unseen;
  if (saved) {
    // Which members still exist; copied first so the two locks are never held together.
    std::map<std::string, std::set<std::string>> members;
    {
      auto cfg = facts_of(state).config.lock();
      for (const auto& team : cfg->teams) {
        auto& ids = members[team.id];  // the first project of an id is the one found
        if (!ids.empty()) continue;
        for (const auto& a : team.agents) ids.insert(a.id);
      }
    }
    auto runs = state_of(state).runs.lock();
    for (auto& [key, messages] : *saved) {
      size_t slash = key.find('/');
      if (slash == std::string::npos) continue;
      std::string team = key.substr(0, slash);
      std::string member = key.substr(slash + 1);
      auto t = members.find(team);
      if (t == members.end() || !t->second.contains(member)) {
        if (kept_as_saved && kept_as_saved->contains(key)) unseen[key] = (*kept_as_saved)[key];
        continue;
      }
      if (messages.empty()) continue;  // nothing to take up: a batch of the desk's own messages only
      auto& run = (*runs)[key];
      // Anything posted before this step came later than what was saved.
      for (auto& early : run.queue) {
        bool known = false;
        for (const auto& m : messages) known = known || same_message(m, early);
        if (!known) messages.push_back(std::move(early));
      }
      run.queue.assign(std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
      taken.emplace_back(std::move(team), std::move(member));
    }
  }
  if (!unseen.empty()) *state_of(state).unseen_pending.lock() = std::move(unseen);
  if (release_hold(state) || dropped) save_pending(state);
  for (const auto& [team, member] : taken) {
    note_work_picked_up(state, team, member);
    kick_member(state, team, member);
  }
  return true;
}

}  // namespace

void resume_pending(AppState& state) { take_up_pending(state, true); }

void note_work_picked_up(AppState& state, std::string_view team, std::string_view member) {
  append_event(state, team, member, "info",
               tr("รับงานที่ค้างไว้ตอนปิดแอปครั้งก่อนมาทำต่อแล้ว", "Picked up the work left unfinished when the app last closed"),
               Json::object());
}

void clear_answered_batch(AppState& state, std::string_view team, std::string_view member) {
  {
    auto runs = state_of(state).runs.lock();
    auto it = runs->find(member_key(team, member));
    if (it == runs->end() || it->second.batch.empty()) return;
    it->second.batch.clear();
  }
  save_pending(state);
}

void restore_batch(AppState& state, std::string_view team, std::string_view member, const std::vector<Inbox>& batch) {
  (*state_of(state).runs.lock())[member_key(team, member)].batch = batch;
  save_pending(state);
}

}  // namespace molvane::runner
