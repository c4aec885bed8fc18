#pragma once
// A project's log read forward a line at a time, in a stream with a bound on each line: the one
// reader of every period's records (usage, budgets, the reports), so a line counts the same in all.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/process.hpp"

namespace molvane::runner {

// A line longer than this is passed over: the reader never holds more of one line.
inline constexpr size_t longest_log_line = 16u << 20;

class LogLines {
 public:
  // Opens the file when it is a plain file (a link to one is followed); never waits on a FIFO.
  explicit LogLines(const std::filesystem::path& file);

  explicit operator bool() const { return static_cast<bool>(fd_); }
  // The file's length when it was opened. Reads stop there, so every pass over one LogLines sees the
  // same lines while the log grows.
  uint64_t size() const { return size_; }

  // Calls `take` with each line in [from, to) (to at most size()) until it answers false or a read
  // fails: its line feed and a "\r" before it removed, bytes that are not UTF-8 replaced by U+FFFD.
  // From inside a line, reading begins with the next one. A run of NUL bytes (a hole a crash left)
  // also ends a line; a line longer than longest_log_line is left out whole. The system's text when
  // a read failed (or the file did not open); what was read before it was taken.
  Result<void> each(uint64_t from, uint64_t to, const std::function<bool(std::string_view)>& take) const;
  Result<void> each(const std::function<bool(std::string_view)>& take) const { return each(0, size_, take); }

  // The lines of [from, to) that hold one of `marks`, exactly as each() gives them, found the way the
  // start's usage count finds its records: a search for the marks over whole blocks, so the lines
  // between are never copied or checked one by one. Marks are ASCII, and a shared opening (as the
  // `"kind":"` of record kinds) is searched for once.
  Result<void> each_marked(uint64_t from, uint64_t to, std::span<const std::string_view> marks,
                           const std::function<bool(std::string_view)>& take) const;

  // The marked lines parsed by `parse` (none: left out) on a few threads of this call's own, each
  // reading its pieces of the file, and the records handed to `take` in file order on the calling
  // thread until it answers false. Only a few pieces' records are held at once. `parse` must be safe
  // to run on several threads together. The failed read's text, as each() gives it.
  Result<void> each_parsed(uint64_t from, uint64_t to, std::span<const std::string_view> marks,
                           const std::function<std::optional<Json>(std::string_view)>& parse,
                           const std::function<bool(Json&)>& take) const;

 private:
  UniqueFd fd_;
  uint64_t size_ = 0;
  int open_error_ = 0;
};

}  // namespace molvane::runner
