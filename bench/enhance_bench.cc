// The first enhancement stages on a 388 x 374 print scaled and padded as extraction does
// (480 x 464 pixels, 60 x 58 blocks).
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tavro/tavro.h"

namespace {

using namespace tavro;
using namespace tavro::stages;

// The shared print 101_1 when present, else a synthetic ridge pattern of the same size.
std::vector<std::uint8_t> sourcePrint(int& w, int& h) {
  std::ifstream in(std::string(TAVRO_DATA_DIR) + "/fvc2002-db1b/pgm/101_1.pgm",
                   std::ios::binary);
  std::string magic;
  int maxval = 0;
  // When the file can't be opened, the reads below fail without touching w and h, so these values
  // stay as the size of the synthetic pattern.
  w = 388;
  h = 374;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w * h));
  if (in >> magic >> w >> h >> maxval && magic == "P5") {
    // Steps over the single whitespace byte between the header and the pixels.
    in.get();
    pixels.resize(static_cast<std::size_t>(w * h));
    in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    return pixels;
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      pixels[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>(((x + y / 2) / 5) % 2 ? 60 : 200);
  return pixels;
}

// Runs the first stages once, in pipeline order, and keeps each result as input for the benchmarks
// below. The order matters: gradients and segmentation read the normalised image, and the block
// orientation reads the gradient cells.
struct Stages {
  Stages() {
    // Sets w and h as well, so it has to come before the sizes are worked out.
    source = sourcePrint(w, h);
    sizes = extractionSizes(w, h);
    W = sizes.paddedWidth;
    H = sizes.paddedHeight;
    nbx = sizes.grid.nbx;
    nby = sizes.grid.nby;
    padded = Image<std::uint8_t>::allocate(W, H);
    work = Image<std::uint8_t>::allocate(W, H);
    scaled = Image<std::uint8_t>::allocate(sizes.scaledWidth, sizes.scaledHeight);
    (void)resampleBicubic(ImageView<const std::uint8_t>(source.data(), w, h), scaled.view());
    centreOnCanvas(scaled.view(), padded.view());
    // Normalisation works in place, so it gets a copy; padded keeps the original greys for the
    // benchmarks of normalisation, finger presence and the whole pipeline.
    std::memcpy(work.data(), padded.data(), static_cast<std::size_t>(W) * H);
    normaliseGrey(work.view(), 0.1, 150);
    const GradientCellGrid cellGrid = GradientCellGrid::of(W, H);
    cellsX = Image<double>::allocate(cellGrid.columns, cellGrid.rows);
    cellsY = Image<double>::allocate(cellGrid.columns, cellGrid.rows);
    (void)sobelGradientCells(work.view(), cells());
    segments = Image<std::uint8_t>::allocate(nbx, nby);
    orientation = Image<std::uint8_t>::allocate(nbx, nby);
    direction = Image<std::uint8_t>::allocate(nbx, nby);
    strength = Image<float>::allocate(nbx, nby);
    // Segmentation is handed a mask that starts as foreground throughout, so this fill must come
    // before the call.
    std::memset(segments.data(), kForeground, static_cast<std::size_t>(nbx) * nby);
    segmentBlocks(work.view(), segments.view(), 12);
    estimateBlockOrientation(cells(), strength.view(), direction.view(), orientation.view());
  }
  // Builds fresh views over cellsX and cellsY on each call. Writing through them changes the
  // shared cells, and they are valid only while this object lives.
  [[nodiscard]] GradientCells cells() { return {cellsX.view(), cellsY.view()}; }
  std::vector<std::uint8_t> source;
  int w = 0, h = 0, W = 0, H = 0, nbx = 0, nby = 0;
  ExtractionSizes sizes;
  Image<std::uint8_t> padded, work, scaled, segments, orientation, direction;
  Image<double> cellsX, cellsY;
  Image<float> strength;
};

// The first benchmark to call this builds the shared data, before its timed loop starts; later
// calls return the same object. A benchmark that changes these buffers changes the input of those
// that run after it.
Stages& stages() {
  static Stages s;
  return s;
}

void BM_ResampleBicubic(benchmark::State& state) {
  Stages& s = stages();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        resampleBicubic(ImageView<const std::uint8_t>(s.source.data(), s.w, s.h), s.scaled.view()));
}
BENCHMARK(BM_ResampleBicubic);

void BM_NormaliseGrey(benchmark::State& state) {
  Stages& s = stages();
  Image<std::uint8_t> img = Image<std::uint8_t>::allocate(s.W, s.H);
  for (auto _ : state) {
    // Restores the unnormalised greys, since the previous iteration normalised img in place. The
    // copy counts in the measured time.
    std::memcpy(img.data(), s.padded.data(), static_cast<std::size_t>(s.W) * s.H);
    normaliseGrey(img.view(), 0.1, 150);
  }
}
BENCHMARK(BM_NormaliseGrey);

// The extraction's finger test on the padded print (both measures).
void BM_MeasureFingerPresence(benchmark::State& state) {
  Stages& s = stages();
  for (auto _ : state) benchmark::DoNotOptimize(measureFingerPresence(s.padded.view()));
}
BENCHMARK(BM_MeasureFingerPresence);

void BM_BoxMean(benchmark::State& state) {
  Stages& s = stages();
  Image<std::uint8_t> img = Image<std::uint8_t>::allocate(s.W, s.H);
  // Keeps what boxMean writes out of s.work, which other benchmarks read. It is done once, so
  // later iterations start from what the previous one left in img.
  std::memcpy(img.data(), s.work.data(), static_cast<std::size_t>(s.W) * s.H);
  for (auto _ : state) benchmark::DoNotOptimize(boxMean(img.view(), 1));
}
BENCHMARK(BM_BoxMean);

void BM_SegmentBlocks(benchmark::State& state) {
  Stages& s = stages();
  Image<std::uint8_t> mask = Image<std::uint8_t>::allocate(s.nbx, s.nby);
  for (auto _ : state) {
    // Puts back the starting state the constructor also uses, so that no iteration begins with
    // blocks the last one cleared.
    std::memset(mask.data(), kForeground, static_cast<std::size_t>(s.nbx) * s.nby);
    segmentBlocks(s.work.view(), mask.view(), 12);
  }
}
BENCHMARK(BM_SegmentBlocks);

// The gradients as the pipeline keeps them: the 4 x 4 cells' parts, margin edges cleared.
void BM_SobelGradientCells(benchmark::State& state) {
  Stages& s = stages();
  // Writes into the shared cells, with the same input and call as the constructor.
  for (auto _ : state) benchmark::DoNotOptimize(sobelGradientCells(s.work.view(), s.cells()));
}
BENCHMARK(BM_SobelGradientCells);

void BM_EstimateBlockOrientation(benchmark::State& state) {
  Stages& s = stages();
  for (auto _ : state)
    estimateBlockOrientation(s.cells(), s.strength.view(), s.direction.view(), s.orientation.view());
}
BENCHMARK(BM_EstimateBlockOrientation);

void BM_MaskRefinement(benchmark::State& state) {
  Stages& s = stages();
  Image<std::uint8_t> mask = Image<std::uint8_t>::allocate(s.nbx, s.nby);
  for (auto _ : state) {
    // Feeds the mask from the shared segments and strength, so it must come first; the two steps
    // after it take only the mask.
    maskByStrength(s.segments.view(), s.strength.view(), mask.view());
    benchmark::DoNotOptimize(keepLargestRegion(mask.view()));
    cleanMask(mask.view());
  }
}
BENCHMARK(BM_MaskRefinement);

void BM_RefineOrientation(benchmark::State& state) {
  Stages& s = stages();
  Image<std::uint8_t> singular = Image<std::uint8_t>::allocate(s.nbx, s.nby);
  Image<std::uint8_t> reliability = Image<std::uint8_t>::allocate(s.nbx, s.nby);
  std::memset(singular.data(), kBackground, static_cast<std::size_t>(s.nbx) * s.nby);  // every block
  for (auto _ : state)
    refineOrientation(s.cells(), s.orientation.view(), s.strength.view(), reliability.view(),
                      singular.view());
}
BENCHMARK(BM_RefineOrientation);

// The whole pipeline, as one extraction runs it on the padded print.
void BM_EnhanceImage(benchmark::State& state) {
  Stages& s = stages();
  auto output = Image<std::uint8_t>::allocate(s.W, s.H);
  auto work = Image<std::uint8_t>::allocate(s.W, s.H);
  // Twice the rows that the view in buffers covers: for 60 x 58 blocks, 6,960 bytes behind a view
  // of 3,480.
  auto orientation = Image<std::uint8_t>::allocate(s.nbx, 2 * s.nby);
  auto blockMap = Image<std::uint8_t>::allocate(s.nbx, s.nby);
  auto strength = Image<float>::allocate(s.nbx, s.nby);
  auto singular = Image<std::uint8_t>::allocate(s.nbx, s.nby);
  auto reliability = Image<std::uint8_t>::allocate(s.nbx, s.nby);
  const EnhanceBuffers buffers{output.view(), work.view(), {orientation.data(), s.nbx, s.nby},
                               blockMap.view(), strength.view(), singular.view(),
                               reliability.view()};
  for (auto _ : state) {
    // These three maps would otherwise still hold the previous run's values. Strength is made of
    // floats, so its byte count needs sizeof(float). The clearing is inside the timed loop.
    std::memset(strength.data(), 0, sizeof(float) * static_cast<std::size_t>(s.nbx) * s.nby);
    std::memset(singular.data(), 0, static_cast<std::size_t>(s.nbx) * s.nby);
    std::memset(reliability.data(), 0, static_cast<std::size_t>(s.nbx) * s.nby);
    benchmark::DoNotOptimize(enhanceImage(s.padded.view(), buffers));
  }
}
BENCHMARK(BM_EnhanceImage)->Unit(benchmark::kMillisecond);

void BM_SmoothOrientation(benchmark::State& state) {
  Stages& s = stages();
  Image<std::uint8_t> orientation = Image<std::uint8_t>::allocate(s.nbx, s.nby);
  Image<std::uint8_t> second = Image<std::uint8_t>::allocate(s.nbx, s.nby);
  Image<std::uint8_t> singular = Image<std::uint8_t>::allocate(s.nbx, s.nby);
  for (auto _ : state) {
    // Smoothing gets a writable copy, renewed each time, so that it doesn't smooth its own earlier
    // result and s.orientation stays as it was.
    std::memcpy(orientation.data(), s.orientation.data(), static_cast<std::size_t>(s.nbx) * s.nby);
    benchmark::DoNotOptimize(smoothOrientation(orientation.view(), second.view(), singular.view()));
  }
}
BENCHMARK(BM_SmoothOrientation);

void BM_EstimateRidgePeriod(benchmark::State& state) {
  Stages& s = stages();
  Image<std::uint8_t> periods = Image<std::uint8_t>::allocate(s.nbx, s.nby);
  (void)stages::periodSamplingTable();  // built once, outside the timing
  // Before :: the name stages can only mean the namespace, because that lookup ignores functions;
  // stages() above is the shared data.
  for (auto _ : state)
    stages::estimateRidgePeriod(s.work.view(), s.orientation.view(), periods.view());
}
BENCHMARK(BM_EstimateRidgePeriod);

}  // namespace
