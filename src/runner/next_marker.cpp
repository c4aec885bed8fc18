#include "runner/next_marker.hpp"

#include "core/text.hpp"

namespace molvane::runner {

namespace {

// Byte length of the UTF-8 sequence starting with `lead`; 1 for a stray byte.
size_t seq_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// The one character s[pos, pos + len) holds, else U+FFFD; decoded in place (every logged text's
// end is looked at).
char32_t decode_at(std::string_view s, size_t pos, size_t len) {
  std::string_view piece = s.substr(pos, len);
  if (piece.size() != len || utf8_sequence_length(piece, 0) != len) return U'\uFFFD';
  auto lead = static_cast<unsigned char>(piece[0]);
  if (len == 1) return lead;
  char32_t cp = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(piece[k]) & 0x3F);
  return cp;
}

std::string_view trim_end_unicode(std::string_view s) {
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    size_t len = s.size() - start;
    if (seq_len(static_cast<unsigned char>(s[start])) != len) {
      start = s.size() - 1;
      len = 1;
    }
    if (!is_unicode_space(decode_at(s, start, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view trim_start_unicode(std::string_view s) {
  while (!s.empty()) {
    size_t len = seq_len(static_cast<unsigned char>(s[0]));
    if (len > s.size()) len = 1;
    if (!is_unicode_space(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  return s;
}

}  // namespace

std::optional<NextMarker> split_next_marker(std::string_view text) {
  std::string_view t = trim_end_unicode(text);
  if (t.size() < 2 || !t.ends_with("]]")) return std::nullopt;
  constexpr std::string_view open = "[[next:";
  size_t at = t.rfind(open);
  if (at == std::string_view::npos) return std::nullopt;
  size_t content_start = at + open.size();
  // "[[next:]" cannot end with a "]]" of its own, so the content never overlaps the closing marks.
  if (content_start > t.size() - 2) return std::nullopt;
  std::string_view content = t.substr(content_start, t.size() - 2 - content_start);
  content = trim_end_unicode(trim_start_unicode(content));
  NextMarker out;
  out.before = std::string(trim_end_unicode(t.substr(0, at)));
  if (!content.empty() && content.find('\n') == std::string_view::npos && content.find("[[") == std::string_view::npos)
    out.next = first_chars(content, 120);
  return out;
}

}  // namespace molvane::runner
