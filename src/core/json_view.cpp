#include "core/json_view.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/text.hpp"

namespace molvane {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i], or -1.
int32_t hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = hex_value(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Eight bytes at a time through the plain runs of strings (most of a record's text).
constexpr uint64_t ones = 0x0101010101010101ull;
constexpr uint64_t highs = 0x8080808080808080ull;

uint64_t word_at(std::string_view s, size_t i) {
  uint64_t w;
  std::memcpy(&w, s.data() + i, 8);
  return w;
}

// Nonzero when a byte of `w` is `c`.
uint64_t has_byte(uint64_t w, unsigned char c) {
  uint64_t v = w ^ (ones * c);
  return (v - ones) & ~v & highs;
}

// Nonzero when a byte of `w` is below 0x20 (or 0x80 and above, which the caller checks apart).
uint64_t has_control(uint64_t w) { return ((w - ones * 0x20) & ~w & highs); }

enum class Controls { stop, pass };

// The first quote or backslash (or control character) at or after `i` in a string, else the end;
// eight bytes at a time. The lowest flagged byte of a word is always a true one.
size_t next_stop(std::string_view s, size_t i, Controls controls) {
  static_assert(std::endian::native == std::endian::little);
  while (i + 8 <= s.size()) {
    uint64_t w = word_at(s, i);
    uint64_t m = has_byte(w, '"') | has_byte(w, '\\') | (controls == Controls::stop ? has_control(w) : 0);
    if (m) return i + static_cast<size_t>(std::countr_zero(m) >> 3);
    i += 8;
  }
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || (controls == Controls::stop && c < 0x20)) return i;
    ++i;
  }
  return i;
}

enum class Escapes { allowed, refused };

// Checks the string whose opening quote is at s[i] as the parser does (no raw control characters,
// known escapes, surrogates in pairs) and moves `i` past its closing quote.
bool check_string(std::string_view s, size_t& i, Escapes escapes) {
  ++i;
  while (i < s.size()) {
    i = next_stop(s, i, Controls::stop);
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c < 0x20) return false;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (escapes == Escapes::refused || i + 1 >= s.size()) return false;
    char e = s[i + 1];
    if (std::strchr("\"\\/bfnrt", e) && e != '\0') {
      i += 2;
      continue;
    }
    if (e != 'u') return false;
    int32_t cp = hex4(s, i + 2);
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    i += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
      int32_t low = hex4(s, i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 6;
    }
  }
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the number at s[i] against the grammar and that a double holds it (the parser refuses
// an overflow), and moves `i` past it.
bool check_number(std::string_view s, size_t& i) {
  size_t start = i;
  if (s[i] == '-') ++i;
  if (i >= s.size() || !is_digit(s[i])) return false;
  if (s[i] == '0')
    ++i;
  else
    while (i < s.size() && is_digit(s[i])) ++i;
  bool plain = true;
  if (i < s.size() && s[i] == '.') {
    plain = false;
    ++i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    plain = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (plain && i - start <= 18) return true;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data() + start, s.data() + i, d);
  return ec == std::errc() && end == s.data() + i && std::isfinite(d);
}

// The end of the string whose opening quote is at s[open] (past its closing quote); the text was
// checked, so the quote is there.
size_t string_end(std::string_view s, size_t open) {
  size_t i = open + 1;
  while (i < s.size()) {
    i = next_stop(s, i, Controls::pass);
    if (i >= s.size()) break;
    if (s[i] == '"') return i + 1;
    i += 2;  // an escape
  }
  return s.size();
}

// The end of the checked value that starts at s[i].
size_t value_end(std::string_view s, size_t i) {
  char c = s[i];
  if (c == '"') return string_end(s, i);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = string_end(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_blank(s[i])) ++i;
  return i;
}

}  // namespace

bool json_readable_in_place(std::string_view s) {
  if (!is_valid_utf8(s)) return false;
  std::string open;  // the brackets still open (short nesting stays in the string itself)
  enum class Next { value, key, after };
  Next next = Next::value;
  size_t i = skip_blanks(s, 0);
  for (;;) {
    if (next == Next::key) {
      i = skip_blanks(s, i);
      if (i >= s.size() || s[i] != '"' || !check_string(s, i, Escapes::refused)) return false;
      i = skip_blanks(s, i);
      if (i >= s.size() || s[i] != ':') return false;
      i = skip_blanks(s, i + 1);
      next = Next::value;
      continue;
    }
    if (next == Next::after) {
      i = skip_blanks(s, i);
      if (open.empty()) return i == s.size();
      if (i >= s.size()) return false;
      char closing = open.back() == '{' ? '}' : ']';
      if (s[i] == ',') {
        next = open.back() == '{' ? Next::key : Next::value;
        i = skip_blanks(s, i + 1);
      } else if (s[i] == closing) {
        open.pop_back();
        ++i;
      } else {
        return false;
      }
      continue;
    }
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '{' || c == '[') {
      if (open.size() >= max_json_depth) return false;
      open.push_back(c);
      i = skip_blanks(s, i + 1);
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        open.pop_back();
        ++i;
        next = Next::after;
      } else {
        next = c == '{' ? Next::key : Next::value;
      }
      continue;
    }
    if (c == '"') {
      if (!check_string(s, i, Escapes::allowed)) return false;
    } else if (c == '-' || is_digit(c)) {
      if (!check_number(s, i)) return false;
    } else {
      std::string_view rest = s.substr(i);
      size_t n = rest.starts_with("true") || rest.starts_with("null") ? 4 : rest.starts_with("false") ? 5 : 0;
      if (n == 0) return false;
      i += n;
    }
    next = Next::after;
  }
}

JsonView JsonView::of(std::string_view checked_text) {
  size_t i = skip_blanks(checked_text, 0);
  if (i >= checked_text.size()) return {};
  return JsonView(checked_text.substr(i, value_end(checked_text, i) - i));
}

JsonView JsonView::member(std::string_view key) const {
  if (!is_object()) return {};
  std::string_view s = span_;
  JsonView found;
  size_t i = skip_blanks(s, 1);
  while (i < s.size() && s[i] == '"') {
    size_t key_end = string_end(s, i);
    std::string_view name = s.substr(i + 1, key_end - i - 2);
    i = skip_blanks(s, key_end);
    i = skip_blanks(s, i + 1);  // past the colon
    size_t end = value_end(s, i);
    if (name == key) found = JsonView(s.substr(i, end - i));
    i = skip_blanks(s, end);
    if (i >= s.size() || s[i] != ',') break;
    i = skip_blanks(s, i + 1);
  }
  return found;
}

JsonView JsonView::next_element(size_t& i) const {
  std::string_view s = span_;
  i = skip_blanks(s, i);
  if (i < s.size() && s[i] == ',') i = skip_blanks(s, i + 1);
  if (i >= s.size() || s[i] == ']') return {};
  size_t end = value_end(s, i);
  JsonView element(s.substr(i, end - i));
  i = end;
  return element;
}

std::string JsonView::string() const {
  if (!is_string()) return {};
  std::string_view raw = span_.substr(1, span_.size() - 2);
  size_t slash = raw.find('\\');
  if (slash == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, slash));
  out.reserve(raw.size());
  for (size_t i = slash; i < raw.size();) {
    if (raw[i] != '\\') {
      size_t next = raw.find('\\', i);
      if (next == std::string_view::npos) next = raw.size();
      out.append(raw.substr(i, next - i));
      i = next;
      continue;
    }
    char e = raw[i + 1];
    i += 2;
    if (e != 'u') {
      // " \ / stand for themselves.
      constexpr std::string_view letters = "bfnrt", bytes = "\b\f\n\r\t";
      size_t k = letters.find(e);
      out += k == std::string_view::npos ? e : bytes[k];
      continue;
    }
    char32_t cp = static_cast<char32_t>(hex4(raw, i));
    i += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low = static_cast<char32_t>(hex4(raw, i + 2));
      i += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8_append(out, cp);
  }
  return out;
}

uint64_t JsonView::count() const {
  if (!present() || !is_digit(span_[0])) return 0;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(span_.data(), span_.data() + span_.size(), v);
  return ec == std::errc() && end == span_.data() + span_.size() ? v : 0;
}

Json JsonView::value() const {
  if (!present()) return nullptr;
  auto parsed = parse_json(span_);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

}  // namespace molvane
