// Bilinear sampling tables of oriented windows, shared by the period estimation, the directional
// filters and the binarisation.
#include <cmath>
#include <cstdint>

#include "ridges/ridges.h"

namespace tavro::ridges {
namespace {

constexpr double kDegreesPerCode = 5.625;
constexpr double kPi = 3.14159265358979323846;
constexpr std::int64_t kDecimals = 10000;  // positions in counts of 0.0001

// A value rounded to four decimals, half away from zero, as a count of 0.0001.
std::int64_t round4(double v) { return static_cast<std::int64_t>(std::llround(v * kDecimals)); }

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return q * b > a ? q - 1 : q;
}

// (a x b) / 100 rounded, an exact half up: a product of two four-decimal factors (in units of
// 1e-8) in millionths.
std::int32_t millionths(std::int64_t a, std::int64_t b) {
  const std::int64_t p = a * b;
  return static_cast<std::int32_t>((p + 50) / 100);
}

}  // namespace

SamplingEntry samplingEntry(int code, double u, double v) {
  const double theta = code * kDegreesPerCode * kPi / 180.0;
  const double c = std::cos(theta), s = std::sin(theta);
  const std::int64_t x = round4(v * c) + round4(u * s);
  const std::int64_t y = round4(u * c) - round4(v * s);
  const std::int64_t x0 = floorDiv(x, kDecimals), y0 = floorDiv(y, kDecimals);
  const std::int64_t fx = x - x0 * kDecimals, fy = y - y0 * kDecimals;  // exact, 0 .. 9999
  SamplingEntry e;
  e.x0 = static_cast<std::int32_t>(x0);
  e.y0 = static_cast<std::int32_t>(y0);
  e.x1 = static_cast<std::int32_t>(fx == 0 ? x0 : x0 + 1);
  e.y1 = static_cast<std::int32_t>(fy == 0 ? y0 : y0 + 1);
  e.w00 = millionths(kDecimals - fx, kDecimals - fy);
  e.w10 = millionths(fx, kDecimals - fy);
  e.w01 = millionths(kDecimals - fx, fy);
  e.w11 = millionths(fx, fy);
  return e;
}

namespace {

// Taps u = -(Taps / 2) .. Taps / 2 across (u sin, u cos) or along (u cos, -u sin) the ridges.
template <int Taps>
TapTable<Taps> makeTapTable(bool across) {
  TapTable<Taps> t{};
  for (int code = 0; code < kOrientationCodes; ++code)
    for (int k = 0; k < Taps; ++k) {
      const double u = k - Taps / 2;
      t[static_cast<std::size_t>(code)][static_cast<std::size_t>(k)] =
          across ? samplingEntry(code, u, 0) : samplingEntry(code, 0, u);
    }
  return t;
}

}  // namespace

const TapTable<kFilterTaps>& acrossRidgeTable() {
  static const auto table = makeTapTable<kFilterTaps>(true);
  return table;
}

const TapTable<kFilterTaps>& alongRidgeTable() {
  static const auto table = makeTapTable<kFilterTaps>(false);
  return table;
}

const TapTable<kBinAlongTaps>& binariseAlongTable() {
  static const auto table = makeTapTable<kBinAlongTaps>(false);
  return table;
}

const TapTable<kBinAcrossTaps>& binariseAcrossTable() {
  static const auto table = makeTapTable<kBinAcrossTaps>(true);
  return table;
}

const PeriodTable& periodSamplingTable() {
  static const PeriodTable table = [] {
    PeriodTable t{};
    for (int code = 0; code < kOrientationCodes; ++code)
      for (int across = 0; across < kSignatureLength; ++across)
        for (int along = 0; along < kSignatureDepth; ++along)
          t[static_cast<std::size_t>(code)][static_cast<std::size_t>(across * kSignatureDepth + along)] =
              samplingEntry(code, across - kSignatureLength / 2, along - kSignatureDepth / 2);
    return t;
  }();
  return table;
}

}  // namespace tavro::ridges
