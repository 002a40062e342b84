// The master's true minutiae against what the library's own extractor finds on the master's
// clean ridges: nearly every true minutia is found, at its place, of its kind and direction,
// and few found minutiae are not true ones. This ties the ground truth's positions, kinds and
// angle convention to the records the library writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "extract/extract.h"
#include "synth/master_stages.h"
#include "synth/synth.h"

namespace tavro::synth {
namespace {

constexpr int kWidth = 388, kHeight = 374;
constexpr std::size_t kRecordCapacity = 30 + 6 * 80;
// The record's coordinates keep the extraction's 8-pixel margin, scaled back by 1/1.2.
constexpr double kRecordMargin = 8 / 1.2;
// Points this near the crop's edge are left out on both sides (the extractor drops them).
constexpr double kBorder = 20;
constexpr double kDistance = 12;   // pixels
constexpr double kAngle = 40;      // degrees

struct Point {
  TrueMinutia::Kind kind;
  double x, y, angle;
};

std::vector<Point> readRecord(const std::vector<std::uint8_t>& r) {
  constexpr std::size_t kCountAt = 27, kFirst = 28, kEntry = 6;
  std::vector<Point> points;
  for (int i = 0; i < r[kCountAt]; ++i) {
    const std::uint8_t* e = r.data() + kFirst + kEntry * i;
    const int type = e[0] >> 6;
    const int x = (e[0] & 0x3F) << 8 | e[1];
    const int y = (e[2] & 0x3F) << 8 | e[3];
    points.push_back({type == 2 ? TrueMinutia::Kind::bifurcation : TrueMinutia::Kind::ending,
                      x - kRecordMargin, y - kRecordMargin, e[4] * 360.0 / 256});
  }
  return points;
}

TEST(MasterTruth, TheLibrarysExtractorFindsTheTrueMinutiae) {
  int truths = 0, found = 0, matched = 0, sameKind = 0;
  for (std::uint32_t f : {0u, 1u, 3u}) {
    // The pattern as grown: on a worn master the extractor misses what the wear hides.
    const MasterFingerprint m = makeUnwornMaster(1, f);
    const int x0 = (m.width - kWidth) / 2, y0 = (m.height - kHeight) / 2;
    std::vector<std::uint8_t> crop(kWidth * kHeight);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        crop[y * kWidth + x] = m.ridges[static_cast<std::size_t>(y0 + y) * m.width + x0 + x];
    std::vector<std::uint8_t> record(kRecordCapacity);
    ASSERT_EQ(extract::extractIsoTemplate(1, crop.data(), kWidth, kHeight, record.data()), Status::ok);
    const auto inside = [](double x, double y) {
      return x >= kBorder && y >= kBorder && x < kWidth - kBorder && y < kHeight - kBorder;
    };
    std::vector<Point> extracted;
    for (const Point& p : readRecord(record))
      if (inside(p.x, p.y)) extracted.push_back(p);
    found += static_cast<int>(extracted.size());
    std::vector<bool> used(extracted.size(), false);
    for (const TrueMinutia& t : m.minutiae) {
      const double x = t.x - x0, y = t.y - y0;
      if (!inside(x, y)) continue;
      ++truths;
      int best = -1;
      double bestDistance = kDistance;
      for (std::size_t i = 0; i < extracted.size(); ++i) {
        const double d = std::hypot(extracted[i].x - x, extracted[i].y - y);
        const double a = std::fabs(std::remainder(extracted[i].angle - t.angle, 360.0));
        if (!used[i] && d <= bestDistance && a <= kAngle) {
          best = static_cast<int>(i);
          bestDistance = d;
        }
      }
      if (best < 0) continue;
      used[best] = true;
      ++matched;
      sameKind += extracted[best].kind == t.kind;
    }
  }
  ASSERT_GT(truths, 100);
  EXPECT_GT(matched, 0.9 * truths) << matched << " of " << truths << " true minutiae found";
  EXPECT_GT(matched, 0.75 * found) << matched << " of " << found << " found minutiae true";
  EXPECT_GT(sameKind, 0.9 * matched) << sameKind << " of " << matched << " of the same kind";
}

}  // namespace
}  // namespace tavro::synth
