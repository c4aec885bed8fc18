// The page's sharing commands: a project's room on the team server, its people and their links.
#include <algorithm>
#include <thread>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "rooms/state.hpp"
#include "rooms/team.hpp"
#include "rooms/team_commands.hpp"
#include "runner/log.hpp"
#include "server/fields.hpp"
#include "server/session.hpp"

namespace molvane::rooms {

using server::field;
using server::text_field;

namespace {

using app::AppState;
using app::Args;
using app::Mode;

std::string unexpected_text() { return tr("ห้องของทีมตอบผิดปกติ", "The team room answered unexpectedly"); }
std::string not_in_room_text() { return tr("ไม่พบคนนี้ในห้อง", "This person is not in this room"); }

// A failed token read and an empty token both count as signed out.
bool signed_in(AppState& state) {
  auto token = server::session(state).token(state);
  return token && !token->empty();
}

// Builds what the page shows of a project's sharing. An unshared project gets only a null room and
// returns early, so callers that need more on that path add it themselves. No server call is made
// here: people and plan come from the passed copy of the project, and online marks from the room
// sync's state.
Json share_view(AppState& state, const config::Team& team) {
  Json view = Json::object();
  if (!team.share) {
    view["room"] = nullptr;
    return view;
  }
  std::vector<std::string> online;
  {
    // The online list is copied out so that the lock is released before the rest of the view is
    // built. A project with no entry yet shows everyone as offline.
    auto sync = state_of(state).room_sync.lock();
    if (auto it = sync->online.find(team.id); it != sync->online.end()) online = it->second;
  }
  Json people = Json::array();
  for (const auto& p : team.share->people)
    people.push_back({{"id", p.id},
                      {"name", p.name},
                      {"role", p.role},
                      {"at", p.at},
                      {"online", std::ranges::find(online, p.id) != online.end()}});
  view["room"] = team.share->room;
  view["plan"] = team.share->plan;
  view["people"] = std::move(people);
  view["signed_in"] = signed_in(state);
  return view;
}

// Only the room is escaped. `rest` is appended as it stands, so it must begin with "/" and carry
// person ids already passed through path_segment, as in "/invites/" + id + "/allow".
std::string room_path(std::string_view room, std::string_view rest) {
  return "/api/rooms/" + path_segment(room) + std::string(rest);
}

Result<Json> team_share(AppState& state, const Args& args) {
  const config::Team team = TRY(config::find_team(facts_of(state).config, TRY(args.text("team"))));
  Json view = share_view(state, team);
  // Set again here because share_view returns before this field when the project is not shared.
  view["signed_in"] = signed_in(state);
  return view;
}

// Makes the room on the server, saves its key, then marks the project as shared. A project that is
// already shared gets its present view and no second room. Run by team_share_start_later, which
// keeps two starts of one project from overlapping.
Result<Json> team_share_start(AppState& state, const std::string& id) {
  const config::Team team = TRY(config::find_team(facts_of(state).config, id));
  if (team.share) return share_view(state, team);
  // There is no room key yet, so this request goes out under the account token.
  const Json answer = TRY(room_call(state, "POST", "/api/rooms", std::nullopt));
  const std::string owner = text_field(answer, "owner");
  const std::string room = text_field(answer, "room");
  // The room id becomes part of request paths and secret names, so an answer without a well-formed
  // one is refused before anything is stored.
  if (owner.empty() || !is_room_id(room)) return fail(unexpected_text());
  for (unsigned char c : owner)
    if (c < 0x20 || c == 0x7f) return fail(unexpected_text());  // it goes into a header later
  // Saved before the config changes: if the secret cannot be stored, the start fails here and the
  // project stays unshared.
  TRY(facts_of(state).secrets.set("team-owner:" + room, owner));
  {
    // `team` is a copy taken before the server call, so the project is looked up again by id under
    // the lock. If it has gone in the meantime, nothing is marked and the find_team at the end
    // reports it.
    auto cfg = facts_of(state).config.lock();
    for (auto& t : cfg->teams)
      if (t.id == id) {
        // A missing or non-text plan counts as "free".
        const Json& plan = field(answer, "plan");
        t.share = config::Share{room, plan.is_string() ? plan.get<std::string>() : "free", {}};
      }
  }
  {
    // A new room is read from its first message, whatever the kept cursors say.
    auto sync = state_of(state).room_sync.lock();
    sync->cursor[id] = 0;
    sync->cursor_room[id] = room;
  }
  app::persist_config(state);
  return share_view(state, TRY(config::find_team(facts_of(state).config, id)));
}

// A second start while the project's room is being made would make another room and write over the
// first: it joins the first and gets its answer, waiting on no worker.
void team_share_start_later(AppState& state, const Args& args, app::Reply reply) {
  auto id = args.text("team");
  if (!id) return reply(fail(id.error()));
  {
    auto starts = state_of(state).share_starts.lock();
    // The key's presence in the map means a start is running, and its list holds the replies of
    // later callers only. The first caller's reply travels with the task instead.
    auto [it, first] = starts->try_emplace(*id);
    if (!first) {
      it->second.push_back(std::move(reply));
      return;
    }
  }
  // The task keeps its own reference to the state when the state is shared.
  std::shared_ptr<AppState> keep = weak_of(state).lock();
  // `keep` is empty when the state is not held by a shared pointer, so the task works through the
  // raw pointer and uses `keep` only to hold the state alive.
  AppState* raw = &state;
  tasks_of(state).submit([keep, raw, id = *id, reply = std::move(reply)] {
    Result<Json> answer = fail(unexpected_text());
    // An exception must not leave the task early: the entry would stay in the map, and this and
    // every later start of the project would wait for an answer that never comes.
    try {
      answer = team_share_start(*raw, id);
    } catch (const std::exception& e) {
      answer = fail(e.what());
    }
    std::vector<std::function<void(Result<Json>)>> joined;
    {
      // The list is taken and the entry erased under one lock, so a caller either joined in time
      // to be answered below or begins a start of its own. That one finds the project already
      // shared if this one succeeded. Replies run after the lock is released.
      auto starts = state_of(*raw).share_starts.lock();
      if (auto it = starts->find(id); it != starts->end()) {
        joined = std::move(it->second);
        starts->erase(it);
      }
    }
    for (const auto& r : joined) r(answer);
    reply(std::move(answer));
  });
}

// Ends the invitations on the server as far as possible, then clears the secrets, the config and
// the sync state on this computer. Server failures do not stop it, and without a room key the
// calls are skipped and the local part still runs. `team` is a copy, so `room` stays valid after
// the project's share is reset.
Result<Json> team_share_stop(AppState& state, const std::string& id) {
  const config::Team team = TRY(config::find_team(facts_of(state).config, id));
  if (!team.share) return Json(nullptr);
  const std::string& room = team.share->room;
  if (auto key = room_key(state, room)) {
    // Each invitation ends with a call of its own at once, each within the call's own limit: a
    // server slow to answer keeps the stop no longer than one call, whoever is in the room.
    constexpr size_t at_once = 16;
    std::vector<std::string> ids;
    for (const auto& p : team.share->people)
      if (is_person_id(p.id)) ids.push_back(p.id);
    for (size_t from = 0; from < ids.size(); from += at_once) {
      // The vector's end joins its threads, so a batch finishes before the next begins and the
      // captured `room` and `key` outlive the calls. With 40 people the batches are 16, 16 and 8.
      std::vector<std::jthread> calls;
      for (size_t i = from; i < std::min(ids.size(), from + at_once); ++i)
        calls.emplace_back([&state, &room, &key, person = ids[i]] {
          (void)room_call(state, "DELETE", room_path(room, "/invites/" + path_segment(person)), *key);  // kept going
        });
    }
  }
  // Done after the calls above, which need the room key. The id checks keep malformed ids out of
  // the secret names.
  if (is_room_id(room)) {
    for (const auto& p : team.share->people)
      if (is_person_id(p.id))
        (void)facts_of(state).secrets.set(person_secret_name(room, p.id), "");  // a leftover is harmless
    (void)facts_of(state).secrets.set("team-owner:" + room, "");
  }
  {
    auto cfg = facts_of(state).config.lock();
    for (auto& t : cfg->teams)
      if (t.id == id) t.share.reset();
  }
  app::persist_config(state);
  {
    // Drops who was online and what was last published, so a later share of this project starts
    // with a whole state.
    auto sync = state_of(state).room_sync.lock();
    sync->online.erase(id);
    forget_published_state(*sync, id);
  }
  return Json(nullptr);
}

// The room's calls may take their whole limit: the stop waits on a thread of its own, not on the
// task pool the page's other calls share.
void team_share_stop_later(AppState& state, const Args& args, app::Reply reply) {
  auto id = args.text("team");
  if (!id) return reply(fail(id.error()));
  // The thread keeps its own reference to the state when the state is shared.
  std::shared_ptr<AppState> keep = weak_of(state).lock();
  AppState* raw = &state;
  // `reply` is copied into the thread, not moved, because the line after needs it if the thread
  // cannot be started.
  auto started = workers_of(state).start("team share stop", [keep, raw, id = *id, reply](std::stop_token) {
    Result<Json> answer = fail(unexpected_text());
    try {
      answer = team_share_stop(*raw, id);
    } catch (const std::exception& e) {
      answer = fail(e.what());
    }
    reply(std::move(answer));
  });
  if (!started) reply(fail(started.error()));
}

Result<Json> team_people(AppState& state, const Args& args) {
  const config::Team team = TRY(config::find_team(facts_of(state).config, TRY(args.text("team"))));
  if (!team.share) return Json{{"people", Json::array()}};
  const std::string key = TRY(room_key(state, team.share->room));
  return room_call(state, "GET", room_path(team.share->room, "/people"), key);
}

Result<Json> team_allow(AppState& state, const Args& args) {
  const config::Team team = TRY(config::find_team(facts_of(state).config, TRY(args.text("team"))));
  const std::string person = TRY(args.text("id"));
  if (!team.share) return fail("not shared");
  const std::string key = TRY(room_key(state, team.share->room));
  // Checked before the id goes into the path.
  if (!is_person_id(person)) return fail(not_in_room_text());
  TRY(room_call(state, "POST", room_path(team.share->room, "/invites/" + path_segment(person) + "/allow"), key));
  return Json(nullptr);
}

Result<Json> team_remove(AppState& state, const Args& args) {
  const std::string id = TRY(args.text("team"));
  const config::Team team = TRY(config::find_team(facts_of(state).config, id));
  const std::string person = TRY(args.text("id"));
  if (!team.share) return fail("not shared");
  const std::string& room = team.share->room;
  const std::string key = TRY(room_key(state, room));
  if (!is_person_id(person)) return fail(not_in_room_text());
  // The server goes first: if it refuses, TRY returns here with the secret and the config entry
  // untouched, and the removal can be tried again.
  TRY(room_call(state, "DELETE", room_path(room, "/invites/" + path_segment(person)), key));
  (void)facts_of(state).secrets.set(person_secret_name(room, person), "");  // the person is gone from the room already
  {
    auto cfg = facts_of(state).config.lock();
    for (auto& t : cfg->teams)
      if (t.id == id && t.share) std::erase_if(t.share->people, [&](const auto& p) { return p.id == person; });
  }
  app::persist_config(state);
  return Json(nullptr);
}

}  // namespace

// Works on decoded characters, not bytes, so blanks outside ASCII split words too. "  Ann \t Lee "
// becomes "Ann Lee", and a name of blanks alone becomes empty, which team_invite refuses.
std::string clean_person_name(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (char32_t c : utf8_decode(name)) {
    if (is_unicode_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // Also brings the moved-from string back to a known empty state before the next word.
      word.clear();
    } else {
      utf8_append(word, c);
    }
  }
  // The last word has no blank after it to push it.
  if (!word.empty()) words.push_back(std::move(word));
  return cut_chars(join(words, " "), 60);
}

namespace {

// Makes the person's secret and key here, registers the invitation, keeps both and returns the
// link. Everything that can be refused locally is checked before the server call.
Result<Json> team_invite(AppState& state, const Args& args) {
  const std::string id = TRY(args.text("team"));
  const std::string given_name = TRY(args.text("name"));
  const std::string role = TRY(args.text("role"));
  const config::Team team = TRY(config::find_team(facts_of(state).config, id));
  if (!team.share) return fail(tr("ยังไม่ได้แชร์โปรเจกต์นี้", "This project is not shared yet"));
  if (role != "view" && role != "answer" && role != "command") return fail("role");
  const std::string name = clean_person_name(given_name);
  if (name.empty()) return fail(tr("ใส่ชื่อของคนที่ชวน", "Give the person's name"));
  const std::string secret_bytes = random_bytes(32);
  const std::string key_bytes = random_bytes(32);
  if (secret_bytes.size() != 32 || key_bytes.size() != 32) return fail("random");
  const std::string secret = base64url(secret_bytes);
  const std::string& room = team.share->room;
  const std::string owner = TRY(room_key(state, room));
  // The server gets only a hash of the secret, taken over its base64url text of 43 characters, not
  // over the 32 raw bytes. The sealing key is not sent at all.
  const Json answer = TRY(room_call(state, "POST", room_path(room, "/invites"), owner,
                                    Json{{"name", name}, {"role", role}, {"secret_hash", sha256_hex(secret)}}));
  const std::string person = text_field(answer, "id");
  if (!is_person_id(person)) return fail(unexpected_text());
  // Stored before the person is listed, so a failed save does not leave someone in the config
  // whose link cannot be built again.
  TRY(facts_of(state).secrets.set(person_secret_name(room, person),
                                  dump_compact(Json{{"secret", secret}, {"key", base64url(key_bytes)}})));
  {
    // A negative clock reading is raised to 0 first, since -1 cast to uint64_t would become an
    // enormous time.
    auto cfg = facts_of(state).config.lock();
    for (auto& t : cfg->teams)
      if (t.id == id && t.share)
        t.share->people.push_back(config::SharedPerson{
            person, name, role, static_cast<uint64_t>(std::max<int64_t>(0, facts_of(state).clock->now_ms()))});
  }
  app::persist_config(state);
  {
    // The new person has received nothing yet, so the next round must send the whole state and not
    // just what changed.
    auto sync = state_of(state).room_sync.lock();
    forget_published_state(*sync, id);
  }
  runner::append_event(
      state, id, "", "info",
      replace_all(tr("ชวน {name} เข้าโปรเจกต์แล้ว", "{name} was invited into the project"), "{name}", name),
      {{"team_share", "invited"}});
  PersonKey key{};
  // Fits exactly: key_bytes was checked to be 32 bytes long above.
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  return Json{{"id", person}, {"link", person_link(state, room, person, secret, key)}};
}

// Rebuilds the link from the secrets kept by team_invite, without asking the server.
Result<Json> team_link(AppState& state, const Args& args) {
  const config::Team team = TRY(config::find_team(facts_of(state).config, TRY(args.text("team"))));
  const std::string person = TRY(args.text("id"));
  if (!team.share) return fail("not shared");
  auto keys = load_person_keys(state, team.share->room, person);
  if (!keys) return fail(tr("ไม่พบลิงก์ของคนนี้ในเครื่อง", "This person's link is not on this machine"));
  return Json(person_link(state, team.share->room, person, keys->secret, keys->key));
}

}  // namespace

// The two immediate rows make no room call. Rows with nullptr as the plain handler answer through
// the reply function given after it, once their task or thread is done.
std::vector<app::CommandRow> team_command_rows() {
  return {
      {"team_share", Mode::immediate, {"team"}, team_share},
      {"team_link", Mode::immediate, {"team", "id"}, team_link},
      {"team_people", Mode::outside, {"team"}, team_people},
      {"team_share_start", Mode::outside, {"team"}, nullptr, team_share_start_later},
      {"team_invite", Mode::outside, {"team", "name", "role"}, team_invite},
      {"team_remove", Mode::outside, {"team", "id"}, team_remove},
      {"team_allow", Mode::outside, {"team", "id"}, team_allow},
      {"team_share_stop", Mode::outside, {"team"}, nullptr, team_share_stop_later},
  };
}

}  // namespace molvane::rooms
