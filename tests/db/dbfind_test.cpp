// The database finder against temporary project folders, with a scripted docker first on the PATH.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <regex>
#include <set>

#include "app/facts.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "db/dbfind.hpp"
#include "db/state.hpp"
#include "frame/i18n.hpp"
#include "frame/launcher.hpp"
#include "support/app_fixture.hpp"
#include "support/env.hpp"

namespace molvane::db {
namespace {

namespace fs = std::filesystem;
using app::testing::make_temp_dir;

const fs::path fakes_dir = fs::path(MOLVANE_SOURCE_DIR) / "tests" / "fakes";
const std::string fake_path = fakes_dir.string() + ":/usr/bin:/bin";

// What a test compares of a record: every field but the source, in one line.
std::string line_of(const FoundDb& d) {
  return d.name + "|" + d.kind + "|" + d.host + "|" + std::to_string(d.port) + "|" + d.user + "|" + d.password + "|" +
         d.database + "|" + d.path + "|" + (d.tls ? "tls" : "-");
}

std::vector<std::string> lines_of(const std::vector<FoundDb>& found) {
  std::vector<std::string> out;
  for (const auto& d : found) out.push_back(line_of(d));
  return out;
}

std::vector<std::string> sources_of(const std::vector<FoundDb>& found) {
  std::vector<std::string> out;
  for (const auto& d : found) out.push_back(d.source);
  return out;
}

class Finder : public ::testing::Test {
 protected:
  void SetUp() override {
    apply_lang("en");
    dir = make_temp_dir("molvane-dbfind");
    project = dir / "project";
    answers = dir / "docker";
    fs::create_directories(project);
    fs::create_directories(answers);
    docker_dir = std::make_unique<test_support::ScopedEnv>("DOCKER_FAKE_DIR", answers.string());
    docker_log = std::make_unique<test_support::ScopedEnv>("DOCKER_FAKE_LOG", (dir / "docker.log").string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void write(const std::string& relative, std::string_view text) {
    fs::create_directories((project / relative).parent_path());
    ASSERT_TRUE(write_file_atomic(project / relative, text));
  }
  void write_sqlite(const std::string& relative) { write(relative, std::string("SQLite format 3\0rest", 20)); }
  // The fake docker's answer to one argument list: "out", "fail" or "sleep".
  void answer(std::string_view name, std::string_view what, std::string_view text) {
    ASSERT_TRUE(write_file_atomic(answers / (std::string(name) + "." + std::string(what)), text));
  }
  std::string docker_calls() {
    auto text = read_file(dir / "docker.log");
    return text ? *text : std::string();
  }

  FinderContext with_docker() {
    return {.docker = (fakes_dir / "docker").string(), .launcher = &launcher, .path = fake_path, .folder = project};
  }
  FinderContext without_docker() { return {.launcher = &launcher, .path = fake_path, .folder = project}; }
  FinderAnswer find(const FinderContext& context) { return find_databases(project, context); }
  FinderAnswer find() { return find(without_docker()); }
  fs::path root() { return fs::canonical(project); }

  fs::path dir, project, answers;
  PosixLauncher launcher;
  std::unique_ptr<test_support::ScopedEnv> docker_dir, docker_log;
};

// ---- the final pass

TEST(FinderHosts, ThisMachineByExactName) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"[::1]", true},
      {"::1", true},
      {"localhost", true},
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"host.docker.internal", true},
      {"LOCALHOST", false},
      {"10.0.0.5", false},
      {"db", false},
      {"[fe80::1]", false},
  };
  for (const auto& [host, local] : cases) EXPECT_EQ(is_local_host(host), local) << host;
}

TEST_F(Finder, KeepsOnlyThisMachineCountingOtherMachines) {
  struct Case {
    std::string env, env_local;
    std::vector<std::string> found;
    std::uint32_t remote;
  };
  const Case cases[] = {
      {"", "", {}, 0},
      {"DATABASE_URL=postgres://u:p@10.0.0.5/app\n", "", {}, 1},
      // A compose service name is another machine too, but nothing to count.
      {"DATABASE_URL=postgres://u:p@db/app\n", "", {}, 0},
      {"DATABASE_URL=postgres://u:p@10.0.0.5/app\n", "DATABASE_URL=postgres://u:p@10.0.0.5/app\n", {}, 2},
      {"DATABASE_URL=postgres://u@[::1]:5433/app\n", "", {"database_url|postgres|[::1]|5433|u||app||-"}, 0},
      // Default ports; the same database twice is one record that takes the later password.
      {"PGHOST=localhost\nCACHE=redis://localhost\nA=postgres://u@localhost/shop\n",
       "A=postgres://u:pw@127.0.0.1:5432/shop\n",
       {"cache|redis|localhost|6379|||||-", "a|postgres|localhost|5432|u|pw|shop||-",
        "pg|postgres|localhost|5432|||||-"},
       0},
      // One name for two databases: the second is numbered.
      {"URL=postgres://localhost/one\n",
       "URL=postgres://localhost/two\n",
       {"url|postgres|localhost|5432|||one||-", "url-2|postgres|localhost|5432|||two||-"},
       0},
  };
  for (const auto& c : cases) {
    write(".env", c.env);
    write(".env.local", c.env_local);
    auto answer = find();
    EXPECT_EQ(lines_of(answer.found), c.found) << c.env;
    EXPECT_EQ(answer.remote, c.remote) << c.env;
  }
}

TEST_F(Finder, NamesAreMadeSafe) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"!!!", "db"}, {"my shop!", "my_shop"}, {"__a.b-c__", "a.b-c"}, {"ไทย 1", "ไทย_1"}};
  for (const auto& [name, safe] : cases) {
    write(".env", "DB_HOST=localhost\nDB_PORT=5432\nDB_DATABASE='" + std::string(name) + "'\n");
    auto answer = find();
    ASSERT_EQ(answer.found.size(), 1u) << name;
    EXPECT_EQ(answer.found[0].name, safe);
  }
}

TEST_F(Finder, SqliteRecordsNeedTheirFile) {
  write(".env", "A=file:./data/app.db\nB=sqlite:missing.db\n");
  write_sqlite("data/app.db");
  auto answer = find();
  // The walk finds data/app.db too: one record, the env file's.
  EXPECT_EQ(lines_of(answer.found), std::vector<std::string>{"a|sqlite||0||||data/app.db|-"});
  EXPECT_EQ(sources_of(answer.found), std::vector<std::string>{".env"});
}

// ---- env files and connection URLs

TEST(FinderEnvFiles, ReadsPairsAsWritten) {
  auto pairs = parse_env_file(
      "export A=1\r\n  B = two words # note\n# C=3\nD-E=4\nF.G=5\nH=\"quoted # kept\" tail\nI='single\nJ\n=x\nK=a#b\n");
  EnvPairs want = {{"A", "1"}, {"B", "two words"}, {"H", "quoted # kept"}, {"I", "single"}, {"K", "a#b"}};
  EXPECT_EQ(pairs, want);
}

TEST(FinderEnvFiles, ExpandsReferences) {
  VarMap vars = {{"HOST", "db.local"}, {"EMPTY", ""}};
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"pg://${HOST}/x", "pg://db.local/x"},
      {"${EMPTY:-dflt}", "dflt"},
      {"${MISSING}", ""},
      {"${MISSING-d}", "d"},
      {"a${HOST", "a${HOST"},
      {"${HOST}${HOST}", "db.localdb.local"},
      {"${X:-${HOST}}", "${HOST}"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(expand_vars(text, vars), want) << text;
}

TEST(FinderUrls, ReadsEveryPart) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> folder;
    std::string want;  // line_of, or empty for no record
  };
  const Case cases[] = {
      {"postgresql://app:s%40cret@localhost/shop", {}, "n|postgres|localhost|0|app|s@cret|shop||-"},
      {"mysql://u:p@ss@host:3307/db?x=1", {}, "n|mysql|host|3307|u|p@ss|db||-"},
      {"redis://:secret@localhost:6380/0", {}, "n|redis|localhost|6380||secret|0||-"},
      {"rediss://localhost", {}, "n|redis|localhost|0|||||tls"},
      {"mongodb+srv://u:p@cluster.example.net/app", {}, "n|mongodb|cluster.example.net|0|u|p|app||tls"},
      {"postgres://u@h1:5432,h2:5433/app?sslmode=require", {}, "n|postgres|h1|5432|u||app||tls"},
      {"postgres://localhost", {}, "n|postgres|localhost|0|||||-"},
      {"postgres://@/app", {}, "n|postgres|127.0.0.1|0|||app||-"},
      {"postgres://[::1]/app", {}, "n|postgres|[::1]|0|||app||-"},
      {"postgres://h:notaport/app", {}, "n|postgres|h|0|||app||-"},
      {"  MARIADB://h/d%ZZ", {}, "n|mysql|h|0|||d%ZZ||-"},
      {"file:./dev.db?mode=ro", "backend", "n|sqlite||0||||backend/dev.db|-"},
      {"file:./dev.db", {}, "n|sqlite||0||||dev.db|-"},
      {"sqlite:///abs/app.db", "api", "n|sqlite||0||||/abs/app.db|-"},
      {"file::memory:", {}, ""},
      {"sqlite://", {}, ""},
      {"http://localhost", {}, ""},
      {"localhost:5432", {}, ""},
  };
  for (const auto& c : cases) {
    auto d = parse_db_url("n", c.text, c.folder, "s");
    EXPECT_EQ(d ? line_of(*d) : std::string(), c.want) << c.text;
  }
  EXPECT_EQ(percent_decode("%e0%b8%81%ff%4"), "ก\xEF\xBF\xBD%4");
}

TEST_F(Finder, VariableGroups) {
  struct Case {
    std::string env;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"PGHOST=localhost\n", {"pg|postgres|localhost|0|||||-"}},
      {"POSTGRES_DB=app\n", {}},
      {"PGDATABASE=app\nPGUSER=me\nPGPASS=x\nPGPASSWORD=y\n", {"app|postgres|127.0.0.1|0|me|y|app||-"}},
      {"POSTGRES_HOSTNAME=localhost\nPOSTGRES_USERNAME=u\nPOSTGRES_PASS=p\nPOSTGRES_NAME=n\nPOSTGRES_PORT=+5433\n",
       {"n|postgres|localhost|5433|u|p|n||-"}},
      {"MYSQL_HOST=127.0.0.1\nMYSQL_PORT=99999\n", {"mysql|mysql|127.0.0.1|0|||||-"}},
      {"DB_HOST=localhost\nDB_PORT=3306\n", {"db|mysql|localhost|3306|||||-"}},
      {"DB_HOST=localhost\nDB_CONNECTION=sqlite\n", {}},
      {"DB_HOST=localhost\n", {}},
      {"DATABASE_HOST=localhost\nDB_TYPE=MongoDB\nDATABASE_DB=m\n", {"m|mongodb|localhost|0|||m||-"}},
      {"DATABASE_NAME=x\nDATABASE_TYPE=mariadb\n", {"x|mysql|127.0.0.1|0|||x||-"}},
  };
  for (const auto& c : cases) {
    write(".env", c.env);
    VarMap vars;
    EXPECT_EQ(lines_of(found_in_env_files(root(), vars)), c.found) << c.env;
  }
}

TEST_F(Finder, EnvFilesInOrderWithVariablesFromEveryFile) {
  write(".env", "DATABASE_URL=postgres://app:${PW:-none}@localhost/${NAME}\nPGHOST=localhost\n");
  write(".env.local", "PW=from-local\nNAME=shop\n");
  write("backend/.env", "SQLITE=file:./db.sqlite3\n");
  write("apps/web/.env", "REDIS_URL=redis://localhost:6390\n");
  VarMap vars;
  auto found = found_in_env_files(root(), vars);
  EXPECT_EQ(lines_of(found),
            (std::vector<std::string>{"database_url|postgres|localhost|0|app|from-local|shop||-",
                                      "pg|postgres|localhost|0|||||-", "sqlite|sqlite||0||||backend/db.sqlite3|-",
                                      "redis_url|redis|localhost|6390|||||-"}));
  EXPECT_EQ(sources_of(found), (std::vector<std::string>{".env", ".env", "backend/.env", "apps/web/.env"}));
  EXPECT_EQ(vars["NAME"], "shop");
}

TEST_F(Finder, PrismaSchemaDirectOrThroughTheEnv) {
  write(".env", "DATABASE_URL=\"postgresql://p:q@localhost:5434/prisma_db\"\n");
  write("prisma/schema.prisma",
        "datasource db {\n  provider = \"postgresql\"\n  url      = env(\"DATABASE_URL\")\n}\n"
        "datasource other {\n  url = env(\"NOT_SET\")\n}\n");
  write("schema.prisma", "datasource db {\n  url = \"file:./local.db\"\n}\n");
  VarMap vars;
  (void)found_in_env_files(root(), vars);
  auto found = found_in_prisma(root(), vars);
  EXPECT_EQ(lines_of(found), (std::vector<std::string>{"prisma|postgres|localhost|5434|p|q|prisma_db||-",
                                                       "prisma|sqlite||0||||local.db|-"}));
  EXPECT_EQ(sources_of(found), (std::vector<std::string>{"prisma/schema.prisma", "schema.prisma"}));
}

// ---- Rails, Django, SQLite files

TEST_F(Finder, RailsDevelopmentSection) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"default: &default\n  adapter: postgresql\n  host: localhost\n  username: rails\n"
       "development:\n  <<: *default\n  database: app_dev\n  password: <%= ENV['PW'] %>\n"
       "test:\n  <<: *default\n  database: app_test\n",
       {"app_dev|postgres|localhost|0|rails||app_dev||-"}},
      {"development:\n  url: mysql2://u:p@localhost:3307/d\n  adapter: postgresql\n",
       {"development|mysql|localhost|3307|u|p|d||-"}},
      {"development:\n  url: not a url\n  adapter: postgresql\n", {}},
      {"development:\n  adapter: trilogy\n  port: '3308'\n", {"development|mysql|127.0.0.1|3308|||||-"}},
      {"development:\n  adapter: sqlite3\n  database: \"db/development.sqlite3\"\n",
       {"development|sqlite||0||||db/development.sqlite3|-"}},
      {"development:\n  adapter: oracle_enhanced\n  database: x\n", {}},
      {"production:\n  adapter: postgresql\n", {}},
  };
  for (const auto& [yml, want] : cases) {
    write("config/database.yml", yml);
    auto found = found_in_rails(root());
    EXPECT_EQ(lines_of(found), want) << yml;
    for (const auto& d : found) EXPECT_EQ(d.source, "config/database.yml");
  }
}

TEST_F(Finder, DjangoSettingsInSubfolders) {
  write("web/settings.py",
        "DATABASES = {\n    'default': {\n        'ENGINE': 'django.db.backends.mysql',\n        'NAME': 'shop',\n"
        "        'USER': 'dj',\n        'PASSWORD': 'pw',\n        'PORT': 3306,\n    }\n}\n");
  write("api/settings.py",
        "DATABASES = {\"default\": {\"ENGINE\": \"django.db.backends.postgresql\", \"HOST\": \"localhost\", "
        "\"PORT\" : \"5433\"}}\n");
  write("lite/settings.py", "DATABASES = {'default': {'ENGINE': 'django.db.backends.sqlite3', 'NAME': 'db.sqlite3'}}");
  write("node_modules/settings.py", "DATABASES = {'default': {'ENGINE': 'postgresql'}}");
  write("settings.py", "DATABASES = {'default': {'ENGINE': 'postgresql'}}");
  auto found = found_in_django(root());
  EXPECT_EQ(lines_of(found),
            (std::vector<std::string>{"django|postgres|localhost|5433|||||-", "shop|mysql|127.0.0.1|0|dj|pw|shop||-"}));
  EXPECT_EQ(sources_of(found), (std::vector<std::string>{"api/settings.py", "web/settings.py"}));
  EXPECT_EQ(django_value("'NAME':'a\"b'", "NAME"), "a");
  EXPECT_EQ(django_value("\"NAME\" = 'x'", "NAME"), "");
}

TEST_F(Finder, SqliteWalk) {
  write_sqlite("dev.db");
  write_sqlite("data/app.sqlite3");
  write_sqlite("a/b/c/deep.DB");
  write_sqlite("a/b/c/d/too_deep.db");
  write_sqlite("node_modules/dep.db");
  write_sqlite(".git/x.db");
  write_sqlite("build/out.sqlite");
  write("notes.db", "not a database at all");
  write("short.db", "SQLite");
  auto found = found_sqlite_files(root());
  // Depth first, each folder's files before its subfolders.
  EXPECT_EQ(lines_of(found), (std::vector<std::string>{"dev|sqlite||0||||dev.db|-", "deep|sqlite||0||||a/b/c/deep.DB|-",
                                                       "app|sqlite||0||||data/app.sqlite3|-"}));
  for (const auto& d : found) EXPECT_EQ(d.source, "a file in the project");
}

TEST_F(Finder, SqliteWalkStopsAtTwentyFiles) {
  for (int i = 10; i < 31; ++i) write_sqlite("many/f" + std::to_string(i) + ".db");
  auto found = found_sqlite_files(root());
  ASSERT_EQ(found.size(), 20u);
  EXPECT_EQ(found.back().path, "many/f29.db");
}

// A project cannot make the finder wait on a FIFO or read outside through a link.
TEST_F(Finder, ReadsOnlyRegularFilesInsideTheProject) {
  fs::create_directories(project / "run");
  ASSERT_EQ(::mkfifo((project / "run" / "queue").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((project / "docker-compose.yml").c_str(), 0600), 0);
  fs::create_directories(dir / "outside");
  ASSERT_TRUE(write_file_atomic(dir / "outside" / ".env", "DATABASE_URL=postgres://u:leak@localhost/outside\n"));
  ASSERT_TRUE(write_file_atomic(dir / "outside" / "x.db", std::string("SQLite format 3\0", 16)));
  fs::create_symlink("run/queue", project / ".env");
  fs::create_symlink(dir / "outside" / ".env", project / ".env.local");
  fs::create_symlink(project / "run" / "queue", project / "pipe.db");
  fs::create_symlink(dir / "outside", project / "linked");
  fs::create_directories(project / "config");
  fs::create_symlink("/dev/zero", project / "config" / "database.yml");
  write(".env.dev", "DATABASE_URL=postgres://u@localhost/inside\n");
  fs::create_symlink(project / ".env.dev", project / ".env.development");
  answer("compose__f_docker_compose_yml_config___format_json", "out", R"({"services":{}})");
  auto answer = find(with_docker());
  EXPECT_EQ(lines_of(answer.found), std::vector<std::string>{"database_url|postgres|localhost|5432|u||inside||-"});
  EXPECT_EQ(docker_calls().find("compose"), std::string::npos);
  EXPECT_FALSE(read_project_text(root(), "linked/.env"));
  EXPECT_FALSE(read_project_text(root(), "../outside/.env"));
}

// ---- Docker

TEST(FinderDocker, ImageKinds) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"postgres:16", "postgres"},
      {"docker.io/library/POSTGRES@sha256:abc", "postgres"},
      {"postgis/postgis:16-3.4", "postgres"},
      {"timescale/timescaledb:latest-pg16", "postgres"},
      {"pgvector/pgvector:pg16", "postgres"},
      {"pgvector-extra", std::nullopt},
      {"mariadb:11", "mysql"},
      {"localhost:5000/mysql", "mysql"},
      {"mongo:7", "mongodb"},
      {"someone/redis:7-alpine", "redis"},
      {"valkey/valkey", "redis"},
      {"eqalpha/keydb", "redis"},
      {"nginx:latest", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [image, kind] : cases) {
    auto got = image_kind(image);
    EXPECT_EQ(got ? std::optional<std::string_view>(*got) : std::nullopt, kind) << image;
  }
}

TEST(FinderDocker, PublishedPorts) {
  auto ports = Json::parse(
      R"([{"target":80,"published":"8080"},{"target":"5432","published":"1"},{"target":5432,"published":"x"},
          {"target":5432,"published":-3},{"target":5432,"published":"+5433"},{"target":5432,"published":5434}])");
  EXPECT_EQ(compose_host_port(ports, 5432), std::optional<std::uint16_t>(5433));
  EXPECT_EQ(compose_host_port(ports, 80), std::optional<std::uint16_t>(8080));
  EXPECT_FALSE(compose_host_port(ports, 6379));
  EXPECT_EQ(compose_host_port(Json::parse(R"([{"target":0,"published":7}])"), 0), std::optional<std::uint16_t>(7));
  EXPECT_FALSE(compose_host_port(Json::object(), 5432));
}

TEST(FinderDocker, EnvironmentsAndCredentials) {
  EXPECT_EQ(env_map(Json::parse(R"(["A=1=2","B","C=",5,"A=3"])")),
            (std::map<std::string, std::string>{{"A", "3"}, {"C", ""}}));
  EXPECT_EQ(env_map(Json::parse(R"({"N":5432,"Z":null,"S":"x","T":true})")),
            (std::map<std::string, std::string>{{"N", "5432"}, {"S", "x"}, {"T", "true"}, {"Z", "null"}}));
  EXPECT_TRUE(env_map(Json("A=1")).empty());
  struct Case {
    std::string kind;
    std::string env;
    std::string command;
    std::string want;
  };
  const Case cases[] = {
      {"postgres", R"({"POSTGRES_PASSWORD":"pw"})", "null", "s|postgres|127.0.0.1|9|postgres|pw|postgres||-"},
      {"postgres", R"({"POSTGRES_USER":"u","POSTGRES_DB":""})", "null", "s|postgres|127.0.0.1|9|u||u||-"},
      {"mysql", R"({"MARIADB_ROOT_PASSWORD":"root-pw","MYSQL_DATABASE":"d"})", "null",
       "s|mysql|127.0.0.1|9|root|root-pw|d||-"},
      {"mysql", R"({"MYSQL_USER":"","MARIADB_USER":"m","MARIADB_PASSWORD":"mp","MYSQL_ROOT_PASSWORD":"r"})", "null",
       "s|mysql|127.0.0.1|9|m|mp|||-"},
      {"mongodb",
       R"({"MONGO_INITDB_ROOT_USERNAME":"mu","MONGO_INITDB_ROOT_PASSWORD":"mp","MONGO_INITDB_DATABASE":"md"})", "null",
       "s|mongodb|127.0.0.1|9|mu|mp|md||-"},
      {"redis", R"({"REDIS_PASSWORD":"env-pw"})", R"("redis-server --requirepass  cmd-pw --port 1")",
       "s|redis|127.0.0.1|9||cmd-pw|||-"},
      {"redis", R"({"REDIS_PASSWORD":"env-pw"})", R"(["redis-server","--requirepass","list-pw"])",
       "s|redis|127.0.0.1|9||list-pw|||-"},
      {"redis", R"({"REDIS_PASSWORD":"env-pw"})", R"(["redis-server"])", "s|redis|127.0.0.1|9||env-pw|||-"},
  };
  for (const auto& c : cases) {
    auto d = found_from_image("s", c.kind, 9, env_map(Json::parse(c.env)), Json::parse(c.command), "src");
    EXPECT_EQ(line_of(d), c.want) << c.kind << " " << c.env;
  }
}

TEST(FinderDocker, RunningContainers) {
  apply_lang("en");
  auto container = [](std::string_view name, std::string_view image, std::string_view ports, std::string_view labels) {
    return Json::parse(fmt::format(R"({{"Name":"/{}","Config":{{"Image":"{}","Labels":{},"Env":["POSTGRES_PASSWORD=pw"],
                                       "Cmd":null}},"NetworkSettings":{{"Ports":{}}}}})",
                                   name, image, labels, ports));
  };
  const std::string pg_ports = R"({"5432/tcp":[{"HostIp":"0.0.0.0","HostPort":"x"},{"HostPort":"55432"}]})";
  Json list = Json::array({
      container("mine", "postgres:16", pg_ports, R"({"com.docker.compose.project.working_dir":"/work/shop"})"),
      container("sub", "postgres", pg_ports, R"({"com.docker.compose.project.working_dir":"/work/shop/infra"})"),
      container("near", "postgres", pg_ports, R"({"com.docker.compose.project.working_dir":"/work/shop2"})"),
      container("bare", "postgres", pg_ports, "null"),
      container("unpublished", "postgres", R"({"5432/tcp":null})", "null"),
      container("web", "nginx", R"({"80/tcp":[{"HostPort":"8080"}]})", "null"),
  });
  auto found = found_in_containers(list, "/work/shop");
  EXPECT_EQ(sources_of(found),
            (std::vector<std::string>{"Docker: mine", "Docker: sub", "Docker: near (may belong to another project)",
                                      "Docker: bare (may belong to another project)"}));
  EXPECT_EQ(line_of(found[0]), "mine|postgres|127.0.0.1|55432|postgres|pw|postgres||-");
  EXPECT_EQ(sources_of(found_in_containers(list, "")).front(), "Docker: mine (may belong to another project)");
  EXPECT_TRUE(found_in_containers(Json::object(), "/work/shop").empty());
}

TEST_F(Finder, LocatesDockerOnThePath) {
  fs::create_directories(dir / "a" / "docker");  // a folder of that name is no program
  fs::create_directories(dir / "b");
  ASSERT_TRUE(write_file_atomic(dir / "b" / "docker", "#!/bin/sh\n"));
  fs::create_directories(dir / "c");
  fs::create_symlink(dir / "b" / "docker", dir / "c" / "docker");
  EXPECT_EQ(locate_docker("", "::" + (dir / "a").string() + ":" + (dir / "c").string() + ":" + (dir / "b").string()),
            (dir / "c" / "docker").string());
  fs::create_directories(dir / "home" / ".docker" / "bin");
  ASSERT_TRUE(write_file_atomic(dir / "home" / ".docker" / "bin" / "docker", "#!/bin/sh\n"));
  auto found = locate_docker((dir / "home").string(), (dir / "a").string());
  // /usr/local/bin comes before the home folder's.
  EXPECT_TRUE(found == "/usr/local/bin/docker" || found == (dir / "home" / ".docker" / "bin" / "docker").string());
}

TEST_F(Finder, ComposeServicesThroughDocker) {
  write("docker-compose.yml", "services: {}\n");
  write("compose.yaml", "services: {}\n");
  write("docker/docker-compose.yml", "services: {}\n");
  answer("compose__f_docker_compose_yml_config___format_json", "out", R"({"services":{
      "web":{"image":"nginx","ports":[{"target":80,"published":"8080"}]},
      "db":{"image":"postgres:16","ports":[{"mode":"ingress","target":5432,"published":"5433","protocol":"tcp"}],
            "environment":{"POSTGRES_PASSWORD":"compose-pw"}},
      "cache":{"image":"redis:7","command":["redis-server","--requirepass","r-pw"]},
      "store":{"image":"mariadb:11","ports":[{"target":3306,"published":3307}],"environment":["MARIADB_ROOT_PASSWORD=m"]}}})");
  answer("compose__f_compose_yaml_config___format_json", "out", "not json");
  answer("compose__f_docker_docker_compose_yml_config___format_json", "fail", "no such service");
  auto found = found_in_compose(root(), with_docker());
  EXPECT_EQ(lines_of(found), (std::vector<std::string>{"db|postgres|127.0.0.1|5433|postgres|compose-pw|postgres||-",
                                                       "store|mysql|127.0.0.1|3307|root|m|||-"}));
  EXPECT_EQ(sources_of(found), (std::vector<std::string>{"docker-compose.yml: db", "docker-compose.yml: store"}));
  // Every compose file that is there is asked about, from the project folder.
  std::string calls = docker_calls();
  EXPECT_NE(calls.find(root().string() + ": compose -f docker-compose.yml config --format json"), std::string::npos);
  EXPECT_NE(calls.find("compose -f compose.yaml config"), std::string::npos);
  EXPECT_NE(calls.find("compose -f docker/docker-compose.yml config"), std::string::npos);
  EXPECT_EQ(calls.find("compose -f compose.yml "), std::string::npos);
}

TEST_F(Finder, ComposeMergesWithTheEnvFile) {
  write(".env", "DATABASE_URL=postgres://app@localhost:5432/app\n");
  write("docker-compose.yml", "services: {}\n");
  answer("compose__f_docker_compose_yml_config___format_json", "out",
         R"({"services":{"pg":{"image":"postgres","ports":[{"target":5432,"published":"5432"}],
             "environment":{"POSTGRES_DB":"app","POSTGRES_PASSWORD":"from-compose"}}}})");
  auto answer = find(with_docker());
  EXPECT_EQ(lines_of(answer.found),
            std::vector<std::string>{"database_url|postgres|localhost|5432|app|from-compose|app||-"});
  EXPECT_EQ(sources_of(answer.found), std::vector<std::string>{".env"});
}

TEST_F(Finder, ContainersThroughDockerDescribeAtMostForty) {
  std::string ids;
  for (int i = 0; i < 50; ++i) ids += "c" + std::to_string(i) + (i % 2 ? "\n" : "\t");
  answer("ps__q", "out", ids);
  auto answer = find(with_docker());
  EXPECT_TRUE(answer.found.empty());
  std::string calls = docker_calls();
  auto inspect = calls.find("inspect ");
  ASSERT_NE(inspect, std::string::npos);
  std::string line = calls.substr(inspect, calls.find('\n', inspect) - inspect);
  EXPECT_NE(line.find(" c39"), std::string::npos);
  EXPECT_EQ(line.find(" c40"), std::string::npos);
}

TEST_F(Finder, DockerFailuresGiveNothingAndTheOtherSourcesStillAnswer) {
  write("dev.db", std::string("SQLite format 3\0", 16));
  write("docker-compose.yml", "services: {}\n");
  const std::string compose = "compose__f_docker_compose_yml_config___format_json";
  const std::string service =
      R"({"services":{"db":{"image":"postgres","ports":[{"target":5432,"published":"5433"}]}}})";
  answer(compose, "out", service);
  answer("ps__q", "sleep", "30");
  auto context = with_docker();
  context.docker_limit_s = 1;
  auto answer_now = find(context);
  EXPECT_EQ(sources_of(answer_now.found),
            (std::vector<std::string>{"docker-compose.yml: db", "a file in the project"}));
  answer(compose, "fail", "boom");
  EXPECT_EQ(sources_of(find(context).found), std::vector<std::string>{"a file in the project"});
  // Without docker the compose files are not read at all.
  fs::remove(dir / "docker.log");
  EXPECT_EQ(sources_of(find().found), std::vector<std::string>{"a file in the project"});
  EXPECT_EQ(docker_calls(), "");
}

// A docker that writes without end is ended once it has written more than any answer needs: the
// search neither holds what it wrote nor waits for it.
TEST_F(Finder, ADockerThatFloodsItsOutputIsEndedEarly) {
  write("dev.db", std::string("SQLite format 3\0", 16));
  answer("ps__q", "flood", std::to_string(256u << 20));
  auto peak_kib = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  const long before = peak_kib();
  EXPECT_EQ(sources_of(find(with_docker()).found), std::vector<std::string>{"a file in the project"});
  EXPECT_LT(peak_kib() - before, 128l << 10) << "KiB held for the output";
}

// ---- the command

class DiscoverCommand : public app::testing::DataDir {
 protected:
  void SetUp() override {
    DataDir::SetUp();
    apply_lang("en");
    project = dir / "project";
    answers = dir / "docker";
    fs::create_directories(project);
    fs::create_directories(answers);
    docker_dir = std::make_unique<test_support::ScopedEnv>("DOCKER_FAKE_DIR", answers.string());
    write_config_text(R"({"teams":[{"id":"p","name":"P","cwd":")" + project.string() +
                      R"("}],"settings":{"lang":"en"}})");
    rows = dbfind_command_rows();
    state = load();
    ASSERT_TRUE(state);
    facts_of(*state).tool_path.lock()->text = fake_path;
  }
  void TearDown() override {
    state.reset();
    DataDir::TearDown();
  }
  void write(const std::string& relative, std::string_view text) {
    fs::create_directories((project / relative).parent_path());
    ASSERT_TRUE(write_file_atomic(project / relative, text));
  }
  Json discover(std::string_view team = "p") {
    auto r = app::testing::call(*state, "db_discover", Json{{"team", team}});
    EXPECT_TRUE(r) << app::testing::error_of(r);
    return r ? *r : Json();
  }

  fs::path project, answers;
  std::unique_ptr<test_support::ScopedEnv> docker_dir;
  std::shared_ptr<app::AppState> state;
};

TEST_F(DiscoverCommand, UnknownAndEmptyProjects) {
  EXPECT_EQ(app::testing::error_of(app::testing::call(*state, "db_discover", Json{{"team", "nope"}})),
            "Project not found");
  EXPECT_EQ(dump_compact(discover()), R"({"found":[],"remote":0})");
  write(".env", "DATABASE_URL=postgres://u:p@10.0.0.5/app\n");
  EXPECT_EQ(dump_compact(discover()), R"({"found":[],"remote":1})");
}

TEST_F(DiscoverCommand, AnswersConnectionsWithPasswordsAndSources) {
  write(".env", "DATABASE_URL=postgresql://app:s%40cret@localhost/shop\n");
  write("dev.db", std::string("SQLite format 3\0", 16));
  write("data/app.sqlite3", std::string("SQLite format 3\0", 16));
  write("docker-compose.yml", "services: {}\n");
  ASSERT_TRUE(write_file_atomic(answers / "compose__f_docker_compose_yml_config___format_json.out",
                                R"({"services":{"db":{"image":"postgres:16",
                                    "ports":[{"target":5432,"published":"5433"}]}}})"));
  Json answer = discover();
  ASSERT_EQ(answer["found"].size(), 4u) << answer.dump();
  const std::regex id("[0-9a-f]{8}");
  std::set<std::string> ids;
  for (auto& item : answer["found"]) {
    std::string conn_id = item["conn"]["id"];
    EXPECT_TRUE(std::regex_match(conn_id, id)) << conn_id;
    ids.insert(conn_id);
    item["conn"].erase("id");
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(answer["found"][0].dump(),
            R"({"conn":{"name":"database_url","kind":"postgres","path":"","host":"localhost","port":5432,"user":"app",)"
            R"("database":"shop","tls":false,"ai":"read"},"password":"s@cret","source":".env"})");
  EXPECT_EQ(answer["found"][1].dump(),
            R"({"conn":{"name":"db","kind":"postgres","path":"","host":"127.0.0.1","port":5433,"user":"postgres",)"
            R"("database":"postgres","tls":false,"ai":"read"},"password":"","source":"docker-compose.yml: db"})");
  EXPECT_EQ(answer["found"][2]["conn"]["name"], "dev");
  EXPECT_EQ(answer["found"][2]["conn"]["path"], "dev.db");
  EXPECT_EQ(answer["found"][2]["source"], "a file in the project");
  EXPECT_EQ(answer["found"][3]["conn"]["name"], "app");
  EXPECT_EQ(answer["found"][3]["conn"]["path"], "data/app.sqlite3");
  EXPECT_EQ(answer["remote"], 0);
  // The ids are new on every call.
  EXPECT_NE(discover()["found"][0]["conn"]["id"], answer["found"][0]["conn"]["id"]);
}

// Searches that wait on a docker which does not answer leave the shared workers to the other commands.
TEST_F(DiscoverCommand, SearchesWaitingOnDockerHoldNoSharedWorker) {
  write("docker-compose.yml", "services: {}\n");
  for (const char* call : {"compose__f_docker_compose_yml_config___format_json", "ps__q"})
    ASSERT_TRUE(write_file_atomic(answers / (std::string(call) + ".sleep"), "60"));
  db::state_of(*state).docker_limit_s = 3;
  auto answered = std::make_shared<std::atomic<size_t>>(0);
  std::vector<std::future<Result<Json>>> searches;
  for (size_t i = 0; i <= tasks_of(*state).size(); ++i) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    searches.push_back(promise->get_future());
    app::dispatch_command(*state, "db_discover", Json{{"team", "p"}}, [promise, answered](Result<Json> r) {
      ++*answered;
      promise->set_value(std::move(r));
    });
  }
  // A shared worker is free while every search still waits on docker (each for two of its limits).
  auto probe = std::make_shared<std::promise<size_t>>();
  auto ran = probe->get_future();
  tasks_of(*state).submit([probe, answered] { probe->set_value(answered->load()); });
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(ran.get(), 0u) << "the shared workers waited on docker";
  for (auto& search : searches)
    EXPECT_EQ(dump_compact(search.get().value_or(Json("failed"))), R"({"found":[],"remote":0})");
}

TEST_F(DiscoverCommand, PasswordsStayInTheAnswer) {
  write(".env",
        "DATABASE_URL=postgres://u:only-in-the-answer@localhost/app\nPGHOST=10.0.0.9\nPGPASSWORD=second-secret\n");
  Json answer = discover();
  EXPECT_NE(answer.dump().find("only-in-the-answer"), std::string::npos);
  for (const auto& e : recorder.events()) {
    EXPECT_EQ(e.payload.dump().find("only-in-the-answer"), std::string::npos) << e.name;
    EXPECT_EQ(e.payload.dump().find("second-secret"), std::string::npos) << e.name;
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || starts_with(it->path().string(), project.string())) continue;
    auto text = read_file(it->path());
    EXPECT_TRUE(!text || text->find("only-in-the-answer") == std::string::npos) << it->path();
  }
}

}  // namespace
}  // namespace molvane::db
