// The state snapshot and the whole-settings save, called as the page calls them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "app/commands.hpp"
#include "bridge/bridge.hpp"
#include "coord/state.hpp"
#include "desk/snapshot.hpp"
#include "files/state.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "runner/state.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_app_asks.hpp"

namespace molvane::desk {
namespace {

using app::AppState;
using app::testing::call;
using app::testing::DataDir;

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

runner::Limit parked_limit(std::string provider, std::string message) {
  runner::Limit l;
  l.provider = std::move(provider);
  l.message = std::move(message);
  l.since = 3;
  return l;
}

config::Agent member(std::string id, std::string name) {
  config::Agent a = config::default_agent();
  a.id = std::move(id);
  a.name = std::move(name);
  return a;
}

// A project "t1" at /p with boss a and members a (isolated, with a session and a home) and b.
config::Config stored_config() {
  config::Config c;
  c.settings = config::default_settings();
  c.settings.lang = "en";
  config::Team t = config::default_team();
  t.id = "t1";
  t.name = "Site";
  t.cwd = "/p";
  t.boss_id = "a";
  auto a = member("a", "Alice");
  a.session_id = "sa";
  a.session_account = "acc-a";
  a.home = config::Home{};
  a.home->provider = config::Provider::codex;
  a.home->model = "gpt";
  a.home->effort = "high";
  a.fresh_since = 77;
  a.isolated = true;
  a.cwd = "/wt/a";
  auto b = member("b", "Bob");
  b.session_id = "sb";
  b.session_account = "acc-b";
  b.model = "opus";
  b.effort = "max";
  b.permission = "acceptEdits";
  b.allowed_tools = {"Bash(ls)"};
  t.agents = {a, b};
  c.teams.push_back(t);
  config::Team t2 = config::default_team();
  t2.id = "t2";
  t2.name = "Other";
  t2.cwd = "/q";
  t2.agents = {member("c", "Cy")};
  c.teams.push_back(t2);
  return c;
}

class Snapshot : public DataDir {
 protected:
  void SetUp() override {
    DataDir::SetUp();
    rows = snapshot_command_rows();
  }
  std::shared_ptr<AppState> load_stored() {
    write_config_text(dump_pretty(config::config_to_json(stored_config(), config::McpEnvValues::blank)));
    auto s = load();
    recorder.clear();
    return s;
  }
  // The configuration as the page holds it, from get_state.
  Json page_config(AppState& state) { return (*call(state, "get_state"))["config"]; }
  static Json& agent_of(Json& config, size_t team, size_t agent) { return config["teams"][team]["agents"][agent]; }
  config::Config on_disk() {
    auto c = config::read_config_text(read(dir / "config.json"));
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? *c : config::Config{};
  }
};

TEST_F(Snapshot, TheDeskRegistersBoth) {
  std::vector<std::string_view> names;
  for (const auto& row : snapshot_command_rows()) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"get_state", "save_config"}));
}

TEST_F(Snapshot, FreshDataDirectoryAnswersItsKeysInOrder) {
  ::unsetenv("MOLVANE_UI");
  auto state = load();
  auto snap = call(*state, "get_state");
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(keys_of(*snap),
            (std::vector<std::string>{"config", "status", "paused", "approvals", "questions", "limits", "runs", "goals",
                                      "lang", "fs_base", "fs_bases", "data_dir", "ui_hint", "missing_folders",
                                      "config_kept", "usage_counting", "hold_turns"}));
  const Json& s = *snap;
  EXPECT_EQ(keys_of(s["config"]), (std::vector<std::string>{"teams", "mcp_servers", "settings"}));
  EXPECT_EQ(s["config"]["teams"], Json::array());
  EXPECT_EQ(s["hold_turns"], false) << "no turns are held at start";
  EXPECT_EQ(s["status"], Json::object());
  EXPECT_EQ(s["paused"], Json::array());
  EXPECT_EQ(s["approvals"], Json::array());
  EXPECT_EQ(s["questions"], Json::array());
  EXPECT_EQ(s["limits"], Json::array());
  EXPECT_EQ(s["runs"], Json::object());
  EXPECT_EQ(s["goals"], Json::object());
  EXPECT_EQ(s["lang"], current_lang());
  EXPECT_EQ(s["fs_base"], "http://127.0.0.1:0/fs");
  EXPECT_EQ(s["fs_bases"], Json::object());
  EXPECT_EQ(s["data_dir"], path_text(dir));
  EXPECT_TRUE(s["ui_hint"].is_null());
  EXPECT_EQ(s["missing_folders"], Json::array());
  EXPECT_TRUE(s["config_kept"].is_null());
  EXPECT_EQ(s["usage_counting"], false);
  EXPECT_FALSE(fs::exists(dir / "config.json"));  // reading writes nothing
}

// The page tells the owner what it would otherwise hide: a project whose folder went away, and
// where an unreadable settings file was kept when the desk started with defaults.
TEST_F(Snapshot, TellsOfMissingFoldersAndTheKeptSettingsFile) {
  config::Config c = stored_config();
  fs::create_directories(dir / "here");
  c.teams[0].cwd = (dir / "here").string();
  c.teams[1].cwd = (dir / "gone").string();
  config::Team no_folder = config::default_team();
  no_folder.id = "t3";
  c.teams.push_back(no_folder);
  write_config_text(dump_pretty(config::config_to_json(c, config::McpEnvValues::blank)));
  auto state = load();
  auto snap = *call(*state, "get_state");
  EXPECT_EQ(snap["missing_folders"], Json::array({"t2"}));
  EXPECT_TRUE(snap["config_kept"].is_null());

  write_config_text("{ not json");
  ::testing::internal::CaptureStderr();
  auto broken = load();
  ::testing::internal::GetCapturedStderr();
  std::string kept = (*call(*broken, "get_state"))["config_kept"].get<std::string>();
  EXPECT_TRUE(fs::path(kept).filename().string().starts_with("config.broken-")) << kept;
  EXPECT_EQ(read_file(kept).value_or(""), "{ not json");
}

TEST_F(Snapshot, PartsComeFromTheirTables) {
  auto state = load_stored();
  facts_of(*state).run_mode.ui = "quick";
  *facts_of(*state).bridge_port.lock() = 43210;
  runner::state_of(*state).paused.lock()->insert("t1");
  (*runner::state_of(*state).runs.lock())["t1/a"].running = true;
  (*runner::state_of(*state).limits.lock())["claude:"] = parked_limit("claude", "limit");
  (*runner::state_of(*state).approvals.lock())["ap"].record = {{"id", "ap"}, {"tool", "Bash"}};
  (*coord::state_of(*state).questions.lock())["q-late"].record = {{"id", "q-late"}, {"ts", 50}};
  (*coord::state_of(*state).questions.lock())["a-early"].record = {{"id", "a-early"}, {"ts", 7}};
  (*coord::state_of(*state).questions.lock())["m-none"].record = {{"id", "m-none"}};
  {
    auto runs = files::state_of(*state).preview_runs.lock();
    (*runs)["t1"].cmd = "npm run dev";
    (*runs)["t1"].pid = 99;
  }
  app::testing::fake_app_asks(*state).answers.goals_snapshot = [](AppState&) {
    return Json{{"t1", {{"on", true}, {"max", 20}, {"state", "working"}, {"rounds", 1}, {"note", ""}}}};
  };
  auto snap = *call(*state, "get_state");
  EXPECT_EQ(snap["status"]["t1/a"]["running"], true);
  EXPECT_EQ(snap["paused"], Json::array({"t1"}));
  EXPECT_EQ(snap["approvals"][0]["id"], "ap");
  ASSERT_EQ(snap["questions"].size(), 3u);
  EXPECT_EQ(snap["questions"][0]["id"], "m-none");  // no time counts as 0
  EXPECT_EQ(snap["questions"][1]["id"], "a-early");
  EXPECT_EQ(snap["questions"][2]["id"], "q-late");
  EXPECT_EQ(snap["limits"][0]["message"], "limit");
  EXPECT_EQ(snap["runs"]["t1"], (Json{{"pid", 99}, {"cmd", "npm run dev"}}));
  EXPECT_EQ(snap["goals"]["t1"]["state"], "working");
  // Each project's files behind its own token; the key they come from never reaches the page.
  EXPECT_EQ(snap["fs_base"], "http://127.0.0.1:43210/fs");
  EXPECT_EQ(
      snap["fs_bases"],
      (Json{{"t1", "http://127.0.0.1:43210/fs/" + bridge::project_file_token(facts_of(*state).file_token, "t1")},
            {"t2", "http://127.0.0.1:43210/fs/" + bridge::project_file_token(facts_of(*state).file_token, "t2")}}));
  EXPECT_EQ(snap.dump().find(facts_of(*state).file_token), std::string::npos);
  EXPECT_EQ(snap["ui_hint"], "quick");
}

TEST_F(Snapshot, SaveRoundTrips) {
  auto state = load_stored();
  Json sent = page_config(*state);
  auto r = call(*state, "save_config", {{"config", sent}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(page_config(*state), sent);
  EXPECT_EQ(config::config_to_json(on_disk()), sent);
  auto events = recorder.payloads("config");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], sent);
}

TEST_F(Snapshot, SaveKeepsBackEndOnlyMemberFields) {
  auto state = load_stored();
  Json sent = page_config(*state);
  for (size_t i = 0; i < 2; ++i) {
    Json& m = agent_of(sent, 0, i);
    m["session_id"] = "from-page";
    m["session_account"] = "page-acc";
    m["home"] = nullptr;
    m["fresh_since"] = 1;
    m["isolated"] = i == 1;
    m["cwd"] = "/page/cwd";
    m["model"] = "sonnet";  // an ordinary field: taken as sent
  }
  Json fresh = sent["teams"][0]["agents"][1];
  fresh["id"] = "n";
  fresh["name"] = "Nia";
  sent["teams"][0]["agents"].push_back(fresh);
  ASSERT_TRUE(call(*state, "save_config", {{"config", sent}}));

  for (const auto& cfg : {facts_of(*state).config.copy(), on_disk()}) {
    const auto& t = cfg.teams.at(0);
    const auto& a = t.agents.at(0);
    EXPECT_EQ(a.session_id, "sa");
    EXPECT_EQ(a.session_account, "acc-a");
    ASSERT_TRUE(a.home);
    EXPECT_EQ(a.home->provider, config::Provider::codex);
    EXPECT_EQ(a.home->model, "gpt");
    EXPECT_EQ(a.fresh_since, 77u);
    EXPECT_TRUE(a.isolated);
    EXPECT_EQ(a.cwd, "/wt/a");  // an isolated member keeps its workspace
    EXPECT_EQ(a.model, "sonnet");
    const auto& b = t.agents.at(1);
    EXPECT_EQ(b.session_id, "sb");
    EXPECT_FALSE(b.home);
    EXPECT_EQ(b.fresh_since, 0u);
    EXPECT_FALSE(b.isolated);
    EXPECT_EQ(b.cwd, "/page/cwd");
    const auto& n = t.agents.at(2);  // new member: as sent, but isolated only once its worktree is made
    EXPECT_EQ(n.session_id, "from-page");
    EXPECT_FALSE(n.isolated);
    EXPECT_EQ(n.fresh_since, 1u);
  }
  // The new member's worktree is made on the task pool, whose job keeps the state (and so its emitter,
  // this test's recorder) alive: it must have been told before the recorder goes. There is no project
  // at /p, so it is a refusal in the member's stream.
  EXPECT_TRUE(recorder.wait_until([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.name == "event" && e.payload["kind"] == "info" && e.payload["agent"] == "n";
    });
  }));
}

TEST_F(Snapshot, MovingAProjectEndsSessionsOfSharedFolders) {
  auto state = load_stored();
  Json sent = page_config(*state);
  sent["teams"][0]["cwd"] = "D:\\new\\place";
  ASSERT_TRUE(call(*state, "save_config", {{"config", sent}}));
  auto t = facts_of(*state).config.copy().teams.at(0);
  EXPECT_EQ(t.cwd, "D:/new/place");
  EXPECT_EQ(t.agents[0].session_id, "sa");  // isolated: its own workspace did not move
  EXPECT_EQ(t.agents[0].cwd, "/wt/a");
  EXPECT_EQ(t.agents[1].session_id, "");
  EXPECT_EQ(t.agents[1].session_account, "");
  // Same folder again: nothing cleared.
  facts_of(*state).config.lock()->teams[0].agents[1].session_id = "sb2";
  sent = page_config(*state);
  ASSERT_TRUE(call(*state, "save_config", {{"config", sent}}));
  EXPECT_EQ(facts_of(*state).config.copy().teams[0].agents[1].session_id, "sb2");
}

TEST_F(Snapshot, ProviderSwitchWhileParkedRemembersTheHome) {
  auto state = load_stored();
  std::vector<std::string> resets;
  state->events.subscribe<app::MemberProviderChanged>(
      [&](AppState&, const app::MemberProviderChanged& e) { resets.push_back(e.team + "/" + e.member); });
  (*runner::state_of(*state).limits.lock())["claude:"] = parked_limit("claude", "");
  Json sent = page_config(*state);
  agent_of(sent, 0, 1)["provider"] = "codex";
  ASSERT_TRUE(call(*state, "save_config", {{"config", sent}}));
  auto b = facts_of(*state).config.copy().teams[0].agents[1];
  EXPECT_EQ(b.provider, config::Provider::codex);
  EXPECT_EQ(b.session_id, "");
  ASSERT_TRUE(b.home);
  EXPECT_EQ(b.home->provider, config::Provider::claude);
  EXPECT_EQ(b.home->model, "opus");
  EXPECT_EQ(b.home->effort, "max");
  EXPECT_EQ(b.home->permission, "acceptEdits");
  EXPECT_EQ(b.home->allowed_tools, std::vector<std::string>{"Bash(ls)"});
  EXPECT_EQ(resets, std::vector<std::string>{"t1/b"});

  // Back to claude: the home is spent.
  runner::state_of(*state).limits.lock()->clear();
  sent = page_config(*state);
  agent_of(sent, 0, 1)["provider"] = "claude";
  ASSERT_TRUE(call(*state, "save_config", {{"config", sent}}));
  EXPECT_FALSE(facts_of(*state).config.copy().teams[0].agents[1].home);
  EXPECT_EQ(resets.size(), 2u);
}

TEST_F(Snapshot, ProviderSwitchWhenNotParked) {
  auto state = load_stored();
  // A busy back-off does not park the provider.
  (*runner::state_of(*state).limits.lock())["claude:"] = parked_limit("claude", "");
  runner::state_of(*state).limits.lock()->at("claude:").busy = true;
  Json sent = page_config(*state);
  agent_of(sent, 0, 1)["provider"] = "gemini";
  agent_of(sent, 0, 0)["provider"] = "gemini";  // has a home for codex: kept
  ASSERT_TRUE(call(*state, "save_config", {{"config", sent}}));
  auto t = facts_of(*state).config.copy().teams[0];
  EXPECT_FALSE(t.agents[1].home);
  ASSERT_TRUE(t.agents[0].home);
  EXPECT_EQ(t.agents[0].home->provider, config::Provider::codex);
  EXPECT_EQ(t.agents[0].session_id, "");
}

TEST_F(Snapshot, RejectedSaveChangesNothing) {
  auto state = load_stored();
  std::string before = read(dir / "config.json");
  auto memory = config::config_to_json(facts_of(*state).config.copy());
  Json bad = page_config(*state);
  bad["teams"][0]["agents"][0]["isolated"] = "yes";
  struct Case {
    Json args;
    std::string prefix;
  };
  const Case cases[] = {
      {{{"config", bad}}, "invalid args `config` for command `save_config`: "},
      {{{"config", {{"settings", nullptr}}}}, "invalid args `config` for command `save_config`: "},
      {{{"config", "text"}}, "invalid args `config` for command `save_config`: "},
      {{{"config", Json::array()}}, "invalid args `config` for command `save_config`: invalid type: sequence"},
      {Json::object(),
       "invalid args `config` for command `save_config`: command save_config missing required key config"},
  };
  for (const auto& c : cases) {
    auto r = call(*state, "save_config", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    EXPECT_EQ(r.error().find('\n'), std::string::npos);
  }
  EXPECT_EQ(read(dir / "config.json"), before);
  EXPECT_EQ(config::config_to_json(facts_of(*state).config.copy()), memory);
  EXPECT_TRUE(recorder.events().empty());
}

// A save names what it changes: a part it leaves out (the projects above all) stays as it is, and
// only a save that sends the projects, an empty list included, removes any.
TEST_F(Snapshot, APartLeftOutOfASaveStaysAsItIs) {
  auto state = load_stored();
  std::vector<std::string> calls;
  state->events.subscribe<app::MemberRemoved>(
      [&](AppState&, const app::MemberRemoved& e) { calls.push_back("drop " + e.team + "/" + e.member); });
  state->events.subscribe<app::ProjectRemoved>(
      [&](AppState&, const app::ProjectRemoved& e) { calls.push_back("removed " + e.team); });
  const Json before = page_config(*state);
  Json settings = before["settings"];
  settings["lang"] = "ja";
  struct Case {
    Json config;
    std::string lang;
  };
  const Case cases[] = {
      {Json::object(), "en"},
      {{{"settings", settings}}, "ja"},
      {{{"mcp_servers", Json::array()}}, "ja"},
  };
  for (const auto& c : cases) {
    auto r = call(*state, "save_config", {{"config", c.config}});
    ASSERT_TRUE(r) << c.config.dump() << r.error();
    EXPECT_EQ(page_config(*state)["teams"], before["teams"]) << c.config.dump();
    EXPECT_EQ(config::config_to_json(on_disk())["teams"], before["teams"]) << c.config.dump();
    EXPECT_EQ(facts_of(*state).config.copy().settings.lang, c.lang);
  }
  EXPECT_TRUE(calls.empty());

  Json none = page_config(*state);
  none["teams"] = Json::array();
  ASSERT_TRUE(call(*state, "save_config", {{"config", none}}));
  EXPECT_EQ(calls, (std::vector<std::string>{"drop t1/a", "drop t1/b", "drop t2/c", "removed t1", "removed t2"}));
  EXPECT_TRUE(on_disk().teams.empty());
}

// The MCP servers' secret values never reach the page: get_state and the "config" events carry them
// masked, a masked value sent back keeps the stored secret, and a value typed on the page is taken
// once and comes back masked.
TEST_F(Snapshot, McpSecretsReachThePageMasked) {
  auto state = load_stored();
  facts_of(*state).config.lock()->mcp_servers.push_back(
      config::McpServer{.id = "db",
                        .name = "db",
                        .command = "db-mcp",
                        .args = {},
                        .env = {{"DB_PASSWORD", "hunter2"}, {"MODE", ""}},
                        .url = ""});
  Json sent = page_config(*state);
  EXPECT_EQ(sent["mcp_servers"][0]["env"], (Json{{"DB_PASSWORD", "<secret>"}, {"MODE", ""}}));

  sent["mcp_servers"][0]["env"]["MODE"] = "fast";
  sent["mcp_servers"][0]["env"]["OTHER"] = "<secret>";  // masked, with nothing stored behind it
  sent["mcp_servers"].push_back({{"id", "api"},
                                 {"name", "api"},
                                 {"command", "api-mcp"},
                                 {"args", Json::array()},
                                 {"env", {{"API_KEY", "typed-1"}}},
                                 {"url", ""}});
  ASSERT_TRUE(call(*state, "save_config", {{"config", sent}}));

  auto servers = facts_of(*state).config.copy().mcp_servers;
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].env, (config::TextMap{{"DB_PASSWORD", "hunter2"}, {"MODE", "fast"}, {"OTHER", ""}}));
  EXPECT_EQ(servers[1].env, (config::TextMap{{"API_KEY", "typed-1"}}));

  auto events = recorder.payloads("config");
  ASSERT_FALSE(events.empty());
  for (const Json& page : {events.back(), page_config(*state)}) {
    for (auto secret : {"hunter2", "typed-1"}) EXPECT_EQ(page.dump().find(secret), std::string::npos) << secret;
    EXPECT_EQ(page["mcp_servers"][0]["env"], (Json{{"DB_PASSWORD", "<secret>"}, {"MODE", "<secret>"}, {"OTHER", ""}}));
  }
}

// An MCP server's arguments and address reach the page with their secrets masked, and a masked one
// sent back keeps the stored value, also when the server was renamed or edited around it, and when
// the page did not keep its id.
TEST_F(Snapshot, McpArgumentsAndAddressesReachThePageMaskedAndSurviveARename) {
  auto state = load_stored();
  const config::McpServer stored{.id = "db",
                                 .name = "db",
                                 .command = "db-mcp",
                                 .args = {"--token", "t0ps3cret", "--api-key=abc123xyz", "-v"},
                                 .env = {{"DB_PASSWORD", "hunter2"}},
                                 .url = "https://bob:pw123@mcp.example/x?api_key=k9&mode=1"};
  facts_of(*state).config.lock()->mcp_servers.push_back(stored);
  Json sent = page_config(*state);
  EXPECT_EQ(sent["mcp_servers"][0]["args"], (Json{"--token", "<secret>", "--api-key=<secret>", "-v"}));
  EXPECT_EQ(sent["mcp_servers"][0]["url"], "https://<secret>@mcp.example/x?api_key=<secret>&mode=1");
  for (auto secret : {"t0ps3cret", "abc123xyz", "bob", "pw123", "k9", "hunter2"})
    EXPECT_EQ(sent.dump().find(secret), std::string::npos) << secret;

  // Renamed on the page, an argument added, the address moved to another host.
  sent["mcp_servers"][0]["name"] = "database";
  sent["mcp_servers"][0]["args"].push_back("-q");
  sent["mcp_servers"][0]["url"] = "https://<secret>@mcp2.example/x?api_key=<secret>&mode=2";
  ASSERT_TRUE(call(*state, "save_config", {{"config", sent}}));
  config::McpServer saved = facts_of(*state).config.copy().mcp_servers.at(0);
  EXPECT_EQ(saved.name, "database");
  EXPECT_EQ(saved.args, (std::vector<std::string>{"--token", "t0ps3cret", "--api-key=abc123xyz", "-v", "-q"}));
  EXPECT_EQ(saved.url, "https://bob:pw123@mcp2.example/x?api_key=k9&mode=2");
  EXPECT_EQ(saved.env, stored.env);

  // Sent under a new id with the name it had: still the same server's secrets.
  sent = page_config(*state);
  sent["mcp_servers"][0]["id"] = "database";
  ASSERT_TRUE(call(*state, "save_config", {{"config", sent}}));
  saved = facts_of(*state).config.copy().mcp_servers.at(0);
  EXPECT_EQ(saved.id, "database");
  EXPECT_EQ(saved.args, (std::vector<std::string>{"--token", "t0ps3cret", "--api-key=abc123xyz", "-v", "-q"}));
  EXPECT_EQ(saved.url, "https://bob:pw123@mcp2.example/x?api_key=k9&mode=2");
  EXPECT_EQ(saved.env, stored.env);
}

TEST_F(Snapshot, RemovedMemberOnlyIsDropped) {
  auto state = load_stored();
  std::vector<std::string> dropped;
  state->events.subscribe<app::MemberRemoved>(
      [&](AppState&, const app::MemberRemoved& e) { dropped.push_back(e.team + "/" + e.member); });
  Json sent = page_config(*state);
  sent["teams"][0]["agents"].erase(0);
  ASSERT_TRUE(call(*state, "save_config", {{"config", sent}}));
  EXPECT_EQ(dropped, std::vector<std::string>{"t1/a"});
}

TEST_F(Snapshot, SaveAppliesTheLanguage) {
  auto state = load_stored();
  Json sent = page_config(*state);
  sent["settings"]["lang"] = "ja";
  ASSERT_TRUE(call(*state, "save_config", {{"config", sent}}));
  EXPECT_EQ(current_lang(), "ja");
  sent["settings"]["lang"] = "en";
  ASSERT_TRUE(call(*state, "save_config", {{"config", sent}}));
  EXPECT_EQ(*call(*state, "get_lang"), "en");
}

}  // namespace
}  // namespace molvane::desk
