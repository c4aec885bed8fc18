#include "agents/parse_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/text.hpp"
#include "fmt/format.h"

namespace molvane::agents {

bool SharedStdin::write(std::string_view bytes) {
  // lock-scope: the input's own serialiser, so that lines written from two threads never interleave.
  MutexLock g(mutex_);
  if (!fd_) return false;
  return write_all(fd_.get(), bytes).has_value();
}

void SharedStdin::close() {
  MutexLock g(mutex_);
  fd_.reset();
}

bool SharedStdin::is_open() {
  MutexLock g(mutex_);
  return static_cast<bool>(fd_);
}

bool write_json_line(SharedStdin& input, const Json& value) { return input.write(dump_compact(value) + "\n"); }

void LineReader::set_idle_check(std::function<bool()> keep_waiting, int tick_ms) {
  keep_waiting_ = std::move(keep_waiting);
  tick_ms_ = tick_ms;
}

std::optional<std::string> LineReader::next() {
  auto line = next_view();
  if (!line) return std::nullopt;
  return std::string(*line);
}

namespace {

constexpr std::string_view cut_mark = "\u2026";

// Where a text longer than `cap` is cut: at most `cap` bytes, never inside a character.
size_t cut_point(std::string_view text, size_t cap) {
  size_t end = std::min(cap, text.size());
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

std::optional<std::string_view> LineReader::next_view() {
  for (;;) {
    size_t lf = buffer_.find('\n', scanned_);
    if (lf != std::string::npos || (eof_ && start_ < buffer_.size())) {
      size_t end = lf == std::string::npos ? buffer_.size() : lf;
      std::string_view raw(buffer_.data() + start_, end - start_);
      while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
      // The buffer stays as it is until the next call, so the view holds till then.
      start_ = scanned_ = lf == std::string::npos ? buffer_.size() : lf + 1;
      cut_length_ = std::exchange(cutting_length_, 0);
      dropping_ = false;
      if (cut_length_ == 0 && raw.size() > line_cap_) {
        // A long line that came whole within one read is cut here.
        cut_length_ = raw.size();
        repaired_ = to_valid_utf8(raw.substr(0, cut_point(raw, line_cap_)));
        repaired_.append(cut_mark);
        return std::string_view(repaired_);
      }
      if (is_valid_utf8(raw)) return raw;
      repaired_ = to_valid_utf8(raw);
      return std::string_view(repaired_);
    }
    scanned_ = buffer_.size();
    if (eof_) return std::nullopt;
    if (start_ > 0) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    if (before_wait_) before_wait_();
    int64_t held = held_due_in_ ? held_due_in_() : -1;
    if (held == 0) {
      show_held_();
      continue;
    }
    if (keep_waiting_ || held > 0) {
      int timeout = keep_waiting_ ? tick_ms_ : -1;
      bool for_held = held > 0 && (timeout < 0 || held < timeout);
      if (for_held) timeout = static_cast<int>(std::min<int64_t>(held, 60'000));
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      int ready = ::poll(&p, 1, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        if (for_held) {
          show_held_();
          continue;
        }
        if (!keep_waiting_()) {
          gave_up_ = true;
          eof_ = true;
          buffer_.clear();
          start_ = scanned_ = 0;
        }
        continue;
      }
    }
    // Read straight into the buffer's free end: a busy agent fills it with many lines at a time.
    // The new room is not cleared first: a read mostly fills a few KiB of it, and clearing 64 KiB a
    // read cost more than the read.
    size_t have = buffer_.size();
    ssize_t n = 0;
    int err = 0;
    buffer_.resize_and_overwrite(have + read_chunk, [&](char* p, size_t) {
      n = ::read(fd_, p + have, read_chunk);
      err = errno;
      return have + (n > 0 ? static_cast<size_t>(n) : 0);
    });
    if (n < 0 && err == EINTR) continue;
    if (n <= 0) {
      // A read error ends the output like its end; what was read before still counts.
      eof_ = true;
      if (n < 0) {
        buffer_.clear();
        start_ = scanned_ = 0;
      }
      continue;
    }
    if (dropping_) {
      // The rest of a cut line is read and dropped up to its line feed, which ends the kept part.
      size_t found = buffer_.find('\n', have);
      size_t dropped = (found == std::string::npos ? buffer_.size() : found) - have;
      cutting_length_ += dropped;
      buffer_.erase(have, dropped);
      if (found != std::string::npos) dropping_ = false;
    } else if (buffer_.size() - start_ > line_cap_ && buffer_.find('\n', scanned_) == std::string::npos) {
      // A line past the bound keeps its start (cut at a character) and a mark; memory stays bounded.
      cutting_length_ = buffer_.size() - start_;
      buffer_.resize(start_ + cut_point(std::string_view(buffer_).substr(start_), line_cap_));
      buffer_.append(cut_mark);
      dropping_ = true;
    }
  }
}

void KeptText::add_line(std::string_view line) {
  MutexLock g(mutex_);
  if (text_.size() >= kept_full) return;
  if (text_.size() + line.size() + 1 <= kept_cap) {
    text_.append(line);
  } else {
    // One long line fills the rest and no more, cut at a character and marked.
    constexpr std::string_view mark = "\u2026";
    size_t room = kept_cap - text_.size() - 1 - mark.size();
    size_t end = std::min(room, line.size());
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    text_.append(line.substr(0, end));
    text_.append(mark);
  }
  text_.push_back('\n');
}

void KeptText::mark_done() {
  {
    MutexLock g(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

bool KeptText::wait_done(int64_t ms) {
  MutexLock g(mutex_);
  return cv_.wait_for(g.unique(), std::chrono::milliseconds(ms), [this]() REQUIRES(mutex_) { return done_; });
}

std::string KeptText::copy() {
  MutexLock g(mutex_);
  return text_;
}

void collect_stderr(UniqueFd stream, std::shared_ptr<KeptText> kept) {
  // A line is held only up to what the text could still take (plus a character's bytes); the rest
  // of a longer line is read and dropped, so memory stays bounded whatever the agent writes.
  constexpr size_t line_cap = KeptText::kept_cap + 4;
  std::string line;
  bool any = false;
  auto finish = [&] {
    std::string_view raw(line);
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
    kept->add_line(to_valid_utf8(raw));
    line.clear();
    any = false;
  };
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(stream.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view rest(chunk, static_cast<size_t>(n));
    while (!rest.empty()) {
      size_t lf = rest.find('\n');
      std::string_view piece = rest.substr(0, lf);
      if (line.size() < line_cap) line.append(piece.substr(0, line_cap - line.size()));
      any = true;
      if (lf == std::string_view::npos) break;
      finish();
      rest.remove_prefix(lf + 1);
    }
  }
  if (any) finish();
  stream.reset();
  kept->mark_done();
}

std::string exit_status_text(uint32_t code) {
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

}  // namespace molvane::agents
