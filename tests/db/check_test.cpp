// The read check, the texts and quoting rules every connector and runner shares, and the structure
// records.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/db.hpp"
#include "db/lexer.hpp"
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
  // A false verdict does not always mean that the text writes: in doubt the check refuses. "(
  // select 1)" and "select*from users" only read, yet are refused for how they are spaced. INTO
  // counts as a whole word, even after a dot as in x.into, but not inside intro or into_log.
  // EXPLAIN passes before a read, while EXPLAIN ANALYZE would run the UPDATE. Empty statements
  // after the last semicolon do no harm, but a second real one does. Redis commands match in
  // either case; MongoDB command names must be written exactly.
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
  // The search goes down through arrays and objects to any depth, and here finds "$out" as a key
  // three levels inside an element.
  EXPECT_TRUE(has_write_stage(Json::parse(R"([1, {"a": [{"b": {"$out": "x"}}]}])")));
  // Only keys count as stages. The same words as a plain value or an array element are data, so a
  // query that looks for the text "$out" stays a read.
  EXPECT_FALSE(has_write_stage(Json::parse(R"({"a": "$out", "b": ["$merge"]})")));
}

// A call of a function whose effect outlives the read-only transaction, or that reaches the server's
// files, is a change; a name inside a string or a comment is no call, a quoted or qualified one is.
TEST(ReadsOnly, CallsOfFunctionsWithEffectsAreChanges) {
  struct Case {
    std::string kind;
    std::string text;
    bool read;
  };
  const std::vector<Case> cases = {
      {"postgres", "SELECT pg_terminate_backend(4242)", false},
      {"postgres", "SELECT lo_export(16384, '/tmp/out')", false},
      {"postgres", "SELECT pg_read_file('/etc/passwd')", false},
      {"postgres", "SELECT pg_reload_conf()", false},
      {"postgres", "SELECT pg_notify('c', 'x')", false},
      {"postgres", "SELECT pg_stat_reset()", false},
      {"postgres", "SELECT pg_stat_reset_shared('bgwriter')", false},
      {"postgres", "SELECT * FROM dblink('host=x', 'select 1') AS t(a int)", false},
      {"postgres", "SELECT pg_ls_dir('.')", false},
      {"postgres", "SELECT query_to_xml('select pg_read_file(''x'')', true, true, '')", false},
      {"postgres", "SELECT pg_catalog.pg_read_file('x')", false},
      {"postgres", "SELECT \"pg_read_file\"('x')", false},
      {"postgres", "SELECT pg_catalog . \"pg_read_file\" ('x')", false},
      {"postgres", "SELECT PG_READ_FILE ('x')", false},
      {"postgres", "SELECT pg_read_file/* a comment */('x')", false},
      {"postgres", "SELECT pg_read_file\n-- a comment\n('x')", false},
      {"postgres", "SELECT x FROM t WHERE pg_read_file('x') IS NULL", false},
      {"postgres", "EXPLAIN SELECT pg_terminate_backend(1)", false},
      {"postgres", "WITH x AS (SELECT pg_cancel_backend(1)) SELECT * FROM x", false},
      {"postgres", "SELECT U&\"pg\\005fread\\005ffile\"('x')", false},
      {"postgres", "SELECT U&\"pg!005fread!005ffile\" UESCAPE '!' ('x')", false},
      {"postgres", "SELECT E'it\\'s', pg_read_file('x')", false},    // the escaped quote does not end the string
      {"postgres", "SELECT a$$b, pg_read_file('x') FROM t", false},  // "$" inside a name opens no quote
      {"postgres", "SELECT nextval('s')", false},
      {"postgres", "SELECT 'pg_read_file(x)'", true},
      {"postgres", "SELECT 'it''s', 'pg_read_file(x)'", true},
      {"postgres", "SELECT 'a\\', 'pg_read_file(x)'", true},  // a backslash escapes nothing in a plain string
      {"postgres", "SELECT $$pg_read_file('x')$$", true},
      {"postgres", "SELECT $q$ $$ pg_read_file('x') $q$", true},
      {"postgres", "SELECT 1 /* /* */ pg_read_file('x') */", true},  // comments nest
      {"postgres", "SELECT lo_export -- (\nFROM t", true},
      {"postgres", "SELECT my_pg_read_file('x'), pg_read_filed('y')", true},
      {"postgres", "SELECT * FROM t WHERE note = 'lo_export(1)'", true},
      {"postgres", "SELECT pg_sleep(1), now()", true},
      {"mysql", "SELECT LOAD_FILE('/etc/passwd')", false},
      {"mysql", "SELECT `load_file`('/etc/passwd')", false},
      {"mysql", "SELECT \"load_file\"('/etc/passwd')", false},
      {"mysql", "SELECT sys_exec('id')", false},
      {"mysql", "SELECT GET_LOCK('x', 10)", false},
      {"mysql", "SELECT LOAD_F\u0130LE('/etc/passwd')", false},    // names match without regard to accents
      {"mysql", "SELECT 1 --load_file('x')", false},               // "--" before no blank is two minus signs
      {"mysql", "SELECT 1 /* /* */ load_file('x') /* */", false},  // comments do not nest
      {"mysql", "SELECT 'it\\'s', load_file('x')", false},         // read with backslash escapes
      {"mysql", "SELECT 'a\\', load_file('x'), '\\'", false},      // read without them
      {"mysql", "SELECT /*M!100000 load_file('x') */ 1", false},
      {"mysql", "SELECT /*M! 1 */", false},
      {"mysql", "SELECT /*!50000 load_file('x') */ 1", false},
      {"mysql", "EXPLAIN SELECT LOAD_FILE('x')", false},
      {"mysql", "DESCRIBE DELETE FROM t", false},
      {"mysql", "DESC UPDATE t SET a = 1", false},
      {"mysql", "DESC INSERT INTO t VALUES (1)", false},
      {"mysql", "DESCRIBE SELECT * FROM t", true},
      {"mysql", "DESC SELECT id FROM t", true},
      {"mysql", "SELECT 'load_file(x)', \"load_file(y)\"", true},
      {"mysql", "SELECT 1 -- load_file('x')", true},
      {"mysql", "SELECT 1 # load_file('x')", true},
      {"mysql", "SELECT 'é' AS name, now()", true},
      {"sqlite", "SELECT load_extension('x')", false},
      {"sqlite", "SELECT [load_extension]('x')", false},
      {"sqlite", "SELECT `load_extension`('x')", false},
      {"sqlite", "SELECT readfile('/etc/passwd')", false},
      {"sqlite", "SELECT 1 # load_extension('x')", false},  // "#" opens no comment here
      {"sqlite", "SELECT 'load_extension(x)'", true},
      {"sqlite", "SELECT 1 -- load_extension('x')", true},
      {"sqlite", "SELECT \"readfile\" FROM t", true},
  };
  // The kind is printed with the text because the same SQL may be a read for one engine and a
  // change for another.
  for (const auto& c : cases) EXPECT_EQ(reads_only(c.kind, c.text), c.read) << c.kind << ": " << c.text;
}

TEST(Lexer, CallsAreNamesBeforeAParenthesis) {
  SqlLexing pg{.nested_comments = true, .dollar_quotes = true, .escape_strings = true, .unicode_names = true};
  // Only the last part of a qualified name is kept, so a.b(1) gives "b", and names come back in
  // lower case, so "C" gives "c". Blanks before the parenthesis do not matter, as in e (4). The
  // string 'd', the parameter $1 and the bare f are not calls.
  EXPECT_EQ(called_functions("SELECT a.b(1), \"C\"(2), 'd'(3), e (4), f, $1(5), count(*) FROM t", pg),
            (std::vector<std::string>{"b", "c", "e", "count"}));
  // Both forms of Unicode escape are decoded before the name is compared: \0061 takes four hex
  // digits and \+000061 takes six, and each stands for "a", which gives "data".
  EXPECT_EQ(called_functions("SELECT U&\"d\\0061t\\+000061\"(1)", pg), (std::vector<std::string>{"data"}));
  SqlLexing sqlite{.bracket_names = true};
  // A bracketed name may hold a blank and still be one name. The calls written inside the two
  // comments are not reported.
  EXPECT_EQ(called_functions("SELECT [x y](1), 'z'(2) -- w(3)\n/* v(4) */", sqlite), (std::vector<std::string>{"x y"}));
  auto tokens = sql_tokens("SELECT E'a\\'b' AS \"q\"\"n\" -- c", pg);
  // The four tokens are SELECT, the string, AS and the quoted name. The comment at the end yields
  // none, so a rule that looks at the next token never has to step over comments.
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[1].kind, SqlToken::Kind::string);
  // Token text is the value without its quotes and with escapes resolved: E'a\'b' becomes a'b, and
  // the doubled quote in "q""n" becomes a single one.
  EXPECT_EQ(tokens[1].text, "a'b");
  EXPECT_EQ(tokens[3].kind, SqlToken::Kind::name);
  EXPECT_EQ(tokens[3].text, "q\"n");
}

TEST(Texts, EncodingErrorsAndTimeLimits) {
  // The sentence expected from timeout_text below is English, so the language is chosen first
  // instead of relying on what an earlier test left set.
  apply_lang("en");
  EXPECT_EQ(err_text("MySqlError { Table 'x' doesn't exist }"), "Table 'x' doesn't exist");
  // With nothing between the braces the whole text is kept, since unwrapping it would leave an
  // empty message.
  EXPECT_EQ(err_text("MySqlError { }"), "MySqlError { }");
  EXPECT_EQ(err_text("plain"), "plain");
  EXPECT_EQ(without_password("access denied for secret-pw", std::string("secret-pw")), "access denied for ***");
  // A server may quote the password as it is, URL-encoded in either case, or on one line.
  for (std::string quoted : {"p@ss w/rd%", "p%40ss%20w%2Frd%25", "p%40ss%20w%2frd%25"})
    EXPECT_EQ(without_password("relation \"" + quoted + "\" does not exist", std::string("p@ss w/rd%")),
              "relation \"***\" does not exist")
        << quoted;
  // The password holds a line break, but the message shows it with a space, as happens when an
  // error is flattened to one line. Searching for the exact password alone would miss it.
  EXPECT_EQ(without_password("bad: two lines", std::string("two\nlines")), "bad: ***");
  EXPECT_EQ(without_password("nothing to hide", std::nullopt), "nothing to hide");
  const std::string stopped =
      "Stopped: the statement ran longer than allowed (5 minutes for yours, 1 minute for a team member's)";
  // The server's own words follow in parentheses, so the explanation does not hide the original
  // error. Text that is not recognised as a time limit, like the syntax error below, comes back
  // unchanged.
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
  // Only the first dot separates schema from table. What follows is one name, so "a.b.c" means
  // table "b.c" in schema "a".
  EXPECT_EQ(quote_table(pg, "a.b.c"), "\"a\".\"b.c\"");
  // For sqlite the dot is part of the name: "main.t" is quoted as one identifier and not split
  // into a schema and a table.
  EXPECT_EQ(quote_table(lite, "main.t"), "\"main.t\"");
  // The quote character is doubled inside the name so that it cannot end the identifier early.
  // MySQL does the same with its backtick.
  EXPECT_EQ(sqlite_engine().quote_ident("we\"ird"), "\"we\"\"ird\"");
  EXPECT_EQ(mysql_engine().quote_ident("back`tick"), "`back``tick`");
}

TEST(StructureRecords, IndexesChecksAndForeignKeyOrder) {
  Json table = {{"name", "t"}, {"kind", "table"}, {"columns", Json::array()}, {"relations", Json::array()}};
  // The index list is added to the table record after the fields already there. Columns keep the
  // order given, and the two flags are unique and then primary, as the expected text shows.
  write_indexes(table, {{"pk", {"a", "b"}, true, true}});
  EXPECT_EQ(
      dump_compact(table),
      R"({"name":"t","kind":"table","columns":[],"relations":[],"indexes":[{"name":"pk","columns":["a","b"],"unique":true,"primary":true}]})");
  Json checks = Json::array();
  // Both wordings are passed each time and the language picks one: Thai takes the first, and the
  // other language takes the second. An empty table name is still written as "", so the record
  // keeps its three fields.
  push_check(checks, Language::thai, "warn", "t", "ไทย", "English");
  push_check(checks, Language::other, "info", "", "ไทย", "English");
  EXPECT_EQ(dump_compact(checks),
            R"([{"level":"warn","table":"t","text":"ไทย"},{"level":"info","table":"","text":"English"}])");
  std::vector<Json> rows = {Json::parse("[1,1,\"x\"]"), Json::parse("[0,1]"), Json::parse("[1,0]"),
                            Json::parse("[0,0]"), Json::parse("[\"a\",0,\"y\"]")};
  // Rows are ordered by their first value and then by their second, so [0,1] comes before [1,0].
  // The "a" sorts as if it were 0, which puts its row beside [0,0] and ahead of [0,1]. The sort is
  // stable, so rows that compare equal keep the order in which they arrived.
  std::stable_sort(rows.begin(), rows.end(), fk_row_order);
  EXPECT_EQ(Json(rows), Json::parse(R"([[0,0],["a",0,"y"],[0,1],[1,0],[1,1,"x"]])"));
}

}  // namespace
}  // namespace molvane::db
