// A server that stops answering in the middle of a statement: stopping the run ends it within the
// stop's bound, and closing the desk comes back at once, whatever the engine.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>

#include "db/state.hpp"
#include "db_fixture.hpp"
#include "fakes/mongo_wire.hpp"
#include "fakes/mysql_stall.hpp"
#include "fakes/pg_stall.hpp"
#include "fakes/redis_half.hpp"
#include "support/loopback.hpp"

namespace molvane::db::testing {
namespace {

class Stall : public DbDesk {
 protected:
  struct Server {
    std::string kind;
    uint16_t port;
    std::function<bool()> stalled;  // the statement waits on the server
    std::function<void()> close_all;
    std::string text = "SELECT 1";
    std::string user = "u";
  };

  // Starts the statement and waits until the server holds it.
  std::future<Result<Json>> stalled_run(const Server& server) {
    auto c = db_conn("c1", server.kind);
    c.host = "127.0.0.1";
    c.port = server.port;
    c.user = server.user;
    set_dbs({c});
    auto run = start("db_exec", {{"team", "p"}, {"conn", "c1"}, {"text", server.text}, {"run", "r1"}});
    EXPECT_TRUE(eventually(server.stalled, std::chrono::minutes(1))) << "the server holding the statement";
    return run;
  }

  // Each step gets a generous bound; past it the server's sockets are dropped so the test can end.
  template <typename Future>
  static bool within(const Server& server, Future& future, std::chrono::seconds bound, const char* what) {
    if (future.wait_for(bound) == std::future_status::ready) return true;
    ADD_FAILURE() << what << " did not come back within " << bound.count() << " s";
    server.close_all();
    future.wait();
    return false;
  }

  void stop_and_exit(const Server& server) {
    SCOPED_TRACE(server.kind);
    auto run = stalled_run(server);
    if (!server.stalled()) return;
    auto stop = start("db_stop", {{"run", "r1"}});
    if (within(server, stop, std::chrono::seconds(60), "db_stop")) EXPECT_EQ(stop.get(), Result<Json>(Json(true)));
    // The stop answered once the run had ended: its answer is there at once.
    ASSERT_TRUE(within(server, run, std::chrono::seconds(1), "the run"));
    EXPECT_EQ(error_of(run.get()), "Stopped, as you asked");
    auto exit = std::async(std::launch::async, [&] { stop_db_at_exit(*state); });
    within(server, exit, std::chrono::seconds(60), "closing the desk");
    EXPECT_EQ(state_of(*state).jobs.running(), 0u);
  }

  // The desk closes while the run waits: the exit ends it rather than waiting on the server.
  void exit_while_stalled(const Server& server) {
    SCOPED_TRACE(server.kind);
    auto run = stalled_run(server);
    if (!server.stalled()) return;
    auto exit = std::async(std::launch::async, [&] { stop_db_at_exit(*state); });
    within(server, exit, std::chrono::seconds(10), "closing the desk");
    ASSERT_TRUE(within(server, run, std::chrono::seconds(1), "the run"));
    EXPECT_FALSE(run.get());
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

// Half a reply, then nothing: the command waits in the middle of reading it.
TEST_F(Stall, RedisStopAndExitComeBackFromAPeerThatSendsHalfAReply) {
  test_fakes::RedisHalf server;
  ASSERT_NE(server.port(), 0);
  stop_and_exit({"redis", server.port(), [&] { return server.stalled(); }, [&] { server.close_all(); }, "GET k"});
}

TEST_F(Stall, MongoStopAndExitComeBackFromAServerThatStallsMidCommand) {
  test_fakes::MongoWire server;
  server.stall("count");
  ASSERT_NE(server.port(), 0);
  stop_and_exit({"mongodb", server.port(), [&] { return server.stalled(); }, [&] { server.close_all(); },
                 R"({"count": "items"})", ""});
}

// The descriptors this process holds.
size_t open_fds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A server for a protocol whose client speaks first: it takes one connection, reads whatever comes
// and never answers.
class Silent {
 public:
  Silent() {
    auto socket = test_support::listen_on_loopback(4);
    int fd = socket.fd;
    listen_fd_ = fd;
    port_ = socket.port;
    server_ = std::thread([this, fd] { serve(fd); });
  }
  Silent(const Silent&) = delete;
  Silent& operator=(const Silent&) = delete;
  ~Silent() {
    close_all();
    server_.join();
  }
  uint16_t port() const { return port_; }
  bool heard() const { return heard_.load(); }
  void close_all() {
    if (int fd = listen_fd_.exchange(-1); fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    if (int fd = conn_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void serve(int listen_fd) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    conn_fd_ = fd;
    for (char byte = 0; test_support::read_exact(fd, &byte, 1);) heard_ = true;
    conn_fd_ = -1;
    ::close(fd);
  }
  std::atomic<int> listen_fd_{-1};
  uint16_t port_ = 0;
  std::atomic<int> conn_fd_{-1};
  std::atomic<bool> heard_{false};
  std::thread server_;
};

// A server that takes the connection and never answers the client's handshake: the owner's stop
// ends the connecting (no engine stop is attached yet), the run ends at once as stopped, and no
// descriptor or thread of it is left. The same for every engine that connects over a socket.
TEST_F(Stall, StopWhileConnectingEndsTheRunAndLeavesNothingOpen) {
  for (std::string kind : {"postgres", "mysql", "redis", "mongodb"}) {
    SCOPED_TRACE(kind);
    size_t fds = open_fds();
    {
      std::optional<test_fakes::PgStall> pg;
      std::optional<test_fakes::MysqlStall> my;
      std::optional<Silent> silent;
      Server server{kind, 0, {}, {}};
      if (kind == "postgres") {
        pg.emplace(test_fakes::PgStall::At::handshake);
        server = {kind, pg->port(), [&] { return pg->stalled(); }, [&] { pg->close_all(); }};
      } else if (kind == "mysql") {
        my.emplace(test_fakes::MysqlStall::At::handshake);
        server = {kind, my->port(), [&] { return my->stalled() > 0; }, [&] { my->close_all(); }};
      } else {
        silent.emplace();
        server = {kind,
                  silent->port(),
                  [&] { return silent->heard(); },
                  [&] { silent->close_all(); },
                  kind == "redis" ? "GET k" : R"({"count": "items"})",
                  kind == "redis" ? "u" : ""};
      }
      ASSERT_NE(server.port, 0);
      auto run = stalled_run(server);
      if (!server.stalled()) continue;
      auto stop = start("db_stop", {{"run", "r1"}});
      if (within(server, stop, std::chrono::seconds(60), "db_stop")) EXPECT_EQ(stop.get(), Result<Json>(Json(true)));
      ASSERT_TRUE(within(server, run, std::chrono::seconds(1), "the run"));
      EXPECT_EQ(error_of(run.get()), "Stopped, as you asked");
      // The stop's own job ends right after its answer.
      eventually([&] { return state_of(*state).jobs.running() == 0; }, std::chrono::seconds(2));
      EXPECT_EQ(state_of(*state).jobs.running(), 0u);
    }
    EXPECT_EQ(open_fds(), fds);
  }
}

TEST_F(Stall, ClosingTheDeskWaitsForNoStalledRun) {
  {
    test_fakes::PgStall server;
    exit_while_stalled({"postgres", server.port(), [&] { return server.stalled(); }, [&] { server.close_all(); }});
  }
  {
    test_fakes::RedisHalf server;
    exit_while_stalled(
        {"redis", server.port(), [&] { return server.stalled(); }, [&] { server.close_all(); }, "GET k"});
  }
  {
    test_fakes::MongoWire server;
    server.stall("count");
    exit_while_stalled({"mongodb", server.port(), [&] { return server.stalled(); }, [&] { server.close_all(); },
                        R"({"count": "items"})", ""});
  }
}

}  // namespace
}  // namespace molvane::db::testing
