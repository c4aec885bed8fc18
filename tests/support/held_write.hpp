#pragma once
// Stand-ins that hold a writer in the middle of its save, so a test can race a second writer
// against it without sleeping: HeldWrite blocks the next write_file_atomic of a path inside its
// write() (the sibling .tmp is a FIFO with a full buffer); HeldClock blocks the next reading of
// the clock once armed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "core/clock.hpp"

namespace molvane::testing {

class HeldWrite {
 public:
  explicit HeldWrite(const std::filesystem::path& path) : tmp_(path.string() + ".tmp") {
    std::filesystem::create_directories(path.parent_path());
    ::mkfifo(tmp_.c_str(), 0600);
    reader_ = ::open(tmp_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int writer = ::open(tmp_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Filled to the last byte: the saver's first write() then waits for room.
    std::string block(4096, 'x');
    while (::write(writer, block.data(), block.size()) > 0) filler_ += block.size();
    while (::write(writer, "x", 1) == 1) ++filler_;
    ::close(writer);
  }
  ~HeldWrite() {
    if (reader_ >= 0) ::close(reader_);
  }
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;

  // Returns once a saver has opened the file; it then waits inside its write().
  void wait_held() const {
    struct stat fifo{};
    ::fstat(reader_, &fifo);
    while (!opened_elsewhere(fifo)) std::this_thread::yield();
  }

  // Lets the held writer go on and gives what it wrote, once it closed the file.
  std::string drain() {
    ::fcntl(reader_, F_SETFL, 0);
    std::string all;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(reader_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    ::close(reader_);
    reader_ = -1;
    return all.size() >= filler_ ? all.substr(filler_) : std::string();
  }

 private:
  bool opened_elsewhere(const struct stat& fifo) const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      struct stat s{};
      if (::stat(entry.path().c_str(), &s) == 0 && s.st_dev == fifo.st_dev && s.st_ino == fifo.st_ino &&
          entry.path().filename() != std::to_string(reader_))
        return true;
    }
    return false;
  }

  std::string tmp_;
  int reader_ = -1;
  size_t filler_ = 0;
};

// Two saves of one document, each on its own thread, while the first one's write is held (see
// HeldWrite): the first runs until its write is held; the change of the second is then taken up by
// that writer, and the second waits for a write that holds its change. Ending it lets the write go
// on and joins both.
class HeldRace {
 public:
  template <typename One>
  HeldRace(HeldWrite& held, One one) : held_(held), one_(std::move(one)) {
    held_.wait_held();
  }
  ~HeldRace() { release(); }
  HeldRace(const HeldRace&) = delete;
  HeldRace& operator=(const HeldRace&) = delete;

  // Runs `two` on its own thread and returns once `made()` sees its change in memory; `made` reads
  // through the document's own lock, so it comes true only if the held writer holds no lock of it.
  template <typename Two, typename Made>
  void second(Two two, Made made) {
    two_ = std::thread([this, two = std::move(two)] {
      two();
      two_back_ = true;
    });
    while (!made()) std::this_thread::yield();
  }
  bool second_returned() const { return two_back_; }
  // Lets the held write go on and joins both; gives what it wrote in its first round.
  std::string release() {
    if (!one_.joinable()) return first_;
    first_ = held_.drain();
    one_.join();
    if (two_.joinable()) two_.join();
    return first_;
  }

 private:
  HeldWrite& held_;
  std::thread one_, two_;
  std::atomic<bool> two_back_ = false;
  std::string first_;
};

class HeldClock final : public Clock {
 public:
  explicit HeldClock(int64_t start_ms = 1'700'000'000'000) : now_(start_ms) {}
  int64_t now_ms() const override {
    hold();
    return now_;
  }
  int64_t monotonic_ms() const override { return now_; }
  bool wait_ms(int64_t, std::stop_token stop) override { return !stop.stop_requested(); }

  // The next reading of the time holds its thread until release().
  void arm() {
    std::lock_guard g(mutex_);
    armed_ = true;
  }
  // Returns once a thread is held.
  void wait_held() {
    std::unique_lock g(mutex_);
    changed_.wait(g, [&] { return held_; });
  }
  void release() {
    {
      std::lock_guard g(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  void hold() const {
    std::unique_lock g(mutex_);
    if (!armed_) return;
    armed_ = false;
    held_ = true;
    changed_.notify_all();
    changed_.wait(g, [&] { return released_; });
  }
  const int64_t now_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool armed_ = false;
  mutable bool held_ = false;
  mutable bool released_ = false;
};

}  // namespace molvane::testing
