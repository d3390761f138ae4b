// 16-byte block scanners for the parser's and the print path's fast paths. Each inspects whole
// blocks from k while k + 16 <= n and returns the index of the first matching byte in the first
// block that holds one, or else the index where the unscanned tail (< 16 bytes) begins; the
// caller scans that tail itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel {

namespace scanners_detail {

#if !defined(__SSE2__)
// Portable fallback: eight bytes per word, SWAR.
inline constexpr std::uint64_t ones = 0x0101010101010101ULL;
inline constexpr std::uint64_t highs = 0x8080808080808080ULL;

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// High bit set in each lane whose byte is below `limit` (limit <= 0x80).
inline std::uint64_t lanesBelow(std::uint64_t v, std::uint8_t limit) {
  return (v - ones * limit) & ~v & highs;
}
inline std::uint64_t lanesEqual(std::uint64_t v, std::uint8_t byte) {
  return lanesBelow(v ^ (ones * byte), 1);
}
// The borrow of the subtraction can mark lanes above a true match, never below it, so the
// lowest marked lane is exact.
inline std::size_t firstLane(std::uint64_t mask) {
  return static_cast<std::size_t>(__builtin_ctzll(mask) / 8);
}
#endif

} // namespace scanners_detail

// First byte below 0x20.
inline std::size_t scanControlByte(const std::uint8_t* data, std::size_t n, std::size_t k) {
#if defined(__SSE2__)
  const __m128i limit = _mm_set1_epi8(0x1F);
  for (; k + 16 <= n; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, limit), v));
    if (mask != 0) return k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#else
  using namespace scanners_detail;
  for (; k + 16 <= n; k += 16) {
    for (std::size_t h = 0; h < 16; h += 8) {
      const std::uint64_t mask = lanesBelow(load64(data + k + h), 0x20);
      if (mask != 0) return k + h + firstLane(mask);
    }
  }
#endif
  return k;
}

// First byte of 0x80 or above.
inline std::size_t scanNonASCIIByte(const std::uint8_t* data, std::size_t n, std::size_t k) {
#if defined(__SSE2__)
  for (; k + 16 <= n; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k));
    const int mask = _mm_movemask_epi8(v);
    if (mask != 0) return k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#else
  using namespace scanners_detail;
  for (; k + 16 <= n; k += 16) {
    for (std::size_t h = 0; h < 16; h += 8) {
      const std::uint64_t mask = load64(data + k + h) & highs;
      if (mask != 0) return k + h + firstLane(mask);
    }
  }
#endif
  return k;
}

// First byte below 0x20 or equal to `byte`.
inline std::size_t scanControlOrByte(const std::uint8_t* data, std::size_t n, std::size_t k,
                                     std::uint8_t byte) {
#if defined(__SSE2__)
  const __m128i limit = _mm_set1_epi8(0x1F);
  const __m128i wanted = _mm_set1_epi8(static_cast<char>(byte));
  for (; k + 16 <= n; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k));
    const __m128i hits =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, limit), v), _mm_cmpeq_epi8(v, wanted));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#else
  using namespace scanners_detail;
  for (; k + 16 <= n; k += 16) {
    for (std::size_t h = 0; h < 16; h += 8) {
      const std::uint64_t v = load64(data + k + h);
      // Lowest lane of either mask is exact, so the lowest lane of their union is too.
      const std::uint64_t mask = lanesBelow(v, 0x20) | lanesEqual(v, byte);
      if (mask != 0) return k + h + firstLane(mask);
    }
  }
#endif
  return k;
}

} // namespace vantrel
