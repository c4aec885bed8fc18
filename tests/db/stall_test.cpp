// A server that stops answering in the middle of a statement: stopping the run and closing the desk
// both come back, and the run ends.
#include <functional>

#include "db/state.hpp"
#include "db_fixture.hpp"
#include "fakes/mysql_stall.hpp"
#include "fakes/pg_stall.hpp"

namespace molvane::db::testing {
namespace {

class Stall : public DbDesk {
 protected:
  struct Server {
    std::string kind;
    uint16_t port;
    std::function<bool()> stalled;  // the statement waits on the server
    std::function<void()> close_all;
  };

  void stop_and_exit(const Server& server) {
    SCOPED_TRACE(server.kind);
    auto c = db_conn("c1", server.kind);
    c.host = "127.0.0.1";
    c.port = server.port;
    c.user = "u";
    set_dbs({c});
    auto run = start("db_exec", {{"team", "p"}, {"conn", "c1"}, {"text", "SELECT 1"}, {"run", "r1"}});
    for (int i = 0; i < 1200 && !server.stalled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(server.stalled());
    // Each step gets a generous bound; past it the server's sockets are dropped so the test can end.
    auto within = [&](auto& future, const char* what) {
      if (future.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
      ADD_FAILURE() << what << " did not come back";
      server.close_all();
      future.wait();
      return false;
    };
    auto stop = start("db_stop", {{"run", "r1"}});
    if (within(stop, "db_stop")) EXPECT_EQ(stop.get(), Result<Json>(Json(true)));
    auto exit = std::async(std::launch::async, [&] { stop_db_at_exit(*state); });
    within(exit, "closing the desk");
    ASSERT_TRUE(within(run, "the run"));
    EXPECT_EQ(error_of(run.get()), "Stopped, as you asked");
    EXPECT_EQ(state_of(*state).jobs.running(), 0u);
  }
};

TEST_F(Stall, PostgresStopAndExitComeBackFromAServerThatStallsMidStatement) {
  test_fakes::PgStall server;
  ASSERT_NE(server.port(), 0);
  stop_and_exit({"postgres", server.port(), [&] { return server.stalled(); }, [&] { server.close_all(); }});
}

// The stop's own connection finds the server stalled too: its KILL is never answered.
TEST_F(Stall, MysqlStopAndExitComeBackFromAServerThatStallsMidStatement) {
  test_fakes::MysqlStall server;
  ASSERT_NE(server.port(), 0);
  stop_and_exit({"mysql", server.port(), [&] { return server.stalled() > 0; }, [&] { server.close_all(); }});
}

}  // namespace
}  // namespace molvane::db::testing
