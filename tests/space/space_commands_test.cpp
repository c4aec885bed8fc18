// The space's commands against the account-server stand-in: the key (fetched, offered, typed), the
// key-check item, the item calls with their retries, and the panel's settings and local files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/facts.hpp"
#include "board/board.hpp"
#include "config/config.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "memory/knowledge.hpp"
#include "space/space.hpp"
#include "space/space_fixture.hpp"
#include "space/state.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"

using namespace molvane;
using molvane::testing::eventually;
using space::SpaceKey;
using test_support::AccountServer;

namespace {

// Copies exactly k.size() bytes out of raw, so raw must hold at least that many: memcpy checks no
// length.
SpaceKey as_key(const std::string& raw) {
  SpaceKey k{};
  std::memcpy(k.data(), raw.data(), k.size());
  return k;
}

// Runs each command on a clock the test controls and records how long each wait lasted, so the
// retry delays can be compared as plain numbers. waits collects the delays; last_wait is the
// moment the next one is measured from.
class SpaceCommands : public test_support::SpaceCopy {
 protected:
  void SetUp() override {
    clock = std::make_shared<ManualClock>();
    // Stores the time since the previous mark, not the clock's own reading, and then moves the
    // mark: waits of 2 s and then 8 s give {2000, 8000}.
    clock->on_wait = [this](int64_t) { waits.push_back(clock->now_ms() - last_wait), last_wait = clock->now_ms(); };
    load_account_copy(clock);
    // Marked again once loading is over, so the first recorded delay is counted from the start of
    // the test and not from zero.
    last_wait = clock->now_ms();
  }
  SpaceKey server_key() { return as_key(*server.space_key()); }
  // Puts a project straight into the live config, with no command and no write to disk by this
  // helper. The lock is held for that one statement, so callers that need the team afterwards lock
  // again.
  void add_project(const std::string& id, const std::string& name) {
    config::Team team = config::default_team();
    team.id = id;
    team.name = name;
    facts_of(*state).config.lock()->teams.push_back(team);
  }

  std::shared_ptr<ManualClock> clock;
  std::vector<int64_t> waits;
  int64_t last_wait = 0;
};

TEST_F(SpaceCommands, NotSignedInSendsNothing) {
  for (const char* name : {"space_state", "space_start"}) {
    auto r = run(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "You are not signed in");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SpaceCommands, StartFetchesTheKeyAndPutsTheKeyCheck) {
  sign_in();
  auto r = run("space_start");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "");
  auto stored = facts_of(*state).secrets.get("space-key");
  ASSERT_TRUE(stored);
  // The stored form is the full code, with prefix and dashes. A typed key may lack the dashes, so
  // what is stored is the formatted key and not the user's spelling.
  EXPECT_EQ(stored->size(), 68u);
  EXPECT_TRUE(stored->starts_with("MQK-"));
  EXPECT_EQ(*stored, space::format_key_code(server_key()));
  EXPECT_EQ(file("space-key-kept"), "1");
  auto items = server.space_items();
  ASSERT_TRUE(items.contains("key-check"));
  EXPECT_EQ(items["key-check"].bytes.size(), 51u);
  // Opening takes the item's name as well as the key, so the check has to be opened under the name
  // it is stored by.
  EXPECT_EQ(space::open_space_item(server_key(), "key-check", items["key-check"].bytes), space::key_check_text);
  auto key_gets = server.requests("GET", "/api/v1/space/key");
  ASSERT_EQ(key_gets.size(), 1u);
  EXPECT_EQ(key_gets[0].header("Accept-Language"), "en");

  // Again: the kept key, a listing that names the check, nothing stored.
  const size_t before = server.requests().size();
  ASSERT_TRUE(run("space_start"));
  auto after = server.requests();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().path, "/api/v1/space");
}

// A key asked for under one account and answered after another signed in here is not kept for the
// other: that sign-out cleared the key, and the next account's items would be sealed with this one.
TEST_F(SpaceCommands, AKeyAnsweredAfterAnotherAccountSignedInIsNotKept) {
  sign_in();
  // The key's answer is held back until release(), which leaves time to change the account while
  // the request is still open.
  server.script("GET", "/api/v1/space/key",
                {.body = dump_compact(Json{{"key", space::key_base64url(server_key())}}), .held = true});
  // Written by the thread below and read only after join(), so it needs no lock of its own.
  Result<Json> started = Json();
  std::thread start([&] { started = run("space_start"); });
  // Waits until the key request has reached the server. Without this the login could come first,
  // and the key would then be asked for under the second account.
  eventually([&] { return !server.requests("GET", "/api/v1/space/key").empty(); });
  ASSERT_EQ(server.requests("GET", "/api/v1/space/key").size(), 1u);
  server.set_user(Json{{"id", "u2"}, {"email", "other@example.com"}, {"name", "Other"}, {"verified", false}});
  ASSERT_TRUE(run("account_login", {{"email", "other@example.com"}, {"password", "pw"}}));
  // Only now does the first account's key arrive, with u2 already signed in: the late answer must
  // make the command fail and leave both the secret and the marker file unwritten.
  server.release();
  start.join();
  EXPECT_FALSE(started);
  EXPECT_EQ(facts_of(*state).secrets.get("space-key").value_or(""), "");
  EXPECT_EQ(file("space-key-kept"), "<missing>");
}

// A 507 is final for the upload: one PUT, no wait, the server's own message as the error, and a
// single space_full event with an empty object for the panel.
TEST_F(SpaceCommands, AFullSpaceIsToldOnceAndNotRetried) {
  sign_in();
  server.script("PUT", "/api/v1/space/key-check", AccountServer::error(507, "space_full", "The space is full"));
  auto r = run("space_start");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The space is full");
  EXPECT_EQ(server.requests("PUT", "/api/v1/space/key-check").size(), 1u);
  auto full = recorder.payloads("space_full");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0], Json::object());
  EXPECT_TRUE(waits.empty());
}

TEST_F(SpaceCommands, PassingFailuresAreRetriedAfterTwoEightAndThirtySeconds) {
  sign_in();
  struct Case {
    std::vector<int> statuses;  // answered before the stand-in's own
    size_t attempts;
    std::vector<int64_t> waits;
    bool ok;
  } cases[] = {
      {{503, 429}, 3, {2000, 8000}, true},
      {{500, 502, 599, 503}, 4, {2000, 8000, 30000}, false},
      {{404}, 1, {}, false},
      {{409}, 1, {}, false},
      {{}, 1, {}, true},
  };
  for (const auto& c : cases) {
    waits.clear();
    // The clock has moved during the case before, so the mark is set again or the first delay of
    // this case would include that time.
    last_wait = clock->now_ms();
    // The request log runs on across the cases, so attempts are counted as a difference.
    const size_t before = server.requests("PUT", "/api/v1/space/p-abc").size();
    for (int s : c.statuses) server.script("PUT", "/api/v1/space/p-abc", AccountServer::error(s, "x", "refused"));
    auto r = space::put_space_item(*state, "p-abc", "sealed");
    EXPECT_EQ(r.has_value(), c.ok) << c.statuses.size();
    EXPECT_EQ(server.requests("PUT", "/api/v1/space/p-abc").size() - before, c.attempts);
    EXPECT_EQ(waits, c.waits);
    server.script("PUT", "/api/v1/space/p-abc", {});  // clear what is left
    (void)space::put_space_item(*state, "p-abc", "sealed");
  }
  // Reads follow the same retry rule: the one scripted 503 is used up by the first request, and
  // the second returns the bytes left by the last put in the loop, hence two GETs.
  server.script("GET", "/api/v1/space/p-abc", AccountServer::error(503, "x", "busy"));
  auto got = space::get_space_item(*state, "p-abc");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "sealed");
  EXPECT_EQ(server.requests("GET", "/api/v1/space/p-abc").size(), 2u);
}

TEST_F(SpaceCommands, ClosingStopsTheRetries) {
  sign_in();
  // Set before the call, so the first 503, which would otherwise be worth up to three more
  // attempts, ends it after one request.
  facts_of(*state).closing = true;
  server.script("GET", "/api/v1/space/p-abc", AccountServer::error(503, "x", "busy"));
  EXPECT_FALSE(space::get_space_item(*state, "p-abc"));
  EXPECT_EQ(server.requests("GET", "/api/v1/space/p-abc").size(), 1u);
  facts_of(*state).closing = false;
}

TEST_F(SpaceCommands, NamesThatAreNotPlainFailWithoutARequest) {
  sign_in();
  const size_t before = server.requests().size();
  const SpaceKey key{};
  // An item's name becomes the last piece of the request path, where a slash, dots or a question
  // mark would address something else. Empty names and capitals are refused as well, and all four
  // item calls check before they send.
  for (const char* name : {"../me", "p-a/b", "", "p-A", "p-a?b"}) {
    EXPECT_FALSE(space::get_space_item(*state, name)) << name;
    EXPECT_FALSE(space::put_space_item(*state, name, "x")) << name;
    EXPECT_FALSE(space::delete_space_item(*state, name)) << name;
    EXPECT_FALSE(space::read_space_item(*state, key, name)) << name;
  }
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(SpaceCommands, DeletingWhatIsGoneSucceeds) {
  sign_in();
  server.set_space_item("p-abc", "x");
  EXPECT_TRUE(space::delete_space_item(*state, "p-abc"));
  // The item is already gone here, and that still counts as success, so a deletion that was cut
  // short can simply be run again.
  EXPECT_TRUE(space::delete_space_item(*state, "p-abc"));
  server.script("DELETE", "/api/v1/space/p-abc", AccountServer::error(500, "x", "broken"));
  auto r = space::delete_space_item(*state, "p-abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "broken");
  // Item calls leave out the language header that the key request sends.
  EXPECT_EQ(server.requests("DELETE", "/api/v1/space/p-abc")[0].has_header("Accept-Language"), false);
}

TEST_F(SpaceCommands, ReadsAJsonItem) {
  sign_in();
  const SpaceKey key = server_key();
  // Blanks after the JSON value are accepted, while the x that follows it in p-bad makes that item
  // unreadable.
  server.set_space_item("p-abc", *space::seal_space_item(key, "p-abc", R"({"v":2} )"));
  server.set_space_item("p-bad", *space::seal_space_item(key, "p-bad", "{\"v\":2} x"));
  // Sealed with another key, so it cannot be opened with this account's.
  server.set_space_item("p-other", *space::seal_space_item(SpaceKey{}, "p-other", "{}"));
  auto ok = space::read_space_item(*state, key, "p-abc");
  // There are two layers to check: the outer result says whether the call worked, the inner one
  // whether there was a readable item.
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, Json({{"v", 2}}));
  // An item that arrives but cannot be opened or parsed is a successful call with no value, not an
  // error, so callers must test the inner layer too.
  for (const char* name : {"p-bad", "p-other"}) {
    auto none = space::read_space_item(*state, key, name);
    ASSERT_TRUE(none) << name;
    EXPECT_FALSE(*none) << name;
  }
  const size_t before = server.requests().size();
  // The listing leaves out p-abc although the server does hold it. The listing is believed, and
  // the answer is "none" without a request.
  const Json listing = {{"items", Json::array({Json{{"name", "p-bad"}}})}};
  auto absent = space::read_space_item(*state, key, "p-abc", &listing);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(SpaceCommands, TypedKeysAreCheckedAgainstTheKeyCheck) {
  sign_in();
  ASSERT_TRUE(run("space_start"));
  // Clears the key on this machine while the key-check item stays on the server, so a typed key
  // still has something to be checked against.
  ASSERT_TRUE(facts_of(*state).secrets.set("space-key", ""));
  EXPECT_EQ(run("space_show_key").value(), nullptr);

  std::string typed;
  // The code as a user might type it: lower case and no dashes. It is accepted, and space_show_key
  // then gives back the standard form.
  for (char c : ascii_lower(space::format_key_code(server_key())))
    if (c != '-') typed += c;
  auto r = run("space_use_key", {{"keyText", typed}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(run("space_show_key").value(), space::format_key_code(server_key()));

  SpaceKey other{};
  other.fill(7);
  // The first text is a well-formed key that is not the account's; the second fails on its form
  // alone. They get different messages, so the user can tell a typing slip from a wrong key.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {space::format_key_code(other), "This key does not belong to this account's cloud space"},
      {"xyz", "That is not a space key (it starts with MQK-)"},
  };
  for (const auto& c : cases) {
    auto refused = run("space_use_key", {{"keyText", c.text}});
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error(), c.error);
  }
  // A refused key must not replace the good one already stored.
  EXPECT_EQ(run("space_show_key").value(), space::format_key_code(server_key()));
}

TEST_F(SpaceCommands, ALocalKeyIsOfferedOnce) {
  sign_in();
  SpaceKey mine{};
  mine.fill(9);
  // Stored in lower case on purpose: reading the key back ignores case and still yields the same
  // bytes.
  ASSERT_TRUE(facts_of(*state).secrets.set("space-key", ascii_lower(space::format_key_code(mine))));
  auto key = space::ensure_space_key(*state);
  ASSERT_TRUE(key);
  // The local key stays in use although the server holds a different one. The marker then reads
  // "other", and its presence is what keeps the next call from offering again.
  EXPECT_EQ(*key, mine);
  auto offers = server.requests("POST", "/api/v1/space/key");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].json()["key"], space::key_base64url(mine));
  EXPECT_FALSE(offers[0].has_header("Accept-Language"));
  EXPECT_EQ(file("space-key-kept"), "other");  // the stand-in holds a key already
  ASSERT_TRUE(space::ensure_space_key(*state));
  EXPECT_EQ(server.requests("POST", "/api/v1/space/key").size(), 1u);

  // A refused offer is made again; a taken one writes "1".
  std::filesystem::remove(dir / "space-key-kept");
  // With the marker removed the offer is made again, and this one fails. The call still succeeds,
  // because the local key is usable without the server, and no marker is written, so the next call
  // offers once more.
  server.script("POST", "/api/v1/space/key", AccountServer::error(500, "x", "broken"));
  ASSERT_TRUE(space::ensure_space_key(*state));
  EXPECT_EQ(file("space-key-kept"), "<missing>");
  // With no key on the server the offer is taken: the marker becomes "1" and the server now holds
  // the 32 bytes of value 9.
  server.set_space_key(std::nullopt);
  ASSERT_TRUE(space::ensure_space_key(*state));
  EXPECT_EQ(file("space-key-kept"), "1");
  EXPECT_EQ(server.space_key(), std::string(32, '\x09'));
}

TEST_F(SpaceCommands, AServerKeyThatIsNotValidIsNotStored) {
  sign_in();
  std::string good = space::key_base64url(server_key());
  // 32 bytes are 43 characters in base64url without padding. The cases are that text with a
  // padding sign, one character short, two too long, and a number in place of a string.
  for (Json bad : {Json(good + "="), Json(good.substr(0, 42)), Json(good + "AA"), Json(5)}) {
    // Scripted for each round, since a refused key is not stored and the next call therefore asks
    // the server again.
    server.script("GET", "/api/v1/space/key", {.body = dump_compact(Json{{"key", bad}})});
    auto r = space::ensure_space_key(*state);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "The server sent a space key that is not valid");
    EXPECT_FALSE(facts_of(*state).secrets.get("space-key").value_or("").starts_with("MQK"));
  }
}

TEST_F(SpaceCommands, TheStateListsTheProjectsCopies) {
  sign_in();
  ASSERT_TRUE(run("space_start"));
  // The id has a capital, while item names and the listing below use "abc": ids are matched in
  // lower case.
  add_project("Abc", "Shop");
  const SpaceKey key = server_key();
  // The project's size adds up its items, 4 + 6 + 2 = 12 bytes, with the c- item's 2 bytes also
  // given as code_size. updated_at is the latest of 100, 90 and 120.
  server.set_space_item("p-abc", "1234", 100);
  server.set_space_item("p-abc.s1.0", "123456", 90);
  server.set_space_item("c-abc", "12", 120);
  // No project here has this id, so its name can only come from opening the sealed index.
  server.set_space_item("p-far", *space::seal_space_item(key, "p-far", R"({"name":"Far away"})"), 50);
  // Used and quota are passed on as the server reports them: 77 is not the sum of the items above.
  server.set_space_numbers(1000, 77, 900);
  // last_sent takes the later of the two times, 9 and not 5.
  space::save_space_state(*state, "Abc", {{"at", 5}, {"code_at", 9}});
  ASSERT_TRUE(run("space_set_code", {{"team", "Abc"}, {"on", false}}));
  auto r = run("space_state");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["on"], true);
  EXPECT_EQ((*r)["started"], true);
  EXPECT_EQ((*r)["used"], 77);
  EXPECT_EQ((*r)["quota"], 1000);
  EXPECT_EQ((*r)["last_sent"], 9);
  // The key-check item is in the same listing but is not a project, so two entries are expected.
  ASSERT_EQ((*r)["projects"].size(), 2u);
  EXPECT_EQ((*r)["projects"][0], Json({{"team", "abc"},
                                       {"name", "Shop"},
                                       {"here", true},
                                       {"size", 12},
                                       {"updated_at", 120},
                                       {"code", true},
                                       {"code_size", 2},
                                       {"code_on", false}}));
  EXPECT_EQ((*r)["projects"][1]["name"], "Far away");
  EXPECT_EQ((*r)["projects"][1]["here"], false);
  // Code backup is on unless an id has been switched off, and that holds for projects that are not
  // on this machine too.
  EXPECT_EQ((*r)["projects"][1]["code_on"], true);
}

TEST_F(SpaceCommands, DeletingAProjectLeavesItsNeighbours) {
  sign_in();
  // An item belongs to the project when its name is p-abc or c-abc, alone or followed by a dot.
  // Matching on the bare prefix would take p-abcd and c-abcd.s.0 along with it.
  for (const char* name : {"p-abc", "p-abc.1", "p-abc.2", "c-abc", "c-abc.s.0", "p-abcd", "c-abcd.s.0", "key-check"})
    server.set_space_item(name, "x");
  space::save_space_state(*state, "abc", {{"size", 1}});
  auto r = run("space_delete_project", {{"team", "ABC"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
  std::vector<std::string> left;
  for (const auto& [name, item] : server.space_items()) left.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"c-abcd.s.0", "key-check", "p-abcd"}));
  // Deleting the cloud copy leaves this machine's record of the project in space.json as it was.
  EXPECT_EQ(file("space.json"), R"({"abc":{"size":1}})");
}

TEST_F(SpaceCommands, RestoreTakesWhatThisMachineLacks) {
  sign_in();
  const auto folder = dir / "abc-folder";
  std::filesystem::create_directories(folder);
  add_project("abc", "Shop");
  // The folder is set before the team is copied out below, because the knowledge is read from and
  // restored to that folder.
  facts_of(*state).config.lock()->teams.back().cwd = folder.string();
  const config::Team team = facts_of(*state).config.lock()->teams.back();
  // A project must exist here before it can be restored, so an unknown id is refused with that
  // explanation.
  auto fail_missing = run("space_restore", {{"team", "zzz"}});
  ASSERT_FALSE(fail_missing);
  EXPECT_TRUE(fail_missing.error().starts_with("This project is not on this machine yet")) << fail_missing.error();

  // What the copy carries: a log, a board with one task, knowledge with one entry.
  ASSERT_TRUE(write_file_atomic(facts_of(*state).logs_dir / "abc.jsonl", "{\"id\":1}\n{\"id\":2}\n"));
  board::Board board;
  board.next = 1;
  board.tasks.push_back(board::Task{.id = 1, .title = "Ship", .status = "todo"});
  ASSERT_TRUE(board::put_board(*state, "abc", board));
  memory::Knowledge knowledge;
  knowledge.next = 1;
  knowledge.items.push_back(memory::Item{.id = 1, .text = "Use tabs", .by = "you", .state = "active"});
  ASSERT_TRUE(memory::put_knowledge(*state, folder, knowledge));
  auto sent = space::backup_project_copy(*state, *space::ensure_space_key(*state), team);
  ASSERT_TRUE(sent) << sent.error();

  // An empty machine: no log, no tasks, no knowledge.
  std::filesystem::remove(facts_of(*state).logs_dir / "abc.jsonl");
  // The log, board and knowledge are emptied only after the backup, so the cloud copy is the one
  // place left that holds them.
  ASSERT_TRUE(board::put_board(*state, "abc", board::Board{}));
  ASSERT_TRUE(memory::put_knowledge(*state, folder, memory::Knowledge{}));
  // Counted after the board has been emptied, so that events from the test's own put_board calls
  // are not mistaken for the restore's.
  const size_t boards_before = recorder.payloads("board").size();
  auto r = run("space_restore", {{"team", "abc"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Brought back: history, task board, knowledge");
  EXPECT_EQ(file("logs/abc.jsonl"), "{\"id\":1}\n{\"id\":2}\n");
  EXPECT_EQ(recorder.payloads("history"), (std::vector<Json>{Json{{"team", "abc"}}}));
  EXPECT_GT(recorder.payloads("board").size(), boards_before);
  EXPECT_EQ(board::load_board(dir, "abc").tasks.at(0).title, "Ship");
  EXPECT_EQ(memory::load_knowledge(folder).items.at(0).text, "Use tabs");
  // Everything is back by now, so a second restore finds nothing this machine lacks and says so
  // instead of writing again.
  auto again = run("space_restore", {{"team", "abc"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "This machine already has as much as the cloud copy, or more: nothing was changed");
}

TEST_F(SpaceCommands, ThePaceIsOneOfFour) {
  // Other values are refused outright and not rounded to the nearest pace on offer; a refusal
  // leaves the backup job asleep.
  for (int bad : {30, 0, 61}) {
    auto r = run("space_set_every", {{"minutes", bad}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "That pace is not offered");
  }
  EXPECT_FALSE(space::state_of(*state).space_job_wake);
  ASSERT_TRUE(run("space_set_every", {{"minutes", 360}}));
  EXPECT_NE(file("config.json").find("\"backup_every_min\": 360"), std::string::npos) << file("config.json");
  // An accepted pace wakes the job, so the new interval counts at once and not after the old one
  // has run out.
  EXPECT_TRUE(space::state_of(*state).space_job_wake);
}

TEST_F(SpaceCommands, ASignInWithProjectsHereWakesTheBackup) {
  sign_in();
  // The first sign-in found no project to back up, so nothing was woken. The second differs only
  // in the project added before it.
  EXPECT_FALSE(space::state_of(*state).space_job_wake);
  add_project("abc", "Shop");
  sign_in();
  EXPECT_TRUE(space::state_of(*state).space_job_wake);
}

TEST_F(SpaceCommands, CodeSwitchesKeepEachIdOnce) {
  // Entries that are not strings are dropped on loading, which leaves a and b.
  ASSERT_TRUE(write_file_atomic(dir / "space-code.json", R"({"off":["a",1,"b",null]})"));
  EXPECT_EQ(space::load_space_code_settings(dir), (std::vector<std::string>{"a", "b"}));
  // Step by step: c off gives a, b, c; c off again changes nothing; a on gives b, c; zz on was not
  // in the list and changes nothing.
  ASSERT_TRUE(run("space_set_code", {{"team", "c"}, {"on", false}}));
  ASSERT_TRUE(run("space_set_code", {{"team", "c"}, {"on", false}}));
  ASSERT_TRUE(run("space_set_code", {{"team", "a"}, {"on", true}}));
  ASSERT_TRUE(run("space_set_code", {{"team", "zz"}, {"on", true}}));
  EXPECT_EQ(file("space-code.json"), R"({"off":["b","c"]})");
}

TEST_F(SpaceCommands, SpaceStateFileKeepsTheOrderOfFields) {
  space::save_space_state(*state, "a", {{"size", 5}, {"at", 7}});
  EXPECT_EQ(file("space.json"), R"({"a":{"size":5,"at":7}})");
  // A save merges into the project's entry: new fields go to the end, and a field already there
  // keeps its place. So error stays before code_hold when the next call empties it.
  space::save_space_state(*state, "a", {{"code_fp", "f"}, {"code_at", 8}, {"error", "x"}, {"code_hold", false}});
  space::save_space_state(*state, "a", {{"error", ""}});
  EXPECT_EQ(file("space.json"), R"({"a":{"size":5,"at":7,"code_fp":"f","code_at":8,"error":"","code_hold":false}})");
  // A document that is not an object, or has text after its end, is read as an empty object and
  // not as an error.
  for (const char* damaged : {"[1]", R"({"a":1} x)"}) {
    ASSERT_TRUE(write_file_atomic(dir / "space.json", damaged));
    EXPECT_EQ(space::load_space_state(dir), Json::object()) << damaged;
  }
  ASSERT_TRUE(write_file_atomic(dir / "space.json", R"({"n":3})"));
  // The entry for n is a number, which cannot take fields: the change is dropped and the file
  // stays as it was.
  space::save_space_state(*state, "n", {{"size", 1}});
  EXPECT_EQ(file("space.json"), R"({"n":3})");
  EXPECT_EQ(space::log_file_size(facts_of(*state).logs_dir, "missing"), 0u);
}

// A folder at the write's temporary name makes every write of `file` fail until it goes.
void block_writes(const std::filesystem::path& file) {
  // The folder gets a child so that it is not empty, since a plain remove would clear away an
  // empty one.
  std::filesystem::create_directories(std::filesystem::path(file.string() + ".tmp") / "x");
}
void unblock_writes(const std::filesystem::path& file) { std::filesystem::remove_all(file.string() + ".tmp"); }
// Counts only the lines that begin with the given text, so other output caught from stderr does
// not matter.
size_t lines_about(const std::string& said, const std::string& what) {
  size_t n = 0;
  for (const auto& line : split(said, '\n'))
    if (line.starts_with(what)) ++n;
  return n;
}

TEST_F(SpaceCommands, ChangesOfSpaceJsonThatCouldNotBeWrittenAreToldOnceAndWrittenWithTheNext) {
  block_writes(dir / "space.json");
  ::testing::internal::CaptureStderr();
  // Both saves fail on disk, but only the first is reported. Their changes stay in memory, and the
  // save for c further down writes a, b and c together.
  space::save_space_state(*state, "a", {{"size", 1}});
  space::save_space_state(*state, "b", {{"size", 2}});
  EXPECT_EQ(lines_about(::testing::internal::GetCapturedStderr(), "save space.json: "), 1u);
  EXPECT_EQ(file("space.json"), "<missing>");
  unblock_writes(dir / "space.json");
  space::save_space_state(*state, "c", {{"size", 3}});
  EXPECT_EQ(file("space.json"), R"({"a":{"size":1},"b":{"size":2},"c":{"size":3}})");
}

TEST_F(SpaceCommands, AKeyOfferAnsweredWhileItsMarkerCannotBeWrittenIsNotMadeAgain) {
  sign_in();
  SpaceKey mine{};
  mine.fill(9);
  ASSERT_TRUE(facts_of(*state).secrets.set("space-key", space::format_key_code(mine)));
  block_writes(dir / "space-key-kept");
  ::testing::internal::CaptureStderr();
  // The first call makes the offer and gets its answer, but the marker cannot be written. The
  // second must work from the remembered answer, with neither a new offer nor a second message.
  ASSERT_TRUE(space::ensure_space_key(*state));
  ASSERT_TRUE(space::ensure_space_key(*state));
  EXPECT_EQ(lines_about(::testing::internal::GetCapturedStderr(), "save space-key-kept: "), 1u);
  EXPECT_EQ(file("space-key-kept"), "<missing>");
  // The server's 409 is kept: offered again, the key would be taken for the one it holds.
  EXPECT_EQ(server.requests("POST", "/api/v1/space/key").size(), 1u);
  unblock_writes(dir / "space-key-kept");
  // Once the path is free, the marker is written from the remembered answer: the number of offers
  // is still one.
  ASSERT_TRUE(space::ensure_space_key(*state));
  EXPECT_EQ(file("space-key-kept"), "other");
  EXPECT_EQ(server.requests("POST", "/api/v1/space/key").size(), 1u);
}

// Changes made at once by several threads each keep the others': none is written over by an older copy.
TEST_F(SpaceCommands, ChangesOfSpaceJsonFromManyThreadsAllLand) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t)
    writers.emplace_back([&, t] {
      // Six threads each save five fields one at a time to a project of their own, 30 saves of one
      // file. If the read, change and write were not one step, a save from an older copy would
      // lose fields of another thread.
      for (int round = 0; round < 5; ++round)
        space::save_space_state(*state, "p" + std::to_string(t), {{"r" + std::to_string(round), round}});
    });
  for (auto& w : writers) w.join();
  // Read back from disk, so it checks what was written and not just what is held in memory.
  const Json doc = space::load_space_state(dir);
  ASSERT_EQ(doc.size(), 6u) << dump_compact(doc);
  for (int t = 0; t < 6; ++t)
    EXPECT_EQ(doc["p" + std::to_string(t)], Json({{"r0", 0}, {"r1", 1}, {"r2", 2}, {"r3", 3}, {"r4", 4}})) << t;
}

}  // namespace
