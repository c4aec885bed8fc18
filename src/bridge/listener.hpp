#pragma once
// The desk's loopback HTTP listener: bound to 127.0.0.1 on a port the system picks, serving routes
// that any module may add at any time. Each connection is served on a thread of its own, so a slow
// or long-lived answer (a stream of events, a tool call that waits) never holds up the others.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace molvane::bridge {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query
  std::string body;
  std::string remote_addr;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::multimap<std::string, std::string> query;    // decoded

  // The first value of a header (name in any case), or empty text.
  std::string header(std::string_view name) const;
  // The first value of a query parameter, or none.
  std::optional<std::string> param(std::string_view name) const;
};

// Writes a streamed answer piece by piece; write gives false once the peer has gone.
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
  // When set, the body is streamed (chunked) instead: the function runs on the connection's thread
  // and the answer ends when it returns.
  std::function<void(StreamWriter&)> stream;

  static Response text(int status, std::string body);
  static Response json(int status, std::string body);
};

using Handler = std::function<Response(const Request&)>;

class Listener {
 public:
  // Binds 127.0.0.1 on a free port. The error reads "bridge bind: " and the system's reason.
  static Result<std::unique_ptr<Listener>> bind_loopback();

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }

  // Adds a route; a pattern ending in "*" matches every path that starts with the rest, any other
  // pattern only itself. The newest matching route wins, so later modules can take over a path.
  // Thread-safe; may be called before or after start.
  void route(std::string method, std::string pattern, Handler handler);
  void get(std::string pattern, Handler handler) { route("GET", std::move(pattern), std::move(handler)); }
  void post(std::string pattern, Handler handler) { route("POST", std::move(pattern), std::move(handler)); }

  // Starts the request thread; requests wait in the socket's queue until then.
  Result<void> start();
  // Stops accepting and waits up to 3 s for the open connections to finish their answers; how many
  // are still open then is said on standard error, and they keep the server until they end.
  // Idempotent.
  void stop();

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl, uint16_t port);
  std::unique_ptr<Impl> impl_;
  uint16_t port_;
};

}  // namespace molvane::bridge
