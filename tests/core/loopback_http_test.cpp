// The loopback HTTP client against a peer on 127.0.0.1 that answers in scripted pieces.
#include "core/loopback_http.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/loopback.hpp"

namespace molvane {
namespace {

using namespace std::chrono_literals;

// Accepts one connection, reads the request's head and the Content-Length body it names, then
// hands the connection to `script`, and closes it after.
class ScriptedPeer {
 public:
  // The thread starts last because serve() uses the descriptor and the script at once. The socket
  // already listens by then, so a client may connect as soon as the constructor returns.
  explicit ScriptedPeer(std::function<void(int)> script) : script_(std::move(script)) {
    auto s = test_support::listen_on_loopback(4);
    fd_ = s.fd;
    port_ = s.port;
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes an accept that no client ever came to, which would otherwise block the join
  // for good. The descriptor is closed only after the join, so its number cannot be reused while
  // the thread may still accept on it.
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    // Also waits for the script to end: one that sleeps for 2 s holds the test here that long,
    // which is why the tests measure their times before the peer goes.
    thread_.join();
    ::close(fd_);
  }
  // The thread holds `this`, so a copy or a move would leave it serving the wrong object.
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  uint16_t port() const { return port_; }
  // Valid after the exchange.
  const std::string& request() const { return request_; }

 private:
  void serve() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    // Unknown until the head has ended, so the loop reads on; then it is the head, its 4-byte
    // blank line and the named length.
    size_t want = std::string::npos;
    while (request_.size() < want) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // On a close or an error the script still runs, with whatever part of the request came.
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
      const size_t end = request_.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t length = 0;
      // Only a match before the blank line counts, so the same words in a body are ignored. The
      // name is matched in this exact case, and 16 is the length of "Content-Length: "; stoul
      // stops at the line's end.
      if (auto at = request_.find("Content-Length: "); at != std::string::npos && at < end)
        length = std::stoul(request_.substr(at + 16));
      want = end + 4 + length;
    }
    script_(c);
    ::close(c);
  }

  std::function<void(int)> script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

// MSG_NOSIGNAL because a client may hang up early, as the stream and limit tests make it do, and
// SIGPIPE would then kill the whole test program. The result is dropped for the same reason.
void send_text(int fd, std::string_view text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Answers with the pieces in turn, a short pause between them so that each arrives apart.
std::function<void(int)> pieces(std::vector<std::string> parts) {
  return [parts = std::move(parts)](int fd) {
    for (const auto& p : parts) {
      send_text(fd, p);
      // The pause follows the last piece too, so the close comes apart from it as well.
      std::this_thread::sleep_for(10ms);
    }
  };
}

TEST(LoopbackHttp, RequestBytes) {
  struct Case {
    LoopbackRequest request;
    std::string bytes;
  };
  // 11 bytes but 9 characters, as the Thai letter takes three bytes in UTF-8.
  const std::string body = "{\"a\":\"ก\"}";
  const Case cases[] = {
      {{.target = "/api/tags"}, "GET /api/tags HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
      {{.target = "/json/list", .version = "HTTP/1.1", .host = "127.0.0.1:9222", .headers = {{"Connection", "close"}}},
       "GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:9222\r\nConnection: close\r\n\r\n"},
      // Content-Length counts bytes, not characters; a POST without a body still says 0.
      {{.method = "POST", .target = "/send", .headers = {{"A", "1"}, {"B", "2"}}, .body = body},
       "POST /send HTTP/1.0\r\nHost: 127.0.0.1\r\nA: 1\r\nB: 2\r\nContent-Length: 11\r\n\r\n" + body},
      {{.method = "POST", .target = "/x"}, "POST /x HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_request_text(c.request), c.bytes);
}

TEST(LoopbackHttp, PortNumbers) {
  EXPECT_EQ(parse_loopback_port("8080"), 8080);
  EXPECT_EQ(parse_loopback_port("65535"), 65535);
  // "+80" and " 80" are forms that strtol would take, 70000 is past 65535, and "8O" ends in the
  // letter O, so a number followed by something else is refused whole.
  for (std::string_view bad : {"", "http", "70000", "123456", "+80", " 80", "8O"}) {
    auto r = parse_loopback_port(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "invalid port number \"" + std::string(bad) + "\"");
  }
}

TEST(LoopbackHttp, AnswersAreReadWhateverPiecesTheyComeIn) {
  // `complete` tells whether the head's blank line came, and `cut` whether the size bound
  // shortened the body. A body ended by its Content-Length is not cut.
  struct Case {
    std::string name;
    std::vector<std::string> parts;
    bool complete;
    int status;
    std::string body;
    bool cut;
  };
  const Case cases[] = {
      {"to the close", {"HTTP/1.0 200 OK\r\nX: y\r\n\r\n{\"ok\":true}"}, true, 200, "{\"ok\":true}", false},
      // The blank line split between two pieces, the body in a third.
      {"split blank line", {"HTTP/1.1 201 Created\r\n\r", "\n", "body"}, true, 201, "body", false},
      {"content length stops the read",
       {"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabcdef"},
       true,
       200,
       "abc",
       false},
      {"a body past the bound is cut",
       {"HTTP/1.0 200 OK\r\n\r\n", "0123456789abcdefghij"},
       true,
       200,
       "0123456789abcdef",
       true},
      {"bare line ends", {"HTTP/1.0 200 OK\nX: y\n", "\nbody"}, true, 200, "body", false},
      {"closed in the head", {"HTTP/1.0 413 Too Large\r\nContent-Length: 0\r\n"}, false, 413, "", false},
      {"nothing at all", {}, false, 0, "", false},
      {"not a status line", {"hello\r\n\r\nthere"}, true, 0, "there", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(pieces(c.parts));
    // The 16-byte bound holds for each case but matters only to the 20-byte body, which ends at
    // "f".
    auto answer = loopback_exchange({.port = peer.port(), .limits = {.silence = 5s, .max_body_bytes = 16}});
    // Even a peer that closes without a word gives an answer and not an error; only `complete` and
    // a status of 0 tell. A head broken off after its first line still yields its status, 413.
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->head.complete, c.complete);
    EXPECT_EQ(answer->head.status, c.status);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->cut, c.cut);
  }
}

TEST(LoopbackHttp, APeerReadToTheCloseIsReadPastItsContentLength) {
  ScriptedPeer peer(pieces({"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", "def"}));
  // With BodyEnd::close the named length of 3 does not end the read, so "def" is taken too; by
  // default the body would stop at "abc".
  auto answer = loopback_exchange({.port = peer.port(), .limits = {.silence = 5s}, .body_end = BodyEnd::close});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->body, "abcdef");
}

TEST(LoopbackHttp, AStreamedBodyComesPieceByPieceAndEndsWhenTheReaderSays) {
  // Each piece goes once the reader has taken the one before, so that none arrive together.
  std::atomic<size_t> taken = 0;
  // `taken` is declared before the peer so that it outlives the thread that reads it.
  ScriptedPeer peer([&](int fd) {
    const std::vector<std::string> parts = {"HTTP/1.0 200 OK\r\n\r\nfirst\n", "second\n", "third\n"};
    for (size_t i = 0; i < parts.size(); ++i) {
      // Piece 1 waits until one piece is taken, piece 2 until two are. The 5 s bound keeps a
      // failing reader from hanging the peer.
      if (i > 0) molvane::testing::eventually([&] { return taken >= i; }, 5s);
      send_text(fd, parts[i]);
    }
  });
  std::vector<std::string> got;
  auto head = loopback_stream({.port = peer.port(), .limits = {.silence = 5s}}, [&](std::string_view piece) {
    got.emplace_back(piece);
    taken = got.size();
    // Returns false at the second piece, which ends the stream. That counts as success: the head
    // comes back, and "third" never reaches the reader.
    return got.size() < 2;
  });
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(head->text, "HTTP/1.0 200 OK");
  EXPECT_EQ(got, (std::vector<std::string>{"first\n", "second\n"}));
}

TEST(LoopbackHttp, FailuresSayWhy) {
  // A port nobody listens on: take one from the system and let it go again.
  uint16_t free_port;
  {
    auto s = test_support::listen_on_loopback(1);
    free_port = s.port;
    ::close(s.fd);
  }
  EXPECT_EQ(loopback_exchange({.port = free_port}).error(), "Connection refused");

  {
    ScriptedPeer silent([](int) { std::this_thread::sleep_for(1s); });  // says nothing on purpose
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(loopback_exchange({.port = silent.port(), .limits = {.silence = 100ms}}).error(), "Connection timed out");
    // The peer closes after about 1 s, so ending before 900 ms shows that the silence limit ended
    // the wait and not the close.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
  }
  {
    // Bytes keep coming, so no silence runs out; the whole deadline still does.
    ScriptedPeer trickle([](int fd) {
      // Gaps of 20 ms stay far below the 500 ms silence limit, and the trickle lasts about 1 s, so
      // only the 200 ms deadline can end the exchange with a timeout.
      for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(20ms))
        send_text(fd, i == 0 ? "HTTP/1.0 200 OK\r\n\r\n" : "x");
    });
    auto r = loopback_exchange(
        {.port = trickle.port(), .limits = {.silence = 500ms, .deadline = std::chrono::steady_clock::now() + 200ms}});
    EXPECT_EQ(r.error(), "Connection timed out");
  }
  {
    // 17 + 200 = 217 bytes and no blank line: the head passes its bound of 100 before it could
    // end.
    ScriptedPeer endless_head([](int fd) { send_text(fd, "HTTP/1.0 200 OK\r\n" + std::string(200, 'h')); });
    EXPECT_EQ(
        loopback_exchange({.port = endless_head.port(), .limits = {.silence = 5s, .max_head_bytes = 100}}).error(),
        "the answer's head is over 100 bytes");
  }
  {
    // Set on the peer's thread and read by the exchange on this one, hence atomic.
    std::atomic<bool> stop = false;
    // Says nothing on purpose; the stop comes while the exchange waits on it.
    ScriptedPeer silent([&](int) {
      std::this_thread::sleep_for(100ms);
      stop = true;
      std::this_thread::sleep_for(2s);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(loopback_exchange({.port = silent.port(), .stop = [&] { return stop.load(); }}).error(), "stopped");
    // The stop comes after about 100 ms and the peer's close after 2.1 s, so this bound shows the
    // wait was broken off by the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  }
  // Nobody listens on this port, yet the error is not "Connection refused": the headers are
  // checked before a connection can fail.
  EXPECT_EQ(loopback_exchange({.port = free_port, .headers = {{"X", "a\r\nInjected: 1"}}}).error(),
            "a header holds a line break");
}

TEST(LoopbackHttp, TheRequestArrivesWhole) {
  // 1 MiB, far more than the peer's 4096-byte buffer, so the request has to be put together from
  // many reads.
  const std::string body(1 << 20, 'b');
  ScriptedPeer peer(pieces({"HTTP/1.0 204 No Content\r\n\r\n"}));
  auto answer = loopback_exchange({.port = peer.port(), .method = "POST", .target = "/big", .body = body});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->head.status, 204);
  // Reading request() is in order here: serve() has finished adding to it before the script sends
  // the answer that the exchange waited for.
  EXPECT_EQ(peer.request(), loopback_request_text({.method = "POST", .target = "/big", .body = body}));
}

}  // namespace
}  // namespace molvane
