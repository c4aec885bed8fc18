#pragma once
// Holds up the next whole-file write of `path` (core/files writes through `path`.tmp) until the test
// lets it go: the .tmp is a FIFO, so the writer's open waits for a reader. wait_until_writing()
// returns once a writer has opened it; a writer of more than a pipe holds (64 KiB) then stays inside
// its write until release() reads it to its end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace molvane::testing {

class StalledWrite {
 public:
  explicit StalledWrite(const std::filesystem::path& path) : tmp_(path.string() + ".tmp") {
    std::filesystem::create_directories(path.parent_path());
    made_ = ::mkfifo(tmp_.c_str(), 0600) == 0;
  }
  ~StalledWrite() {
    release();
    ::unlink(tmp_.c_str());
  }
  StalledWrite(const StalledWrite&) = delete;
  StalledWrite& operator=(const StalledWrite&) = delete;

  bool made() const { return made_; }
  // Blocks until a writer has opened the .tmp.
  void wait_until_writing() {
    if (fd_ < 0 && made_) fd_ = ::open(tmp_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  // Lets a writer that is held (or is about to open) go on; what it wrote.
  std::string release() {
    if (fd_ < 0 && made_) {
      // Never blocks: a writer waiting in its open goes on, and with none the read ends at once.
      fd_ = ::open(tmp_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    std::string out;
    if (fd_ < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd_);
    fd_ = -1;
    made_ = false;
    return out;
  }

 private:
  std::string tmp_;
  bool made_ = false;
  int fd_ = -1;
};

}  // namespace molvane::testing
