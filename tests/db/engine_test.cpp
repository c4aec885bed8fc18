// The one table of engines: each kind word chooses its own engine, and what the finder and the
// read check ask of it.
#include "db/engine.hpp"

#include <gtest/gtest.h>

namespace molvane::db {
namespace {

TEST(EngineFor, EachKindChoosesItsEngineAndAnUnknownOneNone) {
  struct Case {
    std::string kind;
    bool file;
    uint16_t port;
    std::string scheme;  // one of its address schemes
    std::string image;   // an image name that runs it
  } cases[] = {
      {"sqlite", true, 0, "", ""},
      {"postgres", false, 5432, "postgresql", "timescaledb"},
      {"mysql", false, 3306, "mariadb", "mariadb"},
      {"redis", false, 6379, "rediss", "valkey"},
      {"mongodb", false, 27017, "mongodb+srv", "mongo"},
  };
  for (const auto& c : cases) {
    const Engine* engine = engine_for(c.kind);
    ASSERT_NE(engine, nullptr) << c.kind;
    EXPECT_EQ(engine->kind(), c.kind);
    EXPECT_EQ(engine->file_based(), c.file) << c.kind;
    EXPECT_EQ(engine->default_port(), c.port) << c.kind;
    // No other engine claims its scheme or its image.
    for (const Engine* other : all_engines()) {
      if (!c.scheme.empty()) EXPECT_EQ(other->has_url_scheme(c.scheme), other == engine) << c.scheme;
      if (!c.image.empty()) EXPECT_EQ(other->made_from_image(c.image), other == engine) << c.image;
    }
  }
  EXPECT_EQ(all_engines().size(), std::size(cases));
  for (std::string_view unknown : {"", "oracle", "Postgres", "mongo"}) EXPECT_EQ(engine_for(unknown), nullptr);
}

TEST(EngineFor, TheReadCheckOfAnUnknownKindIsTheSqlOne) {
  EXPECT_TRUE(reads_only("oracle", "SELECT 1"));
  EXPECT_FALSE(reads_only("oracle", "DELETE FROM t"));
  // Each engine judges its own language: a Redis read is no SQL, an SQL read no Redis command.
  EXPECT_TRUE(reads_only("redis", "GET k"));
  EXPECT_FALSE(reads_only("sqlite", "GET k"));
  EXPECT_FALSE(reads_only("redis", "SELECT 1"));
}

TEST(EngineFor, AContainersLoginIsReadAsItsEngineSpellsIt) {
  const std::map<std::string, std::string> env = {{"POSTGRES_USER", "ana"},
                                                  {"MYSQL_ROOT_PASSWORD", "r"},
                                                  {"MONGO_INITDB_DATABASE", "m"},
                                                  {"REDIS_PASSWORD", "x"},
                                                  {"POSTGRES_PASSWORD", "p"}};
  auto login = [&](std::string_view kind, const Json& command = Json()) {
    auto l = engine_for(kind)->container_login(env, command);
    return l.user + "/" + l.password + "/" + l.database;
  };
  EXPECT_EQ(login("postgres"), "ana/p/ana");
  EXPECT_EQ(login("mysql"), "root/r/");
  EXPECT_EQ(login("mongodb"), "//m");
  EXPECT_EQ(login("redis"), "/x/");
  EXPECT_EQ(login("redis", Json::array({"redis-server", "--requirepass", "given"})), "/given/");
  EXPECT_EQ(login("sqlite"), "//");
}

}  // namespace
}  // namespace molvane::db
