#pragma once
// The chat services' stand-in on loopback: one HTTP peer for Telegram, Slack, Discord, LINE and
// the account server. It records every request (method, path, headers, body) and answers each
// path from the test's script (200 {"ok":true} where none is set); a path set to hang holds its
// answer until the peer goes.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace molvane::test_support {

class ChatPeer {
 public:
  struct Request {
    std::string method;
    std::string path;  // with its query
    std::string head;  // the request line and headers as sent
    std::string body;
  };
  struct Answer {
    int status = 200;
    std::string body = R"({"ok":true})";
    bool hang = false;
  };

  ChatPeer() {
    auto socket = listen_on_loopback(16);
    fd_ = socket.fd;
    port_ = socket.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~ChatPeer() {
    {
      std::lock_guard g(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : handlers_) t.join();
    ::close(fd_);
  }
  ChatPeer(const ChatPeer&) = delete;
  ChatPeer& operator=(const ChatPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The answer for every request whose path (query left out) is `path`.
  void script(std::string path, Answer answer) {
    std::lock_guard g(mutex_);
    script_[std::move(path)] = std::move(answer);
  }
  std::vector<Request> requests() {
    std::lock_guard g(mutex_);
    return requests_;
  }
  // Waits (generously) until `count` requests came; false when they did not.
  bool wait_for(size_t count) {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, std::chrono::seconds(30), [&] { return requests_.size() >= count; });
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      handlers_.emplace_back([this, c] { handle(c); });
    }
  }
  void handle(int c) {
    std::string got;
    char buf[4096];
    size_t want = std::string::npos;
    size_t end = std::string::npos;
    while (got.size() < want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t length = 0;
      for (std::string_view name : {"Content-Length: ", "content-length: "})
        if (auto at = got.find(name); at != std::string::npos && at < end) length = std::stoul(got.substr(at + 16));
      want = end + 4 + length;
    }
    Request r;
    if (end != std::string::npos) {
      r.head = got.substr(0, end);
      r.body = got.substr(end + 4);
      std::string line = r.head.substr(0, r.head.find("\r\n"));
      r.method = line.substr(0, line.find(' '));
      size_t from = line.find(' ') + 1;
      r.path = line.substr(from, line.find(' ', from) - from);
    }
    Answer answer;
    {
      std::unique_lock g(mutex_);
      const std::string bare = r.path.substr(0, r.path.find('?'));
      if (auto it = script_.find(bare); it != script_.end()) answer = it->second;
      requests_.push_back(r);
      changed_.notify_all();
      if (answer.hang) changed_.wait(g, [&] { return closing_; });
    }
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      answer.body;
    (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);  // the caller may have gone
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closing_ = false;
  std::map<std::string, Answer> script_;
  std::vector<Request> requests_;
  std::vector<std::thread> handlers_;  // touched by the accepting thread only, joined at the end
  std::thread thread_;
};

}  // namespace molvane::test_support
