#pragma once
// Eight bytes at a time: the masks the scanners of JSON text use to skip plain runs. In each mask
// the lowest flagged byte of a word is always a true one (a false flag only sits above a true one).
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace molvane::swar {

inline constexpr uint64_t ones = 0x0101010101010101ull;
inline constexpr uint64_t highs = 0x8080808080808080ull;

inline uint64_t word_at(std::string_view s, size_t i) {
  static_assert(std::endian::native == std::endian::little);
  uint64_t w;
  std::memcpy(&w, s.data() + i, 8);
  return w;
}

// Nonzero when a byte of `w` is `c`.
inline uint64_t has_byte(uint64_t w, unsigned char c) {
  uint64_t v = w ^ (ones * c);
  return (v - ones) & ~v & highs;
}

// Nonzero when a byte of `w` is below 0x20 (bytes of 0x80 and above are not flagged).
inline uint64_t has_control(uint64_t w) { return (w - ones * 0x20) & ~w & highs; }

// The offset in the word of its lowest flagged byte.
inline size_t first_flagged(uint64_t mask) { return static_cast<size_t>(std::countr_zero(mask) >> 3); }

// Sixteen bytes at a time where the processor has SSE2 (every x86-64 does), else the words above:
// the first byte at or after `i` that a scanner stops at; s.size() when there is none.
enum class Stop {
  quote_or_backslash,          // '"' or '\\'
  quote_backslash_or_control,  // those or a control character (below 0x20)
  unplain,                     // those, a control character or a byte of 0x80 and above
  high,                        // a byte of 0x80 and above
};

template <Stop stop>
inline size_t next_of(std::string_view s, size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= s.size()) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i hit;
    if constexpr (stop == Stop::high) {
      hit = v;
    } else {
      hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
      // Signed, bytes of 0x80 and above are below 0x20 too.
      if constexpr (stop == Stop::unplain) hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, space));
      // Unsigned: a byte at most 0x1F is its own maximum with 0x1F.
      if constexpr (stop == Stop::quote_backslash_or_control)
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F)));
    }
    if (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit))) return i + static_cast<size_t>(std::countr_zero(m));
    i += 16;
  }
#endif
  while (i + 8 <= s.size()) {
    uint64_t w = word_at(s, i);
    uint64_t m = 0;
    if constexpr (stop == Stop::high) {
      m = w & highs;
    } else {
      m = has_byte(w, '"') | has_byte(w, '\\');
      if constexpr (stop == Stop::unplain) m |= has_control(w) | (w & highs);
      if constexpr (stop == Stop::quote_backslash_or_control) m |= has_control(w);
    }
    if (m) return i + first_flagged(m);
    i += 8;
  }
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if constexpr (stop == Stop::high) {
      if (c >= 0x80) return i;
    } else {
      if (c == '"' || c == '\\') return i;
      if (stop == Stop::unplain && (c < 0x20 || c >= 0x80)) return i;
      if (stop == Stop::quote_backslash_or_control && c < 0x20) return i;
    }
  }
  return s.size();
}

}  // namespace molvane::swar
