#pragma once
// UTF-8 aware text helpers: counting and cutting by characters, validity, trimming.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molvane {

bool is_valid_utf8(std::string_view s);
// The length of the valid UTF-8 sequence at s[i] (1 for ASCII), or 0 when there is none: no
// overlong form, no surrogate, nothing past U+10FFFF. Inline, by the lead byte's table of second
// bytes: the scanners of JSON text call it for every character that is not ASCII.
inline size_t utf8_sequence_length(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t n;
  unsigned char low = 0x80, high = 0xBF;  // what the second byte may be
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  auto second = static_cast<unsigned char>(s[i + 1]);
  if (second < low || second > high) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}
// Replaces every invalid byte sequence with U+FFFD.
std::string to_valid_utf8(std::string_view s);
// Number of Unicode characters (code points) in valid UTF-8; invalid bytes count one each.
size_t char_count(std::string_view s);
// The first `max_chars` characters; when the text was longer, they are followed by "…".
std::string cut_chars(std::string_view s, size_t max_chars);
// The first `max_chars` characters, without a mark.
std::string first_chars(std::string_view s, size_t max_chars);
// Decodes UTF-8 into code points (invalid bytes become U+FFFD).
std::u32string utf8_decode(std::string_view s);
std::string utf8_encode(std::u32string_view s);
void utf8_append(std::string& out, char32_t c);

std::string_view trim(std::string_view s);  // ASCII blanks and line ends at both ends
// Unicode White_Space characters (what people mean by blanks in any script).
bool is_unicode_space(char32_t c);
// Unicode white space removed at both ends.
std::string trim_unicode(std::string_view s);
// Text from outside made one line: every control character (C0, DEL and C1, so CR, LF, VT, FF and
// U+0085 too) and U+2028/U+2029 become a space, invalid bytes U+FFFD; trimmed, then cut as cut_chars
// cuts. What it gives can stand in a message without starting a line of its own.
std::string single_line(std::string_view s, size_t max_chars);
std::string replace_all(std::string s, std::string_view from, std::string_view to);
std::vector<std::string> split(std::string_view s, char sep);
// The fields between separators, empty ones left out (as in git's -z lists).
std::vector<std::string> split_nonempty(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// "{}" takes the next value, "{0}" the first one again; inserted values are never scanned.
std::string fill_positional(std::string_view format, const std::vector<std::string>& values);
std::string ascii_lower(std::string_view s);
// An unsigned decimal with an optional leading "+"; none for anything else or past 64 bits.
std::optional<uint64_t> parse_count(std::string_view text);
// "%" and two hex digits become that byte; any other "%" stays. In form fields "+" also means a blank.
enum class PlusIsSpace { no, yes };
std::string percent_decode(std::string_view text, PlusIsSpace plus = PlusIsSpace::no);
// Every byte but ASCII letters, digits and those in `keep` as "%XX" (upper-case hex). The default keeps
// the unreserved characters, so that an id or a cursor is one path segment or query value.
std::string percent_encode(std::string_view text, std::string_view keep = "-._~");
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

}  // namespace molvane
