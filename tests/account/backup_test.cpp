// The workspace backup: what one write carries (masked, permissions lowered), the merge with other
// computers' entries, the conflict attempts and the account job's timing on the test clock.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "account/account.hpp"
#include "account/account_fixture.hpp"
#include "account/backup.hpp"
#include "account/state.hpp"
#include "config/config.hpp"
#include "support/manual_clock.hpp"

using namespace molvane;
using app::testing::error_of;
using test_support::AccountServer;

namespace {

class Backup : public test_support::AccountCopy {
 protected:
  // A project "shop" whose member may do anything, with a database and a server holding secrets.
  void add_project(const std::string& id = "shop") {
    config::McpServer server{.id = "m1",
                             .name = "tools",
                             .command = "npx",
                             .args = {"serve", "--token", "sekret-arg-123"},
                             .env = {{"API_KEY", "sekret-env-456"}},
                             .url = ""};
    config::Team team = config::default_team();
    team.id = id;
    team.name = "Shop";
    team.cwd = "/home/owner/work/" + id;
    team.dbs.push_back(config::DbConn{.id = "d1", .name = "main", .kind = "postgres", .host = "db.internal"});
    config::Agent member = config::default_agent();
    member.id = "a1";
    member.permission = "danger-full-access";
    member.allowed_tools = {"Bash"};
    member.mcp = {"m1"};
    team.agents.push_back(member);
    auto cfg = facts_of(*state).config.lock();
    cfg->teams.push_back(team);
    if (cfg->mcp_servers.empty()) cfg->mcp_servers.push_back(server);
  }
  std::vector<AccountServer::Request> puts() { return server.requests("PUT", "/api/v1/docs/workspace"); }
};

TEST_F(Backup, TheFirstBackupCarriesOnlyMaskedEntries) {
  sign_in();  // before the project: an empty desk restores, so no project may be there yet
  add_project();
  auto r = run("cloud_backup");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(puts().size(), 1u);
  const std::string sent = puts()[0].body;
  EXPECT_TRUE(sent.starts_with(R"({"body":{"molvane_backup":1,)")) << sent;
  EXPECT_TRUE(sent.ends_with(R"(},"base_rev":0})")) << sent;
  for (const char* secret : {"sekret-arg-123", "sekret-env-456", "db.internal", "\"databases\""})
    EXPECT_EQ(sent.find(secret), std::string::npos) << secret;
  Json doc = puts()[0].json()["body"];
  ASSERT_EQ(doc["teams"].size(), 1u);
  const Json& shop = doc["teams"][0];
  EXPECT_EQ(shop["id"], "shop");
  EXPECT_EQ(shop["folder"], "shop");
  EXPECT_EQ(shop["agents"][0]["permission"], "workspace-write");
  EXPECT_EQ(shop["agents"][0]["allowed_tools"], Json::array());
  EXPECT_EQ(shop["mcp_servers"][0]["env_keys"], Json::array({"API_KEY"}));
  EXPECT_EQ(doc["mcp_servers"][0]["env_keys"], Json::array({"API_KEY"}));
  EXPECT_EQ(doc["settings"]["backup_every_min"], 60);
  EXPECT_EQ(facts_of(*state).config.lock()->teams[0].agents[0].permission, "danger-full-access")
      << "the owner's own is kept";
  EXPECT_GT((*r)["backup_at"].get<uint64_t>(), 0u);
  EXPECT_EQ((*r)["backup_error"], "");
}

// Other computers' entries keep their places; this computer's replace theirs by id and by name.
TEST_F(Backup, MergesWithWhatOtherComputersWrote) {
  server.set_document(Json{{"molvane_backup", 1},
                           {"teams",
                            {{{"id", "blog"}, {"device", "other"}},
                             {{"id", "shop"}, {"device", "other"}},
                             "not an object",
                             {{"name", "no id"}}}},
                           {"mcp_servers", {{{"name", "tools"}, {"command", "old"}}, {{"name", "theirs"}}}},
                           {"extra", true}},
                      7);
  sign_in();
  add_project("shop");
  add_project("cafe");
  ASSERT_TRUE(run("cloud_backup"));
  Json sent = puts()[0].json();
  EXPECT_EQ(sent["base_rev"], 7);
  Json doc = sent["body"];
  std::vector<std::string> ids;
  for (const auto& t : doc["teams"]) ids.push_back(t["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"blog", "shop", "cafe"}));
  EXPECT_EQ(doc["teams"][0]["device"], "other");
  EXPECT_NE(doc["teams"][1]["device"], "other");
  ASSERT_EQ(doc["mcp_servers"].size(), 2u);
  EXPECT_EQ(doc["mcp_servers"][0]["command"], "npx");
  EXPECT_EQ(doc["mcp_servers"][1]["name"], "theirs");
  EXPECT_FALSE(doc.contains("extra"));
}

TEST_F(Backup, ThreeConflictsFailWithTheServersMessage) {
  sign_in();
  auto before = account::load_member(dir);
  for (int i = 0; i < 3; ++i)
    server.script("PUT", "/api/v1/docs/workspace", AccountServer::error(409, "conflict", "Changed meanwhile"));
  EXPECT_EQ(error_of(run("cloud_backup")), "Changed meanwhile");
  EXPECT_EQ(puts().size(), 3u);
  EXPECT_EQ(server.requests("GET", "/api/v1/docs/workspace").size(), 4u) << "the sign-in's read and one per attempt";
  auto after = account::load_member(dir);
  EXPECT_EQ(after.backup_error, "Changed meanwhile");
  EXPECT_EQ(after.backup_at, before.backup_at);
  // Another refusal is not retried; a signed-out record records nothing.
  server.script("PUT", "/api/v1/docs/workspace", AccountServer::error(413, "too_big", "Too big"));
  EXPECT_EQ(error_of(run("cloud_backup")), "Too big");
  EXPECT_EQ(puts().size(), 4u);
  account::sign_out_local(*state);
  EXPECT_EQ(error_of(run("cloud_backup")), "You are not signed in");
}

// A server's very long refusal is kept shortened: the record stays readable and signed in.
TEST_F(Backup, AHugeRefusalLeavesTheRecordReadable) {
  sign_in();
  const std::string words(2u << 20, 'x');
  server.script("PUT", "/api/v1/docs/workspace", AccountServer::error(500, "broken", words));
  EXPECT_TRUE(error_of(run("cloud_backup")) == words) << "the owner is told all of it";
  const auto record = account::load_member(dir);
  EXPECT_EQ(record.email, "owner@example.com");
  EXPECT_EQ(record.backup_error, std::string(4000, 'x') + "…");
}

// The session ends between two attempts: nothing more is sent and nothing is recorded.
TEST_F(Backup, ASessionRefusedBetweenAttemptsEndsTheBackup) {
  sign_in();
  server.script("GET", "/api/v1/docs/workspace", {.body = R"({"rev":0,"body":{}})"});
  server.script("PUT", "/api/v1/docs/workspace", AccountServer::error(409, "conflict", "Changed meanwhile"));
  server.script("GET", "/api/v1/docs/workspace", AccountServer::error(401, "unauthorized", "Session expired"));
  const size_t sent = server.requests().size();
  EXPECT_EQ(error_of(run("cloud_backup")), "You are not signed in");
  EXPECT_EQ(server.requests().size(), sent + 3) << "a read, the refused write, the refused read";
  EXPECT_FALSE(facts_of(*state).secrets.get("member-token"));
  const auto record = account::load_member(dir);
  EXPECT_EQ(record.email, "");
  EXPECT_EQ(record.backup_error, "");
}

// A sign-out and a sign-in to another account while a backup is out: the backup keeps to the
// account it began with, and the new account's record gets none of its outcome.
TEST_F(Backup, ABackupKeepsToTheAccountItBeganWith) {
  sign_in();
  add_project();
  server.script("GET", "/api/v1/docs/workspace",
                {.status = 404, .body = R"({"error":{"code":"no_document","message":"None"}})", .held = true});
  const size_t sent = server.requests().size();
  std::optional<Result<Json>> backup;
  std::thread out([&] { backup = run("cloud_backup"); });
  EXPECT_TRUE(server.wait_for(sent + 1));
  EXPECT_TRUE(run("account_logout"));
  server.set_user({{"id", "u2"}, {"email", "other@example.com"}, {"name", "Other"}, {"verified", true}});
  sign_in();
  server.release();
  out.join();
  ASSERT_TRUE(backup);
  EXPECT_EQ(error_of(*backup), "You are not signed in");
  EXPECT_TRUE(puts().empty());
  const auto record = account::load_member(dir);
  EXPECT_EQ(record.email, "other@example.com");
  EXPECT_EQ(record.backup_at, 0u);
  EXPECT_EQ(record.backup_error, "");
}

TEST_F(Backup, PermissionsAreLoweredAndAccessRemoved) {
  Json doc = {{"agents",
               {{{"permission", "commands"}, {"allowed_tools", {"x"}}},
                {{"permission", "bypassPermissions"}},
                {{"permission", "read-only"}},
                "not a member"}},
              {"access", {{"x", 1}}}};
  Json out = account::strip_risky_permissions(doc);
  EXPECT_EQ(dump_compact(out), R"({"agents":[{"permission":"accept-edits","allowed_tools":[]},)"
                               R"({"permission":"acceptEdits","allowed_tools":[]},)"
                               R"({"permission":"read-only","allowed_tools":[]},"not a member"]})");
  Json entry = account::mask_mcp_entry(Json{{"name", "n"}, {"args", {"a", 1, "--api-key=abc123"}}, {"url", 5}});
  EXPECT_EQ(dump_compact(entry["args"][0]), R"("a")");
  EXPECT_EQ(entry["args"].size(), 2u);
  EXPECT_EQ(entry["args"][1].get<std::string>().find("abc123"), std::string::npos);
  EXPECT_EQ(entry["url"], "");
  EXPECT_EQ(entry["command"], nullptr);
}

// A burst of changes gives one backup, 25 to 30 seconds after its last change.
TEST_F(Backup, TheAccountJobBacksUpOnceAfterTheLastChange) {
  TearDown();
  auto clock = std::make_shared<ManualClock>();
  load_account_copy(clock);
  sign_in();
  ASSERT_TRUE(run("account_set_auto_backup", {{"on", false}}));
  EXPECT_FALSE(account::state_of(*state).settings_changed_at.copy()) << "turning it off marks nothing";
  const int64_t start = clock->monotonic_ms();
  std::optional<int64_t> last_mark;
  std::optional<int64_t> put_at;
  std::stop_source stop;
  // Runs on the job's thread before each of its passes, which come every 5 seconds of the clock.
  clock->on_wait = [&](int64_t now) {
    const int64_t t = now - start;
    if (t == 5'000) EXPECT_TRUE(run("account_set_auto_backup", {{"on", true}}));
    if (t == 10'000 || t == 15'000) account::mark_settings_changed(*state);
    if (t >= 5'000 && t <= 15'000) last_mark = now;
    if (!put_at && !puts().empty()) put_at = now - 5'000;  // written by the pass before this wait
    if (t >= 120'000) stop.request_stop();
  };
  account::account_job(*state, stop.get_token());
  ASSERT_EQ(puts().size(), 1u);
  ASSERT_TRUE(put_at && last_mark);
  EXPECT_GE(*put_at - *last_mark, 25'000);
  EXPECT_LE(*put_at - *last_mark, 30'000);
}

}  // namespace
