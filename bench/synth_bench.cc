// The synthetic fingerprint generator's speed. BM_MakeMaster: one master (the whole finger on
// its default canvas) per iteration, for a spread of fingers so that every class is in the mix.
// BM_Impression (items: impressions): impressions
// of one master at the two sensor sizes, the master drawn by the benchmark (rings over an
// elliptic finger of the generator's canvas size) so that the impressions' cost is measured
// alone. BM_Finger: whole fingers, a grown master and its impressions, as a set is made; the
// target is 10 impressions a second per thread at 388 x 374 with two impressions a finger.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "synth/synth.h"

namespace {

using tavro::synth::ImpressionSettings;
using tavro::synth::MasterFingerprint;

constexpr int kCanvasWidth = 560;
constexpr int kCanvasHeight = 640;
constexpr double kFingerSemiX = 200;
constexpr double kFingerSemiY = 270;
constexpr double kRingPeriod = 9;

MasterFingerprint ringMaster() {
  MasterFingerprint m;
  m.seed = 1;
  m.width = kCanvasWidth;
  m.height = kCanvasHeight;
  m.ridges.assign(static_cast<std::size_t>(m.width) * m.height, 255);
  m.silhouette.assign(m.ridges.size(), 0);
  const double cx = kCanvasWidth / 2.0;
  const double cy = kCanvasHeight / 2.0;
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x) {
      const double u = (x - cx) / kFingerSemiX;
      const double v = (y - cy) / kFingerSemiY;
      if (u * u + v * v > 1) continue;
      const std::size_t i = static_cast<std::size_t>(y) * m.width + x;
      m.silhouette[i] = 1;
      const double r = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy)) / kRingPeriod;
      m.ridges[i] = static_cast<std::uint8_t>(std::abs(r - std::floor(r) - 0.5) * 2 * 255);
    }
  return m;
}

constexpr std::uint64_t kMasterSeed = 2027;
constexpr std::uint32_t kFingerSpread = 64;

void BM_MakeMaster(benchmark::State& state) {
  std::uint32_t finger = 0;
  std::size_t minutiae = 0;
  for (auto _ : state) {
    MasterFingerprint m = tavro::synth::makeMaster(kMasterSeed, finger);
    minutiae += m.minutiae.size();
    benchmark::DoNotOptimize(m.ridges.data());
    finger = (finger + 1) % kFingerSpread;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["minutiae"] =
      benchmark::Counter(static_cast<double>(minutiae) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MakeMaster)->Unit(benchmark::kMillisecond);

void BM_Impression(benchmark::State& state) {
  const MasterFingerprint master = ringMaster();
  const ImpressionSettings settings{.width = static_cast<int>(state.range(0)),
                                    .height = static_cast<int>(state.range(1))};
  std::uint32_t impression = 0;
  for (auto _ : state) {
    tavro::synth::Impression imp = tavro::synth::makeImpression(master, impression++, settings);
    benchmark::DoNotOptimize(imp.image.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Impression)->Args({388, 374})->Args({640, 480})->Unit(benchmark::kMillisecond);

// Arguments: impressions a finger, width, height.
void BM_Finger(benchmark::State& state) {
  const auto impressions = static_cast<std::uint32_t>(state.range(0));
  const ImpressionSettings settings{.width = static_cast<int>(state.range(1)),
                                    .height = static_cast<int>(state.range(2))};
  std::uint32_t finger = 0;
  for (auto _ : state) {
    const MasterFingerprint master = tavro::synth::makeMaster(1, finger++);
    for (std::uint32_t i = 0; i < impressions; ++i) {
      tavro::synth::Impression imp = tavro::synth::makeImpression(master, i, settings);
      benchmark::DoNotOptimize(imp.image.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * impressions));
}
BENCHMARK(BM_Finger)
    ->Args({2, 388, 374})
    ->Args({8, 388, 374})
    ->Args({8, 640, 480})
    ->Unit(benchmark::kMillisecond);

}  // namespace
