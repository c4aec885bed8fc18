// A team in the cloud against the account stand-in: set-up and its document, the refusals that send
// nothing, the encoded project paths, the room's sealed state and the commands sent to it.
#include <gtest/gtest.h>

#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "server/relay.hpp"
#include "server/road.hpp"
#include "space/bring.hpp"
#include "space/space.hpp"
#include "space/space_fixture.hpp"
#include "space/state.hpp"
#include "support/manual_clock.hpp"

using namespace molvane;
using test_support::AccountServer;
namespace fs = std::filesystem;

namespace {

// The tests run commands by name against a scripted account server and judge them by the requests
// that arrived, the answers, and the files and secrets left on disk. Each test starts with a
// loaded copy that runs on the manual clock and is already signed in, and puts a project into the
// live config where a command needs one. A room key exists only after cloud_setup has succeeded,
// so tests that read a room or send to it run that first. They then take the key the server
// received and use it to seal states and open commands as the room would.
class CloudTeam : public test_support::SpaceCopy {
 protected:
  void SetUp() override {
    load_account_copy(clock);
    sign_in();
  }
  // Gives the project a folder holding one real file, so that set-up has code to upload, and adds
  // it to the running config directly. The lock is a temporary that lasts only for the push_back
  // statement.
  void add_project(const std::string& id) {
    const fs::path folder = dir / ("folder-" + id);
    ASSERT_TRUE(write_file_atomic(folder / "readme.txt", "hi"));
    config::Team team = config::default_team();
    team.id = id;
    team.name = "Name " + id;
    team.cwd = folder.string();
    facts_of(*state).config.lock()->teams.push_back(team);
  }
  // Decodes the key the server was handed, so cloud_setup must have run for this id. The checks
  // are EXPECT because ASSERT cannot be used in a function that returns a value. The min keeps the
  // copy inside a short key, whose remaining bytes stay zero.
  server::BlobKey relay_key(const std::string& id) {
    std::string raw;
    EXPECT_TRUE(base64_decode(server.cloud_relay_key(id).value_or(""), raw));
    server::BlobKey key{};
    EXPECT_EQ(raw.size(), 32u);
    std::copy_n(raw.begin(), std::min<size_t>(raw.size(), 32), key.begin());
    return key;
  }

  // The int64_t matters: 1'800'000'000 * 1000 would overflow a 32-bit int. Time moves only when a
  // test moves it, so the stamp in a command can be compared exactly.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(int64_t{1'800'000'000} * 1000);
};

TEST_F(CloudTeam, SetUpUploadsAndHandsOverTheRoomKey) {
  add_project("p1");
  auto r = run("cloud_setup", {{"team", "p1"}, {"claude", " tok \n"}});
  ASSERT_TRUE(r) << r.error();
  auto puts = server.requests("PUT", "/api/v1/cloud/projects/p1");
  ASSERT_EQ(puts.size(), 1u);
  const Json doc = puts[0].json();
  // The names are compared as a list because their order counts. It is not alphabetical, so this
  // also relies on Json keeping the order of insertion.
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "lang", "relay_key", "signins"}));
  EXPECT_EQ(doc["name"], "Name p1");
  EXPECT_EQ(doc["lang"], "en");
  // 32 key bytes are ten groups of three and two left over: 40 characters, then three more and one
  // "=", which makes 44.
  EXPECT_EQ(doc["relay_key"].get<std::string>().size(), 44u);
  // The blanks and the newline around the token are trimmed, and a sign-in that was not given has
  // no entry at all.
  EXPECT_EQ(doc["signins"], (Json{{"claude", "tok"}}));
  EXPECT_EQ(puts[0].header("Content-Type"), "application/json");
  EXPECT_NE(file("secrets.json").find("cloud-room:p1"), std::string::npos);
  // The copy and the code went up first.
  EXPECT_FALSE(server.requests("PUT", "/api/v1/space/p-p1").empty());
  EXPECT_FALSE(server.requests("PUT", "/api/v1/space/c-p1").empty());

  // Again: the same key, and the empty OpenAI text is sent as such.
  ASSERT_TRUE(run("cloud_setup", {{"team", "p1"}, {"openai", ""}, {"claude", nullptr}}));
  const Json second = server.requests("PUT", "/api/v1/cloud/projects/p1").back().json();
  // The stored key is used again. A new one would leave a state sealed under the first key
  // unreadable here.
  EXPECT_EQ(second["relay_key"], doc["relay_key"]);
  // A null sign-in is left out as if it had not been given, while an empty text is kept as a
  // value.
  EXPECT_EQ(second["signins"], (Json{{"openai", ""}}));
}

TEST_F(CloudTeam, SignInsAreOnlyHandedOn) {
  add_project("p1");
  // The refusal takes the command through its failure path, where the sign-ins must not be left
  // behind either.
  server.script("PUT", "/api/v1/cloud/projects/p1", AccountServer::error(400, "bad", "Refused"));
  auto r = run("cloud_setup", {{"team", "p1"}, {"claude", "sk-claude-secret-7"}, {"openai", "sk-openai-secret-8"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Refused");
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) {
      const std::string text = read_file(e.path()).value_or("");
      // Only the tail of each token is searched for, so a copy with its beginning cut off would be
      // found too.
      EXPECT_EQ(text.find("secret-7"), std::string::npos) << e.path();
      EXPECT_EQ(text.find("secret-8"), std::string::npos) << e.path();
    }
  for (const auto& e : recorder.events()) EXPECT_EQ(e.payload.dump().find("secret-"), std::string::npos) << e.name;
}

TEST_F(CloudTeam, RefusalsSendNothing) {
  add_project("p1");
  // Written after the copy was loaded, so the command has to take the list from disk when it runs.
  ASSERT_TRUE(write_file_atomic(dir / "space-code.json", R"({"off":["p1"]})"));
  auto off = run("cloud_setup", {{"team", "p1"}});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(),
            "This project's files are kept out of the cloud space, so a team in the cloud cannot work on them — turn "
            "them on in the Cloud space panel");
  auto unknown = run("cloud_start", {{"team", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "No such project");
  // p2 was never set up and has no key here. Both room commands find that out before they send
  // anything, each with its own wording.
  auto room = run("cloud_room", {{"team", "p2"}});
  ASSERT_FALSE(room);
  EXPECT_EQ(room.error(), "This computer does not have this cloud project's room key — set it up again from here");
  auto send = run("cloud_send", {{"team", "p2"}, {"command", {{"kind", "message"}}}});
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error(), "This computer does not have this cloud project's room key");
  // Nothing reached the cloud paths.
  EXPECT_TRUE(server.cloud_targets().empty());
}

// A round that runs long must not take the pool the page's other calls share: the commands that wait
// for it each wait on a thread of their own, and all go on when it ends.
TEST_F(CloudTeam, WaitsForTheBackupRoundHoldNoSharedWorker) {
  add_project("p1");
  // Held through a pointer so that the test can end the round midway with reset().
  auto round = std::make_unique<space::RoundHold>(*state);
  ASSERT_TRUE(round->held());
  std::vector<std::future<Result<Json>>> waiting;
  const char* names[] = {"cloud_start", "cloud_setup", "space_backup_now"};
  // One call more than the shared pool has workers. If each waiting call took a worker, none would
  // be left and the cloud_stop below would not be answered. With four workers this makes five
  // calls: start, setup, backup, start, setup.
  for (size_t i = 0; i < tasks_of(*state).size() + 1; ++i) {
    // Shared with the callback, which keeps the promise alive after this pass of the loop has
    // ended.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    waiting.push_back(promise->get_future());
    const std::string name = names[i % 3];
    app::dispatch_command(*state, name, name == "space_backup_now" ? Json::object() : Json{{"team", "p1"}},
                          [promise](Result<Json> r) { promise->set_value(std::move(r)); });
  }
  // Another task command still answers while they wait.
  ASSERT_TRUE(run("cloud_stop", {{"team", "p1"}}));
  // The first call is cloud_start (0 % 3), so it must still be waiting and no start request may
  // have gone out.
  EXPECT_EQ(waiting[0].wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(server.requests("POST", "/api/v1/cloud/projects/p1/start").empty());
  round.reset();
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto r = w.get();
    EXPECT_TRUE(r) << r.error();
  }
  EXPECT_FALSE(server.requests("POST", "/api/v1/cloud/projects/p1/start").empty());
}

TEST_F(CloudTeam, ProjectIdsArePercentEncodedByteByByte) {
  // Space becomes %20, the slash %2F, and the Thai letter its three UTF-8 bytes E0 B8 81. A bare
  // slash would split the id into two path segments. Letters, digits and ". _ - ~" stay as they
  // are. Neither id is in the config, so stop and forget work without a local project.
  ASSERT_TRUE(run("cloud_stop", {{"team", "a b/ก~"}}));
  ASSERT_TRUE(run("cloud_forget", {{"team", "x.y_z-1"}}));
  EXPECT_EQ(server.cloud_targets(), (std::vector<std::string>{"POST /api/v1/cloud/projects/a%20b%2F%E0%B8%81~/stop",
                                                              "DELETE /api/v1/cloud/projects/x.y_z-1"}));
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok-1");
}

TEST_F(CloudTeam, CloudAnswersAreReadAsJson) {
  struct Case {
    // A body that is empty or only white space reads as null, and text that does not parse is an
    // error.
    std::string body;
    std::optional<Json> answer;
  } cases[] = {{"", Json(nullptr)}, {" \r\n ", Json(nullptr)}, {"[]", Json::array()}, {"nope", std::nullopt}};
  for (const auto& c : cases) {
    server.script("GET", "/api/v1/cloud", {.body = c.body});
    auto r = run("cloud_state");
    ASSERT_EQ(r.has_value(), c.answer.has_value()) << c.body;
    if (r) EXPECT_EQ(*r, *c.answer) << c.body;
  }
  EXPECT_FALSE(server.requests("GET", "/api/v1/cloud").back().has_header("Accept-Language"));
}

// An answer past the limit is not read whole: the call fails as one the server did not answer.
TEST_F(CloudTeam, AHugeAnswerIsNotTaken) {
  // The brackets make this limit + 2 bytes of valid JSON, an empty array, so only its size can
  // make the call fail.
  const std::string huge = "[" + std::string(server::cloud_answer_limit_bytes, ' ') + "]";
  server.script("GET", "/api/v1/cloud", {.body = huge});
  auto r = run("cloud_state");
  ASSERT_FALSE(r);
  add_project("p2");
  // Without a key cloud_room would refuse before asking the server, and the size would not be
  // tested.
  ASSERT_TRUE(run("cloud_setup", {{"team", "p2"}}));
  server.script("GET", "/api/v1/cloud/projects/p2/state", {.body = huge, .content_type = "application/octet-stream"});
  auto room = run("cloud_room", {{"team", "p2"}});
  ASSERT_FALSE(room);
  EXPECT_EQ(room.error(), r.error());
}

// A refusal of the session a sign-in replaced while the call was out leaves that sign-in; one of the
// session in use signs out.
TEST_F(CloudTeam, ARefusalOfAnEarlierSessionLeavesALaterSignIn) {
  add_project("p2");
  ASSERT_TRUE(run("cloud_setup", {{"team", "p2"}}));
  struct Case {
    std::string method, path, command;
    Json args;
  } cases[] = {{"GET", "/api/v1/cloud", "cloud_state", Json::object()},
               {"GET", "/api/v1/cloud/projects/p2/state", "cloud_room", {{"team", "p2"}}},
               {"POST", "/api/v1/cloud/projects/p2/commands", "cloud_send", {{"team", "p2"}, {"command", nullptr}}}};
  for (const auto& c : cases) {
    server.script(c.method, c.path,
                  {.status = 401, .body = R"({"error":{"code":"x","message":"Gone"}})", .held = true});
    // Counted before the thread starts, so the wait below ends when this call's request has
    // reached the server.
    const size_t sent = server.requests().size();
    std::optional<Result<Json>> refused;
    std::thread call([&] { refused = run(c.command, c.args); });
    // EXPECT rather than ASSERT: returning here would destroy a thread that is still joinable,
    // which ends the whole program.
    EXPECT_TRUE(server.wait_for(sent + 1));
    // The order is the point: the request is out with the old token, the new sign-in replaces it,
    // and only then is the 401 let through.
    sign_in();
    const std::string token = facts_of(*state).secrets.get("member-token").value_or("");
    server.release();
    call.join();
    // The first test is that an answer was stored, the second that this answer is a failure.
    ASSERT_TRUE(refused && !*refused) << c.command;
    EXPECT_EQ(refused->error(), "Gone") << c.command;
    EXPECT_EQ(facts_of(*state).secrets.get("member-token").value_or(""), token) << c.command;
  }
  // Here no sign-in comes between request and answer, so the refused token is the current one and
  // is removed.
  server.script("GET", "/api/v1/cloud", AccountServer::error(401, "x", "Gone"));
  ASSERT_FALSE(run("cloud_state"));
  EXPECT_FALSE(facts_of(*state).secrets.get("member-token"));
}

TEST_F(CloudTeam, ForgetDropsTheKeyOnlyAfterTheServer) {
  add_project("p1");
  ASSERT_TRUE(run("cloud_setup", {{"team", "p1"}}));
  server.script("DELETE", "/api/v1/cloud/projects/p1", AccountServer::error(500, "x", "Broken"));
  ASSERT_FALSE(run("cloud_forget", {{"team", "p1"}}));
  // The key outlives the failed delete, so the room can still be read and the forget tried again.
  // The scripted error serves one request, and the second try succeeds.
  EXPECT_TRUE(space::cloud_room_key(*state, "p1"));
  auto r = run("cloud_forget", {{"team", "p1"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
  EXPECT_FALSE(space::cloud_room_key(*state, "p1"));
}

TEST_F(CloudTeam, RoomKeysReadInEitherBase64) {
  auto url_safe = [](std::string text) {
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (text.ends_with('=')) text.pop_back();
    return text;
  };
  // Three bytes of 0xfb encode as "+/v7", so the text holds both characters in which the two
  // alphabets differ.
  const std::string raw(32, '\xfb');
  // The decoded length decides, not the length of the text: 33 bytes also encode to 44 characters,
  // yet are refused. Padding may be missing in the URL-safe form, and white space around the text
  // is ignored.
  struct Case {
    std::string secret;
    bool key;
  } cases[] = {{base64_encode(raw), true},
               {" " + base64_encode(raw) + "\n", true},
               {url_safe(base64_encode(raw)), true},
               {url_safe(base64_encode(raw)) + "=", true},
               {url_safe(base64_encode(std::string(31, '\xfb'))), false},
               {base64_encode(std::string(31, 'a')), false},
               {base64_encode(std::string(33, 'a')), false},
               {"not base64!", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(facts_of(*state).secrets.set("cloud-room:k", c.secret));
    EXPECT_EQ(space::cloud_room_key(*state, "k").has_value(), c.key) << c.secret;
  }
}

TEST_F(CloudTeam, TheRoomStateOpensWithTheRoomKey) {
  add_project("p2");
  ASSERT_TRUE(run("cloud_setup", {{"team", "p2"}}));
  auto none = run("cloud_room", {{"team", "p2"}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, nullptr);
  const server::BlobKey key = relay_key("p2");
  // The time comes from the header and replaces the 5 inside the sealed state. Whatever is not a
  // whole number in range gives null; 18446744073709551616 is 2^64, one more than 64 bits hold.
  struct Case {
    std::optional<std::string> header;
    Json updated_at;
  } cases[] = {{"+42", 42},     {"42", 42},       {std::nullopt, nullptr},          {"-1", nullptr},
               {"4a", nullptr}, {"4 2", nullptr}, {"18446744073709551616", nullptr}};
  for (const auto& c : cases) {
    server.set_cloud_state("p2", *server::seal_blob(key, "state", R"({"members":[1],"updated_at":5})"), c.header);
    auto r = run("cloud_room", {{"team", "p2"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (Json{{"members", {1}}, {"updated_at", c.updated_at}})) << c.header.value_or("<none>");
  }
  // The right key but the label of a command: the label is part of the seal, so a command cannot
  // pass for a state.
  server.set_cloud_state("p2", *server::seal_blob(key, "command", "{}"), "1");
  auto wrong = run("cloud_room", {{"team", "p2"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "The cloud team's status does not open with this computer's key");
  // A sealed null still gives an object, holding only the time.
  server.set_cloud_state("p2", *server::seal_blob(key, "state", "null"), "7");
  EXPECT_EQ(run("cloud_room", {{"team", "p2"}}).value_or(Json()), (Json{{"updated_at", 7}}));
}

TEST_F(CloudTeam, CommandsAreSealedWithAFreshIdAndTheWake) {
  add_project("p2");
  ASSERT_TRUE(run("cloud_setup", {{"team", "p2"}}));
  const server::BlobKey key = relay_key("p2");
  // Only a kind of exactly "message" sets the wake header to 1; case and a trailing blank count.
  struct Case {
    Json command;
    std::string wake;
  } cases[] = {{{{"kind", "message"}}, "1"},
               {{{"kind", "Message"}}, "0"},
               {{{"kind", "message "}}, "0"},
               {{{"id", "mine"}, {"at", 1}, {"text", "hi"}}, "0"},
               {nullptr, "0"}};
  std::set<std::string> ids;
  for (const auto& c : cases) {
    auto r = run("cloud_send", {{"team", "p2"}, {"command", c.command}});
    ASSERT_TRUE(r) << r.error();
    const auto req = server.requests("POST", "/api/v1/cloud/projects/p2/commands").back();
    EXPECT_EQ(req.header("X-Wake"), c.wake) << c.command.dump();
    EXPECT_EQ(req.header("Content-Type"), "application/octet-stream");
    auto opened = server::open_blob(key, "command", req.body);
    ASSERT_TRUE(opened);
    Json sent = *parse_json(*opened);
    const std::string id = sent["id"].get<std::string>();
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(id);
    EXPECT_EQ(sent["at"], clock->now_ms());
    Json expected = c.command.is_null() ? Json::object() : c.command;
    // The id and time of the caller are overwritten where they stand, and otherwise added at the
    // end, id first. The comparison of the dumps checks that order as well.
    expected["id"] = id;
    expected["at"] = clock->now_ms();
    EXPECT_EQ(dump_compact(sent), dump_compact(expected));
  }
  EXPECT_EQ(ids.size(), std::size(cases));
  // An empty answer is an empty object; a command that is not an object is not sent.
  server.script("POST", "/api/v1/cloud/projects/p2/commands", {.body = ""});
  EXPECT_EQ(run("cloud_send", {{"team", "p2"}, {"command", {{"kind", "stop"}}}}).value_or(Json()), Json::object());
  const size_t sent = server.cloud_commands("p2").size();
  auto refused = run("cloud_send", {{"team", "p2"}, {"command", "stop"}});
  ASSERT_FALSE(refused);
  // The wording is left open; the refusal only has to be a single line.
  EXPECT_EQ(split(refused.error(), '\n').size(), 1u);
  EXPECT_EQ(server.cloud_commands("p2").size(), sent);
}

}  // namespace
