#pragma once
// Readers for the fields of event-log records, each with the default a missing or mistyped field
// takes, and the checks shared by the log readers of this area.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runner/log_lines.hpp"

namespace molvane::reports {

// The member `key` of an object as text; empty when absent, not text or `obj` is not an object.
std::string text_of(const Json& obj, std::string_view key);
// The member as an unsigned whole number (a JSON integer of at least 0); 0 otherwise.
uint64_t count_of(const Json& obj, std::string_view key);
// The member as a whole number of at least 0, none when it is anything else.
std::optional<uint64_t> opt_count_of(const Json& obj, std::string_view key);
// True only for the boolean true.
bool is_true(const Json& obj, std::string_view key);
// The member when `obj` is an object holding it, else JSON null.
const Json& member_of(const Json& obj, std::string_view key);
// Whether the object holds the key at all.
bool has_key(const Json& obj, std::string_view key);

// A project id that can name a log file here: not empty, no "/", "\", ".." or NUL. Other ids get
// the empty answer without any file being opened.
bool usable_team_id(std::string_view team);

// The project's event log.
std::filesystem::path log_path(const std::filesystem::path& logs_dir, std::string_view team);

// The state's time as Unix milliseconds, 0 before 1970.
uint64_t clamp_now(int64_t ms);
// later − earlier, 0 when earlier is the later one: records out of order never count backwards.
inline uint64_t gap(uint64_t later, uint64_t earlier) { return later > earlier ? later - earlier : 0; }

using runner::longest_log_line;

// Calls `take` with each line of a plain file until it answers false or a read fails, as
// runner::LogLines reads them (bytes that are not UTF-8 replaced); false when the file does not open.
bool each_log_line(const std::filesystem::path& file, const std::function<bool(std::string_view)>& take);

// The same for the lines holding one of `marks` only (runner::LogLines::each_marked).
bool each_marked_line(const std::filesystem::path& file, std::span<const std::string_view> marks,
                      const std::function<bool(std::string_view)>& take);

// The records of those lines, parsed on a few threads (runner::LogLines::each_parsed), each turned
// by `shape` there into what `take` needs (none: left out), and handed to `take` in file order.
// With `wanted`, a marked line it refuses is not parsed at all.
bool each_marked_record(const std::filesystem::path& file, std::span<const std::string_view> marks,
                        const std::function<std::optional<Json>(Json&&)>& shape,
                        const std::function<bool(const Json&)>& take,
                        const std::function<bool(std::string_view)>& wanted = {});

// One JSON value with only white space after it.
std::optional<Json> parse_record(std::string_view line);

// A sum of money as JSON: null when it is not finite.
Json money(double value);

}  // namespace molvane::reports
