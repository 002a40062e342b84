// The generator's transcendental functions: close to the C library's over their working ranges,
// the C library's answers at the special values, and fixed bits, which every platform must give.
#include "synth/det_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "synth/random.h"

namespace tavro::synth {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Distance in units in the last place between two finite doubles of any sign.
double ulpDistance(double a, double b) {
  // Maps a double to an integer that grows with its value, so that neighbouring doubles have
  // neighbouring keys. Positive bit patterns already do this; negative ones grow with the
  // magnitude and are turned round. Both zeros get key 0, and the smallest positive and negative
  // subnormals, keys 1 and -1, are 2 apart.
  const auto key = [](double d) {
    const auto i = std::bit_cast<std::int64_t>(d);
    return i < 0 ? std::numeric_limits<std::int64_t>::min() - i : i;
  };
  return std::fabs(static_cast<double>(key(a) - key(b)));
}

// Each test also passes three fixed numbers of its own, so nothing in the drawing depends on the
// clock or the run.
constexpr std::uint32_t kTestPurpose = 77;
constexpr int kSamples = 50000;
// Near 1 a unit is 2^-52, so three of them allow an error of about 6.7e-16.
constexpr double kMaxUlps = 3;

// std::function holds both the plain det functions and the lambdas. The references are lambdas
// because the std functions are overloaded and their bare names would be ambiguous.
struct Range {
  const char* name;
  std::function<double(double)> ours;
  std::function<double(double)> reference;
  double lo, hi;
};

TEST(DetMath, WithinAFewUlpsOfTheCLibrary) {
  // From -4 to 4 the point goes round more than a full turn, so every quadrant is met: t = 2 gives
  // y = 2.73 and x = -2.91, the second one.
  const auto atan2Ours = [](double t) { return det::atan2(3 * std::sin(t), 7 * std::cos(t)); };
  const auto atan2Ref = [](double t) { return std::atan2(3 * std::sin(t), 7 * std::cos(t)); };
  // The factor 1000 makes y/x large nearly everywhere (about 546 at t = 0.5), which puts the
  // angles close to a quarter turn.
  const auto atan2Steep = [](double t) { return det::atan2(1e3 * std::sin(t), std::cos(t)); };
  const auto atan2SteepRef = [](double t) { return std::atan2(1e3 * std::sin(t), std::cos(t)); };
  // log over the whole exponent range: x = e^t.
  const auto logWide = [](double t) { return det::log(std::exp(t)); };
  // Both sides take the same std::exp(t), so its rounding cannot count as an error of log. Drawing
  // x itself evenly would leave almost all samples at the largest exponents.
  const auto logWideRef = [](double t) { return std::log(std::exp(t)); };
  // The limits of exp keep its results normal: e^709 is about 8.2e307, below the largest double,
  // and e^-708 about 3.3e-308, above the smallest normal one. Overflow and subnormals are left to
  // SpecialValues.
  const Range ranges[] = {
      {"sin", det::sin, [](double x) { return std::sin(x); }, -10, 10},
      {"sin, large", det::sin, [](double x) { return std::sin(x); }, -7e5, 7e5},
      {"cos", det::cos, [](double x) { return std::cos(x); }, -10, 10},
      {"cos, large", det::cos, [](double x) { return std::cos(x); }, -7e5, 7e5},
      {"exp, small", det::exp, [](double x) { return std::exp(x); }, -1, 1},
      {"exp", det::exp, [](double x) { return std::exp(x); }, -708, 709},
      {"log, near 1", det::log, [](double x) { return std::log(x); }, 0.5, 2},
      {"log", logWide, logWideRef, -700, 700},
      {"atan2, all quadrants", atan2Ours, atan2Ref, -4, 4},
      {"atan2, steep", atan2Steep, atan2SteepRef, -4, 4},
  };
  // One stream serves all rows in turn, so adding, removing or moving a row changes the samples of
  // those after it.
  RandomStream random(1, 2, 3, kTestPurpose);
  for (const Range& r : ranges) {
    // Only the worst sample is kept, so a bad range gives one failure that names the argument to
    // look at.
    double worst = 0, worstAt = 0;
    for (int i = 0; i < kSamples; ++i) {
      const double x = random.uniform(r.lo, r.hi);
      const double d = ulpDistance(r.ours(x), r.reference(x));
      if (d > worst) {
        worst = d;
        worstAt = x;
      }
    }
    EXPECT_LE(worst, kMaxUlps) << r.name << " at " << worstAt;
  }
}

// pow is exp(y log x): the error of y log x grows with its size, so the bound does too.
TEST(DetMath, PowWithinABoundGrowingWithYLogX) {
  RandomStream random(4, 5, 6, kTestPurpose);
  for (int i = 0; i < kSamples; ++i) {
    const double x = det::exp(random.uniform(-20, 20));
    const double y = random.uniform(-8, 8);
    // An error in the exponent becomes a relative error of the result. For x = 10 and y = 3, z is
    // about 6.9 and the bound 16.8 units; at the extremes, z = 160 allows 323.
    const double z = std::fabs(y * std::log(x));
    EXPECT_LE(ulpDistance(det::pow(x, y), std::pow(x, y)), kMaxUlps + 2 * z) << x << "^" << y;
  }
}

TEST(DetMath, SpecialValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double pi = 3.141592653589793;
  struct Case {
    const char* name;
    double got, want;
  };
  // The exp rows lie on both sides of its limits: 710 overflows, -740 still gives a subnormal, and
  // -746 is below half the smallest subnormal and gives 0.
  const Case cases[] = {
      {"exp(0)", det::exp(0), 1},
      {"exp(-inf)", det::exp(-kInf), 0},
      {"exp(inf)", det::exp(kInf), kInf},
      {"exp(710)", det::exp(710), kInf},
      {"exp(-746)", det::exp(-746), 0},
      {"exp(-740) subnormal", det::exp(-740), std::exp(-740.0)},
      {"log(1)", det::log(1), 0},
      {"log(0)", det::log(0), -kInf},
      {"log(inf)", det::log(kInf), kInf},
      {"log(smallest subnormal)", det::log(std::numeric_limits<double>::denorm_min()),
       std::log(std::numeric_limits<double>::denorm_min())},
      {"log(largest)", det::log(std::numeric_limits<double>::max()),
       std::log(std::numeric_limits<double>::max())},
      {"sin(0)", det::sin(0), 0},
      {"cos(0)", det::cos(0), 1},
      {"atan2(0, 1)", det::atan2(0, 1), 0},
      {"atan2(0, -1)", det::atan2(0, -1), pi},
      {"atan2(-0, -1)", det::atan2(-0.0, -1), -pi},
      {"atan2(0, -0)", det::atan2(0, -0.0), pi},
      {"atan2(1, 0)", det::atan2(1, 0), pi / 2},
      {"atan2(-1, 0)", det::atan2(-1, 0), -pi / 2},
      {"atan2(1, 1)", det::atan2(1, 1), pi / 4},
      {"atan2(-1, -1)", det::atan2(-1, -1), -3 * pi / 4},
      {"atan2(inf, inf)", det::atan2(kInf, kInf), pi / 4},
      {"atan2(inf, -inf)", det::atan2(kInf, -kInf), 3 * pi / 4},
      {"atan2(1, inf)", det::atan2(1, kInf), 0},
      {"atan2(1, -inf)", det::atan2(1, -kInf), pi},
      {"atan2(-inf, 5)", det::atan2(-kInf, 5), -pi / 2},
      {"atan2(1e-300, 1e300)", det::atan2(1e-300, 1e300), 0},
      {"pow(x, 0)", det::pow(3, 0), 1},
      {"pow(1, y)", det::pow(1, 1e300), 1},
      {"pow(0, 2)", det::pow(0, 2), 0},
      {"pow(0, -1)", det::pow(0, -1), kInf},
      {"pow(2, 10)", det::pow(2, 10), 1024},
      {"pow(inf, 2)", det::pow(kInf, 2), kInf},
      {"pow(inf, -2)", det::pow(kInf, -2), 0},
  };
  // The comparison is exact, but it takes 0 and -0 as equal and NaN as unequal to itself. The sign
  // of zero and the NaN results therefore have checks of their own below.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_TRUE(std::signbit(det::sin(-0.0)));
  EXPECT_TRUE(std::signbit(det::atan2(-0.0, 1)));
  // pow(-2, 2) has to be NaN, although std::pow gives 4: pow goes through the logarithm of x,
  // which a negative number does not have.
  for (double v : {det::sin(kInf), det::cos(-kInf), det::sin(nan), det::exp(nan), det::log(-1),
                   det::log(nan), det::atan2(nan, 1), det::atan2(1, nan), det::pow(-2, 2),
                   det::pow(nan, 2), det::pow(2, nan)})
    EXPECT_TRUE(std::isnan(v));
}

// Odd functions stay exactly odd, so mirrored geometry gives mirrored pixels.
TEST(DetMath, SymmetriesHoldExactly) {
  RandomStream random(7, 8, 9, kTestPurpose);
  for (int i = 0; i < kSamples; ++i) {
    const double x = random.uniform(-100, 100);
    const double y = random.uniform(-100, 100);
    // These compare exactly, with no tolerance, and stop at the first failure instead of reporting
    // thousands.
    ASSERT_EQ(det::sin(-x), -det::sin(x)) << x;
    ASSERT_EQ(det::cos(-x), det::cos(x)) << x;
    ASSERT_EQ(det::atan2(-y, x), -det::atan2(y, x)) << y << ", " << x;
  }
}

// The bits every platform gives: a change here changes every generated image.
TEST(DetMath, FixedBits) {
  struct Case {
    const char* name;
    double got;
    std::uint64_t bits;
  };
  // The row for exp(-740) pins a subnormal: 0x55 is 85 steps of 2^-1074, about 4.2e-322. It would
  // fail where subnormals are flushed to zero.
  const Case cases[] = {
      {"sin(0.5)", det::sin(0.5), 0x3fdeaee8744b05f0ull},
      {"sin(-2.25)", det::sin(-2.25), 0xbfe8e5f9c2d0e3aaull},
      {"sin(100)", det::sin(100), 0xbfe03425b78c4db8ull},
      {"sin(1e6)", det::sin(1e6), 0xbfd6664b255eced1ull},
      {"cos(1)", det::cos(1), 0x3fe14a280fb5068cull},
      {"cos(3)", det::cos(3), 0xbfefae04be85e5d2ull},
      {"cos(-1e7)", det::cos(-1e7), 0xbfed085be7bf7ca3ull},
      {"exp(0.5)", det::exp(0.5), 0x3ffa61298e1e069cull},
      {"exp(1)", det::exp(1), 0x4005bf0a8b14576aull},
      {"exp(-2.25)", det::exp(-2.25), 0x3fbafb718e8457f8ull},
      {"exp(100)", det::exp(100), 0x48f3494a9b171bf5ull},
      {"exp(-740)", det::exp(-740), 0x0000000000000055ull},
      {"log(0.5)", det::log(0.5), 0xbfe62e42fefa39efull},
      {"log(2.25)", det::log(2.25), 0x3fe9f323ecbf984cull},
      {"log(100)", det::log(100), 0x40126bb1bbb55516ull},
      {"atan2(0.5, 1.5)", det::atan2(0.5, 1.5), 0x3fd4978fa3269ee1ull},
      {"atan2(-2.25, 1.5)", det::atan2(-2.25, 1.5), 0xbfef730bd281f69cull},
      {"atan2(100, 1.5)", det::atan2(100, 1.5), 0x3ff8e48bde601cc5ull},
      {"pow(0.5, 1.7)", det::pow(0.5, 1.7), 0x3fd3b2c47bff8329ull},
      {"pow(2.25, 1.7)", det::pow(2.25, 1.7), 0x400fc10ee66fe365ull},
      {"pow(100, 1.7)", det::pow(100, 1.7), 0x40a39fc5da59cf97ull},
  };
  // Comparing bits catches a change of a single unit, which the tolerance of the tests above would
  // let through.
  for (const Case& c : cases)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(c.got), c.bits) << c.name << " = " << c.got;
}

}  // namespace
}  // namespace tavro::synth
