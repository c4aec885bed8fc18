#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace molvane {

std::string errno_text(int err) { return std::strerror(err); }

Result<void> write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, WriteOptions options) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  tmp += ".tmp";
  // A link left at the temporary name is never written through.
  int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, options.mode ? options.mode : 0666);
  if (fd < 0) return fail(errno_text(errno));
  if (options.mode) ::fchmod(fd, options.mode);
  auto written = write_fd(fd, bytes);
  if (written && options.sync && ::fsync(fd) != 0) written = fail(errno_text(errno));
  if (::close(fd) != 0 && written) written = fail(errno_text(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  return ok();
}

Result<void> write_json_file(const fs::path& path, const Json& value, JsonStyle style, WriteOptions options) {
  return write_file_atomic(path, style == JsonStyle::pretty ? dump_pretty(value) : dump_compact(value), options);
}

Result<fs::path> set_aside_broken(const fs::path& path, int64_t now_ms, DamagedOriginal original) {
  std::string stem = path.filename().string();
  if (stem.ends_with(".json")) stem.resize(stem.size() - 5);
  const int64_t secs = now_ms >= 0 ? now_ms / 1000 : 0;
  for (int n = 0; n < 100; ++n) {
    fs::path to = path.parent_path() / (n == 0 ? fmt::format("{}.broken-{}.json", stem, secs)
                                               : fmt::format("{}.broken-{}-{}.json", stem, secs, n));
    // A hard link never replaces an existing file: a name taken fails with EEXIST and the next is tried.
    if (::link(path.c_str(), to.c_str()) == 0) {
      if (original == DamagedOriginal::remove) ::unlink(path.c_str());
      return to;
    }
    // A folder (or anything else no link can name) is moved aside whole, never over a name taken:
    // nothing could be written at its name while it stays there.
    if (errno == EPERM || errno == EISDIR) {
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
      if (errno == ENOENT) return fs::path();
      if (errno == EEXIST) continue;
      return fail(errno_text(errno));
    }
    if (errno == ENOENT) return fs::path();
    if (errno != EEXIST) return fail(errno_text(errno));
  }
  return fail(errno_text(EEXIST));
}

Result<void> replace_document(const fs::path& path, std::string_view bytes, const TextCheck& reads, int64_t now_ms,
                              WriteOptions options) {
  std::error_code ec;
  // Only a regular file holds a document to keep (reading anything else could wait for ever).
  if (fs::is_regular_file(fs::symlink_status(path, ec))) {
    // A read that fails (no descriptor left, an I/O error) says nothing of the bytes: the file stays
    // and nothing is written; only bytes that read badly are damage.
    auto text = read_file(path);
    if (!text) return fail(path.filename().string() + ": " + text.error());
    if (!reads(*text)) TRY(set_aside_broken(path, now_ms));
  }
  return write_file_atomic(path, bytes, options);
}

namespace {

// The rest of an open file; the descriptor is closed.
Result<std::string> read_rest(int fd, uint64_t max_bytes = UINT64_MAX) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<uint64_t>(n) > max_bytes) {
      ::close(fd);
      return fail(fmt::format("larger than {} MiB", max_bytes >> 20));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  // Without waiting: a pipe at the name would hold the reader for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ::close(fd), fail("not a regular file");
  return read_rest(fd);
}

Result<std::optional<std::string>> read_store_file(const fs::path& path) {
  // Without waiting: a pipe at the name would hold the reader (and the desk's start) for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::optional<std::string>();
  if (fd < 0) return fail(errno_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ::close(fd), fail("not a regular file");
  // A store is a few megabytes at most: one far past that is not read whole into memory.
  if (static_cast<uint64_t>(st.st_size) > store_file_max_bytes)
    return ::close(fd), fail(fmt::format("larger than {} MiB", store_file_max_bytes >> 20));
  return std::optional<std::string>(TRY(read_rest(fd, store_file_max_bytes)));
}

std::optional<std::string> read_plain_file(const fs::path& path, size_t max_bytes, Links links) {
  int fd = ::open(path.c_str(), O_RDONLY | (links == Links::refuse ? O_NOFOLLOW : 0) | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.emplace();
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (max_bytes && out->size() + static_cast<size_t>(n) > max_bytes)) out.reset();
      if (n <= 0 || !out) break;
      out->append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

Result<void> append_line(const fs::path& path, std::string_view line) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text(errno));
  std::string whole(line);
  whole.push_back('\n');
  auto r = write_fd(fd, whole);
  ::close(fd);
  return r;
}

}  // namespace molvane
