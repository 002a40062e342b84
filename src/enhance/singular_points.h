// The steps of detectSingularPoints, for its tests.
#pragma once

#include <array>
#include <cstdint>

#include "base/image.h"

namespace tavro::enhance {

inline constexpr std::uint8_t kClassCore = 0;
inline constexpr std::uint8_t kClassDelta = 128;
inline constexpr std::uint8_t kClassRegular = 255;
inline constexpr std::uint8_t kClassOther = 200;
inline constexpr std::uint8_t kClassNone = 180;
inline constexpr int kMaxWindowLabels = 36;  // a 6 x 6 window keeps every label it holds

struct Candidate {
  std::uint16_t x = 0, y = 0;  // top-left pixel of the candidate's block
  int labelCount = 0;
  std::array<std::uint8_t, kMaxWindowLabels> labels{};
  std::int32_t support = 0;
};

// The Poincare class of interior block (x, y) of an 8-level direction map.
[[nodiscard]] std::uint8_t poincareClass(ImageView<const std::uint8_t> direction8, int x, int y);

// Candidates of one class in 2 x 2 groups of a class map, in scan order; room for one per block.
int findCandidates(ImageView<const std::uint8_t> classes, std::uint8_t wanted,
                   Candidate* candidates);

// The distinct labels of the 6 x 6 window around a candidate and their total size.
void measureSupport(Candidate& candidate, ImageView<const std::uint8_t> labels, const int* sizes);

// Ranks by support, keeps the first two and writes the positions of those that pass the
// verification; returns how many passed.
int keepVerified(Candidate* candidates, int n, const int* sizes, std::uint16_t* xs,
                 std::uint16_t* ys);

}  // namespace tavro::enhance
