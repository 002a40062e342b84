// Orientation smoothing with doubled-angle unit vectors.
#include <array>
#include <cmath>
#include <cstring>

#include "enhance/constants.h"
#include "enhance/enhance.h"

namespace tavro::enhance {
namespace {

constexpr double kRadiansPerCode = 0.09817476875;  // pi / 32 with pi taken as 3.1415926
constexpr int kWide = 2;                           // the 5 x 5 neighbourhood reaches 2 blocks
constexpr std::uint8_t kSingular = 255;

// The doubled-angle vector of a block depends on its code alone: the cosine and sine of every
// code that is not 255 (orientation codes are 0..31; the others are kept so that any map reads
// a value), computed once, the same values a computation per block gives.
struct DoubledAngleTable {
  std::array<double, kNoCode> cosines{}, sines{};
};

const DoubledAngleTable& doubledAngleTable() {
  static const DoubledAngleTable table = [] {
    DoubledAngleTable t;
    for (int code = 0; code < kNoCode; ++code) {
      const double angle = code * kRadiansPerCode;
      t.cosines[static_cast<std::size_t>(code)] = std::cos(2 * angle);
      t.sines[static_cast<std::size_t>(code)] = std::sin(2 * angle);
    }
    return t;
  }();
  return table;
}

}  // namespace

Status smoothOrientation(ImageView<std::uint8_t> orientation, ImageView<std::uint8_t> second,
                         ImageView<const std::uint8_t> singularRegions) {
  const int nbx = orientation.width, nby = orientation.height;
  const DoubledAngleTable& table = doubledAngleTable();
  const auto& cosines = table.cosines;
  const auto& sines = table.sines;
  for (int y = 0; y < nby; ++y) std::memcpy(second.row(y), orientation.row(y), static_cast<std::size_t>(nbx));

  for (int y = 1; y < nby - 1; ++y)
    for (int x = 1; x < nbx - 1; ++x) {
      if (orientation.at(x, y) == kNoCode) continue;
      // 3 x 3 in singular regions; else 5 x 5 without the row or column that would leave the
      // map at rows 1 and nby - 2 and columns 1 and nbx - 2.
      const int reach = singularRegions.at(x, y) == kSingular ? 1 : kWide;
      const int top = reach == kWide && y == 1 ? -1 : -reach;
      const int bottom = reach == kWide && y == nby - 2 ? 1 : reach;
      const int left = reach == kWide && x == 1 ? -1 : -reach;
      const int right = reach == kWide && x == nbx - 2 ? 1 : reach;
      double sc = 0, ss = 0;
      for (int dy = top; dy <= bottom; ++dy)
        for (int dx = left; dx <= right; ++dx) {
          const int code = orientation.at(x + dx, y + dy);
          if (code == kNoCode) continue;
          sc += cosines[static_cast<std::size_t>(code)];
          ss += sines[static_cast<std::size_t>(code)];
        }
      double a = std::atan2(ss, sc) * kDoubledToDegrees;
      if (a < 0) a += 180.0;
      second.at(x, y) = quantiseAngle32(a);
    }
  for (int y = 0; y < nby; ++y) std::memcpy(orientation.row(y), second.row(y), static_cast<std::size_t>(nbx));
  return Status::ok;
}

}  // namespace tavro::enhance
