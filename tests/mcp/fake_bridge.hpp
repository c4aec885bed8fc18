#pragma once
// A scripted stand-in for the desk's bridge on a loopback port: it records every request's bytes
// exactly as they came and answers with the bytes it is given, then closes, as HTTP/1.0 wants.
// It can also hold its answers until released, or accept and never answer.
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "frame/process.hpp"

namespace molvane::mcp::testing {

// A whole HTTP answer of the bridge with a JSON body.
inline std::string http_answer(std::string_view body, int status = 200) {
  return "HTTP/1.0 " + std::to_string(status) +
         " OK\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

inline std::string json_answer(const Json& body) { return http_answer(dump_compact(body)); }

class FakeBridge {
 public:
  enum class Mode { answer, hold, silent };

  explicit FakeBridge(std::string answer = json_answer(Json{{"ok", true}, {"text", "done"}}))
      : answer_(std::move(answer)) {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!listen_ || ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_.get(), 16) != 0 || ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("fake bridge: cannot listen");
    port_ = ntohs(a.sin_port);
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::jthread([this] { serve(); });
  }

  ~FakeBridge() {
    {
      std::lock_guard g(lock_);
      mode_ = Mode::answer;
    }
    changed_.notify_all();
    uint64_t one = 1;
    (void)::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  uint16_t port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }

  void set_answer(std::string answer) {
    std::lock_guard g(lock_);
    answer_ = std::move(answer);
  }
  void set_answer(const Json& body) { set_answer(json_answer(body)); }

  // hold: each answer waits for release(); silent: connections are taken and never answered.
  void set_mode(Mode mode) {
    {
      std::lock_guard g(lock_);
      mode_ = mode;
    }
    changed_.notify_all();
  }
  void release() { set_mode(Mode::answer); }

  std::vector<std::string> requests() const {
    std::lock_guard g(lock_);
    return requests_;
  }

  // Waits until `n` requests have come in; the limit only bounds a failing test.
  bool wait_requests(size_t n) {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, std::chrono::seconds(60), [&] { return requests_.size() >= n; });
  }

  // The body of request `i` (after the blank line).
  std::string body(size_t i) const {
    auto all = requests();
    if (i >= all.size()) return {};
    auto blank = all[i].find("\r\n\r\n");
    return blank == std::string::npos ? std::string() : all[i].substr(blank + 4);
  }

 private:
  // One connection at a time, as the server sends one request at a time.
  void serve() {
    std::vector<UniqueFd> kept;  // silent connections stay open until the end
    for (;;) {
      pollfd p[2] = {{listen_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      std::string request = read_request(conn.get());
      std::string answer;
      {
        std::unique_lock g(lock_);
        requests_.push_back(request);
        changed_.notify_all();
        if (mode_ == Mode::silent) {
          kept.push_back(std::move(conn));
          continue;
        }
        changed_.wait(g, [&] { return mode_ != Mode::hold; });
        answer = answer_;
      }
      (void)write_all(conn.get(), answer);
    }
  }

  // The head, then as many body bytes as Content-Length says.
  static std::string read_request(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
      auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t length = 0;
        auto at = got.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(got.substr(at + 16));
        if (got.size() >= head_end + 4 + length) return got;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, size_t(n));
    }
  }

  UniqueFd listen_;
  UniqueFd stop_;
  uint16_t port_ = 0;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::string answer_;
  Mode mode_ = Mode::answer;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

}  // namespace molvane::mcp::testing
