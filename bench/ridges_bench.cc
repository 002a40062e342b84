// The ridge stages one by one on the shared 388 x 374 and 640 x 480 prints, each from the
// intermediate result that extraction hands it (captured through the stage observer).
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tavro/tavro.h"

namespace {

using namespace tavro;

// Owns one byte per pixel with rows packed back to back, so a pixel sits at y * width + x. Both
// views borrow the vector's storage and hold only until it is resized or destroyed. Copying a
// Raster copies its pixels, which is how the benchmarks below get buffers of matching size.
struct Raster {
  std::vector<std::uint8_t> pixels;
  int width = 0, height = 0;
  ImageView<std::uint8_t> view() { return {pixels.data(), width, height}; }
  ImageView<const std::uint8_t> cview() const { return {pixels.data(), width, height}; }
};

// The rasters of one extraction, by stage.
class Capture final : public StageObserver {
 public:
  void onStage(StageId id, const StageData& data) override {
    // A stage that reports no byte raster leaves no entry, so looking up its id later with at()
    // would throw.
    if (data.bytes.data == nullptr) return;
    // A stage reported more than once keeps only its last raster.
    Raster& r = rasters[id];
    r.width = data.bytes.width;
    r.height = data.bytes.height;
    r.pixels.clear();
    // Copied row by row through row(y), so the stored pixels are packed whatever the spacing of
    // the source rows.
    for (int y = 0; y < r.height; ++y)
      r.pixels.insert(r.pixels.end(), data.bytes.row(y), data.bytes.row(y) + r.width);
  }
  std::map<StageId, Raster> rasters;
};

// Extracts each print once, on first request, and keeps its rasters for the rest of the run. A
// failed load is kept too, as an empty capture, so later calls return null without trying again.
// The returned pointer stays valid when another print is added, because std::map does not move its
// elements.
const Capture* captured(const char* relative) {
  static std::map<std::string, Capture> all;
  auto [it, added] = all.try_emplace(relative);
  if (added) {
    GreyImage img;
    std::ifstream in(std::string(TAVRO_DATA_DIR) + relative, std::ios::binary);
    std::string magic;
    int maxval = 0;
    if (in >> magic >> img.width >> img.height >> maxval && magic == "P5") {
      // Consumes the single whitespace byte after the header; left in place, it would shift every
      // pixel by one.
      in.get();
      // One byte per pixel: a 388 x 374 print takes 145,112.
      img.pixels.resize(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height));
      in.read(reinterpret_cast<char*>(img.pixels.data()), static_cast<std::streamsize>(img.pixels.size()));
      (void)extractRecord(img, &it->second);
    }
  }
  // The extraction's result is ignored; what counts is whether it got as far as the ridgesClean
  // raster, the input of BM_ThinRidges. A print that fails later still serves.
  return it->second.rasters.count(StageId::ridgesClean) != 0 ? &it->second : nullptr;
}

constexpr const char* k2002 = "/fvc2002-db1b/pgm/101_1.pgm";
constexpr const char* k2004 = "/fvc2004-db1b/pgm/102_1.pgm";

// Registers a benchmark once per print. The last line has no semicolon, so each use supplies it.
#define TAVRO_RIDGE_BENCH(name)                                                  \
  BENCHMARK_CAPTURE(name, fvc2002_388x374, k2002)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(name, fvc2004_640x480, k2004)->Unit(benchmark::kMicrosecond)

void BM_EstimateRidgePeriod(benchmark::State& state, const char* print) {
  const Capture* c = captured(print);
  if (c == nullptr) return state.SkipWithError(("no print at " + std::string(TAVRO_DATA_DIR) + print).c_str());
  const Raster& image = c->rasters.at(StageId::smoothed);
  const Raster& codes = c->rasters.at(StageId::orientationSmoothed);
  // Copied from codes to give the output its dimensions.
  Raster periods = codes;
  for (auto _ : state) stages::estimateRidgePeriod(image.cview(), codes.cview(), periods.view());
}
TAVRO_RIDGE_BENCH(BM_EstimateRidgePeriod);

void BM_FilterAcrossRidges(benchmark::State& state, const char* print) {
  const Capture* c = captured(print);
  if (c == nullptr) return state.SkipWithError(("no print at " + std::string(TAVRO_DATA_DIR) + print).c_str());
  const Raster& image = c->rasters.at(StageId::smoothed);
  const Raster& codes = c->rasters.at(StageId::orientationSmoothed);
  // The stage takes periods through a mutable view, so it gets its own copy; the captured raster
  // is shared with BM_SmoothAlongRidges.
  Raster periods = c->rasters.at(StageId::ridgePeriodSmoothed), out = image;
  for (auto _ : state)
    benchmark::DoNotOptimize(stages::filterAcrossRidges(image.cview(), out.view(), codes.cview(), periods.view()));
}
TAVRO_RIDGE_BENCH(BM_FilterAcrossRidges);

void BM_SmoothAlongRidges(benchmark::State& state, const char* print) {
  const Capture* c = captured(print);
  if (c == nullptr) return state.SkipWithError(("no print at " + std::string(TAVRO_DATA_DIR) + print).c_str());
  const Raster& image = c->rasters.at(StageId::filter1);
  const Raster& codes = c->rasters.at(StageId::orientationSmoothed);
  const Raster& singular = c->rasters.at(StageId::singularRegions);
  Raster periods = c->rasters.at(StageId::ridgePeriodSmoothed), out = image;
  for (auto _ : state)
    benchmark::DoNotOptimize(stages::smoothAlongRidges(image.cview(), out.view(), codes.cview(),
                                                       periods.view(), singular.cview()));
}
TAVRO_RIDGE_BENCH(BM_SmoothAlongRidges);

void BM_BinariseRidges(benchmark::State& state, const char* print) {
  const Capture* c = captured(print);
  if (c == nullptr) return state.SkipWithError(("no print at " + std::string(TAVRO_DATA_DIR) + print).c_str());
  const Raster& image = c->rasters.at(StageId::filter4);
  // Here codes is the raster passed as mutable, hence the copy of a capture that other benchmarks
  // read.
  Raster codes = c->rasters.at(StageId::orientationSmoothed), out = image;
  for (auto _ : state)
    benchmark::DoNotOptimize(stages::binariseRidges(image.cview(), out.view(), codes.view()));
}
TAVRO_RIDGE_BENCH(BM_BinariseRidges);

// Both from a copy of their input, made in each iteration (a memcpy of the image).
void BM_BreakDiagonalPairs(benchmark::State& state, const char* print) {
  const Capture* c = captured(print);
  if (c == nullptr) return state.SkipWithError(("no print at " + std::string(TAVRO_DATA_DIR) + print).c_str());
  const Raster& ridges = c->rasters.at(StageId::ridges);
  Raster work = ridges;
  for (auto _ : state) {
    // The stage edits its input in place, so without this restore every iteration after the first
    // would time an already processed image.
    std::memcpy(work.pixels.data(), ridges.pixels.data(), ridges.pixels.size());
    stages::breakDiagonalPairs(work.view());
    // The result exists only in work's memory; this makes the compiler treat those writes as
    // observed.
    benchmark::ClobberMemory();
  }
}
TAVRO_RIDGE_BENCH(BM_BreakDiagonalPairs);

void BM_ThinRidges(benchmark::State& state, const char* print) {
  const Capture* c = captured(print);
  if (c == nullptr) return state.SkipWithError(("no print at " + std::string(TAVRO_DATA_DIR) + print).c_str());
  const Raster& ridges = c->rasters.at(StageId::ridgesClean);
  Raster work = ridges, skeleton = ridges;
  for (auto _ : state) {
    // Restores work, which thinRidges receives as mutable, so each iteration starts from the same
    // ridges; skeleton is not reset.
    std::memcpy(work.pixels.data(), ridges.pixels.data(), ridges.pixels.size());
    benchmark::DoNotOptimize(stages::thinRidges(work.view(), skeleton.view()));
  }
}
TAVRO_RIDGE_BENCH(BM_ThinRidges);

}  // namespace
