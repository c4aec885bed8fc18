#include "core/json_view.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/swar.hpp"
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

using swar::has_byte;
using swar::word_at;

// `stop`: also at control characters and at bytes of 0x80 and above (the start of a sequence the
// checker reads as UTF-8).
enum class Controls { stop, pass };

// The first quote or backslash (or control character or non-ASCII byte) at or after `i` in a
// string, else the end.
size_t next_stop(std::string_view s, size_t i, Controls controls) {
  return controls == Controls::stop ? swar::next_of<swar::Stop::unplain>(s, i)
                                    : swar::next_of<swar::Stop::quote_or_backslash>(s, i);
}

enum class Escapes { allowed, refused };

// Checks the string whose opening quote is at s[i] as the parser does (valid UTF-8, no raw control
// characters, known escapes, surrogates in pairs) and moves `i` past its closing quote. In text
// known to be UTF-8 its bytes of 0x80 and above are passed over unread: a continuation byte is never
// a quote, a backslash or a control character, so the string ends where it would.
template <Utf8 utf8>
bool check_string(std::string_view s, size_t& i, Escapes escapes) {
  ++i;
  while (i < s.size()) {
    if constexpr (utf8 == Utf8::known_valid)
      i = swar::next_of<swar::Stop::quote_backslash_or_control>(s, i);
    else
      i = next_stop(s, i, Controls::stop);
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c < 0x20) return false;
    if (utf8 == Utf8::unchecked && c >= 0x80) {
      // The parser refuses text that is not UTF-8; outside strings the grammar refuses such bytes.
      // A run of such characters (a word of Thai) is checked in one go.
      do {
        size_t n = utf8_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
      } while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80);
      continue;
    }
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

// The first quote or bracket at or after `i` outside a string, else the end; eight bytes at a time
// as next_stop does (the lowest flagged byte of each mask is a true one, so that of their union is).
size_t next_structural(std::string_view s, size_t i) {
#if defined(__SSE2__)
  while (i + 16 <= s.size()) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('{'))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('}')), _mm_cmpeq_epi8(v, _mm_set1_epi8('['))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8(']'))));
    if (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit))) return i + static_cast<size_t>(std::countr_zero(m));
    i += 16;
  }
#endif
  while (i + 8 <= s.size()) {
    uint64_t w = word_at(s, i);
    uint64_t m = has_byte(w, '"') | has_byte(w, '{') | has_byte(w, '}') | has_byte(w, '[') | has_byte(w, ']');
    if (m) return i + swar::first_flagged(m);
    i += 8;
  }
  while (i < s.size() && s[i] != '"' && s[i] != '{' && s[i] != '}' && s[i] != '[' && s[i] != ']') ++i;
  return i;
}

// The end of the checked value that starts at s[i]; an object or array is looked up in `index`
// when there is one.
size_t value_end(std::string_view s, size_t i, const JsonIndex* index) {
  char c = s[i];
  if (c == '"') return string_end(s, i);
  if (c == '{' || c == '[') {
    if (index) {
      if (auto end = index->end_of(s.data() + i)) return static_cast<size_t>(end - s.data());
    }
    size_t depth = 0;
    while (i < s.size()) {
      i = next_structural(s, i);
      if (i >= s.size()) break;
      char d = s[i];
      if (d == '"') {
        i = string_end(s, i);
        continue;
      }
      if (d == '{' || d == '[')
        ++depth;
      else if (--depth == 0)
        return i + 1;
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_blank(s[i])) ++i;
  return i;
}

// Member names are short: compared here byte by byte, without a call.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k] != b[k]) return false;
  return true;
}

}  // namespace

const JsonIndex::Span* JsonIndex::span_at(const char* open) const {
  if (!text_ || open < text_) return nullptr;
  size_t at = static_cast<size_t>(open - text_);
  auto it =
      std::lower_bound(spans_.begin(), spans_.end(), at, [](const Span& span, size_t v) { return span.open < v; });
  return it != spans_.end() && it->open == at ? &*it : nullptr;
}

const char* JsonIndex::end_of(const char* open) const {
  const Span* span = span_at(open);
  return span ? text_ + span->end : nullptr;
}

// The check, in its two forms, with the index's room at hand.
struct JsonCheck {
  template <Utf8 utf8>
  static bool readable(std::string_view s, JsonIndex* index);
};

template <Utf8 utf8>
bool JsonCheck::readable(std::string_view s, JsonIndex* index) {
  if (index) {
    index->text_ = nullptr;
    index->spans_.clear();
    index->member_count_ = 0;
  }
  // The brackets still open, and where each one's span sits in the index: the index's own room
  // when there is one (no thread-local look-up a line), else this thread's; either is kept for the
  // next check, so no text allocates it.
  static thread_local std::vector<std::pair<char, size_t>> own;
  std::vector<std::pair<char, size_t>>& open = index ? index->open_ : own;
  open.clear();
  enum class Next { value, key, after };
  Next next = Next::value;
  size_t i = skip_blanks(s, 0);
  // A value that ends at `i` and stands in an object is its last member's value.
  auto value_ended = [&] {
    if (index && !open.empty() && open.back().first == '{')
      index->members_[index->spans_[open.back().second].last].value_end = i;
  };
  auto close = [&] {
    if (index) {
      JsonIndex::Span& span = index->spans_[open.back().second];
      span.end = i + 1;
      span.after = index->spans_.size();
    }
    open.pop_back();
    ++i;
    value_ended();
  };
  for (;;) {
    if (next == Next::key) {
      i = skip_blanks(s, i);
      const size_t name = i + 1;
      if (i >= s.size() || s[i] != '"' || !check_string<utf8>(s, i, Escapes::refused)) return false;
      const size_t name_size = i - 1 - name;
      i = skip_blanks(s, i);
      if (i >= s.size() || s[i] != ':') return false;
      i = skip_blanks(s, i + 1);
      if (index) {
        JsonIndex::Span& object = index->spans_[open.back().second];
        // Written into the room kept from the texts before, grown only for a bigger one.
        const size_t member = index->member_count_++;
        if (member == index->members_.size()) index->members_.resize(std::max<size_t>(16, 2 * member));
        index->members_[member] = {.name = name, .name_size = name_size, .value = i};
        (object.last == JsonIndex::none ? object.first : index->members_[object.last].next) = member;
        object.last = member;
      }
      next = Next::value;
      continue;
    }
    if (next == Next::after) {
      i = skip_blanks(s, i);
      if (open.empty()) {
        if (i != s.size()) return false;
        if (index) index->text_ = s.data();
        return true;
      }
      if (i >= s.size()) return false;
      char closing = open.back().first == '{' ? '}' : ']';
      if (s[i] == ',') {
        next = open.back().first == '{' ? Next::key : Next::value;
        i = skip_blanks(s, i + 1);
      } else if (s[i] == closing) {
        close();
      } else {
        return false;
      }
      continue;
    }
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '{' || c == '[') {
      if (open.size() >= max_json_depth) return false;
      open.emplace_back(c, index ? index->spans_.size() : 0);
      if (index) {
        // An object or array that is a member's value is known to the member, so a read finds it
        // at once.
        if (open.size() >= 2 && open[open.size() - 2].first == '{')
          index->members_[index->spans_[open[open.size() - 2].second].last].span = index->spans_.size();
        index->spans_.push_back({.open = i, .end = i});
      }
      i = skip_blanks(s, i + 1);
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        close();
        next = Next::after;
      } else {
        next = c == '{' ? Next::key : Next::value;
      }
      continue;
    }
    if (c == '"') {
      if (!check_string<utf8>(s, i, Escapes::allowed)) return false;
    } else if (c == '-' || is_digit(c)) {
      if (!check_number(s, i)) return false;
    } else {
      std::string_view rest = s.substr(i);
      size_t n = rest.starts_with("true") || rest.starts_with("null") ? 4 : rest.starts_with("false") ? 5 : 0;
      if (n == 0) return false;
      i += n;
    }
    value_ended();
    next = Next::after;
  }
}

bool json_readable_in_place(std::string_view text, JsonIndex* index, Utf8 utf8) {
  return utf8 == Utf8::known_valid ? JsonCheck::readable<Utf8::known_valid>(text, index)
                                   : JsonCheck::readable<Utf8::unchecked>(text, index);
}

JsonView JsonView::of(std::string_view checked_text, const JsonIndex* index) {
  // The check took the whole text as one value: only blanks lie around it.
  size_t i = skip_blanks(checked_text, 0);
  size_t end = checked_text.size();
  while (end > i && is_blank(checked_text[end - 1])) --end;
  if (index && index->text_ != checked_text.data()) index = nullptr;
  // The check's first span is the whole value's when it is an object or array.
  const size_t at = index && !index->spans_.empty() && index->spans_[0].open == i ? 0 : JsonIndex::none;
  return JsonView(checked_text.substr(i, end - i), index, at);
}

const JsonIndex::Span* JsonView::own_span() const {
  if (!index_) return nullptr;
  if (const JsonIndex::Span* span = index_->span_of(at_, span_.data())) return span;
  return index_->span_at(span_.data());
}

size_t JsonView::first_nested() const {
  const JsonIndex::Span* span = own_span();
  return span ? static_cast<size_t>(span - index_->spans_.data()) + 1 : JsonIndex::none;
}

void JsonView::find_members(const std::string_view* keys, JsonView* out, size_t n) const {
  for (size_t k = 0; k < n; ++k) out[k] = {};
  if (!is_object()) return;
  if (const JsonIndex::Span* object = own_span()) {
    // The check noted the members: their names and values are looked at, never read through.
    const char* text = index_->text_;
    for (size_t m = object->first; m != JsonIndex::none;) {
      const JsonIndex::Member& member = index_->members_[m];
      const std::string_view name(text + member.name, member.name_size);
      for (size_t k = 0; k < n; ++k)
        if (same_name(name, keys[k]))
          out[k] =
              JsonView(std::string_view(text + member.value, member.value_end - member.value), index_, member.span);
      m = member.next;
    }
    return;
  }
  std::string_view s = span_;
  size_t i = skip_blanks(s, 1);
  while (i < s.size() && s[i] == '"') {
    size_t key_end = string_end(s, i);
    std::string_view name = s.substr(i + 1, key_end - i - 2);
    i = skip_blanks(s, key_end);
    i = skip_blanks(s, i + 1);  // past the colon
    size_t end = value_end(s, i, index_);
    for (size_t k = 0; k < n; ++k)
      if (same_name(name, keys[k])) out[k] = JsonView(s.substr(i, end - i), index_);
    i = skip_blanks(s, end);
    if (i >= s.size() || s[i] != ',') break;
    i = skip_blanks(s, i + 1);
  }
}

JsonView JsonView::member(std::string_view key) const {
  JsonView found;
  find_members(&key, &found, 1);
  return found;
}

JsonView JsonView::next_element(size_t& i, size_t& nested) const {
  std::string_view s = span_;
  i = skip_blanks(s, i);
  if (i < s.size() && s[i] == ',') i = skip_blanks(s, i + 1);
  if (i >= s.size() || s[i] == ']') return {};
  if ((s[i] == '{' || s[i] == '[') && nested != JsonIndex::none) {
    // The elements' spans follow one another, each past the ones nested in the one before.
    if (const JsonIndex::Span* span = index_->span_of(nested, s.data() + i)) {
      const size_t at = nested;
      const size_t end = span->end - static_cast<size_t>(s.data() - index_->text_);
      nested = span->after;
      JsonView element(s.substr(i, end - i), index_, at);
      i = end;
      return element;
    }
    nested = JsonIndex::none;
  }
  size_t end = value_end(s, i, index_);
  JsonView element(s.substr(i, end - i), index_);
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

bool JsonView::string_is(std::string_view text) const {
  if (!is_string()) return false;
  std::string_view raw = span_.substr(1, span_.size() - 2);
  // An escape only ever shortens what it stands for: a raw text of the same length matches only
  // byte for byte without one, a shorter one never, a longer one only through its escapes.
  if (raw.size() < text.size()) return false;
  if (raw.size() == text.size()) return same_name(raw, text) && text.find('\\') == std::string_view::npos;
  if (raw.find('\\') == std::string_view::npos) return false;
  return string() == text;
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
