#pragma once
// Whole-document writes through a ".tmp" sibling and rename, and JSON-lines appends.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane {

namespace fs = std::filesystem;

struct WriteOptions {
  // Permission bits for a newly written file; 0 keeps the process default (umask).
  unsigned mode = 0;
  // Flush the data to disk before the rename.
  bool sync = true;
};

// Writes `bytes` to `path` + ".tmp", then renames it over `path`. Parent folders are created.
// The error is the system's text.
Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, WriteOptions options = {});

// write_file_atomic of the JSON value, indented with two blanks (or compact).
enum class JsonStyle { pretty, compact };
Result<void> write_json_file(const fs::path& path, const Json& value, JsonStyle style = JsonStyle::pretty,
                             WriteOptions options = {});

// Reads a whole file. The error is the system's text; a missing file is reported as such.
Result<std::string> read_file(const fs::path& path);
// Reads a store's file: none when no file is there, an error when one is there but does not read
// (no permission, no descriptor left, an I/O error, a folder in its place). A store must take the
// error for "not read yet", never for empty: a save of what it has would replace the records. One
// past `store_file_max_bytes` is such an error too.
inline constexpr uint64_t store_file_max_bytes = uint64_t{64} << 20;
Result<std::optional<std::string>> read_store_file(const fs::path& path);
// Reads a regular file no larger than `max_bytes` (0: any size) and, unless links are followed, not
// reached through a link; none for anything else, so a pipe or device at the name never holds the
// reader.
enum class Links { refuse, follow };
std::optional<std::string> read_plain_file(const fs::path& path, size_t max_bytes = 0, Links links = Links::refuse);

// Appends `line` and a LF in one write. The caller holds whatever lock guards the file.
Result<void> append_line(const fs::path& path, std::string_view line);

// Keeps a file that could not be read before anything replaces it: "<name>.json" is hard-linked to
// "<name>.broken-<secs>.json" beside it (or "-<secs>-<n>" when that name is taken; a link never
// replaces another file). `remove` then takes the damaged name away, `keep` leaves it for a write
// through a ".tmp" rename to replace. Gives the kept path; a missing file gives an empty path.
enum class DamagedOriginal { remove, keep };
Result<fs::path> set_aside_broken(const fs::path& path, int64_t now_ms,
                                  DamagedOriginal original = DamagedOriginal::remove);

// write_file_atomic of a document read strictly: a file at `path` whose text `reads` refuses is
// first kept by set_aside_broken; when that fails nothing is written. A file that cannot be read at
// all (too many open files, an I/O error) is no damage: it stays as it is, nothing is written, and
// the error names the file.
using TextCheck = std::function<bool(std::string_view text)>;
Result<void> replace_document(const fs::path& path, std::string_view bytes, const TextCheck& reads, int64_t now_ms,
                              WriteOptions options = {});

// Writes all of `bytes` to a file descriptor, retrying short writes and interruptions (no pipe
// handling: see frame/process for pipes).
Result<void> write_fd(int fd, std::string_view bytes);

// The system's text for errno.
std::string errno_text(int err);

}  // namespace molvane
