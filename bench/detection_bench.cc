// minutiaeDetection on the shared 388 x 374 and 640 x 480 prints, after enhancement.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tavro/tavro.h"

namespace {

using namespace tavro;

// Reads a binary PGM print and takes it through scaling, padding and enhancement in the
// constructor, so that the benchmark times detection alone. An unreadable header or a failed
// enhancement leaves ok false; test it before using the buffers, which may still be empty.
struct Prepared {
  explicit Prepared(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    if (!(in >> magic >> w >> h >> maxval) || magic != "P5") return;
    // Skips the one whitespace byte that ends the PGM header; without this the pixels would be
    // shifted by one.
    in.get();
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w * h));
    in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    sizes = stages::extractionSizes(w, h);
    W = sizes.paddedWidth;
    H = sizes.paddedHeight;
    nbx = sizes.grid.nbx;
    nby = sizes.grid.nby;
    auto scaled = Image<std::uint8_t>::allocate(sizes.scaledWidth, sizes.scaledHeight);
    auto padded = Image<std::uint8_t>::allocate(W, H);
    (void)stages::resampleBicubic(ImageView<const std::uint8_t>(pixels.data(), w, h), scaled.view());
    stages::centreOnCanvas(scaled.view(), padded.view());
    output = Image<std::uint8_t>::allocate(W, H);
    work = Image<std::uint8_t>::allocate(W, H);
    // Holds 2 * nby rows, while the view handed over in b covers the first nby.
    orientation = Image<std::uint8_t>::allocate(nbx, 2 * nby);
    blockMap = Image<std::uint8_t>::allocate(nbx, nby);
    strength = Image<float>::allocate(nbx, nby);
    singular = Image<std::uint8_t>::allocate(nbx, nby);
    reliability = Image<std::uint8_t>::allocate(nbx, nby);
    const stages::EnhanceBuffers b{output.view(), work.view(), {orientation.data(), nbx, nby},
                                    blockMap.view(), strength.view(), singular.view(),
                                    reliability.view()};
    ok = stages::enhanceImage(padded.view(), b) == Status::ok;
  }
  bool ok = false;
  int w = 0, h = 0, W = 0, H = 0, nbx = 0, nby = 0;
  stages::ExtractionSizes sizes;
  Image<std::uint8_t> output, work, orientation, blockMap, singular, reliability;
  Image<float> strength;
};

void BM_MinutiaeDetection(benchmark::State& state, const char* relative) {
  Prepared p(std::string(TAVRO_DATA_DIR) + relative);
  if (!p.ok) {
    state.SkipWithError(("no print at " + std::string(TAVRO_DATA_DIR) + relative).c_str());
    return;
  }
  auto ridgesCopy = Image<std::uint8_t>::allocate(p.W, p.H);
  auto skeleton = Image<std::uint8_t>::allocate(p.W, p.H);
  // The detector gets bare pointers and no capacity, so these sizes must cover as many minutiae as
  // it can write.
  std::vector<std::int16_t> xs(1000), ys(1000);
  std::vector<std::uint8_t> codes(1000);
  for (auto _ : state) {
    // Detection takes a writable view, so each iteration starts again from the enhanced work
    // image, not from what the last run left. The copy is timed too: 480 * 464 = 222,720 bytes for
    // the smaller print.
    std::memcpy(ridgesCopy.data(), p.work.data(), static_cast<std::size_t>(p.W) * p.H);
    std::int16_t count = 0;
    benchmark::DoNotOptimize(stages::minutiaeDetection(
        ridgesCopy.view(), skeleton.view(), p.blockMap.view(), count, xs.data(), ys.data(),
        codes.data(), p.strength.view(), p.singular.view()));
  }
}
// The path is appended directly to TAVRO_DATA_DIR, so it needs its leading slash.
BENCHMARK_CAPTURE(BM_MinutiaeDetection, fvc2002_388x374, "/fvc2002-db1b/pgm/101_1.pgm")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MinutiaeDetection, fvc2004_640x480, "/fvc2004-db1b/pgm/102_1.pgm")
    ->Unit(benchmark::kMillisecond);

}  // namespace
