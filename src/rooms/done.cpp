#include "rooms/done.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/crypto.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace molvane::rooms {

namespace fs = std::filesystem;

namespace {

constexpr size_t line_bytes = 65;  // 64 hex digits and a line feed

bool is_mark(std::string_view line) {
  return line.size() == line_bytes - 1 && line.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The last `limit` bytes of a regular file not reached through a link; "" for anything else.
std::string file_tail(const fs::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<size_t>(st.st_size);
    const size_t from = size > limit ? size - limit : 0;
    if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) == static_cast<off_t>(from)) {
      char buf[16384];
      while (out.size() < limit) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
      // Begun inside a line: that part is no mark.
      if (const size_t first = out.find('\n'); from > 0)
        out.erase(0, first == std::string::npos ? out.size() : first + 1);
    }
  }
  ::close(fd);
  return out;
}

// Appends to a regular file alone: a pipe left at the name would hold the lock (and its round)
// until something read it.
Result<void> append_mark(const fs::path& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(errno_text(EINVAL));
  }
  auto written = write_fd(fd, line);
  if (::close(fd) != 0 && written) written = fail(errno_text(errno));
  return written;
}

}  // namespace

void DoneKeys::load(const fs::path& path) {
  loaded_ = true;
  // A line torn by a kill, or anything else in the file, is no mark.
  const std::string text = file_tail(path, 2 * keep_ * line_bytes);
  torn_ = !text.empty() && text.back() != '\n';
  for (const std::string& line : split(text, '\n')) {
    if (!is_mark(line)) continue;
    ++lines_;
    keys_.push_back(line);
  }
  while (keys_.size() > keep_) keys_.pop_front();
}

Result<DoneKeys::Mark> DoneKeys::mark(const fs::path& data_dir, std::string_view key) {
  const fs::path path = data_dir / file_name_;
  const std::string hash = sha256_hex(key);
  // The mark reaches the file before its command runs, one writer at a time: only this small
  // append (and, rarely, the file written again) happens under the lock, which nothing else takes.
  // lock-scope: the mark is on disk before the command it guards runs
  MutexLock hold(lock_);
  if (!loaded_) load(path);
  if (std::ranges::find(keys_, hash) != keys_.end()) return Mark::done_already;
  // After a torn line the mark starts a line of its own. A failed append may have left part of its
  // line (a full disk, a size limit), and the next mark must not join it.
  if (auto appended = append_mark(path, (torn_ ? "\n" : "") + hash + "\n"); !appended) {
    torn_ = true;
    return std::unexpected(appended.error());
  }
  torn_ = false;
  keys_.push_back(hash);
  ++lines_;
  while (keys_.size() > keep_) keys_.pop_front();
  if (lines_ >= 2 * keep_) {
    std::string text;
    for (const std::string& k : keys_) text += k + "\n";
    auto written = write_file_atomic(path, text, {.mode = 0600});
    // Not written again: the longer file still holds every mark.
    if (written) lines_ = keys_.size();
    log_failed_write(file_name_, written);
  }
  return Mark::fresh;
}

}  // namespace molvane::rooms
