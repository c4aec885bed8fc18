#pragma once
// The process side of reading an agent: its shared standard input, its output read line by line,
// the kept standard-error text and the text of an exit status.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/thread_safety.hpp"
#include "frame/process.hpp"

namespace molvane::agents {

// A running child's standard input shared by the turn and those who write into the running
// conversation; empty once closed. Writers hold its lock for a whole line, so lines never
// interleave; it is the only lock held across that write, and no other is taken under it.
struct SharedStdin {
  explicit SharedStdin(UniqueFd fd) : fd_(std::move(fd)) {}
  // Writes all of `bytes` under the lock; false when closed or the write failed.
  bool write(std::string_view bytes) EXCLUDES(mutex_);
  // Closes the input (a later write finds it closed). Harmless to repeat.
  void close() EXCLUDES(mutex_);
  bool is_open() EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  UniqueFd fd_ GUARDED_BY(mutex_);
};

// The value as compact JSON and a line feed; false when the input is closed or the write failed.
bool write_json_line(SharedStdin& input, const Json& value);

// Reads a child's output line by line, up to 64 KiB at a time. A line longer than the bound keeps
// its first `cap` bytes (cut at a character) and "…"; the rest is read and dropped, so memory stays
// bounded whatever the agent writes.
class LineReader {
 public:
  static constexpr size_t read_chunk = 65536;
  static constexpr size_t line_cap = size_t{8} << 20;

  explicit LineReader(int fd, size_t cap = line_cap) : fd_(fd), line_cap_(cap) {}
  // The next line without its trailing carriage returns and line feeds, invalid UTF-8 replaced;
  // none at the end of the stream or on a read error. An interrupted read is retried.
  std::optional<std::string> next();
  // The same without a copy: the view holds until the next call.
  std::optional<std::string_view> next_view();
  // The whole length in bytes of the line last given when it was cut; 0 when it came whole.
  size_t cut_length() const { return cut_length_; }
  // While no output comes, asks `keep_waiting` every `tick_ms`; once it says no, the output counts
  // as ended (gave_up() tells).
  void set_idle_check(std::function<bool()> keep_waiting, int tick_ms);
  bool gave_up() const { return gave_up_; }
  // Runs before each wait for more output, once every line read so far was taken.
  void set_before_wait(std::function<void()> hook) { before_wait_ = std::move(hook); }
  // While `due_in` names a time (ms, -1: none), a wait for output lasts at most that long, and then
  // `show` runs: what a reader held back is shown while the child is quiet.
  void set_held(std::function<int64_t()> due_in, std::function<void()> show) {
    held_due_in_ = std::move(due_in);
    show_held_ = std::move(show);
  }

 private:
  int fd_;
  std::function<void()> before_wait_;
  std::function<bool()> keep_waiting_;
  std::function<int64_t()> held_due_in_;
  std::function<void()> show_held_;
  int tick_ms_ = 0;
  bool gave_up_ = false;
  std::string buffer_;
  std::string repaired_;  // the last line given, when its invalid UTF-8 had to be replaced
  size_t start_ = 0;
  size_t scanned_ = 0;  // the buffer holds no line feed before this
  bool eof_ = false;
  size_t line_cap_;
  bool dropping_ = false;      // the line at start_ was cut; its rest is dropped up to its line feed
  size_t cutting_length_ = 0;  // that line's length so far
  size_t cut_length_ = 0;
};

// The standard-error text of one turn, shared by the turn and its reader thread.
class KeptText {
 public:
  static constexpr size_t kept_full = 8000;  // lines are added while the text is shorter
  static constexpr size_t kept_cap = 8192;   // and one line never takes it past this

  // Appends the line and a line feed while the text is shorter than kept_full bytes; a line that
  // would take it past kept_cap is cut there (at a character, ending in "…").
  void add_line(std::string_view line) EXCLUDES(mutex_);
  void mark_done() EXCLUDES(mutex_);
  // Waits up to `ms` for the reader to reach the end of the stream; true when it did.
  bool wait_done(int64_t ms) EXCLUDES(mutex_);
  std::string copy() EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::condition_variable cv_;
  std::string text_ GUARDED_BY(mutex_);
  bool done_ GUARDED_BY(mutex_) = false;
};

// Thread body: keeps the first ~8000 bytes of the stream's lines (a line is held only up to that
// bound), reads on to the end, closes it.
void collect_stderr(UniqueFd stream, std::shared_ptr<KeptText> kept);

// "exit code: " and the code in decimal, or "0x" and its 32 bits in hex when the top bit is set.
std::string exit_status_text(uint32_t code);

}  // namespace molvane::agents
