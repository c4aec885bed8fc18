// The connection commands on SQLite files: the test line, the table page, typed statements, the
// run registry and stopping, the passwords, and the job frame.
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/state.hpp"
#include "db_fixture.hpp"

namespace molvane::db::testing {
namespace {

void exec_all(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

class Sqlite : public DbDesk {
 protected:
  void SetUp() override {
    DbDesk::SetUp();
    fs::create_directories(project / "data");
    exec_all(project / "data" / "app.db",
             "CREATE TABLE notes(body TEXT, n INTEGER);"
             "CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT);"
             "CREATE TABLE tags(tag TEXT PRIMARY KEY, hits INT) WITHOUT ROWID;"
             "CREATE VIEW busy AS SELECT * FROM notes WHERE n > 1;"
             "INSERT INTO notes VALUES ('a', 1), ('b', 2), ('c', 3);"
             "INSERT INTO users(name) VALUES ('ann');");
    auto c = db_conn("c1", "sqlite");
    c.path = "data/app.db";  // relative: inside the project folder
    set_dbs({c});
  }
  Result<Json> exec(std::string text) { return call("db_exec", {{"team", "p"}, {"conn", "c1"}, {"text", text}}); }
  bool marked_stopped(const std::string& run) {
    State& db = state_of(*state);
    MutexLock g(db.runs_mutex);
    auto it = db.runs.find(run);
    return it != db.runs.end() && it->second.stopped;
  }
  bool registered(const std::string& run) {
    State& db = state_of(*state);
    MutexLock g(db.runs_mutex);
    return db.runs.contains(run);
  }
};

TEST_F(Sqlite, TestCountsTablesAndViewsAndNamesLookupFailures) {
  EXPECT_EQ(call("db_test", {{"team", "p"}, {"conn", "c1"}}), Json("Connected · 4 tables"));
  // By its name too.
  EXPECT_EQ(call("db_test", {{"team", "p"}, {"conn", "name-c1"}}), Json("Connected · 4 tables"));
  EXPECT_EQ(error_of(call("db_test", {{"team", "nope"}, {"conn", "c1"}})), "Project not found");
  EXPECT_EQ(error_of(call("db_test", {{"team", "p"}, {"conn", "nope"}})), "Database connection not found");
  auto objects = call("db_objects", {{"team", "p"}, {"conn", "c1"}});
  ASSERT_TRUE(objects) << objects.error();
  EXPECT_EQ(*objects, Json::parse(R"([{"name":"busy","kind":"view"},{"name":"notes","kind":"table"},
                                      {"name":"tags","kind":"table"},{"name":"users","kind":"table"}])"));
  auto missing = db_conn("c2", "sqlite");
  missing.path = "gone.db";
  set_dbs({missing});
  EXPECT_EQ(error_of(call("db_test", {{"team", "p"}, {"conn", "c2"}})),
            "Database file not found: " + (project / "gone.db").string());
  EXPECT_FALSE(fs::exists(project / "gone.db"));  // never created
}

Json page_args(std::string table, Json more = Json::object()) {
  Json a = {{"team", "p"}, {"conn", "c1"}, {"table", table}, {"offset", 0},
            {"limit", 50}, {"order", ""},  {"desc", false},  {"filter", ""}};
  for (auto& [k, v] : more.items()) a[k] = v;
  return a;
}

Json count_args(std::string table, std::string filter = "") {
  return {{"team", "p"}, {"conn", "c1"}, {"table", std::move(table)}, {"filter", std::move(filter)}};
}

TEST_F(Sqlite, TablePageNamesRowsByRowIdWithoutAPrimaryKey) {
  auto page = call("db_table", page_args("notes", {{"order", "__rowid__"}, {"desc", true}, {"limit", 1000}}));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["columns"][0], Json::parse(R"({"name":"__rowid__","type":"rowid","pk":true,"hidden":true})"));
  EXPECT_EQ((*page)["columns"][1], Json::parse(R"({"name":"body","type":"TEXT","pk":false})"));
  EXPECT_EQ((*page)["rows"], Json::parse(R"([[3,"c",3],[2,"b",2],[1,"a",1]])"));
  EXPECT_EQ((*page)["total"], nullptr);  // counted apart
  EXPECT_EQ((*page)["editable"], true);
  EXPECT_EQ((*page)["limit"], 500);

  EXPECT_EQ(call("db_count", count_args("notes", " n > 1")), Json(2));
  auto filtered = call("db_table", page_args("notes", {{"filter", "  n > 1 "}, {"limit", 0}, {"offset", 1}}));
  ASSERT_TRUE(filtered) << filtered.error();
  EXPECT_EQ((*filtered)["rows"], Json::parse(R"([[3,"c",3]])"));
  EXPECT_EQ((*filtered)["total"], 2);
  EXPECT_EQ((*filtered)["limit"], 1);
  EXPECT_EQ((*filtered)["offset"], 1);

  struct Case {
    std::string table;
    bool editable;
    size_t columns;
  };
  for (const auto& c : std::vector<Case>{{"users", true, 2}, {"tags", true, 2}, {"busy", false, 2}}) {
    auto p = call("db_table", page_args(c.table));
    ASSERT_TRUE(p) << c.table << ": " << p.error();
    EXPECT_EQ((*p)["editable"], c.editable) << c.table;
    EXPECT_EQ((*p)["columns"].size(), c.columns) << c.table;
  }
  EXPECT_EQ(error_of(call("db_table", page_args("notes", {{"filter", "nope = 1"}}))), "no such column: nope");
  // A comment at the filter's end takes neither the order nor the limit with it.
  auto commented = call("db_table", page_args("notes", {{"filter", "n > 0 -- the rest"}, {"limit", 1}}));
  ASSERT_TRUE(commented) << commented.error();
  EXPECT_EQ((*commented)["rows"].size(), 1u);
  EXPECT_EQ(call("db_count", count_args("notes", "n > 1 --")), Json(2));
  EXPECT_FALSE(call("db_table", page_args("notes", {{"filter", "n > 0 /* open"}, {"limit", 1}})));
  EXPECT_EQ(error_of(call("db_count", count_args("notes", "nope = 1"))), "no such column: nope");
  EXPECT_EQ(error_of(call("db_count", count_args("gone"))), "no such table: gone");
}

// Text cells are bounded as they are read, as blobs are: a long one keeps its first bytes and says
// its size, and an answer stops at its bytes and says it was cut.
TEST_F(Sqlite, CellsAndAnswersStayWithinTheirBound) {
  const std::string x_times = "replace(hex(zeroblob({})), '0', 'x')";  // twice the blob's size in "x"
  auto big = exec(fmt::format("SELECT {}, 'small'", fmt::format(fmt::runtime(x_times), 1500000)));
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ((*big)["rows"][0][0], std::string(size_t{1} << 20, 'x') + "… (3000000 bytes)");
  EXPECT_EQ((*big)["rows"][0][1], "small");
  EXPECT_FALSE(big->contains("cut"));
  // Forty cells of a mebibyte each (cut to 1 MiB) pass the page's 32 MiB.
  auto many = exec(
      fmt::format("WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 40) SELECT n, {} FROM s",
                  fmt::format(fmt::runtime(x_times), 1 << 20)));
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ((*many)["cut"], true);
  EXPECT_EQ((*many)["truncated"], false);
  EXPECT_GE((*many)["rows"].size(), 30u);
  EXPECT_LT((*many)["rows"].size(), 33u);
  EXPECT_LT(dump_compact(*many).size(), (size_t{32} << 20) + 4096);
  // A member's read is bounded tighter.
  auto member = run_statement(*state, "p", "c1",
                              {.text = fmt::format("SELECT {}", fmt::format(fmt::runtime(x_times), 100000)),
                               .guard = ReadGuard::on,
                               .bound = member_bound},
                              {});
  ASSERT_TRUE(member) << member.error();
  EXPECT_EQ((*member)["rows"][0][0], std::string(64 << 10, 'x') + "… (200000 bytes)");
}

// A cell cut short on the table page is named, so that the page never edits from it.
// Counting a big table costs more than its page: the count is a call of its own, a table and filter
// are counted once, again after a change through the desk, and the pages carry the count kept.
TEST_F(Sqlite, ATablesRowsAreCountedOncePerFilterUntilAChangeThroughTheDesk) {
  auto total = [&](Json more = Json::object()) {
    std::string filter = more.value("filter", "");
    auto counted = call("db_count", count_args("notes", filter));
    return counted ? *counted : Json(counted.error());
  };
  auto page_total = [&](Json more = Json::object()) {
    auto page = call("db_table", page_args("notes", std::move(more)));
    return page ? (*page)["total"] : Json(page.error());
  };
  EXPECT_EQ(page_total(), Json(nullptr));  // nothing counted yet
  EXPECT_EQ(total(), Json(3));
  EXPECT_EQ(page_total(), Json(3));
  EXPECT_EQ(total({{"filter", "n > 1"}}), Json(2));
  // Rows added past the desk's back: the rows are read again, the counts kept.
  exec_all(project / "data" / "app.db", "INSERT INTO notes VALUES ('d', 4), ('e', 5);");
  auto page = call("db_table", page_args("notes", {{"offset", 1}}));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["rows"].size(), 4u);
  EXPECT_EQ((*page)["total"], Json(3));
  EXPECT_EQ(page_total({{"filter", " n > 1 "}}), Json(2));
  EXPECT_EQ(total({{"filter", " n > 1 "}}), Json(2));
  EXPECT_EQ(page_total({{"filter", "n > 2"}}), Json(nullptr));  // a filter of its own is counted apart
  EXPECT_EQ(total({{"filter", "n > 2"}}), Json(3));
  ASSERT_TRUE(exec("SELECT count(*) FROM notes"));  // a read changes nothing
  EXPECT_EQ(total(), Json(3));
  // Each change through the desk: a statement that writes, a cell edit, a row deleted.
  ASSERT_TRUE(exec("UPDATE notes SET n = n WHERE false"));
  EXPECT_EQ(page_total(), Json(nullptr));
  EXPECT_EQ(total(), Json(5));
  EXPECT_EQ(total({{"filter", "n > 1"}}), Json(4));
  exec_all(project / "data" / "app.db", "INSERT INTO notes VALUES ('f', 6);");
  ASSERT_EQ(call("db_update_cell", {{"team", "p"},
                                    {"conn", "c1"},
                                    {"table", "notes"},
                                    {"key", {{"__rowid__", 1}}},
                                    {"column", "n"},
                                    {"value", 9}}),
            Json(1));
  EXPECT_EQ(total({{"filter", "n > 1"}}), Json(6));
  ASSERT_EQ(call("db_delete_row", {{"team", "p"}, {"conn", "c1"}, {"table", "notes"}, {"key", {{"__rowid__", 2}}}}),
            Json(1));
  EXPECT_EQ(total(), Json(5));
}

// Two connections to the same database file keep one count per table and filter: a change through
// either drops it for both.
TEST_F(Sqlite, CountsAreKeptPerDatabaseNotPerConnection) {
  auto c1 = db_conn("c1", "sqlite");
  c1.path = "data/app.db";
  auto c2 = db_conn("c2", "sqlite");
  c2.path = "data/app.db";
  set_dbs({c1, c2});
  auto total = [&](const char* conn) {
    Json args = count_args("notes");
    args["conn"] = conn;
    auto counted = call("db_count", args);
    return counted ? *counted : Json(counted.error());
  };
  EXPECT_EQ(total("c2"), Json(3));
  EXPECT_EQ(total("c1"), Json(3));
  ASSERT_TRUE(exec("INSERT INTO notes VALUES ('d', 4)"));  // through c1
  EXPECT_EQ(total("c2"), Json(4));
  ASSERT_EQ(call("db_delete_row", {{"team", "p"}, {"conn", "c2"}, {"table", "notes"}, {"key", {{"__rowid__", 1}}}}),
            Json(1));
  EXPECT_EQ(total("c1"), Json(3));
}

// A count goes under its run id as a statement does: the owner's stop ends it, and it is not kept.
TEST_F(Sqlite, ACountIsStoppedByItsRunId) {
  const std::string endless =
      "(WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s) SELECT count(*) FROM s) > 0";
  Json args = count_args("notes", endless);
  args["run"] = "k1";
  auto counting = start("db_count", args);
  ASSERT_TRUE(stop_when_running("k1"));
  ASSERT_EQ(counting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(error_of(counting.get()), "Stopped, as you asked");
  EXPECT_EQ(call("db_stop", {{"run", "k1"}}), Json(false));            // the ended count is gone
  EXPECT_EQ(call("db_count", count_args("notes", "n > 1")), Json(2));  // no run id: as before
}

TEST_F(Sqlite, TablePageNamesTheCellsItCut) {
  exec_all(project / "data" / "app.db", "INSERT INTO notes VALUES (replace(hex(zeroblob(1500000)), '0', 'x'), 9)");
  auto page = call("db_table", page_args("notes"));
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ((*page)["rows"].size(), 4u);
  EXPECT_EQ((*page)["cuts"], Json::parse("[[3, 1]]"));  // the hidden row id is column 0
  EXPECT_TRUE((*page)["rows"][3][1].get<std::string>().ends_with("… (3000000 bytes)"));
  EXPECT_FALSE(page->contains("cut"));
}

TEST_F(Sqlite, BadArgumentsAreRefusedBeforeAnyJobStarts) {
  for (Json bad : {Json(-1), Json(2.5)}) {
    bool answered = false;
    std::string error;
    app::dispatch_command(*state, "db_table", page_args("notes", {{"offset", bad}}), [&](Result<Json> r) {
      answered = true;
      error = r ? "" : r.error();
    });
    EXPECT_TRUE(answered);  // on the calling thread, before any job
    EXPECT_NE(error.find("`offset` for command `db_table`"), std::string::npos) << error;
  }
  EXPECT_EQ(state_of(*state).jobs.running(), 0u);
}

TEST_F(Sqlite, TypedStatementsFollowTheCellAndStatementRules) {
  struct Case {
    std::string text;
    std::string answer;  // JSON, or the error text
  };
  const std::vector<Case> cases = {
      {"SELECT 1; SELECT 2", "Multiple statements provided"},
      {"SELECT 1; -- done", R"({"columns":["1"],"rows":[[1]],"affected":null,"truncated":false})"},
      {"select 1;;;", R"({"columns":["1"],"rows":[[1]],"affected":null,"truncated":false})"},
      {"   ", "SQL is empty or comment only"},
      {"SELECT ?", "Wrong number of parameters passed to query. Got 0, needed 1"},
      {"SELECT 1e999, 9007199254740993, x'0102030405', NULL",
       R"({"columns":["1e999","9007199254740993","x'0102030405'","NULL"],"rows":[[null,9007199254740993,"<blob 5 bytes>",null]],"affected":null,"truncated":false})"},
      // Cut at the NUL, this would change every row.
      {std::string("UPDATE notes SET n = 0\0 WHERE 0", 31), "The statement holds a NUL character"},
      {"UPDATE notes SET n = n + 1", R"({"columns":[],"rows":[],"affected":3,"truncated":false})"},
  };
  for (const auto& c : cases) {
    auto r = exec(c.text);
    if (c.answer.starts_with("{"))
      EXPECT_EQ(r ? *r : Json(r.error()), Json::parse(c.answer)) << c.text;
    else
      EXPECT_EQ(error_of(r), c.answer) << c.text;
  }
  for (auto [n, truncated] : {std::pair(2000, false), std::pair(2001, true)}) {
    auto r = exec("WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < " + std::to_string(n) +
                  ") SELECT x FROM s");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["rows"].size(), 2000u);
    EXPECT_EQ((*r)["truncated"], truncated);
  }
}

TEST_F(Sqlite, FilesThatAreNotPlainOrLeadOutOfTheProjectAreRefused) {
  fs::path outside = dir / "outside.db";
  exec_all(outside, "CREATE TABLE secret(x);");
  ASSERT_EQ(::mkfifo((project / "pipe.db").c_str(), 0600), 0);
  fs::create_symlink(outside, project / "data" / "out.db");
  fs::create_symlink(project / "data" / "app.db", project / "in.db");
  struct Case {
    std::string path;
    std::string answer;  // the start of the answer or of the error
  };
  const std::vector<Case> cases = {
      {"pipe.db", "Not a database file: " + (project / "pipe.db").string()},
      {"/dev/zero", "Not a database file: /dev/zero"},
      {"data/out.db", "The database file is outside the project folder: " + (project / "data/out.db").string()},
      {"data/../../outside.db", "The database file is outside the project folder: "},
      {outside.string(), "Connected · 1 table"},  // an absolute path is the owner's own choice
      {"in.db", "Connected · 4 tables"},
  };
  for (const auto& c : cases) {
    auto conn = db_conn("c1", "sqlite");
    conn.path = c.path;
    set_dbs({conn});
    auto answer = start("db_test", {{"team", "p"}, {"conn", "c1"}});
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << c.path << " did not answer";
      ::close(::open((project / "pipe.db").c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked open go
      answer.wait();
      continue;
    }
    auto r = answer.get();
    std::string text = r ? r->get<std::string>() : r.error();
    EXPECT_TRUE(text.starts_with(c.answer)) << c.path << ": " << text;
  }
}

TEST_F(Sqlite, ClosingTheDeskEndsATablePageThatWouldRunForMinutes) {
  const std::string endless =
      "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c) > 0";
  auto page = start("db_table", {{"team", "p"},
                                 {"conn", "c1"},
                                 {"table", "notes"},
                                 {"offset", 0},
                                 {"limit", 10},
                                 {"order", ""},
                                 {"desc", false},
                                 {"filter", endless}});
  auto exit = std::async(std::launch::async, [&] { stop_db_at_exit(*state); });
  ASSERT_EQ(exit.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(page.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(page.get());
}

TEST_F(Sqlite, ReadOnlySessionsCannotWriteAndTheClockRunsFromOpening) {
  auto target = find_db_conn(*state, "p", "c1");
  ASSERT_TRUE(target);
  auto session = sql_connect(target->conn, target->password, target->folder, ReadGuard::on, 300);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(error_of(run_sql(*session, "DELETE FROM notes")), "attempt to write a readonly database");
  auto limited = sql_connect(target->conn, target->password, target->folder, ReadGuard::on, 0);
  ASSERT_TRUE(limited);
  // The time itself: the session's zero limit has passed since it opened.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto r = run_sql(*limited, "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s) SELECT count(*) FROM s");
  EXPECT_EQ(error_of(r),
            "Stopped: the statement ran longer than allowed (5 minutes for yours, 1 minute for a team member's) "
            "(interrupted)");
}

TEST_F(Sqlite, StopEndsARunAndOnlyItsOwnEntryIsForgotten) {
  EXPECT_EQ(call("db_stop", {{"run", "none"}}), Json(false));
  auto running = start("db_exec", {{"team", "p"},
                                   {"conn", "c1"},
                                   {"run", "r1"},
                                   {"text",
                                    "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s) "
                                    "SELECT count(*) FROM s"}});
  ASSERT_TRUE(stop_when_running("r1"));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(error_of(running.get()), "Stopped, as you asked");
  EXPECT_EQ(call("db_stop", {{"run", "r1"}}), Json(false));  // the ended run is gone

  // A run removes only its own entry: an id still running takes no second registration, and a
  // forgetting by another registration leaves the entry.
  std::optional<uint64_t> first = register_run(*state, "r2");
  ASSERT_TRUE(first);
  EXPECT_FALSE(register_run(*state, "r2"));
  forget_run(*state, "r2", *first + 1);
  // The entry is still there: its stop waits for it to end, and answers true once it has.
  auto stopping = std::async(std::launch::async, [&] { return stop_statement(*state, "r2"); });
  eventually([&] { return marked_stopped("r2"); });
  forget_run(*state, "r2", *first);
  EXPECT_TRUE(stopping.get());
  EXPECT_FALSE(stop_statement(*state, "r2"));
}

// A second statement under the id of one still running is refused rather than taking its stop, so
// the first stays stoppable; the id is free again once the first has ended.
TEST_F(Sqlite, ARunIdStillRunningIsRefusedToASecondStatement) {
  const std::string endless = "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s) SELECT count(*) FROM s";
  auto running = start("db_exec", {{"team", "p"}, {"conn", "c1"}, {"run", "r1"}, {"text", endless}});
  eventually([&] { return registered("r1"); });
  ASSERT_TRUE(registered("r1"));
  EXPECT_EQ(error_of(call("db_exec", {{"team", "p"}, {"conn", "c1"}, {"run", "r1"}, {"text", "SELECT 1"}})),
            "A run with this id is still running: use a new id");
  ASSERT_TRUE(stop_when_running("r1"));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(error_of(running.get()), "Stopped, as you asked");
  auto again = call("db_exec", {{"team", "p"}, {"conn", "c1"}, {"run", "r1"}, {"text", "SELECT 1"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["rows"], Json::parse("[[1]]"));
}

TEST_F(Sqlite, PasswordsAreKeptOnlyUnderConnectionIds) {
  ASSERT_TRUE(facts_of(*state).secrets.set("member-token", "desk-own"));
  for (std::string bad : {"member-token", "openrouter-key", "notify-out", "a/b", "mcp-env:x", ""}) {
    EXPECT_FALSE(call("db_set_password", {{"conn", bad}, {"password", "x"}})) << bad;
    EXPECT_FALSE(call("db_has_password", {{"conn", bad}})) << bad;
  }
  EXPECT_EQ(facts_of(*state).secrets.get("member-token"), "desk-own");
  EXPECT_EQ(call("db_has_password", {{"conn", "c1"}}), Json(false));
  EXPECT_EQ(call("db_set_password", {{"conn", "c1"}, {"password", "pw"}}), Json(nullptr));
  EXPECT_EQ(call("db_has_password", {{"conn", "c1"}}), Json(true));
  EXPECT_EQ(find_db_conn(*state, "p", "name-c1")->password, "pw");  // by the id, even when named
  EXPECT_EQ(call("db_set_password", {{"conn", "c1"}, {"password", ""}}), Json(nullptr));
  EXPECT_EQ(call("db_has_password", {{"conn", "c1"}}), Json(false));
}

TEST_F(Sqlite, AJobThatThrowsAnswersItFailedPartwayAndOthersGoOn) {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  run_db_job(
      *state, [promise](Result<Json> r) { promise->set_value(std::move(r)); },
      [](std::stop_token) -> Result<Json> { throw std::runtime_error("driver blew up"); });
  EXPECT_EQ(error_of(future.get()), "The database command failed partway through");
  EXPECT_EQ(call("db_test", {{"team", "p"}, {"conn", "c1"}}), Json("Connected · 4 tables"));
}

}  // namespace
}  // namespace molvane::db::testing
