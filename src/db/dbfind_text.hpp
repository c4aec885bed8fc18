#pragma once
// Small text readers the finder's sources share.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace molvane::db {

// The lines of a text: each ends at a line feed, a carriage return before it dropped.
inline std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// An unsigned 16-bit decimal with an optional leading "+"; 0 for anything else.
inline std::uint16_t read_port(std::string_view text) {
  auto n = parse_count(text);
  return n && *n <= 65535 ? static_cast<std::uint16_t>(*n) : 0;
}

// The text with every character of `chars` removed from both ends.
inline std::string strip_both(std::string_view text, std::string_view chars) {
  auto start = text.find_first_not_of(chars);
  if (start == std::string_view::npos) return {};
  return std::string(text.substr(start, text.find_last_not_of(chars) - start + 1));
}

}  // namespace molvane::db
