// The read check, the texts and quoting rules every connector and runner shares, and the structure
// records.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/db.hpp"
#include "db/mysql/mysql.hpp"
#include "db/postgres/postgres.hpp"
#include "db/sqlite/sqlite.hpp"
#include "frame/i18n.hpp"

namespace molvane::db {
namespace {

TEST(ReadsOnly, JudgesStatementsCommandsAndDocuments) {
  struct Case {
    std::string kind;
    std::string text;
    bool read;
  };
  const std::vector<Case> cases = {
      {"sqlite", "SELECT * FROM users", true},
      {"sqlite", "  (select 1)", true},
      {"sqlite", "( select 1)", false},
      {"sqlite", "select*from users", false},
      {"sqlite", "SELECT * INTO backup FROM users", false},
      {"sqlite", "SELECT intro FROM t", true},
      {"sqlite", "SELECT x.into FROM t", false},
      {"sqlite", "SELECT into_log FROM t", true},
      {"postgres", "WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x", false},
      {"postgres", "WITH x AS (SELECT 1) SELECT * FROM x", true},
      {"postgres", "EXPLAIN ANALYZE UPDATE t SET a = 1", false},
      {"postgres", "EXPLAIN SELECT 1", true},
      {"postgres", "SELECT 1; DROP TABLE t", false},
      {"postgres", "SELECT 1;;  ", true},
      {"mysql", "SELECT /*!50000 1 */", false},
      {"sqlite", "PRAGMA table_info(t)", true},
      {"sqlite", "PRAGMA journal_mode = WAL", false},
      {"mysql", "SHOW TABLES", true},
      {"mysql", "DESC t", true},
      {"mysql", "DESCRIBE t", true},
      {"mysql", "INSERT INTO t VALUES (1)", false},
      {"sqlite", "VACUUM", false},
      {"sqlite", "", false},
      {"redis", "get key", true},
      {"redis", "HGETALL h", true},
      {"redis", "ping", true},
      {"redis", "SET k v", false},
      {"redis", "DEL k", false},
      {"redis", "FLUSHALL", false},
      {"redis", "\"GET\" k", false},
      {"mongodb", R"({"find": "users", "filter": {"age": {"$gt": 3}}})", true},
      {"mongodb", R"({"aggregate": "users", "pipeline": [{"$match": {}}, {"$merge": {"into": "x"}}]})", false},
      {"mongodb", R"({"insert": "users", "documents": []})", false},
      {"mongodb", R"({"Find": "users"})", false},
      {"mongodb", R"({"find": "users", "find": "other"})", false},  // repeated key: not a read
      {"mongodb", "{}", false},
      {"mongodb", "[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads_only(c.kind, c.text), c.read) << c.kind << ": " << c.text;
  EXPECT_TRUE(has_write_stage(Json::parse(R"([1, {"a": [{"b": {"$out": "x"}}]}])")));
  EXPECT_FALSE(has_write_stage(Json::parse(R"({"a": "$out", "b": ["$merge"]})")));
}

TEST(Texts, EncodingErrorsAndTimeLimits) {
  apply_lang("en");
  EXPECT_EQ(err_text("MySqlError { Table 'x' doesn't exist }"), "Table 'x' doesn't exist");
  EXPECT_EQ(err_text("MySqlError { }"), "MySqlError { }");
  EXPECT_EQ(err_text("plain"), "plain");
  EXPECT_EQ(without_password("access denied for secret-pw", std::string("secret-pw")), "access denied for ***");
  const std::string stopped =
      "Stopped: the statement ran longer than allowed (5 minutes for yours, 1 minute for a team member's)";
  EXPECT_EQ(timeout_text("ERROR: canceling statement due to statement timeout"),
            stopped + " (ERROR: canceling statement due to statement timeout)");
  EXPECT_EQ(timeout_text("Interrupted"), stopped + " (Interrupted)");
  EXPECT_EQ(timeout_text("syntax error"), "syntax error");
}

TEST(Quoting, IdentifiersAndTables) {
  SqlSession pg;
  pg.engine = &postgres_engine();
  SqlSession lite;
  lite.engine = &sqlite_engine();
  EXPECT_EQ(quote_table(pg, "sales.orders"), "\"sales\".\"orders\"");
  EXPECT_EQ(quote_table(pg, "a.b.c"), "\"a\".\"b.c\"");
  EXPECT_EQ(quote_table(lite, "main.t"), "\"main.t\"");
  EXPECT_EQ(sqlite_engine().quote_ident("we\"ird"), "\"we\"\"ird\"");
  EXPECT_EQ(mysql_engine().quote_ident("back`tick"), "`back``tick`");
}

TEST(StructureRecords, IndexesChecksAndForeignKeyOrder) {
  Json table = {{"name", "t"}, {"kind", "table"}, {"columns", Json::array()}, {"relations", Json::array()}};
  write_indexes(table, {{"pk", {"a", "b"}, true, true}});
  EXPECT_EQ(
      dump_compact(table),
      R"({"name":"t","kind":"table","columns":[],"relations":[],"indexes":[{"name":"pk","columns":["a","b"],"unique":true,"primary":true}]})");
  Json checks = Json::array();
  push_check(checks, Language::thai, "warn", "t", "ไทย", "English");
  push_check(checks, Language::other, "info", "", "ไทย", "English");
  EXPECT_EQ(dump_compact(checks),
            R"([{"level":"warn","table":"t","text":"ไทย"},{"level":"info","table":"","text":"English"}])");
  std::vector<Json> rows = {Json::parse("[1,1,\"x\"]"), Json::parse("[0,1]"), Json::parse("[1,0]"),
                            Json::parse("[0,0]"), Json::parse("[\"a\",0,\"y\"]")};
  std::stable_sort(rows.begin(), rows.end(), fk_row_order);
  EXPECT_EQ(Json(rows), Json::parse(R"([[0,0],["a",0,"y"],[0,1],[1,0],[1,1,"x"]])"));
}

}  // namespace
}  // namespace molvane::db
