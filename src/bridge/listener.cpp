#include "bridge/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "core/thread_safety.hpp"
#include "frame/process.hpp"

namespace molvane::bridge {

namespace {

using std::chrono::milliseconds;

// A refused request's connection is drained (its unread body thrown away) for at most this long
// and this many bytes before it is closed, so the peer reads the answer instead of a reset.
constexpr int64_t drain_ms = 2000;
constexpr size_t drain_bytes = 8u << 20;
constexpr size_t read_chunk = 64u << 10;
// A buffer this large that is let go is handed back to the system at once, so a run of large
// bodies (kept or refused) leaves the process no bigger than before.
constexpr size_t give_back_bytes = 1u << 20;

void give_back(size_t bytes) {
  if (bytes >= give_back_bytes) ::malloc_trim(0);
}

// A body that has sent nothing for this long may be dropped to make room for others.
constexpr int64_t stalled_ms = 1000;

// The epoll word of a connection being answered: only its hang-up is watched.
constexpr uint64_t busy_mark = uint64_t{1} << 32;

std::string_view reason_of(int status) {
  std::string_view phrase = http_reason_phrase(status);
  return phrase.starts_with("<") ? "Status" : phrase;
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

// Whether a comma-separated header value names `word` (any case).
bool names_word(std::string_view value, std::string_view word) {
  for (const auto& piece : split(value, ','))
    if (ascii_lower(trim(piece)) == word) return true;
  return false;
}

// A loopback name, with the bound port or none: what a page reached through another host name
// (DNS rebinding) can never send.
bool host_allowed(std::string_view host, uint16_t port) {
  std::string h = ascii_lower(host);
  std::string_view name = h;
  std::string_view port_text;
  if (name.starts_with("[")) {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    port_text = name.substr(close + 1);
    name = name.substr(0, close + 1);
  } else if (size_t colon = name.find(':'); colon != std::string_view::npos) {
    port_text = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (name != "127.0.0.1" && name != "localhost" && name != "[::1]") return false;
  return port_text.empty() || port_text == ":" + std::to_string(port);
}

// ---- connections --------------------------------------------------------------------------------

enum class Phase { head, body, busy, draining };

struct Conn {
  UniqueFd fd;
  Phase phase = Phase::head;
  std::string in;
  bool head_started = false;  // the current request's first byte has come
  bool used = false;          // a request was answered on it
  bool vouched = false;       // its last head carried a valid token
  Lane lane = Lane::quick;
  std::shared_ptr<std::stop_source> stop;  // the request's, while it is answered
  int64_t deadline = 0;
  int64_t last_active = 0;
  uint64_t serial = 0;  // the order of accepting, so the older of two equally idle ones goes first
  Request request;
  size_t body_length = 0;
  size_t reserved = 0;
  bool keep_alive = false;
  size_t drained = 0;
  std::string remote;
  std::atomic<size_t>* open = nullptr;

  Conn(int fd_in, std::atomic<size_t>* counter) : fd(fd_in), open(counter) { ++*open; }
  ~Conn() { --*open; }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
};

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  LaterHandler later;  // instead of handler, for a route answered later
  RouteOptions options;

  bool matches(std::string_view m, std::string_view path) const {
    if (method != "*" && m != method) return false;
    if (ends_with(pattern, "*")) return starts_with(path, std::string_view(pattern).substr(0, pattern.size() - 1));
    return path == pattern;
  }
};

// Writes everything, waiting at most `timeout` for the peer to take more each time.
bool send_all(int fd, std::string_view data, milliseconds timeout) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Whether `bytes` more fit the socket's send buffer now, so that writing them cannot block.
bool fits_now(int fd, size_t bytes) {
  int queued = 0;
  int room = 0;
  socklen_t len = sizeof room;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, &len) != 0) return false;
  return queued >= 0 && room > 0 && static_cast<size_t>(queued) + bytes <= static_cast<size_t>(room) / 2;
}

class ChunkedWriter final : public StreamWriter {
 public:
  ChunkedWriter(int fd, milliseconds timeout, bool chunked) : fd_(fd), timeout_(timeout), chunked_(chunked) {}
  bool write(std::string_view bytes) override {
    if (gone_) return false;
    if (bytes.empty()) return true;  // an empty chunk would end the answer
    bool sent = chunked_ ? send_all(fd_, fmt::format("{:x}\r\n", bytes.size()), timeout_) &&
                               send_all(fd_, bytes, timeout_) && send_all(fd_, "\r\n", timeout_)
                         : send_all(fd_, bytes, timeout_);
    if (!sent) gone_ = true;
    return sent;
  }
  bool finish() {
    if (gone_) return false;
    return !chunked_ || send_all(fd_, "0\r\n\r\n", timeout_);
  }

 private:
  int fd_;
  milliseconds timeout_;
  bool chunked_;
  bool gone_ = false;
};

std::string head_of(const Response& res, std::string_view length_line, bool keep_alive) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", res.status, reason_of(res.status), res.content_type);
  head += length_line;
  for (const auto& [k, v] : res.headers) {
    // A header value must not be able to start another header.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    head += k + ": " + v + "\r\n";
  }
  head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

// ---- the listener -------------------------------------------------------------------------------

struct Listener::Impl {
  ListenerLimits limits;
  uint16_t port = 0;
  UniqueFd listen_fd;
  UniqueFd wake_fd;
  UniqueFd epoll_fd;
  UniqueFd spare_fd;  // given up for a moment when the process runs out of descriptors

  Mutex routes_mutex;
  std::vector<Route> routes GUARDED_BY(routes_mutex);

  std::stop_source stop;
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  std::atomic<size_t> open{0};
  uint64_t accepted = 0;  // owned by the loop thread
  std::jthread loop_thread;

  // Owned by the loop thread.
  std::map<int, std::unique_ptr<Conn>> conns;
  size_t reserved_total = 0;

  // Connections handed back by workers for their next request.
  Mutex back_mutex;
  std::vector<std::unique_ptr<Conn>> back GUARDED_BY(back_mutex);

  // Sockets of the requests being answered and their stop sources: a hang-up seen by the loop or
  // the listener's stop tells the handler; at stop the sockets are shut so their writes end.
  Mutex busy_mutex;
  std::map<int, std::shared_ptr<std::stop_source>> busy GUARDED_BY(busy_mutex);

  // A request for a worker: to be answered, or with its later answer ready to be sent.
  struct Job {
    std::unique_ptr<Conn> conn;
    std::optional<Response> ready;
  };

  // A worker pool: the quick one and the waiting routes' one.
  struct Pool {
    size_t max_workers = 0;
    Mutex mutex;
    std::condition_variable_any wake;
    std::deque<Job> waiting GUARDED_BY(mutex);
    std::vector<std::jthread> workers GUARDED_BY(mutex);
    size_t idle GUARDED_BY(mutex) = 0;
    size_t finishing GUARDED_BY(mutex) = 0;  // workers done with their request, coming back now
    size_t ready GUARDED_BY(mutex) = 0;      // later answers queued or being sent
    std::condition_variable_any sent;        // one of them was sent
  };
  Pool quick;
  Pool waits;

  // The connections of requests waiting for a later answer. Their answers may come after the
  // listener stopped (and was destroyed): they reach it only through here, while it is open.
  struct Held {
    struct Entry {
      std::unique_ptr<Conn> conn;
      bool handing = true;            // its handler's worker has not let it go yet
      std::optional<Response> early;  // an answer given meanwhile, which that worker sends
    };
    Mutex mutex;
    Impl* impl GUARDED_BY(mutex) = nullptr;  // none once the listener stops
    std::map<uint64_t, Entry> conns GUARDED_BY(mutex);
    uint64_t next GUARDED_BY(mutex) = 0;

    // Sends a request's answer, or closes it when its answer was dropped; once only.
    void settle(uint64_t id, std::optional<Response> res) EXCLUDES(mutex) {
      MutexLock g(mutex);
      if (!impl) return;
      auto it = conns.find(id);
      if (it == conns.end()) return;
      if (it->second.handing) {
        if (!it->second.early) it->second.early = std::move(res);
        return;
      }
      Job job{std::move(it->second.conn), std::move(res)};
      conns.erase(it);
      if (job.ready && impl->submit(job, false)) return;
      impl->forget_busy(job.conn->fd.get());  // closed with `job`
    }
  };
  std::shared_ptr<Held> held = std::make_shared<Held>();

  // What the copies of one request's Answer share: dropping the last unanswered closes the request.
  struct LaterAnswer {
    std::shared_ptr<Held> held;
    uint64_t id;
    LaterAnswer(std::shared_ptr<Held> h, uint64_t i) : held(std::move(h)), id(i) {}
    ~LaterAnswer() { held->settle(id, std::nullopt); }
    LaterAnswer(const LaterAnswer&) = delete;
    LaterAnswer& operator=(const LaterAnswer&) = delete;
  };

  Pool& pool_of(Lane lane) { return lane == Lane::waits ? waits : quick; }

  int64_t now() const { return limits.clock->now_ms(); }

  void wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd.get(), &one, sizeof one);
  }

  std::optional<Route> find_route(std::string_view method, std::string_view path) {
    MutexLock g(routes_mutex);
    for (int pass = 0; pass < 2; ++pass) {
      std::string_view m = pass == 0 ? method : std::string_view("GET");
      if (pass == 1 && method != "HEAD") break;
      for (auto it = routes.rbegin(); it != routes.rend(); ++it)
        if (it->matches(m, path)) return *it;
    }
    return std::nullopt;
  }

  // ---- the loop thread ----

  void run_loop(std::stop_token token) {
    epoll_event events[64];
    while (!token.stop_requested()) {
      int timeout = next_timeout();
      int n = ::epoll_wait(epoll_fd.get(), events, 64, timeout);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 & busy_mark) {
          peer_gone(static_cast<int>(events[i].data.u64 & 0xffffffffu));
          continue;
        }
        int fd = static_cast<int>(events[i].data.u64);
        if (fd == listen_fd.get()) {
          accept_all();
        } else if (fd == wake_fd.get()) {
          uint64_t v;
          (void)!::read(wake_fd.get(), &v, sizeof v);
          take_back();
        } else if (auto it = conns.find(fd); it != conns.end()) {
          on_readable(*it->second);
        }
      }
      expire();
    }
    // Stopping: every connection the loop holds is closed; those being answered end with their worker.
    for (auto& [fd, conn] : conns) release(*conn);
    conns.clear();
    listen_fd.reset();
    MutexLock g(back_mutex);
    back.clear();
  }

  int next_timeout() {
    if (conns.empty()) return -1;
    int64_t nearest = INT64_MAX;
    for (const auto& [fd, conn] : conns) nearest = std::min(nearest, conn->deadline);
    int64_t left = nearest - now();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
  }

  void watch(Conn& conn) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(conn.fd.get());
    ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, conn.fd.get(), &ev);
  }

  // While a request is answered only a hang-up is watched, once.
  void watch_hang_up(int fd) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = busy_mark | static_cast<uint64_t>(fd);
    ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, fd, &ev);
  }

  void peer_gone(int fd) {
    std::shared_ptr<std::stop_source> source;
    {
      MutexLock g(busy_mutex);
      if (auto it = busy.find(fd); it != busy.end()) source = it->second;
    }
    // Outside the lock: the handler's stop callbacks run here.
    if (source) source->request_stop();
  }

  void unwatch(Conn& conn) { ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, conn.fd.get(), nullptr); }

  void release(Conn& conn) {
    reserved_total -= conn.reserved;
    conn.reserved = 0;
  }

  void close_conn(int fd) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    unwatch(*it->second);
    release(*it->second);
    // What was read, not what was set aside for it: a head alone gives nothing back to trim.
    size_t held = it->second->in.size();
    conns.erase(it);
    give_back(held);
  }

  // How readily a connection is dropped to make room; none for one that is kept.
  static bool idle_longer(const Conn& a, const Conn& b) {
    return a.last_active != b.last_active ? a.last_active < b.last_active : a.serial < b.serial;
  }

  static std::optional<int> drop_rank(const Conn& conn) {
    if (conn.phase == Phase::draining) return 0;
    if (!conn.vouched && (conn.phase == Phase::head || conn.phase == Phase::body)) return 1;
    if (conn.phase == Phase::head) return 2;
    return std::nullopt;
  }

  // Closes a connection to make room: one already refused, else one without a valid token (idle or
  // mid-body), else an idle one, the longest quiet first; false when none may go.
  bool evict_one() {
    Conn* victim = nullptr;
    int victim_rank = 0;
    for (auto& [fd, conn] : conns) {
      auto rank = drop_rank(*conn);
      if (!rank) continue;
      if (!victim || *rank < victim_rank || (*rank == victim_rank && idle_longer(*conn, *victim))) {
        victim = conn.get();
        victim_rank = *rank;
      }
    }
    if (!victim) return false;
    close_conn(victim->fd.get());
    return true;
  }

  // Drops stalled bodies being read without a valid token, the longest stalled first, until
  // `wanted` more bytes fit.
  bool make_body_room(size_t wanted, const Conn& asking) {
    const int64_t stalled_since = now() - stalled_ms;
    while (reserved_total + wanted > limits.max_buffered_body_bytes) {
      Conn* oldest = nullptr;
      for (auto& [fd, conn] : conns)
        if (conn.get() != &asking && conn->phase == Phase::body && !conn->vouched &&
            conn->last_active <= stalled_since && (!oldest || idle_longer(*conn, *oldest)))
          oldest = conn.get();
      if (!oldest) return false;
      close_conn(oldest->fd.get());
    }
    return true;
  }

  void accept_all() {
    for (;;) {
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          if (evict_one()) continue;
          // Nothing to give up: take the connection with the spare descriptor and close it, so the
          // queue does not keep waking the loop.
          spare_fd.reset();
          int dropped = ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
          if (dropped >= 0) ::close(dropped);
          spare_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
          continue;
        }
        return;  // EAGAIN: the queue is empty
      }
      if (open.load() >= limits.max_connections && !evict_one()) {
        ::close(fd);
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_unique<Conn>(fd, &open);
      conn->serial = ++accepted;
      char text[INET_ADDRSTRLEN] = {};
      conn->remote = ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) ? text : "";
      conn->last_active = now();
      conn->deadline = conn->last_active + limits.unused_timeout.count();
      watch(*conn);
      conns.emplace(fd, std::move(conn));
    }
  }

  void take_back() {
    std::vector<std::unique_ptr<Conn>> returned;
    {
      MutexLock g(back_mutex);
      returned.swap(back);
    }
    for (auto& conn : returned) {
      conn->phase = Phase::head;
      conn->head_started = false;
      conn->used = true;
      conn->last_active = now();
      conn->deadline = conn->last_active + limits.idle_timeout.count();
      int fd = conn->fd.get();
      watch(*conn);
      auto [it, _] = conns.emplace(fd, std::move(conn));
      process(*it->second);  // a request may already be waiting in the buffer
    }
  }

  void on_readable(Conn& conn) {
    const int fd = conn.fd.get();
    char buf[read_chunk];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        close_conn(fd);
        return;
      }
      if (conn.phase == Phase::draining) {
        conn.drained += static_cast<size_t>(n);
        if (conn.drained > drain_bytes) {
          close_conn(fd);
          return;
        }
        continue;
      }
      conn.in.append(buf, static_cast<size_t>(n));
      conn.last_active = now();
      // Read no further than the current request needs, plus room for the next head.
      size_t wanted = conn.phase == Phase::body ? conn.body_length + limits.max_head_bytes : limits.max_head_bytes;
      if (conn.in.size() > wanted) break;
    }
    process(conn);
  }

  void expire() {
    const int64_t t = now();
    std::vector<int> due;
    for (const auto& [fd, conn] : conns)
      if (conn->deadline <= t) due.push_back(fd);
    for (int fd : due) {
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn& conn = *it->second;
      if (conn.phase == Phase::draining || !conn.head_started) {
        close_conn(fd);
      } else {
        refuse(conn, Response::text(408, "the request did not arrive in time"));
      }
    }
  }

  // Answers from the loop thread and closes after a short drain of what the peer still sends.
  void refuse(Conn& conn, const Response& res) {
    std::string bytes = head_of(res, fmt::format("Content-Length: {}\r\n", res.body.size()), false);
    if (conn.request.method != "HEAD") bytes += res.body;
    // A short answer on a socket that is not being read fits its buffer; what does not is lost.
    (void)::send(conn.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(conn.fd.get(), SHUT_WR);
    release(conn);
    conn.phase = Phase::draining;
    size_t held = conn.in.size();
    std::string().swap(conn.in);
    give_back(held);
    conn.deadline = now() + drain_ms;
  }

  // Reads as far as the buffer allows: a whole head, then a whole body, then hands the request on.
  void process(Conn& conn) {
    if (conn.phase == Phase::head) {
      if (conn.in.empty()) return;
      if (!conn.head_started) {
        conn.head_started = true;
        conn.deadline = now() + limits.head_timeout.count();
      }
      size_t end = conn.in.find("\r\n\r\n");
      size_t skip = 4;
      if (size_t lf = conn.in.find("\n\n"); lf != std::string::npos && (end == std::string::npos || lf < end)) {
        end = lf;
        skip = 2;
      }
      if (end == std::string::npos) {
        if (conn.in.size() > limits.max_head_bytes) refuse(conn, Response::text(431, "the request head is too large"));
        return;
      }
      if (end > limits.max_head_bytes) {
        refuse(conn, Response::text(431, "the request head is too large"));
        return;
      }
      std::string head = conn.in.substr(0, end);
      conn.in.erase(0, end + skip);
      conn.request = Request{};
      if (auto refusal = read_head(conn, head)) {
        refuse(conn, *refusal);
        return;
      }
      if (conn.body_length > 0) {
        conn.phase = Phase::body;
        conn.deadline =
            now() +
            (conn.vouched ? limits.body_timeout : std::min(limits.body_timeout, limits.tokenless_body_timeout)).count();
        conn.reserved = conn.body_length;
        reserved_total += conn.reserved;
        // Room for the body and the next head at once: a buffer grown by doubling would keep twice it.
        conn.in.reserve(conn.body_length + limits.max_head_bytes);
        if (conn.in.size() < conn.body_length && names_word(conn.request.header("expect"), "100-continue") &&
            conn.request.version == "HTTP/1.1") {
          constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
          (void)::send(conn.fd.get(), go_on.data(), go_on.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      } else {
        dispatch(conn);
        return;
      }
    }
    if (conn.phase == Phase::body && conn.in.size() >= conn.body_length) dispatch(conn);
  }

  // Parses and judges one request head; an answer refuses the request.
  std::optional<Response> read_head(Conn& conn, const std::string& head) {
    Request& req = conn.request;
    auto lines = split(head, '\n');
    for (auto& l : lines)
      if (!l.empty() && l.back() == '\r') l.pop_back();
    // Blank lines before a request are allowed.
    while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
    if (lines.empty()) return Response::text(400, "no request line");
    auto parts = split(lines[0], ' ');
    if (parts.size() != 3 || !is_token(parts[0]) || parts[1].empty() || parts[1][0] != '/')
      return Response::text(400, "malformed request line");
    req.method = parts[0];
    req.target = parts[1];
    req.version = parts[2];
    if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0")
      return Response::text(505, "only HTTP/1.0 and HTTP/1.1 are spoken here");
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      size_t colon = line.find(':');
      if (colon == std::string::npos || !is_token(std::string_view(line).substr(0, colon)))
        return Response::text(400, "malformed header line");
      req.headers.emplace(ascii_lower(std::string_view(line).substr(0, colon)),
                          std::string(trim(std::string_view(line).substr(colon + 1))));
    }
    req.remote_addr = conn.remote;
    size_t q = req.target.find('?');
    req.path = percent_decode(std::string_view(req.target).substr(0, q));
    if (q != std::string::npos) {
      for (const auto& piece : split(std::string_view(req.target).substr(q + 1), '&')) {
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        req.query.emplace(percent_decode(std::string_view(piece).substr(0, eq), PlusIsSpace::yes),
                          eq == std::string::npos
                              ? std::string()
                              : percent_decode(std::string_view(piece).substr(eq + 1), PlusIsSpace::yes));
      }
    }

    auto hosts = req.headers.equal_range("host");
    size_t host_count = static_cast<size_t>(std::distance(hosts.first, hosts.second));
    if (host_count > 1 || (host_count == 0 && req.version == "HTTP/1.1"))
      return Response::text(400, "one Host header is needed");
    if (host_count == 1 && !host_allowed(hosts.first->second, port))
      return Response::text(421, fmt::format("this server answers only for 127.0.0.1:{}", port));

    if (req.headers.contains("transfer-encoding")) return Response::text(411, "a request body needs a Content-Length");
    auto encoding = req.header("content-encoding");
    if (!encoding.empty() && ascii_lower(encoding) != "identity")
      return Response::text(415, "compressed request bodies are not accepted");
    conn.body_length = 0;
    std::optional<std::string> length_text;
    for (auto [it, stop] = req.headers.equal_range("content-length"); it != stop; ++it) {
      if (length_text && *length_text != it->second) return Response::text(400, "conflicting Content-Length");
      length_text = it->second;
    }
    if (length_text) {
      const std::string& t = *length_text;
      uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) {
        if (ec == std::errc::result_out_of_range)
          n = UINT64_MAX;
        else
          return Response::text(400, "malformed Content-Length");
      }
      if (n > limits.max_body_bytes)
        return Response::text(413, fmt::format("the request body is larger than {} MB", limits.max_body_bytes >> 20));
      conn.body_length = static_cast<size_t>(n);
    }
    conn.keep_alive = req.version == "HTTP/1.1" ? !names_word(req.header("connection"), "close")
                                                : names_word(req.header("connection"), "keep-alive");
    auto route = find_route(req.method, req.path);
    conn.lane = route ? route->options.lane : Lane::quick;
    conn.vouched = false;
    try {
      if (route && route->options.check)
        if (auto refusal = route->options.check(req)) return refusal;
      conn.vouched = route && route->options.token && route->options.token(req);
    } catch (const std::exception&) {
      return Response::text(500, "");
    }
    if (conn.body_length > 0 && !make_body_room(conn.body_length, conn))
      return Response::text(503, "too many requests are being read; try again");
    return std::nullopt;
  }

  void dispatch(Conn& conn) {
    // The body moves out and what follows it gets a buffer of its own size: nothing of a large
    // body's buffer stays with the connection.
    // (Assigning a short string would keep the large buffer: the moves and swaps below do not.)
    if (conn.in.size() == conn.body_length) {
      conn.request.body = std::move(conn.in);
      std::string().swap(conn.in);
    } else {
      conn.request.body = conn.in.substr(0, conn.body_length);
      std::string rest = conn.in.substr(conn.body_length);
      size_t held = conn.in.capacity();
      conn.in.swap(rest);
      std::string().swap(rest);
      give_back(held);
    }
    release(conn);
    conn.phase = Phase::busy;
    const int fd = conn.fd.get();
    unwatch(conn);
    auto owned = std::move(conns.at(fd));
    conns.erase(fd);
    owned->stop = std::make_shared<std::stop_source>();
    {
      MutexLock g(busy_mutex);
      busy[fd] = owned->stop;
    }
    watch_hang_up(fd);
    Job job{std::move(owned), std::nullopt};
    if (!submit(job, true)) {
      owned = std::move(job.conn);
      unwatch(*owned);
      {
        MutexLock g(busy_mutex);
        busy.erase(fd);
      }
      Conn& c = *owned;
      conns.emplace(fd, std::move(owned));
      watch(c);
      refuse(c, Response::text(503, "the desk is busy; try again"));
    }
  }

  // ---- the worker pool ----

  // Queues a whole request on its lane's pool, a ready answer on the quick one; false (the job kept)
  // when a bounded queue is full or no worker exists. Ready answers are bounded by the held requests.
  bool submit(Job& job, bool bounded) {
    Pool& pool = job.ready ? quick : pool_of(job.conn->lane);
    MutexLock g(pool.mutex);
    if (bounded && pool.waiting.size() >= limits.max_waiting) return false;
    if (pool.idle + pool.finishing <= pool.waiting.size() && pool.workers.size() < pool.max_workers) {
      try {
        pool.workers.emplace_back([this, &pool](std::stop_token token) { work(pool, token); });
      } catch (const std::system_error&) {
        if (pool.workers.empty()) return false;
      }
    }
    if (job.ready) ++pool.ready;
    pool.waiting.push_back(std::move(job));
    pool.wake.notify_one();
    return true;
  }

  // A request that is closed unanswered leaves the busy set first: its descriptor may be reused.
  void forget_busy(int fd) {
    MutexLock g(busy_mutex);
    busy.erase(fd);
    ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, fd, nullptr);
  }

  // One worker's turn: its pool, and whether it counts itself there as finishing.
  struct Turn {
    Pool& pool;
    bool finishing = false;
  };

  // Once a worker's answer is out (or handed over), a request that comes meanwhile waits the moment
  // it takes the worker to come back rather than starting another.
  static void finish_soon(Turn& turn) {
    if (turn.finishing) return;
    MutexLock g(turn.pool.mutex);
    ++turn.pool.finishing;
    turn.finishing = true;
  }

  void work(Pool& pool, std::stop_token token) {
    Turn turn{pool};
    for (;;) {
      Job job;
      {
        MutexLock lock(pool.mutex);
        if (std::exchange(turn.finishing, false)) --pool.finishing;
        ++pool.idle;
        bool got = pool.wake.wait(lock.unique(), token, [&]() REQUIRES(pool.mutex) { return !pool.waiting.empty(); });
        --pool.idle;
        if (!got) return;
        job = std::move(pool.waiting.front());
        pool.waiting.pop_front();
      }
      if (job.ready) {
        std::shared_ptr<std::stop_source> source = job.conn->stop;
        std::stop_callback relay(token, [source] { source->request_stop(); });
        send(std::move(job.conn), std::move(*job.ready), token, turn);
        MutexLock g(pool.mutex);
        --pool.ready;
        pool.sent.notify_all();
      } else {
        answer(std::move(job.conn), token, turn);
      }
    }
  }

  void answer(std::unique_ptr<Conn> conn, std::stop_token token, Turn& turn) {
    Request& req = conn->request;
    std::shared_ptr<std::stop_source> source = conn->stop;
    // The listener's stop reaches the request through its own source, which a hang-up also sets.
    std::stop_callback relay(token, [source] { source->request_stop(); });
    req.stop = source->get_token();
    const size_t body_bytes = req.body.capacity();
    Response res;
    auto route = find_route(req.method, req.path);
    if (route && route->later) return hand_later(std::move(conn), *route, token, turn);
    if (route) {
      try {
        res = route->handler(req);
      } catch (const std::exception& e) {
        res = Response::text(500, e.what());
      }
    } else {
      res = Response::text(404, "not found");
    }
    send(std::move(conn), std::move(res), token, turn, body_bytes);
  }

  // Holds the request's connection until its answer comes; the worker goes back to its pool at once.
  // An answer given once it let go goes to the quick pool, where this worker counts as finishing.
  void hand_later(std::unique_ptr<Conn> conn, const Route& route, std::stop_token token, Turn& turn) {
    Request req = std::move(conn->request);
    conn->request = Request{};
    conn->request.method = req.method;  // what sending the answer reads
    conn->request.version = req.version;
    const size_t body_bytes = req.body.capacity();
    uint64_t id = 0;
    {
      MutexLock g(held->mutex);
      if (!held->impl) {
        forget_busy(conn->fd.get());  // stopping: closed with `conn`
        return;
      }
      id = ++held->next;
      held->conns.emplace(id, Held::Entry{std::move(conn), true, std::nullopt});
    }
    auto shared = std::make_shared<LaterAnswer>(held, id);
    Answer answer = [shared](Response res) {
      res.stream = nullptr;  // a later answer is sent whole
      shared->held->settle(shared->id, std::move(res));
    };
    try {
      route.later(req, answer);
    } catch (const std::exception& e) {
      answer(Response::text(500, e.what()));
    }
    {
      Request spent = std::move(req);
    }
    give_back(body_bytes);
    // An answer that came while the handler ran (or just after) is sent by this worker; a later
    // one by the quick pool.
    std::optional<Job> now;
    {
      MutexLock g(held->mutex);
      auto it = held->conns.find(id);
      if (it == held->conns.end()) return;
      it->second.handing = false;
      if (it->second.early) {
        now = Job{std::move(it->second.conn), std::move(it->second.early)};
        held->conns.erase(it);
      } else {
        finish_soon(turn);
      }
    }
    if (now) send(std::move(now->conn), std::move(*now->ready), token, turn);
  }

  // Writes an answer and hands the connection back for its next request, or closes it.
  void send(std::unique_ptr<Conn> conn, Response res, std::stop_token token, Turn& turn, size_t body_bytes = 0) {
    Request& req = conn->request;
    std::shared_ptr<std::stop_source> source = conn->stop;
    const int fd = conn->fd.get();
    bool head_only = req.method == "HEAD";
    bool keep = false;
    if (res.stream) {
      bool chunked = req.version == "HTTP/1.1";
      std::string head = head_of(res, chunked ? "Transfer-Encoding: chunked\r\n" : "", false);
      if (send_all(fd, head, limits.write_timeout) && !head_only) {
        ChunkedWriter writer(fd, limits.write_timeout, chunked);
        res.stream(writer);
        // Quietly: a client that hung up has nothing left to read; the connection closes either way.
        (void)writer.finish();
      }
    } else {
      keep = conn->keep_alive && !token.stop_requested();
      std::string bytes = head_of(res, fmt::format("Content-Length: {}\r\n", res.body.size()), keep);
      // An answer that cannot block is as good as sent: the peer may ask again before this returns.
      if (fits_now(fd, bytes.size() + (head_only ? 0 : res.body.size()))) finish_soon(turn);
      bool sent =
          send_all(fd, bytes, limits.write_timeout) && (head_only || send_all(fd, res.body, limits.write_timeout));
      keep = keep && sent;
    }
    finish_soon(turn);  // only now for a write that could block: a slow reader never holds up a request
    // Destroyed, not assigned over: an assignment would keep the body's buffer for the next request.
    {
      Request spent = std::move(conn->request);
    }
    conn->request = Request{};
    // A large answer (a board, a report) was made and let go on its way here, after the command's
    // own give-back: it goes back now too.
    const size_t answer_bytes = res.body.capacity();
    {
      Response spent = std::move(res);
    }
    give_back(std::max(body_bytes, answer_bytes));
    // Out of the busy set first: once handed back or closed, the descriptor may serve another request.
    {
      MutexLock g(busy_mutex);
      busy.erase(fd);
      ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, fd, nullptr);
    }
    conn->stop.reset();
    if (source->stop_requested()) keep = false;  // the peer has gone, or the listener stops
    if (!keep) return;                           // the connection closes with `conn`
    {
      MutexLock g(back_mutex);
      back.push_back(std::move(conn));
    }
    wake();
  }

  void stop_all() {
    stop.request_stop();
    wake();
    if (loop_thread.joinable()) loop_thread.join();
    // Later answers already given (those the stopping owner gave last) go out before the sockets
    // shut, for a short while.
    {
      MutexLock lock(quick.mutex);
      quick.sent.wait_for(lock.unique(), std::chrono::seconds(1),
                          [&]() REQUIRES(quick.mutex) { return quick.ready == 0; });
    }
    {
      MutexLock g(busy_mutex);
      for (const auto& [fd, source] : busy) ::shutdown(fd, SHUT_RDWR);
    }
    // Requests waiting for a later answer are closed; an answer that comes after finds nothing.
    std::map<uint64_t, Held::Entry> let_go;
    {
      MutexLock g(held->mutex);
      held->impl = nullptr;
      let_go.swap(held->conns);
    }
    for (const auto& [id, entry] : let_go) forget_busy(entry.conn->fd.get());
    let_go.clear();
    std::vector<std::jthread> joined;
    for (Pool* pool : {&quick, &waits}) {
      {
        MutexLock g(pool->mutex);
        for (auto& w : pool->workers) w.request_stop();
        for (auto& w : pool->workers) joined.push_back(std::move(w));
        pool->workers.clear();
        pool->waiting.clear();
      }
      pool->wake.notify_all();
    }
    joined.clear();  // joins
    MutexLock g(back_mutex);
    back.clear();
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

Result<std::unique_ptr<Listener>> Listener::bind_loopback(ListenerLimits limits) {
  auto bind_error = [](int err) { return fail("bridge bind: " + errno_text(err)); };
  auto impl = std::make_unique<Impl>();
  if (!limits.clock) limits.clock = std::shared_ptr<Clock>(&SystemClock::instance(), [](Clock*) {});
  impl->limits = std::move(limits);
  impl->quick.max_workers = impl->limits.max_workers;
  impl->waits.max_workers = impl->limits.max_wait_workers;
  {
    MutexLock g(impl->held->mutex);
    impl->held->impl = impl.get();
  }

  impl->listen_fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!impl->listen_fd) return bind_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return bind_error(errno);
  if (::listen(impl->listen_fd.get(), impl->limits.backlog) != 0) return bind_error(errno);
  socklen_t len = sizeof addr;
  if (::getsockname(impl->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return bind_error(errno);
  impl->port = ntohs(addr.sin_port);

  impl->wake_fd = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  impl->epoll_fd = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  impl->spare_fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!impl->wake_fd || !impl->epoll_fd) return bind_error(errno);
  for (int fd : {impl->listen_fd.get(), impl->wake_fd.get()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(fd);
    if (::epoll_ctl(impl->epoll_fd.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return bind_error(errno);
  }
  uint16_t port = impl->port;
  return std::unique_ptr<Listener>(new Listener(std::move(impl), port));
}

Listener::Listener(std::unique_ptr<Impl> impl, uint16_t port) : impl_(std::move(impl)), port_(port) {}

Listener::~Listener() { stop(); }

void Listener::route(std::string method, std::string pattern, Handler handler, RouteOptions options) {
  MutexLock g(impl_->routes_mutex);
  impl_->routes.push_back({std::move(method), std::move(pattern), std::move(handler), {}, std::move(options)});
}

void Listener::route_later(std::string method, std::string pattern, LaterHandler handler, RouteOptions options) {
  options.lane = Lane::quick;  // the handler returns at once
  MutexLock g(impl_->routes_mutex);
  impl_->routes.push_back({std::move(method), std::move(pattern), {}, std::move(handler), std::move(options)});
}

Result<void> Listener::start() {
  if (impl_->stopped) return fail("bridge: the listener was stopped");
  if (impl_->started.exchange(true)) return ok();
  try {
    impl_->loop_thread = std::jthread([raw = impl_.get(), token = impl_->stop.get_token()] { raw->run_loop(token); });
  } catch (const std::system_error& e) {
    impl_->started = false;
    return fail(std::string("bridge: ") + e.what());
  }
  return ok();
}

void Listener::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  impl_->stop_all();
  impl_->listen_fd.reset();
}

void Listener::check_time_limits() { impl_->wake(); }

Listener::Counts Listener::counts() const {
  Counts c{.connections = impl_->open.load()};
  {
    MutexLock g(impl_->quick.mutex);
    c.workers = impl_->quick.workers.size();
  }
  {
    MutexLock g(impl_->waits.mutex);
    c.wait_workers = impl_->waits.workers.size();
  }
  MutexLock g(impl_->held->mutex);
  c.later = impl_->held->conns.size();
  return c;
}

}  // namespace molvane::bridge
