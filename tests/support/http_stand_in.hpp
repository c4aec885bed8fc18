#pragma once
// A small HTTP peer on loopback for client tests: answers every connection with the same bytes,
// after reading its request (head and Content-Length body), and keeps the last request read.
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/loopback.hpp"

namespace molvane::test_support {

class HttpStandIn {
 public:
  explicit HttpStandIn(std::string answer) : answer_(std::move(answer)) {
    auto socket = listen_on_loopback(4);
    fd_ = socket.fd;
    port_ = socket.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpStandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The last request read; valid once its answer was received.
  std::string request() {
    std::lock_guard g(mutex_);
    return request_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      size_t want = std::string::npos;
      while (got.size() < want) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        auto end = got.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t length = 0;
        if (auto at = got.find("Content-Length: "); at != std::string::npos && at < end)
          length = std::stoul(got.substr(at + 16));
        want = end + 4 + length;
      }
      {
        std::lock_guard g(mutex_);
        request_ = std::move(got);
      }
      (void)!::write(c, answer_.data(), answer_.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::string answer_;
  std::mutex mutex_;
  std::string request_;
  std::thread thread_;
};

}  // namespace molvane::test_support
