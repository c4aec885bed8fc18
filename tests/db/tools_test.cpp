// The members' database tools on an SQLite file: the list, reads at once, changes refused or put to
// the owner through the approvals, and a settings change during the wait.
#include <sqlite3.h>

#include <functional>

#include "core/text.hpp"
#include "db/tools.hpp"
#include "db_fixture.hpp"
#include "runner/approvals.hpp"

namespace molvane::db::testing {
namespace {

// Calls the members' database functions directly on the test's state, with a two-row SQLite file
// as the data and the test itself playing the owner. A case sets the access level with open_as and
// then sends statements through query. A change at "ask" blocks inside query, so such cases run it
// on a second thread while the test thread reads the pending approval and decides it. The row
// count read afterwards shows whether the statement really ran, whatever the answer said.
class MemberTools : public DbDesk {
 protected:
  void SetUp() override {
    DbDesk::SetUp();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((project / "app.db").c_str(), &db), SQLITE_OK);
    // The two rows get the ids 1 and 2. Later counts build on this: "[[2]]" means nothing was
    // deleted, "[[1]]" that one delete ran.
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t(v) VALUES ('a'), ('b');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // The level applies to the SQLite connection only; the Redis one stays at "read". Calling this
  // again while a statement waits is how a case changes the settings under it.
  void open_as(std::string ai) {
    auto c = db_conn("c1", "sqlite");
    c.path = "app.db";
    c.ai = std::move(ai);
    auto r = db_conn("r1", "redis");
    r.ai = "read";
    r.port = 1;  // nothing listens: the hint needs no server
    set_dbs({c, r});
  }
  // Blocks until the owner decides when the statement is a change and the level is "ask", so those
  // calls need a thread of their own.
  Result<std::string> query(std::string database, std::string statement) {
    return db_tool_check(*state, "p", "dev", database, statement);
  }
  // Gives the tool's JSON text, or the error text, so a refused count shows up in the failure
  // message. The connection must be open to members at the time.
  std::string count() {
    auto r = query("c1", "SELECT count(*) FROM t");
    return r ? *r : r.error();
  }
  // Waits, within a generous bound, for the one pending approval.
  Json pending() {
    Json list =
        eventually_value([&] { return runner::list_approvals(*state); }, [](const Json& l) { return !l.empty(); });
    // After a timeout this is null, which the callers' is_object check catches before they index
    // into the approval.
    return list.empty() ? Json(nullptr) : list[0];
  }
};

TEST_F(MemberTools, TheListShowsOnlyWhatTheOwnerOpened) {
  EXPECT_EQ(db_tool_list(*state, "p"),
            "The owner has not opened any database for the team to use yet (they can do so on the Data page of "
            "Molvane).");
  open_as("Read");  // not the word "read": not opened
  // The connection answers to its name here and to its id "c1" elsewhere; both reach the same
  // settings.
  EXPECT_EQ(error_of(query("name-c1", "SELECT 1")), "The owner has not opened this database to members.");
  open_as("read");
  // The SQLite entry comes from the file itself, with the star on the primary key column, while
  // the Redis entry is only a usage hint.
  EXPECT_EQ(db_tool_list(*state, "p"),
            "## name-c1 [sqlite] — read-only\nt(id* INTEGER, v TEXT)\n\n"
            "## name-r1 [redis] — read-only\nredis: use Redis commands, e.g. SCAN 0 MATCH user:* COUNT 50, TYPE key, "
            "GET key, HGETALL key\n");
  EXPECT_EQ(error_of(query("nope", "SELECT 1")), "No database with that name. Use db_list to see the names.");
  EXPECT_EQ(error_of(query("", "SELECT 1")), "No database with that name. Use db_list to see the names.");
}

TEST_F(MemberTools, ReadsRunAtOnceAndChangesWaitForTheOwner) {
  open_as("read");
  // Called on the test thread on purpose: if this asked the owner, nobody would be there to
  // decide.
  EXPECT_EQ(error_of(query("c1", "DELETE FROM t")), "This database is open for reading only.");
  open_as("ask");
  auto read = query("name-c1", "SELECT v FROM t ORDER BY id");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(Json::parse(*read)["rows"], Json::parse(R"([["a"],["b"]])"));
  EXPECT_TRUE(runner::list_approvals(*state).empty());  // no owner asked for a read

  struct Case {
    std::string decision, note, answer;
  };
  // The denials come first, so row 1 still exists when the last case allows its deletion. An empty
  // answer marks the case that must succeed.
  for (const Case& c : {Case{"deny", "not today", "not today"}, Case{"deny", "", "The owner did not allow it"},
                        Case{"allow", "", ""}}) {
    auto change = std::async(std::launch::async, [&] { return query("name-c1", "DELETE FROM t WHERE id = 1"); });
    Json asked = pending();
    ASSERT_TRUE(asked.is_object());
    EXPECT_EQ(asked["tool"], "db:name-c1");
    EXPECT_EQ(asked["args"], (Json{{"command", "DELETE FROM t WHERE id = 1"},
                                   {"description", "Change data in database name-c1 (sqlite)"}}));
    // A denial with a note answers with that note; without one the member gets the standard
    // sentence.
    runner::decide_approval(*state, asked["id"].get<std::string>(), c.decision, c.note);
    auto answer = change.get();
    if (c.answer.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(Json::parse(*answer)["affected"], 1);
    } else {
      EXPECT_EQ(error_of(answer), c.answer);
    }
  }
  EXPECT_NE(count().find("[[1]]"), std::string::npos) << count();
}

// A call that acts outside the transaction is a change however it is spelled: refused at "read",
// put to the owner at "ask"; a name inside a string is no call.
TEST_F(MemberTools, ACallWithAnEffectIsAChange) {
  // The second spelling uses SQLite's bracket quoting, so a plain search for the name followed by
  // a parenthesis would not find it.
  const std::vector<std::string> calls = {"SELECT load_extension('/tmp/nothing')", "SELECT [load_extension]('x')",
                                          "SELECT readfile('/etc/hostname')"};
  open_as("read");
  for (const std::string& text : calls)
    EXPECT_EQ(error_of(query("c1", text)), "This database is open for reading only.") << text;
  auto named = query("c1", "SELECT 'load_extension(x)' AS t");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(Json::parse(*named)["rows"], Json::parse(R"j([["load_extension(x)"]])j"));
  open_as("ask");
  for (const std::string& text : calls) {
    auto change = std::async(std::launch::async, [&] { return query("c1", text); });
    Json asked = pending();
    ASSERT_TRUE(asked.is_object()) << text;
    EXPECT_EQ(asked["args"]["command"], text);
    // Each call is denied, so none of them gets to run.
    runner::decide_approval(*state, asked["id"].get<std::string>(), "deny", "");
    EXPECT_EQ(error_of(change.get()), "The owner did not allow it") << text;
  }
}

TEST_F(MemberTools, ASettingsChangeDuringTheWaitRefuses) {
  open_as("ask");
  auto change = std::async(std::launch::async, [&] { return query("c1", "DELETE FROM t"); });
  Json asked = pending();
  ASSERT_TRUE(asked.is_object());
  // Has to fall between the approval being listed and the decision: the statement was put to the
  // owner at "ask", but the level is "read" when the answer arrives.
  open_as("read");
  runner::decide_approval(*state, asked["id"].get<std::string>(), "allow", "");
  EXPECT_EQ(error_of(change.get()),
            "The database's settings changed while the owner decided, so the statement was not run.");
  EXPECT_NE(count().find("[[2]]"), std::string::npos) << count();
}

// The owner allowed a statement on the database they were shown: the same connection pointed
// elsewhere (or gone) meanwhile runs nothing, there or here.
TEST_F(MemberTools, AConnectionPointedElsewhereDuringTheWaitRefuses) {
  // Both files start with two rows, so a delete that ran on either one would show in its count.
  fs::copy_file(project / "app.db", project / "other.db");
  struct Case {
    std::string what;
    std::function<void(config::DbConn&)> change;  // none: the connection is removed
  };
  // The user means nothing to an SQLite file, yet changing it is enough to refuse the statement.
  for (const Case& c : {Case{"path", [](config::DbConn& d) { d.path = "other.db"; }},
                        Case{"user", [](config::DbConn& d) { d.user = "someone"; }}, Case{"removed", nullptr}}) {
    SCOPED_TRACE(c.what);
    open_as("ask");
    auto change = std::async(std::launch::async, [&] { return query("c1", "DELETE FROM t"); });
    Json asked = pending();
    ASSERT_TRUE(asked.is_object());
    {
      // The connection is edited in place, and the block gives the lock back before the decision
      // wakes the waiting call.
      auto config = facts_of(*state).config.lock();
      auto& dbs = config->teams.at(0).dbs;
      if (c.change)
        c.change(dbs.at(0));
      else
        dbs.erase(dbs.begin());
    }
    runner::decide_approval(*state, asked["id"].get<std::string>(), "allow", "");
    EXPECT_EQ(error_of(change.get()),
              "The database's settings changed while the owner decided, so the statement was not run.");
    for (const char* file : {"app.db", "other.db"}) {
      // The case may have removed or repointed the connection, so each file is opened afresh as
      // "c1" before counting.
      set_dbs({[&] {
        auto d = db_conn("c1", "sqlite");
        d.path = file;
        d.ai = "read";
        return d;
      }()});
      EXPECT_NE(count().find("[[2]]"), std::string::npos) << file << ": " << count();
    }
  }
}

TEST_F(MemberTools, ALongResultIsCutByCharacters) {
  open_as("read");
  auto r = query("c1", "SELECT replace(hex(zeroblob(20000)), '0', 'é')");  // 40000 two-byte characters
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->ends_with("é…"));
  // 30000 characters are kept and the ellipsis makes 30001. A cut by bytes could split an "é" and
  // would give a different count.
  EXPECT_EQ(utf8_decode(*r).size(), 30001u);
}

}  // namespace
}  // namespace molvane::db::testing
