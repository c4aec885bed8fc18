#pragma once
// A browser's end of a DevTools pipe, scripted by the test: it reads the commands (JSON texts each
// ended by a NUL byte) and answers each with whatever bytes the script gives, so a test can send a
// message in pieces, events before the answer, foreign ids, oversized or broken messages, or stop
// in the middle of a message or hang up.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "browser/cdp.hpp"

namespace molvane::test_support {

class CdpPeer {
 public:
  using Json = nlohmann::ordered_json;
  // What the peer does after one command: write `parts` one after another with a short pause
  // between, then, when `flood` is set, keep writing it every 20 ms until the client writes again;
  // or hang up.
  struct Reply {
    std::vector<std::string> parts{};
    std::string flood{};
    bool hang_up = false;
  };
  using Script = std::function<Reply(const Json& command)>;

  explicit CdpPeer(Script script) : script_(std::move(script)) {
    auto pipes = make_cdp_pipes();
    if (!pipes) throw std::runtime_error(pipes.error());
    desk_ = std::move(pipes->desk);
    reads_ = std::move(pipes->browser_reads);
    writes_ = std::move(pipes->browser_writes);
    thread_ = std::thread([this] { talk(); });
  }
  ~CdpPeer() {
    closing_ = true;
    thread_.join();
  }
  CdpPeer(const CdpPeer&) = delete;
  CdpPeer& operator=(const CdpPeer&) = delete;

  // The desk's ends, once: moved into the connection under test.
  CdpPipe take_desk_end() { return std::move(desk_); }

  // The commands as they came, without their NUL.
  std::vector<std::string> messages() {
    std::lock_guard g(mutex_);
    return messages_;
  }
  // Waits (generously) until `count` commands came; false when they did not.
  bool wait_for_messages(size_t count) {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, std::chrono::seconds(30), [&] { return messages_.size() >= count; });
  }

  static std::string text(const Json& message) { return message.dump() + std::string(1, '\0'); }
  static std::string answer(const Json& command, Json result) {
    return text(Json{{"id", command["id"]}, {"result", std::move(result)}});
  }
  static std::string event(std::string method, Json params, std::string session = "") {
    Json message{{"method", std::move(method)}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = std::move(session);
    return text(message);
  }

 private:
  static void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::write(fd, bytes.data(), bytes.size());
      if (put <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(put));
    }
  }

  void talk() {
    // A desk that stopped reading closes its end: the write fails instead of ending the test program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::string got;
    std::string flood;
    char buf[65536];
    while (!closing_) {
      pollfd p{reads_.get(), POLLIN, 0};
      if (::poll(&p, 1, flood.empty() ? 50 : 20) == 0) {
        if (!flood.empty()) write_all(writes_.get(), flood);
        continue;
      }
      const ssize_t n = ::read(reads_.get(), buf, sizeof buf);
      if (n <= 0) return;  // the desk closed its end
      flood.clear();
      got.append(buf, static_cast<size_t>(n));
      for (size_t nul; (nul = got.find('\0')) != std::string::npos;) {
        const std::string message = got.substr(0, nul);
        got.erase(0, nul + 1);
        {
          std::lock_guard g(mutex_);
          messages_.push_back(message);
        }
        changed_.notify_all();
        const Reply reply = script_(Json::parse(message, nullptr, false));
        for (size_t i = 0; i < reply.parts.size(); ++i) {
          if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          write_all(writes_.get(), reply.parts[i]);
        }
        if (reply.hang_up) {
          writes_.reset();
          return;
        }
        flood = reply.flood;
      }
    }
  }

  Script script_;
  CdpPipe desk_;
  UniqueFd reads_;
  UniqueFd writes_;
  std::atomic<bool> closing_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
};

}  // namespace molvane::test_support
