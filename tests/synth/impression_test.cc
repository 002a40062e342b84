// Impressions of a master: the same bytes every time and on every thread, the ground truth where
// the image shows it, the pose within its ranges, partial contact, ridge thickness, sizes and
// bad settings. The masters are drawn here: markers (a dot with a bar along the minutia's
// angle) on white skin, and rings of a triangle profile; basic operations only, so that their
// bytes, and the impressions' digests, are the same everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/sha256.h"
#include "synth/det_math.h"
#include "synth/master_stages.h"
#include "synth/synth.h"

namespace tavro::synth {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kMasterWidth = 480;
constexpr int kMasterHeight = 560;
constexpr double kFingerX = 240;
constexpr double kFingerY = 280;
constexpr double kFingerSemiX = 190;
constexpr double kFingerSemiY = 250;

MasterFingerprint blankMaster(std::uint64_t seed) {
  MasterFingerprint m;
  m.seed = seed;
  m.finger = 3;
  m.fingerClass = FingerClass::whorl;
  m.width = kMasterWidth;
  m.height = kMasterHeight;
  m.ridges.assign(static_cast<std::size_t>(m.width) * m.height, 255);
  m.silhouette.assign(m.ridges.size(), 0);
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x) {
      const double u = (x - kFingerX) / kFingerSemiX;
      const double v = (y - kFingerY) / kFingerSemiY;
      if (u * u + v * v <= 1) m.silhouette[static_cast<std::size_t>(y) * m.width + x] = 1;
    }
  return m;
}

// The minutia's direction on the image (angles counter-clockwise, y downwards).
struct Direction {
  double x;
  double y;
};
Direction direction(double degrees) {
  const double a = degrees * kPi / 180;
  return {det::cos(a), -det::sin(a)};
}

// A marker: a dark dot at the minutia and a bar from it along its angle, on white skin, with a
// minutia every kMarkerStep pixels over the finger.
constexpr int kMarkerStep = 44;
constexpr double kDotRadius = 3;
constexpr double kBarLength = 20;
constexpr double kBarHalfWidth = 2;

MasterFingerprint markerMaster(std::uint64_t seed) {
  MasterFingerprint m = blankMaster(seed);
  int index = 0;
  for (int y = kMarkerStep / 2; y < m.height; y += kMarkerStep)
    for (int x = kMarkerStep / 2; x < m.width; x += kMarkerStep) {
      const double u = (x - kFingerX) / kFingerSemiX;
      const double v = (y - kFingerY) / kFingerSemiY;
      if (u * u + v * v > 0.85) continue;
      TrueMinutia t;
      t.kind = index % 2 ? TrueMinutia::Kind::bifurcation : TrueMinutia::Kind::ending;
      t.x = x;
      t.y = y;
      t.angle = (index * 73) % 360;
      m.minutiae.push_back(t);
      ++index;
    }
  for (const TrueMinutia& t : m.minutiae) {
    const Direction d = direction(t.angle);
    for (int y = static_cast<int>(t.y - kBarLength) - 1; y <= t.y + kBarLength + 1; ++y)
      for (int x = static_cast<int>(t.x - kBarLength) - 1; x <= t.x + kBarLength + 1; ++x) {
        const double dx = x - t.x;
        const double dy = y - t.y;
        const double along = dx * d.x + dy * d.y;
        const double across = -dx * d.y + dy * d.x;
        const bool dot = dx * dx + dy * dy <= kDotRadius * kDotRadius;
        const bool bar = along >= 0 && along <= kBarLength && std::abs(across) <= kBarHalfWidth;
        if (dot || bar) m.ridges[static_cast<std::size_t>(y) * m.width + x] = 0;
      }
  }
  m.singularPoints = {{SingularPoint::Kind::core, kFingerX, kFingerY - 40},
                      {SingularPoint::Kind::delta, kFingerX - 120, kFingerY + 150}};
  return m;
}

// Rings about a point below the finger's centre, a triangle profile of a 9-pixel period.
constexpr double kRingPeriod = 9;
MasterFingerprint ringMaster(std::uint64_t seed) {
  MasterFingerprint m = blankMaster(seed);
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * m.width + x;
      if (!m.silhouette[i]) continue;
      const double r =
          std::sqrt((x - kFingerX) * (x - kFingerX) + (y - kFingerY - 60) * (y - kFingerY - 60));
      const double phase = r / kRingPeriod - std::floor(r / kRingPeriod);
      m.ridges[i] = static_cast<std::uint8_t>(std::floor(std::abs(phase - 0.5) * 2 * 255 + 0.5));
    }
  return m;
}

// Bilinear sample of a grey raster, NaN off it.
double sampleAt(const std::vector<std::uint8_t>& pixels, int w, int h, double x, double y) {
  const double fx = std::floor(x);
  const double fy = std::floor(y);
  if (fx < 0 || fy < 0 || fx >= w - 1 || fy >= h - 1)
    return std::numeric_limits<double>::quiet_NaN();
  const std::size_t i = static_cast<std::size_t>(fy) * w + static_cast<std::size_t>(fx);
  const double tx = x - fx;
  const double ty = y - fy;
  const double top = pixels[i] + (pixels[i + 1] - pixels[i]) * tx;
  const double bottom = pixels[i + w] + (pixels[i + w + 1] - pixels[i + w]) * tx;
  return top + (bottom - top) * ty;
}

// The correlation of the master's patch about a minutia with the impression's patch about its
// mapped place, each laid out along the minutia's angle there; NaN when the patch leaves the
// image.
constexpr int kPatchRadius = 12;
double patchCorrelation(const MasterFingerprint& master, const TrueMinutia& original,
                        const Impression& imp, const TrueMinutia& mapped,
                        int radius = kPatchRadius) {
  const Direction a = direction(original.angle);
  const Direction b = direction(mapped.angle);
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
  for (int s = -radius; s <= radius; ++s)
    for (int t = -radius; t <= radius; ++t) {
      const double va = sampleAt(master.ridges, master.width, master.height,
                                 original.x + s * a.x - t * a.y, original.y + s * a.y + t * a.x);
      const double vb = sampleAt(imp.image, imp.width, imp.height, mapped.x + s * b.x - t * b.y,
                                 mapped.y + s * b.y + t * b.x);
      if (std::isnan(va) || std::isnan(vb)) return std::numeric_limits<double>::quiet_NaN();
      sa += va;
      sb += vb;
      saa += va * va;
      sbb += vb * vb;
      sab += va * vb;
      n += 1;
    }
  const double cov = sab / n - sa / n * (sb / n);
  const double varA = saa / n - sa / n * (sa / n);
  const double varB = sbb / n - sb / n * (sb / n);
  return cov / std::sqrt(varA * varB);
}

// A dark pixel of an impression: ridges are drawn darker (most of them far darker) and the
// background lighter (by some 90 grey levels) than this.
constexpr double kDarkBelow = 128;

// The share of dark pixels in [x0, x1) x [y0, y1), the rectangle cut to the image.
double darkFraction(const Impression& imp, int x0, int y0, int x1, int y1) {
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, imp.width), y1 = std::min(y1, imp.height);
  if (x1 <= x0 || y1 <= y0) return 0;
  int dark = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      dark += imp.image[static_cast<std::size_t>(y) * imp.width + x] < kDarkBelow;
  return static_cast<double>(dark) / ((x1 - x0) * (y1 - y0));
}

// The mean of the 3 x 3 pixels about a point.
double meanAround(const Impression& imp, double x, double y) {
  const int cx = static_cast<int>(std::floor(x + 0.5));
  const int cy = static_cast<int>(std::floor(y + 0.5));
  double sum = 0;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const int px = std::clamp(cx + dx, 0, imp.width - 1);
      const int py = std::clamp(cy + dy, 0, imp.height - 1);
      sum += imp.image[static_cast<std::size_t>(py) * imp.width + px];
    }
  return sum / 9;
}

// How well an impression's ground truth agrees with its image: of the mapped minutiae whose
// patch lies on the image, those alike the master's patch, and those that no place a pixel away
// matches better.
struct TruthTally {
  int compared = 0;
  int alike = 0;
  int peaked = 0;
};
constexpr double kAlikeCorrelation = 0.6;
// A patch printed in full holds ridge pixels over about half of it, a marker's over a few per
// cent; a fading one far fewer.
constexpr double kRidgePrintedShare = 0.2;
constexpr double kMarkerPrintedShare = 0.01;

void tallyTruth(const MasterFingerprint& master, const Impression& imp, TruthTally& tally,
                int radius = kPatchRadius, double printedShare = kMarkerPrintedShare) {
  ASSERT_FALSE(imp.minutiae.empty());
  ASSERT_EQ(imp.masterMinutiae.size(), imp.minutiae.size());
  for (std::size_t k = 0; k < imp.minutiae.size(); ++k) {
    const TrueMinutia& mapped = imp.minutiae[k];
    const TrueMinutia& original = master.minutiae.at(imp.masterMinutiae[k]);
    EXPECT_EQ(mapped.kind, original.kind);
    EXPECT_TRUE(mapped.angle >= 0 && mapped.angle < 360) << mapped.angle;
    const double c = patchCorrelation(master, original, imp, mapped, radius);
    if (std::isnan(c)) continue;
    // Where the print fades out (the contact region's rim, the finger's side) its patch compares
    // the fade, not the truth: only patches printed in full count.
    const int cx = static_cast<int>(std::floor(mapped.x + 0.5)), cy = static_cast<int>(std::floor(mapped.y + 0.5));
    if (darkFraction(imp, cx - radius, cy - radius, cx + radius + 1, cy + radius + 1) < printedShare)
      continue;
    ++tally.compared;
    if (c > kAlikeCorrelation) ++tally.alike;
    bool best = true;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        TrueMinutia moved = mapped;
        moved.x += dx;
        moved.y += dy;
        if ((dx || dy) && patchCorrelation(master, original, imp, moved, radius) > c) best = false;
      }
    if (best) ++tally.peaked;
  }
}

// Each mapped minutia sits where the image shows its marker, along its mapped angle: at the
// default sizes, and with the most slip allowed, where a truth that does not follow the skin
// all the way is off by pixels.
TEST(MakeImpression, GroundTruthShowsWhatTheMasterHadThere) {
  const MasterFingerprint master = markerMaster(7);
  for (const ImpressionSettings& settings :
       {ImpressionSettings{}, ImpressionSettings{.width = 640, .height = 480},
        ImpressionSettings{.width = 640, .height = 480, .maxSlip = 20, .maxSlipTurn = 5}}) {
    TruthTally tally;
    for (std::uint32_t i = 0; i < 12; ++i) {
      SCOPED_TRACE(std::to_string(settings.width) + " impression " + std::to_string(i));
      tallyTruth(master, makeImpression(master, i, settings), tally);
    }
    EXPECT_GT(tally.compared, 100);
    // Fades at the contact region's edge, dry patches and the skin's stretch within a patch
    // spoil a few; a truth a pixel or two off (or at the wrong angle) spoils far more.
    EXPECT_GE(tally.alike, tally.compared * 90 / 100) << settings.maxSlip;
    EXPECT_GE(tally.peaked, tally.compared * 70 / 100) << settings.maxSlip;
  }
}

// The same on grown masters: the ridges about each true minutia are found again about its
// mapped place, along its mapped angle.
// About a ridge period and a half: small enough for the skin's stretch within it to stay small.
constexpr int kRidgePatchRadius = 8;
TEST(MakeImpression, GroundTruthOnGrownMasters) {
  TruthTally tally;
  for (std::uint32_t finger = 0; finger < 4; ++finger) {
    // As grown: the skin's wear breaks ridges into fragments that the impression's pressure and
    // dryness change more than whole ridges, which is not what this measures.
    const MasterFingerprint master = makeUnwornMaster(1, finger);
    for (std::uint32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("finger " + std::to_string(finger) + " impression " + std::to_string(i));
      tallyTruth(master, makeImpression(master, i), tally, kRidgePatchRadius, kRidgePrintedShare);
    }
  }
  EXPECT_GT(tally.compared, 100);
  EXPECT_GE(tally.alike, tally.compared * 90 / 100);
}

// Without slip the transform is the rigid pose the impression reports, and every master minutia
// it puts on the image is listed exactly when the image shows it.
TEST(MakeImpression, RigidWhenTheSkinDoesNotSlip) {
  const MasterFingerprint master = markerMaster(11);
  const ImpressionSettings settings{.maxSlip = 0, .maxSlipTurn = 0};
  int unlistedOnImage = 0;
  for (std::uint32_t i = 0; i < 10; ++i) {
    SCOPED_TRACE("impression " + std::to_string(i));
    const Impression imp = makeImpression(master, i, settings);
    const double c = det::cos(imp.rotation * kPi / 180);
    const double s = det::sin(imp.rotation * kPi / 180);
    const auto rigid = [&](double x, double y) {
      const double dx = x - imp.centreX;
      const double dy = y - imp.centreY;
      return std::pair{(imp.width - 1) / 2.0 + c * dx + s * dy,
                       (imp.height - 1) / 2.0 - s * dx + c * dy};
    };
    std::vector<bool> listed(master.minutiae.size());
    for (std::size_t k = 0; k < imp.minutiae.size(); ++k) {
      const TrueMinutia& original = master.minutiae.at(imp.masterMinutiae[k]);
      listed[imp.masterMinutiae[k]] = true;
      const auto [x, y] = rigid(original.x, original.y);
      EXPECT_NEAR(imp.minutiae[k].x, x, 1e-6);
      EXPECT_NEAR(imp.minutiae[k].y, y, 1e-6);
      double turn = imp.minutiae[k].angle - original.angle - imp.rotation;
      turn -= 360 * std::floor(turn / 360 + 0.5);
      EXPECT_NEAR(turn, 0, 1e-6);
    }
    for (std::size_t k = 0; k < master.minutiae.size(); ++k) {
      const auto [x, y] = rigid(master.minutiae[k].x, master.minutiae[k].y);
      if (listed[k] || x < 0 || y < 0 || x > imp.width - 1 || y > imp.height - 1) continue;
      ++unlistedOnImage;
      EXPECT_GT(meanAround(imp, x, y), kDarkBelow) << "master minutia " << k << " shows";
    }
    for (const SingularPoint& p : imp.singularPoints) {
      const auto match = std::find_if(master.singularPoints.begin(), master.singularPoints.end(),
                                      [&](const SingularPoint& q) { return q.kind == p.kind; });
      ASSERT_NE(match, master.singularPoints.end());
      const auto [x, y] = rigid(match->x, match->y);
      EXPECT_NEAR(p.x, x, 1e-6);
      EXPECT_NEAR(p.y, y, 1e-6);
    }
  }
  // The contact is partial: some minutiae inside the image are not on the print.
  EXPECT_GT(unlistedOnImage, 0);
}

struct PoseCase {
  const char* name;
  double maxRotation;
  double maxDisplacement;
};
const PoseCase kPoseCases[] = {{"defaults", 15, 40}, {"none", 0, 0}, {"wide", 40, 120}};

TEST(MakeImpression, PoseWithinItsRanges) {
  const MasterFingerprint master = ringMaster(5);
  for (const PoseCase& c : kPoseCases) {
    SCOPED_TRACE(c.name);
    const ImpressionSettings settings{.width = 16,
                                      .height = 16,
                                      .maxRotation = c.maxRotation,
                                      .maxDisplacement = c.maxDisplacement};
    double lowRotation = 0, highRotation = 0, lowShift = 0, highShift = 0;
    for (std::uint32_t i = 0; i < 200; ++i) {
      const Impression imp = makeImpression(master, i, settings);
      ASSERT_LE(std::abs(imp.rotation), c.maxRotation);
      // Without singular points the pattern is centred on the silhouette, symmetric about the
      // finger's centre.
      const double dx = imp.centreX - kFingerX;
      const double dy = imp.centreY - kFingerY;
      ASSERT_LE(std::abs(dx), c.maxDisplacement);
      ASSERT_LE(std::abs(dy), c.maxDisplacement);
      lowRotation = std::min(lowRotation, imp.rotation);
      highRotation = std::max(highRotation, imp.rotation);
      lowShift = std::min({lowShift, dx, dy});
      highShift = std::max({highShift, dx, dy});
    }
    // The whole range is used.
    EXPECT_LE(lowRotation, -0.6 * c.maxRotation);
    EXPECT_GE(highRotation, 0.6 * c.maxRotation);
    EXPECT_LE(lowShift, -0.8 * c.maxDisplacement);
    EXPECT_GE(highShift, 0.8 * c.maxDisplacement);
  }
}

// The finger is pressed with its pattern on the sensor: a loop's core and its delta, far to one
// side and below, are both on most prints.
TEST(MakeImpression, PrintsHoldTheSingularPoints) {
  MasterFingerprint master = ringMaster(17);
  master.singularPoints = {{SingularPoint::Kind::core, kFingerX, kFingerY - 60},
                           {SingularPoint::Kind::delta, kFingerX + 110, kFingerY + 100}};
  int both = 0;
  constexpr int kImpressions = 60;
  for (std::uint32_t i = 0; i < kImpressions; ++i)
    both += makeImpression(master, i).singularPoints.size() == 2;
  // About three quarters; placed by the silhouette alone, under half.
  EXPECT_GE(both, kImpressions * 60 / 100);
}

// A loop's core and its delta, as near as the generator places them, lie on most prints clear of
// the print's edge (the singular-point detection needs ridges all around a point: here every
// 16 x 16 block within kClearance pixels of it holds some ridge pixels).
TEST(MakeImpression, PrintsHoldTheSingularPointsClearOfTheirEdge) {
  MasterFingerprint master = ringMaster(17);
  master.singularPoints = {{SingularPoint::Kind::core, kFingerX, kFingerY - 60},
                           {SingularPoint::Kind::delta, kFingerX + 85, kFingerY + 40}};
  constexpr int kClearance = 24;
  constexpr int kBlock = 16;
  constexpr double kRidgeShare = 0.05;
  const auto clear = [&](const Impression& imp, const SingularPoint& p) {
    const int x0 = static_cast<int>(std::floor(p.x)) - kClearance;
    const int y0 = static_cast<int>(std::floor(p.y)) - kClearance;
    for (int by = y0; by < y0 + 2 * kClearance; by += kBlock)
      for (int bx = x0; bx < x0 + 2 * kClearance; bx += kBlock) {
        if (bx < 0 || by < 0 || bx + kBlock > imp.width || by + kBlock > imp.height) return false;
        if (darkFraction(imp, bx, by, bx + kBlock, by + kBlock) < kRidgeShare) return false;
      }
    return true;
  };
  int bothClear = 0;
  constexpr int kImpressions = 60;
  for (std::uint32_t i = 0; i < kImpressions; ++i) {
    const Impression imp = makeImpression(master, i);
    if (imp.singularPoints.size() != 2) continue;
    bothClear += clear(imp, imp.singularPoints[0]) && clear(imp, imp.singularPoints[1]);
  }
  // 43 of 60 when the print was centred a quarter of the way short of the points and its
  // contact region moved farther from them; 54 now.
  EXPECT_GE(bothClear, kImpressions * 5 / 6);
}

// The contact region's size and place vary: a finger all ridge prints a part of its silhouette.
TEST(MakeImpression, ContactIsPartialAndVaries) {
  MasterFingerprint master = blankMaster(9);
  std::size_t area = 0;
  for (std::size_t i = 0; i < master.ridges.size(); ++i) {
    if (master.silhouette[i]) master.ridges[i] = 0;
    area += master.silhouette[i];
  }
  const ImpressionSettings settings{.width = 800, .height = 800};
  double smallest = 1, largest = 0;
  for (std::uint32_t i = 0; i < 20; ++i) {
    const Impression imp = makeImpression(master, i, settings);
    const double printed =
        darkFraction(imp, 0, 0, imp.width, imp.height) * imp.width * imp.height / area;
    // About a third of the silhouette on average; never all of it.
    EXPECT_GT(printed, 0.15) << i;
    EXPECT_LT(printed, 0.8) << i;
    smallest = std::min(smallest, printed);
    largest = std::max(largest, printed);
  }
  EXPECT_GT(largest / smallest, 1.3);
}

// The finger's own edge fades like the contact region's: where a finger all ridge is cut
// straight, the print is pale just inside the cut and dark farther in, not dark up to the cut.
TEST(MakeImpression, PrintFadesAtTheFingersEdge) {
  MasterFingerprint master = blankMaster(21);
  constexpr int kCut = static_cast<int>(kFingerX) + 30;
  double sumX = 0, count = 0;
  for (int y = 0; y < master.height; ++y)
    for (int x = 0; x < master.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * master.width + x;
      if (x > kCut) master.silhouette[i] = 0;
      if (!master.silhouette[i]) continue;
      master.ridges[i] = 0;
      sumX += x;
      count += 1;
    }
  // No turn and no shift: the silhouette's centre lands on the image's centre.
  const ImpressionSettings settings{.maxRotation = 0, .maxDisplacement = 0, .maxSlip = 0,
                                    .maxSlipTurn = 0};
  double rim = 0, inner = 0;
  int rows = 0;
  for (std::uint32_t i = 0; i < 10; ++i) {
    const Impression imp = makeImpression(master, i, settings);
    const int cut = static_cast<int>(std::floor((imp.width - 1) / 2.0 + kCut - sumX / count));
    for (int y = imp.height / 2 - 10; y <= imp.height / 2 + 10; ++y) {
      const std::uint8_t* row = imp.image.data() + static_cast<std::size_t>(y) * imp.width;
      rim += row[cut - 3];
      inner += row[cut - 24];
      ++rows;
    }
  }
  // About 100 grey levels paler 3 pixels inside the cut than 24 inside; cut hard, about 50 (where
  // the contact region's own rim falls near the cut).
  EXPECT_GT(rim / rows - inner / rows, 75);
}

// Pressure and moisture thicken or thin the ridges: the share of ridge in the middle of the
// print varies between impressions.
TEST(MakeImpression, RidgeThicknessVaries) {
  const MasterFingerprint master = ringMaster(13);
  double thinnest = 1, thickest = 0;
  for (std::uint32_t i = 0; i < 30; ++i) {
    const Impression imp = makeImpression(master, i);
    const double share = darkFraction(imp, imp.width / 2 - 30, imp.height / 2 - 30,
                                      imp.width / 2 + 30, imp.height / 2 + 30);
    thinnest = std::min(thinnest, share);
    thickest = std::max(thickest, share);
  }
  EXPECT_LT(thinnest, 0.4);
  EXPECT_GT(thickest, 0.55);
}

struct SizeCase {
  int width;
  int height;
};
const SizeCase kSizeCases[] = {{388, 374}, {640, 480}, {16, 16}, {1000, 300}};

TEST(MakeImpression, SensorSizes) {
  const MasterFingerprint master = markerMaster(3);
  for (const SizeCase& c : kSizeCases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const Impression imp = makeImpression(master, 2, {.width = c.width, .height = c.height});
    EXPECT_EQ(imp.width, c.width);
    EXPECT_EQ(imp.height, c.height);
    ASSERT_EQ(imp.image.size(), static_cast<std::size_t>(c.width) * c.height);
    EXPECT_EQ(imp.seed, master.seed);
    EXPECT_EQ(imp.finger, master.finger);
    EXPECT_EQ(imp.impression, 2u);
    EXPECT_EQ(imp.fingerClass, master.fingerClass);
    for (const TrueMinutia& t : imp.minutiae) {
      EXPECT_TRUE(t.x >= 0 && t.x <= c.width - 1 && t.y >= 0 && t.y <= c.height - 1)
          << t.x << "," << t.y;
    }
    for (const SingularPoint& p : imp.singularPoints) {
      EXPECT_TRUE(p.x >= 0 && p.x <= c.width - 1 && p.y >= 0 && p.y <= c.height - 1)
          << p.x << "," << p.y;
    }
  }
  // The larger sensor holds the whole width of the finger: its corners are background.
  const Impression wide = makeImpression(master, 2, {.width = 640, .height = 480});
  EXPECT_GT(meanAround(wide, 1, 1), kDarkBelow);
  EXPECT_GT(meanAround(wide, 638, 478), kDarkBelow);
}

// The SHA-256 of the image, the ground truth and the pose.
std::string digest(const Impression& imp) {
  std::vector<std::uint8_t> bytes(imp.image.begin(), imp.image.end());
  const auto append = [&](const auto& value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof value);
  };
  for (std::size_t k = 0; k < imp.minutiae.size(); ++k) {
    append(imp.minutiae[k].kind);
    append(imp.minutiae[k].x);
    append(imp.minutiae[k].y);
    append(imp.minutiae[k].angle);
    append(imp.masterMinutiae[k]);
  }
  for (const SingularPoint& p : imp.singularPoints) {
    append(p.kind);
    append(p.x);
    append(p.y);
  }
  append(imp.rotation);
  append(imp.centreX);
  append(imp.centreY);
  return store::sha256Hex(bytes);
}

enum class MasterKind : std::uint8_t { rings, markers, grown };
struct DigestCase {
  MasterKind master;
  std::uint64_t seed;
  std::uint32_t finger;  // of a grown master
  std::uint32_t impression;
  int width;
  int height;
  const char* sha256;
};
// The grown masters' cases change with the masters' bytes too. A change of any digest is a
// change of the generator's output: raise kOutputVersion with it.
const DigestCase kDigestCases[] = {
    {MasterKind::rings, 1, 0, 0, 388, 374,
     "f44b7d58d0a342b34c850b66dca7aafd0e673acec3952d9872c1e70f82620900"},
    {MasterKind::rings, 1, 0, 1, 388, 374,
     "ac42207c5b2486f14d8c2ed7163fa987835e1372d297a39fc7d111b2754c3e91"},
    {MasterKind::markers, 0xFFFFFFFFFFFFFFFFull, 0, 1000000, 388, 374,
     "f9b9d9e07ebed7d3392118a1600bd15cf6334e63a7ee94e9f3909b088fb9c7b8"},
    {MasterKind::markers, 42, 0, 7, 640, 480,
     "4bd39327b8c9b2da32a7e8fbae2f3fffa735fa775d9eec0194ba48d5ac01cb29"},
    {MasterKind::grown, 1, 0, 0, 388, 374,
     "d1c230c812b5c16519ee2806f7bc34102abed13b9828281ea19ec464d3643899"},
    {MasterKind::grown, 0xC0FFEE, 12345, 3, 640, 480,
     "f60c0a3986249e4d814b89a10a636e9e6f37a6a58767900748570d77c8b9ce88"},
};

Impression makeCase(const DigestCase& c) {
  const MasterFingerprint master = c.master == MasterKind::grown     ? makeMaster(c.seed, c.finger)
                                   : c.master == MasterKind::markers ? markerMaster(c.seed)
                                                                     : ringMaster(c.seed);
  return makeImpression(master, c.impression, {.width = c.width, .height = c.height});
}

// The same bytes on every run, platform and thread: the digests are pinned, and the cases made
// all at once on threads of their own give them too.
TEST(MakeImpression, SameBytesOnEveryRunAndThread) {
  std::vector<std::string> parallel(std::size(kDigestCases));
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < std::size(kDigestCases); ++i)
      threads.emplace_back([&parallel, i] { parallel[i] = digest(makeCase(kDigestCases[i])); });
  }
  for (std::size_t i = 0; i < std::size(kDigestCases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const std::string alone = digest(makeCase(kDigestCases[i]));
    EXPECT_EQ(alone, kDigestCases[i].sha256);
    EXPECT_EQ(parallel[i], alone);
  }
}

// Master points off the finger, off the canvas or not numbers at all are left out of the ground
// truth; those on it are kept.
TEST(MakeImpression, GroundTruthLeavesOutPointsOffTheFinger) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  MasterFingerprint master = ringMaster(2);
  const TrueMinutia onFinger{TrueMinutia::Kind::ending, kFingerX, kFingerY, 90};
  master.minutiae = {onFinger,
                     {TrueMinutia::Kind::ending, 5, 5, 0},
                     {TrueMinutia::Kind::ending, -1e300, 1e300, 0},
                     {TrueMinutia::Kind::ending, kNaN, kFingerY, 0},
                     {TrueMinutia::Kind::ending, kFingerX, kInfinity, 0},
                     {TrueMinutia::Kind::bifurcation, kFingerX, kFingerY, kNaN},
                     onFinger};
  master.singularPoints = {{SingularPoint::Kind::core, kNaN, kNaN},
                           {SingularPoint::Kind::delta, -kInfinity, 0},
                           {SingularPoint::Kind::core, kFingerX, kFingerY}};
  const Impression imp = makeImpression(master, 0, {.maxDisplacement = 0});
  EXPECT_EQ(imp.masterMinutiae, (std::vector<std::uint32_t>{0, 6}));
  ASSERT_EQ(imp.singularPoints.size(), 1u);
  EXPECT_EQ(imp.singularPoints[0].kind, SingularPoint::Kind::core);
}

struct BadCase {
  const char* name;
  ImpressionSettings settings;
  void (*spoil)(MasterFingerprint&);
};
const BadCase kBadCases[] = {
    {"width 0", {.width = 0}, nullptr},
    {"width below the least", {.width = 15}, nullptr},
    {"height negative", {.height = -374}, nullptr},
    {"height beyond the most", {.height = 4097}, nullptr},
    {"rotation negative", {.maxRotation = -1}, nullptr},
    {"rotation not a number", {.maxRotation = std::numeric_limits<double>::quiet_NaN()}, nullptr},
    {"displacement infinite",
     {.maxDisplacement = std::numeric_limits<double>::infinity()},
     nullptr},
    {"slip too large", {.maxSlip = 21}, nullptr},
    {"slip turn too large", {.maxSlipTurn = 6}, nullptr},
    {"master without pixels", {}, [](MasterFingerprint& m) { m.ridges.clear(); }},
    {"silhouette short", {}, [](MasterFingerprint& m) { m.silhouette.pop_back(); }},
    {"master width 0", {}, [](MasterFingerprint& m) { m.width = 0; }},
    {"master width negative",
     {},
     [](MasterFingerprint& m) {
       m.width = -m.width;
       m.height = -m.height;
     }},
    {"empty silhouette",
     {},
     [](MasterFingerprint& m) { std::fill(m.silhouette.begin(), m.silhouette.end(), 0); }},
};

TEST(MakeImpression, RefusesBadSettingsAndMasters) {
  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(c.name);
    MasterFingerprint master = ringMaster(1);
    if (c.spoil) c.spoil(master);
    EXPECT_THROW((void)makeImpression(master, 0, c.settings), std::invalid_argument);
  }
}

}  // namespace
}  // namespace tavro::synth
