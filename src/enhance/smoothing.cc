// Orientation smoothing with doubled-angle unit vectors.
#include <cmath>
#include <cstring>

#include "base/memory.h"
#include "enhance/constants.h"
#include "enhance/enhance.h"

namespace tavro::enhance {
namespace {

constexpr double kRadiansPerCode = 0.09817476875;  // pi / 32 with pi taken as 3.1415926
constexpr int kWide = 2;                           // the 5 x 5 neighbourhood reaches 2 blocks
constexpr std::uint8_t kSingular = 255;

}  // namespace

Status smoothOrientation(ImageView<std::uint8_t> orientation, ImageView<std::uint8_t> second,
                         ImageView<const std::uint8_t> singularRegions) {
  const int nbx = orientation.width, nby = orientation.height;
  const auto nb = static_cast<std::size_t>(nbx) * static_cast<std::size_t>(nby);
  HeapBuffer<double> cosines = HeapBuffer<double>::allocate(nb);
  HeapBuffer<double> sines = HeapBuffer<double>::allocate(nb);
  if (!cosines || !sines) return Status::outOfMemory;
  for (int y = 0; y < nby; ++y)
    for (int x = 0; x < nbx; ++x) {
      const int code = orientation.at(x, y);
      if (code == kNoCode) continue;
      const double angle = code * kRadiansPerCode;
      cosines[static_cast<std::size_t>(y) * nbx + x] = std::cos(2 * angle);
      sines[static_cast<std::size_t>(y) * nbx + x] = std::sin(2 * angle);
    }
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
          if (orientation.at(x + dx, y + dy) == kNoCode) continue;
          const std::size_t k = static_cast<std::size_t>(y + dy) * nbx + (x + dx);
          sc += cosines[k];
          ss += sines[k];
        }
      double a = std::atan2(ss, sc) * kDoubledToDegrees;
      if (a < 0) a += 180.0;
      second.at(x, y) = quantiseAngle32(a);
    }
  for (int y = 0; y < nby; ++y) std::memcpy(orientation.row(y), second.row(y), static_cast<std::size_t>(nbx));
  return Status::ok;
}

}  // namespace tavro::enhance
