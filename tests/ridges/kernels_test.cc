// Every kernel level of the ridge stages on the shared prints: each stage, run from the
// cross-check implementation's dump of its input, gives the dump of its output.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "ridges/ridges.h"
#include "ridges/skeleton.h"
#include "support/data.h"
#include "support/pgm.h"

namespace tavro::ridges {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Raster {
  Bytes pixels;
  int width = 0, height = 0;
  ImageView<std::uint8_t> view() { return {pixels.data(), width, height}; }
  ImageView<const std::uint8_t> cview() const { return {pixels.data(), width, height}; }
};

Raster dump(const fs::path& dir, const char* name) {
  const auto pgm = testing::readPgm((dir / name).string());
  if (!pgm) return {};
  return {pgm->pixels, pgm->width, pgm->height};
}

// A candidate list with its own arrays.
struct Found {
  explicit Found(int capacity)
      : x(static_cast<std::size_t>(capacity)), y(x.size()), code(x.size(), 9),
        list{x.data(), y.data(), code.data(), 0, capacity} {}
  std::vector<std::int16_t> x, y;
  Bytes code;
  CandidateList list;
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (int i = 0; i < list.count; ++i)
      out.push_back(std::to_string(x[static_cast<std::size_t>(i)]) + " " + std::to_string(y[static_cast<std::size_t>(i)]) +
                    " " + std::to_string(code[static_cast<std::size_t>(i)]));
    return out;
  }
};

class SharedPrintKernels : public ::testing::TestWithParam<const char*> {};

TEST_P(SharedPrintKernels, EveryLevelGivesTheDumps) {
  const fs::path dir = fs::path(TAVRO_GOLDEN_DIR) / "stages" / GetParam();
  if (!fs::is_directory(dir)) FAIL() << tavro::testdata::missing(dir);
  const Raster smoothed = dump(dir, "03-smoothed.pgm");
  const Raster orientation = dump(dir, "10-orientation-smoothed.pgm");
  const Raster singular = dump(dir, "08-singular-regions.pgm");
  const Raster periodsSmoothed = dump(dir, "11-ridge-period-smoothed.pgm");
  ASSERT_FALSE(smoothed.pixels.empty() || orientation.pixels.empty() || singular.pixels.empty() ||
               periodsSmoothed.pixels.empty());
  const int w = smoothed.width, h = smoothed.height;
  for (KernelLevel level : kKernelLevels) {
    if (!kernelLevelSupported(level)) continue;
    SCOPED_TRACE(static_cast<int>(level));
    const RidgeKernels kernels = ridgeKernels(level);

    Raster periods{Bytes(orientation.pixels.size()), orientation.width, orientation.height};
    kernels.estimateRidgePeriod(smoothed.cview(), orientation.cview(), periods.view());
    EXPECT_EQ(periods.pixels, dump(dir, "11-ridge-period.pgm").pixels);

    // The four filter passes between two buffers that both start as the smoothed image, the
    // period map clamped in place.
    periods = periodsSmoothed;
    Raster across = smoothed, along = smoothed;
    const char* filterDumps[4] = {"12-filter-1.pgm", "12-filter-2.pgm", "12-filter-3.pgm",
                                  "12-filter-4.pgm"};
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(kernels.filterAcrossRidges(along.cview(), across.view(), orientation.cview(),
                                           periods.view()),
                Status::ok);
      EXPECT_EQ(across.pixels, dump(dir, filterDumps[2 * round]).pixels);
      ASSERT_EQ(kernels.smoothAlongRidges(across.cview(), along.view(), orientation.cview(),
                                          periods.view(), singular.cview()),
                Status::ok);
      EXPECT_EQ(along.pixels, dump(dir, filterDumps[2 * round + 1]).pixels);
    }

    Raster ridges{Bytes(smoothed.pixels.size()), w, h}, codes = orientation;
    ASSERT_EQ(kernels.binariseRidges(dump(dir, "12-filter-4.pgm").cview(), ridges.view(),
                                     codes.view()),
              Status::ok);
    EXPECT_EQ(ridges.pixels, dump(dir, "13-ridges.pgm").pixels);
    EXPECT_EQ(codes.pixels, dump(dir, "13-blockmap.pgm").pixels);

    kernels.breakDiagonalPairs(ridges.view());
    EXPECT_EQ(ridges.pixels, dump(dir, "13-ridges-clean.pgm").pixels);

    Raster clean = dump(dir, "13-ridges-clean.pgm"), skeleton{Bytes(clean.pixels.size(), 7), w, h};
    ASSERT_EQ(kernels.thinRidges(clean.view(), skeleton.view()), Status::ok);
    EXPECT_EQ(skeleton.pixels, dump(dir, "14-skeleton.pgm").pixels);

    Found found(kCandidateCapacity);
    kernels.findCandidates(skeleton.view(), found.list);
    EXPECT_EQ(found.lines(), testing::readLines((dir / "15-candidates.txt").string()));
  }
}

// The diagonal clean-up, the thinning and the candidate search on random images against the plain forms: sizes around
// the vector widths, sparse and dense ridges, and pixel values other than 0 and 1 (2 makes a
// code of 2 from the top row alone; thinning sets a pixel only when 1, a neighbour whenever
// non-zero).
TEST(SkeletonKernels, EveryLevelEqualsPlainOnRandomImages) {
  std::uint32_t state = 11;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  const RidgeKernels plain = ridgeKernels(KernelLevel::plain);
  constexpr std::pair<int, int> kSizes[] = {{3, 3},   {2, 9},   {17, 4},  {33, 9},
                                            {34, 5},  {35, 40}, {66, 31}, {97, 64}};
  for (auto [w, h] : kSizes)
    for (int density : {2, 5, 9, 10}) {
      Bytes src(static_cast<std::size_t>(w * h));
      for (auto& v : src) {
        const std::uint32_t r = next() % 10;
        v = static_cast<std::uint8_t>(r < static_cast<std::uint32_t>(density) ? (r == 0 ? 2 : 1) : 0);
      }
      if (density == 10) {
        // Thick overlapping bars, which take many subiterations to thin, each changing only
        // some rows.
        std::fill(src.begin(), src.end(), 0);
        for (int bar = 0; bar < 6; ++bar) {
          const int x0 = static_cast<int>(next() % static_cast<std::uint32_t>(w));
          const int y0 = static_cast<int>(next() % static_cast<std::uint32_t>(h));
          const int bw = 3 + static_cast<int>(next() % 20), bh = 3 + static_cast<int>(next() % 20);
          for (int y = y0; y < std::min(h, y0 + bh); ++y)
            for (int x = x0; x < std::min(w, x0 + bw); ++x) src[static_cast<std::size_t>(y * w + x)] = 1;
        }
      }
      Bytes plainBroken = src;
      plain.breakDiagonalPairs({plainBroken.data(), w, h});
      Bytes plainRidges = src, plainSkeleton(src.size(), 5);
      ASSERT_EQ(plain.thinRidges({plainRidges.data(), w, h}, {plainSkeleton.data(), w, h}), Status::ok);
      for (KernelLevel level : kKernelLevels) {
        if (!kernelLevelSupported(level)) continue;
        Bytes broken = src;
        ridgeKernels(level).breakDiagonalPairs({broken.data(), w, h});
        EXPECT_EQ(broken, plainBroken) << w << "x" << h << " density " << density;
        Bytes ridges = src, skeleton(src.size(), 5);
        ASSERT_EQ(ridgeKernels(level).thinRidges({ridges.data(), w, h}, {skeleton.data(), w, h}), Status::ok);
        EXPECT_EQ(skeleton, plainSkeleton) << w << "x" << h << " density " << density << " level " << static_cast<int>(level);
        EXPECT_EQ(ridges, plainRidges) << w << "x" << h << " density " << density;  // the scratch too
      }
      // The candidate search on the same image, with room for all or only for a few (the scan
      // stops at the last one that fits, wherever it falls in a vector step).
      for (int capacity : {kCandidateCapacity, 1, 7, 40}) {
        Bytes plainMarked = src;
        Found plainFound(capacity);
        plain.findCandidates({plainMarked.data(), w, h}, plainFound.list);
        for (KernelLevel level : kKernelLevels) {
          if (!kernelLevelSupported(level)) continue;
          Bytes marked = src;
          Found found(capacity);
          ridgeKernels(level).findCandidates({marked.data(), w, h}, found.list);
          EXPECT_EQ(found.lines(), plainFound.lines()) << w << "x" << h << " room " << capacity;
          EXPECT_EQ(marked, plainMarked) << w << "x" << h << " room " << capacity;
        }
      }
    }
}

INSTANTIATE_TEST_SUITE_P(SharedPrints, SharedPrintKernels,
                         ::testing::Values("fvc2002-db1b-101_1", "fvc2004-db1b-102_1"));

}  // namespace
}  // namespace tavro::ridges
