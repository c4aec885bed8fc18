/*
 * Works on text as raw bytes that may or may not be valid UTF-8, and keeps no state between calls.
 * The character-aware functions walk it with seq_len: a nonzero length moves past a whole
 * character, and zero marks one bad byte, which is stepped over singly so that the walk goes on.
 * Where the input is mostly ASCII, swar::next_of jumps to the next byte of 0x80 and above first.
 * The splitting, filling and percent helpers further down compare single bytes and do not check
 * UTF-8.
 */
#include "core/text.hpp"

#include <charconv>
#include <cstdint>

#include "core/swar.hpp"

namespace molvane {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t seq_len(std::string_view s, size_t i) { return utf8_sequence_length(s, i); }

}  // namespace

bool is_valid_utf8(std::string_view s) {
  // Logs are mostly ASCII: runs of it are skipped many bytes at a time.
  for (size_t i = swar::next_of<swar::Stop::high>(s, 0); i < s.size();) {
    size_t n = seq_len(s, i);
    if (!n) return false;
    i += n;
    // After a multi-byte character the wide scan is restarted only if an ASCII byte follows, so a
    // run of non-ASCII text goes straight from one sequence check to the next.
    if (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) i = swar::next_of<swar::Stop::high>(s, i);
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  // Text that is whole already (nearly all of it) is copied at once.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (const size_t plain = swar::next_of<swar::Stop::high>(s, i); plain > i) {
      out.append(s.substr(i, plain - i));
      i = plain;
      continue;
    }
    size_t n = seq_len(s, i);
    if (!n) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a sequence cut short gives one mark per byte: E2 82 at the
      // end of the text becomes two U+FFFD.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t char_count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n = seq_len(s, i);
    i += n ? n : 1;
  }
  return count;
}

std::string first_chars(std::string_view s, size_t max_chars) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < max_chars; ++count) {
    size_t n = seq_len(s, i);
    i += n ? n : 1;
  }
  return std::string(s.substr(0, i));
}

std::string cut_chars(std::string_view s, size_t max_chars) {
  std::string head = first_chars(s, max_chars);
  // The head is a byte prefix of s, so a smaller size means that characters were left out. The
  // mark comes on top of max_chars: "abcd" cut to 3 gives "abc…", four characters.
  if (head.size() < s.size()) head += "…";
  return head;
}

// The lead byte carries the length and the top bits, and each later byte carries six more. U+20AC
// takes the three-byte branch: 0x20AC >> 12 is 2, giving E2, then 82 and AC.
void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// The code point of the valid sequence of `n` bytes at s[i].
char32_t code_point_at(std::string_view s, size_t i, size_t n) {
  auto b = static_cast<unsigned char>(s[i]);
  // The masks strip the length bits from the lead byte. The sequence must have been checked
  // before, with n as seq_len gave it, since neither n nor the bytes are tested here. For E2 82 AC
  // the value grows from 0x2 to 0x82 to 0x20AC.
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = seq_len(s, i);
    if (!n) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(code_point_at(s, i, n));
    i += n;
  }
  return out;
}

std::string utf8_encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

// The result is a view into the caller's bytes, so it must not outlive them.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_unicode(std::string_view text) {
  if (is_valid_utf8(text)) {
    // Only the ends are looked at: the text between them is copied as it is.
    size_t b = 0;
    while (b < text.size()) {
      size_t n = seq_len(text, b);
      if (!is_unicode_space(code_point_at(text, b, n))) break;
      b += n;
    }
    size_t e = text.size();
    while (e > b) {
      // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character. As
      // the whole text is valid and b stands on a character boundary, e - start is exactly that
      // character's length.
      size_t start = e - 1;
      while (start > b && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      if (!is_unicode_space(code_point_at(text, start, e - start))) break;
      e = start;
    }
    return std::string(text.substr(b, e - b));
  }
  // Invalid text goes through code points instead, so bad bytes in the middle come back as U+FFFD
  // too, not only those near the ends.
  std::u32string s = utf8_decode(text);
  size_t b = 0, e = s.size();
  while (b < e && is_unicode_space(s[b])) ++b;
  while (e > b && is_unicode_space(s[e - 1])) --e;
  return utf8_encode(std::u32string_view(s).substr(b, e - b));
}

std::string single_line(std::string_view s, size_t max_chars) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = seq_len(s, i);
    if (!n) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    char32_t c = code_point_at(s, i, n);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029)
      out.push_back(' ');
    else
      out.append(s.substr(i, n));
    i += n;
  }
  // Trimming comes after the replacement and before the cut, so blanks at the ends do not use up
  // max_chars. Inner ones are not merged: "\ta\r\nb" gives "a", two spaces, "b".
  return cut_chars(trim_unicode(out), max_chars);
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position, so the loop below would not end properly.
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues behind the inserted text, so replacing "a" with "aa" ends instead of matching its
    // own output.
    pos += to.size();
  }
  return s;
}

// Gives one field more than there are separators: "a,,b," yields "a", "", "b", "", and empty text
// yields a single empty field.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string> split_nonempty(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string fill_positional(std::string_view format, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size();) {
    // Once the values are used up, a further "{}" is copied as it stands. "{0}" does not advance
    // next, so "{} of {}, {0}" with "a" and "b" gives "a of b, a".
    if (format.compare(i, 2, "{}") == 0 && next < values.size()) {
      out += values[next++];
      i += 2;
    } else if (format.compare(i, 3, "{0}") == 0 && !values.empty()) {
      out += values[0];
      i += 3;
    } else {
      out += format[i++];
    }
  }
  return out;
}

std::optional<uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first non-digit, so the end must be compared as well to refuse "12x".
  // It takes no sign for an unsigned type, which leaves "-5" and "++5" without a value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, because a negative char shifted right would give a bad index into hex. Characters
    // beyond ASCII are written byte by byte: C3 A9 becomes "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       (c != 0 && keep.find(ch) != std::string_view::npos);
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text, PlusIsSpace plus) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text, so "a%4" keeps its "%".
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_digit(text[i + 1]);
      int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Moves past the digits, and the decoded byte is not looked at again: "%2541" gives "%41",
        // and "%2B" stays "+" even with PlusIsSpace::yes.
        i += 2;
        continue;
      }
    }
    out.push_back(plus == PlusIsSpace::yes && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace molvane
