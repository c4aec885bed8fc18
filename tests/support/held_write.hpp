#pragma once
// Stand-ins that hold a writer in the middle of its save, so a test can race a second writer
// against it without sleeping: HeldWrite blocks the next write_file_atomic of a path inside its
// write() (the sibling .tmp is a FIFO with a full buffer); HeldClock blocks the next reading of
// the clock once armed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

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
  std::string tmp_;
  int reader_ = -1;
  size_t filler_ = 0;
};

// Two savers of one document on two threads while the first write is held (see HeldWrite): one
// holds the write, the other must come back meanwhile (its change taken up by the running writer,
// no lock of it held across that write). Then the write goes on and both are joined. Gives what the
// held writer wrote in its first round.
template <typename One, typename Two>
std::string race_held_write(HeldWrite& held, One one, Two two) {
  std::mutex mutex;
  std::condition_variable back;
  int returned = 0;
  auto run = [&](auto body) {
    body();
    std::lock_guard g(mutex);
    ++returned;
    back.notify_all();
  };
  std::thread a([&] { run(one); }), b([&] { run(two); });
  {
    std::unique_lock g(mutex);
    back.wait(g, [&] { return returned > 0; });
  }
  std::string first = held.drain();
  a.join();
  b.join();
  return first;
}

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
