#pragma once
// A state with one project "p" (members "a" and "b") in a folder of its own, pages served on
// loopback, and the fake browser put first on the PATH when a test asks for it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/facts.hpp"
#include "bridge/tool_paths.hpp"
#include "browser/browser.hpp"
#include "browser/state.hpp"
#include "config/config.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/manual_clock.hpp"

namespace molvane::browser::testing {

namespace fs = std::filesystem;
using molvane::testing::eventually;

// Answers GET requests from a table of paths (200 with the page, else 404; a page whose text is
// "302 <address>" sends the browser there instead, and one whose path ends in ".js" is a script);
// one thread per connection, since a browser keeps some open without asking anything.
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    auto s = test_support::listen_on_loopback(16);
    fd_ = s.fd;
    port_ = s.port;
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~PageServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_thread_.join();
    {
      std::lock_guard g(mutex_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard g(mutex_);
      open_.push_back(c);
      connections_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    const size_t sp = got.find(' ');
    const size_t sp2 = sp == std::string::npos ? sp : got.find(' ', sp + 1);
    std::string answer;
    if (sp2 != std::string::npos) {
      const std::string path = got.substr(sp + 1, sp2 - sp - 1);
      auto it = pages_.find(path);
      const std::string body = it == pages_.end() ? "not here" : it->second;
      const std::string type = path.ends_with(".js") ? "text/javascript" : "text/html; charset=utf-8";
      if (body.starts_with("302 ")) {
        answer =
            "HTTP/1.1 302 Found\r\nLocation: " + body.substr(4) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else {
        answer = std::string(it == pages_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                 "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body;
      }
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    std::lock_guard g(mutex_);
    std::erase(open_, c);
    ::close(c);
  }

  std::map<std::string, std::string> pages_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apply_lang("en");
    dir = app::testing::make_temp_dir("molvane-browser");
    folder = dir / "project";
    fs::create_directories(folder);
    auto made = app::load_app_state(dir, {.clock = manual});
    ASSERT_TRUE(made.has_value());
    state = *made;
    auto cfg = facts_of(*state).config.lock();
    config::Team t = config::default_team();
    t.id = "p";
    t.name = "Proj";
    t.cwd = folder.string();
    for (std::string id : {"a", "b"}) {
      config::Agent a = config::default_agent();
      a.id = id;
      a.name = "Name-" + id;
      t.agents.push_back(a);
    }
    cfg->teams.push_back(t);
  }
  void TearDown() override {
    if (state) close_all_browsers(*state);
    state.reset();
    if (!old_path.empty()) ::setenv("PATH", old_path.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  config::Team team() { return *config::find_team(facts_of(*state).config.copy().teams, "p"); }

  // Puts the fake browser first on the PATH under `name`, doing `mode`.
  void use_fake_browser(const std::string& mode, const std::string& name = "chromium") {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::path(MOLVANE_SOURCE_DIR) / "tests/fakes/browser-fake", bin / name);
    old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    ::setenv("BROWSER_FAKE", mode.c_str(), 1);
  }

  // The names in data/run whose name begins with the prefix.
  std::vector<std::string> run_entries(std::string_view prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir / "run", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path().filename().string());
    return out;
  }

  std::vector<Json> events_of(std::string_view kind) {
    std::vector<Json> out;
    for (auto& e : runner::read_log_tail(facts_of(*state).logs_dir, "p", 10000))
      if (json_str(e, "kind") == kind) out.push_back(e);
    return out;
  }

  fs::path dir;
  fs::path folder;
  std::string old_path;
  // Set in a test's constructor for a state on a manual clock; else the system clock.
  std::shared_ptr<ManualClock> manual;
  std::shared_ptr<app::AppState> state;
};

// Whether a live process (not a zombie) of the group that `pid` leads is still there after a few
// seconds of grace: SIGKILL is delivered, not waited for.
inline bool process_left(pid_t pid) {
  return !molvane::testing::eventually(
      [&] {
        bool live = false;
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
          auto stat = read_file(it->path() / "stat");
          if (!stat) continue;
          const size_t close = stat->rfind(')');
          if (close == std::string::npos) continue;
          // After the name: state, parent, group.
          std::istringstream rest(stat->substr(close + 2));
          char st = 0;
          long parent = 0, group = 0;
          rest >> st >> parent >> group;
          if (group == pid && st != 'Z') live = true;
        }
        return !live;
      },
      std::chrono::seconds(10));
}

}  // namespace molvane::browser::testing
