// The synthetic fingerprint generator's masters alone: one master (the whole finger on its
// default canvas) per iteration, for a spread of fingers so that every class is in the mix.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "synth/synth.h"

namespace {

using namespace tavro::synth;

constexpr std::uint64_t kSeed = 2027;
constexpr std::uint32_t kFingerSpread = 64;

void BM_MakeMaster(benchmark::State& state) {
  std::uint32_t finger = 0;
  std::size_t minutiae = 0;
  for (auto _ : state) {
    MasterFingerprint m = makeMaster(kSeed, finger);
    minutiae += m.minutiae.size();
    benchmark::DoNotOptimize(m.ridges.data());
    finger = (finger + 1) % kFingerSpread;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["minutiae"] =
      benchmark::Counter(static_cast<double>(minutiae) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MakeMaster)->Unit(benchmark::kMillisecond);

}  // namespace
