/*
 * Looks up files held in the program's memory by a binary search on their paths, and can give
 * their memory back to the system. Lookups return views into the table's data, not copies.
 */
#include "core/embed.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace molvane {

std::optional<std::string_view> embedded_file(const EmbedTable& table, std::string_view relative_path) {
  // Needs the files sorted by path; the search yields the first path not less than the one asked
  // for, hence the equality check.
  auto it = std::lower_bound(table.files.begin(), table.files.end(), relative_path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == table.files.end() || it->path != relative_path) return std::nullopt;
  return it->bytes();
}

std::vector<std::string_view> embedded_paths(const EmbedTable& table) {
  std::vector<std::string_view> out;
  out.reserve(table.files.size());
  for (const auto& f : table.files) out.push_back(f.path);
  return out;
}

size_t release_embedded_pages(const EmbedTable& table) {
  if (table.files.empty()) return 0;
  // The table's files are one assembled section, back to back in path order.
  uintptr_t first = UINTPTR_MAX, last = 0;
  for (const auto& f : table.files) {
    first = std::min(first, reinterpret_cast<uintptr_t>(f.begin));
    last = std::max(last, reinterpret_cast<uintptr_t>(f.end));
  }
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Rounds inward so that pages shared with neighbouring data stay: with 4096-byte pages, 0x1100
  // to 0x4200 releases 0x2000 to 0x4000, 8192 bytes.
  const uintptr_t from = (first + page - 1) & ~(page - 1);
  const uintptr_t to = last & ~(page - 1);
  if (to <= from) return 0;
  if (madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) != 0) return 0;
  return to - from;
}

}  // namespace molvane
