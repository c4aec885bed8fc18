#pragma once
// The desk's loopback HTTP layer: a listener bound to 127.0.0.1 on a port the system picks, serving
// routes that any module may add at any time. Every local user can reach it, so it is built for
// hostile input: one thread reads every connection's request head and body without blocking (an
// idle or slow connection costs no thread), each within its time limit and size cap; a bounded
// pool of worker threads runs the quick handlers, and routes marked as waiting (a stream of events,
// a tool call that waits for the owner) run on a bounded pool of their own, so no number of waits
// holds up a quick call; a route answered later holds no thread at all while its answer is
// pending. A waiting request is told when its peer hangs up. The listener owns its
// threads and joins them when it stops.
//
// When the connection cap is reached, connections that showed no valid token in their last head
// go first (those mid-body too), and their bodies get a short deadline.
//
// Refused before a body is read: a Host other than a loopback name (with the bound port, or none),
// a compressed or chunked request body, a body over the cap, and whatever a route's head check
// refuses (a token carried in a header). A request body is never logged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace molvane::bridge {

struct Request {
  std::string method;   // "GET", "POST", ...
  std::string path;     // without the query, percent-decoded
  std::string target;   // the request target as sent: path and query, nothing decoded
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  std::string body;
  std::string remote_addr;
  std::multimap<std::string, std::string> headers;  // names in lower case, in the order sent
  std::multimap<std::string, std::string> query;    // decoded
  // Set when the listener stops or the peer hangs up; a handler that waits must end its wait then.
  std::stop_token stop;

  // The first value of a header (name in any case), or empty text.
  std::string header(std::string_view name) const;
  // The first value of a query parameter, or none.
  std::optional<std::string> param(std::string_view name) const;
};

// Writes a streamed answer piece by piece, each piece sent at once; write gives false once the
// peer has gone.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool write(std::string_view bytes) = 0;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is streamed instead: the function runs on the request's worker and the
  // answer ends when it returns. HTTP/1.1 gets it chunked, HTTP/1.0 up to the close, both live.
  std::function<void(StreamWriter&)> stream;

  static Response text(int status, std::string body);
  static Response json(int status, std::string body);
};

using Handler = std::function<Response(const Request&)>;
// A request's answer, given once from any thread when it is ready; the first call wins. A request
// whose every copy of its Answer is dropped unanswered is closed. A later answer is never streamed.
using Answer = std::function<void(Response)>;
// Runs on a quick worker and must return at once: the answer comes through `answer`, now or later,
// so a request that waits for its answer holds no worker.
using LaterHandler = std::function<void(const Request&, Answer answer)>;
// Runs on the request head alone (the body is empty and not read yet) and must be quick: an answer
// refuses the request before its body is read, none lets it go on.
using HeadCheck = std::function<std::optional<Response>(const Request&)>;
// Runs on the request head alone, like a HeadCheck: whether it carries a valid token. A connection
// without one is the first to be dropped when connections or body buffers run short.
using TokenCheck = std::function<bool(const Request&)>;

enum class Lane {
  quick,  // answered at once: the shared pool of max_workers
  waits,  // may wait for the owner, a stream or a child: a pool of max_wait_workers of its own
};

struct RouteOptions {
  HeadCheck check;
  TokenCheck token;
  Lane lane = Lane::quick;
};

struct ListenerLimits {
  size_t max_body_bytes = 4u << 20;
  size_t max_head_bytes = 32u << 10;  // request line and headers
  // Bodies being read at once, all connections together; past it a request is answered 503.
  size_t max_buffered_body_bytes = 64u << 20;
  // Open connections; a new one past it closes the connection that has been idle longest.
  size_t max_connections = 1024;
  size_t max_workers = 64;         // quick handlers running at once
  size_t max_wait_workers = 1024;  // handlers of waiting routes running at once
  size_t max_waiting = 1024;       // whole requests waiting for a worker; past it 503
  int backlog = 1024;
  std::chrono::milliseconds head_timeout{10'000};           // from a request's first byte to its blank line
  std::chrono::milliseconds body_timeout{30'000};           // from the head to the body's last byte
  std::chrono::milliseconds tokenless_body_timeout{5'000};  // the same, for a head without a valid token
  std::chrono::milliseconds unused_timeout{30'000};         // a new connection that sends nothing
  std::chrono::milliseconds idle_timeout{120'000};          // between requests on a kept-alive connection
  std::chrono::milliseconds write_timeout{30'000};          // a peer that stops reading the answer
  // The clock of the time limits above (not of write_timeout); tests move a manual one.
  std::shared_ptr<Clock> clock{};
};

class Listener {
 public:
  // Binds 127.0.0.1 on a free port. The error reads "bridge bind: " and the system's reason.
  static Result<std::unique_ptr<Listener>> bind_loopback(ListenerLimits limits = {});

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }

  // Adds a route; a pattern ending in "*" matches every path that starts with the rest, any other
  // pattern only itself. The method "*" matches every method; HEAD falls back to a GET route.
  // The newest matching route wins, so later modules can take over a path. Thread-safe; may be
  // called before or after start.
  void route(std::string method, std::string pattern, Handler handler, RouteOptions options);
  void route(std::string method, std::string pattern, Handler handler, HeadCheck check = {}) {
    RouteOptions options;
    options.check = std::move(check);
    route(std::move(method), std::move(pattern), std::move(handler), std::move(options));
  }
  void get(std::string pattern, Handler handler, HeadCheck check = {}) {
    route("GET", std::move(pattern), std::move(handler), std::move(check));
  }
  void get(std::string pattern, Handler handler, RouteOptions options) {
    route("GET", std::move(pattern), std::move(handler), std::move(options));
  }
  void post(std::string pattern, Handler handler, HeadCheck check = {}) {
    route("POST", std::move(pattern), std::move(handler), std::move(check));
  }
  void post(std::string pattern, Handler handler, RouteOptions options) {
    route("POST", std::move(pattern), std::move(handler), std::move(options));
  }

  // Adds a route answered later (see LaterHandler), matched as route does; its handler runs on the
  // quick lane whatever the options say.
  void route_later(std::string method, std::string pattern, LaterHandler handler, RouteOptions options);

  // Starts the connection thread; connections wait in the socket's queue until then.
  Result<void> start();
  // Stops accepting, closes every connection and joins the threads; a handler still running is
  // told through its request's stop token and its connection is shut. Idempotent.
  void stop();

  // Looks at every connection's time limit now (after a manual clock moved).
  void check_time_limits();

  // Open connections and worker threads, for tests and the stress run.
  struct Counts {
    size_t connections = 0;
    size_t workers = 0;       // of the quick pool
    size_t wait_workers = 0;  // of the waiting routes' pool
    size_t later = 0;         // requests waiting for a later answer
  };
  Counts counts() const;

  struct Impl;

 private:
  Listener(std::unique_ptr<Impl> impl, uint16_t port);
  std::unique_ptr<Impl> impl_;
  uint16_t port_;
};

}  // namespace molvane::bridge
