// The structure view: SQLite files read through db_schema, MongoDB sampled over the wire fake, and
// the design findings over small hand-made structures.
#include "db/schema.hpp"

#include <sqlite3.h>

#include "db/engine.hpp"
#include "db_fixture.hpp"
#include "fakes/mongo_wire.hpp"

namespace molvane::db::testing {
namespace {

// Returns void because ASSERT macros need it; a failed open leaves this helper, not the test that
// called it. Opening creates the file when it is missing, and an existing file keeps its tables.
void exec_all(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  // A failed statement is recorded without returning, so the message is still freed and the
  // database closed. SQLite allocates err on failure and leaves it null on success, which
  // sqlite3_free accepts.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// The pointer leads into the answer that was passed in, so it is good only while that answer lives
// unchanged. A missing table gives null.
const Json* table_named(const Json& answer, std::string_view name) {
  for (const Json& t : answer["tables"])
    if (t["name"] == name) return &t;
  return nullptr;
}

// Calls db_schema the way a client does, with a project and a connection id, so lookup errors are
// covered along with the structure itself. A test first registers its connections, through
// sqlite_file or set_dbs, and then calls schema().
class Schema : public DbDesk {
 protected:
  Result<Json> schema(std::string conn = "c1") { return call("db_schema", {{"team", "p"}, {"conn", conn}}); }
  void sqlite_file(const std::string& sql) {
    exec_all(project / "app.db", sql);
    auto c = db_conn("c1", "sqlite");
    // The path is relative to the project directory, where exec_all has just created the file.
    c.path = "app.db";
    set_dbs({c});
  }
};

TEST_F(Schema, RedisAnswersEmptyWithoutConnectingAndLookupFailuresKeepTheirText) {
  auto r = db_conn("r1", "redis");
  r.host = "127.0.0.1";
  r.port = 1;  // nothing listens: a connection attempt would fail
  set_dbs({r});
  EXPECT_EQ(dump_compact(*schema("r1")), R"({"tables":[],"checks":[],"more":false})");
  // The connection id is a valid one here, so the project lookup alone can fail.
  EXPECT_EQ(error_of(call("db_schema", {{"team", "nope"}, {"conn", "r1"}})), "Project not found");
  EXPECT_EQ(error_of(schema("nope")), "Database connection not found");
}

TEST_F(Schema, SqliteTablesKeysAndFindings) {
  // Each object is there for a finding or a form: t has no primary key, pair has a key in another
  // order than its columns, orders has a key to a missing table, an unindexed two-column key, a
  // money column as REAL, two equal indexes and one on an expression. The customers table is clear
  // of findings and is the target that customer_id hints at.
  sqlite_file(
      "CREATE TABLE t(x INT, y TEXT DEFAULT 'a');"
      "CREATE TABLE pair(a INT NOT NULL, b INT, note TEXT, PRIMARY KEY (b, a));"
      "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
      "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INT, p1 INT, p2 INT, total REAL,"
      "  FOREIGN KEY (p2, p1) REFERENCES pair(b, a), FOREIGN KEY (id) REFERENCES ghosts);"
      "CREATE INDEX orders_total ON orders(total);"
      "CREATE INDEX orders_total2 ON orders(total);"
      "CREATE INDEX orders_expr ON orders(lower(p1), p2);"
      "CREATE VIEW v AS SELECT x FROM t;");
  auto answer = schema();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["more"], false);
  const Json* pair = table_named(*answer, "pair");
  ASSERT_TRUE(pair);
  // The key columns come in key order, b before a, although the table declares a first.
  EXPECT_EQ(dump_compact((*pair)["indexes"]),
            R"([{"name":"PRIMARY KEY","columns":["b","a"],"unique":true,"primary":true}])");
  // A key column is never nullable; the rest follow NOT NULL.
  EXPECT_EQ(dump_compact((*pair)["columns"][0]),
            R"({"name":"a","type":"INT","pk":true,"nullable":false,"default":null})");
  // Column 2 is note, which has neither NOT NULL nor a part in the key.
  EXPECT_EQ((*pair)["columns"][2]["nullable"], true);
  // The default is kept as SQL text, so the quotes belong to the value.
  EXPECT_EQ((*table_named(*answer, "t"))["columns"][1]["default"], "'a'");
  const Json* orders = table_named(*answer, "orders");
  ASSERT_TRUE(orders);
  // SQLite numbers foreign keys from the last declared, so the one to ghosts is fk0. It names no
  // target column, which shows as an empty string, and the missing table does not stop it from
  // being listed.
  EXPECT_EQ(dump_compact((*orders)["relations"]),
            R"([{"name":"fk0","columns":["id"],"table":"ghosts","to":[""]},)"
            R"({"name":"fk1","columns":["p2","p1"],"table":"pair","to":["b","a"]}])");
  // An expression has no column name and is shown as "(expr)", while the plain column beside it
  // keeps its own. The search leaves the position of the index in the list open.
  Json expr_index = {{"name", "orders_expr"}, {"columns", {"(expr)", "p2"}}, {"unique", false}, {"primary", false}};
  EXPECT_NE(std::find((*orders)["indexes"].begin(), (*orders)["indexes"].end(), expr_index), (*orders)["indexes"].end())
      << (*orders)["indexes"].dump();
  const Json* view = table_named(*answer, "v");
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["kind"], "view");
  EXPECT_EQ((*view)["columns"].size(), 1u);
  // The order of the rows is part of the check. The index orders_expr holds p2 only behind an
  // expression, so it does not count as an index for p2, p1. The view v gets no primary key
  // warning. The j delimiter is needed because the text contains a closing bracket followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(dump_compact((*answer)["checks"]), dump_compact(Json::parse(R"j([
    {"level":"warn","table":"orders","text":"orders.id points at table ghosts, which does not exist"},
    {"level":"warn","table":"orders","text":"orders.p2, p1 points at pair but has no index: lookups along this relation, and deleting rows of pair, slow down as the data grows"},
    {"level":"info","table":"orders","text":"orders.customer_id looks like it points at table customers but has no foreign key: the database will not stop values that point at rows that do not exist"},
    {"level":"warn","table":"orders","text":"orders.total keeps money as REAL: amounts can round wrongly; use numeric/decimal, or whole numbers of the smallest unit (cents)"},
    {"level":"info","table":"orders","text":"Indexes orders_total2 and orders_total of orders cover the same columns (total): one is extra, and slows writes and takes space"},
    {"level":"warn","table":"t","text":"Table t has no primary key: rows can repeat, and one row cannot be told from another"}
  ])j")));
}

TEST_F(Schema, MoreIsTrueFromThreeHundredObjects) {
  // The counts stand on both sides of the limit. Exactly 300 already sets more although all 300
  // tables are returned, and 301 returns 300.
  for (int count : {299, 300, 301}) {
    std::string sql;
    for (int i = 0; i < count; ++i) sql += "CREATE TABLE t" + std::to_string(1000 + i) + "(id INTEGER PRIMARY KEY);";
    std::error_code ec;
    // The file of the round before is removed, as its tables have the same names and CREATE TABLE
    // would fail on them.
    fs::remove(project / "app.db", ec);
    sqlite_file(sql);
    auto answer = schema();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["more"], count >= 300) << count;
    EXPECT_EQ((*answer)["tables"].size(), std::min(count, 300)) << count;
  }
}

// ---- findings over hand-made structures ---------------------------------------------------------

SchemaColumn col(std::string name, std::string type = "int", bool pk = false) {
  return {std::move(name), std::move(type), std::nullopt, pk, false};
}
// Starts without relations and indexes; tests that need them add them to the finished table.
SchemaTable tab(std::string name, std::vector<SchemaColumn> columns, std::string kind = "table") {
  return {std::move(name), std::move(kind), std::move(columns), {}, {}};
}
// Puts the table name in front so one comparison covers both; the level is left out. A finding
// about the whole database has no table, so its line begins with ": ".
std::vector<std::string> texts(const std::vector<SchemaCheck>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(c.table + ": " + c.text);
  return out;
}

TEST(SchemaInsights, ImpliedKeysFollowTheStemForms) {
  std::string tail = " but has no foreign key: the database will not stop values that point at rows that do not exist";
  struct Case {
    std::string column;
    std::vector<std::string> others;
    std::string target;  // empty: no row
  };
  // The stem before _id or Id is tried as it is and in plural forms: customer and customers,
  // category and categories. An upper-case ID does not count. "Id" and "_id" leave an empty stem,
  // which must not match the table "s" as a bare plural ending. The last case matches despite the
  // schema prefix and the underscore in the table name.
  const std::vector<Case> cases = {
      {"customer_id", {"customers"}, "customers"},
      {"category_id", {"category"}, "category"},
      {"category_id", {"categories"}, "categories"},
      {"customerId", {"customer"}, "customer"},
      {"customerID", {"customers"}, ""},
      {"Id", {"s"}, ""},
      {"_id", {"s"}, ""},
      {"user_id", {}, ""},
      {"order_id", {}, ""},  // the only match is the table itself
      {"box_id", {"sales.box_es"}, "sales.box_es"},
  };
  for (const Case& c : cases) {
    std::vector<SchemaTable> tables = {tab("orders", {col("id", "int", true), col(c.column)})};
    // The other tables get a primary key so that no finding about a missing key mixes with the
    // expected row.
    for (const auto& o : c.others) tables.push_back(tab(o, {col("id", "int", true)}));
    auto found = texts(schema_insights(*engine_for("sqlite"), tables, Language::other));
    std::vector<std::string> want;
    if (!c.target.empty())
      want.push_back("orders: orders." + c.column + " looks like it points at table " + c.target + tail);
    // Compares the whole list, so a case without a target also proves that nothing else is
    // reported.
    EXPECT_EQ(found, want) << c.column;
  }
}

TEST(SchemaInsights, KeysMoneyNamingAndViews) {
  // Both columns belong to the key, yet each still gets the hint that it points at another table.
  SchemaTable join_table = tab("user_roles", {col("user_id", "int", true), col("role_id", "int", true)});
  // Three names sound like money and have a floating type, in different letter cases. The other
  // two show that both conditions are needed: price is numeric, and description is real but no
  // amount.
  SchemaTable items =
      tab("items", {col("id", "int", true), col("unit_price", "DOUBLE PRECISION"), col("Total", "float"),
                    col("subtotal", "REAL"), col("price", "numeric(10,2)"), col("description", "real")});
  SchemaTable people = tab("people", {col("first_name", "text", true), col("lastName"), col("nickName")});
  std::vector<SchemaTable> tables = {join_table,
                                     items,
                                     people,
                                     tab("users", {col("id", "int", true)}),
                                     tab("roles", {col("id", "int", true)}),
                                     tab("v", {col("x")}, "view")};
  // The target is written "Users" while the table is "users", and no finding about a missing table
  // is expected, so letter case does not matter. The change goes to the copy in tables, not to
  // items.
  tables[1].relations.push_back({"fk", {"id"}, "Users", {"id"}});
  // This index begins with id, which is enough to serve the relation on id although it holds a
  // second column.
  tables[1].indexes.push_back({"by_id_more", {"id", "price"}, false, false});
  auto found = texts(schema_insights(*engine_for("postgres"), tables, Language::other));
  std::vector<std::string> want = {
      "user_roles: user_roles.user_id looks like it points at table users but has no foreign key: the database will "
      "not "
      "stop values that point at rows that do not exist",
      "user_roles: user_roles.role_id looks like it points at table roles but has no foreign key: the database will "
      "not "
      "stop values that point at rows that do not exist",
      "items: items.unit_price keeps money as DOUBLE PRECISION: amounts can round wrongly; use numeric/decimal, or "
      "whole numbers of the smallest unit (cents)",
      "items: items.Total keeps money as float: amounts can round wrongly; use numeric/decimal, or whole numbers of "
      "the smallest unit (cents)",
      "items: items.subtotal keeps money as REAL: amounts can round wrongly; use numeric/decimal, or whole numbers "
      "of "
      "the smallest unit (cents)",
  };
  // No finding on naming yet: there are four snake_case names, user_id, role_id, unit_price and
  // first_name, but just two in camelCase, lastName and nickName. Names like id and Total count
  // for neither style.
  EXPECT_EQ(found, want);
  // Four snake_case names so far; a third camelCase one makes both styles reach three.
  tables[2].columns.push_back(col("zipCode"));
  found = texts(schema_insights(*engine_for("postgres"), tables, Language::other));
  ASSERT_EQ(found.size(), want.size() + 1);
  // The examples are the first name of each style in table order.
  EXPECT_EQ(found.back(),
            ": Column names mix two styles: 4 in snake_case (e.g. user_roles.user_id) and 3 in camelCase (e.g. "
            "people.lastName); one style would be easier to work with");
  // An unindexed key is reported except on MySQL, whose keys always have an index.
  tables[1].indexes.clear();
  auto unindexed = [](const std::vector<std::string>& rows) {
    return std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r.find("no index") != r.npos; });
  };
  // The relation on id is the only one in these tables, so one row is expected. The column is
  // marked as a key, but that mark alone does not count as an index.
  EXPECT_EQ(unindexed(texts(schema_insights(*engine_for("postgres"), tables, Language::other))), 1);
  EXPECT_EQ(unindexed(texts(schema_insights(*engine_for("mysql"), tables, Language::other))), 0);
}

TEST(SchemaInsights, MongoOnlyReportsMixedKinds) {
  std::vector<SchemaTable> tables = {
      tab("c", {col("_id", "objectId", true), col("a", "int | null"), col("b", "int | string | null")}, "collection")};
  // Null beside one kind is not a mix, so a is not reported; b has two kinds besides null. The
  // collection has no indexes either, and nothing is said about that.
  EXPECT_EQ(texts(schema_insights(*engine_for("mongodb"), tables, Language::other)),
            std::vector<std::string>{"c: Field c.b holds several kinds of value (int | string | null) in the documents "
                                     "sampled: code that reads it must handle each"});
}

// ---- MongoDB sampling ---------------------------------------------------------------------------

TEST_F(Schema, MongoSamplesFirstHundredCollectionsInByteOrder) {
  test_fakes::MongoWire wire;
  ASSERT_NE(wire.port(), 0);
  std::vector<std::string> names;
  // Gives c100 to c248, and Zed is added last to make 150. In byte order "Z" comes before "c", so
  // the first hundred are Zed and c100 to c198.
  for (int i = 0; i < 149; ++i) names.push_back("c" + std::to_string(100 + i));
  names.push_back("Zed");
  wire.set_collections(names);
  std::vector<std::string> docs;
  // The first 50 documents hold 30 of one shape and 20 of the other. So n is seen as int and long,
  // m is missing from some, and z is null before it is a number; a sample of 30 or fewer would
  // miss the second shape.
  for (int i = 0; i < 60; ++i)
    docs.push_back(i < 30 ? R"({"_id":)" + std::to_string(i) + R"(,"n":1,"m":{"$numberLong":"2"},"z":null})"
                          : R"({"_id":)" + std::to_string(i) + R"(,"n":{"$numberLong":"3"},"z":5})");
  wire.set_documents("Zed", docs);
  // The descending -1 on m does not show in the answer, which lists column names only. The index
  // on _id carries no unique flag here, yet it is reported as unique and primary.
  wire.set_indexes(
      "Zed", {R"({"v":2,"key":{"_id":1},"name":"_id_"})", R"({"v":2,"key":{"n":1,"m":-1},"name":"n_m","unique":true})",
              R"({"v":2,"key":{"z":1},"name":"z_1"})"});
  auto m = db_conn("m1", "mongodb");
  m.host = "127.0.0.1";
  m.port = wire.port();
  set_dbs({m});
  auto answer = schema("m1");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["more"], false);
  ASSERT_EQ((*answer)["tables"].size(), 100u);
  EXPECT_EQ((*answer)["tables"][0]["name"], "Zed");
  EXPECT_EQ((*answer)["tables"][99]["name"], "c198");
  const Json& zed = (*answer)["tables"][0];
  EXPECT_EQ(zed["kind"], "collection");
  // Kinds are listed in the order they were met, hence "null | int" for z. A field is nullable
  // when it was null or absent in a sampled document, which is why m is nullable with a single
  // kind.
  EXPECT_EQ(dump_compact(zed["columns"]),
            R"([{"name":"_id","type":"int","pk":true,"nullable":false,"default":null},)"
            R"({"name":"n","type":"int | long","pk":false,"nullable":false,"default":null},)"
            R"({"name":"m","type":"long","pk":false,"nullable":true,"default":null},)"
            R"({"name":"z","type":"null | int","pk":false,"nullable":true,"default":null}])");
  EXPECT_EQ(dump_compact(zed["indexes"]), R"([{"name":"_id_","columns":["_id"],"unique":true,"primary":true},)"
                                          R"({"name":"n_m","columns":["n","m"],"unique":true,"primary":false},)"
                                          R"({"name":"z_1","columns":["z"],"unique":false,"primary":false}])");
  // 50 documents asked for, each collection on its own.
  size_t finds = 0;
  for (const auto& r : wire.received())
    if (r.find(R"("find")") != std::string::npos) {
      ++finds;
      EXPECT_NE(r.find(R"("limit" : 50)"), std::string::npos) << r;
    }
  // One find for each listed collection: the 50 that were cut off are not sampled.
  EXPECT_EQ(finds, 100u);
  // Only n is reported: z has one kind besides null, and m is merely absent from some documents.
  EXPECT_EQ(dump_compact((*answer)["checks"]),
            R"([{"level":"info","table":"Zed","text":"Field Zed.n holds several kinds of value (int | long) in the )"
            R"(documents sampled: code that reads it must handle each"}])");
  EXPECT_EQ((*answer)["tables"][1]["columns"].size(), 0u);  // an empty collection has no columns
}

}  // namespace
}  // namespace molvane::db::testing
