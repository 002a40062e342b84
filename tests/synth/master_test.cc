// Master fingerprints: the same bytes for the same finger on any thread, classes at their
// natural frequencies, singular points that fit the class and the orientation field, ridge
// periods within the range of real fingers, a pattern that fills the finger, and minutiae that
// lie on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/sha256.h"
#include "synth/master_stages.h"
#include "synth/synth.h"

namespace tavro::synth {
namespace {

constexpr double kPi = 3.141592653589793;
using Kind = SingularPoint::Kind;

// The master's bytes: ridges, silhouette, class, singular points and minutiae.
std::string digest(const MasterFingerprint& m) {
  std::vector<std::uint8_t> bytes(m.ridges);
  bytes.insert(bytes.end(), m.silhouette.begin(), m.silhouette.end());
  const auto append = [&](const auto& value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof value);
  };
  append(m.fingerClass);
  for (const SingularPoint& s : m.singularPoints) {
    append(s.kind);
    append(s.x);
    append(s.y);
  }
  for (const TrueMinutia& t : m.minutiae) {
    append(t.kind);
    append(t.x);
    append(t.y);
    append(t.angle);
  }
  return store::sha256Hex(bytes);
}

// The bytes every platform and build must give: a change here changes every generated set.
TEST(Master, SameBytesOnEveryThreadAndAgainstCommittedDigests) {
  struct Case {
    std::uint64_t seed;
    std::uint32_t finger;
    const char* sha256;
  };
  const Case cases[] = {
      {1, 0, "67cc32024d1308c5da38fdd7e62e12a7dc7625c27926be3a55c821a8777fa85d"},
      {1, 3, "18af7cd25fd07b9f68aa2b8923c1011e765e4f305751028c643624a6a06a0657"},
      {0xC0FFEE, 12345, "f42d3154827cf77c839eac391dbe6aab749477625b6827f58e7857f188ca4c94"},
  };
  std::vector<std::string> sequential;
  for (const Case& c : cases) sequential.push_back(digest(makeMaster(c.seed, c.finger)));
  // The same fingers made at once on several threads (the filter bank is built by whichever
  // comes first).
  std::vector<std::string> threaded(std::size(cases));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    threads.emplace_back([&, i] { threaded[i] = digest(makeMaster(cases[i].seed, cases[i].finger)); });
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(threaded[i], sequential[i]) << i;
    EXPECT_EQ(sequential[i], cases[i].sha256) << "seed " << cases[i].seed << " finger " << cases[i].finger;
  }
  EXPECT_NE(sequential[0], sequential[1]);
}

TEST(Master, CanvasOutOfRangeIsRejected) {
  for (auto [w, h] : {std::pair{255, 640}, std::pair{560, 100}, std::pair{4097, 640},
                      std::pair{560, -1}})
    EXPECT_THROW((void)makeMaster(1, 0, MasterSettings{w, h}), std::invalid_argument) << w << "x" << h;
}

// The smallest canvas still holds the whole finger: its singular points and minutiae on it.
TEST(Master, SmallestCanvasHoldsTheFinger) {
  for (std::uint32_t f = 0; f < 4; ++f) {
    const MasterFingerprint m = makeMaster(5, f, MasterSettings{256, 256});
    const MasterModels models = drawMasterModels(5, f, 256, 256);
    ASSERT_EQ(m.ridges.size(), 256u * 256u);
    for (const SingularPoint& s : m.singularPoints) EXPECT_TRUE(models.silhouette.contains(s.x, s.y));
    for (const TrueMinutia& t : m.minutiae)
      EXPECT_TRUE(m.silhouette[static_cast<std::size_t>(t.y) * 256 + static_cast<std::size_t>(t.x)]);
    EXPECT_FALSE(m.minutiae.empty());
  }
}

// A larger canvas holds a finger of a finger's size, in its middle.
TEST(Master, LargeCanvasKeepsAFingersSize) {
  const MasterModels m = drawMasterModels(5, 0, 2000, 3000);
  EXPECT_LE(m.silhouette.bottom - m.silhouette.top, 620);
  EXPECT_NEAR((m.silhouette.top + m.silhouette.bottom) / 2, 1500, 30);
  EXPECT_NEAR(m.silhouette.centreX, 1000, 10);
  EXPECT_LE(m.silhouette.halfWidthLeft, 210);
}

TEST(MasterClass, BoundariesOfTheFrequencyTable) {
  struct Case {
    double u;
    FingerClass want;
  };
  const Case cases[] = {{0.0, FingerClass::arch},         {0.0369, FingerClass::arch},
                        {0.0371, FingerClass::tentedArch}, {0.0659, FingerClass::tentedArch},
                        {0.0661, FingerClass::leftLoop},   {0.4039, FingerClass::leftLoop},
                        {0.4041, FingerClass::rightLoop},  {0.7209, FingerClass::rightLoop},
                        {0.7211, FingerClass::whorl},      {0.9999999, FingerClass::whorl}};
  for (const Case& c : cases) EXPECT_EQ(classForUniform(c.u), c.want) << c.u;
}

TEST(MasterClass, NaturalFrequenciesOverManyFingers) {
  constexpr int kFingers = 200000;
  int counts[5] = {};
  for (std::uint32_t f = 0; f < kFingers; ++f)
    ++counts[static_cast<int>(drawMasterModels(7, f, 560, 640).fingerClass)];
  for (int c = 0; c < 5; ++c) {
    const double p = kClassFrequency[c];
    // Four standard deviations of a binomial count.
    const double tolerance = 4 * std::sqrt(p * (1 - p) / kFingers);
    EXPECT_NEAR(counts[c] / static_cast<double>(kFingers), p, tolerance)
        << className(static_cast<FingerClass>(c));
  }
  // makeMaster draws the same class as its models.
  for (std::uint32_t f = 0; f < 3; ++f)
    EXPECT_EQ(makeMaster(7, f).fingerClass, drawMasterModels(7, f, 560, 640).fingerClass);
}

// Poincare index of the orientation model around (x, y): the turn of the ridge direction
// (modulo pi) along a circle, in turns.
double poincareIndex(const OrientationModel& m, double x, double y, double radius) {
  constexpr int kSteps = 64;
  double total = 0;
  double previous = m.angleAt(x + radius, y);
  for (int k = 1; k <= kSteps; ++k) {
    const double a = 2 * kPi * k / kSteps;
    const double current = m.angleAt(x + radius * std::cos(a), y - radius * std::sin(a));
    double d = current - previous;
    while (d > kPi / 2) d -= kPi;
    while (d < -kPi / 2) d += kPi;
    total += d;
    previous = current;
  }
  return total / (2 * kPi);
}

TEST(MasterSingularPoints, FitTheClassAndTheOrientationField) {
  constexpr int kFingers = 3000;
  int seen[5] = {};
  for (std::uint32_t f = 0; f < kFingers; ++f) {
    const MasterModels m = drawMasterModels(11, f, 560, 640);
    const std::vector<SingularPoint>& p = m.layout.points;
    std::vector<SingularPoint> cores, deltas;
    for (const SingularPoint& s : p) (s.kind == Kind::core ? cores : deltas).push_back(s);
    ++seen[static_cast<int>(m.fingerClass)];
    SCOPED_TRACE(std::string(className(m.fingerClass)) + " finger " + std::to_string(f));
    switch (m.fingerClass) {
      case FingerClass::arch:
        ASSERT_TRUE(p.empty());
        EXPECT_NEAR(poincareIndex(m.orientation, m.layout.archX, m.layout.archY, 30), 0, 1e-9);
        break;
      case FingerClass::tentedArch:
        ASSERT_EQ(cores.size(), 1u);
        ASSERT_EQ(deltas.size(), 1u);
        EXPECT_GT(deltas[0].y, cores[0].y);
        EXPECT_LT(std::fabs(deltas[0].x - cores[0].x), deltas[0].y - cores[0].y);
        break;
      case FingerClass::leftLoop:
      case FingerClass::rightLoop:
        ASSERT_EQ(cores.size(), 1u);
        ASSERT_EQ(deltas.size(), 1u);
        EXPECT_GT(deltas[0].y, cores[0].y);
        // A left loop opens to the left: its delta lies to the right of its core.
        if (m.fingerClass == FingerClass::leftLoop)
          EXPECT_GT(deltas[0].x, cores[0].x);
        else
          EXPECT_LT(deltas[0].x, cores[0].x);
        break;
      case FingerClass::whorl:
        ASSERT_EQ(cores.size(), 2u);
        ASSERT_EQ(deltas.size(), 2u);
        EXPECT_LT(deltas[0].x, std::min(cores[0].x, cores[1].x));
        EXPECT_GT(deltas[1].x, std::max(cores[0].x, cores[1].x));
        for (const SingularPoint& d : deltas) EXPECT_GT(d.y, std::max(cores[0].y, cores[1].y));
        break;
    }
    // Every point on the finger, and the field turns by half a turn around it: forwards
    // around a core, backwards around a delta (on a circle that encloses no other point).
    for (const SingularPoint& s : p) {
      EXPECT_TRUE(m.silhouette.contains(s.x, s.y)) << s.x << ", " << s.y;
      double radius = 12;
      for (const SingularPoint& o : p)
        if (&o != &s) radius = std::min(radius, std::hypot(o.x - s.x, o.y - s.y) / 2);
      if (radius < 1) continue;
      EXPECT_NEAR(poincareIndex(m.orientation, s.x, s.y, radius), s.kind == Kind::core ? 0.5 : -0.5,
                  1e-9);
    }
  }
  for (int c = 0; c < 5; ++c) EXPECT_GT(seen[c], 0) << c;
}

// Fingers of one class must not share one ridge flow: the matcher then finds the minutiae of
// different fingers alike. Left loops' fields compared around their cores (where impressions
// centre the print), away from the singular points, and their mean periods compared.
TEST(MasterFingers, OfOneClassDifferInRidgeFlowAndPeriod) {
  constexpr int kLoops = 24;
  constexpr double kReach = 150, kStep = 10, kClear = 40;  // pixels
  std::vector<MasterModels> loops;
  for (std::uint32_t f = 0; loops.size() < kLoops; ++f) {
    MasterModels m = drawMasterModels(5, f, 560, 640);
    if (m.fingerClass == FingerClass::leftLoop) loops.push_back(std::move(m));
  }
  const auto clear = [&](const MasterModels& m, double x, double y) {
    for (const SingularPoint& p : m.layout.points)
      if (std::hypot(x - p.x, y - p.y) < kClear) return false;
    return m.silhouette.contains(x, y);
  };
  double difference = 0;
  int pairs = 0;
  for (int a = 0; a < kLoops; ++a)
    for (int b = a + 1; b < kLoops; ++b) {
      const SingularPoint& ca = loops[a].layout.points.front();
      const SingularPoint& cb = loops[b].layout.points.front();
      double sum = 0;
      int n = 0;
      for (double dy = -kReach; dy <= kReach; dy += kStep)
        for (double dx = -kReach; dx <= kReach; dx += kStep) {
          if (!clear(loops[a], ca.x + dx, ca.y + dy) || !clear(loops[b], cb.x + dx, cb.y + dy))
            continue;
          const double d = loops[a].orientation.angleAt(ca.x + dx, ca.y + dy) -
                           loops[b].orientation.angleAt(cb.x + dx, cb.y + dy);
          sum += std::fabs(std::remainder(d, kPi));
          ++n;
        }
      ASSERT_GT(n, 0);
      difference += sum / n;
      ++pairs;
    }
  difference /= pairs;
  std::vector<double> means;
  for (const MasterModels& m : loops) {
    const std::vector<float> map = periodMap(m.period, 56, 64, 5, 5, 10);
    double sum = 0;
    for (float v : map) sum += v;
    means.push_back(sum / static_cast<double>(map.size()));
  }
  const auto [lo, hi] = std::minmax_element(means.begin(), means.end());
  // Near 0.15 radians and 1.9 pixels when the fields varied little beyond their class.
  EXPECT_GT(difference, 0.3) << "mean angle between two left loops' fields, radians";
  EXPECT_GT(*hi - *lo, 2.2) << "spread of the loops' mean periods, pixels";
}

TEST(MasterPeriod, WithinTheRangeOfRealFingersAndVaryingOverEach) {
  constexpr int kFingers = 300;
  constexpr double kStep = 8;
  for (std::uint32_t f = 0; f < kFingers; ++f) {
    const MasterModels m = drawMasterModels(13, f, 560, 640);
    const std::vector<float> map = periodMap(m.period, 70, 80, 0.5, 0.5, kStep);
    float lo = kMaxPeriod, hi = kMinPeriod;
    for (std::size_t p = 0; p < map.size(); ++p) {
      const double x = 0.5 + kStep * static_cast<double>(p % 70), y = 0.5 + kStep * static_cast<double>(p / 70);
      if (!m.silhouette.contains(x, y)) continue;
      lo = std::min(lo, map[p]);
      hi = std::max(hi, map[p]);
    }
    ASSERT_GE(lo, kMinPeriod) << f;
    ASSERT_LE(hi, kMaxPeriod) << f;
    EXPECT_GE(hi - lo, 1.0) << "finger " << f << ": the period hardly varies";
  }
}

// The period's local detail: within range, crowding and spreading the ridges over a few ridge
// periods (not only the model's broad waves), and of a depth that differs from finger to finger.
TEST(MasterPeriod, DetailCrowdsAndSpreadsRidgesLocally) {
  constexpr int kColumns = 70, kRows = 80;
  constexpr double kStep = 8;
  // Points 8 periods (about 80 px) apart along each row.
  constexpr int kApart = 10;
  std::vector<double> swings;
  for (std::uint32_t f = 0; f < 40; ++f) {
    const MasterModels m = drawMasterModels(17, f, 560, 640);
    const std::vector<float> plain = periodMap(m.period, kColumns, kRows, 0.5, 0.5, kStep);
    std::vector<float> detailed = plain;
    addPeriodDetail(m.periodDetail, detailed, kColumns, kRows, 0.5, 0.5, kStep);
    double swing = 0;
    int raised = 0, lowered = 0;
    for (int j = 0; j < kRows; ++j)
      for (int i = 0; i < kColumns; ++i) {
        const std::size_t p = static_cast<std::size_t>(j) * kColumns + i;
        ASSERT_GE(detailed[p], kMinPeriod) << f;
        ASSERT_LE(detailed[p], kMaxPeriod) << f;
        const double change = detailed[p] / plain[p] - 1;
        raised += change > 0.05 ? 1 : 0;
        lowered += change < -0.05 ? 1 : 0;
        if (i + kApart < kColumns)
          swing = std::max(swing, std::fabs(change - (detailed[p + kApart] / plain[p + kApart] - 1)));
      }
    EXPECT_GT(raised, kColumns * kRows / 40) << f;
    EXPECT_GT(lowered, kColumns * kRows / 40) << f;
    swings.push_back(swing);
  }
  const auto [lo, hi] = std::minmax_element(swings.begin(), swings.end());
  EXPECT_GT(*lo, 0.1) << "the smallest relative change of the period over 80 px";
  EXPECT_GT(*hi - *lo, 0.15) << "the depth hardly differs between fingers";
}

// The skin's wear: it only lifts ridge to valley, never near a true minutia, leaves the truth
// as grown, and ranges from nearly none to much from finger to finger.
TEST(MasterWear, BreaksRidgesAwayFromTheTrueMinutiaeMoreOnSomeFingers) {
  std::vector<double> lifted;
  for (std::uint32_t f = 0; f < 8; ++f) {
    const MasterFingerprint worn = makeMaster(3, f), grown = makeUnwornMaster(3, f);
    SCOPED_TRACE("finger " + std::to_string(f));
    ASSERT_EQ(worn.minutiae.size(), grown.minutiae.size());
    for (std::size_t k = 0; k < worn.minutiae.size(); ++k) {
      EXPECT_EQ(worn.minutiae[k].x, grown.minutiae[k].x);
      EXPECT_EQ(worn.minutiae[k].angle, grown.minutiae[k].angle);
    }
    ASSERT_EQ(worn.silhouette, grown.silhouette);
    std::size_t ridge = 0, gone = 0;
    for (std::size_t p = 0; p < worn.ridges.size(); ++p) {
      ASSERT_GE(worn.ridges[p], grown.ridges[p]) << p;
      if (grown.ridges[p] >= 128) continue;
      ++ridge;
      if (worn.ridges[p] >= 128) ++gone;
    }
    lifted.push_back(static_cast<double>(gone) / static_cast<double>(ridge));
    // Every pixel well inside a true minutia's clear disc is as grown (a pixel's interpolation
    // reads grid points up to a grid step and a half away).
    const double inner = kWearMinutiaClear - 1.5 * kGridStep;
    const int reach = static_cast<int>(kWearMinutiaClear);
    for (const TrueMinutia& t : worn.minutiae)
      for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx) {
          if (dx * dx + dy * dy > inner * inner) continue;
          const std::size_t p = static_cast<std::size_t>(t.y + dy) * worn.width + static_cast<std::size_t>(t.x + dx);
          ASSERT_EQ(worn.ridges[p], grown.ridges[p]) << t.x << ", " << t.y;
        }
  }
  const auto [lo, hi] = std::minmax_element(lifted.begin(), lifted.end());
  EXPECT_LT(*lo, 0.03) << "share of ridge pixels worn away on the least worn finger";
  EXPECT_GT(*hi, 0.15) << "share of ridge pixels worn away on the most worn finger";
}

// The period of the grown ridges along the normal of the model's orientation, at points spread
// over the finger, against the model's period there.
TEST(MasterPattern, FillsTheFingerAtTheModelsPeriod) {
  for (std::uint32_t f : {0u, 1u, 2u, 3u}) {
    // The pattern as grown: the skin's wear breaks ridges, which would cut the crossings.
    const MasterFingerprint m = makeUnwornMaster(21, f);
    const MasterModels models = drawMasterModels(21, f, m.width, m.height);
    SCOPED_TRACE(std::string(className(m.fingerClass)) + " finger " + std::to_string(f));
    std::size_t inside = 0, grey = 0;
    for (std::size_t p = 0; p < m.ridges.size(); ++p) {
      if (!m.silhouette[p]) {
        ASSERT_EQ(m.ridges[p], 255) << p;
        continue;
      }
      ++inside;
      if (m.ridges[p] > 64 && m.ridges[p] < 192) ++grey;
    }
    // Grown everywhere: few pixels are left between ridge and valley.
    EXPECT_LT(static_cast<double>(grey) / static_cast<double>(inside), 0.25);

    constexpr int kHalfLength = 30;
    constexpr int kStep = 24;
    int measured = 0, agreeing = 0;
    for (int y = kStep; y < m.height; y += kStep)
      for (int x = kStep; x < m.width; x += kStep) {
        bool clear = models.silhouette.contains(x, y);
        for (const SingularPoint& s : m.singularPoints)
          clear = clear && std::hypot(s.x - x, s.y - y) > 3 * kHalfLength;
        if (!clear) continue;
        const double a = models.orientation.angleAt(x, y);
        const double nx = std::sin(a), ny = std::cos(a);  // the normal, image coordinates
        int crossings = 0, length = 0;
        bool previous = false;
        for (int t = -kHalfLength; t <= kHalfLength; ++t) {
          const int px = static_cast<int>(std::lround(x + t * nx));
          const int py = static_cast<int>(std::lround(y + t * ny));
          if (px < 0 || py < 0 || px >= m.width || py >= m.height ||
              !m.silhouette[static_cast<std::size_t>(py) * m.width + px]) {
            length = 0;
            break;
          }
          const bool ridge = m.ridges[static_cast<std::size_t>(py) * m.width + px] < 128;
          if (t > -kHalfLength && ridge != previous) ++crossings;
          previous = ridge;
          ++length;
        }
        if (length == 0 || crossings < 2) continue;
        const double period = 2.0 * (length - 1) / crossings;
        std::vector<float> model = periodMap(models.period, 1, 1, x, y, 1);
        addPeriodDetail(models.periodDetail, model, 1, 1, x, y, 1);
        ++measured;
        if (std::fabs(period - model[0]) < 0.2 * model[0]) ++agreeing;
      }
    ASSERT_GT(measured, 50);
    EXPECT_GT(agreeing, 0.8 * measured) << agreeing << " of " << measured;
  }
}

// Every form of the growth's filter gives the plain loop's bits, on random taps and on the
// extremes the growth produces (saturated values, zero taps past the kernel).
TEST(MasterGrowth, FilterFormsEqualThePlainLoop) {
  constexpr int kStride = 40;
  RandomStream random(3, 1, 4, 1);
  std::vector<float> kernel(kGaborSide * kGaborRowStride), source(kStride * kGaborSide + kGaborRowStride);
  const GaborSum plain = gaborSumAt(KernelLevel::plain);
  for (int trial = 0; trial < 2000; ++trial) {
    for (std::size_t t = 0; t < kernel.size(); ++t)
      kernel[t] = t % kGaborRowStride < kGaborSide ? static_cast<float>(random.uniform(-0.3, 0.3)) : 0.0f;
    for (float& v : source) {
      const std::uint32_t pick = random.below(4);
      v = pick == 0 ? 1.0f : pick == 1 ? -1.0f : static_cast<float>(random.uniform(-1, 1));
    }
    const float want = plain(kernel.data(), source.data(), kStride);
    for (KernelLevel level : kKernelLevels) {
      if (!kernelLevelSupported(level)) continue;
      const float got = gaborSumAt(level)(kernel.data(), source.data(), kStride);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
          << "level " << static_cast<int>(level) << " trial " << trial;
    }
  }
}

// The whole growth at the plain level and at the best one: the same grid.
TEST(MasterGrowth, BestLevelGrowsThePlainLevelsPattern) {
  constexpr int kColumns = 120, kRows = 140;
  const MasterModels m = drawMasterModels(9, 2, 2 * kColumns, 2 * kRows);
  std::vector<std::uint8_t> inside(kColumns * kRows, 1);
  std::vector<float> angles(inside.size());
  for (int j = 0; j < kRows; ++j)
    for (int i = 0; i < kColumns; ++i)
      angles[j * kColumns + i] = static_cast<float>(m.orientation.angleAt(2 * i + 0.5, 2 * j + 0.5));
  const std::vector<float> periods = periodMap(m.period, kColumns, kRows, 0.5, 0.5, 2);
  RandomStream a(9, 2, 0, 6), b(9, 2, 0, 6);
  const RidgeGrid plain = growRidges(a, kColumns, kRows, inside, angles, periods, KernelLevel::plain);
  const RidgeGrid best = growRidges(b, kColumns, kRows, inside, angles, periods, bestKernelLevel());
  ASSERT_EQ(plain.values.size(), best.values.size());
  EXPECT_EQ(std::memcmp(plain.values.data(), best.values.data(), plain.values.size() * sizeof(float)), 0);
}

// The angular distance between two directions modulo 180 degrees.
double lineDifference(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 180.0);
  return std::min(d, 180 - d);
}

TEST(MasterMinutiae, LieOnTheRidgesAlongTheField) {
  for (std::uint32_t f : {0u, 1u, 2u, 3u, 4u}) {
    const MasterFingerprint m = makeMaster(31, f);
    const MasterModels models = drawMasterModels(31, f, m.width, m.height);
    SCOPED_TRACE(std::string(className(m.fingerClass)) + " finger " + std::to_string(f));
    EXPECT_GE(m.minutiae.size(), 25u);
    EXPECT_LE(m.minutiae.size(), 160u);
    int endings = 0, along = 0;
    for (const TrueMinutia& t : m.minutiae) {
      const int x = static_cast<int>(t.x), y = static_cast<int>(t.y);
      ASSERT_TRUE(x >= 0 && y >= 0 && x < m.width && y < m.height);
      ASSERT_TRUE(m.silhouette[static_cast<std::size_t>(y) * m.width + x]);
      EXPECT_LT(m.ridges[static_cast<std::size_t>(y) * m.width + x], 128) << x << ", " << y;
      ASSERT_GE(t.angle, 0);
      ASSERT_LT(t.angle, 360);
      endings += t.kind == TrueMinutia::Kind::ending;
      const double field = models.orientation.angleAt(t.x, t.y) * 180 / kPi;
      if (lineDifference(field, t.angle) < 30) ++along;
    }
    EXPECT_GT(endings, 0);
    EXPECT_LT(endings, static_cast<int>(m.minutiae.size()));
    EXPECT_GT(along, 0.8 * static_cast<double>(m.minutiae.size()));
  }
}

// A hand-drawn pattern with one fork, two endings and a short spur: exactly the three true
// minutiae, with their kinds and directions (along the ridges that leave them).
TEST(MasterMinutiae, FoundOnADrawnPattern) {
  constexpr int kWidth = 200, kHeight = 130, kThick = 4;
  std::vector<std::uint8_t> ridges(kWidth * kHeight, 255), silhouette(kWidth * kHeight, 1);
  const auto fill = [&](int x0, int x1, int y0, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) ridges[y * kWidth + x] = 0;
  };
  fill(0, kWidth, 40, 40 + kThick);    // a ridge across the image
  fill(112, kWidth, 52, 52 + kThick);  // a second one from x = 112 ...
  for (int t = 0; t <= 12; ++t) fill(100 + t, 100 + t + kThick, 40 + t, 40 + t + kThick);  // ... forking off the first
  fill(60, kWidth, 80, 80 + kThick);   // a ridge ending at x = 60, running right
  fill(0, 140, 104, 104 + kThick);     // a ridge ending at x = 140, running left
  fill(70, 70 + kThick, 99, 104);      // a spur on it: no minutia
  const std::vector<TrueMinutia> found = findMinutiae(ridges, silhouette, kWidth, kHeight);
  struct Want {
    TrueMinutia::Kind kind;
    double x, y, angle;
  };
  // The fork's arms run right (0) and down-right (-45): their bisector is 337.5.
  const Want wants[] = {{TrueMinutia::Kind::bifurcation, 101.5, 41.5, 337.5},
                        {TrueMinutia::Kind::ending, 61, 81.5, 0},
                        {TrueMinutia::Kind::ending, 138, 105.5, 180}};
  ASSERT_EQ(found.size(), std::size(wants));
  for (const Want& w : wants) {
    const auto hit = std::find_if(found.begin(), found.end(), [&](const TrueMinutia& t) {
      return std::hypot(t.x - w.x, t.y - w.y) < 5;
    });
    ASSERT_NE(hit, found.end()) << w.x << ", " << w.y;
    EXPECT_EQ(hit->kind, w.kind) << w.x << ", " << w.y;
    double d = std::fabs(hit->angle - w.angle);
    d = std::min(d, 360 - d);
    EXPECT_LT(d, 20) << w.x << ", " << w.y << ": " << hit->angle;
  }
}

}  // namespace
}  // namespace tavro::synth
