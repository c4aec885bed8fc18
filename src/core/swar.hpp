#pragma once
// Eight bytes at a time: the masks the scanners of JSON text use to skip plain runs. In each mask
// the lowest flagged byte of a word is always a true one (a false flag only sits above a true one).
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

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

}  // namespace molvane::swar
