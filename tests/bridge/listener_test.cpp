// The loopback HTTP layer under hostile input, over raw sockets: the Host check, bodies refused
// from their head (too large, compressed, chunked), slow and idle senders on a manual clock, two
// thousand idle connections, the bounded workers, keep-alive, pipelining and live streams.
#include "bridge/listener.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "support/raw_http.hpp"
#include "support/resident.hpp"

using namespace molvane;
using molvane::testing::resident_kib;
using namespace molvane::bridge;
using molvane::testing::eventually;
using molvane::testing::raw_exchange;
using molvane::testing::RawConnection;

namespace {

// A gate that holds handlers until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock lock(m);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_for_waiting(int n) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard g(m);
    open = true;
    cv.notify_all();
  }
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {}
  void start(ListenerLimits limits = {}) {
    limits.clock = clock;
    auto l = Listener::bind_loopback(std::move(limits));
    ASSERT_TRUE(l) << l.error();
    listener = std::move(*l);
    listener->post("/echo", [this](const Request& r) {
      ++handled;
      return Response::text(200, "got " + std::to_string(r.body.size()));
    });
    listener->get("/hello", [](const Request&) { return Response::text(200, "hello"); });
    listener->post(
        "/guarded", [](const Request& r) { return Response::text(200, "in: " + r.body); },
        [](const Request& r) -> std::optional<Response> {
          if (r.header("x-key") == "right") return std::nullopt;
          return Response::text(403, "forbidden");
        });
    ASSERT_TRUE(listener->start());
    port = listener->port();
  }
  void TearDown() override {
    if (listener) listener->stop();
  }

  std::string host() { return "127.0.0.1:" + std::to_string(port); }
  std::string get_hello(std::string_view host_line) {
    return "GET /hello HTTP/1.1\r\n" + std::string(host_line) + "Connection: close\r\n\r\n";
  }
  // Whether a plain request is answered at once.
  bool still_answers() {
    auto a = raw_exchange(port, get_hello("Host: " + host() + "\r\n"));
    return a && a->status == 200 && a->body == "hello";
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Listener> listener;
  uint16_t port = 0;
  std::atomic<int> handled{0};
};

TEST_F(ListenerTest, AnswersOnlyLoopbackHostsWithItsOwnPort) {
  start();
  const std::string p = std::to_string(port);
  struct Case {
    std::string host_lines;
    int status;
  } cases[] = {
      {"Host: 127.0.0.1:" + p + "\r\n", 200},
      {"Host: 127.0.0.1\r\n", 200},
      {"Host: localhost:" + p + "\r\n", 200},
      {"Host: LocalHost:" + p + "\r\n", 200},
      {"Host: [::1]:" + p + "\r\n", 200},
      {"Host: evil.example:" + p + "\r\n", 421},  // a page reached through DNS rebinding
      {"Host: 127.0.0.1.evil.example\r\n", 421},
      {"Host: 127.0.0.1:1" + p + "\r\n", 421},
      {"Host: localhost:80\r\n", 421},
      {"Host: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n", 400},
      {"", 400},  // HTTP/1.1 needs a Host
  };
  for (const auto& c : cases) {
    auto a = raw_exchange(port, get_hello(c.host_lines));
    ASSERT_TRUE(a) << c.host_lines;
    EXPECT_EQ(a->status, c.status) << c.host_lines;
  }
  // HTTP/1.0 may leave it out.
  auto a = raw_exchange(port, "GET /hello HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "hello");
}

TEST_F(ListenerTest, RefusesBodiesFromTheirHeadBeforeReadingThem) {
  start({.max_body_bytes = 1 << 20});
  struct Case {
    std::string what, headers;
    int status;
  } cases[] = {
      {"over the cap", "Content-Length: 1048577\r\n", 413},
      {"far over the cap", "Content-Length: 99999999999999999999999\r\n", 413},
      {"gzip", "Content-Length: 10\r\nContent-Encoding: gzip\r\n", 415},
      {"deflate", "Content-Length: 10\r\nContent-Encoding: deflate\r\n", 415},
      {"chunked", "Transfer-Encoding: chunked\r\n", 411},
      {"two lengths", "Content-Length: 10\r\nContent-Length: 11\r\n", 400},
      {"a length that is not a number", "Content-Length: 1e3\r\n", 400},
  };
  for (const auto& c : cases) {
    RawConnection conn(port);
    // Only the head goes out: the answer must come without the body.
    ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: " + host() + "\r\n" + c.headers + "\r\n")) << c.what;
    auto a = conn.answer();
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, c.status) << c.what;
    EXPECT_EQ(a->header("connection"), "close") << c.what;
  }
  EXPECT_EQ(handled.load(), 0);
  // "identity" is no compression, and the cap itself is allowed.
  RawConnection conn(port);
  std::string body(1 << 20, 'x');
  ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: " + host() +
                        "\r\nContent-Encoding: identity\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body));
  auto a = conn.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "got 1048576");
}

TEST_F(ListenerTest, AHundredMegabyteBodyIsRefusedWithoutTheMemoryGrowing) {
  start();
  long before = resident_kib();
  RawConnection conn(port);
  ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 104857600\r\n\r\n"));
  // The sender goes on regardless, as a hostile one would; the server throws it away or closes.
  std::string piece(1 << 16, 'x');
  for (size_t sent = 0; sent < (100u << 20); sent += piece.size())
    if (!conn.send(piece)) break;
  auto a = conn.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  EXPECT_LT(resident_kib() - before, 20 * 1024);
  EXPECT_EQ(handled.load(), 0);
  EXPECT_TRUE(still_answers());
}

TEST_F(ListenerTest, HeadCheckRefusesBeforeTheBodyIsRead) {
  start();
  RawConnection wrong(port);
  ASSERT_TRUE(
      wrong.send("POST /guarded HTTP/1.1\r\nHost: " + host() + "\r\nX-Key: wrong\r\nContent-Length: 1000000\r\n\r\n"));
  auto refused = wrong.answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto let_in = raw_exchange(port, "POST /guarded HTTP/1.1\r\nHost: " + host() +
                                       "\r\nX-Key: right\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  ASSERT_TRUE(let_in);
  EXPECT_EQ(let_in->body, "in: ok");
}

TEST_F(ListenerTest, SlowAndSilentSendersRunOutOfTime) {
  start({.head_timeout = std::chrono::seconds(10), .unused_timeout = std::chrono::seconds(30)});
  RawConnection slow(port);
  ASSERT_TRUE(slow.send("GET /hello HTTP/1.1\r\nHo"));
  RawConnection silent(port);
  EXPECT_TRUE(still_answers());
  // The connection still_answers used leaves the count once the listener sees it closed.
  eventually([&] { return listener->counts().connections == 2u; });
  EXPECT_EQ(listener->counts().connections, 2u);
  clock->advance(10'001);
  listener->check_time_limits();
  auto a = slow.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 408);
  EXPECT_FALSE(silent.peer_closed(std::chrono::milliseconds(50)));  // not yet its time
  clock->advance(20'000);
  listener->check_time_limits();
  EXPECT_TRUE(silent.peer_closed(std::chrono::seconds(10)));
  EXPECT_TRUE(silent.pending().empty());  // closed without an answer
  EXPECT_TRUE(still_answers());
}

TEST_F(ListenerTest, TwoThousandIdleConnectionsDoNotKeepANormalRequestOut) {
  start();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Half of them have begun a request and stopped.
  for (size_t i = 0; i < idle.size(); i += 2) idle[i]->send("POST /echo HTTP/1.1\r\n");
  EXPECT_TRUE(still_answers());
  auto counts = listener->counts();
  EXPECT_LE(counts.connections, 1024u);
  EXPECT_LE(counts.workers, 2u);
}

TEST_F(ListenerTest, WorkersAreBoundedAndTheRestWait) {
  start({.max_workers = 3});
  Gate gate;
  listener->get("/wait", [&](const Request&) {
    gate.pass();
    return Response::text(200, "released");
  });
  std::vector<std::thread> clients;
  std::atomic<int> released{0};
  for (int i = 0; i < 6; ++i)
    clients.emplace_back([&] {
      auto a = raw_exchange(port, "GET /wait HTTP/1.0\r\n\r\n");
      if (a && a->body == "released") ++released;
    });
  gate.wait_for_waiting(3);
  EXPECT_EQ(listener->counts().workers, 3u);
  gate.release();
  for (auto& t : clients) t.join();
  EXPECT_EQ(released.load(), 6);
  EXPECT_EQ(listener->counts().workers, 3u);
}

TEST_F(ListenerTest, KeepsAConnectionForManyRequestsAndAnswersPipelinedOnesInOrder) {
  start();
  RawConnection conn(port);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " + std::to_string(i) +
                          "\r\n\r\n" + std::string(static_cast<size_t>(i), 'a')));
    auto a = conn.answer();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->body, "got " + std::to_string(i));
    EXPECT_EQ(a->header("connection"), "keep-alive");
  }
  ASSERT_TRUE(conn.send("GET /hello HTTP/1.1\r\nHost: " + host() + "\r\n\r\nPOST /echo HTTP/1.1\r\nHost: " + host() +
                        "\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_EQ(conn.answer()->body, "hello");
  EXPECT_EQ(conn.answer()->body, "got 3");
  // HTTP/1.0 closes unless asked to keep the connection.
  RawConnection old(port);
  ASSERT_TRUE(old.send("GET /hello HTTP/1.0\r\n\r\n"));
  auto a = old.answer();
  ASSERT_TRUE(a);
  EXPECT_TRUE(old.peer_closed(std::chrono::seconds(10)));
}

TEST_F(ListenerTest, HeadGetsTheHeadersOfGet) {
  start();
  RawConnection conn(port);
  ASSERT_TRUE(conn.send("HEAD /hello HTTP/1.1\r\nHost: " + host() + "\r\n\r\nGET /hello HTTP/1.1\r\nHost: " + host() +
                        "\r\n\r\n"));
  conn.expect_head_only();
  auto head = conn.answer();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "5");
  EXPECT_EQ(conn.answer()->body, "hello");  // nothing of a body came before it
}

// A stream whose second piece is written only after the client has read the first: it reaches
// the client while the handler is still running, in both HTTP versions.
TEST_F(ListenerTest, StreamsReachTheClientWhileTheyRun) {
  start();
  Gate gate;
  listener->get("/stream", [&](const Request&) {
    Response r;
    r.content_type = "application/x-ndjson";
    r.stream = [&](StreamWriter& out) {
      out.write("{\"n\":1}\n");
      out.write("");  // an empty piece ends nothing
      gate.pass();
      out.write(std::string(20000, 'x') + "\n");
    };
    return r;
  });
  for (std::string version : {"HTTP/1.0", "HTTP/1.1"}) {
    gate.open = false;
    gate.waiting = 0;
    RawConnection conn(port);
    ASSERT_TRUE(conn.send("GET /stream " + version + "\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(conn.read_until("{\"n\":1}")) << version;
    gate.release();
    auto a = conn.answer();
    ASSERT_TRUE(a) << version;
    EXPECT_EQ(a->chunked, version == "HTTP/1.1");
    EXPECT_FALSE(a->has_header("content-length"));
    EXPECT_EQ(a->body, "{\"n\":1}\n" + std::string(20000, 'x') + "\n") << version;
  }
}

TEST_F(ListenerTest, StopEndsTheConnectionsAndTellsWaitingHandlers) {
  start();
  std::atomic<bool> told{false};
  std::atomic<bool> entered{false};
  listener->get("/long", [&](const Request& r) {
    entered = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, r.stop, [] { return false; });
    told = r.stop.stop_requested();
    return Response::text(200, "late");
  });
  RawConnection waiting(port);
  ASSERT_TRUE(waiting.send("GET /long HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  RawConnection idle(port);
  while (!entered) std::this_thread::yield();
  listener->stop();
  EXPECT_TRUE(told.load());
  EXPECT_TRUE(idle.peer_closed(std::chrono::seconds(10)));
  EXPECT_FALSE(RawConnection(port).connected());
}

// A waiting route runs apart from the quick calls: seventy requests waiting on it leave a pool of
// four quick workers free, each of them is let go by its peer hanging up, and one still waiting is
// told at the listener's stop.
TEST_F(ListenerTest, WaitingRoutesHoldNoQuickWorkerAndEndWhenThePeerHangsUp) {
  start({.max_workers = 4});
  std::mutex m;
  std::condition_variable_any cv;
  std::atomic<int> entered{0};
  std::atomic<int> told{0};
  RouteOptions waits;
  waits.lane = Lane::waits;
  listener->post(
      "/approve",
      [&](const Request& r) {
        ++entered;
        std::unique_lock lock(m);
        cv.wait(lock, r.stop, [] { return false; });
        ++told;
        return Response::text(200, "cancelled");
      },
      waits);
  std::vector<std::unique_ptr<RawConnection>> askers;
  for (int i = 0; i < 70; ++i) {
    askers.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(askers.back()->send("POST /approve HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}")) << i;
  }
  eventually([&] { return entered >= 70; });
  EXPECT_EQ(entered.load(), 70);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(still_answers()) << i;
  auto counts = listener->counts();
  EXPECT_LE(counts.workers, 4u);
  EXPECT_GE(counts.wait_workers, 70u);

  // Sixty-nine askers go away; their waits end, the last one still waits.
  askers.resize(1);
  eventually([&] { return told >= 69; });
  EXPECT_EQ(told.load(), 69);
  EXPECT_TRUE(still_answers());
  listener->stop();
  EXPECT_EQ(told.load(), 70);
}

// When the connections run out, those that showed no valid token go first, mid-body or not, and
// their bodies get a short deadline; one whose head carried a token keeps its place and its time.
TEST_F(ListenerTest, TokenlessSlowBodiesAreDroppedBeforeAnyoneElse) {
  start();
  RouteOptions tokened;
  tokened.token = [](const Request& r) { return r.header("x-key") == "right"; };
  listener->post("/tool", [](const Request& r) { return Response::text(200, "in: " + r.body); }, tokened);
  RawConnection member(port);
  ASSERT_TRUE(
      member.send("POST /tool HTTP/1.1\r\nHost: " + host() + "\r\nX-Key: right\r\nContent-Length: 4\r\n\r\nab"));
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 1100; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(slow.back()->send("POST /tool HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 100\r\n\r\nx"));
  }
  // A caller that sends its whole request at once gets in and is answered.
  for (int i = 0; i < 5; ++i) {
    auto a = raw_exchange(
        port, "POST /tool HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->body, "in: ok");
  }
  EXPECT_LE(listener->counts().connections, 1024u);
  EXPECT_TRUE(slow.front()->peer_closed(std::chrono::seconds(10)));

  // Past the short deadline the tokenless bodies are refused; the member's body has its full time.
  clock->advance(5'001);
  listener->check_time_limits();
  auto late = slow.back()->answer();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 408);
  ASSERT_TRUE(member.send("cd"));
  auto a = member.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "in: abcd");
}

// Bodies being read fill the shared buffer budget: the longest stalled tokenless one makes room for
// a new request instead of every later body being refused.
TEST_F(ListenerTest, StalledTokenlessBodiesDoNotUseUpTheBodyBudget) {
  start({.max_buffered_body_bytes = 1u << 20});
  std::string length = "Content-Length: " + std::to_string(400u << 10) + "\r\n";
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(stalled.back()->send("POST /echo HTTP/1.1\r\nHost: " + host() + "\r\n" + length + "\r\nx"));
  }
  EXPECT_TRUE(still_answers());  // the loop has read their heads
  clock->advance(1'001);         // and now they have stalled
  std::string body(400u << 10, 'y');
  auto a = raw_exchange(
      port, "POST /echo HTTP/1.1\r\nHost: " + host() + "\r\n" + length + "Connection: close\r\n\r\n" + body);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "got " + std::to_string(body.size()));
}

// Large bodies on connections that stay open keep nothing of their buffers once answered.
TEST_F(ListenerTest, LargeBodiesOnKeptConnectionsLeaveTheMemoryWhereItWas) {
  start();
  listener->post("/refuse", [](const Request&) { return Response::text(200, "unauthorized"); });
  const std::string request = "POST /refuse HTTP/1.1\r\nHost: " + host() +
                              "\r\nContent-Length: " + std::to_string(4u << 20) + "\r\n\r\n" +
                              std::string(4u << 20, 'z');
  std::vector<std::unique_ptr<RawConnection>> kept;
  for (int i = 0; i < 24; ++i) kept.push_back(std::make_unique<RawConnection>(port));
  long before = resident_kib();
  int answered = 0;
  for (auto& c : kept) {
    ASSERT_TRUE(c->send(request));
    auto a = c->answer();
    if (a && a->body == "unauthorized" && a->header("connection") == "keep-alive") ++answered;
  }
  EXPECT_EQ(answered, 24);
  EXPECT_LT(resident_kib() - before, 48 * 1024);
  EXPECT_TRUE(still_answers());
}

}  // namespace
