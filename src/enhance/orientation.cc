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

// A cell's part of a window's X and Y, from its gradient sums; as accumulateWindow adds it.
Doubled cellPart(std::int32_t sxx, std::int32_t syy, std::int32_t sxy) {
  const double r = 1.0 / (static_cast<double>(sxx) + syy + 1);
  return {(sxx - syy) * r, 2 * (sxy * r)};
}

// Whether index k of a side of n pixels is one of the margin edges whose gradient is cleared.
bool marginEdge(int k, int n) {
  for (int e : kMarginEdgesBefore)
    if (k == e) return true;
  for (int e : kMarginEdgesAfter)
    if (k == n - e) return true;
  return false;
}

void storeCell(const GradientCells& cells, int cx, int cy, std::int32_t sxx, std::int32_t syy,
               std::int32_t sxy) {
  const Doubled d = cellPart(sxx, syy, sxy);
  cells.x.at(cx, cy) = d.x;
  cells.y.at(cx, cy) = d.y;
}

// The gradient sums of one cell from the image, each gradient as sobelGradients and
// clearMarginEdges leave it: 0 on the image's outer rows and columns, Gx 0 in the margin-edge
// columns and Gy 0 in the margin-edge rows.
void sumCell(ImageView<const std::uint8_t> image, int cx, int cy, std::int32_t& sxx,
             std::int32_t& syy, std::int32_t& sxy) {
  const int w = image.width, h = image.height;
  sxx = syy = sxy = 0;
  if (w <= 2 || h <= 2) return;
  const int x0 = std::max(cx * kSubBlock, 1), x1 = std::min(cx * kSubBlock + kSubBlock, w - 1);
  const int y0 = std::max(cy * kSubBlock, 1), y1 = std::min(cy * kSubBlock + kSubBlock, h - 1);
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* up = image.row(y - 1);
    const std::uint8_t* mid = image.row(y);
    const std::uint8_t* down = image.row(y + 1);
    const bool gyCleared = marginEdge(y, h);
    for (int x = x0; x < x1; ++x) {
      const std::int32_t gx = marginEdge(x, w) ? 0
                              : up[x + 1] + 2 * mid[x + 1] + down[x + 1] - up[x - 1] -
                                    2 * mid[x - 1] - down[x - 1];
      const std::int32_t gy = gyCleared ? 0
                              : down[x - 1] + 2 * down[x] + down[x + 1] - up[x - 1] - 2 * up[x] -
                                    up[x + 1];
      sxx += gx * gx;
      syy += gy * gy;
      sxy += gx * gy;
    }
  }
}

// The cell at (cx, cy), or an empty one (zero sums) outside the grid.
Doubled cellAt(const GradientCells& cells, int cx, int cy) {
  if (cx < 0 || cy < 0 || cx >= cells.x.width || cy >= cells.x.height) return cellPart(0, 0, 0);
  return {cells.x.at(cx, cy), cells.y.at(cx, cy)};
}

// X and Y of a window of n x n cells from cell (cx0, cy0), rows outer and columns inner.
Doubled sumCells(const GradientCells& cells, int cx0, int cy0, int n) {
  Doubled d;
  for (int sr = 0; sr < n; ++sr)
    for (int sc = 0; sc < n; ++sc) {
      const Doubled c = cellAt(cells, cx0 + sc, cy0 + sr);
      d.x += c.x;
      d.y += c.y;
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
                                   ImageView<const std::int32_t> gy,
                                   ImageView<float> strength, ImageView<std::uint8_t> direction8,
                                   ImageView<std::uint8_t> orientation) {
  const int nbx = orientation.width, nby = orientation.height;
  for (int by = 1; by < nby - 1; ++by)
    for (int bx = 1; bx < nbx - 1; ++bx)
      storeEstimate(accumulateWindow(gx, gy, bx * kBlockSize - kEstimateReachBefore,
                                     by * kBlockSize - kEstimateReachBefore, kEstimateSubBlocks),
                    bx, by, strength, direction8, orientation);
}

void estimateBlockOrientationPortable(ImageView<const std::int32_t> gx,
                                      ImageView<const std::int32_t> gy,
                                      ImageView<float> strength, ImageView<std::uint8_t> direction8,
                                      ImageView<std::uint8_t> orientation) {
  // Each 4 x 4 cell's part is computed once and the windows add the same values in the same
  // order (the windows start 12 pixels, three cells, before a block at a multiple of 8).
  if (kBlockSize % kSubBlock != 0 || kEstimateReachBefore % kSubBlock != 0) {
    estimateBlockOrientationPlain(gx, gy, strength, direction8, orientation);
    return;
  }
  const GradientCellGrid grid = GradientCellGrid::of(gx.width, gx.height);
  const auto n = static_cast<std::size_t>(grid.columns) * static_cast<std::size_t>(grid.rows);
  HeapBuffer<double> xs = HeapBuffer<double>::allocate(n);
  HeapBuffer<double> ys = HeapBuffer<double>::allocate(n);
  if (!xs || !ys) {  // the plain loops need no scratch memory and give the same maps
    estimateBlockOrientationPlain(gx, gy, strength, direction8, orientation);
    return;
  }
  const GradientCells cells{{xs.data(), grid.columns, grid.rows}, {ys.data(), grid.columns, grid.rows}};
  for (int cy = 0; cy < grid.rows; ++cy)
    for (int cx = 0; cx < grid.columns; ++cx) {
      const Doubled d = accumulateWindow(gx, gy, cx * kSubBlock, cy * kSubBlock, 1);
      cells.x.at(cx, cy) = d.x;
      cells.y.at(cx, cy) = d.y;
    }
  estimateBlockOrientation(cells, strength, direction8, orientation);
}

GradientCellGrid GradientCellGrid::of(int width, int height) {
  return {(width + kSubBlock - 1) / kSubBlock, (height + kSubBlock - 1) / kSubBlock};
}

void estimateBlockOrientation(const GradientCells& cells, ImageView<float> strength,
                              ImageView<std::uint8_t> direction8,
                              ImageView<std::uint8_t> orientation) {
  static_assert(kBlockSize % kSubBlock == 0 && kEstimateReachBefore % kSubBlock == 0,
                "the estimate's windows lie on the cell grid");
  const int nbx = orientation.width, nby = orientation.height;
  constexpr int cellsPerBlock = kBlockSize / kSubBlock, reach = kEstimateReachBefore / kSubBlock;
  if (nbx <= 2 || nby <= 2) return;
  // A row of blocks at a time: each block's X and Y still add its window's cells one after the
  // other in the window's order, but the blocks of the row are independent, so their sums run
  // side by side instead of each waiting for its previous addition. A cell outside the grid adds
  // exactly 0 (a sum that starts at +0 never becomes -0), so it is left out.
  const auto interior = static_cast<std::size_t>(nbx - 2);
  HeapBuffer<Doubled> sums = HeapBuffer<Doubled>::allocate(interior);
  if (!sums) {  // one block at a time needs no scratch and gives the same maps
    for (int by = 1; by < nby - 1; ++by)
      for (int bx = 1; bx < nbx - 1; ++bx)
        storeEstimate(sumCells(cells, bx * cellsPerBlock - reach, by * cellsPerBlock - reach,
                               kEstimateSubBlocks),
                      bx, by, strength, direction8, orientation);
    return;
  }
  Doubled* d = sums.data();
  for (int by = 1; by < nby - 1; ++by) {
    std::fill(d, d + interior, Doubled{});
    for (int sr = 0; sr < kEstimateSubBlocks; ++sr) {
      const int cy = by * cellsPerBlock - reach + sr;
      if (cy < 0 || cy >= cells.x.height) continue;
      const double* xs = cells.x.row(cy);
      const double* ys = cells.y.row(cy);
      for (int sc = 0; sc < kEstimateSubBlocks; ++sc) {
        // Blocks whose cell cx = 2 bx - 3 + sc lies in the grid.
        const int offset = sc - reach;
        int first = 1;
        while (first < nbx - 1 && first * cellsPerBlock + offset < 0) ++first;
        int last = nbx - 2;
        while (last >= first && last * cellsPerBlock + offset >= cells.x.width) --last;
        for (int bx = first; bx <= last; ++bx) {
          const int cx = bx * cellsPerBlock + offset;
          Doubled& acc = d[bx - 1];
          acc.x += xs[cx];
          acc.y += ys[cx];
        }
      }
    }
    for (int bx = 1; bx < nbx - 1; ++bx) storeEstimate(d[bx - 1], bx, by, strength, direction8, orientation);
  }
}

void clearMarginEdges(ImageView<std::int32_t> gx, ImageView<std::int32_t> gy) {
  const int w = gx.width, h = gx.height;
  auto clearRow = [&](int y) {
    if (y >= 0 && y < h) std::fill(gy.row(y), gy.row(y) + w, 0);
  };
  auto clearColumn = [&](int x) {
    if (x < 0 || x >= w) return;
    for (int y = 0; y < h; ++y) gx.at(x, y) = 0;
  };
  for (int k : kMarginEdgesBefore) {
    clearRow(k);
    clearColumn(k);
  }
  for (int k : kMarginEdgesAfter) {
    clearRow(h - k);
    clearColumn(w - k);
  }
}

Status sobelGradientCellsPlain(ImageView<const std::uint8_t> image, const GradientCells& cells) {
  // The gradient rasters made whole, cleared along the margin, then each cell's sums.
  Image<std::int32_t> gx = Image<std::int32_t>::allocate(image.width, image.height);
  Image<std::int32_t> gy = Image<std::int32_t>::allocate(image.width, image.height);
  if (!gx || !gy) return Status::gradientsUnavailable;
  sobelGradients(image, gx.view(), gy.view());
  clearMarginEdges(gx.view(), gy.view());
  for (int cy = 0; cy < cells.x.height; ++cy)
    for (int cx = 0; cx < cells.x.width; ++cx) {
      const Doubled d = accumulateWindow(gx.view(), gy.view(), cx * kSubBlock, cy * kSubBlock, 1);
      cells.x.at(cx, cy) = d.x;
      cells.y.at(cx, cy) = d.y;
    }
  return Status::ok;
}

Status sobelGradientCellsPortable(ImageView<const std::uint8_t> image, const GradientCells& cells) {
  // Each cell's gradients from the image as they are needed: no gradient raster.
  for (int cy = 0; cy < cells.x.height; ++cy)
    for (int cx = 0; cx < cells.x.width; ++cx) {
      std::int32_t sxx, syy, sxy;
      sumCell(image, cx, cy, sxx, syy, sxy);
      storeCell(cells, cx, cy, sxx, syy, sxy);
    }
  return Status::ok;
}

#if TAVRO_SSE2
Status sobelGradientCellsSse2(ImageView<const std::uint8_t> image, const GradientCells& cells) {
  // Two cells (8 pixels of a row) at a time in 16-bit lanes: the gradients fit 16 bits, and
  // their squares and products are summed in pairs into 32 bits (pmaddwd); integer sums are the
  // same in any order. Cells at the image's sides and the margin-edge columns go one by one.
  const int w = image.width, h = image.height;
  constexpr int kPair = 2 * kSubBlock;
  // Pixels x0 .. x0 + 7 with x0 >= 16 and x0 + 7 < w - 10 hold no cleared column, and the loads
  // (x0 - 1 .. x0 + 14) stay inside the row.
  constexpr int kFirstVectorX = 16;
  const int lastVectorX = w - 11 - (kPair - 1);
  const __m128i zero = _mm_setzero_si128();
  for (int cy = 0; cy < cells.x.height; ++cy) {
    int cx = 0;
    while (cx < cells.x.width) {
      const int x0 = cx * kSubBlock;
      if (w <= 2 || h <= 2 || x0 < kFirstVectorX || x0 > lastVectorX || cx + 1 >= cells.x.width) {
        std::int32_t sxx, syy, sxy;
        sumCell(image, cx, cy, sxx, syy, sxy);
        storeCell(cells, cx, cy, sxx, syy, sxy);
        ++cx;
        continue;
      }
      __m128i vxx = zero, vyy = zero, vxy = zero;
      const int y0 = std::max(cy * kSubBlock, 1), y1 = std::min(cy * kSubBlock + kSubBlock, h - 1);
      for (int y = y0; y < y1; ++y) {
        auto lanes = [&](const std::uint8_t* row, int shift) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x0 - 1));
          __m128i s = v;
          if (shift == 1) s = _mm_srli_si128(v, 1);
          if (shift == 2) s = _mm_srli_si128(v, 2);
          return _mm_unpacklo_epi8(s, zero);
        };
        const std::uint8_t* up = image.row(y - 1);
        const std::uint8_t* mid = image.row(y);
        const std::uint8_t* down = image.row(y + 1);
        const __m128i uL = lanes(up, 0), uC = lanes(up, 1), uR = lanes(up, 2);
        const __m128i mL = lanes(mid, 0), mR = lanes(mid, 2);
        const __m128i dL = lanes(down, 0), dC = lanes(down, 1), dR = lanes(down, 2);
        const __m128i right = _mm_add_epi16(_mm_add_epi16(uR, _mm_add_epi16(mR, mR)), dR);
        const __m128i left = _mm_add_epi16(_mm_add_epi16(uL, _mm_add_epi16(mL, mL)), dL);
        const __m128i gx = _mm_sub_epi16(right, left);
        __m128i gy = _mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(dL, _mm_add_epi16(dC, dC)), dR),
                                   _mm_add_epi16(_mm_add_epi16(uL, _mm_add_epi16(uC, uC)), uR));
        if (marginEdge(y, h)) gy = zero;
        vxx = _mm_add_epi32(vxx, _mm_madd_epi16(gx, gx));
        vyy = _mm_add_epi32(vyy, _mm_madd_epi16(gy, gy));
        vxy = _mm_add_epi32(vxy, _mm_madd_epi16(gx, gy));
      }
      // Lanes 0 and 1 belong to the first cell, 2 and 3 to the second.
      auto pairSums = [](__m128i v, std::int32_t& first, std::int32_t& second) {
        const __m128i s = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
        first = _mm_cvtsi128_si32(s);
        second = _mm_cvtsi128_si32(_mm_srli_si128(s, 8));
      };
      std::int32_t xx[2], yy[2], xy[2];
      pairSums(vxx, xx[0], xx[1]);
      pairSums(vyy, yy[0], yy[1]);
      pairSums(vxy, xy[0], xy[1]);
      storeCell(cells, cx, cy, xx[0], yy[0], xy[0]);
      storeCell(cells, cx + 1, cy, xx[1], yy[1], xy[1]);
      cx += 2;
    }
  }
  return Status::ok;
}
#endif

#if TAVRO_AVX2
namespace {

// Sixteen pixels of a row as 16-bit lanes, from x - 1 + shift.
__attribute__((target("avx2"))) inline __m256i rowLanes(const std::uint8_t* row, int x, int shift) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x - 1 + shift)));
}

// The sums of the four cells of pixels x0 .. x0 + 15 over the cell row's image rows y0 .. y1 - 1
// (all inside 1 .. h - 2), as the SSE2 form makes them for two cells.
__attribute__((target("avx2"))) void sumFourCells(ImageView<const std::uint8_t> image, int x0, int y0,
                                                  int y1, std::int32_t xx[4], std::int32_t yy[4],
                                                  std::int32_t xy[4]) {
  const int h = image.height;
  __m256i vxx = _mm256_setzero_si256(), vyy = _mm256_setzero_si256(), vxy = _mm256_setzero_si256();
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* up = image.row(y - 1);
    const std::uint8_t* mid = image.row(y);
    const std::uint8_t* down = image.row(y + 1);
    const __m256i uL = rowLanes(up, x0, 0), uC = rowLanes(up, x0, 1), uR = rowLanes(up, x0, 2);
    const __m256i mL = rowLanes(mid, x0, 0), mR = rowLanes(mid, x0, 2);
    const __m256i dL = rowLanes(down, x0, 0), dC = rowLanes(down, x0, 1), dR = rowLanes(down, x0, 2);
    const __m256i right = _mm256_add_epi16(_mm256_add_epi16(uR, _mm256_add_epi16(mR, mR)), dR);
    const __m256i left = _mm256_add_epi16(_mm256_add_epi16(uL, _mm256_add_epi16(mL, mL)), dL);
    const __m256i gx = _mm256_sub_epi16(right, left);
    __m256i gy = _mm256_sub_epi16(
        _mm256_add_epi16(_mm256_add_epi16(dL, _mm256_add_epi16(dC, dC)), dR),
        _mm256_add_epi16(_mm256_add_epi16(uL, _mm256_add_epi16(uC, uC)), uR));
    if (marginEdge(y, h)) gy = _mm256_setzero_si256();
    vxx = _mm256_add_epi32(vxx, _mm256_madd_epi16(gx, gx));
    vyy = _mm256_add_epi32(vyy, _mm256_madd_epi16(gy, gy));
    vxy = _mm256_add_epi32(vxy, _mm256_madd_epi16(gx, gy));
  }
  // Lanes 2k and 2k + 1 belong to cell k.
  alignas(32) std::int32_t lanes[3][8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[0]), vxx);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[1]), vyy);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[2]), vxy);
  for (int k = 0; k < 4; ++k) {
    xx[k] = lanes[0][2 * k] + lanes[0][2 * k + 1];
    yy[k] = lanes[1][2 * k] + lanes[1][2 * k + 1];
    xy[k] = lanes[2][2 * k] + lanes[2][2 * k + 1];
  }
}

}  // namespace

Status sobelGradientCellsAvx2(ImageView<const std::uint8_t> image, const GradientCells& cells) {
  // Four cells (16 pixels of a row) at a time, under the same conditions as the SSE2 form's two:
  // no cleared column among the pixels (x0 >= 16, x0 + 15 < w - 10) and loads inside the row.
  const int w = image.width, h = image.height;
  constexpr int kFour = 4 * kSubBlock, kFirstVectorX = 16;
  const int lastVectorX = w - 11 - (kFour - 1);
  for (int cy = 0; cy < cells.x.height; ++cy) {
    int cx = 0;
    while (cx < cells.x.width) {
      const int x0 = cx * kSubBlock;
      if (w <= 2 || h <= 2 || x0 < kFirstVectorX || x0 > lastVectorX || cx + 3 >= cells.x.width) {
        std::int32_t sxx, syy, sxy;
        sumCell(image, cx, cy, sxx, syy, sxy);
        storeCell(cells, cx, cy, sxx, syy, sxy);
        ++cx;
        continue;
      }
      const int y0 = std::max(cy * kSubBlock, 1), y1 = std::min(cy * kSubBlock + kSubBlock, h - 1);
      std::int32_t xx[4], yy[4], xy[4];
      sumFourCells(image, x0, y0, y1, xx, yy, xy);
      for (int k = 0; k < 4; ++k) storeCell(cells, cx + k, cy, xx[k], yy[k], xy[k]);
      cx += 4;
    }
  }
  return Status::ok;
}
#endif

Status sobelGradientCells(ImageView<const std::uint8_t> image, const GradientCells& cells) {
  return enhanceKernels().sobelGradientCells(image, cells);
}

void estimateBlockOrientation(ImageView<const std::int32_t> gx, ImageView<const std::int32_t> gy, ImageView<float> strength,
                              ImageView<std::uint8_t> direction8,
                              ImageView<std::uint8_t> orientation) {
  enhanceKernels().estimateBlockOrientation(gx, gy, strength, direction8, orientation);
}

namespace {

void refineBlock(const Doubled& d, int bx, int by, ImageView<std::uint8_t> orientation,
                 ImageView<float> strength) {
  const double phi = d.x == 0.0 ? 0.0 : std::atan2(d.y, d.x);
  orientation.at(bx, by) = quantiseAngle32(ridgeAngle(phi));
  strength.at(bx, by) = static_cast<float>(std::sqrt(d.x * d.x + d.y * d.y) * kInverse16);
}

// Reliability: the strengths rescaled so that the largest maps to 255; min and max are kept
// as single-precision values, the rescale is done in double precision.
void writeReliability(ImageView<const float> strength, ImageView<std::uint8_t> reliability) {
  const int nbx = strength.width, nby = strength.height;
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

}  // namespace

void refineOrientation(ImageView<const std::int32_t> gx, ImageView<const std::int32_t> gy, ImageView<std::uint8_t> orientation,
                       ImageView<float> strength, ImageView<std::uint8_t> reliability,
                       ImageView<const std::uint8_t> singularRegions) {
  const int nbx = orientation.width, nby = orientation.height;
  for (int by = 1; by < nby - 1; ++by)
    for (int bx = 1; bx < nbx - 1; ++bx) {
      if (singularRegions.at(bx, by) != kBackground) continue;
      refineBlock(accumulateWindow(gx, gy, bx * kBlockSize - kRefineReachBefore,
                                   by * kBlockSize - kRefineReachBefore, kRefineSubBlocks),
                  bx, by, orientation, strength);
    }
  writeReliability(strength, reliability);
}

void refineOrientation(const GradientCells& cells, ImageView<std::uint8_t> orientation,
                       ImageView<float> strength, ImageView<std::uint8_t> reliability,
                       ImageView<const std::uint8_t> singularRegions) {
  static_assert(kBlockSize % kSubBlock == 0 && kRefineReachBefore % kSubBlock == 0,
                "the refinement's windows lie on the cell grid");
  const int nbx = orientation.width, nby = orientation.height;
  constexpr int cellsPerBlock = kBlockSize / kSubBlock, reach = kRefineReachBefore / kSubBlock;
  for (int by = 1; by < nby - 1; ++by)
    for (int bx = 1; bx < nbx - 1; ++bx) {
      if (singularRegions.at(bx, by) != kBackground) continue;
      refineBlock(sumCells(cells, bx * cellsPerBlock - reach, by * cellsPerBlock - reach,
                           kRefineSubBlocks),
                  bx, by, orientation, strength);
    }
  writeReliability(strength, reliability);
}

}  // namespace tavro::enhance
