#pragma once
// A Redis peer on a free loopback port that refuses HELLO (so the client speaks RESP2), then answers
// the next command with the first half of a bulk reply and nothing more, holding the connection open.
// `close_all` drops every socket, which ends whatever still waits on it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "support/loopback.hpp"

namespace molvane::test_fakes {

class RedisHalf {
 public:
  RedisHalf() {
    auto socket = test_support::listen_on_loopback(16);
    listen_fd_ = socket.fd;
    port_ = socket.port;
    server_ = std::thread([this, fd = socket.fd] { serve(fd); });
  }
  RedisHalf(const RedisHalf&) = delete;
  RedisHalf& operator=(const RedisHalf&) = delete;
  ~RedisHalf() {
    close_all();
    if (server_.joinable()) server_.join();
  }

  uint16_t port() const { return port_; }
  // Whether the half reply has gone out.
  bool stalled() const { return stalled_.load(); }
  void close_all() {
    done_ = true;
    if (int fd = listen_fd_.exchange(-1); fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

 private:
  void serve(int listen_fd) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The client writes each command whole and waits for its reply: one read is one command.
    int commands = 0;
    char chunk[4096];
    while (!done_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      std::string reply = ++commands == 1 ? "-ERR unknown command 'HELLO'\r\n" : "$10\r\nhalf";
      if (commands > 2) continue;
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);  // the client sees what arrives
      if (commands == 2) stalled_ = true;
    }
    ::close(fd);
  }

  std::atomic<int> listen_fd_{-1};
  uint16_t port_ = 0;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> done_{false};
  std::thread server_;
};

}  // namespace molvane::test_fakes
