// Opening a project folder from its settings document: the trust asks, the safe way, ids, the
// history and the refusals, through the page command.
#include "files/sync.hpp"

#include "app/commands.hpp"
#include "files/project_doc.hpp"
#include "files/sync_fixture.hpp"
#include "files/worktree.hpp"
#include "support/fake_app_asks.hpp"

namespace molvane::files {
namespace {

using testing::error_of;

// Imports project folders through the "import_project" command and checks what reaches the
// configuration. A first call without "trust" answers with "asks" and a "hash" when the document
// holds something risky, and otherwise opens the project. A second call declines with trust false,
// or accepts with trust true and that hash; an acceptance whose hash is absent or outdated gets
// the asks again. Tests tell the outcomes apart by the key "asks" or "team", and by the
// configuration held in the shared state.
class ImportTest : public testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    app::testing::add_rows(*state, sync_command_rows());
    // As the desk wires them: settings documents follow each save (and start current), new
    // worktrees are readied and isolated members' work is committed.
    app::testing::fake_app_asks(*state).answers.export_project_files = [](app::AppState& s,
                                                                          const config::Config& saved) -> Result<void> {
      export_project_files(s, saved);
      return ok();
    };
    asks->answers.prepare_worktree = prepare_worktree;
    asks->answers.commit_member_work = [](app::AppState& s, const config::Team& team, const config::Agent& member,
                                          const std::string& text) { commit_member_work(s, team.id, member, text); };
    export_project_files(*state, facts_of(*state).config.copy());
    folder = dir / "shop";
    fs::create_directories(folder / ".molvane");
  }
  // SetUp leaves the .molvane folder without a project.json, so a test calls this before
  // importing, and again to change the document between two imports.
  void document(const Json& doc) { write(folder / ".molvane" / "project.json", dump_pretty(doc)); }
  // Four entries need the owner's word: the permission mode, the tool rule, the server command and
  // the run command. The rest tests conversion: a boss given by name, a capitalised provider, and
  // a second database whose port is above 65,535.
  Json risky_document() {
    return Json{{"id", "shop1"},
                {"name", "Shop"},
                {"boss", "Ann"},
                {"run_cmd", "npm run dev"},
                {"agents", Json::array({Json{{"id", "ann"},
                                             {"name", "Ann"},
                                             {"provider", "Codex"},
                                             {"permission", "bypassPermissions"},
                                             {"allowed_tools", {"Bash(npm test)"}},
                                             {"mcp", {"files"}}}})},
                {"mcp_servers", Json::array({Json{{"name", "files"},
                                                  {"command", "npx"},
                                                  {"args", {"-y", "server"}},
                                                  {"url", ""},
                                                  {"env_keys", Json::array()}}})},
                {"databases", Json::array({Json{{"id", "db1"}, {"name", "main"}, {"port", 5432}},
                                           Json{{"id", "db2"}, {"port", 70000}}})}};
  }
  fs::path folder;
};

TEST_F(ImportTest, AsksFirstThenOpensTheSafeWay) {
  document(risky_document());
  auto asks = runner::testing::call(*state, "import_project", Json{{"folder", folder.string()}});
  ASSERT_TRUE(asks) << asks.error();
  // The delimiter j is needed because the tool value contains a parenthesis followed by a quote,
  // which would end a plain raw string early.
  const Json want = Json::parse(
      R"j([{"kind":"mode","member":"Ann","value":"bypassPermissions"},)j"
      R"j({"kind":"tools","member":"Ann","value":"Bash(npm test)"},{"kind":"mcp","name":"files","value":"npx -y server"},)j"
      R"j({"kind":"run","value":"npm run dev"}])j");
  EXPECT_EQ((*asks)["asks"], want);
  // Asking creates nothing: the one team is the fixture's own.
  EXPECT_EQ(facts_of(*state).config.lock()->teams.size(), 1u);

  auto opened = runner::testing::call(*state, "import_project", Json{{"folder", folder.string()}, {"trust", false}});
  ASSERT_TRUE(opened) << opened.error();
  // The pointer found below points into this copy, so the copy has to outlive it.
  config::Config cfg = facts_of(*state).config.copy();
  const config::Team* t = config::find_team(cfg.teams, "shop1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->run_cmd, "");
  ASSERT_EQ(t->agents.size(), 1u);
  EXPECT_EQ(t->agents[0].permission, "acceptEdits");
  EXPECT_EQ(t->agents[0].provider, config::Provider::codex);
  EXPECT_TRUE(t->agents[0].allowed_tools.empty());
  EXPECT_TRUE(t->agents[0].mcp.empty());
  // The document names the boss "Ann"; the configuration holds the member's id.
  EXPECT_EQ(t->boss_id, "ann");
  ASSERT_EQ(t->dbs.size(), 1u);  // the port out of range is skipped
  // Opened the safe way, the database gets a new id, while a trusted import keeps "db1".
  EXPECT_NE(t->dbs[0].id, "db1");
  // The server itself is added, but the member above is not linked to it.
  ASSERT_EQ(cfg.mcp_servers.size(), 1u);
  EXPECT_EQ(cfg.mcp_servers[0].name, "files");
  auto texts = info_texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(starts_with(texts.back(), "Opened the safe way: "));
  // The four things turned off answer to the four asks: mode, tools, server and run command.
  EXPECT_EQ(recorder.payloads("event").back()["data"]["turned_off"].size(), 4u);
  // The folder now carries the project as created.
  EXPECT_NE(read(folder / ".molvane" / "project.json").find("\"acceptEdits\""), std::string::npos);
  // Being open already outranks the questions: trust without a hash gets this error here, not the
  // asks.
  EXPECT_EQ(
      error_of(runner::testing::call(*state, "import_project", Json{{"folder", folder.string()}, {"trust", true}})),
      "This folder is already open as a project");
}

TEST_F(ImportTest, TrustedTakesTheDocumentAsItStands) {
  document(risky_document());
  // Trust without what was shown is asked first.
  auto asks = runner::testing::call(*state, "import_project", Json{{"folder", folder.string()}, {"trust", true}});
  ASSERT_TRUE(asks) << asks.error();
  ASSERT_EQ((*asks)["asks"].size(), 4u);
  EXPECT_EQ(facts_of(*state).config.lock()->teams.size(), 1u);
  auto opened = runner::testing::call(*state, "import_project",
                                      Json{{"folder", folder.string()}, {"trust", true}, {"hash", (*asks)["hash"]}});
  ASSERT_TRUE(opened) << opened.error();
  config::Config cfg = facts_of(*state).config.copy();
  const config::Team* t = config::find_team(cfg.teams, "shop1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->run_cmd, "npm run dev");
  EXPECT_EQ(t->agents[0].permission, "bypassPermissions");
  // The document lists the server by name, and the import turns that into the id of the configured
  // server.
  EXPECT_EQ(t->agents[0].mcp, std::vector<std::string>{cfg.mcp_servers[0].id});
  EXPECT_EQ(t->dbs[0].id, "db1");
  EXPECT_EQ((*opened)["team"]["id"], "shop1");
}

TEST_F(ImportTest, TrustTakesOnlyWhatTheOwnerWasShown) {
  // The arguments are taken by value so the folder can be added to them. A failed call is recorded
  // and gives a null Json, which holds neither "asks" nor "team", so the assertions after it stop
  // the test.
  auto import = [&](const fs::path& at, Json args) {
    args["folder"] = at.string();
    auto r = runner::testing::call(*state, "import_project", args);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(Json());
  };
  // Reduces each ask to "kind:value" in the order given, leaving out member and server names so
  // that a whole list compares at once.
  auto kinds = [](const Json& asks) {
    std::vector<std::string> out;
    for (const auto& a : asks) out.push_back(a["kind"].get<std::string>() + ":" + a["value"].get<std::string>());
    return out;
  };
  Json doc = risky_document();
  document(doc);
  Json shown = import(folder, Json::object());
  ASSERT_TRUE(shown.contains("hash"));
  // Changed after the owner saw the questions: asked again, nothing imported.
  doc["agents"][0]["allowed_tools"] = {"Bash(*)"};
  document(doc);
  // The hash belongs to the "Bash(npm test)" version, so trusting with it brings back the
  // questions with "Bash(*)" and a new hash.
  Json again = import(folder, Json{{"trust", true}, {"hash", shown["hash"]}});
  EXPECT_EQ(kinds(again["asks"]), (std::vector<std::string>{"mode:bypassPermissions", "tools:Bash(*)",
                                                            "mcp:npx -y server", "run:npm run dev"}));
  EXPECT_NE(again["hash"], shown["hash"]);
  EXPECT_EQ(facts_of(*state).config.lock()->teams.size(), 1u);
  EXPECT_TRUE(facts_of(*state).config.lock()->mcp_servers.empty());

  // The safe way brings the server in unused; it is still asked about, as the configured one.
  Json safe = import(folder, Json{{"trust", false}});
  ASSERT_TRUE(safe.contains("team"));
  ASSERT_EQ(facts_of(*state).config.lock()->mcp_servers.size(), 1u);
  // The configured server now differs from the document, which still has the old arguments. The
  // ask must show the configured command, since that is what the member would get.
  facts_of(*state).config.lock()->mcp_servers[0].args = {"-y", "server", "--changed"};
  fs::path other = dir / "other";
  fs::create_directories(other / ".molvane");
  // A fresh id lets the test find this import by it; an id already taken would be replaced by a
  // generated one.
  doc["id"] = "other1";
  write(other / ".molvane" / "project.json", dump_pretty(doc));
  Json asked = import(other, Json::object());
  // Index 2 is the server, after mode and tools.
  EXPECT_EQ(kinds(asked["asks"])[2], "mcp:npx -y server --changed");
  Json lowered = import(other, Json{{"trust", false}});
  ASSERT_TRUE(lowered.contains("team"));
  // The temporary copy lives until the end of the full expression, so following the pointer within
  // this one statement is valid.
  EXPECT_TRUE(config::find_team(facts_of(*state).config.copy().teams, "other1")->agents[0].mcp.empty());

  // A server in use when the owner was asked, gone by the import: asked again, with it shown.
  fs::path third = dir / "third";
  fs::create_directories(third / ".molvane");
  doc["id"] = "third1";
  write(third / ".molvane" / "project.json", dump_pretty(doc));
  const std::string server_id = facts_of(*state).config.lock()->mcp_servers[0].id;
  // Linking the server to a member of the first project puts it in use, which drops its question:
  // three asks instead of four.
  facts_of(*state).config.lock()->teams[0].agents[0].mcp = {server_id};
  Json before = import(third, Json::object());
  EXPECT_EQ(before["asks"].size(), 3u);  // the server is the owner's own now
  // With the link gone the server counts as unused again, so the hash from the three-question
  // answer no longer fits and the fourth question returns.
  facts_of(*state).config.lock()->teams[0].agents[0].mcp.clear();
  Json after = import(third, Json{{"trust", true}, {"hash", before["hash"]}});
  ASSERT_TRUE(after.contains("asks"));
  EXPECT_EQ(after["asks"].size(), 4u);
  Json taken = import(third, Json{{"trust", true}, {"hash", after["hash"]}});
  ASSERT_TRUE(taken.contains("team"));
  config::Config cfg = facts_of(*state).config.copy();
  const config::Team* t = config::find_team(cfg.teams, "third1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->agents[0].allowed_tools, std::vector<std::string>{"Bash(*)"});
  // The import links the member to the server already configured, under its existing id.
  EXPECT_EQ(t->agents[0].mcp, std::vector<std::string>{server_id});
}

TEST_F(ImportTest, NothingRiskyOpensAtOnceAndUnsafeIdsAreReplaced) {
  // The history has one entry naming another team and one line that is not JSON, to show what the
  // import does with each.
  write(folder / ".molvane" / "history.jsonl", "{\"team\":\"t1\",\"text\":\"hi\"}\nnot json\n");
  // The ids are all ones the import must replace: "t1" belongs to the open project, "../x" would
  // climb out of a folder when used in a path, and "openrouter-key" is refused for a member and a
  // database alike.
  document(Json{{"id", "t1"},
                {"max_hops", -1},
                {"agents", Json::array({Json{{"id", "../x"}, {"name", "A"}}, Json{{"id", "openrouter-key"}}, 5})},
                {"databases", Json::array({Json{{"id", "openrouter-key"}, {"name", "x"}}})}});
  auto opened = runner::testing::call(*state, "import_project", Json{{"folder", folder.string()}});
  ASSERT_TRUE(opened) << opened.error();
  // With nothing to ask about, the first call already answers with the team.
  std::string id = (*opened)["team"]["id"];
  EXPECT_NE(id, "t1");  // taken
  EXPECT_EQ(id.size(), 8u);
  config::Config cfg = facts_of(*state).config.copy();
  const config::Team* t = config::find_team(cfg.teams, id);
  ASSERT_NE(t, nullptr);
  // Without a name in the document, the project takes the folder's name.
  EXPECT_EQ(t->name, "shop");
  // The negative value is not carried over; the limit becomes 12.
  EXPECT_EQ(t->max_hops, 12u);
  // Even the bare number 5 in the list becomes a member, with a generated id and the default
  // colour.
  ASSERT_EQ(t->agents.size(), 3u);
  for (auto& a : t->agents) {
    EXPECT_EQ(a.id.size(), 8u) << a.id;
    EXPECT_EQ(a.color, "#7c8cff");
  }
  EXPECT_NE(t->dbs[0].id, "openrouter-key");
  auto log = read(dir / "logs" / (id + ".jsonl"));
  // The entry now names the new id, and the line that was not JSON is gone.
  EXPECT_EQ(log, "{\"team\":\"" + id + "\",\"text\":\"hi\"}\n");
}

TEST_F(ImportTest, FoldersWithoutADocument) {
  // SetUp made this folder, so it is removed to get a project without any data.
  fs::remove_all(folder / ".molvane");
  const std::string none =
      "This folder has no Molvane data yet (.molvane/project.json) — you can create it as a new project instead";
  EXPECT_EQ(error_of(runner::testing::call(*state, "import_project", Json{{"folder", folder.string()}})), none);
  EXPECT_EQ(
      error_of(runner::testing::call(*state, "import_project", Json{{"folder", folder.string()}, {"trust", false}})),
      none);
  EXPECT_EQ(error_of(runner::testing::call(*state, "import_project", Json{{"folder", (dir / "nope").string()}})),
            "Folder not found");
  // An unclosed brace gives a document that exists but cannot be parsed. Just the start of the
  // message is compared, as the rest carries the detail of the failure.
  write(folder / ".molvane" / "project.json", "{");
  EXPECT_TRUE(starts_with(error_of(runner::testing::call(*state, "import_project", Json{{"folder", folder.string()}})),
                          "Could not read project.json: "));
}

}  // namespace
}  // namespace molvane::files
