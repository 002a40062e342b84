// The forms of the vector kernels and the one rule that chooses among them.
//
// Each subsystem with kernels keeps a table of function pointers, one entry per stage, filled
// first with the plain forms and then, level by level, with the faster forms this build and
// processor run. A table is made for a level on request (the kernel tests run every level on
// the same inputs) and once for the best level, which every caller uses. All forms give the
// same bytes.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/simd.h"

namespace tavro {

// In increasing order: the plain loops that follow the algorithm step by step (the oracle of
// every other form); the faster forms in portable C++ (what a build for another processor
// runs); SSE2; AVX2.
enum class KernelLevel : std::uint8_t { plain, portable, sse2, avx2 };
inline constexpr KernelLevel kKernelLevels[] = {KernelLevel::plain, KernelLevel::portable,
                                                KernelLevel::sse2, KernelLevel::avx2};

// Whether this build compiles the forms of a level (with TAVRO_REFERENCE_KERNELS only the
// plain ones).
[[nodiscard]] constexpr bool kernelLevelCompiled(KernelLevel level) {
  switch (level) {
    case KernelLevel::plain: return true;
    case KernelLevel::portable: return !TAVRO_REFERENCE_KERNELS;
    case KernelLevel::sse2: return TAVRO_SSE2 != 0;
    case KernelLevel::avx2: return TAVRO_AVX2 != 0;
  }
  return false;
}

namespace detail {
inline bool processorRuns(KernelLevel level) {
#if TAVRO_AVX2
  if (level == KernelLevel::avx2) return __builtin_cpu_supports("avx2") != 0;
#endif
  return level != KernelLevel::avx2;
}
}  // namespace detail

// Whether this build compiles the level and this processor runs it.
[[nodiscard]] inline bool kernelLevelSupported(KernelLevel level) {
  return kernelLevelCompiled(level) && detail::processorRuns(level);
}

// The highest supported level, found once.
[[nodiscard]] inline KernelLevel bestKernelLevel() {
  static const KernelLevel best = [] {
    KernelLevel found = KernelLevel::plain;
    for (KernelLevel level : kKernelLevels)
      if (kernelLevelSupported(level)) found = level;
    return found;
  }();
  return best;
}

// The choice rule, applied to each entry from the lowest level up: a table made for `table`
// takes the form of level `form` when that level is at most the table's and supported.
template <class Fn>
void offerKernel(Fn& entry, KernelLevel table, KernelLevel form, std::type_identity_t<Fn> candidate) {
  if (form <= table && kernelLevelSupported(form)) entry = candidate;
}

}  // namespace tavro
