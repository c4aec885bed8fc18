#pragma once
// A raw-socket HTTP client for tests: sends bytes exactly as given and reads back one answer
// (Content-Length, chunked, or up to the close), so a test controls every header and framing detail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "frame/process.hpp"

namespace molvane::testing {

struct RawAnswer {
  std::string version;
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool chunked = false;
  bool closed = false;  // the server closed the connection after it

  std::string header(std::string_view name) const {
    auto it = headers.find(ascii_lower(name));
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(std::string_view name) const { return headers.contains(ascii_lower(name)); }
};

class RawConnection {
 public:
  explicit RawConnection(uint16_t port) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int one = 1;
    if (connected_) ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  // False when the peer is gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Bytes until `part` was read (kept for the next read), the close, or the limit; the limit only
  // bounds a failing test.
  bool read_until(std::string_view part, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (buf_.find(part) == std::string::npos) {
      if (!fill(until)) return false;
    }
    return true;
  }

  // One whole answer; none when the connection ended (or the limit passed) before its end.
  std::optional<RawAnswer> answer(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill(until)) return std::nullopt;
    size_t end = buf_.find("\r\n\r\n");
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    RawAnswer a;
    auto lines = split(head, '\n');
    for (auto& l : lines)
      if (!l.empty() && l.back() == '\r') l.pop_back();
    if (lines.empty()) return std::nullopt;
    size_t sp = lines[0].find(' ');
    a.version = lines[0].substr(0, sp);
    a.status = std::stoi(lines[0].substr(sp + 1, 3));
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      a.headers.emplace(ascii_lower(lines[i].substr(0, colon)), std::string(trim(lines[i].substr(colon + 1))));
    }
    if (head_only_) {
      head_only_ = false;
      return a;
    }
    if (ascii_lower(a.header("transfer-encoding")) == "chunked") {
      a.chunked = true;
      for (;;) {
        while (buf_.find("\r\n") == std::string::npos)
          if (!fill(until)) return std::nullopt;
        size_t lf = buf_.find("\r\n");
        size_t size = std::stoul(buf_.substr(0, lf), nullptr, 16);
        while (buf_.size() < lf + 2 + size + 2)
          if (!fill(until)) return std::nullopt;
        a.body += buf_.substr(lf + 2, size);
        buf_.erase(0, lf + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (a.has_header("content-length")) {
      size_t size = std::stoul(a.header("content-length"));
      while (buf_.size() < size)
        if (!fill(until)) return std::nullopt;
      a.body = buf_.substr(0, size);
      buf_.erase(0, size);
    } else {
      while (fill(until)) {
      }
      if (!eof_) return std::nullopt;
      a.body = std::exchange(buf_, {});
    }
    a.closed = peer_closed();
    return a;
  }

  // The next answer has headers only (the answer to HEAD).
  void expect_head_only() { head_only_ = true; }

  // True when the server has closed its side (reads give the end of the stream at once).
  bool peer_closed(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    if (eof_) return true;
    auto until = std::chrono::steady_clock::now() + wait;
    while (!eof_) {
      pollfd p{fd_.get(), POLLIN, 0};
      int left = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
      if (::poll(&p, 1, left) <= 0) return false;
      char chunk[65536];
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        break;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  std::string& pending() { return buf_; }

 private:
  bool fill(std::chrono::steady_clock::time_point until) {
    if (eof_) return false;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char chunk[65536];
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  UniqueFd fd_;
  bool connected_ = false;
  bool eof_ = false;
  bool head_only_ = false;
  std::string buf_;
};

// A POST of `body` to `path` as the agents' tool server writes it (HTTP/1.0, Host 127.0.0.1).
inline std::string tool_post(std::string_view path, std::string_view body, std::string_view version = "HTTP/1.0",
                             std::string_view host = "127.0.0.1") {
  std::string r = "POST " + std::string(path) + " " + std::string(version) + "\r\n";
  if (!host.empty()) r += "Host: " + std::string(host) + "\r\n";
  r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

// One request on a new connection and its answer.
inline std::optional<RawAnswer> raw_exchange(uint16_t port, std::string_view request,
                                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  RawConnection c(port);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  return c.answer(limit);
}

}  // namespace molvane::testing
