// A server that stops answering in the middle of a statement: stopping the run and closing the desk
// both come back, and the run ends.
#include "db/state.hpp"
#include "db_fixture.hpp"
#include "fakes/pg_stall.hpp"

namespace molvane::db::testing {
namespace {

class Stall : public DbDesk {};

TEST_F(Stall, StopAndExitComeBackFromAServerThatStallsMidStatement) {
  test_fakes::PgStall server;
  ASSERT_NE(server.port(), 0);
  auto c = db_conn("c1", "postgres");
  c.host = "127.0.0.1";
  c.port = server.port();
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
  auto r = run.get();
  EXPECT_EQ(error_of(r), "Stopped, as you asked");
  EXPECT_EQ(state_of(*state).jobs.running(), 0u);
}

}  // namespace
}  // namespace molvane::db::testing
