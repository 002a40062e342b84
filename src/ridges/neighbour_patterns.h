// The 8-neighbour patterns of 32 skeleton pixels at a time (AVX2), and their look-up in a table
// of 256 patterns held as 256 bits, shared by the thinning and the candidate search.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/simd.h"

#if TAVRO_AVX2
namespace tavro::ridges::patterns {

constexpr int kChunk = 32;  // pixels of one vector

// A 256-entry pattern table as 256 bits: bit p & 7 of byte p >> 3.
using PatternBits = std::array<std::uint8_t, 32>;
template <class Table>
constexpr PatternBits patternBits(const Table& table) {
  PatternBits bits{};
  for (int p = 0; p < 256; ++p)
    if (table[static_cast<std::size_t>(p)])
      bits[static_cast<std::size_t>(p >> 3)] =
          static_cast<std::uint8_t>(bits[static_cast<std::size_t>(p >> 3)] | 1 << (p & 7));
  return bits;
}

__attribute__((target("avx2"))) inline __m256i load32(const std::uint8_t* q) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

// 1 for a non-zero byte, else 0.
__attribute__((target("avx2"))) inline __m256i nonZero(__m256i v) {
  return _mm256_min_epu8(v, _mm256_set1_epi8(1));
}

// The neighbour patterns of 32 pixels from c: each neighbour is 0 or 1, and a 0/1 byte shifted
// left by at most 7 within its 16-bit lane stays in its byte.
__attribute__((target("avx2"))) inline __m256i patterns32(const std::uint8_t* c, std::ptrdiff_t w) {
  const std::uint8_t* up = c - w;
  const std::uint8_t* down = c + w;
  __m256i p = nonZero(load32(c - 1));
  p = _mm256_or_si256(p, _mm256_slli_epi16(nonZero(load32(down - 1)), 1));
  p = _mm256_or_si256(p, _mm256_slli_epi16(nonZero(load32(down)), 2));
  p = _mm256_or_si256(p, _mm256_slli_epi16(nonZero(load32(down + 1)), 3));
  p = _mm256_or_si256(p, _mm256_slli_epi16(nonZero(load32(c + 1)), 4));
  p = _mm256_or_si256(p, _mm256_slli_epi16(nonZero(load32(up + 1)), 5));
  p = _mm256_or_si256(p, _mm256_slli_epi16(nonZero(load32(up)), 6));
  p = _mm256_or_si256(p, _mm256_slli_epi16(nonZero(load32(up - 1)), 7));
  return p;
}

// The table's bytes 0..15 and 16..31, each in both halves of a vector, for lookUp.
struct PatternTable {
  __m256i low, high;
};
__attribute__((target("avx2"))) inline PatternTable loadPatternTable(const PatternBits& bits) {
  return {_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bits.data()))),
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bits.data() + 16)))};
}

// 0xFF where the table holds the pattern, else 0.
__attribute__((target("avx2"))) inline __m256i lookUp(__m256i pattern, const PatternTable& table) {
  const __m256i index = _mm256_and_si256(_mm256_srli_epi16(pattern, 3), _mm256_set1_epi8(0x1F));
  const __m256i lowByte = _mm256_shuffle_epi8(table.low, index);  // uses the index's low 4 bits
  const __m256i highByte = _mm256_shuffle_epi8(table.high, index);
  const __m256i inHigh = _mm256_cmpeq_epi8(_mm256_and_si256(index, _mm256_set1_epi8(0x10)), _mm256_set1_epi8(0x10));
  const __m256i byte = _mm256_blendv_epi8(lowByte, highByte, inHigh);
  const __m256i bitOf = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128,
                                         1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m256i bit = _mm256_shuffle_epi8(bitOf, _mm256_and_si256(pattern, _mm256_set1_epi8(7)));
  return _mm256_cmpeq_epi8(_mm256_and_si256(byte, bit), bit);
}

}  // namespace tavro::ridges::patterns
#endif
