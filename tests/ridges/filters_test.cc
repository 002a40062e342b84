// Directional filters, binarisation and the diagonal clean-up.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ridges/kernel_forms.h"
#include "ridges/ridges.h"
#include "support/data.h"

namespace tavro::ridges {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Both helpers wrap the vector's own storage, so the vector must outlive the view and must not be
// resized while the view is in use. w * h must match its size.
ImageView<std::uint8_t> view(Bytes& b, int w, int h) { return {b.data(), w, h}; }
ImageView<const std::uint8_t> cview(const Bytes& b, int w, int h) { return {b.data(), w, h}; }

// Gives the number of table entries that differ from a golden text file, or a negative value when
// the comparison means nothing: -1 if the file cannot be opened, -2 if its row count is wrong. A
// caller that expects 0 therefore catches all three failures. The tap count comes from the table
// itself, so tables with different numbers of taps share this function.
template <class Table>
int tableDifferences(const char* file, const Table& table) {
  const auto taps = static_cast<int>(table[0].size());
  std::ifstream in(std::filesystem::path(TAVRO_GOLDEN_DIR) / "tables" / file);
  if (!in) return -1;
  int differing = 0, rows = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    int code, tap;
    SamplingEntry g;
    f >> code >> tap >> g.x0 >> g.y0 >> g.x1 >> g.y1 >> g.w00 >> g.w10 >> g.w01 >> g.w11;
    const SamplingEntry& m = table[static_cast<std::size_t>(code)][static_cast<std::size_t>(tap)];
    // An entry counts once, however many of its eight fields differ.
    differing += std::memcmp(&m, &g, sizeof m) != 0 ? 1 : 0;
    ++rows;
  }
  // The count must be one row per code and tap. Without this check a truncated or empty file whose
  // few rows all match would pass as 0 differences.
  return rows == kOrientationCodes * taps ? differing : -2;
}

TEST(FilterTables, EqualTheCrossCheckTables) {
  // FAIL leaves the test here, so absent golden data gives one clear message instead of four
  // results of -1.
  if (!std::filesystem::exists(std::filesystem::path(TAVRO_GOLDEN_DIR) / "tables"))
    FAIL() << tavro::testdata::missing(std::filesystem::path(TAVRO_GOLDEN_DIR) / "tables");
  EXPECT_EQ(tableDifferences("across.txt", acrossRidgeTable()), 0);
  EXPECT_EQ(tableDifferences("along.txt", alongRidgeTable()), 0);
  EXPECT_EQ(tableDifferences("bin_along.txt", binariseAlongTable()), 0);
  EXPECT_EQ(tableDifferences("bin_across.txt", binariseAcrossTable()), 0);
}

TEST(FilterTables, CodesZeroAndSixteen) {
  // Code 0: across-ridge taps on the pixel's column, along-ridge taps on its row; code 16 the
  // other way round.
  for (int k = 0; k < kFilterTaps; ++k) {
    // Tap k lies k - 10 steps from the pixel, so tap 0 is at -10 and tap 10 is the pixel itself.
    const int u = k - 10;
    const SamplingEntry& a0 = acrossRidgeTable()[0][static_cast<std::size_t>(k)];
    EXPECT_EQ(a0.x0, 0);
    EXPECT_EQ(a0.y0, u);
    const SamplingEntry& l0 = alongRidgeTable()[0][static_cast<std::size_t>(k)];
    EXPECT_EQ(l0.x0, u);
    EXPECT_EQ(l0.y0, 0);
    const SamplingEntry& a16 = acrossRidgeTable()[16][static_cast<std::size_t>(k)];
    EXPECT_EQ(a16.x0, u);
    EXPECT_EQ(a16.y0, 0);
    // The four weights are in millionths. A full 1000000 on the first pixel means the sample falls
    // exactly on the grid, with no share for its neighbours.
    EXPECT_EQ(a16.w00, 1000000);
  }
  // Code 7 is a slanted direction, but the middle of the binarisation taps has offset zero, so
  // turning the line must leave it on the pixel with full weight.
  const SamplingEntry& centre = binariseAlongTable()[7][2];
  EXPECT_EQ(centre.x0, 0);
  EXPECT_EQ(centre.y0, 0);
  EXPECT_EQ(centre.w00, 1000000);
}

TEST(FilterKernels, SumsAndHalves) {
  // Indexed by period - 6. These sums are the filter's divisors, so a changed coefficient that
  // alters one also changes the grey level of uniform areas.
  const int sums[] = {254, 302, 346, 388, 390, 340, 248, 168, 136};
  for (int p = 6; p <= 14; ++p) {
    int s = 0;
    for (int v : bandPassKernel(p)) s += v;
    EXPECT_EQ(s, sums[p - 6]) << p;
  }
  // Half kernels from the centre outwards. For period 8 the entries after the centre add up to
  // -327, and 1000 - 2 * 327 = 346, the third sum above. Comparing at both 10 + u and 10 - u also
  // proves the symmetry.
  const std::vector<int> p8 = {1000, 673, 0, -456, -458, -209, 0, 65, 44, 14, 0};
  const std::vector<int> p14 = {1000, 887, 585, 193, -172, -419, -507, -458, -325, -171, -45};
  for (int u = 0; u <= 10; ++u) {
    EXPECT_EQ(bandPassKernel(8)[static_cast<std::size_t>(10 + u)], p8[static_cast<std::size_t>(u)]);
    EXPECT_EQ(bandPassKernel(8)[static_cast<std::size_t>(10 - u)], p8[static_cast<std::size_t>(u)]);
    EXPECT_EQ(bandPassKernel(14)[static_cast<std::size_t>(10 + u)], p14[static_cast<std::size_t>(u)]);
  }
  int normal = 0, singular = 0;
  for (int v : alongRidgeKernel(false)) normal += v;
  for (int v : alongRidgeKernel(true)) singular += v;
  EXPECT_EQ(normal, 6986);
  EXPECT_EQ(singular, 5984);
}

// A 6 x 6 block image (48 x 48) with one code everywhere in the interior.
struct Scene {
  // The code 255 marks background, so the outer ring of blocks stays background. The 77 in dst is
  // a marker that shows which pixels a filter never wrote.
  Scene(int code, std::uint8_t period) : src(48 * 48), dst(48 * 48, 77), codes(36, 255), periods(36, period), singular(36, 0) {
    for (int y = 1; y <= 4; ++y)
      for (int x = 1; x <= 4; ++x) codes[static_cast<std::size_t>(y * 6 + x)] = static_cast<std::uint8_t>(code);
  }
  Bytes src, dst, codes, periods, singular;
};

TEST(FilterAcrossRidges, PeriodClampsAndUntouchedBlocks) {
  Scene s(0, 3);
  s.periods[2 * 6 + 2] = 20;
  s.periods[0] = 3;                   // frame: not visited, not clamped
  s.codes[3 * 6 + 3] = 255;           // background: clamped, not filtered
  s.periods[3 * 6 + 3] = 2;
  for (std::size_t k = 0; k < s.src.size(); ++k) s.src[k] = static_cast<std::uint8_t>((k / 48) % 8 < 4 ? 60 : 200);
  EXPECT_EQ(filterAcrossRidges(cview(s.src, 48, 48), view(s.dst, 48, 48), cview(s.codes, 6, 6),
                               view(s.periods, 6, 6)), Status::ok);
  // The clamp to 6..14 is written back into the period map: 3 becomes 6 and 20 becomes 14. The
  // background block inside the frame goes from 2 to 6 although its pixels are not filtered.
  EXPECT_EQ(s.periods[1 * 6 + 1], 6);
  EXPECT_EQ(s.periods[2 * 6 + 2], 14);
  EXPECT_EQ(s.periods[3 * 6 + 3], 6);
  EXPECT_EQ(s.periods[0], 3);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x) {
      // Blocks are 8 pixels wide, so the frame is everything below 8 or from 40 on, and the
      // background block (3, 3) covers pixels 24 to 31 both ways.
      const bool untouched = x < 8 || y < 8 || x >= 40 || y >= 40 || (x / 8 == 3 && y / 8 == 3);
      if (untouched) {
        EXPECT_EQ(s.dst[static_cast<std::size_t>(y * 48 + x)], 77) << x << "," << y;
      }
    }
  // The along-ridge pass clamps 13 and 14 to 12, which the next across-ridge pass then reads.
  Scene t(0, 14);
  t.periods[2 * 6 + 2] = 13;
  EXPECT_EQ(smoothAlongRidges(cview(t.src, 48, 48), view(t.dst, 48, 48), cview(t.codes, 6, 6),
                              view(t.periods, 6, 6), cview(t.singular, 6, 6)), Status::ok);
  EXPECT_EQ(t.periods[2 * 6 + 2], 12);
  EXPECT_EQ(t.periods[1 * 6 + 1], 12);
}

TEST(FilterAcrossRidges, OutputsClampedAndUniformKept) {
  // A uniform image filters to itself (within the kernel's rounding); bright and dark extremes
  // clamp instead of wrapping.
  for (std::uint8_t grey : {std::uint8_t{0}, std::uint8_t{128}, std::uint8_t{255}}) {
    Scene s(8, 8);
    std::fill(s.src.begin(), s.src.end(), grey);
    (void)filterAcrossRidges(cview(s.src, 48, 48), view(s.dst, 48, 48), cview(s.codes, 6, 6),
                             view(s.periods, 6, 6));
    // Pixel (20, 20) is far enough inside that taps up to 10 steps away stay in the image, so no
    // tap is dropped and the uniform grey must survive.
    const int inner = s.dst[static_cast<std::size_t>(20 * 48 + 20)];
    EXPECT_NEAR(inner, grey, 1) << int(grey);
  }
  // A single bright line across dark: the band-pass overshoots; values stay in 0..255.
  Scene s(0, 6);
  for (std::size_t k = 0; k < s.src.size(); ++k) s.src[k] = (k / 48) == 20 ? 255 : 0;
  (void)filterAcrossRidges(cview(s.src, 48, 48), view(s.dst, 48, 48), cview(s.codes, 6, 6),
                           view(s.periods, 6, 6));
  EXPECT_EQ(s.dst[static_cast<std::size_t>(20 * 48 + 20)], 255);
  // Code 0 samples along the column, so from row 22 the line at row 20 is met by the tap at offset
  // -2. Its negative coefficient gives a result below zero, which has to become 0.
  EXPECT_EQ(s.dst[static_cast<std::size_t>(22 * 48 + 20)], 0);  // the negative lobe
}

TEST(FilterAcrossRidges, TapsAboveTheImageAreDropped) {
  // Block row 1 starts at y = 8: code 0's across taps reach y - 10 < 0 for its top rows, which
  // are dropped while the divisor stays the kernel sum, darkening the result.
  Scene s(0, 14);
  std::fill(s.src.begin(), s.src.end(), 200);
  (void)filterAcrossRidges(cview(s.src, 48, 48), view(s.dst, 48, 48), cview(s.codes, 6, 6),
                           view(s.periods, 6, 6));
  // At y = 8 the offsets -10 and -9 fall on rows -2 and -1. Their period-14 coefficients are -45
  // and -171, so the remaining ones add up to 352 over an unchanged divisor of 136, and the
  // uniform grey is no longer reproduced.
  const int top = s.dst[static_cast<std::size_t>(8 * 48 + 20)];
  const int inner = s.dst[static_cast<std::size_t>(20 * 48 + 20)];
  EXPECT_NE(top, inner);
  EXPECT_NEAR(inner, 200, 1);
}

TEST(BinariseRidges, DarkAlongTheRidgeIsRidge) {
  // Vertical dark ridges, 3 pixels wide every 8 columns on a bright ground, with code 16
  // (90 degrees: ridges along y).
  Scene s(16, 8);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x) s.src[static_cast<std::size_t>(y * 48 + x)] = x % 8 < 3 ? 30 : 220;
  // The fill value 9 is neither ridge nor valley, so the checks below also prove that those pixels
  // were written.
  Bytes ridges(48 * 48, 9);
  EXPECT_EQ(binariseRidges(cview(s.src, 48, 48), view(ridges, 48, 48), view(s.codes, 6, 6)), Status::ok);
  EXPECT_EQ(ridges[static_cast<std::size_t>(20 * 48 + 17)], 1);  // x % 8 == 1: ridge centre
  EXPECT_EQ(ridges[static_cast<std::size_t>(20 * 48 + 21)], 0);  // valley
  // The four corners and (20, 4) lie in background blocks. Unlike the filters, which leave such
  // pixels alone, binarisation must write 0 there.
  for (int k : {0, 47, 47 * 48, 47 * 48 + 47, 4 * 48 + 20}) EXPECT_EQ(ridges[static_cast<std::size_t>(k)], 0);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(s.codes[static_cast<std::size_t>(k)], 255);
    EXPECT_EQ(s.codes[static_cast<std::size_t>(k * 6)], 255);
  }
}

TEST(BreakDiagonalPairs, Cases) {
  struct Case {
    const char* name;
    Bytes before, after;
    int w, h;
  };
  // A 2 x 2 window is cleared only when it holds exactly one diagonal pair. The clearing is in
  // place, so in the staircase the first two pixels go together, then the third and fourth, and
  // the fifth has no partner left. A single row contains no such window.
  const Case cases[] = {
      {"top-left and bottom-right", {1, 0, 0, 1}, {0, 0, 0, 0}, 2, 2},
      {"bottom-left and top-right", {0, 1, 1, 0}, {0, 0, 0, 0}, 2, 2},
      {"three set", {1, 1, 0, 1}, {1, 1, 0, 1}, 2, 2},
      {"four set", {1, 1, 1, 1}, {1, 1, 1, 1}, 2, 2},
      {"a single row", {1, 0, 1}, {1, 0, 1}, 3, 1},
      {"staircase of five: the fifth remains",
       {1, 0, 0, 0, 0,  0, 1, 0, 0, 0,  0, 0, 1, 0, 0,  0, 0, 0, 1, 0,  0, 0, 0, 0, 1},
       {0, 0, 0, 0, 0,  0, 0, 0, 0, 0,  0, 0, 0, 0, 0,  0, 0, 0, 0, 0,  0, 0, 0, 0, 1}, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes img = c.before;
    breakDiagonalPairs(view(img, c.w, c.h));
    EXPECT_EQ(img, c.after);
  }
}

}  // namespace
}  // namespace tavro::ridges

namespace tavro::ridges {
namespace {

// Every kernel level of the period estimation, the filters and the binarisation against the
// plain loops, on random images with every code and period, singular and normal blocks.
TEST(FilterKernels, EveryLevelEqualsPlainLoops) {
  const int w = 96, h = 88, nbx = w / 8, nby = h / 8;
  // The fixed seed makes each failure repeatable. The shift drops the low bits of the generator,
  // which repeat after short cycles and would make poor remainders.
  std::uint32_t state = 3;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int round = 0; round < 8; ++round) {
    Bytes src(static_cast<std::size_t>(w * h)), codes(static_cast<std::size_t>(nbx * nby)),
        periods(codes.size()), singular(codes.size());
    for (auto& v : src) v = static_cast<std::uint8_t>(next());
    for (std::size_t k = 0; k < codes.size(); ++k) {
      // About four blocks in five get a code from 0 to 31 and the rest are background. Periods run
      // from 0 to 19, beyond both ends of the clamps.
      codes[k] = static_cast<std::uint8_t>(next() % 40 < 32 ? next() % 32 : 255);
      periods[k] = static_cast<std::uint8_t>(next() % 20);
      singular[k] = static_cast<std::uint8_t>(next() % 3 == 0 ? 255 : 0);
    }
    struct Outputs {
      Bytes periods, filtered, smooth, bin, binCodes;
      bool operator==(const Outputs&) const = default;
    };
    auto run = [&](const RidgeKernels& kernels) {
      Outputs o;
      // Each output starts from its own fill value, so a level that writes a pixel or block the
      // plain loops leave alone, or the reverse, shows up as a difference.
      o.periods.assign(codes.size(), 99);
      kernels.estimateRidgePeriod(cview(src, w, h), cview(codes, nbx, nby),
                                  view(o.periods, nbx, nby));
      // The filters clamp the period map in place, so each run needs a fresh copy to start from
      // the same input. Both passes share that copy because the second reads what the first
      // clamped. The codes are copied below for binarisation, which also takes a writable map.
      Bytes p = periods;
      o.filtered.assign(src.size(), 7);
      o.smooth.assign(src.size(), 9);
      (void)kernels.filterAcrossRidges(cview(src, w, h), view(o.filtered, w, h),
                                       cview(codes, nbx, nby), view(p, nbx, nby));
      (void)kernels.smoothAlongRidges(cview(o.filtered, w, h), view(o.smooth, w, h),
                                      cview(codes, nbx, nby), view(p, nbx, nby),
                                      cview(singular, nbx, nby));
      o.bin.assign(src.size(), 5);
      o.binCodes = codes;
      (void)kernels.binariseRidges(cview(src, w, h), view(o.bin, w, h),
                                   view(o.binCodes, nbx, nby));
      return o;
    };
    const Outputs plain = run(ridgeKernels(KernelLevel::plain));
    for (KernelLevel level : kKernelLevels)
      EXPECT_TRUE(run(ridgeKernels(level)) == plain) << round << " level " << static_cast<int>(level);
  }
}

}  // namespace
}  // namespace tavro::ridges

namespace tavro::ridges {
namespace {

// The single-precision division of the vector forms gives trunc(s / 10^6) for every sample sum.
TEST(FilterKernels, MillionthsQuotientIsExact) {
  int wrong = 0;
  // Testing the ends of each run is meaningful because 1000000 = 64 * 15625, so the true quotient
  // cannot change inside a run of 64. For example, 999936 to 999999 all give 0 and the next run
  // starts at 1000000 with 1.
  for (std::int32_t q = 0; q < (kSampleSumLimit >> kMillionthsShift); ++q) {
    const std::int32_t s = q << kMillionthsShift;  // every s >> 6, at both ends of its run of 64
    wrong += millionthsQuotient(s) != s / kWeightScale ? 1 : 0;
    wrong += millionthsQuotient(s + 63) != (s + 63) / kWeightScale ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tavro::ridges
