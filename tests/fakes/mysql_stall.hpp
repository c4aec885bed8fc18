#pragma once
// A MySQL/MariaDB server on a free loopback port that lets every client in (any user, no password
// check), answers "SET ..." statements with OK and never answers anything else; or, stalling at the
// handshake, greets the client and never answers its login. `stalled` counts the statements (or
// logins) left unanswered; `close_all` drops every socket, which ends whatever still waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace molvane::test_fakes {

class MysqlStall {
 public:
  enum class At { statement, handshake };
  explicit MysqlStall(At at = At::statement) : at_(at) {
    auto socket = test_support::listen_on_loopback(16);
    int fd = socket.fd;
    listen_fd_ = fd;
    port_ = socket.port;
    acceptor_ = std::thread([this, fd] { accept_loop(fd); });
  }
  MysqlStall(const MysqlStall&) = delete;
  MysqlStall& operator=(const MysqlStall&) = delete;
  ~MysqlStall() {
    close_all();
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard g(mutex_);
    for (auto& t : sessions_) t.join();
    for (int fd : fds_) ::close(fd);
  }

  uint16_t port() const { return port_; }
  int stalled() const { return stalled_.load(); }
  void close_all() {
    if (int fd = listen_fd_.exchange(-1); fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    std::lock_guard g(mutex_);
    closed_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  static void send_packet(int fd, uint8_t seq, const std::string& body) {
    std::string out;
    out += static_cast<char>(body.size() & 0xff);
    out += static_cast<char>((body.size() >> 8) & 0xff);
    out += static_cast<char>((body.size() >> 16) & 0xff);
    out += static_cast<char>(seq);
    out += body;
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }
  // One packet's sequence number and body, or false when the client went.
  static bool read_packet(int fd, uint8_t& seq, std::string& body) {
    unsigned char head[4];
    if (!test_support::read_exact(fd, head, 4)) return false;
    size_t len = head[0] | (head[1] << 8) | (head[2] << 16);
    seq = head[3];
    body.assign(len, '\0');
    return test_support::read_exact(fd, body.data(), len);
  }
  static std::string ok_packet() { return std::string("\x00\x00\x00\x02\x00\x00\x00", 7); }

  void accept_loop(int listen_fd) {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard g(mutex_);
      if (closed_) {
        ::close(fd);
        return;
      }
      fds_.push_back(fd);
      sessions_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // Protocol 10 greeting: protocol 4.1, secure connection and plugin auth, a 20-byte scramble.
    std::string greeting("\x0a", 1);
    greeting += std::string("5.5.5-10.11.0-MariaDB\0", 22);
    greeting += std::string("\x07\x00\x00\x00", 4);  // connection id
    greeting += "abcdefgh";
    greeting += '\0';
    uint32_t caps = 0x0000a20f | 0x00080000 | 0x00020000;  // 4.1, secure connection, plugin auth, multi-results
    greeting += static_cast<char>(caps & 0xff);
    greeting += static_cast<char>((caps >> 8) & 0xff);
    greeting += '\x2d';                      // utf8mb4
    greeting += std::string("\x02\x00", 2);  // status: autocommit
    greeting += static_cast<char>((caps >> 16) & 0xff);
    greeting += static_cast<char>((caps >> 24) & 0xff);
    greeting += '\x15';  // scramble length 21
    greeting += std::string(10, '\0');
    greeting += std::string("ijklmnopqrst\0", 13);
    greeting += std::string("mysql_native_password\0", 22);
    send_packet(fd, 0, greeting);
    uint8_t seq = 0;
    std::string body;
    if (!read_packet(fd, seq, body)) return;
    if (at_ == At::handshake) {
      ++stalled_;
      while (read_packet(fd, seq, body)) {
      }  // read on, answer nothing
      return;
    }
    send_packet(fd, static_cast<uint8_t>(seq + 1), ok_packet());
    while (read_packet(fd, seq, body)) {
      if (body.empty() || body[0] == '\x01') return;  // COM_QUIT
      if (body[0] == '\x03' && body.compare(1, 4, "SET ") == 0) {
        send_packet(fd, static_cast<uint8_t>(seq + 1), ok_packet());
        continue;
      }
      ++stalled_;  // read on, answer nothing
    }
  }

  At at_;
  std::atomic<int> listen_fd_{-1};
  uint16_t port_ = 0;
  std::atomic<int> stalled_{0};
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<int> fds_;
  std::list<std::thread> sessions_;
  std::thread acceptor_;
};

}  // namespace molvane::test_fakes
