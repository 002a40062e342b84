#include "synth/det_math.h"

#include <array>
#include <cmath>
#include <limits>

// Every function below uses only +, -, *, / and sqrt of IEEE doubles (each exactly rounded),
// plus the exact helpers floor, frexp, ldexp, fmod and copysign, so its result is a function of
// its argument alone. Range reductions use constants split into a head with trailing zero bits,
// so that the products with the reduction multiple are exact, and a tail.
namespace tavro::synth::det {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// pi / 2 in three pieces; the first two have 33 significant bits, so k * piece is exact for
// |k| < 2^20.
constexpr double kHalfPi1 = 1.5707963267341256;
constexpr double kHalfPi2 = 6.077100506303966e-11;
constexpr double kHalfPi3 = 2.0222662487959506e-21;
constexpr double kTwoOverPi = 0.6366197723675814;
// The largest |x| reduced by multiples of pi / 2 directly (k stays below 2^19).
constexpr double kMaxDirectReduction = 8.0e5;
// Larger arguments are first brought into [0, 2 pi) by the exact remainder of the double 2 pi:
// still deterministic, though no longer accurate to the last bits of the true sine.
constexpr double kTwoPi = 6.283185307179586;

constexpr double kHalfPiHi = 1.5707963267948966;
constexpr double kHalfPiLo = 6.123233995736766e-17;
constexpr double kPiHi = 3.141592653589793;
constexpr double kPiLo = 1.2246467991473532e-16;

// ln 2 with a 42-bit head, so k * kLn2Hi is exact for every exponent k of a double.
constexpr double kLn2Hi = 0.6931471805598903;
constexpr double kLn2Lo = 5.497923018708371e-14;
constexpr double kInvLn2 = 1.4426950408889634;
constexpr double kSqrtHalf = 0.7071067811865476;
// exp overflows above this and is below the smallest subnormal under kExpUnderflow.
constexpr double kExpOverflow = 709.782712893384;
constexpr double kExpUnderflow = -745.1332191019412;

// Taylor coefficients 1 / n!, computed at compile time by exactly rounded divisions.
constexpr int kFactorialTerms = 20;
constexpr std::array<double, kFactorialTerms> kInverseFactorial = [] {
  std::array<double, kFactorialTerms> c{};
  c[0] = 1.0;
  for (int n = 1; n < kFactorialTerms; ++n) c[n] = c[n - 1] / n;
  return c;
}();
static_assert(kInverseFactorial[1] == 1.0 && kInverseFactorial[2] == 0.5);

// exp(r) for |r| <= ln 2 / 2 by its Taylor polynomial of degree 13 (remainder below 1e-17).
constexpr int kExpDegree = 13;
double expKernel(double r) {
  double p = kInverseFactorial[kExpDegree];
  for (int n = kExpDegree - 1; n >= 0; --n) p = p * r + kInverseFactorial[n];
  return p;
}

// sin(r) and cos(r) for |r| <= pi / 4: Taylor polynomials through r^17 and r^18.
constexpr int kSinDegree = 17;
constexpr int kCosDegree = 18;
// The Taylor coefficient of r^n in sin (odd n) or cos (even n): +-1/n!.
constexpr double trigCoefficient(int n) {
  return ((n / 2) % 2 == 0) ? kInverseFactorial[n] : -kInverseFactorial[n];
}
double sinKernel(double r) {
  const double r2 = r * r;
  double p = trigCoefficient(kSinDegree);
  for (int n = kSinDegree - 2; n >= 3; n -= 2) p = p * r2 + trigCoefficient(n);
  return r + r * (r2 * p);
}
double cosKernel(double r) {
  const double r2 = r * r;
  double p = trigCoefficient(kCosDegree);
  for (int n = kCosDegree - 2; n >= 2; n -= 2) p = p * r2 + trigCoefficient(n);
  return 1.0 + r2 * p;
}

// Nearest integer, halves away from zero, by floor (exact for |v| < 2^52).
double roundHalfAway(double v) { return v < 0 ? -std::floor(0.5 - v) : std::floor(v + 0.5); }

// x - k pi / 2 in [-pi/4, pi/4] (about), and k mod 4.
double reduceHalfPi(double x, int& quadrant) {
  if (std::fabs(x) > kMaxDirectReduction) x = std::fmod(x, kTwoPi);
  const double k = roundHalfAway(x * kTwoOverPi);
  const double r = ((x - k * kHalfPi1) - k * kHalfPi2) - k * kHalfPi3;
  const long long kk = static_cast<long long>(k);
  quadrant = static_cast<int>(((kk % 4) + 4) % 4);
  return r;
}

// atan(k / 8) for k = 0..8 as head and tail.
struct HeadTail {
  double hi;
  double lo;
};
constexpr int kAtanSteps = 8;
constexpr std::array<HeadTail, kAtanSteps + 1> kAtanOfEighths = {{
    {0.0, 0.0},
    {0.12435499454676144, -3.1253241424539383e-18},
    {0.24497866312686414, 1.0698755618734451e-17},
    {0.35877067027057225, -2.4623815582638635e-17},
    {0.4636476090008061, 2.2698777452961687e-17},
    {0.5585993153435624, -5.4556305485916264e-18},
    {0.6435011087932844, 1.5834785051444286e-17},
    {0.7188299996216245, -2.1478388444456983e-17},
    {0.7853981633974483, 3.061616997868383e-17},
}};

// atan(t) for 0 <= t <= 1: t = c + (t - c), c = k / 8 the nearest eighth, and
// atan t = atan c + atan((t - c) / (1 + t c)) with |u| <= 1/16, its series through u^15.
constexpr int kAtanSeriesDegree = 15;
double atanUnit(double t) {
  const double k = std::floor(t * kAtanSteps + 0.5);
  const double c = k / kAtanSteps;
  const double u = (t - c) / (1.0 + t * c);
  const double u2 = u * u;
  double p = 0;
  for (int n = kAtanSeriesDegree; n >= 3; n -= 2) {
    const double term = (n % 4 == 1 ? 1.0 : -1.0) / n;
    p = (p + term) * u2;
  }
  const HeadTail& a = kAtanOfEighths[static_cast<std::size_t>(k)];
  return a.hi + (a.lo + (u + u * p));
}

// log(m) for sqrt(1/2) <= m < sqrt(2): with s = (m - 1) / (m + 1), log m = 2 atanh s =
// 2 (s + s^3/3 + s^5/5 + ...), |s| <= 0.172, through s^25.
constexpr int kLogSeriesDegree = 25;
double logKernel(double m) {
  const double f = m - 1.0;  // exact for m in this range
  const double s = f / (2.0 + f);
  const double s2 = s * s;
  double p = 0;
  for (int n = kLogSeriesDegree; n >= 3; n -= 2) p = (p + 1.0 / n) * s2;
  return 2.0 * s + 2.0 * s * p;
}

}  // namespace

double exp(double x) {
  if (std::isnan(x)) return x;
  if (x > kExpOverflow) return kInf;
  if (x < kExpUnderflow) return 0.0;
  const double k = roundHalfAway(x * kInvLn2);
  const double r = (x - k * kLn2Hi) - k * kLn2Lo;
  return std::ldexp(expKernel(r), static_cast<int>(k));
}

double log(double x) {
  if (std::isnan(x) || x < 0) return kNaN;
  if (x == 0) return -kInf;
  if (std::isinf(x)) return x;
  int e = 0;
  double m = std::frexp(x, &e);  // x = m 2^e, 0.5 <= m < 1, exact (subnormals too)
  if (m < kSqrtHalf) {
    m *= 2;
    --e;
  }
  const double l = logKernel(m);
  return e * kLn2Hi + (e * kLn2Lo + l);
}

double sin(double x) {
  if (!std::isfinite(x)) return kNaN;
  if (x == 0) return x;  // keeps the sign of zero
  int quadrant = 0;
  const double r = reduceHalfPi(x, quadrant);
  switch (quadrant) {
    case 0: return sinKernel(r);
    case 1: return cosKernel(r);
    case 2: return -sinKernel(r);
    default: return -cosKernel(r);
  }
}

double cos(double x) {
  if (!std::isfinite(x)) return kNaN;
  int quadrant = 0;
  const double r = reduceHalfPi(x, quadrant);
  switch (quadrant) {
    case 0: return cosKernel(r);
    case 1: return -sinKernel(r);
    case 2: return -cosKernel(r);
    default: return sinKernel(r);
  }
}

double atan2(double y, double x) {
  if (std::isnan(x) || std::isnan(y)) return kNaN;
  const double ax = std::fabs(x);
  const double ay = std::fabs(y);
  double angle = 0;  // in [0, pi], of (|y|, x)
  if (ay == 0) {
    angle = std::signbit(x) ? kPiHi : 0.0;
  } else if (ax == 0) {
    angle = kHalfPiHi;
  } else if (std::isinf(ax) && std::isinf(ay)) {
    angle = kHalfPiHi / 2;
    if (x < 0) angle = 3 * angle;  // 3 pi / 4, exact in double as 3 * (pi / 4) rounded once
  } else if (std::isinf(ay)) {
    angle = kHalfPiHi;
  } else if (std::isinf(ax)) {
    angle = x < 0 ? kPiHi : 0.0;
  } else {
    // The smaller over the larger, one rounding, in [0, 1].
    if (ay <= ax) {
      angle = atanUnit(ay / ax);
    } else {
      angle = (kHalfPiHi - atanUnit(ax / ay)) + kHalfPiLo;
    }
    if (x < 0) angle = (kPiHi - angle) + kPiLo;
  }
  return std::copysign(angle, y);
}

double pow(double x, double y) {
  if (y == 0 || x == 1) return 1.0;
  if (std::isnan(x) || std::isnan(y) || x < 0) return kNaN;
  if (x == 0) return y > 0 ? 0.0 : kInf;
  return exp(y * log(x));
}

}  // namespace tavro::synth::det
