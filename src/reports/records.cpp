/*
 * Lets the reports read loosely shaped JSON and walk log files line by line. The field readers
 * build on member_of(), which answers null for whatever is missing, so a wrong type ends as an
 * empty text, 0, false or none. The walkers open the log with LogLines and give false only when
 * that fails.
 */
#include "reports/records.hpp"

#include <cmath>

namespace molvane::reports {

namespace {
// member_of() hands out references to this, so it has to outlive the call.
const Json null_json = nullptr;
}

// Lookups can be nested, as a missing step gives null again. The reference may point into obj and
// must not outlast it. A stored null and a missing key look alike here; has_key() tells them
// apart.
const Json& member_of(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return null_json;
  auto it = obj.find(key);
  return it == obj.end() ? null_json : *it;
}

bool has_key(const Json& obj, std::string_view key) { return obj.is_object() && obj.contains(key); }

std::string text_of(const Json& obj, std::string_view key) {
  const Json& v = member_of(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<uint64_t> opt_count_of(const Json& obj, std::string_view key) {
  const Json& v = member_of(obj, key);
  // Unsigned is tried first because a value above the int64_t range would not survive the signed
  // read below. Both -1 and 3.0 give none.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

uint64_t count_of(const Json& obj, std::string_view key) { return opt_count_of(obj, key).value_or(0); }

bool is_true(const Json& obj, std::string_view key) {
  const Json& v = member_of(obj, key);
  return v.is_boolean() && v.get<bool>();
}

bool usable_team_id(std::string_view team) {
  if (team.empty()) return false;
  // Without separators and "..", the file log_path() names stays directly in logs_dir. log_path()
  // does not check, so ask this first.
  if (team.find('/') != std::string_view::npos || team.find('\\') != std::string_view::npos) return false;
  if (team.find("..") != std::string_view::npos) return false;
  return team.find('\0') == std::string_view::npos;
}

std::filesystem::path log_path(const std::filesystem::path& logs_dir, std::string_view team) {
  return logs_dir / (std::string(team) + ".jsonl");
}

// A plain cast would turn -1 into a huge time.
uint64_t clamp_now(int64_t ms) { return ms > 0 ? static_cast<uint64_t>(ms) : 0; }

bool each_log_line(const std::filesystem::path& file, const std::function<bool(std::string_view)>& take) {
  const runner::LogLines lines(file);
  if (!lines) return false;
  // A read that fails part way ends the lines there, as the end of the file would.
  (void)lines.each(take);
  return true;
}

bool each_marked_line(const std::filesystem::path& file, std::span<const std::string_view> marks,
                      const std::function<bool(std::string_view)>& take) {
  const runner::LogLines lines(file);
  if (!lines) return false;
  // A read that fails part way ends the lines there, as the end of the file would.
  (void)lines.each_marked(0, lines.size(), marks, take);
  return true;
}

bool each_marked_record(const std::filesystem::path& file, std::span<const std::string_view> marks,
                        const std::function<std::optional<Json>(Json&&)>& shape,
                        const std::function<bool(const Json&)>& take,
                        const std::function<bool(std::string_view)>& wanted) {
  const runner::LogLines lines(file);
  if (!lines) return false;
  auto parse = [&](std::string_view line) -> std::optional<Json> {
    // Asked before parsing, so an unwanted line costs no parse. wanted may be empty, but shape is
    // called unchecked and must be set.
    if (wanted && !wanted(line)) return std::nullopt;
    auto record = parse_record(line);
    if (!record) return std::nullopt;
    return shape(std::move(*record));
  };
  // A read that fails part way ends the records there, as the end of the file would.
  (void)lines.each_parsed(0, lines.size(), marks, parse, [&](Json& record) { return take(record); });
  return true;
}

std::optional<Json> parse_record(std::string_view line) {
  auto value = parse_json(line);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// JSON has no NaN or infinity, so those become null.
Json money(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace molvane::reports
