// Sharing a project through a team room: the team server call and its texts, the room's keys and
// sealed texts (opened by a person with code of their own), the sharing commands, the room round
// with the people's commands, and the sync worker on a manual clock.
#include "rooms/team.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "board/board.hpp"
#include "config/config.hpp"
#include "coord/ask.hpp"
#include "core/crypto.hpp"
#include "fakes/team_server.hpp"
#include "rooms/rooms_fixture.hpp"
#include "rooms/team_commands.hpp"
#include "rooms/team_items.hpp"
#include "runner/approvals.hpp"
#include "runner/log.hpp"
#include "runner/state.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "support/test_copy.hpp"

using namespace molvane;
using molvane::testing::eventually;
using test_support::ScopedEnv;
using test_support::TeamServer;

namespace {

// Runs the sharing of a project from start to stop against a fake team server, with the real
// commands, files and sealing of a desk copy. The fixture shares the project and invites Ann,
// whose commands are sealed by a separate program and put on the server. A call to
// rooms::poll_room then fetches them, carries them out and sends back sealed states and lines. The
// tests read the results from the board, the log and the requests the server has kept. The server
// and the manual clock outlive a restart of the desk, so what the desk still knows afterwards must
// come from its files.
const std::string room_id = "RoomRoomRoomRoomRoomRoomRoomRoom";

// The fake person's own sealing and opening; nullopt when it does not open.
std::optional<std::string> person_run(const std::string& what, const std::string& key, const std::string& ad,
                                      const std::string& text) {
  // The command goes through a shell, so each argument is put in single quotes. A quote inside
  // closes the text, adds an escaped one and opens it again: a'b becomes 'a'\''b'. Without this,
  // JSON or a name holding a quote would break the command.
  auto quote = [](const std::string& s) { return "'" + replace_all(s, "'", "'\\''") + "'"; };
  const std::string cmd = std::string(MOLVANE_SOURCE_DIR) + "/tests/fakes/team-person " + what + " " + quote(key) +
                          " " + quote(ad) + " " + quote(text);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The program's failing exit is how "does not open" is told. The tests for a wrong key or
  // address rely on nullopt here, not on an empty text.
  if (pclose(p) != 0) return std::nullopt;
  // Only the sealed text loses its line feed. An opened text stays byte for byte as printed,
  // because tests compare it with what was sealed.
  if (what == "seal" && out.ends_with('\n')) out.pop_back();
  return out;
}

class TeamRoom : public test_support::TestCopy {
 protected:
  // The clock starts at the real time and is handed to the copy when it is loaded. Tests must take
  // the times in commands from this clock, since commands are refused when their time is too far
  // from it.
  void SetUp() override {
    clock = std::make_shared<ManualClock>(now_ms());
    load_copy("molvane-team", clock);
    start();
  }
  // Runs after the first load and after each restart, so it sets again what lives only in memory,
  // such as the address.
  void start() {
    // The extra slashes check that the base address is trimmed; server.url() itself ends without
    // one.
    facts_of(*state).run_mode.team_url = server.url() + "///";
    test_support::join_rooms(*state);
    ASSERT_TRUE(facts_of(*state).secrets.set("member-token", "tok-1"));
    {
      auto cfg = facts_of(*state).config.lock();
      config::Team t = config::default_team();
      t.id = "p1";
      t.name = "Shop";
      t.cwd = dir.string();
      config::Agent a = config::default_agent();
      a.id = "m1";
      a.name = "Nok";
      t.agents = {a};
      t.boss_id = "m1";
      // After a restart the saved config already holds p1 with its sharing. Inserting a fresh
      // project then would put one without a room in front of it, and project() reads the first.
      if (cfg->teams.empty() || cfg->teams[0].id != "p1") cfg->teams.insert(cfg->teams.begin(), t);
    }
  }
  // The desk stopped and started again on the same folder.
  void restart() {
    // The folder and the clock are kept, and so is the fake server with its messages and request
    // list.
    reload_copy(clock);
    ASSERT_TRUE(state);
    start();
  }
  Result<Json> run(std::string_view name, Json args) { return app::testing::call(*state, name, std::move(args)); }
  config::Team project() {
    auto cfg = facts_of(*state).config.lock();
    return cfg->teams[0];
  }
  // A shared project with Ann invited in the role given.
  std::string share_with_ann(const std::string& role) {
    // Checks here use EXPECT, because ASSERT can't be used in a function that returns a value. On
    // a failed invitation the link is empty. The tests count on the server naming the first person
    // p1p1p1p1p1p1p1p1 and the second p2p2p2p2p2p2p2p2.
    auto started = run("team_share_start", {{"team", "p1"}});
    EXPECT_TRUE(started) << started.error();
    auto invited = run("team_invite", {{"team", "p1"}, {"name", "Ann"}, {"role", role}});
    EXPECT_TRUE(invited) << invited.error();
    return invited ? (*invited)["link"].get<std::string>() : "";
  }
  // A link ends in "#person.secret.key", so the key is the third part after the "#". It is asked
  // for anew each time, which works only while the desk still holds this person's secret.
  std::string ann_key() { return split(split(share_link(), '#')[1], '.')[2]; }
  std::string share_link() {
    auto link = run("team_link", {{"team", "p1"}, {"id", "p1p1p1p1p1p1p1p1"}});
    return link ? link->get<std::string>() : "";
  }
  void ann_sends(const Json& command) {
    // The text is sealed for "room:person". The same pair must be used to open it, so a message
    // can't be passed off as another person's or moved to another room.
    auto sealed = person_run("seal", ann_key(), room_id + ":p1p1p1p1p1p1p1p1", dump_compact(command));
    ASSERT_TRUE(sealed);
    // The kind also travels in the clear beside the sealed text. The desk compares the two, so
    // they are taken from the same field here.
    server.add_message("p1p1p1p1p1p1p1p1", command["t"].get<std::string>(), *sealed);
  }
  // Reads through the same tail as the people's view, so a test that writes a long log sees only
  // the end of it.
  std::vector<Json> log() { return rooms::recent_log_events(facts_of(*state).logs_dir, "p1"); }
  std::vector<std::string> info_texts() {
    std::vector<std::string> out;
    for (const auto& e : log())
      if (e["kind"] == "info") out.push_back(e["text"].get<std::string>());
    return out;
  }

  TeamServer server;
  std::shared_ptr<ManualClock> clock;
};

TEST_F(TeamRoom, TheCallsAuthoriseAndNameTheServersRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // Known refusals get a text of their own; the rest show the status and the server's word for it.
  // An error that is not a text is left blank, and a carriage return and line feed become two
  // spaces, so the message stays on one line. Status 200 does not help the 9 MiB answer.
  const Case cases[] = {
      {403, R"({"error":"not-owner"})", "The room no longer knows this machine: stop sharing and start again"},
      {401, R"({"error":"sign-in"})", "Sign in to your Molvane account first"},
      {404, R"({"error":"gone away"})", "The team room answered unexpectedly (404 gone away)"},
      {500, "", "The team room answered unexpectedly (500 )"},
      {400, R"({"error":{"code":1}})", "The team room answered unexpectedly (400 )"},
      {500, R"({"error":"down\r\nfor now"})", "The team room answered unexpectedly (500 down  for now)"},
      // Not served: a redirect is not followed, half an answer is not taken.
      {302, R"({"room":"x"})", "The team room answered unexpectedly (302 )"},
      {200, "\"" + std::string(9 << 20, 'x') + "\"", "The team room answered unexpectedly (200 )"},
  };
  for (const auto& c : cases) {
    server.fail_with(std::pair{c.status, c.body});
    auto r = rooms::room_call(*state, "GET", "/api/rooms/x/people", "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
  server.fail_with(std::pair{200, ""});
  // An empty body with status 200 is a success and reads as null. Without a room key the call is
  // signed with the member's token as "Bearer"; with one it is signed as "Owner", as the two
  // checks below show.
  EXPECT_EQ(rooms::room_call(*state, "POST", "/api/rooms", std::nullopt), Json(nullptr));
  auto sent = server.requests();
  EXPECT_EQ(sent.back().authorization, "Bearer tok-1");
  EXPECT_EQ(sent.front().authorization, "Owner k");
  // A 401 signs nobody out here.
  EXPECT_TRUE(facts_of(*state).secrets.get("member-token"));

  // An empty token counts as signed out. The call is given a room key and still stops before
  // anything is sent, which the unchanged number of requests proves.
  ASSERT_TRUE(facts_of(*state).secrets.set("member-token", ""));
  const size_t before = server.requests().size();
  EXPECT_EQ(rooms::room_call(*state, "GET", "/api/rooms/x/people", "k").error(), "You are not signed in");
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(TeamRoom, TheAddressIsTheTestCopysOnlyWhenLocalOrHttps) {
  EXPECT_EQ(rooms::team_base_url(*state), server.url());
  // Plain http is taken only for this machine. Any other such address gives an empty base, and the
  // call then reports that the server can't be reached.
  facts_of(*state).run_mode.team_url = "http://example.com/";
  EXPECT_EQ(rooms::team_base_url(*state), "");
  EXPECT_EQ(rooms::room_call(*state, "GET", "/api/rooms/x/people", "k").error(),
            "Could not reach the Molvane server. Check the internet connection and try again.");
  facts_of(*state).run_mode.team_url = "https://rooms.example/";
  EXPECT_EQ(rooms::team_base_url(*state), "https://rooms.example");
  // The address set above is honoured only while a data folder marks the desk as a test copy.
  // Without it the setting is ignored.
  facts_of(*state).run_mode.data_dir.reset();  // not a test copy: the built-in address
  EXPECT_TRUE(rooms::team_base_url(*state).starts_with("https://"));
  EXPECT_NE(rooms::team_base_url(*state), server.url());
}

TEST_F(TeamRoom, KeysOfTheRoomAndItsPeopleAreTakenOnlyInTheirForm) {
  EXPECT_EQ(rooms::room_key(*state, room_id).error(), "This room's key is not on this machine");
  // The key becomes part of the Authorization header, where a line break would start a header of
  // its own. Keys with a line feed or a tab are therefore refused, not trimmed.
  for (const std::string bad : {"k\r\nX-Other: 1", "k\n", "k\t"}) {
    ASSERT_TRUE(facts_of(*state).secrets.set("team-owner:" + room_id, bad));
    EXPECT_FALSE(rooms::room_key(*state, room_id)) << bad;
  }
  ASSERT_TRUE(facts_of(*state).secrets.set("team-owner:" + room_id, "owner-1"));
  EXPECT_EQ(rooms::room_key(*state, room_id), "owner-1");
  // One letter short: a room id of 31 characters does not name a key.
  EXPECT_FALSE(rooms::room_key(*state, room_id.substr(1)));

  const std::string person = "abcdefghijklmnop";
  // 32 bytes become 43 characters in this form, without "=" at the end.
  const std::string good = rooms::base64url(std::string(32, '\x07'));
  struct Case {
    std::string value;
    bool taken;
  };
  // The secret must be there and be a text, though it may be empty. The key must decode to exactly
  // 32 bytes, so 31 and 33 fail, and it must be written in the URL alphabet without padding.
  // Anything else gives no person at all, not a half-filled one.
  const Case cases[] = {
      {dump_compact(Json{{"secret", "s"}, {"key", good}}), true},
      {dump_compact(Json{{"secret", ""}, {"key", good}}), true},
      {dump_compact(Json{{"secret", "s"}, {"key", rooms::base64url(std::string(31, 'a'))}}), false},
      {dump_compact(Json{{"secret", "s"}, {"key", rooms::base64url(std::string(33, 'a'))}}), false},
      {dump_compact(Json{{"secret", "s"}, {"key", base64_encode(std::string(32, '\xfb'))}}), false},  // "+" and "/"
      {dump_compact(Json{{"secret", "s"}, {"key", good + "="}}), false},
      {dump_compact(Json{{"secret", 1}, {"key", good}}), false},
      {dump_compact(Json{{"key", good}}), false},
      {"[]", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(facts_of(*state).secrets.set(rooms::person_secret_name(room_id, person), c.value));
    EXPECT_EQ(rooms::person_secret(*state, room_id, person).has_value(), c.taken) << c.value;
  }
  // The person's id becomes part of a secret's name, so an id with path signs in it is turned
  // away.
  EXPECT_FALSE(rooms::person_secret(*state, room_id, "../../x"));
}

TEST(SealedRoomText, OpensOnlyForItsPersonAndRoomAndWithThePersonsOwnCode) {
  rooms::PersonKey key{};
  // Each byte is different and the largest is 31 * 7 = 217, so a key that is shifted, cut or
  // reordered on the way to the other program would not open the text.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7);
  const std::string key_text = rooms::base64url(std::string(key.begin(), key.end()));
  const std::string plain = R"({"t":"state","project":{"name":"ร้าน"}})";
  auto a = rooms::seal_room_state(key, "R:p1", plain);
  auto b = rooms::seal_room_state(key, "R:p1", plain);
  ASSERT_TRUE(a && b);
  // Sealing the same text twice gives two results, so sealed texts can't be compared to find out
  // whether a state has changed.
  EXPECT_NE(*a, *b);
  // Sealing adds 28 bytes, and four characters carry three bytes without padding, rounded up. The
  // 27 bytes tried below are shorter than that addition alone and can't be a sealed text.
  EXPECT_EQ(a->size(), (4 * (28 + plain.size()) + 2) / 3);
  EXPECT_EQ(rooms::open_room_text(key, "R:p1", *a), plain);
  EXPECT_FALSE(rooms::open_room_text(key, "R:p2", *a));
  EXPECT_FALSE(rooms::open_room_text(key, "S:p1", *a));
  EXPECT_FALSE(rooms::open_room_text(key, "R:p1", *a + "="));
  EXPECT_FALSE(rooms::open_room_text(key, "R:p1", rooms::base64url(std::string(27, 'x'))));
  // The person's own program opens what the desk sealed and the other way round, so a change of
  // the format on one side only fails here.
  EXPECT_EQ(person_run("open", key_text, "R:p1", *a), plain);
  EXPECT_FALSE(person_run("open", key_text, "R:p2", *a));
  auto theirs = person_run("seal", key_text, "R:p1", "{\"t\":\"task\"}");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(rooms::open_room_text(key, "R:p1", *theirs), "{\"t\":\"task\"}");
}

TEST_F(TeamRoom, StartingASharingKeepsTheRoomOnlyWhenItsIdIsOfItsForm) {
  // The server answers with an id of 31 characters instead of 32. Neither the sharing nor the
  // owner's key may be kept, or the project would be tied to a room it can't use.
  server.set_room(room_id.substr(1));
  EXPECT_EQ(run("team_share_start", {{"team", "p1"}}).error(), "The team room answered unexpectedly");
  EXPECT_FALSE(project().share);
  EXPECT_FALSE(facts_of(*state).secrets.get("team-owner:" + room_id.substr(1)));

  server.set_room(room_id);
  auto view = run("team_share_start", {{"team", "p1"}});
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(dump_compact(*view), R"({"room":")" + room_id + R"(","plan":"free","people":[],"signed_in":true})");
  EXPECT_EQ(facts_of(*state).secrets.get("team-owner:" + room_id), server.owner_key());
  auto saved = read_file(dir / "config.json");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find(room_id), std::string::npos);
  // The config holds the room's id, but the owner's key must be only among the secrets.
  EXPECT_EQ(saved->find(server.owner_key()), std::string::npos);
  // Asked again: the same view, no second room.
  EXPECT_EQ(run("team_share_start", {{"team", "p1"}}), *view);
  EXPECT_EQ(server.requests("POST", "/api/rooms").size(), 2u);  // the refused one and this one
  EXPECT_EQ(run("team_share", {{"team", "nope"}}).error(), "Project not found");
}

// A start asked while the room is being made joins that start: one room, one answer for both.
TEST_F(TeamRoom, TwoStartsAtOnceMakeOneRoom) {
  std::promise<Result<Json>> second;
  bool asked = false;
  // The hook runs while the server still holds the first start's request, so the second start
  // surely arrives before the room exists. The flag keeps a further request from asking a third
  // time.
  server.on_request([&](const std::string& method, const std::string& path) {
    if (method != "POST" || path != "/api/rooms" || asked) return;
    asked = true;
    // The answer comes through a callback and is awaited only after the first start is back.
    // Waiting inside the hook would hold up the very request that both starts depend on.
    app::dispatch_command(*state, "team_share_start", {{"team", "p1"}},
                          [&](Result<Json> r) { second.set_value(std::move(r)); });
  });
  auto first = run("team_share_start", {{"team", "p1"}});
  server.on_request(nullptr);
  ASSERT_TRUE(asked);
  ASSERT_TRUE(first) << first.error();
  auto joined = second.get_future();
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(joined.get(), first);
  EXPECT_EQ(server.requests("POST", "/api/rooms").size(), 1u);
  EXPECT_EQ(facts_of(*state).secrets.get("team-owner:" + room_id), server.owner_key());
  ASSERT_TRUE(run("team_invite", {{"team", "p1"}, {"name", "Ann"}, {"role", "view"}}));
  // The invited person is still in the view, so asking to start again neither replaced the room
  // nor emptied it.
  EXPECT_EQ(run("team_share_start", {{"team", "p1"}}).value_or(Json())["people"].size(), 1u);
}

TEST_F(TeamRoom, AnInvitationGivesALinkWhoseSecretOnlyTheHashOfReachesTheServer) {
  ASSERT_TRUE(run("team_share_start", {{"team", "p1"}}));
  // Roles are compared letter by letter: "View" is not "view".
  EXPECT_EQ(run("team_invite", {{"team", "p1"}, {"name", "Ann"}, {"role", "View"}}).error(), "role");
  EXPECT_EQ(run("team_invite", {{"team", "p1"}, {"name", " \t\n"}, {"role", "view"}}).error(),
            "Give the person's name");
  auto invited = run("team_invite", {{"team", "p1"}, {"name", "  Ann   Lee\t"}, {"role", "view"}});
  ASSERT_TRUE(invited) << invited.error();
  const std::string link = (*invited)["link"].get<std::string>();
  EXPECT_EQ((*invited)["id"], "p1p1p1p1p1p1p1p1");
  ASSERT_TRUE(link.starts_with(server.url() + "/j/" + room_id + "#p1p1p1p1p1p1p1p1."));
  // The parts are the person's id, the secret and the key. They stand after the "#", which a
  // browser does not send to the server.
  const auto parts = split(split(link, '#')[1], '.');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].size(), 43u);
  EXPECT_EQ(parts[2].size(), 43u);
  auto invites = server.requests("POST", "/api/rooms/" + room_id + "/invites");
  ASSERT_EQ(invites.size(), 1u);
  // The whole body is compared, so neither the secret nor the key can slip into it. The name
  // arrives trimmed and with its inner spaces made one.
  EXPECT_EQ(dump_compact(invites[0].body),
            R"({"name":"Ann Lee","role":"view","secret_hash":")" + sha256_hex(parts[1]) + R"("})");
  EXPECT_EQ(invites[0].authorization, "Owner " + server.owner_key());
  EXPECT_EQ(share_link(), link);
  EXPECT_EQ(project().share->people.at(0).name, "Ann Lee");
  bool logged = false;
  for (const auto& e : log())
    logged |= e["text"] == "Ann Lee was invited into the project" && e["data"] == Json{{"team_share", "invited"}};
  EXPECT_TRUE(logged);
  // The limit is 60: a name of exactly that length is left alone, and one letter more is cut and
  // marked.
  EXPECT_EQ(rooms::clean_person_name(std::string(61, 'n')), std::string(60, 'n') + "…");
  EXPECT_EQ(rooms::clean_person_name(std::string(60, 'n')), std::string(60, 'n'));
  EXPECT_EQ(run("team_link", {{"team", "p1"}, {"id", "zzzzzzzzzzzzzzzz"}}).error(),
            "This person's link is not on this machine");
  // The server's answer names a person id that is not of its form: nothing is kept.
  server.set_person_ids({"short"});
  EXPECT_EQ(run("team_invite", {{"team", "p1"}, {"name", "Bo"}, {"role", "view"}}).error(),
            "The team room answered unexpectedly");
  EXPECT_EQ(project().share->people.size(), 1u);
}

TEST_F(TeamRoom, RemovingAPersonAndStoppingTheSharingForgetTheirKeysHere) {
  share_with_ann("view");
  ASSERT_TRUE(run("team_invite", {{"team", "p1"}, {"name", "Bo"}, {"role", "answer"}}));
  EXPECT_EQ(run("team_remove", {{"team", "p1"}, {"id", "../x"}}).error(), "This person is not in this room");
  // When the server refuses to remove someone, they stay listed here. Dropping them would hide a
  // person whose invitation still stands on the server.
  server.fail_with(std::pair{500, "{}"});
  EXPECT_FALSE(run("team_remove", {{"team", "p1"}, {"id", "p1p1p1p1p1p1p1p1"}}));
  EXPECT_EQ(project().share->people.size(), 2u);
  server.fail_with(std::nullopt);
  ASSERT_TRUE(run("team_remove", {{"team", "p1"}, {"id", "p1p1p1p1p1p1p1p1"}}));
  EXPECT_FALSE(facts_of(*state).secrets.get(rooms::person_secret_name(room_id, "p1p1p1p1p1p1p1p1")));
  ASSERT_EQ(project().share->people.size(), 1u);
  EXPECT_EQ(project().share->people[0].name, "Bo");
  EXPECT_EQ(run("team_people", {{"team", "p1"}}), (Json{{"people", Json::array()}}));

  // The server no longer answers: the sharing is cleared here all the same.
  server.fail_with(std::pair{403, R"({"error":"not-owner"})"});
  EXPECT_EQ(run("team_share_stop", {{"team", "p1"}}), Json(nullptr));
  // The stop does try to end the invitation that is left, once, and does not let the refusal keep
  // the keys on this machine.
  EXPECT_EQ(server.requests("DELETE", "/api/rooms/" + room_id + "/invites/p2p2p2p2p2p2p2p2").size(), 1u);
  EXPECT_FALSE(project().share);
  EXPECT_FALSE(facts_of(*state).secrets.get("team-owner:" + room_id));
  EXPECT_FALSE(facts_of(*state).secrets.get(rooms::person_secret_name(room_id, "p2p2p2p2p2p2p2p2")));
  EXPECT_EQ(run("team_share", {{"team", "p1"}}), (Json{{"room", nullptr}, {"signed_in", true}}));
  EXPECT_EQ(run("team_allow", {{"team", "p1"}, {"id", "p2p2p2p2p2p2p2p2"}}).error(), "not shared");
}

// Stopping the sharing ends every invitation at once, each call within its own limit, and waits on
// no thread of the task pool: a server slow to answer holds the stop one call long, not one per person.
TEST_F(TeamRoom, StoppingTheSharingEndsTheInvitationsAtOnceOffThePool) {
  server.set_person_ids({"p1p1p1p1p1p1p1p1", "p2p2p2p2p2p2p2p2", "p3p3p3p3p3p3p3p3"});
  share_with_ann("view");
  ASSERT_TRUE(run("team_invite", {{"team", "p1"}, {"name", "Bo"}, {"role", "answer"}}));
  ASSERT_TRUE(run("team_invite", {{"team", "p1"}, {"name", "Cy"}, {"role", "view"}}));
  std::mutex m;
  std::condition_variable cv;
  size_t in = 0;
  size_t most = 0;
  bool go = false;
  // The hook holds each removal until three are inside at the same time. If they were sent one
  // after another, the first would wait its full 10 s alone and the highest count would stay at 1.
  server.on_request([&](const std::string& method, const std::string& path) {
    if (method != "DELETE" || path.find("/invites/") == std::string::npos) return;
    std::unique_lock lock(m);
    most = std::max(most, ++in);
    cv.notify_all();
    // Each call waits until all three are in (or the test gives up).
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return go || in == 3; });
    // Once one call has got through, the others need not wait, so a failing run costs 10 s and not
    // 30.
    go = true;
    cv.notify_all();
  });
  // Every pool thread busy: the stop must not need one.
  std::mutex pool_m;
  std::condition_variable pool_cv;
  bool pool_free = false;
  // One blocking task for each thread of the pool. If the stop needed a thread from it, it would
  // sit behind these for up to 20 s.
  for (size_t i = 0; i < tasks_of(*state).size(); ++i)
    tasks_of(*state).submit([&] {
      std::unique_lock lock(pool_m);
      pool_cv.wait_for(lock, std::chrono::seconds(20), [&] { return pool_free; });
    });
  const auto started = std::chrono::steady_clock::now();
  auto stopped = run("team_share_stop", {{"team", "p1"}});
  {
    // The pool is released before the result is checked, so a failed stop does not leave its
    // threads waiting out their 20 s.
    std::lock_guard lock(pool_m);
    pool_free = true;
  }
  pool_cv.notify_all();
  ASSERT_TRUE(stopped) << stopped.error();
  // The bound lies below both waits, the hook's 10 s and the pool's 20 s, so a stop that ran into
  // either one fails.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
  EXPECT_EQ(most, 3u);
  EXPECT_EQ(server.requests("DELETE", "/api/rooms/" + room_id + "/invites/").size(), 3u);
  EXPECT_FALSE(project().share);
  // The hook refers to locals of this test and must be gone before they are.
  server.on_request(nullptr);
}

TEST_F(TeamRoom, APersonsTaskReachesTheBoardOnceAndTheStateGoesBackSealed) {
  share_with_ann("command");
  ann_sends({{"t", "task"}, {"id", "x1"}, {"at", clock->now_ms()}, {"title", "Fix"}});
  // One round does it all: it fetches the command, adds the task and sends the state. That is why
  // the very first state sent already shows "Fix" on the board.
  auto round = rooms::poll_room(*state, project());
  ASSERT_TRUE(round) << round.error();
  auto tasks = board::load_board(facts_of(*state).data_dir, "p1").tasks;
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].title, "Fix");
  EXPECT_TRUE(tasks[0].detail.ends_with("Added by Ann (through the team link)")) << tasks[0].detail;

  auto ups = server.requests("POST", "/api/rooms/" + room_id + "/up");
  ASSERT_FALSE(ups.empty());
  EXPECT_EQ(ups[0].authorization, "Owner " + server.owner_key());
  const Json first = ups[0].body["events"][0];
  EXPECT_EQ(first["to"], "p1p1p1p1p1p1p1p1");
  auto opened = person_run("open", ann_key(), room_id + ":p1p1p1p1p1p1p1p1", first["data"].get<std::string>());
  ASSERT_TRUE(opened);
  auto value = parse_json(*opened);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["t"], "state");
  EXPECT_EQ((*value)["board"][0]["title"], "Fix");
  EXPECT_EQ((*value)["you"], (Json{{"name", "Ann"}, {"role", "command"}}));
  // Opening with the right key but for another person's address fails.
  EXPECT_FALSE(person_run("open", ann_key(), room_id + ":p2p2p2p2p2p2p2p2", first["data"].get<std::string>()));

  restart();
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  EXPECT_EQ(board::load_board(facts_of(*state).data_dir, "p1").tasks.size(), 1u);
  // The fresh desk asks for what comes after message 1, so the place it had reached was read from
  // the folder.
  EXPECT_EQ(server.requests("GET", "/api/rooms/" + room_id + "/down").back().target,
            "/api/rooms/" + room_id + "/down?after=1");
}

TEST_F(TeamRoom, WhatARoundCarriedOutBeforeItFailedIsNotCarriedOutAgainAfterARestart) {
  share_with_ann("command");
  ann_sends({{"t", "task"}, {"id", "x1"}, {"at", clock->now_ms()}, {"title", "Fix"}});
  // Only the sending fails. The command was fetched and carried out before that, and yet the round
  // as a whole reports an error.
  server.fail_with(std::pair{503, "{}"}, "/up");
  EXPECT_FALSE(rooms::poll_room(*state, project()));
  ASSERT_EQ(board::load_board(facts_of(*state).data_dir, "p1").tasks.size(), 1u);

  restart();
  server.fail_with(std::nullopt);
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  EXPECT_EQ(board::load_board(facts_of(*state).data_dir, "p1").tasks.size(), 1u);
  // The cursor was saved although the round failed. Had it moved only on success, the desk would
  // ask again from the start.
  EXPECT_EQ(server.requests("GET", "/api/rooms/" + room_id + "/down").back().target,
            "/api/rooms/" + room_id + "/down?after=1");
}

// A cursor file damaged from outside would run again what people sent before the restart: the room
// starts at its end instead, and what comes after runs.
TEST_F(TeamRoom, ADamagedCursorFileStartsTheRoomAtItsEnd) {
  share_with_ann("command");
  ann_sends({{"t", "task"}, {"id", "x1"}, {"at", clock->now_ms()}, {"title", "Fix"}});
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  restart();
  // The file is cut off in the middle of its JSON, and the room still holds message 1. Taking the
  // damage for "nothing read yet" would fetch that message again.
  ASSERT_TRUE(write_file_atomic(dir / "room-cursors.json", "{\"p1\": {\"room\""));
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  EXPECT_EQ(board::load_board(facts_of(*state).data_dir, "p1").tasks.size(), 1u);
  ann_sends({{"t", "task"}, {"id", "x2"}, {"at", clock->now_ms()}, {"title", "Next"}});
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  const auto tasks = board::load_board(facts_of(*state).data_dir, "p1").tasks;
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks.back().title, "Next");
  EXPECT_EQ(server.requests("GET", "/api/rooms/" + room_id + "/down").back().target,
            "/api/rooms/" + room_id + "/down?after=1");
  // The round also replaced the damaged file with a good one: the second message is noted as the
  // last read.
  EXPECT_NE(read_file(dir / "room-cursors.json").value_or("").find("\"seq\": 2"), std::string::npos);
}

TEST_F(TeamRoom, ANewRoomIsReadFromItsFirstMessageAfterSharingAgain) {
  share_with_ann("command");
  for (const std::string id : {"x1", "x2"})
    ann_sends({{"t", "task"}, {"id", id}, {"at", clock->now_ms()}, {"title", "Old " + id}});
  // The old room's cursor now stands at 2.
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  ASSERT_TRUE(run("team_share_stop", {{"team", "p1"}}));

  const std::string other = "OtherRoomOtherRoomOtherRoomOther";
  server.set_room(other);
  server.set_person_ids({"q1q1q1q1q1q1q1q1"});
  ASSERT_TRUE(run("team_share_start", {{"team", "p1"}}));
  auto invited = run("team_invite", {{"team", "p1"}, {"name", "Ann"}, {"role", "command"}});
  ASSERT_TRUE(invited) << invited.error();
  const std::string key = split(split((*invited)["link"].get<std::string>(), '#')[1], '.')[2];
  auto sealed = person_run("seal", key, other + ":q1q1q1q1q1q1q1q1",
                           dump_compact(Json{{"t", "task"}, {"id", "n1"}, {"at", clock->now_ms()}, {"title", "New"}}));
  ASSERT_TRUE(sealed);
  // Messages in the new room count from 1 again. With the old cursor of 2 still in use, this one
  // would be skipped.
  ASSERT_EQ(server.add_message("q1q1q1q1q1q1q1q1", "task", *sealed), 1u);

  // The first pass must carry the new task out and the second must not repeat it. Both times the
  // board holds three tasks: the two old ones, which stopping the sharing does not remove, and
  // "New".
  for (int restarts = 0; restarts < 2; ++restarts) {
    restart();
    ASSERT_TRUE(rooms::poll_room(*state, project()));
    const auto tasks = board::load_board(facts_of(*state).data_dir, "p1").tasks;
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks.back().title, "New");
  }
  EXPECT_EQ(server.requests("GET", "/api/rooms/" + other + "/down").back().target,
            "/api/rooms/" + other + "/down?after=1");
}

TEST_F(TeamRoom, SomeoneInvitedWhileARoundRunsGetsTheWholeStateNextRound) {
  share_with_ann("view");
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  bool invited = false;
  // The hook invites Bo while the desk is fetching, so the round began with a list of people that
  // did not have him. The flag keeps it to one invitation.
  server.on_request([&](const std::string& method, const std::string& path) {
    if (method != "GET" || !path.ends_with("/down") || invited) return;
    invited = true;
    auto r = run("team_invite", {{"team", "p1"}, {"name", "Bo"}, {"role", "view"}});
    EXPECT_TRUE(r) << r.error();
  });
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  server.on_request(nullptr);
  ASSERT_TRUE(invited);
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  // Ann already has this state. Bo must get it all the same, and in a single delivery, so what has
  // been sent must be kept for each person and not for the room.
  size_t to_bo = 0;
  for (const auto& d : server.delivered())
    if (d["to"] == "p2p2p2p2p2p2p2p2") ++to_bo;
  EXPECT_EQ(to_bo, 1u);
}

TEST_F(TeamRoom, ACommandPassesItsRoleFreshnessAndRepeatTestsInOrder) {
  // The commands go straight to rooms::apply_room_command, without a room or sealing. The people
  // are made up here and need no invitation.
  const config::Team team = project();
  const config::SharedPerson ann{"p1p1p1p1p1p1p1p1", "Ann", "command", 0};
  const config::SharedPerson bo{"p2p2p2p2p2p2p2p2", "Bo", "answer", 0};
  const config::SharedPerson viewer{"p3p3p3p3p3p3p3p3", "Cy", "view", 0};
  const int64_t now = clock->now_ms();
  auto task = [&](std::string id, int64_t at) {
    return Json{{"t", "task"}, {"id", std::move(id)}, {"at", at}, {"title", "T"}};
  };
  struct Case {
    const config::SharedPerson* person;
    std::string kind;
    Json value;
    std::string outcome;
  };
  // The tests run in order: role, time, id, repeat, then content. A time may lie 15 minutes back
  // or 5 ahead: 900,000 ms passes and 900,001 does not. Ids may have up to 64 characters and are
  // remembered for each person, so Bo may use Ann's "c5". A task without a title uses up its id:
  // the second "c8" is a repeat although its title is good. "command" does not include answering
  // questions.
  const Case cases[] = {
      {&ann, "message", task("c1", now), "not allowed"},  // "t" differs from the kind in the clear
      {&ann, "answer", {{"t", "answer"}, {"id", "c2"}, {"at", now}}, "not allowed"},
      {&bo, "answer", {{"t", "answer"}, {"id", "c2"}, {"at", now}}, "no such question"},
      {&viewer, "task", task("c3", now), "not allowed"},
      {&ann, "task", task("c4", now - 900'001), "too old"},
      {&ann, "task", task("c5", now - 900'000), "<ok>"},
      {&ann, "task", task("c6", now + 300'001), "too old"},
      {&ann, "task", {{"t", "task"}, {"id", "c7"}, {"title", "T"}}, "too old"},
      {&ann, "task", task(std::string(65, 'i'), now), "no id"},
      {&ann, "task", task(std::string(64, 'i'), now), "<ok>"},
      {&ann, "task", task("c5", now), "done already"},
      {&bo, "task", task("c5", now), "<ok>"},  // another person's key
      {&ann, "task", {{"t", "task"}, {"id", "c8"}, {"at", now}, {"title", " \t"}}, "no title"},
      {&ann, "task", {{"t", "task"}, {"id", "c8"}, {"at", now}, {"title", "T"}}, "done already"},
      {&ann, "message", {{"t", "message"}, {"id", "c9"}, {"at", now}, {"to", "m9"}, {"text", "x"}}, "no such member"},
      {&ann, "message", {{"t", "message"}, {"id", "c10"}, {"at", now}, {"to", "m1"}, {"text", " "}}, "empty"},
  };
  for (const auto& c : cases) {
    auto r = rooms::apply_room_command(*state, team, *c.person, c.kind, c.value);
    EXPECT_EQ(r ? "<ok>" : r.error(), c.outcome) << c.value;
  }
  const auto tasks = board::load_board(facts_of(*state).data_dir, "p1").tasks;
  // The three are Ann's "c5", her task with the 64-letter id and Bo's "c5".
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_TRUE(tasks[2].detail.ends_with("Added by Bo (through the team link)")) << tasks[2].detail;
}

TEST_F(TeamRoom, RefusedCommandsAreNotedForTheOwnerExceptRepeats) {
  share_with_ann("command");
  const int64_t now = clock->now_ms();
  ann_sends({{"t", "answer"}, {"id", "a1"}, {"at", now}, {"question", "q1"}, {"answers", {"yes"}}});
  // 16 minutes back and 6 ahead are both outside the window. They share the reason "too old",
  // which the entry therefore counts as 2.
  ann_sends({{"t", "task"}, {"id", "a2"}, {"at", now - 16 * 60'000}, {"title", "Old"}});
  ann_sends({{"t", "task"}, {"id", "a3"}, {"at", now + 6 * 60'000}, {"title", "Ahead"}});
  ann_sends({{"t", "task"}, {"id", ""}, {"at", now}, {"title", "No id"}});
  ann_sends({{"t", "message"}, {"id", "a4"}, {"at", now}, {"to", "m1"}, {"text", "hi"}});
  // The same id again. It is neither done nor counted as a refusal, since a room may well deliver
  // twice.
  ann_sends({{"t", "message"}, {"id", "a4"}, {"at", now}, {"to", "m1"}, {"text", "hi"}});
  ann_sends({{"t", "task"}, {"id", "a5"}, {"at", now}, {"title", "   "}});
  ann_sends({{"t", "message"}, {"id", "a6"}, {"at", now}, {"to", "m9"}, {"text", "hi"}});
  // A text that does not open and one from an unknown person are left out as well. The six are one
  // not allowed, two too old, one without an id, one without a title and one for no such member.
  server.add_message("p1p1p1p1p1p1p1p1", "task", "not sealed");
  server.add_message("zzzzzzzzzzzzzzzz", "task", "from nobody");
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  std::vector<Json> refusals;
  for (const auto& e : log())
    if (e["kind"] == "info" && e.contains("data") && e["data"].is_object() && e["data"].value("via", "") == "team")
      refusals.push_back(e);
  ASSERT_EQ(refusals.size(), 1u) << "one entry for the round";
  EXPECT_EQ(
      refusals[0]["text"],
      "6 things sent through the team link were not done: Ann: not allowed, too old (2), no id, no title, no such "
      "member");
  EXPECT_EQ(refusals[0]["data"], (Json{{"via", "team"}, {"by", "Ann"}, {"refused", 6}}));
  // A round with one refusal says it as it was.
  ann_sends({{"t", "task"}, {"id", "a7"}, {"at", now}, {"title", " "}});
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  EXPECT_EQ(info_texts().back(), "What Ann sent was not done: no title");
  EXPECT_EQ(log().back()["data"], (Json{{"via", "team"}, {"by", "Ann"}}));
  int messages = 0;
  for (const auto& e : log())
    if (e["kind"] == "user" && e["data"]["by"] == "Ann") ++messages;
  // The log holds the greeting once, so the repeat did not reach the member.
  EXPECT_EQ(messages, 1);
}

// A round whose sending failed after its commands were handled does not fetch them again: what it
// refused is told once, however many rounds the room's server keeps failing.
TEST_F(TeamRoom, ARoundThatFailsAfterItsCommandsTellsItsRefusalsOnce) {
  share_with_ann("view");
  ann_sends({{"t", "task"}, {"id", "r1"}, {"at", clock->now_ms()}, {"title", "Mine"}});
  server.fail_with(std::pair{500, "{}"}, "/up");
  // The first round fetches and refuses the command, then fails while sending. The second fails
  // too but has nothing left to refuse, and the last one succeeds.
  EXPECT_FALSE(rooms::poll_room(*state, project()));
  EXPECT_FALSE(rooms::poll_room(*state, project()));
  server.fail_with(std::nullopt);
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  size_t told = 0;
  for (const auto& text : info_texts())
    if (text == "What Ann sent was not done: not allowed") ++told;
  EXPECT_EQ(told, 1u);
}

// A guest cannot flood the owner's log: however many commands a round refuses, one entry counts them.
TEST_F(TeamRoom, ThreeHundredRefusalsAreOneEntryWithTheCount) {
  share_with_ann("view");
  // Sealed once and added 300 times, which saves starting the program for each. The id is the same
  // each time, but the role is tested before the repeat, so all of them count as "not allowed" and
  // none is passed over as done already.
  auto sealed = person_run("seal", ann_key(), room_id + ":p1p1p1p1p1p1p1p1",
                           dump_compact(Json{{"t", "task"}, {"id", "v1"}, {"at", clock->now_ms()}, {"title", "T"}}));
  ASSERT_TRUE(sealed);
  for (int i = 0; i < 300; ++i) server.add_message("p1p1p1p1p1p1p1p1", "task", *sealed);
  const size_t before = log().size();
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  const auto after = log();
  // Exactly one record more than before the round.
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back()["text"], "300 things sent through the team link were not done: Ann: not allowed (300)");
  EXPECT_EQ(after.back()["data"]["refused"], 300);
}

// What was done is on disk before it runs: the room sending a command again after a restart (as
// one whose cursor the desk lost when it was killed) does not carry it out twice.
TEST_F(TeamRoom, ACommandSentAgainAfterARestartDoesNotRunAgain) {
  share_with_ann("command");
  const Json task = {{"t", "task"}, {"id", "x1"}, {"at", clock->now_ms()}, {"title", "Fix"}};
  ann_sends(task);
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  ASSERT_EQ(board::load_board(facts_of(*state).data_dir, "p1").tasks.size(), 1u);
  restart();
  // Sealed and added afresh, so it has a new message number and the cursor does not cover it. Only
  // the remembered id "x1" keeps it from running again, and "x2" below shows that other commands
  // still pass.
  ann_sends(task);
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  EXPECT_EQ(board::load_board(facts_of(*state).data_dir, "p1").tasks.size(), 1u);
  ann_sends({{"t", "task"}, {"id", "x2"}, {"at", clock->now_ms()}, {"title", "Next"}});
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  EXPECT_EQ(board::load_board(facts_of(*state).data_dir, "p1").tasks.size(), 2u);
}

TEST_F(TeamRoom, DeliveriesGoOutAHundredAtATimeAndOnlyWhenThereIsSomethingNew) {
  share_with_ann("view");
  ASSERT_TRUE(rooms::poll_room(*state, project()));  // the first full state
  const size_t ups_before = server.requests("POST", "/api/rooms/" + room_id + "/up").size();
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  // With the state unchanged and no new line, the round sends no request at all, not an empty one.
  EXPECT_EQ(server.requests("POST", "/api/rooms/" + room_id + "/up").size(), ups_before);

  for (int i = 0; i < 230; ++i) runner::append_event(*state, "p1", "m1", "text", "line " + std::to_string(i));
  // An unchanged state: only the 230 lines go out.
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  auto ups = server.requests("POST", "/api/rooms/" + room_id + "/up");
  // 230 lines make three requests: 100, 100 and 30.
  ASSERT_EQ(ups.size(), ups_before + 3);
  EXPECT_EQ(ups[ups_before].body["events"].size(), 100u);
  EXPECT_EQ(ups[ups_before + 1].body["events"].size(), 100u);
  EXPECT_EQ(ups[ups_before + 2].body["events"].size(), 30u);
}

TEST_F(TeamRoom, AnOutageIsToldOnceAndASignedOutDeskAsksNothing) {
  share_with_ann("view");
  server.fail_with(std::pair{403, R"({"error":"not-owner"})"});
  const int64_t start = clock->now_ms();
  std::stop_source stop;
  // The sync loop runs on this thread and would not end by itself. The hook, called with the
  // clock's time when the loop waits, asks it to stop after 90 s of manual time.
  clock->on_wait = [&](int64_t now) {
    if (now - start >= 90'000) stop.request_stop();
  };
  rooms::room_sync_thread(*state, stop.get_token());
  std::vector<Json> outages;
  for (const auto& e : log())
    if (e["kind"] == "info" && e["text"].get<std::string>().starts_with("The team room cannot be reached:"))
      outages.push_back(e);
  // Three rounds failed in that time, and only the first is told.
  ASSERT_EQ(outages.size(), 1u);
  EXPECT_EQ(outages[0]["text"],
            "The team room cannot be reached: The room no longer knows this machine: stop sharing and start again");
  EXPECT_EQ(outages[0]["data"], (Json{{"team_share", "error"}}));
  EXPECT_EQ(server.requests("GET", "/api/rooms/" + room_id + "/down").size(), 3u);  // 30 s apart

  ASSERT_TRUE(facts_of(*state).secrets.set("member-token", ""));
  server.fail_with(std::nullopt);
  const size_t before = server.requests().size();
  std::stop_source again;
  const int64_t second = clock->now_ms();
  clock->on_wait = [&](int64_t now) {
    if (now - second >= 60'000) again.request_stop();
  };
  // Signed out for 60 s of manual time, the loop must go on waiting without a single request.
  rooms::room_sync_thread(*state, again.get_token());
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(TeamRoom, SigningOutWhileARoundRunsTellsNoOutage) {
  share_with_ann("view");
  server.on_request([&](const std::string& method, const std::string& path) {
    // The token goes away after the round has begun, so the round fails for a reason that is the
    // owner's own doing. It must not be told as an outage, and no further round may ask the
    // server.
    if (method == "GET" && path.ends_with("/down")) ASSERT_TRUE(facts_of(*state).secrets.set("member-token", ""));
  });
  const int64_t start = clock->now_ms();
  std::stop_source stop;
  clock->on_wait = [&](int64_t now) {
    if (now - start >= 60'000) stop.request_stop();
  };
  rooms::room_sync_thread(*state, stop.get_token());
  server.on_request(nullptr);
  EXPECT_EQ(server.requests("GET", "/api/rooms/" + room_id + "/down").size(), 1u);
  for (const auto& text : info_texts()) EXPECT_FALSE(text.starts_with("The team room cannot be reached:")) << text;
}

TEST_F(TeamRoom, EachOutageIsToldOnceAndARoundAfterSuccessWaitsItsQuietPace) {
  share_with_ann("view");
  const int64_t start = clock->now_ms();
  std::stop_source stop;
  // Failing for the first 10 s, working until 70 s, failing again until the end at 140 s.
  clock->on_wait = [&](int64_t now) {
    // The server's state is set at each wait, by the time since the start, so each round finds it
    // as that moment prescribes.
    const int64_t t = now - start;
    if (t < 10'000 || t >= 70'000)
      server.fail_with(std::pair{500, "{}"});
    else
      server.fail_with(std::nullopt);
    if (t >= 140'000) stop.request_stop();
  };
  rooms::room_sync_thread(*state, stop.get_token());
  int outages = 0;
  for (const auto& text : info_texts()) outages += text.starts_with("The team room cannot be reached:") ? 1 : 0;
  // The working stretch between the two failures ends the first outage, so the second one is told
  // again. Rounds follow a failure after 30 s and a quiet success after 20 s.
  EXPECT_EQ(outages, 2);
  // Rounds at 1 s (fails), 31 s and 51 s (nobody online: 20 s apart), 71 s (fails), 101 s, 131 s.
  EXPECT_EQ(server.requests("GET", "/api/rooms/" + room_id + "/down").size(), 6u);
}

TEST_F(TeamRoom, LinesNameWhoWroteAndTheFirstRoundLooksBackThirtyRecords) {
  share_with_ann("view");
  // With the two records below there are 42 new ones. The newest 30 are the last 28 tool calls and
  // those two, so the invitation's own entry lies too far back to be sent.
  for (int i = 0; i < 40; ++i) runner::append_event(*state, "p1", "m1", "tool", "Read " + std::to_string(i));
  runner::append_event(*state, "p1", "m1", "user", "please", {{"to", "m1"}});
  runner::append_event(*state, "p1", "m1", "text", "done", nullptr);
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  std::vector<Json> lines;
  for (const auto& d : server.delivered()) {
    auto opened = person_run("open", ann_key(), room_id + ":p1p1p1p1p1p1p1p1", d["data"].get<std::string>());
    ASSERT_TRUE(opened);
    auto v = parse_json(*opened);
    ASSERT_TRUE(v);
    if ((*v)["t"] == "line") lines.push_back(*v);
  }
  // Of the newest 30 records only these two are conversation; the tool calls only move the mark.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["member"], "m1");
  EXPECT_EQ(lines[0]["who"], "Nok");
  EXPECT_EQ(lines[0]["kind"], "user");
  // A user's line with no name in its data was written at the desk and is shown as the owner's. A
  // member's own line has an empty "by".
  EXPECT_EQ(lines[0]["by"], "the owner");
  EXPECT_EQ(lines[1]["text"], "done");
  EXPECT_EQ(lines[1]["by"], "");
}

// The lines a round sent are not sent again after a restart: the room's people would read them twice.
TEST_F(TeamRoom, LinesSentBeforeARestartAreNotSentAgain) {
  share_with_ann("view");
  runner::append_event(*state, "p1", "m1", "text", "before", nullptr);
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  // Opens everything delivered to the server so far with Ann's key and keeps the texts of the
  // lines, so a line sent twice would stand in the list twice.
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& d : server.delivered()) {
      auto opened = person_run("open", ann_key(), room_id + ":p1p1p1p1p1p1p1p1", d["data"].get<std::string>());
      if (!opened) continue;
      auto v = parse_json(*opened);
      if (v && (*v)["t"] == "line") out.push_back((*v)["text"].get<std::string>());
    }
    return out;
  };
  EXPECT_EQ(lines(), (std::vector<std::string>{"Ann was invited into the project", "before"}));
  clock->advance(60'000);
  restart();
  runner::append_event(*state, "p1", "m1", "text", "after", nullptr);
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  EXPECT_EQ(lines(), (std::vector<std::string>{"Ann was invited into the project", "before", "after"}));
  // The cursors the file kept read as before.
  const Json kept = parse_json(read_file(dir / "room-cursors.json").value_or("")).value_or(Json());
  EXPECT_EQ(kept["p1"]["room"], room_id);
  // Besides the room, the file keeps a whole number that marks how far the lines were sent.
  // Without it the fresh desk would look back again and repeat "before".
  EXPECT_TRUE(kept["p1"]["line"].is_number_unsigned()) << kept;
}

// Every person of the room, one who may only look included, sees "<secret>" where the log holds a
// password, an AWS key or a GitHub token: in the lines, in what a member is doing and on the board.
TEST_F(TeamRoom, PeopleSeeNoSecretOfTheLog) {
  share_with_ann("view");
  auto bo = run("team_invite", {{"team", "p1"}, {"name", "Bo"}, {"role", "command"}});
  ASSERT_TRUE(bo) << bo.error();
  // AKIA with 16 characters and ghp_ with 36 are the well-known forms of these two keys. They are
  // masked by their form alone, while "hunter2" is masked because of the option it follows.
  const std::string aws = "AK" + std::string("IA") + "ABCDEFGHIJ123456";
  const std::string token = "gh" + std::string("p_") + std::string(36, 'a');
  const std::string said = "Ran mysql -uroot -phunter2 shop; key " + aws + ", token " + token;
  runner::append_event(*state, "p1", "m1", "text", said, nullptr);
  runner::append_event(*state, "p1", "m1", "user", "use --password hunter2 now", {{"to", "m1"}});
  // The tool call is not sent as a line. It reaches people as what the member is doing, and only
  // while the member is marked as running, as is done below.
  runner::append_event(*state, "p1", "m1", "tool", "Bash: mysql -phunter2 -e 'select 1'", nullptr);
  auto added = board::change_stored_board(*state, "p1", [&](board::Board& b) -> Result<bool> {
    board::Task task;
    task.id = 1;
    task.title = "Rotate " + aws;
    task.status = "todo";
    b.tasks.push_back(task);
    return true;
  });
  ASSERT_TRUE(added) << added.error();
  {
    auto runs = runner::state_of(*state).runs.lock();
    (*runs)[runner::member_key("p1", "m1")].running = true;
  }
  ASSERT_TRUE(rooms::poll_room(*state, project()));
  for (const std::string person : {"p1p1p1p1p1p1p1p1", "p2p2p2p2p2p2p2p2"}) {
    const std::string link = run("team_link", {{"team", "p1"}, {"id", person}})->get<std::string>();
    const std::string key = split(split(link, '#')[1], '.')[2];
    std::vector<std::string> lines;
    Json seen;
    for (const auto& d : server.delivered()) {
      if (d["to"] != person) continue;
      auto opened = person_run("open", key, room_id + ":" + person, d["data"].get<std::string>());
      ASSERT_TRUE(opened);
      // The search covers each opened text whole, states included, so a secret in a field that the
      // checks below don't name is found too.
      for (const std::string secret : {std::string("hunter2"), aws, token})
        EXPECT_EQ(opened->find(secret), std::string::npos) << person << ": " << *opened;
      auto v = parse_json(*opened);
      ASSERT_TRUE(v);
      if ((*v)["t"] == "line") lines.push_back((*v)["text"].get<std::string>());
      if ((*v)["t"] == "state") seen = *v;
    }
    // The entries of the invitations come before, so only the last two lines are compared.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Ran mysql -uroot -p<secret> shop; key <secret>, token <secret>") << person;
    EXPECT_EQ(lines.back(), "use --password <secret> now") << person;
    EXPECT_EQ(seen["board"][0]["title"], "Rotate <secret>") << person;
    EXPECT_EQ(seen["members"][0]["doing"], "Bash: mysql -p<secret> -e 'select 1'") << person;
  }
}

TEST_F(TeamRoom, APersonDecidesOnlyWhatTheWorkLevelWouldLetThrough) {
  share_with_ann("view");
  const config::SharedPerson bo{"p2p2p2p2p2p2p2p2", "Bo", "answer", 0};
  auto ask = [&](Json args) {
    // Asking blocks until someone decides, so it runs on a thread of its own. Waiting for the list
    // to grow makes sure that the first question is listed before the second is asked.
    const size_t before = runner::list_approvals(*state).size();
    auto answer =
        std::async(std::launch::async, [this, args] { return runner::ask_approval(*state, "p1", "m1", "Bash", args); });
    eventually([&] { return runner::list_approvals(*state).size() != before; });
    return answer;
  };
  auto everyday = ask({{"command", "ls"}});
  auto risky = ask({{"command", "rm -rf ~"}});
  // Whatever fails below, the asking threads end before their futures are dropped.
  struct Cancel {
    app::AppState& s;
    // A future from std::async waits in its destructor for its thread. Locals go in reverse order,
    // so this object, declared after the futures, ends the questions before that wait begins.
    ~Cancel() { runner::cancel_approvals(s); }
  } cancel{*state};
  const Json listed = runner::list_approvals(*state);
  ASSERT_EQ(listed.size(), 2u);
  // The list's own order is not the asking order: [0] is the everyday one here.
  Json pending = listed;
  // Only the copy is put in order. The list itself stays as it was, because the state sent to Ann
  // is compared with it entry by entry.
  if (pending[0]["args"]["command"] != "ls") std::swap(pending[0], pending[1]);

  ASSERT_TRUE(rooms::poll_room(*state, project()));
  auto opened =
      person_run("open", ann_key(), room_id + ":p1p1p1p1p1p1p1p1", server.delivered().at(0)["data"].get<std::string>());
  ASSERT_TRUE(opened);
  const Json waiting = (*parse_json(*opened))["waiting"];
  ASSERT_EQ(waiting.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(waiting[i]["id"], listed[i]["id"]);
    EXPECT_EQ(waiting[i]["who"], "Nok");
    EXPECT_EQ(waiting[i]["risky"], waiting[i]["text"] != "ls") << waiting[i];
  }

  const int64_t now = clock->now_ms();
  auto decide = [&](std::string id, const Json& approval, Json allow) {
    return rooms::apply_room_command(
        *state, project(), bo, "approve",
        {{"t", "approve"}, {"id", std::move(id)}, {"at", now}, {"approval", approval["id"]}, {"allow", allow}});
  };
  // Neither yes nor no is taken for the risky one: refusing is a decision too. Each try has an id
  // of its own, or the later ones would be turned away as repeats.
  for (const auto& [id, allow] : {std::pair{"d1", true}, std::pair{"d2", false}}) {
    auto refused = decide(id, pending[1], allow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the owner decides this one");
  }
  // The text "yes" is not the boolean true, so it must not open the way. The asking member gets a
  // refusal that names Bo.
  ASSERT_TRUE(decide("d3", pending[0], "yes"));  // not a boolean: denied
  const auto answer = everyday.get();
  EXPECT_FALSE(answer.allowed);
  EXPECT_EQ(answer.note, "Bo (through the team link) did not allow it");
  EXPECT_EQ(runner::list_approvals(*state).size(), 1u);
  // The risky question is still waiting. Cancelling ends it as not allowed, and without that get()
  // would go on waiting.
  runner::cancel_approvals(*state);
  EXPECT_FALSE(risky.get().allowed);
}

TEST_F(TeamRoom, APersonAnswersOnlyASingleQuestionOfOneChoice) {
  share_with_ann("view");
  const config::SharedPerson bo{"p2p2p2p2p2p2p2p2", "Bo", "answer", 0};
  auto ask = [&](Json questions) {
    const size_t before = coord::pending_questions(*state).size();
    // The call holds its thread until the question is answered or skipped, so it runs apart, and
    // the test goes on once the question is listed.
    auto outcome = std::async(std::launch::async,
                              [this, questions] { return coord::ask_owner_and_wait(*state, "p1", "m1", questions); });
    eventually([&] { return coord::pending_questions(*state).size() != before; });
    return outcome;
  };
  const Json one = {{"question", "Ship it?"}, {"header", "Ship"}, {"options", {{{"label", "Yes"}}, {{"label", "No"}}}}};
  auto single = ask(Json::array({one}));
  auto two = ask(Json::array({one, one}));
  struct Skip {
    app::AppState& s;
    // Skips whatever is still open when a check fails, before the futures declared earlier wait
    // for their threads.
    ~Skip() {
      for (const auto& q : coord::pending_questions(s)) coord::mark_question_skipped(s, q["id"].get<std::string>());
    }
  } skip{*state};
  Json pending = coord::pending_questions(*state);
  ASSERT_EQ(pending.size(), 2u);
  // The order of the list is not relied on: the record with one question is moved to the front.
  if (pending[0]["questions"].size() != 1) std::swap(pending[0], pending[1]);  // [0]: the single one
  const int64_t now = clock->now_ms();
  auto answer = [&](std::string id, const Json& record) {
    return rooms::apply_room_command(
        *state, project(), bo, "answer",
        {{"t", "answer"}, {"id", std::move(id)}, {"at", now}, {"question", record["id"]}, {"answers", {"Yes", "No"}}});
  };
  // A record with two questions is left to the owner as a whole, even though two answers were
  // sent.
  auto refused = answer("q1", pending[1]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the owner answers this one");
  ASSERT_TRUE(answer("q2", pending[0]));
  const auto got = single.get();
  EXPECT_EQ(got.result, coord::AskResult::answered);
  // Of "Yes" and "No" only the first is taken, as the question allows one choice.
  EXPECT_EQ(got.answers, std::vector<std::string>{"Yes"});
  EXPECT_EQ(info_texts().back(), "Bo (through the team link) answered the question");
  // Bo's refused answer left this one open, so it has to be skipped here before its result can be
  // read.
  coord::mark_question_skipped(*state, pending[1]["id"].get<std::string>());
  EXPECT_EQ(two.get().result, coord::AskResult::skipped);
}

}  // namespace
