// The project settings document: masking, building and the export that writes only changes.
#include "files/project_doc.hpp"

#include "files/sync_fixture.hpp"

namespace molvane::files {
namespace {

using testing::SyncTest;

TEST(ProjectDocMasking, Arguments) {
  struct Case {
    std::vector<std::string> in, out;
  };
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  const std::string mixed = "Ab3dEf7hIj0lMn5pQr9tUv2xYz4bCd6fGh8j";
  for (const Case& c : {
           Case{{"--api-key=abc", "PORT=3"}, {"--api-key=<secret>", "PORT=3"}},
           Case{{"--token", "--verbose", "x"}, {"--token", "<secret>", "x"}},
           Case{{"Authorization: Bearer abc"}, {"Authorization: <secret>"}},
           Case{{"https://u:p@h.io/x?api_key=1&q=2#token=3"}, {"https://<secret>@h.io/x?api_key=<secret>&q=2#token=3"}},
           Case{{hash, mixed}, {hash, "<secret>"}},
           Case{{"ghp_abcdefghijklmnop", "sk-short", ""}, {"<secret>", "sk-short", ""}},
           Case{{"https://h/?token=1"}, {"https://h/?token=<secret>"}},
       })
    EXPECT_EQ(mask_secret_args(c.in), c.out) << c.in[0];
  struct Line {
    std::string in, out;
  };
  for (const Line& c : {
           Line{"npm run dev -- --port 3000", "npm run dev -- --port 3000"},
           Line{"API_TOKEN=ghp_abcdefghijklmnop  npm start", "API_TOKEN=<secret>  npm start"},
           Line{"serve --password 'two words' -p 1", "serve --password <secret> -p 1"},
           Line{"SECRET=\"a b\" ./run.sh", "SECRET=<secret> ./run.sh"},
           Line{"curl https://me:pw@h.io/x && ghp_abcdefghijklmnop", "curl https://<secret>@h.io/x && <secret>"},
           Line{" ", " "},
       })
    EXPECT_EQ(mask_command_secrets(c.in), c.out) << c.in;
  EXPECT_EQ(mask_url_secrets("no address"), "no address");
  EXPECT_EQ(mask_url_secrets("postgres://bob@db:5432/app?q"), "postgres://<secret>@db:5432/app?q");
  EXPECT_TRUE(looks_secret("OpenRouter-KEY"));
  EXPECT_FALSE(looks_secret("port"));
}

TEST(ProjectDocBuild, FieldsServersAndBoss) {
  config::Team t = config::default_team();
  t.id = "p1";
  t.boss_id = "gone";
  config::Agent a = config::default_agent(), b = a;
  a.id = "a";
  a.name = "Ann";
  a.mcp = {"s1", "missing"};
  b.id = "b";
  b.mcp = {"s1"};
  t.agents = {a, b};
  t.dbs.push_back(config::DbConn{.id = "d1", .name = "main", .kind = "postgres", .port = 5432});
  config::McpServer s1{.id = "s1", .name = "files", .command = "npx", .args = {"--key", "v"}, .env = {}, .url = ""};
  s1.env = {{"ZED", "1"}, {"ALPHA", "secret value"}};
  config::McpServer s2{.id = "s2", .name = "unused", .command = "x", .args = {}, .env = {}, .url = ""};
  Json doc = project_document(t, {s1, s2});
  EXPECT_EQ(doc["boss"], nullptr);
  EXPECT_EQ(doc["agents"][0]["mcp"], (Json{"files"}));
  ASSERT_EQ(doc["mcp_servers"].size(), 1u);
  EXPECT_EQ(doc["mcp_servers"][0]["args"], (Json{"--key", "<secret>"}));
  EXPECT_EQ(doc["mcp_servers"][0]["env_keys"], (Json{"ALPHA", "ZED"}));
  EXPECT_EQ(document_file_text(doc).find("secret value"), std::string::npos);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(join(keys, ","),
            "molvane,id,name,boss,cc_mode,max_hops,rules,brief,run_cmd,preview_url,agents,mcp_servers,databases");
  t.boss_id = "a";
  EXPECT_EQ(project_document(t, {})["boss"], "Ann");
  EXPECT_EQ(project_document(t, {})["agents"][0]["mcp"], Json::array());
  EXPECT_TRUE(ends_with(document_file_text(doc), "]\n}\n"));
  EXPECT_EQ(doc["databases"][0].dump(),
            R"({"id":"d1","name":"main","kind":"postgres","path":"","host":"","port":5432,"user":"","database":"",)"
            R"("tls":false,"ai":""})");
  // Broken UTF-8 in a setting is written replaced instead of stopping the export.
  EXPECT_EQ(document_file_text(Json{{"name", "bad \xff"}}), "{\n  \"name\": \"bad \xEF\xBF\xBD\"\n}\n");
}

TEST_F(SyncTest, ExportWritesOnlyWhatChanged) {
  {
    auto cfg = facts_of(*state).config.lock();
    cfg->teams.push_back(config::default_team());
    cfg->teams.back().id = "t2";
    cfg->teams.back().cwd = (dir / "missing").string();
  }
  export_project_files(*state, facts_of(*state).config.copy());
  fs::path file = project / ".molvane" / "project.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  auto written = parse_json(read(file));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["boss"], "Boss");
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto stamp = fs::last_write_time(file);
  export_project_files(*state, facts_of(*state).config.copy());
  EXPECT_EQ(fs::last_write_time(file), stamp);
  facts_of(*state).config.lock()->teams[0].agents[0].role = "tester";
  export_project_files(*state, facts_of(*state).config.copy());
  EXPECT_NE(read(file).find("\"role\": \"tester\""), std::string::npos);

  // The run command's secret is masked in the folder and kept in the configuration.
  const std::string run = "STRIPE_SECRET_KEY=sk_live_0123456789abcdefXYZ npm run dev";
  facts_of(*state).config.lock()->teams[0].run_cmd = run;
  export_project_files(*state, facts_of(*state).config.copy());
  EXPECT_EQ((*parse_json(read(file)))["run_cmd"], "STRIPE_SECRET_KEY=<secret> npm run dev");
  EXPECT_EQ(read(file).find("sk_live"), std::string::npos);
  EXPECT_EQ(facts_of(*state).config.lock()->teams[0].run_cmd, run);

  // So is the preview address's: its user part and secret query values.
  const std::string preview = "http://admin:hunter2@localhost:3000/app?token=abc123&lang=th#top";
  facts_of(*state).config.lock()->teams[0].preview_url = preview;
  export_project_files(*state, facts_of(*state).config.copy());
  EXPECT_EQ((*parse_json(read(file)))["preview_url"], "http://<secret>@localhost:3000/app?token=<secret>&lang=th#top");
  EXPECT_EQ(read(file).find("hunter2"), std::string::npos);
  EXPECT_EQ(facts_of(*state).config.lock()->teams[0].preview_url, preview);

  // A settings folder that links out of the project is never written through.
  fs::path outside = dir / "outside";
  fs::create_directories(outside);
  fs::remove_all(project / ".molvane");
  fs::create_directory_symlink(outside, project / ".molvane");
  facts_of(*state).config.lock()->teams[0].agents[0].role = "linked";
  export_project_files(*state, facts_of(*state).config.copy());
  EXPECT_FALSE(fs::exists(outside / "project.json"));
}

}  // namespace
}  // namespace molvane::files
