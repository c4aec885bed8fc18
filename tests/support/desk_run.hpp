#pragma once
// The real desk as a child process, headless on its own data folder, for tests and the stress run
// that talk to it from outside: its page address from standard error, page calls over raw HTTP,
// the bridge's port and each project's file base from get_state, and its memory and thread count from /proc.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "frame/process.hpp"
#include "support/desk_env.hpp"
#include "support/raw_http.hpp"

namespace molvane::testing {

class RunningDesk {
 public:
  // Starts `program` (with `args`) headless on `data_dir` (with `extra_env` applied after that
  // environment); page() is empty when it did not print its address.
  RunningDesk(const std::string& program, const std::filesystem::path& data_dir, std::vector<EnvVar> extra_env = {},
              std::vector<std::string> args = {}) {
    SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.env = headless_desk_env(data_dir);
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    o.stdin_from = Stdio::null_device;
    o.stdout_to = Stdio::null_device;
    o.stderr_to = Stdio::pipe;
    auto child = spawn_process(o);
    if (!child) return;
    child_.emplace(std::move(*child));
    // Standard error is read to its end on a thread of its own, so a full pipe never stalls the desk.
    reader_ = std::thread([this, fd = child_->stderr_pipe.get()] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        {
          std::lock_guard g(mutex_);
          err_.append(buf, static_cast<size_t>(n));
        }
        changed_.notify_all();
      }
      std::lock_guard g(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
    const std::regex ui(R"(ui: http://127\.0\.0\.1:(\d+)/ui/\?t=([0-9a-f]+))");
    {
      std::unique_lock lock(mutex_);
      std::smatch m;
      // The limit only bounds a desk that fails to start.
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_ || std::regex_search(err_, m, ui); });
      if (std::regex_search(err_, m, ui)) {
        page_port_ = static_cast<uint16_t>(std::stoi(m[1]));
        page_token_ = m[2];
      }
    }
    if (!page_port_) return;
    auto state = invoke("get_state", Json::object());
    if (!state || !(*state)["ok"].is_boolean()) return;
    const std::regex base(R"(^http://127\.0\.0\.1:(\d+)/fs$)");
    std::string fs_base = (*state)["value"]["fs_base"].get<std::string>();
    std::smatch m;
    if (std::regex_match(fs_base, m, base)) bridge_port_ = static_cast<uint16_t>(std::stoi(m[1]));
    file_bases_ = (*state)["value"]["fs_bases"];
  }
  ~RunningDesk() {
    if (child_) {
      ::kill(child_->pid(), SIGKILL);
      (void)child_->wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  RunningDesk(const RunningDesk&) = delete;
  RunningDesk& operator=(const RunningDesk&) = delete;

  bool ready() const { return page_port_ != 0 && bridge_port_ != 0; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  uint16_t page_port() const { return page_port_; }
  const std::string& page_token() const { return page_token_; }
  uint16_t bridge_port() const { return bridge_port_; }
  // A project's file address base as the desk gave it at start ("http://127.0.0.1:<port>/fs/<token>").
  std::string file_base(const std::string& team) const {
    return file_bases_.is_object() && file_bases_.contains(team) ? file_bases_[team].get<std::string>() : "";
  }
  // Its path part, "/fs/<token>".
  std::string file_prefix(const std::string& team) const {
    std::string base = file_base(team);
    size_t fs = base.find("/fs/");
    return fs == std::string::npos ? "" : base.substr(fs);
  }
  std::string stderr_text() {
    std::lock_guard g(mutex_);
    return err_;
  }

  // Waits (generously) until the desk has ended and closed its standard error; false when it did not.
  bool wait_ended() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_; });
  }

  // A page call: {"ok", "value"|"error"}; none when no answer came within `limit`.
  std::optional<Json> invoke(const std::string& cmd, const Json& args,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string body = dump_compact(Json{{"cmd", cmd}, {"args", args}});
    auto a = raw_exchange(page_port_,
                          "POST /ui/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(page_port_) +
                              "\r\nX-Molvane-Token: " + page_token_ +
                              "\r\nContent-Type: application/json\r\n"
                              "Connection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body,
                          limit);
    if (!a) return std::nullopt;
    auto v = parse_json(a->body);
    if (!v) return std::nullopt;
    return *v;
  }

  // A number of KiB (or a count) from /proc/<pid>/status: "VmRSS", "VmHWM", "Threads".
  long status(std::string_view field) const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
        return std::stol(line.substr(field.size() + 1));
    return -1;
  }

 private:
  std::optional<ChildProcess> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string err_;
  bool ended_ = false;
  uint16_t page_port_ = 0;
  std::string page_token_;
  uint16_t bridge_port_ = 0;
  Json file_bases_;
};

}  // namespace molvane::testing
