// The two roads to the account server: the account calls (plain and signed) and the cloud
// features' client, each with its own texts; the server's address; the sign-out on a refused token.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include "account/account.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "frame/i18n.hpp"
#include "rooms/remote.hpp"
#include "rooms/rooms_fixture.hpp"
#include "server/road.hpp"
#include "space/space.hpp"
#include "support/loopback.hpp"

using namespace molvane;
using test_support::AccountServer;

namespace {

class AccountRoad : public test_support::RoomsCopy {};

// An address where nothing listens.
std::string closed_port_url() {
  // The port comes from a socket that really listened and is then closed, so a connection to it is
  // refused at once instead of waiting for a timeout.
  auto socket = test_support::listen_on_loopback(1);
  const uint16_t port = socket.port;
  ::close(socket.fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

TEST_F(AccountRoad, SendsItsHeadersToTheBaseFollowedByThePath) {
  // The three calls are checked by their place in the server's log, so their order matters: one
  // with body and token in English, then two bare ones after a change of language.
  ASSERT_TRUE(account::account_call(*state, "POST", "/api/v1/feedback", Json{{"a", 1}}, "tk"));
  apply_lang("th");
  ASSERT_TRUE(account::account_call(*state, "GET", "/api/v1/health", std::nullopt, std::nullopt));
  apply_lang("ja");
  ASSERT_TRUE(account::account_call(*state, "GET", "/api/v1/health", std::nullopt, std::nullopt));
  apply_lang("en");
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path, "/api/v1/feedback");  // the base's trailing slashes are gone
  EXPECT_EQ(log[0].header("User-Agent"), "Molvane/0.94.0");
  EXPECT_EQ(log[0].header("Accept-Language"), "en");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer tk");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].body, R"({"a":1})");
  EXPECT_EQ(log[1].header("Accept-Language"), "th");
  // Without a token there is no Authorization header at all, and without a body no Content-Type,
  // instead of empty ones.
  EXPECT_FALSE(log[1].has_header("Authorization"));
  EXPECT_FALSE(log[1].has_header("Content-Type"));
  EXPECT_EQ(log[1].body, "");
  EXPECT_EQ(log[2].header("Accept-Language"), "ja");
}

TEST_F(AccountRoad, ReadsEachKindOfAnswer) {
  const std::string unexpected = "The server gave an unexpected response";
  const std::string network = "Could not reach the Molvane server. Check your internet connection and try again.";
  // More than any account answer: never read whole, never taken for a success or the server's words.
  const std::string huge(9u << 20, 'x');
  // For an answer taken as a success only ok matters; the other fields are compared for failures
  // alone. A status of 0 stands for no answer having come.
  struct Case {
    AccountServer::Answer answer;
    bool ok;
    std::string code;
    uint16_t status;
    std::string message;
  };
  // Any 2xx of normal size is a success, even with an empty body or one that is not JSON. A
  // failure takes its code and message from the error object, and an empty message given there
  // stays empty. Where the object or its message is missing, the general text with the status is
  // used. The 9 MiB bodies are valid JSON, so their size alone makes them fail, the one with
  // status 200 included.
  const Case cases[] = {
      {{.status = 200, .body = ""}, true, "", 0, ""},
      {{.status = 204, .body = ""}, true, "", 0, ""},
      {{.status = 200, .body = "not json"}, true, "", 0, ""},
      {{.status = 500, .body = "<html><body>oops</body></html>", .content_type = "text/html"},
       false,
       "",
       500,
       unexpected + " (500)"},
      {{.status = 400, .body = R"({"error":{"code":"bad","message":""}})"}, false, "bad", 400, ""},
      {{.status = 400, .body = R"({"error":"nope"})"}, false, "", 400, unexpected + " (400)"},
      {{.status = 422, .body = R"({"error":{"message":"Too short"}})"}, false, "", 422, "Too short"},
      {{.status = 200, .body = "{}", .drop = true}, false, "network", 0, network},
      // A redirect is an answer like any other: the token never follows it.
      {{.status = 302, .body = "", .headers = {{"Location", "/api/v1/elsewhere"}}},
       false,
       "",
       302,
       unexpected + " (302)"},
      {{.status = 200, .body = R"({"pad":")" + huge + "\"}"}, false, "", 200, unexpected + " (200)"},
      {{.status = 500, .body = R"({"error":{"code":"x","message":")" + huge + "\"}}"},
       false,
       "",
       500,
       unexpected + " (500)"},
  };
  for (const auto& c : cases) {
    server.script("GET", "/api/v1/me", c.answer);
    auto r = account::account_call(*state, "GET", "/api/v1/me", std::nullopt, "tk");
    // Cut to 60 bytes so that a failed check does not print a body of 9 MiB. The message is cut to
    // 200 below for the same reason, which is longer than any text expected here.
    const std::string seen = c.answer.body.substr(0, 60);
    ASSERT_EQ(r.has_value(), c.ok) << seen;
    if (c.ok) {
      // Nothing readable came with these successes, so the value is null.
      EXPECT_TRUE(r->is_null()) << seen;
      continue;
    }
    EXPECT_EQ(r.error().code, c.code) << seen;
    EXPECT_EQ(r.error().status, c.status) << seen;
    EXPECT_EQ(r.error().message.substr(0, 200), c.message) << seen;
  }
  // The redirect named this path, and the server must not have seen a request for it.
  EXPECT_TRUE(server.requests("GET", "/api/v1/elsewhere").empty());
}

TEST_F(AccountRoad, AClosedPortIsTheNetworkError) {
  facts_of(*state).run_mode.api_url = closed_port_url();
  auto r = account::account_call(*state, "GET", "/api/v1/health", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "network");
  EXPECT_EQ(r.error().status, 0);
}

TEST_F(AccountRoad, TheAddressOverrideIsOnlyForALocalPeerOrHttps) {
  const std::string local = server.url();
  struct Case {
    std::optional<std::string> given;
    std::string base;
  };
  // Trailing slashes are dropped from an accepted address, and a refused one gives an empty base,
  // not the default; the default comes only when nothing is set. Plain http is accepted for the
  // local host alone, judged by the host really addressed: text before an @ is user information,
  // and a name that merely starts with localhost is another host. A port above 65535, a line
  // break, a leading space or a number in hexadecimal is refused as well.
  for (const auto& c : {Case{local + "//", local}, Case{"https://api.example.org///", "https://api.example.org"},
                        Case{"http://192.0.2.1", ""}, Case{"ftp://127.0.0.1", ""}, Case{"", ""}, Case{"///", ""},
                        Case{"http://127.0.0.1@evil.example", ""}, Case{"http://127.0.0.1\\@evil.example", ""},
                        Case{"http://localhost.evil.example", ""}, Case{"http://0x7f000001", ""},
                        Case{"http://127.0.0.1:99999", ""}, Case{"http://127.0.0.1:1\r\nHost: evil.example", ""},
                        Case{" " + local, ""}, Case{std::nullopt, "https://api.molvane.app"}}) {
    facts_of(*state).run_mode.api_url = c.given;
    EXPECT_EQ(server::api_base_url(*state), c.base) << c.given.value_or("<unset>");
  }
  facts_of(*state).run_mode.data_dir.reset();  // not a test copy: the override is not read at all
  EXPECT_EQ(server::api_base_url(*state), "https://api.molvane.app");
}

// The environment's proxy never sees a call to a local peer, nor the token it carries.
TEST_F(AccountRoad, AProxyOfTheEnvironmentNeverCarriesACallToALocalPeer) {
  // The proxy points at a closed port, so a call that went through it would fail instead of
  // reaching the test server.
  test_support::ScopedEnv proxy("http_proxy", closed_port_url());
  test_support::ScopedEnv upper("NO_PROXY", std::nullopt);
  size_t sent = 0;
  // Tried with no exceptions, with one for another host and with one for all hosts. In the first
  // two rounds the variable gives no reason to pass the proxy by, so the direct call has to be the
  // program's own choice.
  for (const std::optional<std::string>& skipped : {std::optional<std::string>{}, {"example.org"}, {"*"}}) {
    test_support::ScopedEnv no_proxy("no_proxy", skipped);
    auto r = account::account_call(*state, "GET", "/api/v1/health", std::nullopt, "tk");
    EXPECT_TRUE(r) << skipped.value_or("<unset>") << ": " << (r ? "" : r.error().message);
    // Exactly one more request each round: the call arrived, and arrived once.
    EXPECT_EQ(server.requests().size(), ++sent) << skipped.value_or("<unset>");
  }
}

TEST_F(AccountRoad, ARefusedOverrideSendsNothing) {
  facts_of(*state).run_mode.api_url = "http://192.0.2.1";
  // The refused address leaves an empty base, and the command reports it with the text for a
  // server that cannot be reached.
  auto r = run("feedback_send", {{"text", "hi"}});
  EXPECT_EQ(app::testing::error_of(r),
            "Could not reach the Molvane server. Check your internet connection and try again.");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AccountRoad, ASignedCallWithoutATokenSendsNothing) {
  // No sign-in was made, so the 401 is made up locally in the form a server's refusal would have,
  // and callers need only one way to handle both.
  auto r = account::account_call_signed(*state, "GET", "/api/v1/sessions");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "unauthorized");
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(r.error().message, "You are not signed in");
  EXPECT_TRUE(server.requests().empty());
}

// Only a 401 with the code "unauthorized" signs the owner out; the error comes back either way.
TEST_F(AccountRoad, OnlyAnUnauthorizedRefusalSignsTheOwnerOut) {
  sign_in();
  // Each refusal misses one half of the condition: a 401 with another code, the right code under
  // 403, and a 401 without any code. The token has to survive all three.
  for (const auto& refusal :
       {AccountServer::error(401, "expired", "Old"), AccountServer::error(403, "unauthorized", "No"),
        AccountServer::Answer{.status = 401, .body = ""}}) {
    server.script("GET", "/api/v1/sessions", refusal);
    EXPECT_FALSE(account::account_call_signed(*state, "GET", "/api/v1/sessions"));
    EXPECT_TRUE(facts_of(*state).secrets.get("member-token")) << refusal.body;
  }
  server.script("GET", "/api/v1/sessions", AccountServer::error(401, "unauthorized", "Gone"));
  auto r = account::account_call_signed(*state, "GET", "/api/v1/sessions");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Gone");
  EXPECT_FALSE(facts_of(*state).secrets.get("member-token"));
}

// The refusal of a session that ended while its call was out leaves the sign-in made meanwhile.
TEST_F(AccountRoad, ARefusalOfAnEarlierSessionLeavesALaterSignIn) {
  sign_in();
  // The server keeps this answer back until release(), which leaves time for a second sign-in
  // while the call is out.
  server.script("GET", "/api/v1/sessions",
                {.status = 401, .body = R"({"error":{"code":"unauthorized","message":"Gone"}})", .held = true});
  // Counted after the sign-in, so that requests made by it are not mistaken for the held call.
  const size_t sent = server.requests().size();
  // Written by the thread and read only after join, so it needs no lock.
  std::optional<account::ApiResult> refused;
  std::thread call([&] { refused = account::account_call_signed(*state, "GET", "/api/v1/sessions"); });
  // The call has to be out with the first token before the second sign-in, or it could pick up the
  // new one. EXPECT is used and not ASSERT: leaving the test here would destroy a thread that was
  // not joined, which ends the program.
  EXPECT_TRUE(server.wait_for(sent + 1));
  sign_in();
  // Must come before join, since the thread is waiting for this answer.
  server.release();
  call.join();
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().message, "Gone");
  // The token of the second sign-in is still there: the refusal concerned the token its call was
  // sent with, not the one stored by then.
  EXPECT_EQ(facts_of(*state).secrets.get("member-token").value_or(""), "tok-2");
  EXPECT_NE(file("member.json").find("owner@example.com"), std::string::npos);
}

TEST_F(AccountRoad, ARenameRefusedAsUnauthorizedSignsOutButKeepsTheDeviceKeys) {
  sign_in();
  // Gives the sign-out something to remove: two more secrets and two files. The device keys are
  // read beforehand, to be compared byte for byte afterwards.
  ASSERT_TRUE(facts_of(*state).secrets.set("space-key", "sk"));
  ASSERT_TRUE(facts_of(*state).secrets.set("remote-key", "rk"));
  ASSERT_TRUE(write_file_atomic(dir / "space-key-kept", "1"));
  ASSERT_TRUE(write_file_atomic(dir / "space.json", "{}"));
  const std::string keys = file("device-keys.json");
  server.script("PATCH", "/api/v1/me",
                {.status = 401, .body = R"({"error":{"code":"unauthorized","message":"Session expired"}})"});
  EXPECT_EQ(app::testing::error_of(run("account_rename", {{"name", "New"}})), "Session expired");
  EXPECT_NE(file("member.json").find("\"email\": \"\""), std::string::npos);
  for (const char* secret : {"member-token", "space-key", "remote-key"})
    EXPECT_FALSE(facts_of(*state).secrets.get(secret));
  EXPECT_FALSE(std::filesystem::exists(dir / "space-key-kept"));
  EXPECT_FALSE(std::filesystem::exists(dir / "space.json"));
  EXPECT_EQ(file("device-keys.json"), keys);
  // The last "member" event has to tell the window that the owner is signed out.
  auto members = recorder.payloads("member");
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(members.back()["signed_in"], false);
}

// The cloud features' road keeps its own texts, and any 401 signs the owner out.
TEST_F(AccountRoad, TheCloudRoadGivesItsOwnTexts) {
  sign_in();
  auto client = server::account_client(*state);
  ASSERT_TRUE(client);
  // The request keeps the token that was current when it was made. The later steps rely on this:
  // sent again after a new sign-in, req still carries the old one.
  HttpRequest req = client->request("GET", "/api/v1/space");
  EXPECT_EQ(req.timeout_ms, 180'000);
  EXPECT_EQ(req.redirects, HttpRequest::Redirects::none);

  server.script("GET", "/api/v1/space", {.status = 500, .body = "<html>down</html>", .content_type = "text/html"});
  EXPECT_EQ(app::testing::error_of(server::account_client_send(*state, req)), "The server answered unexpectedly (500)");
  server.script("GET", "/api/v1/space", {.status = 404, .body = ""});
  EXPECT_EQ(app::testing::error_of(server::account_client_send(*state, req)), "The server answered unexpectedly (404)");
  apply_lang("th");
  server.script("GET", "/api/v1/space", {.status = 503, .body = ""});
  EXPECT_EQ(app::testing::error_of(server::account_client_send(*state, req)), "เซิร์ฟเวอร์ตอบผิดปกติ (503)");
  apply_lang("en");
  // Failures with 500, 404 and 503 have passed by now, and none of them ended the session.
  EXPECT_TRUE(facts_of(*state).secrets.get("member-token"));

  HttpRequest closed = req;
  closed.url = closed_port_url() + "/api/v1/space";
  EXPECT_EQ(app::testing::error_of(server::account_client_send(*state, closed)),
            "Could not reach the Molvane server. Check the internet connection and try again.");

  // The refusal of a token that a later sign-in replaced leaves that sign-in.
  sign_in();
  // The code is an arbitrary word because this road looks at the status alone. The token stays
  // here only because req was made before the latest sign-in.
  server.script("GET", "/api/v1/space", AccountServer::error(401, "whatever", "Old session"));
  EXPECT_EQ(app::testing::error_of(server::account_client_send(*state, req)), "Old session");
  EXPECT_TRUE(facts_of(*state).secrets.get("member-token"));
  // Made anew with the current token, so the same kind of refusal now concerns the session in use
  // and ends it.
  req = server::account_client(*state)->request("GET", "/api/v1/space");
  server.script("GET", "/api/v1/space", AccountServer::error(401, "whatever", "Signed out elsewhere"));
  EXPECT_EQ(app::testing::error_of(server::account_client_send(*state, req)), "Signed out elsewhere");
  EXPECT_FALSE(facts_of(*state).secrets.get("member-token"));
  EXPECT_EQ(app::testing::error_of(server::account_client(*state)), "You are not signed in");
}

// No answer of the cloud road is read whole past 8 MiB (the relay, the space's listing and key): it
// fails as one that did not come, but for the listing, which says it was too long. A space item
// carries project bytes and keeps its larger room.
TEST_F(AccountRoad, AHugeCloudAnswerIsNotTaken) {
  sign_in();
  rooms::set_remote_key(*state, rooms::RemoteKey{});
  // Valid JSON of a little over 9 MiB with the default status, so nothing but its length can make
  // a call fail.
  const std::string huge = R"({"pad":")" + std::string(9u << 20, 'x') + "\"}";
  const std::string unreachable = "Could not reach the Molvane server. Check the internet connection and try again.";
  struct Case {
    std::string method, path;
    std::function<std::string()> call;
  } cases[] = {
      {"GET", "/api/v1/remote/commands",
       [&] {
         std::string last;
         int64_t at = 0;
         return app::testing::error_of(rooms::poll_phone_commands(*state, rooms::RelayEndpoint{}, last, at));
       }},
      {"GET", "/api/v1/remote/status", [&] { return app::testing::error_of(run("remote_status")); }},
      {"GET", "/api/v1/space/key", [&] { return app::testing::error_of(space::ensure_space_key(*state)); }},
  };
  for (const auto& c : cases) {
    server.script(c.method, c.path, {.body = huge});
    EXPECT_EQ(c.call(), unreachable) << c.path;
  }
  // The server answered the listing, only at more length than one takes: said as such, and not
  // counted with the network's failures.
  server.script("GET", "/api/v1/space", {.body = huge});
  auto listing = space::list_space(*state);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().text,
            "The cloud space's listing the Molvane server sent is over 8 MiB, so it was not read");
  // A caller can tell this from a lost connection by the flag and need not compare texts.
  EXPECT_FALSE(listing.error().unreachable);
  EXPECT_TRUE(facts_of(*state).secrets.get("member-token"));
  const std::string part(9u << 20, 'p');
  server.script("GET", "/api/v1/space/p-x.a.0", {.body = part, .content_type = "application/octet-stream"});
  // The item has the same 9 MiB that were refused above and must come back whole. A failed fetch
  // would give an empty text here and so not match.
  EXPECT_EQ(space::get_space_item(*state, "p-x.a.0").value_or(""), part);
}

}  // namespace
