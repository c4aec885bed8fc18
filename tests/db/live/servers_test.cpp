// The connection commands against real PostgreSQL, MariaDB and Redis servers, started on loopback by
// tests/db/servers.sh for these tests (the ctest fixture db_servers).
#include <fmt/format.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "db/postgres/postgres.hpp"
#include "db/tools.hpp"
#include "db_fixture.hpp"
#include "runner/approvals.hpp"

namespace molvane::db::testing {
namespace {

// Drives the connection commands against live servers: capped results, stops, row edits, Redis
// keys, structure reads and a member's approvals. The ports come from a file of name=value lines,
// and SetUp turns them into the connections pg, my and rd. The PostgreSQL database is made anew
// for each test; the MariaDB one exists after make_mysql_database, which a test using "my" calls
// first. Tests of a stop start the statement in the background, wait until the server shows it
// running and then stop it by its run id. Memory tests compare the process's peak size before and
// after a large result.
std::map<std::string, std::string> server_ports() {
  std::map<std::string, std::string> out;
  // getenv gives null for an unset variable, and a stream must not be opened on a null pointer,
  // hence the fallback.
  const char* file = std::getenv("MOLVANE_DB_SERVERS");
  std::ifstream in(file ? file : "");
  // The first "=" splits the line, so a value may hold more of them: "A=b=c" gives A the value
  // "b=c". Lines without one are skipped, and a name given twice keeps its last value.
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

class Servers : public DbDesk {
 protected:
  void SetUp() override {
    DbDesk::SetUp();
    ports = server_ports();
    // Stops before the conversions below: operator[] would add an empty entry for a missing port,
    // and std::stoi throws on that.
    ASSERT_TRUE(ports.contains("PG_PORT")) << "the db_servers fixture did not run";
    auto pg = db_conn("pg", "postgres");
    pg.port = static_cast<uint16_t>(std::stoi(ports["PG_PORT"]));
    pg.database = database;
    auto my = db_conn("my", "mysql");
    my.port = static_cast<uint16_t>(std::stoi(ports["MY_PORT"]));
    my.user = "root";
    my.database = database;
    auto rd = db_conn("rd", "redis");
    rd.port = static_cast<uint16_t>(std::stoi(ports["REDIS_PORT"]));
    rd.database = std::to_string(redis_index());
    set_dbs({pg, my, rd});
    // Each test has a database of its own, so tests may run side by side.
    pg_admin("DROP DATABASE IF EXISTS " + database);
    // A call apart from the drop: several statements sent in one PQexec form one transaction, and
    // PostgreSQL refuses to create or drop a database inside one.
    pg_admin("CREATE DATABASE " + database);
  }

  // A name of this test's own, from the test's name.
  static std::string test_database() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string out = "t_";
    for (char c : name) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Lower case matches what PostgreSQL makes of the unquoted name in the admin statements. The
    // cut at 60 stays within its 63 bytes for a name, so two tests must differ within the first 58
    // characters of theirs.
    return out.substr(0, 60);
  }
  // Gives 1 to 15, the databases of a default Redis server other than 0: a hash of 31 leaves 1 and
  // becomes 2. Two tests can get the same index, so the Redis tests flush theirs before they count
  // or list.
  static int redis_index() { return static_cast<int>(std::hash<std::string>{}(test_database()) % 15) + 1; }

  // Goes straight through libpq to the "postgres" database, because a database cannot be dropped
  // from a connection to itself. A failed ASSERT here returns to SetUp, which goes on.
  void pg_admin(const std::string& sql) {
    std::string conninfo = "host=127.0.0.1 user=postgres dbname=postgres port=" + ports["PG_PORT"];
    PGconn* c = PQconnectdb(conninfo.c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
        << sql << ": " << PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
  }

  // Waits, within a generous bound, until the server runs a statement that `probe` counts.
  bool until_running(const std::string& conn, const std::string& probe) {
    // Counts arrive as text, so the first cell is compared with "0": [["0"]] means wait on,
    // [["1"]] means running. A probe that fails counts as not yet running.
    return eventually([&] {
      auto r = exec(conn, probe);
      return r && !(*r)["rows"].empty() && (*r)["rows"][0][0] != "0";
    });
  }

  // "my" names this test's database: it is made through a connection without one.
  void make_mysql_database() {
    auto bare = db_conn("bare", "mysql");
    bare.port = static_cast<uint16_t>(std::stoi(ports["MY_PORT"]));
    bare.user = "root";
    // The bare connection is added to a copy of the current list, so that set_dbs is given pg, my
    // and rd again along with it.
    auto dbs = facts_of(*state).config.lock()->teams.at(0).dbs;
    dbs.push_back(bare);
    set_dbs(dbs);
    // A failed ASSERT ends this helper alone. Tests that must not go on without the database wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(exec("bare", "CREATE DATABASE IF NOT EXISTS " + database)) << "create";
  }

  Result<Json> exec(const std::string& conn, const std::string& text) {
    return call("db_exec", {{"team", "p"}, {"conn", conn}, {"text", text}});
  }

  // Twenty rows of `cell` bytes through the page, a member's tool and a member's bound.
  void answer_within_the_bound(size_t cell, long growth_kib);

  std::map<std::string, std::string> ports;
  // Set while the fixture is constructed, which works because GoogleTest has named the current
  // test by then; SetUp relies on it for the connections.
  std::string database = test_database();
};

TEST_F(Servers, PostgresAnswersAtMost2000RowsThroughTheCursor) {
  // 5,000 rows are offered and 2,000 kept; "truncated" is what tells the page that more existed.
  auto many = exec("pg", "SELECT generate_series(1,5000)");
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ((*many)["rows"].size(), 2000u);
  EXPECT_EQ((*many)["truncated"], true);
  EXPECT_EQ((*many)["rows"][0], Json::parse(R"(["1"])"));
  // Exactly 2,000 rows are complete, so reaching the cap is not enough to report a cut. The
  // leading comment and the closing semicolon must not disturb the statement either.
  auto exact = exec("pg", "-- two thousand\nSELECT generate_series(1,2000) AS n;");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ((*exact)["truncated"], false);
  EXPECT_EQ((*exact)["columns"], Json::parse(R"(["n"])"));
  // Several statements take the simple query, whose last result is the answer.
  auto last = exec("pg", "SELECT 1 AS a; SELECT 2 AS b");
  ASSERT_TRUE(last) << last.error();
  // Comparing the whole text also fixes the order of the members and the null for "affected".
  EXPECT_EQ(dump_compact(*last), R"({"columns":["b"],"rows":[["2"]],"affected":null,"truncated":false})");
  // libpq's own message has two spaces after "ERROR:" and goes on with the line and position; the
  // answer is brought down to one tidy line.
  EXPECT_EQ(error_of(exec("pg", "SELEC 1")), "ERROR: syntax error at or near \"SELEC\"");
}

TEST_F(Servers, APostgresResultPastTheCapIsNeverHeldWhole) {
  // The ";" keeps the text off the cursor: the rows come back through the plain query.
  const std::string text = "SELECT repeat('x', 1000) || ';' FROM generate_series(1, 200000)";
  // ru_maxrss is the highest resident size reached so far, in KiB on Linux, and it never falls.
  // The difference of two readings thus shows a short peak too, even if the memory was freed
  // before the second reading.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  // Both settings are tried, as a guarded run must not collect the whole result either. Each pass
  // sends 200,000 rows of about 1,000 bytes.
  for (auto guard : {ReadGuard::on, ReadGuard::off}) {
    auto r = run_statement(*state, "p", "pg", {.text = text, .guard = guard}, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["rows"].size(), 2000u);
    EXPECT_EQ((*r)["truncated"], true);
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // 200 MB of rows went by; the process grew by far less.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";
}

TEST_F(Servers, AReadOnlyPostgresRunCannotLeaveItsTransaction) {
  ASSERT_TRUE(exec("pg", "CREATE TABLE t(x int)"));
  ASSERT_TRUE(exec("pg", "INSERT INTO t VALUES (1), (2)"));
  // A COMMIT would end the read-only transaction, and the DELETE after it would run with full
  // rights. The three texts try it behind a read, not at all and as the first statement.
  for (std::string text : {"SELECT 1; COMMIT; DELETE FROM t", "DELETE FROM t", "COMMIT; DELETE FROM t"}) {
    auto r = run_statement(*state, "p", "pg", {.text = text, .guard = ReadGuard::on, .limit_secs = 60}, {});
    EXPECT_FALSE(r) << text;
  }
  // The error alone would not prove enough, since a statement can take effect before a later one
  // fails; the two rows must still be there.
  auto count = exec("pg", "SELECT count(*) FROM t");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ((*count)["rows"], Json::parse(R"([["2"]])"));
  // The guard must still let an ordinary read through, otherwise refusing everything would pass
  // the checks above.
  auto read = run_statement(*state, "p", "pg", {.text = "SELECT x FROM t ORDER BY x", .guard = ReadGuard::on}, {});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["rows"], Json::parse(R"([["1"],["2"]])"));
}

TEST_F(Servers, PostgresTablesPagesAndTheTimeLimit) {
  ASSERT_TRUE(exec("pg", "CREATE TABLE items(id int PRIMARY KEY, label text)"));
  ASSERT_TRUE(exec("pg", "CREATE SCHEMA sales"));
  ASSERT_TRUE(exec("pg", "CREATE TABLE sales.orders(n int)"));
  ASSERT_TRUE(exec("pg", "INSERT INTO sales.orders VALUES (5), (6)"));
  // Tables are counted across schemas: items in public and orders in sales make 2.
  EXPECT_EQ(call("db_test", {{"team", "p"}, {"conn", "pg"}}), Json("Connected · 2 tables"));
  auto objects = call("db_objects", {{"team", "p"}, {"conn", "pg"}});
  ASSERT_TRUE(objects) << objects.error();
  // A table in public keeps its bare name, while one in another schema carries the schema in
  // front. That full name is what the later calls pass back as "table".
  EXPECT_EQ(*objects, Json::parse(R"([{"name":"items","kind":"table"},{"name":"sales.orders","kind":"table"}])"));
  // Counted apart; the page carries the count kept.
  EXPECT_EQ(call("db_count", {{"team", "p"}, {"conn", "pg"}, {"table", "sales.orders"}, {"filter", ""}}), Json(2));
  auto page = call("db_table", {{"team", "p"},
                                {"conn", "pg"},
                                {"table", "sales.orders"},
                                {"offset", 0},
                                {"limit", 10},
                                {"order", "n"},
                                {"desc", true},
                                {"filter", ""}});
  ASSERT_TRUE(page) << page.error();
  // The total of 2 belongs to the same table and the same empty filter as the count just taken.
  // Without a primary key the page is not editable.
  EXPECT_EQ(
      dump_compact(*page),
      R"({"columns":[{"name":"n","type":"integer","pk":false}],"rows":[["6"],["5"]],"total":2,"editable":false,"offset":0,"limit":10})");
  auto keyed = call("db_table", {{"team", "p"},
                                 {"conn", "pg"},
                                 {"table", "items"},
                                 {"offset", 0},
                                 {"limit", 10},
                                 {"order", ""},
                                 {"desc", false},
                                 {"filter", ""}});
  ASSERT_TRUE(keyed) << keyed.error();
  // The primary key alone decides here: items has no rows and is still editable.
  EXPECT_EQ((*keyed)["editable"], true);
  // One second is set against a sleep of five. The answer names the usual limits in fixed words,
  // not the second used here, and adds the server's own message.
  auto slow = run_statement(*state, "p", "pg", {.text = "SELECT pg_sleep(5)", .limit_secs = 1}, {});
  EXPECT_EQ(error_of(slow),
            "Stopped: the statement ran longer than allowed (5 minutes for yours, 1 minute for a team member's) "
            "(ERROR: canceling statement due to statement timeout)");
}

TEST_F(Servers, APostgresStatementWithANulIsRefusedRatherThanCut) {
  ASSERT_TRUE(exec("pg", "CREATE TABLE many(n int)"));
  ASSERT_TRUE(exec("pg", "INSERT INTO many SELECT generate_series(1, 3)"));
  using namespace std::string_literals;
  // Cut at the NUL, the filter would drop the page's LIMIT and the exec its second statement.
  auto page = call("db_table", {{"team", "p"},
                                {"conn", "pg"},
                                {"table", "many"},
                                {"offset", 0},
                                {"limit", 1},
                                {"order", ""},
                                {"desc", false},
                                {"filter", "true\0"s}});
  // The s suffix keeps the NUL and what follows it in the string; a plain literal would end there
  // before the command ever saw it.
  EXPECT_EQ(error_of(page), "The statement holds a NUL character");
  EXPECT_EQ(error_of(exec("pg", "SELECT 1\0; DELETE FROM many"s)), "The statement holds a NUL character");
  // Cut at the NUL, this would delete the row with n = 1, although the full condition matches
  // nothing. The count of 3 below shows that no part of it ran.
  EXPECT_EQ(error_of(exec("pg", "DELETE FROM many WHERE n = 1\0 AND false"s)), "The statement holds a NUL character");
  auto count = exec("pg", "SELECT count(*) FROM many");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ((*count)["rows"], Json::parse(R"([["3"]])"));
}

TEST_F(Servers, StoppingALongPostgresStatement) {
  // The cancel key for a TLS cancel is read from libpq's own cancel object: its pid must match.
  auto target = find_db_conn(*state, "p", "pg");
  ASSERT_TRUE(target);
  // A session opened directly, not through a command, so that its cancel data can be compared with
  // what libpq reports for the same connection.
  auto session = sql_connect(target->conn, target->password, target->folder, ReadGuard::on, 60);
  ASSERT_TRUE(session) << session.error();
  const PgCancel* cancel = pg_cancel_of(*session);
  ASSERT_NE(cancel, nullptr);
  EXPECT_TRUE(cancel->known);
  EXPECT_EQ(cancel->pid, PQbackendPID(session->pg));
  // Stopping a run that does not exist answers false and is not an error.
  EXPECT_EQ(call("db_stop", {{"run", "none"}}), Json(false));
  // A single SELECT is read through a cursor, so the server lists a FETCH on molvane_rows as the
  // active query and not the pg_sleep text. The wait below has to look for that.
  auto running = start("db_exec", {{"team", "p"}, {"conn", "pg"}, {"run", "r1"}, {"text", "SELECT pg_sleep(30)"}});
  // Stopped while the server runs it, so that the cancel request is what ends it.
  ASSERT_TRUE(until_running("pg",
                            "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                            "'FETCH FORWARD%molvane_rows'"));
  ASSERT_TRUE(stop_when_running("r1"));
  // The bound of 20 seconds lies below the sleep of 30, so a ready answer cannot come from the
  // sleep running out.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(error_of(running.get()), "Stopped, as you asked");
}

// A count of a table that takes long (here a filter that sleeps) stops by its run id as a statement
// does: PostgreSQL by its cancel, MariaDB by KILL QUERY, well within the stop's bound.
TEST_F(Servers, ALongCountStopsByItsRunId) {
  ASSERT_NO_FATAL_FAILURE(make_mysql_database());
  ASSERT_TRUE(exec("pg", "CREATE TABLE big(n int)"));
  ASSERT_TRUE(exec("pg", "INSERT INTO big VALUES (1)"));
  ASSERT_TRUE(exec("my", "CREATE TABLE big(n int)"));
  // One row is needed and enough: MariaDB evaluates SLEEP(30) for each row it filters, so an empty
  // table would answer at once.
  ASSERT_TRUE(exec("my", "INSERT INTO big VALUES (1)"));
  struct Case {
    const char* conn;
    const char* filter;
    const char* probe;
  };
  // Each probe holds the very text it searches for, so it leaves out its own session. Otherwise it
  // would count itself and report the run before it had begun.
  const Case cases[] = {
      {"pg", "(SELECT true FROM pg_sleep(30))",
       "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() AND (query LIKE "
       "'%pg_sleep(30)%' OR query LIKE 'FETCH FORWARD%molvane_rows')"},
      {"my", "SLEEP(30) = 0",
       "SELECT COUNT(*) FROM information_schema.processlist WHERE id <> CONNECTION_ID() AND info LIKE '%SLEEP(30)%'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    const std::string run = std::string("count-") + c.conn;
    auto counting =
        start("db_count", {{"team", "p"}, {"conn", c.conn}, {"table", "big"}, {"filter", c.filter}, {"run", run}});
    ASSERT_TRUE(until_running(c.conn, c.probe));
    // The clock starts once the count is seen running, so the three seconds measure the stop and
    // not the start of the statement.
    auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop_when_running(run));
    ASSERT_EQ(counting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_EQ(error_of(counting.get()), "Stopped, as you asked");
  }
}

// A frozen backend never acts on a cancel: the stop ends the run's own connection after its grace.
TEST_F(Servers, StoppingARunWhoseBackendIsFrozen) {
  // The connection must be the part that gives way here: a process halted by SIGSTOP handles no
  // signal, and that includes the one a cancel request leads to.
  auto running = start("db_exec", {{"team", "p"}, {"conn", "pg"}, {"run", "f1"}, {"text", "SELECT pg_sleep(30)"}});
  std::string probe =
      "SELECT pid FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() AND query LIKE "
      "'FETCH FORWARD%molvane_rows'";
  // The same probe serves twice, wrapped in a count to wait for the run and then bare to get its
  // process id.
  ASSERT_TRUE(until_running("pg", "SELECT count(*) FROM (" + probe + ") a"));
  auto pid = exec("pg", probe);
  ASSERT_TRUE(pid && !(*pid)["rows"].empty()) << error_of(pid);
  pid_t backend = std::stoi((*pid)["rows"][0][0].get<std::string>());
  // Works because the server runs on this machine under a user that this process may signal;
  // otherwise the test ends here.
  ASSERT_EQ(::kill(backend, SIGSTOP), 0);
  // The destructor wakes the backend on every way out of the test, also when an ASSERT returns
  // early. Left halted, it would linger on the server and hold up its shutdown.
  struct Thaw {
    pid_t pid;
    ~Thaw() { ::kill(pid, SIGCONT); }
  } thaw{backend};
  auto before = std::chrono::steady_clock::now();
  // Started in the background, so that a stop which hangs shows up as a missed deadline.
  auto stop = start("db_stop", {{"run", "f1"}});
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(stop.get(), Result<Json>(Json(true)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  // One second is enough because the stop has already answered: by then the run's own connection
  // must be gone.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(error_of(running.get()), "Stopped, as you asked");
}

TEST_F(Servers, MariadbSessionsAreLimitedAndStoppable) {
  ASSERT_NO_FATAL_FAILURE(make_mysql_database());
  ASSERT_TRUE(exec("my", "CREATE TABLE t(id int PRIMARY KEY, b varbinary(4))"));
  // FFFE is not valid UTF-8 and 'ok' is. The same column therefore shows one cell as its size and
  // the other as text, so the choice is made by cell and not by column type.
  ASSERT_TRUE(exec("my", "INSERT INTO t VALUES (1, x'FFFE'), (2, 'ok')"));
  EXPECT_EQ(call("db_test", {{"team", "p"}, {"conn", "my"}}), Json("Connected · 1 table"));
  auto rows = exec("my", "SELECT id, b FROM t ORDER BY id");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)["rows"], Json::parse(R"([["1","<binary 2 bytes>"],["2","ok"]])"));
  // Multi-statements are never on; a read-only session refuses writes.
  EXPECT_FALSE(exec("my", "SELECT 1; DELETE FROM t"));
  EXPECT_FALSE(run_statement(*state, "p", "my", {.text = "DELETE FROM t", .guard = ReadGuard::on}, {}));
  auto count = exec("my", "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ((*count)["rows"], Json::parse(R"([["2"]])"));
  // The probe below compares the whole text with "=", and its own text is longer, so it needs no
  // exclusion of its own session.
  auto running = start("db_exec", {{"team", "p"}, {"conn", "my"}, {"run", "m1"}, {"text", "SELECT SLEEP(30)"}});
  ASSERT_TRUE(
      until_running("my", "SELECT COUNT(*) FROM information_schema.processlist WHERE info = 'SELECT SLEEP(30)'"));
  ASSERT_TRUE(stop_when_running("m1"));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto stopped = running.get();
  // A killed SLEEP ends at once: MySQL answers it with the row 1, MariaDB with an error.
  if (stopped)
    EXPECT_EQ((*stopped)["rows"], Json::parse(R"([["1"]])"));
  else
    EXPECT_EQ(stopped.error(), "Stopped, as you asked");
}

TEST_F(Servers, AMariadbResultPastTheCapIsNeverHeldWhole) {
  ASSERT_NO_FATAL_FAILURE(make_mysql_database());
  // A procedure's SELECT is not held to the session's select limit.
  ASSERT_TRUE(exec("my",
                   "CREATE PROCEDURE many() WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < "
                   "450) SELECT REPEAT('x', 1000) FROM s a, s b"));
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  // The recursion counts to 450 and the join of s with itself gives 450 * 450 = 202,500 rows of
  // 1,000 bytes, far more than the 64 MiB allowed for growth.
  auto r = exec("my", "CALL many()");
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["rows"].size(), 2000u);
  EXPECT_EQ((*r)["truncated"], true);
  // 200 MB of rows went by; the process grew by far less.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";
}

TEST_F(Servers, RedisThroughTheConnectionCommands) {
  // Clears this test's index alone; keys left there by another test would spoil the count of 42.
  ASSERT_TRUE(exec("rd", "FLUSHDB"));
  for (int i = 0; i < 42; ++i) ASSERT_TRUE(exec("rd", "SET key" + std::to_string(i) + " v"));
  EXPECT_EQ(call("db_test", {{"team", "p"}, {"conn", "rd"}}), Json("Connected (PONG) · 42 keys"));
  // Redis has no tables to list, so the call is refused by the kind of the connection.
  EXPECT_EQ(error_of(call("db_objects", {{"team", "p"}, {"conn", "rd"}})),
            "Database type redis is not supported in the table view");
  // Both kinds of quotes keep a space inside one argument, and the stored value has none of them:
  // 'c d' comes back as c d.
  ASSERT_TRUE(exec("rd", R"(SET "a b" 'c d')"));
  EXPECT_EQ(exec("rd", R"(GET "a b")"), Json::parse(R"({"reply":"c d"})"));
  EXPECT_EQ(call("db_stop", {{"run", "none"}}), Json(false));
}

TEST_F(Servers, RowEditsOnPostgresAndMariadb) {
  make_mysql_database();
  for (std::string conn : {"pg", "my"}) {
    ASSERT_TRUE(exec(conn, "CREATE TABLE t(id int PRIMARY KEY, g int, v text)")) << conn;
    ASSERT_TRUE(exec(conn, "INSERT INTO t VALUES (1, 1, 'a'), (2, 1, 'b'), (3, 1, 'c')")) << conn;
    auto update = [&](Json key, Json value) {
      return call("db_update_cell",
                  {{"team", "p"}, {"conn", conn}, {"table", "t"}, {"key", key}, {"column", "v"}, {"value", value}});
    };
    // Parameters are bound, never spliced: the text is stored as it is.
    const std::string hostile = "x'); DROP TABLE t; --";
    // The same edit is made twice because MySQL by default reports rows really changed. The second
    // write would then count 0 and be refused as a lost row, so matched rows have to be counted.
    EXPECT_EQ(update({{"id", 1}}, hostile), Json(1)) << conn;
    // The current value written again still counts as the one row it matched.
    EXPECT_EQ(update({{"id", 1}}, hostile), Json(1)) << conn;
    // All three rows have g = 1, so the update reaches three and must be undone as a whole.
    EXPECT_EQ(error_of(update({{"g", 1}}, "all")),
              "3 rows were changed (expected 1). The data may have changed in the meantime; reload and try again.")
        << conn;
    // Row 1 holds the text letter for letter, b and c survived the refused update, and the table
    // still exists.
    EXPECT_EQ(exec(conn, "SELECT v FROM t ORDER BY id")->at("rows"), Json::array({{hostile}, {"b"}, {"c"}})) << conn;
    EXPECT_EQ(call("db_delete_row", {{"team", "p"}, {"conn", conn}, {"table", "t"}, {"key", {{"g", 1}}}}), Json(3))
        << conn;
  }
}

TEST_F(Servers, RedisKeyPagesAndValues) {
  ASSERT_TRUE(exec("rd", "FLUSHDB"));
  // Six MSETs of 100 keys make m:0 to m:599, more than the 500 a page may hold, so the upper bound
  // is really put to the test.
  for (int i = 0; i < 600; i += 100) {
    std::string mset = "MSET";
    for (int j = i; j < i + 100; ++j) mset += " m:" + std::to_string(j) + " v";
    ASSERT_TRUE(exec("rd", mset));
  }
  ASSERT_TRUE(exec("rd", "SET other v"));
  // COUNT is only a hint: a real server's page holds what its steps found, never more than 500.
  auto page = call("db_redis_keys", {{"team", "p"}, {"conn", "rd"}, {"pattern", "  m:*  "}, {"cursor", 0}});
  ASSERT_TRUE(page) << page.error();
  size_t seen = (*page)["keys"].size();
  EXPECT_LE(seen, 500u);
  std::vector<std::string> names;
  for (const auto& k : (*page)["keys"]) names.push_back(k["key"]);
  // SCAN gives keys in no useful order, so the page has to sort them itself.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // A scan step may find nothing, hence the check for an empty page before its first key is read.
  if (!names.empty()) EXPECT_EQ((*page)["keys"][0]["type"], "string");
  EXPECT_EQ(error_of(call("db_redis_get", {{"team", "p"}, {"conn", "rd"}, {"key", "gone"}})),
            "This key no longer exists");

  ASSERT_TRUE(exec("rd", "RPUSH l a b"));
  ASSERT_TRUE(exec("rd", "HSET h f1 x f2 y"));
  ASSERT_TRUE(exec("rd", "ZADD z 1 a 2.5 b"));
  ASSERT_TRUE(exec("rd", "SET e v EX 1000"));
  auto get = [&](std::string key) { return call("db_redis_get", {{"team", "p"}, {"conn", "rd"}, {"key", key}}); };
  EXPECT_EQ(get("l")->at("value"), Json::parse(R"(["a","b"])"));
  // A hash comes as a list of pairs, field first, and not as an object.
  EXPECT_EQ(get("h")->at("value"), Json::parse(R"([["f1","x"],["f2","y"]])"));
  EXPECT_EQ(get("z")->at("type"), "zset");
  EXPECT_EQ(get("z")->at("value").size(), 2u);
  // Redis answers -1 for a key that has no expiry.
  EXPECT_EQ(get("other")->at("ttl"), -1);

  auto edit = [&](std::string action, std::string key, std::string field, std::string value) {
    return call("db_redis_edit",
                {{"team", "p"}, {"conn", "rd"}, {"action", action}, {"key", key}, {"field", field}, {"value", value}});
  };
  // The action is matched exactly, so the Redis spelling "SET" is unknown where "set" is accepted.
  EXPECT_EQ(error_of(edit("SET", "e", "", "w")), "unknown action");
  // A plain SET in Redis drops the key's expiry. The edit has to carry over the 1,000 seconds
  // given above, or the ttl checked below would be -1.
  EXPECT_EQ(edit("set", "e", "", "w"), Json(nullptr));
  auto kept = get("e");
  EXPECT_EQ(kept->at("value"), "w");
  EXPECT_GT(kept->at("ttl").get<int64_t>(), 0);  // the expiry stays
  EXPECT_EQ(edit("hset", "h", "f3", "z"), Json(nullptr));
  EXPECT_EQ(get("h")->at("value").size(), 3u);
  EXPECT_NE(error_of(edit("hset", "e", "f", "z")), "<ok>");  // a string is not a hash
  // Deleting a key that is not there succeeds, since the wanted state is already reached.
  EXPECT_EQ(edit("del", "missing", "", ""), Json(nullptr));
  EXPECT_EQ(edit("del", "e", "", ""), Json(nullptr));
  EXPECT_EQ(error_of(get("e")), "This key no longer exists");
}

// What a read-only transaction does not stop: ending another session, writing and reading the
// server's files. A member's read that calls it is refused at "read" and waits for the owner at "ask".
TEST_F(Servers, AMembersReadCannotActOutsideItsTransaction) {
  ASSERT_NO_FATAL_FAILURE(make_mysql_database());
  std::string conninfo = "host=127.0.0.1 user=postgres dbname=" + database + " port=" + ports["PG_PORT"];
  // A second session that one of the statements names as its target. If that statement ever ran,
  // the query on this connection further down would fail.
  PGconn* victim = PQconnectdb(conninfo.c_str());
  ASSERT_EQ(PQstatus(victim), CONNECTION_OK) << PQerrorMessage(victim);
  // Gives lo_export a real object to write. Without it the export would fail by itself, and the
  // missing file would prove nothing about the refusal.
  PGresult* made = PQexec(victim, "SELECT lo_from_bytea(4242, 'kept inside')");
  ASSERT_EQ(PQresultStatus(made), PGRES_TUPLES_OK) << PQresultErrorMessage(made);
  PQclear(made);
  const std::string exported = ports["DB_DIR"] + "/pg/exported";
  // MariaDB reads only a file every user may read.
  const fs::path host_file = dir / "on-the-host.txt";
  ASSERT_TRUE(write_file_atomic(host_file, "kept on the host"));
  // LOAD_FILE gives NULL for a file it cannot read, which would fail the last check of this test.
  // The server's user needs to pass through the directory as well as read the file.
  fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(host_file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  struct Case {
    std::string conn, text;
  };
  // The order matters: the first two statements do harm and stay denied, while the last two merely
  // read and are allowed at the end by their index.
  const std::vector<Case> cases = {
      {"pg", fmt::format("SELECT pg_terminate_backend({})", PQbackendPID(victim))},
      {"pg", fmt::format("SELECT lo_export(4242, '{}')", exported)},
      {"pg", "SELECT pg_catalog.pg_read_file('PG_VERSION')"},
      {"my", fmt::format("SELECT LOAD_FILE('{}')", host_file.string())},
  };
  // Sets the members' access on all connections at once, by changing a copy of the list and
  // handing it back.
  auto open_as = [&](std::string ai) {
    auto dbs = facts_of(*state).config.lock()->teams.at(0).dbs;
    for (auto& d : dbs) d.ai = ai;
    set_dbs(dbs);
  };
  // Takes the path of a member's tool call, where the access level applies, and not the page's
  // db_exec.
  auto member = [&](const Case& c) { return db_tool_check(*state, "p", "dev", c.conn, c.text); };
  open_as("read");
  for (const Case& c : cases) EXPECT_EQ(error_of(member(c)), "This database is open for reading only.") << c.text;
  open_as("ask");
  for (const Case& c : cases) {
    // The call does not return until the owner decides, so it runs on a thread of its own while
    // this one waits for the request to appear in the list.
    auto asked = std::async(std::launch::async, [&] { return member(c); });
    Json pending =
        eventually_value([&] { return runner::list_approvals(*state); }, [](const Json& p) { return !p.empty(); });
    // Exactly one request may be pending, so the one decided in the round before must have left
    // the list.
    ASSERT_EQ(pending.size(), 1u) << c.text;
    // The owner has to see the statement exactly as it would run.
    EXPECT_EQ(pending[0]["args"]["command"], c.text);
    runner::decide_approval(*state, pending[0]["id"].get<std::string>(), "deny", "");
    EXPECT_EQ(error_of(asked.get()), "The owner did not allow it") << c.text;
  }
  // Nothing ran: the other session lives and no file was written.
  PGresult* alive = PQexec(victim, "SELECT 1");
  EXPECT_EQ(PQresultStatus(alive), PGRES_TUPLES_OK) << PQresultErrorMessage(alive);
  PQclear(alive);
  PQfinish(victim);
  EXPECT_FALSE(fs::exists(exported));
  // What the owner allows runs: the servers do read their files for such a call.
  for (const Case& c : {cases[2], cases[3]}) {
    auto asked = std::async(std::launch::async, [&] { return member(c); });
    Json pending =
        eventually_value([&] { return runner::list_approvals(*state); }, [](const Json& p) { return !p.empty(); });
    ASSERT_EQ(pending.size(), 1u) << c.text;
    runner::decide_approval(*state, pending[0]["id"].get<std::string>(), "allow", "");
    auto answer = asked.get();
    ASSERT_TRUE(answer) << answer.error();
    // A string in the first cell means that the server really read its file; a NULL would arrive
    // as a JSON null.
    EXPECT_TRUE(Json::parse(*answer)["rows"][0][0].is_string()) << *answer;
  }
}

// A hostile server may quote the password back in any error; the masking covers them all, not only
// the connection's own.
TEST_F(Servers, ThePasswordIsMaskedInEveryError) {
  ASSERT_NO_FATAL_FAILURE(make_mysql_database());
  const std::string password = "p@ss w/rd";
  // Stores the same password for both connections, so that a run on either has something to mask.
  for (const char* conn : {"pg", "my"}) ASSERT_TRUE(facts_of(*state).secrets.set(conn, password));
  // The second form is the first with "@", the space and "/" percent-encoded, as it would stand in
  // a connection address. Used as a table name, either one is quoted back in the server's error.
  for (const char* name : {"p@ss w/rd", "p%40ss%20w%2Frd"}) {
    auto pg = exec("pg", fmt::format("SELECT * FROM \"{}\"", name));
    EXPECT_EQ(error_of(pg), "ERROR: relation \"***\" does not exist") << name;
    auto my = exec("my", fmt::format("SELECT * FROM `{}`", name));
    // MySQL puts the database in front of the table name; that part stays readable and the
    // password alone is replaced.
    EXPECT_EQ(error_of(my), fmt::format("Table '{}.***' doesn't exist", database)) << name;
  }
}

// Huge cells are cut as they are read and the answer stops at its bytes: twenty rows of `cell`
// bytes answer within the bound, for the page and for a member, while the desk grows by less than
// `growth_kib`.
void Servers::answer_within_the_bound(size_t cell, long growth_kib) {
  ASSERT_NO_FATAL_FAILURE(make_mysql_database());
  const std::string pg_text = fmt::format("SELECT n, repeat('x', {}) FROM generate_series(1, 20) AS n", cell);
  const std::string my_text = fmt::format("SELECT seq, REPEAT('x', {}) FROM seq_1_to_20", cell);
  // The mark at the end of a cut cell tells its full size, not the size that was kept.
  const std::string marker = fmt::format("… ({} bytes)", cell);
  auto dbs = facts_of(*state).config.lock()->teams.at(0).dbs;
  // With "read" a member's query runs at once; with "ask" the tool call below would wait for an
  // owner who never answers.
  for (auto& d : dbs) d.ai = "read";
  set_dbs(dbs);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (const auto& [conn, text] : {std::pair{"pg", pg_text}, std::pair{"my", my_text}}) {
    auto page = exec(conn, text);
    ASSERT_TRUE(page) << conn << ": " << page.error();
    // For the page all twenty rows arrive, each with its cell cut to the page's limit. "cut" stays
    // absent, because it speaks of missing rows and not of shortened cells.
    ASSERT_EQ((*page)["rows"].size(), 20u) << conn;
    for (const Json& row : (*page)["rows"]) EXPECT_EQ(row[1], std::string(page_bound.cell_bytes, 'x') + marker);
    EXPECT_FALSE(page->contains("cut")) << conn;
    // A member's read: the tool's answer, and the rows it was made from.
    auto read = db_tool_check(*state, "p", "dev", conn, text);
    ASSERT_TRUE(read) << conn << ": " << read.error();
    // The limit counts characters, and one character takes up to four bytes in UTF-8; the 8 is a
    // little room on top.
    EXPECT_LE(read->size(), tool_result_chars * 4 + 8) << conn;
    auto rows = run_statement(*state, "p", conn, {.text = text, .guard = ReadGuard::on, .bound = member_bound}, {});
    ASSERT_TRUE(rows) << conn << ": " << rows.error();
    // Under the member's bound the total size ends the answer, so rows are missing and "cut" says
    // so.
    EXPECT_EQ((*rows)["cut"], true) << conn;
    EXPECT_LT((*rows)["rows"].size(), 20u) << conn;
    // The extra 1,024 bytes leave room for what surrounds the rows, such as the column names and
    // flags.
    EXPECT_LE(dump_compact(*rows).size(), member_bound.answer_bytes + 1024) << conn;
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, growth_kib) << "KiB";
}

// 160 MB go by; unbounded, the rows alone would be held twice over.
TEST_F(Servers, HugeCellsAnswerWithinTheBound) { answer_within_the_bound(8'000'000, 100 * 1024); }

// The full size, a gigabyte each way (slow: run with --gtest_also_run_disabled_tests).
TEST_F(Servers, DISABLED_AGigabyteOfCellsAnswersWithinTheBound) { answer_within_the_bound(50'000'000, 300 * 1024); }

TEST_F(Servers, HostsThatAreNotHostsAreRefused) {
  // Put into a connection address as they are, these would change its meaning: a path with an
  // option of its own, a user name before the host, a space, and brackets around something that is
  // no IPv6 address.
  for (std::string host : {"x/?tls=false&y=", "a@b", "h o", "[zz]"}) {
    auto bad = db_conn("bad", "postgres");
    bad.host = host;
    set_dbs({bad});
    // The message is about the host itself and not a failed connection, so the name is judged
    // before it is used.
    EXPECT_EQ(error_of(call("db_test", {{"team", "p"}, {"conn", "bad"}})), "Invalid database host") << host;
  }
}

TEST_F(Servers, AMariadbStructurePastTwoThousandCatalogueRowsIsReadWhole) {
  make_mysql_database();
  // 120 tables with an id and c1 to c19 make 120 * 20 = 2,400 column rows in the catalogue, 400
  // more than a statement's answer holds.
  for (int t = 0; t < 120; ++t) {
    std::string sql = fmt::format("CREATE TABLE t{:03}(id INT PRIMARY KEY", t);
    for (int c = 1; c < 20; ++c) sql += fmt::format(", c{} INT", c);
    ASSERT_TRUE(exec("my", sql + ")")) << t;
  }
  auto answer = call("db_schema", {{"team", "p"}, {"conn", "my"}});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ((*answer)["tables"].size(), 120u);
  // A structure read under the row cap would lack columns in some tables, so all of them are
  // checked, not just their number.
  for (const Json& table : (*answer)["tables"]) {
    EXPECT_EQ(table["columns"].size(), 20u) << table["name"];
    EXPECT_EQ(table["indexes"], Json::parse(R"([{"name":"PRIMARY","columns":["id"],"unique":true,"primary":true}])"))
        << table["name"];
  }
  // The tables have no relations and each has its primary key, so there is nothing to warn about.
  EXPECT_EQ((*answer)["checks"], Json::array());
  EXPECT_EQ((*answer)["more"], false);
}

TEST_F(Servers, AMariadbSequenceIsNoTable) {
  ASSERT_NO_FATAL_FAILURE(make_mysql_database());
  ASSERT_TRUE(exec("my", "CREATE TABLE t(id INT PRIMARY KEY)"));
  // MariaDB keeps a sequence much like a table and lists it among them. It must be left out of the
  // object list, the count in the connection test and the structure alike.
  ASSERT_TRUE(exec("my", "CREATE SEQUENCE s"));
  EXPECT_EQ(call("db_objects", {{"team", "p"}, {"conn", "my"}}), Json::parse(R"([{"name":"t","kind":"table"}])"));
  EXPECT_EQ(call("db_test", {{"team", "p"}, {"conn", "my"}}), Json("Connected · 1 table"));
  auto answer = call("db_schema", {{"team", "p"}, {"conn", "my"}});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ((*answer)["tables"].size(), 1u);
  EXPECT_EQ((*answer)["checks"], Json::array());
}

TEST_F(Servers, APostgresStructureNamesSchemasAndKeysAcrossThem) {
  // Two schemas are needed to show both spellings. PostgreSQL makes no index for a foreign key by
  // itself, so customer_id has none, which is what the expected warning reports.
  ASSERT_TRUE(exec("pg",
                   "CREATE SCHEMA sales; CREATE TABLE customers(id int PRIMARY KEY, name text DEFAULT 'x');"
                   "CREATE TABLE sales.orders(id int PRIMARY KEY, customer_id int REFERENCES public.customers(id),"
                   " note text NOT NULL); CREATE INDEX orders_lower ON sales.orders(lower(note), id)"));
  auto answer = call("db_schema", {{"team", "p"}, {"conn", "pg"}});
  ASSERT_TRUE(answer) << answer.error();
  // Both sides are dumped the same way, so the layout of the literal does not matter while the
  // order of tables, columns and indexes does. lower(note) is no plain column and therefore
  // appears as "(expr)".
  EXPECT_EQ(dump_compact(*answer), dump_compact(Json::parse(R"j({"tables":[
    {"name":"customers","kind":"table","columns":[
      {"name":"id","type":"integer","pk":true,"nullable":false,"default":null},
      {"name":"name","type":"text","pk":false,"nullable":true,"default":"'x'::text"}],
     "relations":[],
     "indexes":[{"name":"customers_pkey","columns":["id"],"unique":true,"primary":true}]},
    {"name":"sales.orders","kind":"table","columns":[
      {"name":"id","type":"integer","pk":true,"nullable":false,"default":null},
      {"name":"customer_id","type":"integer","pk":false,"nullable":true,"default":null},
      {"name":"note","type":"text","pk":false,"nullable":false,"default":null}],
     "relations":[{"name":"orders_customer_id_fkey","columns":["customer_id"],"table":"customers","to":["id"]}],
     "indexes":[{"name":"orders_pkey","columns":["id"],"unique":true,"primary":true},
                {"name":"orders_lower","columns":["(expr)","id"],"unique":false,"primary":false}]}],
   "checks":[{"level":"warn","table":"sales.orders","text":"sales.orders.customer_id points at customers but has no index: lookups along this relation, and deleting rows of customers, slow down as the data grows"}],
   "more":false})j")));
}

}  // namespace
}  // namespace molvane::db::testing
