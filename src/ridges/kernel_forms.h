// The kernel forms of the ridge stages, for the table that ridgeKernels(level) fills: each file
// that has faster forms of a stage offers them for the levels this build compiles.
#pragma once

#include "base/kernel_level.h"
#include "ridges/ridges.h"

namespace tavro::ridges {

// A bilinear sample sum s (0 <= s < 2^28: four pixels times weights of at most 10^6) divided by
// 10^6 in single precision, as the vector forms do it lane by lane: s >> 6 < 2^22 is exact as a
// float, and the product with the float nearest 1 / 15625 truncates to trunc(s / 10^6) for every
// such value (the tests check them all).
inline constexpr int kMillionthsShift = 6;
inline constexpr float kMillionthsReciprocal = 1.0f / 15625.0f;
inline constexpr std::int32_t kSampleSumLimit = std::int32_t{1} << 28;
[[nodiscard]] inline std::int32_t millionthsQuotient(std::int32_t sum) {
  return static_cast<std::int32_t>(static_cast<float>(sum >> kMillionthsShift) * kMillionthsReciprocal);
}

// The plain forms, the oracle of the others.
void estimateRidgePeriodPlain(ImageView<const std::uint8_t> image,
                              ImageView<const std::uint8_t> orientation,
                              ImageView<std::uint8_t> periods);

[[nodiscard]] Status thinRidgesPlain(ImageView<std::uint8_t> ridges, ImageView<std::uint8_t> skeleton);

void findCandidatesPlain(ImageView<std::uint8_t> skeleton, CandidateList& list);

void offerPeriodKernels(RidgeKernels& kernels, KernelLevel level);
void offerCandidateKernels(RidgeKernels& kernels, KernelLevel level);
void offerThinningKernels(RidgeKernels& kernels, KernelLevel level);

}  // namespace tavro::ridges
