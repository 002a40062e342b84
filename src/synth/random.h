// Counter-based random numbers: a stream is named by (seed, finger, impression, purpose), and
// its n-th number is a hash of that name and n, so that any finger or impression can be made
// alone and in any order, on any thread, with the same values.
#pragma once

#include <cstdint>

namespace tavro::synth {

class RandomStream {
 public:
  RandomStream(std::uint64_t seed, std::uint32_t finger, std::uint32_t impression,
               std::uint32_t purpose)
      : key_(mix(mix(mix(seed ^ 0x9E3779B97F4A7C15ull) ^ finger) ^
                 (static_cast<std::uint64_t>(impression) << 32 | purpose))) {}

  // The next 64 random bits.
  std::uint64_t next() { return mix(key_ + 0x9E3779B97F4A7C15ull * ++counter_); }
  // Uniform in [0, 1), 53 bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform in [lo, hi).
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  // Uniform integer in [0, n), n > 0.
  std::uint32_t below(std::uint32_t n) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(next() >> 32) * n) >> 32);
  }

 private:
  // SplitMix64's finaliser.
  static std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t key_;
  std::uint64_t counter_ = 0;
};

}  // namespace tavro::synth
