#include "core/embed.hpp"

#include <algorithm>

namespace molvane {

std::optional<std::string_view> embedded_file(const EmbedTable& table, std::string_view relative_path) {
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

}  // namespace molvane
