// The phone relay against the account server's stand-in and a fake phone that seals its commands
// and opens the pushed state with its own AES-GCM code (python3-cryptography); the phone's commands;
// the pairing with its QR code read back by zbarimg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "account/account.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "rooms/remote.hpp"
#include "rooms/rooms_fixture.hpp"
#include "rooms/state.hpp"
#include "server/relay.hpp"
#include "server/road.hpp"
#include "space/space.hpp"
#include "support/manual_clock.hpp"

using namespace molvane;
using test_support::AccountServer;
namespace fs = std::filesystem;

namespace {

// The bytes run 200, 197, 194 and so on down to 107 for the last of 32, so the key is the same on
// every call. FakePhone and round() both take it from here, which is what lets the two sides open
// each other's blobs.
rooms::RemoteKey phone_key() {
  rooms::RemoteKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(200 - i * 3);
  return k;
}

// The exit status is zero only when python3 runs and the import succeeds, so a missing interpreter
// and a missing module both come out as false. The error text is thrown away.
bool have_python_crypto() {
  return std::system("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' 2>/dev/null") == 0;
}

// The phone: seals a command or opens a state with its own AES-GCM, through files in `dir`.
class FakePhone {
 public:
  explicit FakePhone(fs::path dir) : dir_(std::move(dir)) {
    // A blob is the four bytes MVR1, a 12-byte nonce, then the ciphertext with its tag. The
    // purpose goes in as associated data, so opening under another purpose raises an exception and
    // Python exits with a failure, which run() turns into "<refused>".
    const std::string script = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
import os
what, key, purpose, src, dst = sys.argv[1:6]
key = bytes.fromhex(key)
data = open(src, 'rb').read()
if what == 'seal':
    nonce = os.urandom(12)
    out = b'MVR1' + nonce + AESGCM(key).encrypt(nonce, data, purpose.encode())
else:
    assert data[:4] == b'MVR1'
    out = AESGCM(key).decrypt(data[4:16], data[16:], purpose.encode())
open(dst, 'wb').write(out)
)";
    EXPECT_TRUE(write_file_atomic(dir_ / "phone.py", script));
  }
  // Input and output pass through files because a sealed blob is binary. The file names are fixed,
  // so two runs in the same directory must not overlap.
  std::string run(const char* what, const std::string& purpose, const std::string& input) {
    EXPECT_TRUE(write_file_atomic(dir_ / "in", input));
    const rooms::RemoteKey k = phone_key();
    const std::string cmd = "python3 '" + (dir_ / "phone.py").string() + "' " + what + " " +
                            to_hex(std::string_view(reinterpret_cast<const char*>(k.data()), k.size())) + " " +
                            purpose + " '" + (dir_ / "in").string() + "' '" + (dir_ / "out").string() + "'";
    fs::remove(dir_ / "out");
    if (std::system(cmd.c_str()) != 0) return "<refused>";
    return read_file(dir_ / "out").value_or("<none>");
  }
  // A relay entry as the phone leaves it: the sealed command in standard base64.
  Json entry(uint64_t id, const Json& command, const std::string& purpose = "command") {
    return Json{{"id", id}, {"body", base64_encode(run("seal", purpose, dump_compact(command)))}};
  }

 private:
  fs::path dir_;
};

class PhoneRemote : public test_support::RoomsCopy {
 protected:
  // The desk starts signed in on the manual clock, with team T whose one agent added here, lead,
  // is also its boss. No phone key is set, so a test that needs one calls pair() or runs
  // remote_pair itself.
  void SetUp() override {
    load_account_copy(clock);
    sign_in();
    config::Team team = config::default_team();
    team.id = "T";
    team.name = "Shop";
    team.cwd = dir.string();
    config::Agent lead = config::default_agent();
    lead.id = "lead";
    lead.name = "Lee";
    team.agents.push_back(lead);
    team.boss_id = "lead";
    facts_of(*state).config.lock()->teams.push_back(team);
  }
  // This writes the secret directly and asks no server. 32 bytes are 256 bits, which take 43
  // base64url characters at 6 bits each once the padding is left off.
  void pair() {
    ASSERT_TRUE(facts_of(*state).secrets.set("remote-key", space::key_base64url(phone_key())));
    ASSERT_EQ(space::key_base64url(phone_key()).size(), 43u);
  }
  // A log that does not exist yet reads as no events, and pieces that do not parse, such as the
  // empty one after the last newline, are passed over.
  std::vector<Json> events(const std::string& team) {
    std::vector<Json> out;
    for (const std::string& line : split(read_file(facts_of(*state).logs_dir / (team + ".jsonl")).value_or(""), '\n'))
      if (auto v = parse_json(line)) out.push_back(*v);
    return out;
  }
  // One poll without the loop's waits. The key is handed in directly, and last_text and last_push
  // live in the fixture so that a later round can tell whether the state changed and how long ago
  // it was sent.
  Result<void> round() {
    return rooms::poll_phone_commands(*state, rooms::RelayEndpoint{.key = phone_key()}, last_text, last_push);
  }
  // The command is stamped with the manual clock, so it is fresh unless a test moves the time
  // afterwards. The id is the command's own, apart from the number the relay gives its entry.
  Json pause(const std::string& id) {
    return Json{{"id", id}, {"at", clock->now_ms()}, {"kind", "pause"}, {"team", "T"}};
  }

  // The multiplication is done in 64 bits, as 1.8 million million milliseconds would not fit in an
  // int.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(int64_t{1'800'000'000} * 1000);
  std::string last_text;
  int64_t last_push = 0;
};

TEST_F(PhoneRemote, PushesTheSealedStateAndCarriesOutThePhonesCommands) {
  if (!have_python_crypto()) GTEST_SKIP() << "python3-cryptography is not installed (scripts/setup installs it)";
  pair();
  FakePhone phone(dir);
  // The ids are queued as 7, 9, 8, so the expected upto=9 shows that the highest id is
  // acknowledged and not the last one listed. One request covers the whole list, including the two
  // entries that cannot be carried out.
  server.queue_phone_command(phone.entry(7, pause("c1")));
  server.queue_phone_command(Json{{"id", 9}, {"body", "not base64!"}});
  server.queue_phone_command(phone.entry(8, pause("c2"), "state"));  // sealed for another use
  ASSERT_TRUE(round());

  const auto acks = server.requests("DELETE", "/api/v1/remote/commands");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].target, "/api/v1/remote/commands?upto=9");
  std::vector<std::string> infos;
  Json phone_data;
  for (const Json& e : events("T"))
    if (e.value("kind", "") == "info") {
      infos.push_back(e.value("text", ""));
      if (e.value("text", "") == "Team paused from the phone") phone_data = e["data"];
    }
  // Pausing logs its own line, and the phone adds a second one marked as remote. The bad entries
  // leave no trace, so a second pair of lines here would mean that c2 had run.
  EXPECT_EQ(infos, (std::vector<std::string>{"Team paused", "Team paused from the phone"}));
  EXPECT_EQ(phone_data, (Json{{"remote", true}}));

  const auto puts = server.requests("PUT", "/api/v1/remote/state");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(puts[0].body.starts_with("MVR1"));
  auto pushed = parse_json(phone.run("open", "state", puts[0].body));
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["v"], 1);
  EXPECT_EQ((*pushed)["at"], clock->now_ms());
  // The state pushed in this round already shows the pause, so commands have to be applied before
  // the state is built and sent.
  EXPECT_EQ((*pushed)["projects"][0]["paused"], true);
  // The same key under the other purpose fails, so a pushed state cannot be played back as a
  // command.
  EXPECT_EQ(phone.run("open", "command", puts[0].body), "<refused>");

  // The same command again (a relay that lost the acknowledgement) adds nothing.
  const size_t logged = events("T").size();
  // The relay's number is new but the command's id is still c1. Repeats are recognised by the id
  // inside the sealed command, not by the relay's entry.
  server.queue_phone_command(phone.entry(10, pause("c1")));
  ASSERT_TRUE(round());
  EXPECT_EQ(events("T").size(), logged);
  EXPECT_EQ(server.requests("PUT", "/api/v1/remote/state").size(), 1u) << "nothing changed, nothing applied";
  // Base64 without its padding is not the relay's form: the command is passed over.
  Json unpadded = pause("c3");
  std::string body;
  // Sealing adds 32 bytes (4 + 12 + 16), and base64 has no padding only when the total divides by
  // 3. If the first try comes out without padding, one more character in the command is enough to
  // bring it back.
  for (std::string pad;; pad += "x") {
    unpadded["pad"] = pad;
    body = phone.entry(11, unpadded)["body"];
    if (body.ends_with("=")) break;
  }
  while (body.ends_with('=')) body.pop_back();
  server.queue_phone_command(Json{{"id", 11}, {"body", body}});
  ASSERT_TRUE(round());
  EXPECT_EQ(events("T").size(), logged);
  // The entry that was passed over is acknowledged all the same; otherwise the relay would hand it
  // out again in each round.
  EXPECT_EQ(server.requests("DELETE", "/api/v1/remote/commands").back().target, "/api/v1/remote/commands?upto=11");
  // The clock has stood still since the first push, so this step alone takes the age of that push
  // past a minute.
  clock->advance(60'001);
  ASSERT_TRUE(round());
  EXPECT_EQ(server.requests("PUT", "/api/v1/remote/state").size(), 2u) << "once a minute all the same";
}

// A sign-out, even one whose call to the server fails, forgets the phone's key and the kept copy.
TEST_F(PhoneRemote, ALogoutForgetsThePhonesKey) {
  sign_in();
  // Nothing is expected to listen on this port, so the call to the server fails while the local
  // part of the sign-out still has to finish.
  facts_of(*state).run_mode.api_url = "http://127.0.0.1:1";
  ASSERT_TRUE(facts_of(*state).secrets.set("remote-key", "rk"));
  // The stored secret and the key kept in the state are set separately, and a logout has to clear
  // both. One left behind would let the desk go on as paired.
  rooms::set_remote_key(*state, rooms::RemoteKey{});
  auto out = run("account_logout");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["signed_in"], false);
  EXPECT_FALSE(facts_of(*state).secrets.get("remote-key"));
  EXPECT_FALSE(rooms::remote_key(*state));
}

TEST_F(PhoneRemote, AFailedPushIsTriedAgainAndARefusedTokenSignsOut) {
  pair();
  server.script("PUT", "/api/v1/remote/state", AccountServer::error(500, "down", "Down"));
  EXPECT_FALSE(round());
  // The scripted 500 answers one request only. The state has not changed since, so a second push
  // shows that a failed one is not remembered as sent.
  ASSERT_TRUE(round());
  EXPECT_EQ(server.requests("PUT", "/api/v1/remote/state").size(), 2u);
  EXPECT_TRUE(server.requests("DELETE", "/api/v1/remote/commands").empty()) << "no ids, no acknowledgement";

  // Unlike the 500 above, a 401 while fetching commands ends the session: the token, the stored
  // key and the kept key all go.
  server.script("GET", "/api/v1/remote/commands", AccountServer::error(401, "token", "Signed out"));
  EXPECT_FALSE(round());
  EXPECT_FALSE(facts_of(*state).secrets.get("member-token"));
  EXPECT_FALSE(facts_of(*state).secrets.get("remote-key"));
  EXPECT_FALSE(rooms::remote_key(*state));
  const size_t before = server.requests().size();
  std::stop_source stop;
  int waits = 0;
  // Waits are counted here instead of time, so the loop gets some twenty turns in which it could
  // wrongly call the server before it is stopped.
  clock->on_wait = [&](int64_t) {
    if (++waits > 20) stop.request_stop();
  };
  rooms::remote_loop(*state, stop.get_token());
  EXPECT_EQ(server.requests().size(), before);
}

// The loop's pace on its clock: a round 3 seconds after the last, 18 after a failed one.
TEST_F(PhoneRemote, TheLoopRunsEveryThreeSecondsWhilePairedAndSignedIn) {
  std::stop_source stop;
  std::vector<int64_t> fetches;
  const int64_t start = clock->now_ms();
  clock->on_wait = [&](int64_t now) {
    if (now - start > 60'000) stop.request_stop();
  };
  rooms::remote_loop(*state, stop.get_token());
  EXPECT_TRUE(server.requests("GET", "/api/v1/remote/commands").empty()) << "not paired";
  pair();
  // pair() writes the secret alone, so the key kept in the state is set by hand after a loop that
  // ran without one.
  rooms::set_remote_key(*state, phone_key());
  server.script("GET", "/api/v1/remote/commands", AccountServer::error(500, "down", "Down"));
  // A stop once requested cannot be taken back, so the second loop needs a new source.
  stop = std::stop_source();
  const int64_t paired_at = clock->now_ms();
  // The comparison is strict, so the round that falls at exactly 30 seconds still runs and is the
  // fifth one counted.
  clock->on_wait = [&](int64_t now) {
    if (now - paired_at > 30'000) stop.request_stop();
  };
  rooms::remote_loop(*state, stop.get_token());
  // 3 s, fails; 15 + 3 s later the next; then every 3 s: at 3, 21, 24, 27, 30.
  EXPECT_EQ(server.requests("GET", "/api/v1/remote/commands").size(), 5u);
}

// What a relay may hand out instead of a command list: nothing is applied, only entries with a
// usable id are acknowledged, and a body that does not read fails the round.
TEST_F(PhoneRemote, AWrongCommandListAppliesNothing) {
  pair();
  std::string many = "{\"commands\":[";
  for (int i = 1; i <= 3000; ++i) many += (i > 1 ? "," : "") + dump_compact(Json{{"id", i}, {"body", "QUJDRA=="}});
  many += "]}";
  struct Case {
    std::string body;
    // Whether round() succeeds. A list that parses but holds nothing usable still counts as a good
    // round; only the two bodies that are not complete JSON fail it.
    bool round;
    std::string upto;  // empty: no acknowledgement
  } cases[] = {
      {"[]", true, ""},
      {R"({"commands":{"id":1}})", true, ""},
      {R"({"commands":[1,null,"x",{"id":-1,"body":"QUJD"},{"id":1.5},{"body":"QUJD"},{"id":"2"}]})", true, ""},
      {R"({"commands":[{"id":18446744073709551615,"body":5},{"id":3,"body":"TVZSMQ=="}]})", true,
       "18446744073709551615"},
      {many, true, "3000"},
      {R"({"commands":[{"id":1,"body":"QUJD)", false, ""},
      {"{\"commands\":" + std::string(200'000, '['), false, ""},
  };
  // The acknowledgement's answer is not looked at: a 401 there leaves the owner signed in.
  server.script("DELETE", "/api/v1/remote/commands", AccountServer::error(401, "token", "Signed out"));
  // Negative, fractional, missing and text ids earn no acknowledgement. The largest unsigned
  // 64-bit number does, even with a body that is not text, and has to be written back unchanged:
  // read as signed, it would turn into -1.
  for (const Case& c : cases) {
    // The server's record of requests grows over all cases, so each case compares with the count
    // taken just before its round.
    const size_t acks = server.requests("DELETE", "/api/v1/remote/commands").size();
    server.script("GET", "/api/v1/remote/commands", {.body = c.body});
    EXPECT_EQ(bool(round()), c.round) << c.body.substr(0, 80);
    const auto after = server.requests("DELETE", "/api/v1/remote/commands");
    if (c.upto.empty()) {
      EXPECT_EQ(after.size(), acks) << c.body.substr(0, 80);
    } else {
      ASSERT_EQ(after.size(), acks + 1) << c.body.substr(0, 80);
      EXPECT_EQ(after.back().target, "/api/v1/remote/commands?upto=" + c.upto);
    }
  }
  EXPECT_TRUE(events("T").empty());
  EXPECT_TRUE(facts_of(*state).secrets.get("member-token"));
  EXPECT_TRUE(rooms::remote_key(*state));
}

TEST_F(PhoneRemote, RefusesMalformedStaleAndRepeatedCommands) {
  const int64_t now = clock->now_ms();
  struct Case {
    // The cases run in order against one desk, and some rely on an earlier one. The first a4 is
    // carried out, so the second is a repeat. The first a6 names an unknown project but uses up
    // its id, so the corrected a6 is refused too: an id is marked before the command's content is
    // looked at.
    Json command;
    std::string error;  // empty: carried out
  } cases[] = {
      {Json{{"at", now}, {"kind", "screen_close"}}, "no id"},
      {Json{{"id", std::string(65, 'x')}, {"at", now}, {"kind", "screen_close"}}, "no id"},
      {Json{{"id", "a1"}, {"kind", "screen_close"}}, "too old"},
      {Json{{"id", "a2"}, {"at", now - 900'001}, {"kind", "screen_close"}}, "too old"},
      {Json{{"id", "a3"}, {"at", now + 360'000}, {"kind", "screen_close"}}, "too old"},
      {Json{{"id", "a4"}, {"at", now + 240'000}, {"kind", "screen_close"}}, ""},
      {Json{{"id", "a4"}, {"at", now}, {"kind", "screen_close"}}, "done already"},
      {Json{{"id", "a5"}, {"at", now}, {"kind", "dance"}}, "unknown command"},
      {Json{{"id", "a6"}, {"at", now}, {"kind", "pause"}, {"team", "nope"}}, "no such project"},
      {Json{{"id", "a6"}, {"at", now}, {"kind", "pause"}, {"team", "T"}}, "done already"},
      {Json{{"id", "a7"}, {"at", now}, {"kind", "message"}, {"team", "T"}, {"text", " \t\n "}}, "empty"},
      {Json{{"id", "a8"}, {"at", now}, {"kind", "screen"}, {"question", "q-none"}, {"screen", 0}}, "no such question"},
      {Json{{"id", "a9"}, {"at", now}, {"kind", "deny"}, {"approval", "none"}}, ""},
  };
  // The time cases bracket the accepted window: 900'001 ms is a millisecond over 15 minutes in the
  // past and is refused, 4 minutes ahead passes and 6 minutes ahead does not. A command without a
  // time counts as too old. Denying an approval that does not exist is no error.
  for (const Case& c : cases) {
    auto r = rooms::apply_phone_command(*state, c.command);
    EXPECT_EQ(r ? "" : r.error(), c.error) << dump_compact(c.command);
  }
}

// What was done is on disk before it runs: the relay handing a command out again after a restart
// (its acknowledgement lost with the desk) gets it refused.
TEST_F(PhoneRemote, ACommandSentAgainAfterARestartDoesNotRunAgain) {
  // Each comparison adds 0 or 1, so this counts the pauses that came from the phone. The log is on
  // disk and survives the restart, which makes the counts before and after comparable.
  const auto paused_from_phone = [&] {
    size_t n = 0;
    for (const Json& e : events("T")) n += e.value("text", "") == "Team paused from the phone";
    return n;
  };
  ASSERT_TRUE(rooms::apply_phone_command(*state, pause("c1")));
  ASSERT_EQ(paused_from_phone(), 1u);
  // The new desk has nothing in memory of c1, so the refusal below can only come from the marks
  // file. That c2 then runs shows that the file refuses known ids and not everything.
  restart_account_copy(clock);
  auto again = rooms::apply_phone_command(*state, pause("c1"));
  EXPECT_EQ(again ? "" : again.error(), "done already");
  EXPECT_EQ(paused_from_phone(), 1u);
  ASSERT_TRUE(rooms::apply_phone_command(*state, pause("c2")));
  EXPECT_EQ(paused_from_phone(), 2u);
  // A mark that cannot be written runs nothing.
  restart_account_copy(clock);
  fs::remove(dir / "phone-done.keys");
  // A directory in the place of the marks file makes the mark impossible to write. The restart
  // comes first so that the desk meets it with no marks loaded. The count staying at 2 shows that
  // the mark is made before the pause, not after.
  fs::create_directory(dir / "phone-done.keys");
  auto unkept = rooms::apply_phone_command(*state, pause("c3"));
  EXPECT_EQ(unkept ? "" : unkept.error(), "not recorded");
  EXPECT_EQ(paused_from_phone(), 2u);
}

TEST_F(PhoneRemote, AMessageGoesToTheLeadCutTo4000Characters) {
  const std::string long_text(5000, 'm');
  ASSERT_TRUE(rooms::apply_phone_command(
      *state, Json{{"id", "m1"}, {"at", clock->now_ms()}, {"kind", "message"}, {"team", "T"}, {"text", long_text}}));
  Json user;
  for (const Json& e : events("T"))
    if (e.value("kind", "") == "user") user = e;
  ASSERT_TRUE(user.is_object());
  EXPECT_EQ(user["agent"], "lead");
  // Of the 5000 characters the first 4000 stay, and the ellipsis is added after them, outside the
  // limit.
  EXPECT_EQ(user["text"], std::string(4000, 'm') + "…");
  EXPECT_EQ(user["data"], (Json{{"to", "lead"}, {"attachments", Json::array()}, {"via", "phone"}}));

  // A team given no boss here falls back on its first agent, and with no agents the recipient is
  // empty.
  config::Team lone = config::default_team();
  EXPECT_EQ(rooms::default_recipient(lone), "");
  config::Agent a = config::default_agent();
  a.id = "first";
  lone.agents.push_back(a);
  EXPECT_EQ(rooms::default_recipient(lone), "first");
}

TEST(PhoneScreens, OnlyRelativePagesPass) {
  // The extension may be htm or html in either case, and a backslash separates folders just as a
  // slash does.
  for (const char* good : {"home.html", "flows/Sign-In.HTM", "a\\b.htm"})
    EXPECT_TRUE(rooms::screen_name_ok(good)) << good;
  // Refused are a leading separator of either kind, a parent step anywhere, an empty part, a
  // colon, another extension, a trailing slash and the empty name.
  for (const char* bad :
       {"/home.html", "\\x.html", "../x.html", "a/../x.html", "a//b.html", "c:x.html", "x.txt", "a/.html/", ""})
    EXPECT_FALSE(rooms::screen_name_ok(bad)) << bad;
  // The length is given because the zero byte would otherwise end the text at "a". All 8
  // characters have to reach the check, whose refusal is then due to the zero byte.
  EXPECT_FALSE(rooms::screen_name_ok(std::string("a\0b.html", 8)));
}

TEST_F(PhoneRemote, ScreenPicturesAndWordsReachTheState) {
  EXPECT_EQ(rooms::status_snapshot(*state)["ui"], nullptr);
  // Words that are not an object are ignored without an error. The 7 sent further down shows that
  // such a call does not wipe good words set earlier either.
  for (Json ignored : {Json::array(), Json("words"), Json(nullptr)})
    ASSERT_TRUE(run("remote_ui", {{"words", ignored}}));
  EXPECT_EQ(rooms::status_snapshot(*state)["ui"], nullptr);
  ASSERT_TRUE(run("remote_ui", {{"words", {{"pause", "Pause"}}}}));
  ASSERT_TRUE(run("remote_ui", {{"words", 7}}));
  EXPECT_EQ(rooms::status_snapshot(*state)["ui"], (Json{{"pause", "Pause"}}));

  // Stands in for the phone asking for screen 2 of question q1. Picture answers are matched
  // against this q and i.
  auto ask = [&](int64_t at) {
    *rooms::state_of(*state).pending_screen.lock() = Json{{"q", "q1"}, {"i", 2u}, {"name", "home.html"}, {"at", at}};
  };
  const std::string png = "data:image/png;base64,";
  struct Case {
    Json args;
    // Null stands for no "missing" mark. That covers a picture that was taken and also an answer
    // to another question or screen, which leaves the request open.
    Json screen;  // what the next state carries
  } cases[] = {
      {{{"question", "q1"}, {"screen", 2}, {"picture", png + std::string(184'320 - png.size(), 'A')}}, nullptr},
      {{{"question", "q1"}, {"screen", 2}, {"picture", png + std::string(184'321 - png.size(), 'A')}}, true},
      {{{"question", "q1"}, {"screen", 2}, {"picture", "data:image/gif;base64,R0"}}, true},
      {{{"question", "q1"}, {"screen", 2}, {"picture", "DATA:image/png;base64,"}}, true},
      {{{"question", "q2"}, {"screen", 2}, {"picture", png}}, nullptr},
      {{{"question", "q1"}, {"screen", 3}, {"picture", png}}, nullptr},
  };
  // The limit counts the whole data URL with its prefix: 184'320 characters pass and 184'321 are
  // marked as missing. The type must be PNG, spelled in lower case. The request is renewed in each
  // turn so that a mark from one case cannot reach the next.
  for (const Case& c : cases) {
    ask(clock->now_ms());
    ASSERT_TRUE(run("remote_screen", c.args));
    const Json screen = rooms::status_snapshot(*state)["screen"];
    EXPECT_EQ(screen.value("missing", Json(nullptr)), c.screen) << dump_compact(c.args).substr(0, 80);
  }
  ask(clock->now_ms());
  ASSERT_TRUE(run("remote_screen", {{"question", "q1"}, {"screen", 2}, {"picture", png}}));
  EXPECT_EQ(rooms::status_snapshot(*state)["screen"]["picture"], png);
  // The screen number has to be a whole number of at least zero. 2.0 is a floating-point value in
  // JSON and is refused like the text "2".
  for (Json bad : {Json(2.0), Json(-1), Json("2")})
    EXPECT_FALSE(run("remote_screen", {{"question", "q1"}, {"screen", bad}, {"picture", png}}));

  // Ten minutes old is kept; a millisecond more and it is gone for good.
  ask(clock->now_ms() - 600'000);
  EXPECT_TRUE(rooms::status_snapshot(*state)["screen"].is_object());
  // Taking the snapshot is what drops the old request: the pending value is gone afterwards, not
  // just left out of the answer.
  clock->advance(1);
  EXPECT_EQ(rooms::status_snapshot(*state)["screen"], nullptr);
  EXPECT_FALSE(rooms::state_of(*state).pending_screen.copy());
  *rooms::state_of(*state).pending_screen.lock() = Json{{"q", "q1"}, {"i", 2u}, {"name", "home.html"}};
  EXPECT_EQ(rooms::status_snapshot(*state)["screen"], nullptr) << "no time: old";
}

TEST_F(PhoneRemote, TheNextStateMarksAPictureTooLargeAsMissing) {
  pair();
  ASSERT_TRUE(run("remote_pair"));
  *rooms::state_of(*state).pending_screen.lock() =
      Json{{"q", "q1"}, {"i", 0u}, {"name", "home.html"}, {"at", clock->now_ms()}};
  // The prefix is 22 characters long, so the whole comes to 184'321, one over the limit.
  const std::string big = "data:image/png;base64," + std::string(184'321 - 22, 'A');
  ASSERT_TRUE(run("remote_screen", {{"question", "q1"}, {"screen", 0}, {"picture", big}}));
  ASSERT_TRUE(round());
  const auto puts = server.requests("PUT", "/api/v1/remote/state");
  ASSERT_FALSE(puts.empty());
  // The pairing pushed a state of its own, so the last push is the one to open. That it opens with
  // phone_key() also shows that remote_pair kept the key already stored.
  auto opened = server::open_blob(phone_key(), "state", puts.back().body);
  ASSERT_TRUE(opened);
  EXPECT_EQ(parse_json(*opened)->at("screen")["missing"], true);
}

// zbarimg reads the picture back: the SVG's squares drawn into a PGM image.
std::string read_back(const fs::path& dir, const std::string& svg) {
  std::smatch size;
  if (!std::regex_search(svg, size, std::regex("width=\"(\\d+)\""))) return "<no size>";
  // The image is taken as square, so the width serves for both sides and for the row length in the
  // pixel offsets below.
  const int px = std::stoi(size[1]);
  std::string pixels(static_cast<size_t>(px) * px, '\xff');
  const std::regex square("M(\\d+) (\\d+)h(\\d+)v\\d+h-\\d+z");
  // Drawing starts at the black path, so that squares of the light background before it are not
  // painted dark.
  const auto dark = svg.substr(svg.find("#000000"));
  // Each dark module is a path of its own, with its corner in x and y and its side in u. For
  // example M8 8h4 fills columns and rows 8 to 11.
  for (auto it = std::sregex_iterator(dark.begin(), dark.end(), square); it != std::sregex_iterator(); ++it) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), u = std::stoi((*it)[3]);
    for (int dy = 0; dy < u; ++dy)
      for (int dx = 0; dx < u; ++dx) pixels[static_cast<size_t>(y + dy) * px + x + dx] = '\0';
  }
  // P5 is the binary grey format: a header with width, height and the largest value 255, then one
  // byte for each pixel, row by row.
  EXPECT_TRUE(
      write_file_atomic(dir / "qr.pgm", "P5\n" + std::to_string(px) + " " + std::to_string(px) + "\n255\n" + pixels));
  const std::string cmd =
      "zbarimg --quiet --raw '" + (dir / "qr.pgm").string() + "' > '" + (dir / "qr.txt").string() + "'";
  if (std::system(cmd.c_str()) != 0) return "<unread>";
  // zbarimg ends its output with a newline, which would spoil the comparison with the link.
  return std::string(trim(read_file(dir / "qr.txt").value_or("")));
}

TEST_F(PhoneRemote, PairingGivesTheLinkAndItsCodeAndKeepsTheKey) {
  // Without a key the answer is made on the desk; the next line checks that the server was not
  // asked.
  EXPECT_EQ(*run("remote_status"), (Json{{"paired", false}, {"phones", Json::array()}, {"state_at", nullptr}}));
  EXPECT_TRUE(server.requests("GET", "/api/v1/remote/status").empty());

  auto paired = run("remote_pair");
  ASSERT_TRUE(paired) << paired.error();
  const std::string key = *facts_of(*state).secrets.get("remote-key");
  ASSERT_EQ(key.size(), 43u);
  EXPECT_EQ(key.find_first_of("=+/"), std::string::npos);
  // The code and key stand after the #, a part of the address that browsers do not send to the
  // server, so opening the link does not hand over the key.
  EXPECT_EQ((*paired)["url"], server.url() + "/remote#c=123456&k=" + key);
  EXPECT_EQ((*paired)["expires_at"], 1'700'000'600);
  const std::string svg = (*paired)["svg"];
  EXPECT_TRUE(svg.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>")) << svg.substr(0, 80);
  EXPECT_NE(svg.find("shape-rendering=\"crispEdges\""), std::string::npos);
  const auto pair_calls = server.requests("POST", "/api/v1/remote/pair");
  ASSERT_EQ(pair_calls.size(), 1u);
  EXPECT_EQ(pair_calls[0].json(), (Json{{"claim", true}}));
  EXPECT_EQ(pair_calls[0].header("Accept-Language"), "en");
  auto first = server.requests("PUT", "/api/v1/remote/state");
  ASSERT_EQ(first.size(), 1u) << "the first state goes with the pairing";
  EXPECT_TRUE(server::open_blob(*rooms::remote_key(*state), "state", first[0].body));
  // The tool is optional: without it the code's picture is not read back and the rest of the test
  // still runs.
  if (std::system("command -v zbarimg >/dev/null") == 0) {
    EXPECT_EQ(read_back(dir, svg), (*paired)["url"].get<std::string>());
  }

  struct Case {
    Json answer;
    // What has to follow /remote in the link, up to the key. A code gives c=, and without one the
    // token gives t=, even when it is missing. A value with &, =, # or a space is refused, as it
    // could add or cut fields in the fragment.
    std::string fragment;  // empty: refused
  } cases[] = {
      {Json{{"code", "9"}, {"token", "t"}}, "#c=9&k="},
      {Json{{"token", "t.k_~-"}}, "#t=t.k_~-&k="},
      {Json::object(), "#t=&k="},
      {Json{{"code", "1&k=x"}}, ""},
      {Json{{"token", "a#b"}}, ""},
      {Json{{"code", "12 3"}}, ""},
  };
  for (const Case& c : cases) {
    server.script("POST", "/api/v1/remote/pair", {.body = dump_compact(c.answer)});
    auto again = run("remote_pair");
    if (c.fragment.empty()) {
      ASSERT_FALSE(again) << dump_compact(c.answer);
      EXPECT_EQ(again.error(), "The server answered unexpectedly");
    } else {
      ASSERT_TRUE(again) << again.error();
      // The key read at the start is expected in each link, so pairing again reuses it and phones
      // paired earlier keep working.
      EXPECT_EQ((*again)["url"], server.url() + "/remote" + c.fragment + key) << "the same key";
    }
  }

  // "paired" follows the desk's own key, not the server's word: the first answer says false and
  // the result is still true. An answer that is not an object adds nothing to it.
  for (auto [body, want] :
       {std::pair{std::string(R"({"paired":false,"phones":[]})"), Json{{"paired", true}, {"phones", Json::array()}}},
        std::pair{std::string("null"), Json{{"paired", true}}},
        std::pair{std::string("[1]"), Json{{"paired", true}}}}) {
    server.script("GET", "/api/v1/remote/status", {.body = body});
    EXPECT_EQ(*run("remote_status"), want) << body;
  }

  // A failed first push still pairs; one whose refused token signed the owner out gives no link,
  // for the key in it is gone.
  server.script("PUT", "/api/v1/remote/state", AccountServer::error(500, "down", "Down"));
  ASSERT_TRUE(run("remote_pair"));
  server.script("PUT", "/api/v1/remote/state", AccountServer::error(401, "token", "Signed out"));
  auto refused = run("remote_pair");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Signed out");
  EXPECT_FALSE(facts_of(*state).secrets.get("remote-key"));
  EXPECT_FALSE(rooms::remote_key(*state));

  // The refused token signed the owner out, so a new sign-in is needed before pairing and
  // unpairing can be tried against the server.
  sign_in();
  ASSERT_TRUE(run("remote_pair"));
  ASSERT_TRUE(run("remote_unpair"));
  EXPECT_EQ(server.requests("DELETE", "/api/v1/remote").size(), 1u);
  EXPECT_FALSE(facts_of(*state).secrets.get("remote-key"));
  EXPECT_FALSE(rooms::remote_key(*state));
}

TEST_F(PhoneRemote, PairingSignedOutKeepsTheNewKeyAndUnpairingNeedsNoServer) {
  ASSERT_TRUE(facts_of(*state).secrets.set("member-token", ""));
  auto paired = run("remote_pair");
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error(), "You are not signed in");
  ASSERT_TRUE(rooms::remote_key(*state));
  // The key is made and stored before the sign-in check stops the pairing, and the stored and kept
  // copies have to agree even then.
  EXPECT_EQ(facts_of(*state).secrets.get("remote-key"), space::key_base64url(*rooms::remote_key(*state)));
  ASSERT_TRUE(run("remote_unpair"));
  // Two pairings at once end with one key, stored and kept alike.
  std::thread other([&] { (void)run("remote_pair"); });
  (void)run("remote_pair");
  // Both pairings must be over before the copies are compared, or one could change the key between
  // the two reads.
  other.join();
  ASSERT_TRUE(rooms::remote_key(*state));
  EXPECT_EQ(facts_of(*state).secrets.get("remote-key"), space::key_base64url(*rooms::remote_key(*state)));
  const size_t before = server.requests().size();
  // Signed out, unpairing still forgets the key and sends no request, so it cannot fail for want
  // of a server.
  EXPECT_EQ(*run("remote_unpair"), nullptr);
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_FALSE(rooms::remote_key(*state));
}

}  // namespace
