// Gradients and the block orientation field.
#include <algorithm>
#include <cmath>

#include "base/memory.h"
#include "enhance/constants.h"
#include "enhance/enhance.h"
#include "enhance/kernels.h"

namespace tavro::enhance {
namespace {

// X and Y of a window of sub-blocks, sub-block rows outer and columns inner; pixels outside the
// gradient rasters contribute nothing.
struct Doubled {
  double x = 0.0;
  double y = 0.0;
};

Doubled accumulateWindow(ImageView<const std::int32_t> gx, ImageView<const std::int32_t> gy,
                         int x0, int y0, int subBlocks) {
  Doubled d;
  for (int sr = 0; sr < subBlocks; ++sr)
    for (int sc = 0; sc < subBlocks; ++sc) {
      std::int32_t sxx = 0, syy = 0, sxy = 0;
      const int left = x0 + sc * kSubBlock, top = y0 + sr * kSubBlock;
      for (int y = std::max(top, 0); y < std::min(top + kSubBlock, gx.height); ++y) {
        const std::int32_t* rx = gx.row(y);
        const std::int32_t* ry = gy.row(y);
        for (int x = std::max(left, 0); x < std::min(left + kSubBlock, gx.width); ++x) {
          sxx += rx[x] * rx[x];
          syy += ry[x] * ry[x];
          sxy += rx[x] * ry[x];
        }
      }
      const double r = 1.0 / (static_cast<double>(sxx) + syy + 1);
      d.x += (sxx - syy) * r;
      d.y += 2 * (sxy * r);
    }
  return d;
}

// The ridge angle A (degrees, 0..180) of a doubled gradient angle phi.
double ridgeAngle(double phi) {
  double a = 90.0 - phi * kDoubledToDegrees;
  if (a < 0) a += 180.0;
  return a;
}

void storeEstimate(const Doubled& d, int bx, int by, ImageView<float> strength,
                   ImageView<std::uint8_t> direction8, ImageView<std::uint8_t> orientation) {
  const double phi = d.x == 0.0 ? kHalfPiRounded : std::atan2(d.y, d.x);
  const double a = ridgeAngle(phi);
  orientation.at(bx, by) = quantiseAngle32(a);
  direction8.at(bx, by) = direction8Code(a);
  strength.at(bx, by) =
      static_cast<float>(std::sqrt(d.x * d.x + d.y * d.y) * static_cast<double>(kInverse49));
}

}  // namespace

std::uint8_t quantiseAngle32(double a) {
  if (!(a >= 0.0 && a <= 180.0)) return kNoCode;  // also not a number
  // The code whose interval [5.625k - 2.8125, 5.625k + 2.8125) holds A; the bounds are exact
  // doubles, and the estimate from the division is checked against them.
  int k = static_cast<int>((a + kHalfCodeStep) / kCodeStep);
  if (a < kCodeStep * k - kHalfCodeStep) --k;
  if (a >= kCodeStep * (k + 1) - kHalfCodeStep) ++k;
  return static_cast<std::uint8_t>(k % kCodes);
}

std::uint8_t direction8Code(double a) {
  if (!(a >= 0.0 && a <= 180.0)) return kNoCode;
  // Eight sectors of 22.5 degrees from -11.25; their codes are not in angular order.
  constexpr std::uint8_t kSectorCodes[9] = {0, 5, 1, 4, 2, 7, 3, 6, 0};
  constexpr double kBounds[8] = {11.25, 33.75, 56.25, 78.75, 101.25, 123.75, 146.25, 168.75};
  int sector = 0;
  while (sector < 8 && a >= kBounds[sector]) ++sector;
  return kSectorCodes[sector];
}

void sobelGradients(ImageView<const std::uint8_t> image, ImageView<std::int32_t> gx,
                    ImageView<std::int32_t> gy) {
  const int w = image.width, h = image.height;
  for (int y = 0; y < h; ++y) {
    std::fill(gx.row(y), gx.row(y) + w, 0);
    std::fill(gy.row(y), gy.row(y) + w, 0);
  }
  if (w <= 2 || h <= 2) return;
  for (int y = 1; y < h - 1; ++y) {
    const std::uint8_t* up = image.row(y - 1);
    const std::uint8_t* mid = image.row(y);
    const std::uint8_t* down = image.row(y + 1);
    std::int32_t* ox = gx.row(y);
    std::int32_t* oy = gy.row(y);
    for (int x = 1; x < w - 1; ++x) {
      ox[x] = up[x + 1] + 2 * mid[x + 1] + down[x + 1] - up[x - 1] - 2 * mid[x - 1] - down[x - 1];
      oy[x] = down[x - 1] + 2 * down[x] + down[x + 1] - up[x - 1] - 2 * up[x] - up[x + 1];
    }
  }
}

void estimateBlockOrientationPlain(ImageView<const std::int32_t> gx,
                                   ImageView<const std::int32_t> gy, int blockSize,
                                   ImageView<float> strength, ImageView<std::uint8_t> direction8,
                                   ImageView<std::uint8_t> orientation) {
  const int nbx = orientation.width, nby = orientation.height;
  for (int by = 1; by < nby - 1; ++by)
    for (int bx = 1; bx < nbx - 1; ++bx)
      storeEstimate(accumulateWindow(gx, gy, bx * blockSize - kEstimateReachBefore,
                                     by * blockSize - kEstimateReachBefore, kEstimateSubBlocks),
                    bx, by, strength, direction8, orientation);
}

void estimateBlockOrientationPortable(ImageView<const std::int32_t> gx,
                                      ImageView<const std::int32_t> gy, int blockSize,
                                      ImageView<float> strength, ImageView<std::uint8_t> direction8,
                                      ImageView<std::uint8_t> orientation) {
  // Every window's sub-blocks lie on one grid of 4 x 4 cells (the windows start 12 pixels, three
  // cells, before a block at a multiple of 8), so each cell's contribution to X and Y is computed
  // once and the windows add the same values in the same order.
  const int nbx = orientation.width, nby = orientation.height;
  if (blockSize % kSubBlock != 0 || kEstimateReachBefore % kSubBlock != 0) {
    estimateBlockOrientationPlain(gx, gy, blockSize, strength, direction8, orientation);
    return;
  }
  const int cellsX = (gx.width + kSubBlock - 1) / kSubBlock;
  const int cellsY = (gx.height + kSubBlock - 1) / kSubBlock;
  HeapBuffer<Doubled> cells = HeapBuffer<Doubled>::allocate(
      static_cast<std::size_t>(cellsX) * static_cast<std::size_t>(cellsY));
  if (!cells) {  // the plain loops need no scratch memory and give the same maps
    estimateBlockOrientationPlain(gx, gy, blockSize, strength, direction8, orientation);
    return;
  }
  for (int cy = 0; cy < cellsY; ++cy)
    for (int cx = 0; cx < cellsX; ++cx)
      cells[static_cast<std::size_t>(cy) * cellsX + cx] =
          accumulateWindow(gx, gy, cx * kSubBlock, cy * kSubBlock, 1);
  const Doubled empty = accumulateWindow(gx, gy, -kSubBlock, -kSubBlock, 1);  // outside: zero sums
  const int cellsPerBlock = blockSize / kSubBlock, reach = kEstimateReachBefore / kSubBlock;
  for (int by = 1; by < nby - 1; ++by)
    for (int bx = 1; bx < nbx - 1; ++bx) {
      Doubled d;
      for (int sr = 0; sr < kEstimateSubBlocks; ++sr) {
        const int cy = by * cellsPerBlock - reach + sr;
        for (int sc = 0; sc < kEstimateSubBlocks; ++sc) {
          const int cx = bx * cellsPerBlock - reach + sc;
          const Doubled& c = cx < 0 || cy < 0 || cx >= cellsX || cy >= cellsY
                                 ? empty
                                 : cells[static_cast<std::size_t>(cy) * cellsX + cx];
          d.x += c.x;
          d.y += c.y;
        }
      }
      storeEstimate(d, bx, by, strength, direction8, orientation);
    }
}

void estimateBlockOrientation(ImageView<const std::int32_t> gx, ImageView<const std::int32_t> gy,
                              int blockSize, ImageView<float> strength,
                              ImageView<std::uint8_t> direction8,
                              ImageView<std::uint8_t> orientation) {
  enhanceKernels().estimateBlockOrientation(gx, gy, blockSize, strength, direction8, orientation);
}

void refineOrientation(ImageView<const std::int32_t> gx, ImageView<const std::int32_t> gy,
                       int blockSize, ImageView<std::uint8_t> orientation,
                       ImageView<float> strength, ImageView<std::uint8_t> reliability,
                       ImageView<const std::uint8_t> singularRegions) {
  const int nbx = orientation.width, nby = orientation.height;
  for (int by = 1; by < nby - 1; ++by)
    for (int bx = 1; bx < nbx - 1; ++bx) {
      if (singularRegions.at(bx, by) != kBackground) continue;
      const Doubled d = accumulateWindow(gx, gy, bx * blockSize - kRefineReachBefore,
                                         by * blockSize - kRefineReachBefore, kRefineSubBlocks);
      const double phi = d.x == 0.0 ? 0.0 : std::atan2(d.y, d.x);
      orientation.at(bx, by) = quantiseAngle32(ridgeAngle(phi));
      strength.at(bx, by) = static_cast<float>(std::sqrt(d.x * d.x + d.y * d.y) * kInverse16);
    }

  // Reliability: the strengths rescaled so that the largest maps to 255; min and max are kept
  // as single-precision values, the rescale is done in double precision.
  float lowest = kReliabilityMinStart, highest = kReliabilityMaxStart;
  for (int y = 0; y < nby; ++y)
    for (int x = 0; x < nbx; ++x) {
      const float s = strength.at(x, y);
      if (s < lowest) lowest = s;
      if (s > highest) highest = s;
    }
  const double range = static_cast<double>(highest) - static_cast<double>(lowest);
  const double scale = range == 0.0 ? kReliabilityTop : kReliabilityTop / range;
  for (int y = 0; y < nby; ++y)
    for (int x = 0; x < nbx; ++x)
      reliability.at(x, y) = static_cast<std::uint8_t>(static_cast<std::int32_t>(
          (static_cast<double>(strength.at(x, y)) - static_cast<double>(lowest)) * scale));
}

}  // namespace tavro::enhance
