#pragma once
// A real redis-server on a free loopback port with its own temporary folder, for as long as a test
// runs. Extra arguments go to the server (for example "--requirepass", "secret"); with
// RedisListen::tls the port is its TLS port and there is no plain one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace molvane::test_support {

enum class RedisListen { plain, tls };

class RedisServer {
 public:
  explicit RedisServer(std::vector<std::string> extra = {}, RedisListen listen = RedisListen::plain) : listen_(listen) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "molvane-redis-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    // A port the system just handed out can be taken again before the server binds it: try a few.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) start(extra);
  }
  ~RedisServer() {
    stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // 0 when the server did not come up.
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  static std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  }

  static bool answers(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return up;
  }

  void start(const std::vector<std::string>& extra) {
    std::uint16_t port = free_port();
    if (port == 0) return;
    std::vector<std::string> args = {"redis-server", "--port",    std::to_string(port),
                                     "--bind",       "127.0.0.1", "--dir",
                                     dir_.string(),  "--save",    "",
                                     "--appendonly", "no",        "--daemonize",
                                     "no",           "--logfile", (dir_ / "redis.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    if (listen_ == RedisListen::tls) args.insert(args.end(), {"--port", "0", "--tls-port", std::to_string(port)});
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("redis-server", argv.data());
      _exit(127);
    }
    const bool up = molvane::testing::eventually([&] {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;  // exited: most likely the port was taken meanwhile
        return true;
      }
      return answers(port);
    });
    if (pid_ < 0) return;
    if (up) {
      port_ = port;
      return;
    }
    stop();
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  RedisListen listen_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace molvane::test_support
