#pragma once
// Restore points one file at a time, always of the project folder itself: the version of a file
// just before its latest change, a file as a point holds it, and taking a file back or replacing it,
// each write first kept as a point of the whole folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "git/checkpoint.hpp"

namespace molvane::git {

// Stored objects larger than this are refused; exactly this size is read.
inline constexpr uint64_t max_point_object_bytes = 4ull * 1024 * 1024;

// A plain relative path with "/" between its parts, read as Windows reads one: no drive, root, "..",
// leading "." or "-"/":" start, no backslash or NUL. "bad path".
Result<void> check_point_path(std::string_view path);
// The bytes of the object a spec names (untouched, so a file taken back is the file it was); none for
// the all-zero id of an absent side.
Result<std::optional<std::string>> read_point_object(app::AppState& state, const PointRepo& repo,
                                                     std::string_view spec);
// The file's bytes at a point; none when the point does not hold it.
Result<std::optional<std::string>> file_at_point(app::AppState& state, const PointRepo& repo, std::string_view id,
                                                 std::string_view path);
// Keeps the folder as it is now as a point with `meta`, then writes through the project file writer
// (its path checks and its "CHANGED" test). {path, mtime}.
Result<Json> keep_then_write(app::AppState& state, std::string_view team, std::string_view path, std::string_view bytes,
                             std::optional<uint64_t> expected_mtime, const Json& meta);

Result<Json> checkpoint_before(app::AppState& state, std::string_view team, std::string_view path);
Result<Json> checkpoint_file(app::AppState& state, std::string_view team, std::string_view id, std::string_view path);
Result<Json> checkpoint_take_back(app::AppState& state, std::string_view team, std::string_view path,
                                  std::string_view id, std::optional<uint64_t> expected_mtime);
Result<Json> checkpoint_replace(app::AppState& state, std::string_view team, std::string_view path,
                                std::string_view text, std::string_view from, std::optional<uint64_t> expected_mtime);

}  // namespace molvane::git
