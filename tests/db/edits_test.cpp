// Row edits by key on an SQLite file, through db_update_cell and db_delete_row as the page calls them.
#include <sqlite3.h>

#include "db/edits.hpp"
#include "db/mysql/mysql.hpp"
#include "db_fixture.hpp"

namespace molvane::db::testing {
namespace {

// Checks edits and deletes of rows by key on a real SQLite file, by the answer given and by what
// the file then holds. SetUp fills one table without a primary key and one with, and registers the
// file as connection c1. The helpers update, remove and rows go through the desk's commands, while
// sql writes to the file directly, past the code under test. Reading back is a separate call, so
// it sees what an edit left behind. The last test needs no file: it checks the placeholder
// numbering and the key's WHERE clause as plain text.
class RowEdits : public DbDesk {
 protected:
  void SetUp() override {
    DbDesk::SetUp();
    file = project / "app.db";
    // The three notes share n = 1, so a key on n matches three rows at once. Ann's team is NULL,
    // so that a null key member has a row to find.
    sql("CREATE TABLE notes(body TEXT, n INTEGER);"
        "CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT, team TEXT);"
        "INSERT INTO notes VALUES ('a', 1), ('b', 1), ('c', 1);"
        "INSERT INTO users(id, name, team) VALUES (1, 'ann', NULL), (2, 'bob', 'x');");
    auto c = db_conn("c1", "sqlite");
    // The path is relative, while sql opens the full path under project; the tests work because
    // both lead to the same file.
    c.path = "app.db";
    set_dbs({c});
  }
  // Opens and closes a handle of its own for each call, so that none stays open while the commands
  // use the file. A failed ASSERT leaves this helper but not the test that called it.
  void sql(const char* text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // A failed query returns its error text in place of the rows, so the comparison in the test
  // fails and shows the reason.
  Json rows(const std::string& text) {
    auto r = call("db_exec", {{"team", "p"}, {"conn", "c1"}, {"text", text}});
    return r ? (*r)["rows"] : Json(r.error());
  }
  Result<Json> update(const std::string& table, Json key, const std::string& column, Json value) {
    return call("db_update_cell",
                {{"team", "p"}, {"conn", "c1"}, {"table", table}, {"key", key}, {"column", column}, {"value", value}});
  }
  Result<Json> remove(const std::string& table, Json key) {
    return call("db_delete_row", {{"team", "p"}, {"conn", "c1"}, {"table", table}, {"key", key}});
  }
  fs::path file;
};

TEST_F(RowEdits, UpdateCellChangesExactlyOneRowOrNothing) {
  // notes has no primary key, so the member "__rowid__" addresses the row number; 1 is the row
  // inserted first, 'a'.
  EXPECT_EQ(update("notes", {{"__rowid__", 1}}, "body", "z"), Json(1));
  EXPECT_EQ(rows("SELECT body FROM notes ORDER BY rowid"), Json::parse(R"([["z"],["b"],["c"]])"));
  // A key that matches three rows (or none) leaves every row as it was.
  EXPECT_EQ(error_of(update("notes", {{"n", 1}}, "body", "all")),
            "3 rows were changed (expected 1). The data may have changed in the meantime; reload and try again.");
  EXPECT_EQ(error_of(update("notes", {{"n", 9}}, "body", "none")),
            "0 rows were changed (expected 1). The data may have changed in the meantime; reload and try again.");
  // The "z" of the accepted edit stays, and neither "all" nor "none" appears: the refused update
  // of three rows left no trace.
  EXPECT_EQ(rows("SELECT body FROM notes ORDER BY rowid"), Json::parse(R"([["z"],["b"],["c"]])"));
}

TEST_F(RowEdits, KeysAndValuesAsTheyAreGiven) {
  struct Case {
    Json key;
    Json value;
    std::string answer;  // "" for 1
  };
  // The cases run in order on the same rows. An empty object is told apart from a key of the wrong
  // type: it gets the answer for a table without a primary key, although users has one.
  const std::vector<Case> cases = {
      {Json::array(), "v", "Invalid key"},
      {"1", "v", "Invalid key"},
      {Json::object(), "v",
       "This table has no primary key, so its rows cannot be edited one by one. Use the SQL command tab instead."},
      // A null key member matches with IS NULL and takes no parameter.
      {{{"team", nullptr}, {"name", "ann"}}, Json::parse(R"({"a":[1,true]})"), ""},
      {{{"id", 2}}, nullptr, ""},
      {{{"id", 1}}, "it's '); DROP TABLE users; --", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(update("users", c.key, "team", c.value)), c.answer.empty() ? "<ok>" : c.answer) << c.key;
  // Row 1 was written twice, first with a JSON object and then with the quoted text, so the later
  // value shows. Row 2 went from 'x' to NULL, as a JSON null is stored as SQL NULL.
  EXPECT_EQ(rows("SELECT id, team FROM users ORDER BY id"),
            Json::parse(R"([[1,"it's '); DROP TABLE users; --"],[2,null]])"));
  EXPECT_EQ(error_of(update("users", {{"nope", 1}}, "team", "v")), "no such column: nope");
}

TEST_F(RowEdits, IntegersBeyondWhatThePageHoldsExactlyComeAsDigitsAndReachTheirOwnRow) {
  // 9007199254740992 is 2 to the power 53. A double cannot hold the next integer, so as plain
  // numbers in the page 'near' and 'far' would have the same key.
  sql("INSERT INTO users(id, name) VALUES (9007199254740992, 'near'), (9007199254740993, 'far'),"
      " (-9223372036854775808, 'low');");
  Json page = call("db_table", {{"team", "p"},
                                {"conn", "c1"},
                                {"table", "users"},
                                {"offset", 0},
                                {"limit", 50},
                                {"order", "id"},
                                {"desc", false},
                                {"filter", "id > 2 OR id < 0"}})
                  .value();
  EXPECT_EQ(page["rows"], Json::parse(R"([["-9223372036854775808","low",null],["9007199254740992","near",null],
                                          ["9007199254740993","far",null]])"));
  // The key as the page sends it back.
  Json far = page["rows"].back();
  EXPECT_EQ(far[0], Json("9007199254740993"));
  // The digits go back as a string and must match the integer column exactly; rounded to a double,
  // this key would rename 'near'.
  EXPECT_EQ(update("users", {{"id", far[0]}}, "name", "edited"), Json(1));
  EXPECT_EQ(remove("users", {{"id", page["rows"][0][0]}}), Json(1));
  EXPECT_EQ(rows("SELECT name FROM users WHERE id > 2 OR id < 0 ORDER BY id"), Json::parse(R"([["near"],["edited"]])"));
}

TEST_F(RowEdits, DeleteRowAnswersHowManyWent) {
  EXPECT_EQ(remove("users", {{"id", 1}}), Json(1));
  EXPECT_EQ(remove("users", {{"id", 1}}), Json(0));  // already gone: an answer, not a failure
  // Unlike an update, a delete does not insist on one row: n = 1 matches all three notes, and the
  // answer is 3.
  EXPECT_EQ(remove("notes", {{"n", 1}}), Json(3));
  EXPECT_EQ(error_of(remove("users", Json::array())), "Invalid key");
  EXPECT_EQ(rows("SELECT count(*) FROM notes"), Json::parse("[[0]]"));
  // A wrong connection reports itself before the key is looked at.
  EXPECT_EQ(error_of(call("db_delete_row", {{"team", "p"}, {"conn", "x"}, {"table", "t"}, {"key", Json::array()}})),
            "Database connection not found");
}

// A primary-key column that happens to be called "__rowid__" is that column, not the row number:
// the rows' numbers run the other way round here, so the wrong reading would edit the other row.
TEST_F(RowEdits, AKeyColumnNamedLikeTheRowNumberIsThatColumn) {
  // '2' is inserted first and gets row number 1, '1' gets row number 2. Key "1" read as a row
  // number would therefore change 'x' instead of 'y'.
  sql("CREATE TABLE odd(\"__rowid__\" TEXT PRIMARY KEY, v TEXT); INSERT INTO odd VALUES ('2', 'x'), ('1', 'y');");
  EXPECT_EQ(update("odd", {{"__rowid__", "1"}}, "v", "z"), Json(1));
  EXPECT_EQ(rows("SELECT \"__rowid__\", v FROM odd ORDER BY rowid"), Json::parse(R"([["2","x"],["1","z"]])"));
  EXPECT_EQ(remove("odd", {{"__rowid__", "1"}}), Json(1));
  EXPECT_EQ(rows("SELECT \"__rowid__\", v FROM odd"), Json::parse(R"([["2","x"]])"));
  // Without a primary key the member is still the row number.
  EXPECT_EQ(remove("notes", {{"__rowid__", 2}}), Json(1));
  EXPECT_EQ(rows("SELECT body FROM notes ORDER BY rowid"), Json::parse(R"([["a"],["c"]])"));
}

TEST(Placeholders, OnlyThoseOutsideQuotesAreNumbered) {
  // Two of the five question marks stand outside quotes and become $1 and $2 from left to right.
  // The doubled quote in 'it''s ?' does not end the string for the mark after it.
  EXPECT_EQ(numbered_placeholders(R"(UPDATE "a?b" SET "c" = ? WHERE "d" = ? AND e = '?' AND f = 'it''s ?')"),
            R"(UPDATE "a?b" SET "c" = $1 WHERE "d" = $2 AND e = '?' AND f = 'it''s ?')");
  // Three members give two parameters, since the null one becomes IS NULL. The parameters must
  // keep the order of their marks, and a backtick within a name is doubled.
  auto clause = key_where(mysql_engine(), Json::parse(R"({"a":null,"b`c":7,"__rowid__":"x"})"));
  ASSERT_TRUE(clause);
  EXPECT_EQ(clause->where, "`a` IS NULL AND `b``c` = ? AND rowid = ?");
  EXPECT_EQ(clause->params, (std::vector<SqlParam>{"7", "x"}));
}

}  // namespace
}  // namespace molvane::db::testing
