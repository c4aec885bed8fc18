#pragma once
// The records of a project's event log since a moment, read from a window at the end of the file
// that widens only while its oldest record is younger than the moment asked for.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/json.hpp"

namespace molvane::reports {

inline constexpr uint64_t first_window_bytes = 8ull << 20;
inline constexpr uint64_t widest_window_bytes = 512ull << 20;

// The parsed records whose ts is at least `since` (records without a ts only when `since` is 0), in
// file order, without streamed text, thinking, tool output and previews. Never fails: an unreadable
// file gives nothing. Takes no lock: a line still being appended fails to parse and is left out.
std::vector<Json> read_log_since(const std::filesystem::path& log_file, uint64_t since);

}  // namespace molvane::reports
