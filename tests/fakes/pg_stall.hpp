#pragma once
// A PostgreSQL server on a free loopback port that lets libpq in (trust, a backend key), answers the
// session's "SET" statements and then never answers anything else; or, stalling at the handshake,
// reads the start-up packet and never answers it. Further connections (a cancel request) wait in
// the listen queue and are never accepted. `close_all` drops every socket, which ends whatever still
// waits on it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "support/loopback.hpp"

namespace molvane::test_fakes {

class PgStall {
 public:
  enum class At { statement, handshake };
  explicit PgStall(At at = At::statement) : at_(at) {
    auto socket = test_support::listen_on_loopback(16);
    int fd = socket.fd;
    listen_fd_ = fd;
    port_ = socket.port;
    server_ = std::thread([this, fd] { serve(fd); });
  }
  PgStall(const PgStall&) = delete;
  PgStall& operator=(const PgStall&) = delete;
  ~PgStall() {
    close_all();
    if (server_.joinable()) server_.join();
  }

  uint16_t port() const { return port_; }
  // Whether a statement other than "SET ..." (or, at the handshake, the start-up packet) has arrived
  // and is left unanswered.
  bool stalled() const { return stalled_.load(); }
  // Whether the client is still connected (it has not closed or shut its socket).
  bool serving() const { return conn_fd_.load() >= 0; }
  void close_all() {
    if (int fd = listen_fd_.exchange(-1); fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);  // resets the connections still queued
    }
    if (int fd = conn_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  static void put32(std::string& out, uint32_t v) {
    v = htonl(v);
    out.append(reinterpret_cast<const char*>(&v), 4);
  }
  static std::string message(char type, const std::string& body) {
    std::string out(1, type);
    put32(out, static_cast<uint32_t>(body.size() + 4));
    return out + body;
  }
  void send_all(int fd, const std::string& bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  void serve(int listen_fd) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    conn_fd_ = fd;
    // The start-up packet; an SSL or GSS request first is refused with 'N'.
    for (;;) {
      uint32_t len = 0;
      if (!test_support::read_exact(fd, &len, 4)) return finish(fd);
      len = ntohl(len);
      if (len < 8 || len > 10000) return finish(fd);
      std::string body(len - 4, '\0');
      if (!test_support::read_exact(fd, body.data(), body.size())) return finish(fd);
      uint32_t code = 0;
      std::memcpy(&code, body.data(), 4);
      if (ntohl(code) == 80877103 || ntohl(code) == 80877104) {
        send_all(fd, "N");
        continue;
      }
      break;
    }
    if (at_ == At::handshake) {
      stalled_ = true;
      for (char byte = 0; test_support::read_exact(fd, &byte, 1);) {
      }  // read on, answer nothing
      return finish(fd);
    }
    std::string hello = message('R', std::string("\0\0\0\0", 4));
    std::string key;
    put32(key, 4242);
    put32(key, 77);
    hello += message('S', std::string("server_encoding\0UTF8\0", 21));
    hello += message('S', std::string("client_encoding\0UTF8\0", 21));
    hello += message('S', std::string("server_version\0"
                                      "15.0\0",
                                      20));
    hello += message('K', key) + message('Z', "I");
    send_all(fd, hello);
    for (;;) {
      char type = 0;
      uint32_t len = 0;
      if (!test_support::read_exact(fd, &type, 1) || !test_support::read_exact(fd, &len, 4)) return finish(fd);
      len = ntohl(len);
      if (len < 4 || len > (1u << 20)) return finish(fd);
      std::string body(len - 4, '\0');
      if (!test_support::read_exact(fd, body.data(), body.size())) return finish(fd);
      if (type == 'X') return finish(fd);
      if (type == 'Q' && body.starts_with("SET ")) {
        send_all(fd, message('C', std::string("SET\0", 4)) + message('Z', "I"));
        continue;
      }
      stalled_ = true;  // read on, answer nothing
    }
  }
  void finish(int fd) {
    conn_fd_ = -1;
    ::close(fd);
  }

  At at_;
  std::atomic<int> listen_fd_{-1};
  uint16_t port_ = 0;
  std::atomic<int> conn_fd_{-1};
  std::atomic<bool> stalled_{false};
  std::thread server_;
};

}  // namespace molvane::test_fakes
