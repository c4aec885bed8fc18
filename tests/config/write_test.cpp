// Writing config.json, the MCP env secrets, the save step, and the record helpers.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <atomic>

#include <future>
#include <thread>

#include "config/config.hpp"
#include "config/page_form.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "frame/i18n.hpp"
#include "frame/secrets.hpp"

using namespace molvane;
using namespace molvane::config;

namespace {

// Each test runs on a new fixture object with its own folder, secret store, cache and save flight.
// Consecutive saves inside one test therefore share what the cache remembers, while nothing
// carries over to the next test.
class ConfigFiles : public ::testing::Test {
 protected:
  // The language is set first because the name in default_team follows it and another test in this
  // program switches it to Thai. The random part of the folder name keeps test runs side by side
  // from sharing files.
  void SetUp() override {
    apply_lang("en");
    dir = fs::temp_directory_path() / ("config-test-" + random_hex(6));
    fs::create_directories(dir);
    // Secrets go to secrets.json in the data folder, not the desktop keyring.
    secrets = SecretStore(dir, SecretPlace::file);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Gives nothing when the store has no entry, so a removed secret can be told from one that holds
  // an empty object. The tests call it only for ids whose stored text is JSON.
  std::optional<Json> env_secret(const std::string& id) {
    auto s = secrets.get("mcp-env:" + id);
    if (!s) return std::nullopt;
    return Json::parse(*s);
  }

  // The callbacks stay unset here, so each test assigns just the ones it watches.
  ConfigStore store_of(Guarded<Config>& config, fs::path config_path) {
    return ConfigStore{.config_path = std::move(config_path),
                       .config = config,
                       .secrets = secrets,
                       .env_cache = cache,
                       .flight = flight};
  }

  fs::path dir;
  SecretStore secrets;
  McpEnvCache cache;
  SaveFlight flight;
};

// A fixture that cannot be read records a failure with the read error, and the test goes on with
// empty text.
std::string fixture(std::string_view name) {
  auto text = read_file(fs::path(MOLVANE_SOURCE_DIR) / "tests/config/fixtures" / name);
  EXPECT_TRUE(text) << (text ? "" : text.error());
  return text ? *text : "";
}

// Only the id and the environment matter to these tests. The id is also the last part of the key
// of the secret, "mcp-env:" plus the id.
McpServer server(std::string id, TextMap env) {
  McpServer s;
  s.id = std::move(id);
  s.name = "srv";
  s.command = "npx";
  s.env = std::move(env);
  return s;
}

}  // namespace

TEST_F(ConfigFiles, EveryKeyRoundTripsByteForByte) {
  // The comparison is on bytes, so the order of the keys, the spacing and the end of the file
  // count as much as the values. A change to the writer's layout needs the fixture changed with
  // it.
  std::string original = fixture("every_key.json");
  auto cfg = read_config_text(original);
  ASSERT_TRUE(cfg) << cfg.error().text();
  ASSERT_EQ(cfg->teams.size(), 2u);
  // The fixture has one team with a share and one without, so both forms of the optional record go
  // through reading and writing.
  ASSERT_TRUE(cfg->teams[0].share);
  EXPECT_FALSE(cfg->teams[1].share);
  EXPECT_EQ(cfg->teams[0].agents[0].home->provider, Provider::claude);
  EXPECT_EQ(cfg->settings.dot_at, (ScreenPoint{10.0, -20.5}));

  fs::path path = dir / "config.json";
  ASSERT_TRUE(write_config(*cfg, path, secrets, cache));
  EXPECT_EQ(*read_file(path), original);
  // The temporary file beside config.json must be gone once the write has succeeded.
  EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));

  // The page's value reads to the same records.
  auto from_page = read_config_value(Json::parse(original));
  ASSERT_TRUE(from_page) << from_page.error().text();
  // The blank form is the one the file uses for environment values. The page form would put
  // "<secret>" in their place and could not match the fixture.
  EXPECT_EQ(dump_pretty(config_to_json(*from_page, McpEnvValues::blank)), original);

  // And what was written reads again to the same bytes.
  auto again = read_config_text(*read_file(path));
  ASSERT_TRUE(again);
  ASSERT_TRUE(write_config(*again, path, secrets, cache));
  EXPECT_EQ(*read_file(path), original);
}

// Records with nothing filled in must still be written with their full set of keys. The order is
// part of the check because the file is compared byte for byte elsewhere.
TEST_F(ConfigFiles, SubRecordsWrittenWithEveryKeyInOrder) {
  Team t = default_team();
  t.dbs.push_back({});
  t.routines.push_back({});
  t.quick.push_back({});
  Json j = team_to_json(t);
  // Joins the keys with a space after each one, so a single comparison covers names, order and
  // number. The keys name, text and to give "name text to ", which is why the expected strings end
  // in a space.
  auto keys = [](const Json& o) {
    std::string s;
    for (auto it = o.begin(); it != o.end(); ++it) s += it.key() + " ";
    return s;
  };
  EXPECT_EQ(keys(j["dbs"][0]), "id name kind path host port user database tls ai ");
  EXPECT_EQ(keys(j["deploy"]), "staging_cmd staging_url live_cmd live_url rollback_cmd ");
  EXPECT_EQ(keys(j["routines"][0]), "id on at days member text every tell event ");
  EXPECT_EQ(keys(j["quick"][0]), "name text to ");
  EXPECT_TRUE(j["share"].is_null());
  // This count and the two below change whenever a key is added to or dropped from the record, so
  // such a change has to update the number here as well as the writer.
  EXPECT_EQ(j.size(), 33u);
  EXPECT_EQ(j["dbs"][0]["port"], 0);
  // A routine without days has an empty array here, not null, unlike the unset share and home.
  EXPECT_EQ(j["routines"][0]["days"], Json::array());
  EXPECT_EQ(agent_to_json(default_agent()).size(), 23u);
  EXPECT_TRUE(agent_to_json(default_agent())["home"].is_null());
  EXPECT_EQ(settings_to_json(Settings{}).size(), 34u);
  EXPECT_EQ(dump_compact(account_to_json({"i", "codex", "n", "/h"})),
            R"({"id":"i","provider":"codex","name":"n","home":"/h"})");
}

// Follows one server through its saves: values go to the secret store, names stay in the file. The
// steps build on each other, since each save is judged against what the previous one left in the
// cache.
TEST_F(ConfigFiles, McpEnvValuesLiveInTheSecretStore) {
  std::string id = "m-" + random_hex(4);
  Config cfg;
  cfg.mcp_servers.push_back(server(id, {{"TOKEN", "s3cret"}, {"MODE", "x"}}));
  fs::path path = dir / "config.json";
  ASSERT_TRUE(write_config(cfg, path, secrets, cache));

  std::string file = *read_file(path);
  // The search runs over the raw text rather than the parsed records, so the value would be found
  // wherever in the file it had ended up.
  EXPECT_EQ(file.find("s3cret"), std::string::npos);
  auto written = read_config_text(file);
  ASSERT_TRUE(written);
  // The names stay in the file with blank values, which gives restore_mcp_env the entries to fill
  // on the next load.
  EXPECT_EQ(written->mcp_servers[0].env, (TextMap{{"MODE", ""}, {"TOKEN", ""}}));
  EXPECT_EQ(env_secret(id), Json::parse(R"({"MODE":"x","TOKEN":"s3cret"})"));

  // Unchanged since the last save: the secret is not written again.
  ASSERT_TRUE(secrets.set("mcp-env:" + id, R"({"MODE":"x","TOKEN":"old"})"));
  // The stored value was altered without the cache knowing, to make a needless write visible. If
  // this save wrote the secret again, TOKEN would go from "old" back to "s3cret".
  ASSERT_TRUE(write_config(cfg, path, secrets, cache));
  EXPECT_EQ(env_secret(id), Json::parse(R"({"MODE":"x","TOKEN":"old"})"));

  // Changed: written.
  cfg.mcp_servers[0].env["TOKEN"] = "new";
  // The configuration now differs from what was last saved, so the whole object is written and the
  // planted "old" gives way to "new".
  ASSERT_TRUE(write_config(cfg, path, secrets, cache));
  EXPECT_EQ(env_secret(id), Json::parse(R"({"MODE":"x","TOKEN":"new"})"));

  // An empty environment removes the secret.
  cfg.mcp_servers[0].env.clear();
  ASSERT_TRUE(write_config(cfg, path, secrets, cache));
  EXPECT_FALSE(env_secret(id));

  // A server no longer listed loses its secret.
  std::string gone = "m-" + random_hex(4);
  cfg.mcp_servers.push_back(server(gone, {{"K", "v"}}));
  ASSERT_TRUE(write_config(cfg, path, secrets, cache));
  EXPECT_TRUE(env_secret(gone));
  // The first server stays listed with an empty environment. Only the popped one disappears, and
  // after this line cfg itself no longer names its id.
  cfg.mcp_servers.pop_back();
  ASSERT_TRUE(write_config(cfg, path, secrets, cache));
  EXPECT_FALSE(env_secret(gone));
}

// Covers the way back from the secret store into a loaded configuration, and the rule that a blank
// whose real value is unknown must not replace a stored one.
TEST_F(ConfigFiles, RestoredEnvFillsBlanksAndBlankUnknownValuesNeverOverwrite) {
  std::string id = "m-" + random_hex(4);
  // The keys cover four cases: A is blank in the file and known here, B is known only here, C has
  // a value in both places, and D, in the file below, is known nowhere.
  ASSERT_TRUE(secrets.set("mcp-env:" + id, R"({"A":"from-secret","B":"only-in-secret","C":"kept"})"));
  Config cfg;
  cfg.mcp_servers.push_back(server(id, {{"A", ""}, {"C", "from-file"}, {"D", ""}}));
  restore_mcp_env(cfg, secrets, cache);
  // Only A is filled. C keeps "from-file" although the secret says "kept", B is not added because
  // the file does not list it, and D stays blank.
  EXPECT_EQ(cfg.mcp_servers[0].env, (TextMap{{"A", "from-secret"}, {"C", "from-file"}, {"D", ""}}));

  // A server whose secret could not be read keeps its blanks, and saving does not wipe the secret.
  std::string locked = "m-" + random_hex(4);
  Config other;
  other.mcp_servers.push_back(server(locked, {{"K", ""}}));
  ASSERT_TRUE(secrets.set("mcp-env:" + locked, R"({"K":"precious"})"));
  // restore_mcp_env was not run for this configuration, so nothing has told the cache the real
  // value and the blank K counts as unknown. Writing it out as it stands would replace "precious"
  // with an empty string. An environment with no entries is different: that removes the secret.
  ASSERT_TRUE(write_config(other, dir / "config.json", secrets, cache));
  EXPECT_EQ(env_secret(locked), Json::parse(R"({"K":"precious"})"));

  // Broken secret: nothing changes.
  std::string broken = "m-" + random_hex(4);
  ASSERT_TRUE(secrets.set("mcp-env:" + broken, "not json"));
  Config third;
  third.mcp_servers.push_back(server(broken, {{"K", ""}}));
  // Text that does not parse leaves the blanks as they were, and the load carries on.
  restore_mcp_env(third, secrets, cache);
  EXPECT_EQ(third.mcp_servers[0].env, (TextMap{{"K", ""}}));
}

// Runs the whole save step twice on the same configuration, first with a path that can be written
// and then with one that cannot.
TEST_F(ConfigFiles, PersistConfigSavesThenEmitsAndReportsFailures) {
  Guarded<Config> config;
  config.with([](Config& c) {
    c.teams.push_back(default_team());
    c.teams[0].id = "t1";
    c.mcp_servers.push_back(server("m-" + random_hex(4), {{"K", "v"}}));
  });
  std::vector<Json> emitted;
  int exported = 0;
  ConfigStore store = store_of(config, dir / "config.json");
  store.emit_config = [&](const Json& p) { emitted.push_back(p); };
  // The export receives the configuration that was saved. Counting the calls shows that one save
  // exports once.
  store.export_project_files = [&](const Config& saved) {
    ++exported;
    EXPECT_EQ(saved.teams[0].id, "t1");
    return ok();
  };
  persist_config(store);
  auto saved = read_config_text(*read_file(dir / "config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->teams[0].id, "t1");
  EXPECT_EQ(exported, 1);
  ASSERT_EQ(emitted.size(), 1u);
  // The page gets the whole configuration in its own form, not just the part that changed.
  EXPECT_EQ(emitted[0], config_to_page_json(config.copy()));
  EXPECT_EQ(emitted[0]["mcp_servers"][0]["env"]["K"], "<secret>");  // the page never gets the values

  // A failing write is reported on standard error, the page still hears of the change.
  fs::path blocked = dir / "blocked";
  // A plain file stands where the parent folder of config.json would have to be. This makes the
  // write fail whatever rights the user running the tests has.
  ASSERT_TRUE(write_file_atomic(blocked, "a file, not a folder"));
  // This store has no export callback, so persist_config must also manage without one.
  ConfigStore failing = store_of(config, blocked / "config.json");
  failing.emit_config = [&](const Json& p) { emitted.push_back(p); };
  ::testing::internal::CaptureStderr();
  persist_config(failing);
  std::string err = ::testing::internal::GetCapturedStderr();
  // Only the start of the line is compared, because the rest carries the error of the write
  // itself.
  EXPECT_EQ(err.rfind("save config: ", 0), 0u) << err;
  // The count rises from one to two although the write failed. The caller gets no result to look
  // at, so the line on standard error is the only sign of the failure here.
  EXPECT_EQ(emitted.size(), 2u);
}

// A save asked for while another one writes is answered once the running one has saved again with the
// newest copy, so the file and the page end with it and nothing older comes after.
TEST_F(ConfigFiles, ASaveDuringAnotherIsTakenUpByItAndAnsweredOnceWritten) {
  Guarded<Config> config;
  config.lock()->settings.theme = "first";
  // The first promise tells the test that the first save has reached its export, and the second
  // keeps it there until the test lets go.
  std::promise<void> in_first_round, let_go;
  auto released = let_go.get_future().share();
  std::vector<std::string> themes;  // as each round exported and emitted them
  ConfigStore store = store_of(config, dir / "config.json");
  store.export_project_files = [&](const Config& saved) {
    // Only the first round stops here, since themes is no longer empty after it. Setting the
    // promise a second time would throw.
    if (themes.empty()) {
      in_first_round.set_value();
      released.wait();
    }
    themes.push_back(saved.settings.theme);
    return ok();
  };
  std::vector<std::string> emitted;
  store.emit_config = [&](const Json& p) { emitted.push_back(p["settings"]["theme"].get<std::string>()); };

  std::thread first([&] { persist_config(store); });
  // Without this wait the theme could change before the first save takes its copy, and its round
  // would then export "second".
  in_first_round.get_future().wait();
  // No lock is held while the first save writes: the configuration can change meanwhile.
  config.lock()->settings.theme = "second";
  // The second save waits for the round that writes its change, holding no lock meanwhile.
  std::atomic<bool> second_back{false};
  std::thread second([&] {
    persist_config(store);
    second_back = true;
  });
  EXPECT_FALSE(second_back);
  // The first round is still held in its export and emits only after that, so the page has heard
  // nothing yet.
  EXPECT_TRUE(emitted.empty());
  // The lists below come out the same however the threads are scheduled. A second save that starts
  // late finds the first one finished and writes "second" in a round of its own.
  let_go.set_value();
  first.join();
  second.join();
  EXPECT_TRUE(second_back);

  // Two requests give two rounds, each exported and emitted once, with the older copy first.
  EXPECT_EQ(themes, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(emitted, (std::vector<std::string>{"first", "second"}));
  auto saved = read_config_text(*read_file(dir / "config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->settings.theme, "second");

  // With nothing running, a save writes before it returns.
  config.lock()->settings.theme = "third";
  // The earlier saves have left the flight free again, so this call does the writing itself.
  persist_config(store);
  EXPECT_EQ(read_config_text(*read_file(dir / "config.json"))->settings.theme, "third");
}

// An accepted id becomes a file name as it stands, so these lists mark the line between the two
// kinds. Letters outside ASCII, a leading dot and a no-break space pass. Separators, the names "."
// and "..", an empty id and control characters are refused.
TEST(ConfigIds, PathsAreBuiltOnlyFromSafeIds) {
  for (std::string_view good : {"t1", "a.b", "ทีม", "x-y_z", ".hidden", "a\u00a0b"}) {
    auto p = id_file_path("/data/logs", good, ".jsonl");
    ASSERT_TRUE(p) << good;
    EXPECT_EQ(*p, fs::path("/data/logs") / (std::string(good) + ".jsonl"));
  }
  // The entry with a zero byte needs its explicit length of 3. Built from the plain literal, the
  // view would end after "x" and no longer hold the zero byte.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("a/b"), std::string_view(".."), std::string_view("../x"),
        std::string_view("a\\b"), std::string_view("x\0y", 3), std::string_view("/etc/passwd"), std::string_view("."),
        std::string_view("a\nb"), std::string_view("a\rb"), std::string_view("\x1b[31m"), std::string_view("a\x7f"),
        std::string_view("a\u0085b"), std::string_view("\t")}) {
    EXPECT_FALSE(is_safe_id(bad));
    EXPECT_FALSE(id_file_path("/data/logs", bad, ".jsonl")) << bad;
  }
}

// Each call gives the next member that is in the stored teams but not in the page's, and moves the
// cursor past it. Teams and members are matched by id, so a new name is no removal.
TEST(ConfigMembers, FirstMissingMemberWalksEveryRemovedMemberOnce) {
  auto team = [](std::string id, std::string name, std::vector<std::string> members) {
    Team t;
    t.id = std::move(id);
    t.name = std::move(name);
    for (auto& m : members) {
      Agent a;
      a.id = m;
      t.agents.push_back(a);
    }
    return t;
  };
  Config stored;
  stored.teams = {team("p1", "One", {"a", "b", "c"}), team("p2", "Two", {"d"}), team("p3", "Three", {"e", "f"})};
  Config page;
  page.teams = {team("p1", "Renamed", {"a", "c2", "c"}),  // b removed, c kept, name changed
                team("p3", "Three", {"f"}),               // e removed
                team("p3", "Dup", {"e"})};                // only the first p3 is consulted; p2 is gone
  // The cursor keeps the place between calls, which is what ends the loop below. A new walk needs
  // a new cursor.
  MemberCursor cursor;
  std::vector<MemberPair> found;
  while (auto pair = first_missing_member(stored, page, cursor)) found.push_back(*pair);
  // The order is that of the stored teams. The added c2 is not reported, while d is, because its
  // whole team p2 is gone. The e in the second p3 does not count, so p3 gives e as well.
  EXPECT_EQ(found, (std::vector<MemberPair>{{"p1", "b"}, {"p2", "d"}, {"p3", "e"}}));
  // A cursor that has reached the end stays there and does not start over.
  EXPECT_FALSE(first_missing_member(stored, page, cursor));

  MemberCursor fresh;
  EXPECT_FALSE(first_missing_member(stored, stored, fresh));
  MemberCursor all;
  int n = 0;
  while (first_missing_member(stored, Config{}, all)) ++n;
  // Against an empty configuration every stored member is missing: 3 from p1, 1 from p2 and 2 from
  // p3.
  EXPECT_EQ(n, 6);
}

TEST(ConfigMembers, SwitchAgentProvider) {
  // Every setting the switch handles gets a value, so one that was not cleared or not given back
  // shows up in the checks.
  auto member = [](Provider p, std::string permission) {
    Agent a;
    a.provider = p;
    a.model = "m";
    a.effort = "high";
    a.permission = std::move(permission);
    a.allowed_tools = {"Read"};
    a.session_id = "s";
    a.session_account = "acct";
    return a;
  };
  struct Case {
    Provider from;
    std::string permission;
    Provider to;
    std::string result;
  };
  // Each provider has its own words for permissions, and the switch picks the nearest in the
  // target's. So "read-only" from codex becomes "default" for claude but "plan" for opencode.
  for (const auto& c : std::vector<Case>{
           {Provider::codex, "read-only", Provider::claude, "default"},
           {Provider::codex, "danger-full-access", Provider::claude, "bypassPermissions"},
           {Provider::codex, "workspace-write", Provider::claude, "acceptEdits"},
           {Provider::claude, "default", Provider::codex, "read-only"},
           {Provider::claude, "plan", Provider::codex, "read-only"},
           {Provider::claude, "bypassPermissions", Provider::codex, "danger-full-access"},
           {Provider::claude, "acceptEdits", Provider::codex, "workspace-write"},
           {Provider::claude, "default", Provider::gemini, "plan"},
           {Provider::codex, "read-only", Provider::opencode, "plan"},
           {Provider::claude, "acceptEdits", Provider::gemini, "accept-edits"},
           {Provider::claude, "default", Provider::acp, "ask"},
       }) {
    Agent a = member(c.from, c.permission);
    switch_agent_provider(a, c.to, KeepSettings::no);
    EXPECT_EQ(a.provider, c.to);
    EXPECT_EQ(a.permission, c.result) << c.permission << " -> " << provider_word(c.to);
    // The joined text is empty only if all four parts are, so one check covers them.
    EXPECT_EQ(a.model + a.effort + a.session_id + a.session_account, "");
    EXPECT_TRUE(a.allowed_tools.empty());
    EXPECT_FALSE(a.home);
  }

  // Same provider: nothing changes.
  Agent same = member(Provider::claude, "default");
  switch_agent_provider(same, Provider::claude, KeepSettings::yes);
  // Comparing the full JSON also shows that no home was set, even though the call asked to keep
  // the settings.
  EXPECT_EQ(agent_to_json(same), agent_to_json(member(Provider::claude, "default")));

  // Keep, then come back: everything is given back and home is cleared.
  Agent a = member(Provider::claude, "acceptEdits");
  switch_agent_provider(a, Provider::codex, KeepSettings::yes);
  ASSERT_TRUE(a.home);
  EXPECT_EQ(a.home->provider, Provider::claude);
  EXPECT_EQ(a.home->model, "m");
  a.model = "codex-model";
  a.session_id = "codex-session";
  switch_agent_provider(a, Provider::gemini, KeepSettings::yes);  // an existing home is kept
  // The second move must not put codex's values over the home, or the way back to claude would end
  // with "codex-model".
  ASSERT_TRUE(a.home);
  EXPECT_EQ(a.home->provider, Provider::claude);
  // The flag is about storing a home on leaving. Coming back to the home's provider restores it
  // even with KeepSettings::no.
  switch_agent_provider(a, Provider::claude, KeepSettings::no);
  EXPECT_FALSE(a.home);
  EXPECT_EQ(a.model, "m");
  EXPECT_EQ(a.effort, "high");
  EXPECT_EQ(a.permission, "acceptEdits");
  EXPECT_EQ(a.allowed_tools, std::vector<std::string>{"Read"});
  // The session is not part of what comes back: both the old "s" and the later "codex-session" are
  // gone.
  EXPECT_EQ(a.session_id + a.session_account, "");

  // Without the flag a home for another provider is dropped.
  Agent b = member(Provider::claude, "default");
  b.home = Home{Provider::codex, "x", "", "", {}};
  switch_agent_provider(b, Provider::gemini, KeepSettings::no);
  EXPECT_FALSE(b.home);
}

TEST(ConfigDefaults, NewRecords) {
  apply_lang("th");
  EXPECT_EQ(default_team().name, "ทีมใหม่");
  // The language is read when the record is made, so the same call gives another name now. English
  // also stays set for the tests that follow.
  apply_lang("en");
  EXPECT_EQ(default_team().name, "New team");
  Settings s = default_settings();
  EXPECT_EQ(s.gather_v, 1u);
  EXPECT_EQ(s.gather_secs, 5u);
  EXPECT_FALSE(s.claude_path.empty());
  // A bare Settings{} differs from default_settings(), so the two cannot stand in for each other.
  EXPECT_EQ(Settings{}.gather_v, 0u);
  EXPECT_EQ(provider_from_word("acp"), Provider::acp);
  // Provider words are matched with their exact case.
  EXPECT_FALSE(provider_from_word("ACP"));
}
