#include "bridge/listener.hpp"

#include <fcntl.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/workers.hpp"

namespace molvane::bridge {

namespace {

// Long answers (event streams, tool calls that wait for the owner) must not hold up other
// connections, so each connection gets a thread of its own (a worker of the listener) instead of a
// fixed pool.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(Workers& threads) : threads_(threads) {}

  void enqueue(std::function<void()> fn) override {
    // No thread to be had (or the listener is stopping): served on the accepting thread rather than
    // dropped.
    if (!threads_.start("bridge connection", [fn](std::stop_token) { fn(); })) fn();
  }

  // The listener's stop waits for the open connections itself.
  void shutdown() override {}

 private:
  Workers& threads_;
};

class SinkWriter final : public StreamWriter {
 public:
  explicit SinkWriter(httplib::DataSink& sink) : sink_(sink) {}
  bool write(std::string_view bytes) override {
    if (gone_) return false;
    if (bytes.empty()) return true;
    if (!sink_.write(bytes.data(), bytes.size())) gone_ = true;
    return !gone_;
  }

 private:
  httplib::DataSink& sink_;
  bool gone_ = false;
};

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;

  bool matches(std::string_view m, std::string_view path) const {
    if (m != method) return false;
    if (ends_with(pattern, "*")) return starts_with(path, std::string_view(pattern).substr(0, pattern.size() - 1));
    return path == pattern;
  }
};

}  // namespace

struct Listener::Impl {
  httplib::Server server;
  std::mutex routes_mutex;
  std::vector<Route> routes;
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> loop_ended{false};
  // The listening thread and one per connection; declared last, so that they are joined before the
  // server they use goes.
  Workers threads;

  std::optional<Handler> find(std::string_view method, std::string_view path) {
    std::lock_guard g(routes_mutex);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it)
      if (it->matches(method, path)) return it->handler;
    return std::nullopt;
  }

  void serve(const httplib::Request& hreq, httplib::Response& hres) {
    auto handler = find(hreq.method, hreq.path);
    if (!handler) {
      hres.status = 404;
      hres.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    req.body = hreq.body;
    req.remote_addr = hreq.remote_addr;
    for (const auto& [k, v] : hreq.headers) req.headers.emplace(ascii_lower(k), v);
    for (const auto& [k, v] : hreq.params) req.query.emplace(k, v);
    Response res;
    try {
      res = (*handler)(req);
    } catch (const std::exception& e) {
      res = Response::text(500, e.what());
    }
    hres.status = res.status;
    for (const auto& [k, v] : res.headers) hres.set_header(k, v);
    if (res.stream) {
      hres.set_chunked_content_provider(res.content_type,
                                        [stream = std::move(res.stream)](size_t, httplib::DataSink& sink) {
                                          SinkWriter writer(sink);
                                          stream(writer);
                                          sink.done();
                                          return true;
                                        });
    } else {
      hres.set_content(res.body, res.content_type);
    }
  }
};

std::string Request::header(std::string_view name) const {
  auto it = headers.find(ascii_lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::optional<std::string> Request::param(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

Result<std::unique_ptr<Listener>> Listener::bind_loopback() {
  auto impl = std::make_unique<Impl>();
  auto* raw = impl.get();
  impl->server.new_task_queue = [raw] { return new ThreadPerConnection(raw->threads); };
  // No agent the desk starts may inherit the listening socket.
  impl->server.set_socket_options([](int sock) {
    int flags = fcntl(sock, F_GETFD);
    if (flags >= 0) fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
  });
  auto serve = [raw](const httplib::Request& req, httplib::Response& res) { raw->serve(req, res); };
  impl->server.Get(".*", serve);
  impl->server.Post(".*", serve);
  impl->server.Put(".*", serve);
  impl->server.Delete(".*", serve);
  impl->server.Patch(".*", serve);
  impl->server.Options(".*", serve);
  errno = 0;
  int port = impl->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    int err = errno;
    return fail("bridge bind: " + (err ? errno_text(err) : std::string("the address could not be bound")));
  }
  return std::unique_ptr<Listener>(new Listener(std::move(impl), static_cast<uint16_t>(port)));
}

Listener::Listener(std::unique_ptr<Impl> impl, uint16_t port) : impl_(std::move(impl)), port_(port) {}

Listener::~Listener() {
  stop();
  // A connection still open after the stop goes on using the server: it keeps it, rather than the
  // listener waiting for it without end.
  if (impl_->threads.running() > 0) (void)impl_.release();
}

void Listener::route(std::string method, std::string pattern, Handler handler) {
  std::lock_guard g(impl_->routes_mutex);
  impl_->routes.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

Result<void> Listener::start() {
  if (impl_->stopped) return fail("bridge: the listener was stopped");
  if (impl_->started.exchange(true)) return ok();
  auto started = impl_->threads.start("bridge listener", [raw = impl_.get()](std::stop_token) {
    raw->server.listen_after_bind();
    raw->loop_ended = true;
  });
  if (!started) {
    impl_->started = false;
    return fail("bridge: " + started.error());
  }
  return ok();
}

void Listener::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  // The server ignores a stop until its loop runs, so a stop right after start waits for that.
  if (impl_->started)
    while (!impl_->server.is_running() && !impl_->loop_ended) std::this_thread::yield();
  impl_->server.stop();
  // Open connections get a moment to finish the answers they are writing; idle keep-alive ones
  // notice the stop by themselves.
  auto late = impl_->threads.stop_and_join(std::chrono::seconds(3));
  if (!late.empty()) std::fprintf(stderr, "bridge: %zu connection(s) still open after the stop\n", late.size());
}

}  // namespace molvane::bridge
