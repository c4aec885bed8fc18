// The account commands through the dispatcher, against the account-server stand-in.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "account/account.hpp"
#include "account/account_fixture.hpp"
#include "account/backup.hpp"
#include "account/state.hpp"
#include "config/config.hpp"
#include "core/files.hpp"
#include "frame/i18n.hpp"

using namespace molvane;
using app::testing::error_of;
using test_support::AccountServer;

namespace {

// Collects the member names in iteration order, so a comparison with a literal list checks the
// order of the fields as well as their presence. The lists used below are not alphabetical; they
// match because Json keeps the order in which members were added.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

class AccountCommands : public test_support::AccountCopy {
 protected:
  // Tells whether the account state carries a settings-changed mark, which the register test reads
  // as a backup being due.
  bool marked() { return state_mark().has_value(); }
  std::optional<int64_t> state_mark() { return account::state_of(*state).settings_changed_at.copy(); }
};

TEST_F(AccountCommands, SignedCommandsWithoutATokenSendNothing) {
  EXPECT_EQ(error_of(run("account_verify_send")), "You are not signed in");
  EXPECT_EQ(error_of(run("account_devices")), "You are not signed in");
  // These ids fail with "Device not found" although nobody is signed in, so the id is checked
  // before the token. The first two commands have no id to check and fail on the missing token.
  for (const char* id : {"a-b", "", "a_b", "a b", "ä"})
    EXPECT_EQ(error_of(run("account_revoke_device", {{"id", id}})), "Device not found") << id;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AccountCommands, ARevokeChecksTheIdEvenWhenSignedIn) {
  sign_in();
  // Signing in has already sent requests, so the refused ids are measured against this count
  // instead of against zero.
  const size_t before = server.requests().size();
  for (const char* id : {"a-b", ""})
    EXPECT_EQ(error_of(run("account_revoke_device", {{"id", id}})), "Device not found");
  EXPECT_EQ(server.requests().size(), before);
  // Letters of both cases and digits pass the id check, and the id then goes into the request path
  // unchanged.
  auto r = run("account_revoke_device", {{"id", "Ab12"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  auto sent = server.requests("DELETE", "/api/v1/sessions/Ab12");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
}

TEST_F(AccountCommands, FeedbackGoesWithTheVersionAndTheSystem) {
  auto r = run("feedback_send", {{"text", "hi"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  auto sent = server.requests("POST", "/api/v1/feedback");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("User-Agent"), "Molvane/0.94.0");
  EXPECT_FALSE(sent[0].has_header("Authorization"));
  // The body is compared as exact text, so the order of the three fields is part of what is
  // checked.
  EXPECT_EQ(sent[0].body, R"({"text":"hi","app_version":"0.94.0","os":")" + account::os_description() + R"("})");
  // The same command works with and without a session: signed out it sends no Authorization
  // header, signed in it adds the token. An empty text is accepted here, unlike the blank details
  // of a report.
  sign_in();
  ASSERT_TRUE(run("feedback_send", {{"text", ""}}));
  EXPECT_EQ(server.requests("POST", "/api/v1/feedback").back().header("Authorization"), "Bearer tok-1");
}

TEST_F(AccountCommands, AReportIsComposedFromItsParts) {
  struct Case {
    Json args;
    std::string text;
    std::string kind;
  };
  const std::string details5000(5000, 'd');
  // The first row shows title, details and steps being trimmed. The second shows that the kind is
  // matched by case, "FEATURE" becoming "other", that an empty title leaves the space after the
  // bracket, and that blank steps drop the whole "Steps:" part. The third has an empty expected
  // text, which skips the text comparison; its length is checked after the loop.
  const Case cases[] = {
      {{{"kind", "bug"}, {"title", " Crash "}, {"details", "It fell\n"}, {"steps", " open it "}},
       "[bug] Crash\n\nIt fell\n\nSteps:\nopen it",
       "bug"},
      {{{"kind", "FEATURE"}, {"title", ""}, {"details", "more"}, {"steps", "  "}}, "[other] \n\nmore", "other"},
      {{{"kind", "feature"}, {"title", "t"}, {"details", details5000}, {"steps", ""}}, "", "feature"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run("report_send", c.args));
    Json body = server.requests("POST", "/api/v1/feedback").back().json();
    EXPECT_EQ(body["kind"], c.kind);
    if (!c.text.empty()) EXPECT_EQ(body["text"], c.text);
    // None of the rows passes diag or email, so these are the values sent for arguments left out:
    // null for diag, an empty string for email.
    EXPECT_EQ(body["diag"], nullptr);
    EXPECT_EQ(body["email"], "");
  }
  // The latest request is the one from the last row, so that row has to stay last. Its composed
  // text would be 13 bytes of "[feature] t" and line breaks plus 5000 of details, 5013 in all, and
  // is cut to 4000. The separate details field keeps its full 5000.
  Json long_body = server.requests("POST", "/api/v1/feedback").back().json();
  EXPECT_EQ(long_body["text"].get<std::string>().size(), 4000u);
  EXPECT_EQ(long_body["details"], details5000);

  ASSERT_TRUE(run("report_send", {{"kind", "bug"},
                                  {"title", "t"},
                                  {"details", "d"},
                                  {"steps", ""},
                                  {"diag", {{"app_version", "9"}, {"screen", 2}}},
                                  {"email", " me@x.y "}}));
  // The caller's app_version "9" is replaced by the desk's own in the same position, screen passes
  // through, and os is added at the end. The email is trimmed before it is sent.
  Json body = server.requests("POST", "/api/v1/feedback").back().json();
  EXPECT_EQ(dump_compact(body["diag"]),
            R"({"app_version":"0.94.0","screen":2,"os":")" + account::os_description() + "\"}");
  EXPECT_EQ(body["email"], "me@x.y");
  // A diag that is not an object does not fail the report; it is sent as null.
  ASSERT_TRUE(run("report_send", {{"kind", "bug"}, {"title", "t"}, {"details", "d"}, {"steps", ""}, {"diag", {1}}}));
  EXPECT_EQ(server.requests("POST", "/api/v1/feedback").back().json()["diag"], nullptr);

  // Details of nothing but white space are refused before anything goes out, which the unchanged
  // request count shows.
  const size_t sent = server.requests().size();
  EXPECT_EQ(error_of(run("report_send", {{"kind", "bug"}, {"title", "t"}, {"details", " \n\t"}, {"steps", ""}})),
            "Please describe it a little");
  EXPECT_EQ(server.requests().size(), sent);
}

// A login on a desk without projects brings the settings back from the backup, each only in its
// accepted form; a second login sends the device key the first one handed out.
TEST_F(AccountCommands, ALoginOnAnEmptyDeskRestoresTheSettings) {
  server.set_document(
      Json{{"molvane_backup", 1}, {"settings", {{"lang", "zh-Hans"}, {"theme", "dark"}, {"backup_every_min", 30}}}}, 4);
  sign_in();
  // Reads the file on disk, not the settings in memory, so this also proves that the restored
  // settings were saved. An unreadable file becomes a null Json and fails the comparisons below.
  Json config = parse_json(file("config.json")).value_or(Json());
  EXPECT_EQ(config["settings"]["lang"], "zh-Hans");
  EXPECT_EQ(config["settings"]["theme"], "dark");
  // The backup's 30 is not kept as it stands. The result, 60, is also what a new installation
  // reports.
  EXPECT_EQ(config["settings"]["backup_every_min"], 60);
  auto restored = recorder.payloads("settings_restored");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0]["lang"], "zh-Hans");
  // The event carries all seven of these settings, though the backup named just three, so a
  // listener gets the full set and not a list of changes.
  EXPECT_EQ(keys_of(restored[0]), (std::vector<std::string>{"lang", "theme", "notify", "ask_permission",
                                                            "auto_failover", "openrouter_cap", "backup_every_min"}));

  auto first = server.requests("POST", "/api/v1/auth/login");
  ASSERT_EQ(first.size(), 1u);
  // A fresh folder holds no device key yet, and the field is then left out entirely instead of
  // being sent empty.
  EXPECT_FALSE(first[0].json().contains("device_key"));
  EXPECT_EQ(keys_of(first[0].json()), (std::vector<std::string>{"email", "password", "device", "app_version", "os"}));
  // The leading space and the capitals differ from the address of the first login, yet the stored
  // key dk-1 is found. The lookup therefore uses a tidied form of the address, while the request
  // carries the typed one.
  ASSERT_TRUE(run("account_login", {{"email", " OWNER@example.com"}, {"password", "pw"}}));
  auto second = server.requests("POST", "/api/v1/auth/login");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].json()["device_key"], "dk-1");
  EXPECT_EQ(second[1].json()["email"], " OWNER@example.com") << "sent as typed";
}

TEST_F(AccountCommands, ALoginOnADeskWithAProjectRestoresNothing) {
  // One team in the config is enough for the desk to count as not empty.
  facts_of(*state).config.lock()->teams.push_back(config::default_team());
  server.set_document(Json{{"settings", {{"theme", "dark"}}}}, 1);
  sign_in();
  // The backup document is not even fetched, so the saved theme has no way into the settings.
  EXPECT_TRUE(server.requests("GET", "/api/v1/docs/workspace").empty());
  EXPECT_TRUE(recorder.payloads("settings_restored").empty());
}

TEST_F(AccountCommands, ARestoreTakesOnlyAcceptedValues) {
  struct Case {
    Json saved;
    bool taken;
  };
  // The cap is taken at both ends, 0 and 10000, and refused at -1 and 20000. A theme with a
  // capital or a digit is refused while an empty one is taken; eleven letters are too long for a
  // language; a fraction of a minute and a string in place of a flag are refused.
  const Case cases[] = {{{{"openrouter_cap", 20000}}, false},
                        {{{"openrouter_cap", -1}}, false},
                        {{{"openrouter_cap", 0}}, true},
                        {{{"openrouter_cap", 10000}}, true},
                        {{{"theme", "Dark"}}, false},
                        {{{"theme", "dark2"}}, false},
                        {{{"theme", ""}}, true},
                        {{{"lang", "abcdefghijk"}}, false},
                        {{{"lang", "pt-BR"}}, true},
                        {{{"backup_every_min", 1440}}, true},
                        {{{"backup_every_min", 15.5}}, false},
                        {{{"notify", "yes"}}, false}};
  for (const auto& c : cases) {
    config::Settings s = config::default_settings();
    // Acceptance is seen as a difference in the settings, so an accepted value must not equal the
    // starting one. With "light" set first, taking the empty theme shows up as a change whatever
    // the default is.
    s.theme = "light";
    const Json before = account::settings_subset(s);
    account::restore_settings(s, c.saved);
    EXPECT_EQ(account::settings_subset(s) != before, c.taken) << dump_compact(c.saved);
  }
}

TEST_F(AccountCommands, RegisterAnswersTheStateWithTheRecoveryCodeUnlessVerified) {
  auto r = run("account_register", {{"email", "owner@example.com"}, {"password", "pw"}, {"name", "Owner"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["signed_in"], true);
  EXPECT_EQ((*r)["verify"], false);
  EXPECT_EQ((*r)["mailed"], true);
  EXPECT_EQ((*r)["recovery_code"], "RC-1");
  // Registering leaves the mark set, with no settings changed by the test itself.
  EXPECT_TRUE(marked()) << "the new account's first backup is due";
  // This answer says verify is true and still contains a recovery code. The command holds the code
  // back and gives null; mailed is null too, as the answer does not mention it.
  server.script("POST", "/api/v1/auth/register",
                {.body = R"({"token":"t","user":{"email":"a@b.c"},"verify":true,"recovery_code":"X"})"});
  auto verified = run("account_register", {{"email", "a@b.c"}, {"password", ""}, {"name", ""}});
  ASSERT_TRUE(verified);
  EXPECT_EQ((*verified)["recovery_code"], nullptr);
  EXPECT_EQ((*verified)["mailed"], nullptr);
}

TEST_F(AccountCommands, ResetAndRecoverSignInWithoutTheOldToken) {
  // Signing in first puts a token in the store, so the missing Authorization header below shows
  // that the reset leaves it out on purpose and not for lack of one.
  sign_in();
  auto reset = run("account_reset", {{"email", "owner@example.com"}, {"code", "123"}, {"newPassword", "n"}});
  ASSERT_TRUE(reset) << reset.error();
  auto sent = server.requests("POST", "/api/v1/auth/reset");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].has_header("Authorization"));
  EXPECT_EQ(sent[0].json()["new_password"], "n");
  auto members = recorder.payloads("member");
  // At least one event comes from the sign-in and one from the reset. The lower bound leaves room
  // for further events, and the last one is what counts.
  ASSERT_GE(members.size(), 2u);
  EXPECT_EQ(members.back()["mail"], true);
  // The token from the reset has replaced tok-1 in the store.
  EXPECT_EQ(facts_of(*state).secrets.get("member-token"), "tok-2");

  server.script("POST", "/api/v1/auth/recover",
                {.body = R"({"token":"t9","user":{"email":"a@b.c"},"recovery_code":7})"});
  auto recovered = run("account_recover", {{"email", "a@b.c"}, {"recoveryCode", "R"}, {"newPassword", "n"}});
  ASSERT_TRUE(recovered);
  // The code is handed on as the server sent it, here a number, without being turned into text.
  EXPECT_EQ((*recovered)["recovery_code"], 7);
  EXPECT_EQ(server.requests("POST", "/api/v1/auth/recover")[0].json()["recovery_code"], "R");
  // A user without a token is not a sign-in, even in a successful answer.
  server.script("POST", "/api/v1/auth/recover", {.body = R"({"user":{}})"});
  EXPECT_EQ(error_of(run("account_recover", {{"email", "a"}, {"recoveryCode", "R"}, {"newPassword", "n"}})),
            "The server did not send the sign-in details");
}

TEST_F(AccountCommands, VerificationSetsTheFlagFromTheAnswer) {
  sign_in();
  // Taken after the sign-in, whose own record write has already raised an event.
  const size_t events = recorder.payloads("member").size();
  auto sent = run("account_verify_send");
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["verified"], false);
  EXPECT_EQ(recorder.payloads("member").size(), events) << "no verified in the answer: nothing written";
  EXPECT_EQ(server.requests("POST", "/api/v1/auth/verify/send")[0].body, "{}");
  auto verified = run("account_verify", {{"code", "42"}});
  ASSERT_TRUE(verified);
  EXPECT_EQ((*verified)["verified"], true);
  // The flag was true from the call before. A verified that is a string and not a boolean counts
  // as false, so the flag goes back down.
  server.script("POST", "/api/v1/auth/verify", {.body = R"({"user":{"verified":"yes"}})"});
  EXPECT_EQ((*run("account_verify", {{"code", "42"}}))["verified"], false);
  auto reset_send = run("account_reset_send", {{"email", "x"}});
  ASSERT_TRUE(reset_send);
  EXPECT_TRUE(reset_send->is_null());
}

TEST_F(AccountCommands, RefreshLogoutAndMail) {
  // Without a token the command answers from the stored record and still succeeds.
  EXPECT_EQ((*run("account_refresh"))["signed_in"], false);
  EXPECT_TRUE(server.requests().empty()) << "nothing is sent without a token";
  sign_in();
  // The answer leaves out both name and email, and the two are treated differently: the name is
  // cleared to an empty string, the email stays.
  server.script("GET", "/api/v1/me", {.body = R"({"user":{"verified":true}})"});
  auto refreshed = run("account_refresh");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ((*refreshed)["name"], "") << "a missing name clears the stored one";
  EXPECT_EQ((*refreshed)["email"], "owner@example.com") << "a missing email keeps the stored one";
  EXPECT_EQ((*refreshed)["verified"], true);
  EXPECT_EQ((*refreshed)["mail"], true);
  EXPECT_EQ(*run("account_mail"), true);
  server.script("GET", "/api/v1/health", {.body = R"({"ok":true})"});
  EXPECT_EQ(*run("account_mail"), false);
  EXPECT_FALSE(server.requests("GET", "/api/v1/health").back().has_header("User-Agent"));

  facts_of(*state).run_mode.api_url = "http://127.0.0.1:1";
  auto out = run("account_logout");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["signed_in"], false);
  EXPECT_FALSE(facts_of(*state).secrets.get("member-token"));
}

TEST_F(AccountCommands, TheAccountAndItsDevices) {
  sign_in();
  EXPECT_EQ((*run("account_rename", {{"name", "Ann"}}))["name"], "Ann");
  EXPECT_EQ(server.requests("PATCH", "/api/v1/me")[0].body, R"({"name":"Ann"})");
  ASSERT_TRUE(run("account_change_password", {{"current", "a"}, {"newPassword", "b"}}));
  EXPECT_EQ(server.requests("POST", "/api/v1/me/password")[0].body, R"({"current_password":"a","new_password":"b"})");
  EXPECT_EQ(*run("account_new_recovery_code", {{"password", "p"}}), "RC-3");
  // An answer without a code gives an empty string, not an error.
  server.script("POST", "/api/v1/me/recovery-code", {.body = "{}"});
  EXPECT_EQ(*run("account_new_recovery_code", {{"password", "p"}}), "");
  EXPECT_EQ(dump_compact(*run("account_devices")),
            R"([{"id":"s1","device":"here","current":true,"last_seen_at":1767000000},)"
            R"({"id":"laptop1","device":"Laptop","last_seen_at":1766900000}])");

  server.script("DELETE", "/api/v1/me", AccountServer::error(403, "wrong_password", "Wrong password"));
  EXPECT_EQ(error_of(run("account_delete", {{"password", "x"}})), "Wrong password");
  EXPECT_TRUE(facts_of(*state).secrets.get("member-token"));
  auto deleted = run("account_delete", {{"password", "p"}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)["signed_in"], false);
  EXPECT_EQ(server.requests("DELETE", "/api/v1/me").back().body, R"({"password":"p"})");
  EXPECT_FALSE(facts_of(*state).secrets.get("member-token"));
}

// A sign-out and a sign-in to another account while a call is out: its answer, which is about the
// first account, changes nothing in the second one's record, and a late sign-out ends nothing.
TEST_F(AccountCommands, AnAnswerForAnEndedSessionLeavesTheNextOneAlone) {
  struct Case {
    const char* command;
    Json args;
    const char* method;
    const char* path;
    const char* body;
  };
  // The bodies of the first four rows would alter the name, the email or the verified flag if they
  // were written to the wrong record. The last two would remove a token that belongs to the next
  // session.
  const Case cases[] = {
      {"account_rename", {{"name", "Ann"}}, "PATCH", "/api/v1/me", R"({"user":{"name":"Ann"}})"},
      {"account_verify", {{"code", "42"}}, "POST", "/api/v1/auth/verify", R"({"user":{"verified":true}})"},
      {"account_verify_send", Json::object(), "POST", "/api/v1/auth/verify/send", R"({"verified":true})"},
      {"account_refresh", Json::object(), "GET", "/api/v1/me",
       R"({"user":{"email":"owner@example.com","name":"Ann","verified":true}})"},
      {"account_logout", Json::object(), "POST", "/api/v1/auth/logout", "{}"},
      {"account_delete", {{"password", "p"}}, "DELETE", "/api/v1/me", "{}"},
  };
  for (const auto& c : cases) {
    server.set_user({{"id", "u1"}, {"email", "owner@example.com"}, {"name", "Owner"}, {"verified", false}});
    sign_in();
    // The held answer stays back until release(), which keeps the call open while the accounts are
    // switched.
    server.script(c.method, c.path, {.body = c.body, .held = true});
    const size_t sent = server.requests().size();
    // Written by the thread and read only after the join, so it needs no lock.
    std::optional<Result<Json>> out;
    std::thread call([&] { out = run(c.command, c.args); });
    // Waits until the request has arrived; switching earlier could let the call start under the
    // second session and prove nothing. This is an EXPECT because leaving the test here with the
    // thread still joinable would end the process.
    EXPECT_TRUE(server.wait_for(sent + 1)) << c.command << " " << server.requests().back().path;
    account::sign_out_local(*state);
    server.set_user({{"id", "u2"}, {"email", "other@example.com"}, {"name", "Other"}, {"verified", false}});
    sign_in();
    // The second session's token, read before the late answer is let through, is what must still
    // be stored afterwards.
    const std::string token = facts_of(*state).secrets.get("member-token").value_or("");
    // Must come before the join, as the call cannot return while its answer is held.
    server.release();
    call.join();
    // The late answer is no error for the caller: the command succeeds and just leaves the new
    // session's data alone.
    ASSERT_TRUE(out && *out) << c.command;
    EXPECT_EQ(facts_of(*state).secrets.get("member-token").value_or(""), token) << c.command;
    const auto record = account::load_member(dir);
    EXPECT_EQ(record.email, "other@example.com") << c.command;
    EXPECT_EQ(record.name, "Other") << c.command;
    EXPECT_FALSE(record.verified) << c.command;
  }
}

}  // namespace
