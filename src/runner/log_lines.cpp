#include "runner/log_lines.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/thread_safety.hpp"

namespace molvane::runner {

namespace {

constexpr size_t read_block = 64u << 10;
constexpr size_t scan_block = 256u << 10;
// each_parsed's pieces, how many read at once, and how far they may run ahead of the one taken.
// Small, so what is held at once (the pieces in [taken, taken + ahead) and the one being taken)
// stays a few megabytes. Readers are one per two of the machine's cores, from 4 to 8: on a machine
// others keep busy, each is one more share of its time.
constexpr uint64_t parse_piece = 512u << 10;
unsigned parse_readers() {
  static const unsigned readers = std::clamp(std::thread::hardware_concurrency() / 2, 4u, 8u);
  return readers;
}

// Where the line that holds `at` begins: after the line feed or NUL before it, else at 0.
size_t line_start(std::string_view s, size_t at) {
  const void* feed = ::memrchr(s.data(), '\n', at);
  const size_t from = feed ? static_cast<size_t>(static_cast<const char*>(feed) - s.data()) + 1 : 0;
  const void* nul = ::memrchr(s.data() + from, '\0', at - from);
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - s.data()) + 1 : from;
}

// The position just past the last line feed or NUL of `s`; 0 when it has neither.
size_t past_last_break(std::string_view s) {
  const void* feed = ::memrchr(s.data(), '\n', s.size());
  const size_t from = feed ? static_cast<size_t>(static_cast<const char*>(feed) - s.data()) + 1 : 0;
  const void* nul = ::memrchr(s.data() + from, '\0', s.size() - from);
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - s.data()) + 1 : from;
}

// The first line feed or NUL of `s`; s.size() when there is none. A line feed is looked for first, so
// a line is passed over twice at memchr's speed instead of once a byte at a time.
size_t next_break(std::string_view s) {
  const void* feed = std::memchr(s.data(), '\n', s.size());
  const size_t limit = feed ? static_cast<size_t>(static_cast<const char*>(feed) - s.data()) : s.size();
  const void* nul = std::memchr(s.data(), '\0', limit);
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - s.data()) : limit;
}

// The number of NUL bytes `s` begins with, eight at a time (a hole can be hundreds of megabytes).
size_t leading_nuls(std::string_view s) {
  size_t i = 0;
  for (uint64_t w = 0; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if (w != 0) break;
  }
  while (i < s.size() && s[i] == '\0') ++i;
  return i;
}

}  // namespace

LogLines::LogLines(const std::filesystem::path& file) {
  // Non-blocking, so a FIFO at the name never holds the reader; only a plain file is read.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    open_error_ = errno;
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    open_error_ = EINVAL;
    return;
  }
  fd_ = std::move(fd);
  size_ = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

Result<void> LogLines::each(uint64_t from, uint64_t to, const std::function<bool(std::string_view)>& take) const {
  if (!fd_) return fail(errno_text(open_error_));
  if (to > size_) to = size_;
  if (from >= to) return ok();
  // The byte before `from` tells whether a line begins at it.
  uint64_t at = from > 0 ? from - 1 : 0;
  bool skipping = from > 0;  // in the line `from` falls inside
  const auto buf = std::make_unique<char[]>(read_block);
  std::string line;
  std::string repaired;
  bool overlong = false;  // inside a line past the cap: its bytes are dropped up to its end
  bool go_on = true;
  auto emit = [&] {
    std::string_view text = line;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (is_valid_utf8(text)) {
      go_on = take(text);
    } else {
      repaired = to_valid_utf8(text);
      go_on = take(repaired);
    }
    line.clear();
  };
  while (go_on && at < to) {
    const ssize_t n = ::pread(fd_.get(), buf.get(), static_cast<size_t>(std::min<uint64_t>(read_block, to - at)),
                              static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) break;  // cut shorter meanwhile
    at += static_cast<uint64_t>(n);
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    while (go_on && !chunk.empty()) {
      // A NUL never stands in a JSON line: a run of them is a hole a crash left, and what follows
      // it is a record of its own.
      const size_t end = next_break(chunk);
      const bool skipped = skipping;
      if (skipping) {
        if (end == chunk.size()) break;
        skipping = false;
      } else {
        const std::string_view piece = chunk.substr(0, end);
        if (!overlong && line.size() + piece.size() > longest_log_line) {
          overlong = true;
          line.clear();
        }
        if (!overlong) line.append(piece);
        if (end == chunk.size()) break;
      }
      const bool feed = chunk[end] == '\n';
      chunk.remove_prefix(end);
      chunk.remove_prefix(feed ? 1 : leading_nuls(chunk));
      if (skipped) continue;
      if (overlong) {
        overlong = false;
        line.clear();
      } else if (feed || !line.empty()) {
        emit();
      }
    }
  }
  if (go_on && !skipping && !overlong && !line.empty()) emit();
  return ok();
}

namespace {

// The opening all marks share; empty when they share none.
std::string_view shared_opening(std::span<const std::string_view> marks) {
  std::string_view opening = marks.empty() ? std::string_view() : marks.front();
  for (std::string_view m : marks) {
    size_t n = 0;
    while (n < opening.size() && n < m.size() && opening[n] == m[n]) ++n;
    opening = opening.substr(0, n);
  }
  return opening;
}

// each_marked's search over the file's [from, to) (to within its length), giving only the lines
// that begin before `stop_at`: what follows is another reader's.
Result<void> scan_marked(int fd, uint64_t from, uint64_t to, uint64_t stop_at, std::span<const std::string_view> marks,
                         std::string_view opening, const std::function<bool(std::string_view)>& take) {
  if (from >= to) return ok();
  std::string repaired;
  bool past = false;  // a line of another reader was reached
  // The lines of `region` (its end ends a line; it begins at `region_at` in the file) that hold a
  // mark; false once `take` said so or another reader's line was reached.
  auto scan = [&](std::string_view region, uint64_t region_at) {
    size_t pos = 0;
    while (pos < region.size()) {
      const void* found = ::memmem(region.data() + pos, region.size() - pos, opening.data(), opening.size());
      if (!found) return true;
      const size_t hit = static_cast<size_t>(static_cast<const char*>(found) - region.data());
      const std::string_view rest = region.substr(hit);
      if (std::ranges::none_of(marks, [&](std::string_view m) { return rest.starts_with(m); })) {
        pos = hit + 1;
        continue;
      }
      const size_t begin = line_start(region, hit);
      if (region_at + begin >= stop_at) {
        past = true;
        return false;
      }
      const size_t end = hit + next_break(rest);
      pos = end + 1;
      std::string_view text = region.substr(begin, end - begin);
      if (text.size() > longest_log_line) continue;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (is_valid_utf8(text)) {
        if (!take(text)) return false;
      } else {
        repaired = to_valid_utf8(text);
        if (!take(repaired)) return false;
      }
    }
    return true;
  };
  // The byte before `from` tells whether a line begins at it.
  uint64_t at = from > 0 ? from - 1 : 0;
  bool skipping = from > 0;  // in the line `from` falls inside, or in one longer than the cap
  std::string buf;
  uint64_t buf_at = at;  // where buf's first byte is in the file
  size_t kept = 0;       // the unfinished line at the front of buf
  while (at < to) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(scan_block, to - at));
    buf.resize(kept + want);
    const ssize_t n = ::pread(fd, buf.data() + kept, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) break;  // cut shorter meanwhile
    at += static_cast<uint64_t>(n);
    std::string_view all(buf.data(), kept + static_cast<size_t>(n));
    size_t pos = 0;
    if (skipping) {
      const size_t end = next_break(all);
      if (end == all.size()) {
        kept = 0;
        buf_at = at;
        continue;
      }
      skipping = false;
      pos = all[end] == '\n' ? end + 1 : end + leading_nuls(all.substr(end));
      if (buf_at + pos >= stop_at) return ok();
    }
    const size_t whole = pos + past_last_break(all.substr(pos));
    if (!scan(all.substr(pos, whole - pos), buf_at + pos) || past) return ok();
    if (buf_at + whole >= stop_at) return ok();
    const size_t rest = all.size() - whole;
    if (rest > longest_log_line) {
      skipping = true;
      kept = 0;
      buf_at = at;
    } else {
      std::memmove(buf.data(), buf.data() + whole, rest);
      kept = rest;
      buf_at += whole;
    }
  }
  if (!skipping && kept > 0) (void)scan(std::string_view(buf.data(), kept), buf_at);  // the end either way
  return ok();
}

// What the readers of each_parsed hand over: a piece's records, once it is read.
struct Piece {
  std::vector<Json> records;
  Result<void> read = ok();
  bool done = false;
};

}  // namespace

Result<void> LogLines::each_marked(uint64_t from, uint64_t to, std::span<const std::string_view> marks,
                                   const std::function<bool(std::string_view)>& take) const {
  const std::string_view opening = shared_opening(marks);
  if (opening.empty()) {
    if (marks.empty()) return ok();
    return each(from, to, [&](std::string_view line) {
      for (std::string_view m : marks)
        if (line.find(m) != std::string_view::npos) return take(line);
      return true;
    });
  }
  if (!fd_) return fail(errno_text(open_error_));
  return scan_marked(fd_.get(), from, std::min(to, size_), UINT64_MAX, marks, opening, take);
}

Result<void> LogLines::each_parsed(uint64_t from, uint64_t to, std::span<const std::string_view> marks,
                                   const std::function<std::optional<Json>(std::string_view)>& parse,
                                   const std::function<bool(Json&)>& take) const {
  const std::string_view opening = shared_opening(marks);
  if (to > size_) to = size_;
  const uint64_t pieces = from < to ? (to - from + parse_piece - 1) / parse_piece : 0;
  if (opening.empty() || pieces < 2 || !fd_)
    return each_marked(from, to, marks, [&](std::string_view line) {
      auto record = parse(line);
      return !record || take(*record);
    });
  // What the readers and the taker share.
  struct Shared {
    Mutex mutex;
    std::condition_variable changed;
    std::vector<Piece> done GUARDED_BY(mutex);
    uint64_t next GUARDED_BY(mutex) = 0;   // the first piece no reader took
    uint64_t taken GUARDED_BY(mutex) = 0;  // the pieces handed to `take`
    std::atomic<bool> stop{false};
  } shared;
  {
    MutexLock hold(shared.mutex);
    shared.done.resize(pieces);
  }
  const int fd = fd_.get();
  const unsigned readers_count = parse_readers();
  const uint64_t pieces_ahead = readers_count + 1;
  auto reader = [&] {
    for (;;) {
      uint64_t i = 0;
      {
        MutexLock hold(shared.mutex);
        // Never more than a few pieces ahead of the one taken: their records wait in memory.
        shared.changed.wait(hold.unique(), [&]() REQUIRES(shared.mutex) {
          return shared.stop || shared.next >= pieces || shared.next < shared.taken + pieces_ahead;
        });
        if (shared.stop || shared.next >= pieces) return;
        i = shared.next++;
      }
      Piece piece;
      const uint64_t begin = from + i * parse_piece;
      const uint64_t stop_at = i + 1 == pieces ? UINT64_MAX : begin + parse_piece;
      piece.read = scan_marked(fd, begin, to, stop_at, marks, opening, [&](std::string_view line) {
        if (auto record = parse(line)) piece.records.push_back(std::move(*record));
        return !shared.stop;
      });
      piece.done = true;
      {
        MutexLock hold(shared.mutex);
        shared.done[i] = std::move(piece);
      }
      shared.changed.notify_all();
    }
  };
  Result<void> answer = ok();
  {
    std::vector<std::jthread> readers;
    for (unsigned k = 0; k < readers_count; ++k) readers.emplace_back(reader);
    for (uint64_t i = 0; i < pieces && !shared.stop; ++i) {
      Piece piece;
      {
        MutexLock hold(shared.mutex);
        shared.changed.wait(hold.unique(), [&]() REQUIRES(shared.mutex) { return shared.done[i].done; });
        piece = std::move(shared.done[i]);
        shared.done[i] = Piece{};
      }
      bool go_on = true;
      for (Json& record : piece.records)
        if (!(go_on = take(record))) break;
      if (!piece.read) answer = std::move(piece.read);
      if (!go_on || !answer) shared.stop = true;
      {
        MutexLock hold(shared.mutex);
        shared.taken = i + 1;
      }
      shared.changed.notify_all();
    }
    shared.stop = true;
    {
      MutexLock hold(shared.mutex);  // a reader between its check and its wait sees the stop
    }
    shared.changed.notify_all();
  }
  return answer;
}

}  // namespace molvane::runner
