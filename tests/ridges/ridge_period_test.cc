// Sampling tables and the ridge-period estimation.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ridges/ridges.h"
#include "support/data.h"

namespace tavro::ridges {
namespace {

TEST(SamplingEntry, WorkedExamples) {
  const SamplingEntry e = periodSamplingTable()[8][0];
  EXPECT_EQ(e.x0, -17);
  EXPECT_EQ(e.y0, -6);
  EXPECT_EQ(e.x1, -16);
  EXPECT_EQ(e.y1, -5);
  EXPECT_EQ(e.w00, 637490);
  EXPECT_EQ(e.w10, 19310);
  EXPECT_EQ(e.w01, 333110);
  EXPECT_EQ(e.w11, 10090);
  const SamplingEntry z = periodSamplingTable()[0][0];
  EXPECT_EQ(z.x0, -8);
  EXPECT_EQ(z.x1, -8);
  EXPECT_EQ(z.y0, -16);
  EXPECT_EQ(z.y1, -16);
  EXPECT_EQ(z.w00, 1000000);
  EXPECT_EQ(z.w10 + z.w01 + z.w11, 0);
}

TEST(SamplingEntry, PeriodTableEqualsTheCrossCheckTable) {
  std::ifstream in(std::filesystem::path(TAVRO_GOLDEN_DIR) / "tables" / "period.txt");
  if (!in) FAIL() << tavro::testdata::missing(std::filesystem::path(TAVRO_GOLDEN_DIR) / "tables" / "period.txt");
  int rows = 0, differing = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    int code, tap;
    SamplingEntry g;
    f >> code >> tap >> g.x0 >> g.y0 >> g.x1 >> g.y1 >> g.w00 >> g.w10 >> g.w01 >> g.w11;
    const SamplingEntry& m = periodSamplingTable()[static_cast<std::size_t>(code)][static_cast<std::size_t>(tap)];
    differing += m.x0 != g.x0 || m.y0 != g.y0 || m.x1 != g.x1 || m.y1 != g.y1 || m.w00 != g.w00 ||
                         m.w10 != g.w10 || m.w01 != g.w01 || m.w11 != g.w11
                     ? 1
                     : 0;
    ++rows;
  }
  EXPECT_EQ(rows, kOrientationCodes * kPeriodSamples);
  EXPECT_EQ(differing, 0);
}

// A 64 x 64 image whose grey depends only on the position across vertical... the signature of
// code 0 runs down the rows (u along y), so rows carry the profile.
std::vector<std::uint8_t> rowsImage(const std::vector<int>& rowGrey) {
  std::vector<std::uint8_t> img(64 * 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) img[static_cast<std::size_t>(y * 64 + x)] = static_cast<std::uint8_t>(rowGrey[static_cast<std::size_t>(y)]);
  return img;
}

int periodOf(const std::vector<int>& rowGrey) {
  const auto img = rowsImage(rowGrey);
  std::uint8_t period = 99;
  // Block (3, 3) of 8 x 8 blocks: centre (28, 28), inner (no bounds tests).
  const int r = blockRidgePeriod(ImageView<const std::uint8_t>(img.data(), 64, 64), 28 * 64 + 28, 0,
                                 period, 3 * 8 + 3);
  return r == 0 ? period : -1;
}

TEST(BlockRidgePeriod, Profiles) {
  // Code 0 samples rows 28 - 16 .. 28 + 15 for t = 0..31.
  std::vector<int> flat(64, 128);
  EXPECT_EQ(periodOf(flat), -1);

  // A sine of period 8 across the window: extrema every 4 positions.
  std::vector<int> wave(64);
  for (int y = 0; y < 64; ++y) wave[static_cast<std::size_t>(y)] = static_cast<int>(128 + 100 * std::sin(y * 2 * 3.14159265 / 8));
  EXPECT_EQ(periodOf(wave), 8);
  for (int y = 0; y < 64; ++y) wave[static_cast<std::size_t>(y)] = static_cast<int>(128 + 100 * std::sin(y * 2 * 3.14159265 / 10));
  EXPECT_EQ(periodOf(wave), 10);

  // One maximum and one minimum 4 positions apart (t = 14 and t = 10): period 8.
  std::vector<int> bump(64, 128);
  for (int t = 0; t < 32; ++t) {
    const int y = 12 + t;
    bump[static_cast<std::size_t>(y)] = t >= 14 ? 200 : t <= 10 ? 50 : 50 + (t - 10) * 37;
  }
  EXPECT_EQ(periodOf(bump), -1);  // monotone: no extremum pair
}

TEST(EstimateRidgePeriod, DefaultsWhereNoEstimate) {
  std::vector<std::uint8_t> img(64 * 64, 128), codes(64, 255), periods(64, 0);
  codes[27] = 0;  // one foreground block on a flat image: no extrema
  estimateRidgePeriod(ImageView<const std::uint8_t>(img.data(), 64, 64),
                      ImageView<const std::uint8_t>(codes.data(), 8, 8),
                      ImageView<std::uint8_t>(periods.data(), 8, 8));
  EXPECT_EQ(periods, std::vector<std::uint8_t>(64, kDefaultPeriod));
}

}  // namespace
}  // namespace tavro::ridges
