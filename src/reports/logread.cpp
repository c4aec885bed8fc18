#include "reports/logread.hpp"

#include <optional>
#include <string_view>

#include "reports/records.hpp"

namespace molvane::reports {

namespace {

// A probe reads at most this far for a record: the rest of the line it lands in and one whole line.
constexpr uint64_t probe_bytes = 2 * runner::longest_log_line;
// Where the period begins is narrowed down to this many bytes.
constexpr uint64_t narrowed_bytes = 1ull << 20;

bool bulky(std::string_view line) {
  return line.find(R"("kind":"tool_result")") != std::string_view::npos ||
         line.find(R"("kind":"text")") != std::string_view::npos ||
         line.find(R"("kind":"thinking")") != std::string_view::npos ||
         line.find(R"("kind":"preview")") != std::string_view::npos;
}

// The ts of the first record that begins after `at` (or at it, on a line's start); none when no
// line within reach parses (a hole, or a run of broken lines).
std::optional<uint64_t> first_ts_after(const runner::LogLines& lines, uint64_t at) {
  std::optional<uint64_t> ts;
  const uint64_t end = lines.size() - at > probe_bytes ? at + probe_bytes : lines.size();
  // A probe that fails to read tells nothing, as a hole would.
  (void)lines.each(at, end, [&](std::string_view line) {
    auto value = parse_record(line);
    if (!value) return true;
    ts = count_of(*value, "ts");
    return false;
  });
  return ts;
}

// Where to read from so that every record since `since` is read, the log's records being in the
// order of their ts: windows of 8, 32, 128, 512 MiB… at the end until one begins with a record older
// than `since` (else the whole file), then halved towards the newest such place. Older, not as old:
// the line a place falls inside is passed over, and it may hold a record of that same ts.
uint64_t period_start(const runner::LogLines& lines, uint64_t since) {
  const uint64_t size = lines.size();
  if (since == 0) return 0;
  uint64_t older = 0;       // every record since `since` lies after this
  uint64_t younger = size;  // the first record after this is no older than `since`
  for (uint64_t window = first_window_bytes; window < size; window *= 4) {
    const uint64_t at = size - window;
    const auto ts = first_ts_after(lines, at);
    if (ts && *ts < since) {
      older = at;
      break;
    }
    if (ts) younger = at;
  }
  while (younger > older && younger - older > narrowed_bytes) {
    const uint64_t mid = older + (younger - older) / 2;
    const auto ts = first_ts_after(lines, mid);
    // A place that tells nothing keeps the earlier start: more is read, nothing is missed.
    if (ts && *ts < since)
      older = mid;
    else
      younger = mid;
  }
  return older;
}

}  // namespace

PeriodLog::PeriodLog(const std::filesystem::path& log_file, uint64_t since) : lines_(log_file), since_(since) {
  if (lines_) from_ = period_start(lines_, since);
}

Result<void> PeriodLog::each(const std::function<bool(const Json&)>& take, std::span<const std::string_view> marks,
                             const Shape& shape) const {
  if (!lines_) return ok();
  auto one = [&](std::string_view line) {
    if (bulky(line)) return true;
    auto value = parse_record(line);
    if (!value || count_of(*value, "ts") < since_) return true;
    return take(*value);
  };
  if (marks.empty()) return lines_.each(from_, lines_.size(), one);
  return lines_.each_parsed(
      from_, lines_.size(), marks,
      [&](std::string_view line) -> std::optional<Json> {
        if (bulky(line)) return std::nullopt;
        auto value = parse_record(line);
        if (!value || count_of(*value, "ts") < since_) return std::nullopt;
        return shape ? shape(std::move(*value)) : value;
      },
      [&](Json& record) { return take(record); });
}

}  // namespace molvane::reports
