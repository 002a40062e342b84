// The positions of the set bits of every 8-bit lane mask, for the vector scans that write the
// passing entries of eight lanes in one store.
#pragma once

#include <array>
#include <cstdint>

namespace tavro::match {

// For each 8-bit lane mask, the positions of its set bits in rising order (the rest zero): the
// passing entries of eight lanes are written in one store and the count moves on by the mask's
// population, with no branch per entry.
struct alignas(32) LanePositions {
  std::array<std::int32_t, 8> at;
};
inline const std::array<LanePositions, 256> kLanePositions = [] {
  std::array<LanePositions, 256> table{};
  for (unsigned m = 0; m < 256; ++m) {
    int n = 0;
    for (int b = 0; b < 8; ++b)
      if ((m >> b) & 1u) table[m].at[static_cast<std::size_t>(n++)] = b;
  }
  return table;
}();

}  // namespace tavro::match
