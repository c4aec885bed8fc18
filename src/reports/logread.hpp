#pragma once
// The records of a project's event log since a moment, read in a stream from where they begin:
// found from the end of the file by a window that widens while its first record is younger than the
// moment asked for, then narrowed. Nothing of the period is held beyond the record being read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "runner/log_lines.hpp"

namespace molvane::reports {

inline constexpr uint64_t first_window_bytes = 8ull << 20;

class PeriodLog {
 public:
  // Takes no lock: a line still being appended fails to parse and is left out. A missing or
  // unreadable file, or anything but a plain file, gives no records.
  PeriodLog(const std::filesystem::path& log_file, uint64_t since);

  // Calls `take` with each parsed record whose ts is at least `since` (records without a ts only
  // when `since` is 0), in file order, without streamed text, thinking, tool output and previews,
  // until it answers false. With `marks` (as `"kind":"usage"`), only lines holding one of them are
  // parsed, and the lines between them are passed over at the speed of a search. Every call reads
  // the same bytes: the log as long as it was when this was made. The system's text when the log
  // could not be read to its end (what was read before was taken); none for a log that is not there.
  // `shape` (with marks only) turns each record of the period into what `take` needs, or none to
  // leave it out, on the reading threads: the big work of a record is done where it was parsed.
  using Shape = std::function<std::optional<Json>(Json&&)>;
  Result<void> each(const std::function<bool(const Json&)>& take, std::span<const std::string_view> marks = {},
                    const Shape& shape = {}) const;

  // Where reading begins (0 for the whole file) and ends.
  uint64_t from() const { return from_; }
  uint64_t to() const { return lines_.size(); }

 private:
  runner::LogLines lines_;
  uint64_t since_ = 0;
  uint64_t from_ = 0;
};

}  // namespace molvane::reports
