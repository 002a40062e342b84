// Extraction sizes, cubic resampling and centring on the white canvas.
#include <algorithm>
#include <cstring>

#include "base/memory.h"
#include "enhance/constants.h"
#include "enhance/enhance.h"
#include "enhance/kernels.h"

namespace tavro::enhance {
namespace {

// The four cubic-convolution weights (parameter -1) of a fraction t, for the taps at offsets
// -1, 0, +1 and +2, evaluated in exactly this order.
struct CubicWeights {
  double w[4];
};

CubicWeights cubicWeights(double t) {
  const double u = 1.0 - t;
  return {{((-t) * u) * u, u + (t * u) * u, t + (t * t) * u, ((-t) * t) * u}};
}

double combine(const CubicWeights& k, double p0, double p1, double p2, double p3) {
  return ((k.w[0] * p0 + k.w[1] * p1) + k.w[2] * p2) + k.w[3] * p3;
}

std::uint8_t clampToGrey(double v) {
  if (v > 255.0) return 255;
  if (v < 0.0) return 0;
  return static_cast<std::uint8_t>(v);
}

// Source position of one destination column or row: integer part and fraction.
struct Tap {
  int index;
  double fraction;
};

Tap sourceTap(double step, int i) {
  const double f = step * i;
  const int index = static_cast<int>(f);
  return {index, f - index};
}

}  // namespace

ExtractionSizes extractionSizes(int width, int height) {
  ExtractionSizes s;
  const int scaledW = static_cast<int>(width * kScale);
  const int scaledH = static_cast<int>(height * kScale);
  s.scaledWidth = scaledW / kSizeMultiple * kSizeMultiple;
  s.scaledHeight = scaledH / kSizeMultiple * kSizeMultiple;
  s.paddedWidth = s.scaledWidth + kPadding;
  s.paddedHeight = s.scaledHeight + kPadding;
  s.grid = BlockGrid::of(s.paddedWidth, s.paddedHeight);
  return s;
}

bool extractionSizeSupported(int width, int height) {
  if (width < kMinImageSide || height < kMinImageSide) return false;
  // Beyond the 16-bit range, before any product could overflow.
  if (width > kMaxPaddedSide || height > kMaxPaddedSide) return false;
  const ExtractionSizes s = extractionSizes(width, height);
  return s.scaledWidth >= kMinImageSide && s.scaledHeight >= kMinImageSide &&
         s.paddedWidth <= kMaxPaddedSide && s.paddedHeight <= kMaxPaddedSide &&
         static_cast<long long>(s.grid.nbx) * s.grid.nby <= kMaxBlocks;
}

Status resampleBicubicPortable(ImageView<const std::uint8_t> src, ImageView<std::uint8_t> dst) {
  const int w = src.width, h = src.height, outW = dst.width, outH = dst.height;
  if (w <= 0 || h <= 0 || outW <= 0 || outH <= 0) return Status::ok;
  const double sx = static_cast<double>(w) / outW;
  const double sy = static_cast<double>(h) / outH;

  // As resampleBicubicPlain, but each source row is interpolated across once, not once for every
  // destination row that reads it: four slots hold the across values of the last source rows
  // read (source row k in slot k mod 4; the rows of one destination row are consecutive).
  struct Column {
    int nearest;
    int taps[4];
    CubicWeights weights;
  };
  constexpr int kSlots = 4;
  const auto width = static_cast<std::size_t>(outW);
  HeapBuffer<Column> columns = HeapBuffer<Column>::allocate(width);
  HeapBuffer<double> across = HeapBuffer<double>::allocate(width * kSlots);
  if (!columns || !across) return Status::outOfMemory;
  for (int c = 0; c < outW; ++c) {
    const Tap t = sourceTap(sx, c);
    Column& col = columns[static_cast<std::size_t>(c)];
    col.nearest = t.index;
    for (int k = 0; k < 4; ++k) col.taps[k] = std::clamp(t.index - 1 + k, 0, w - 1);
    col.weights = cubicWeights(t.fraction);
  }
  int slotRow[kSlots] = {-1, -1, -1, -1};
  auto acrossRow = [&](int y) -> const double* {
    double* values = &across[static_cast<std::size_t>(y % kSlots) * width];
    if (slotRow[y % kSlots] != y) {
      const std::uint8_t* in = src.row(y);
      for (int c = 0; c < outW; ++c) {
        const Column& col = columns[static_cast<std::size_t>(c)];
        values[c] = combine(col.weights, in[col.taps[0]], in[col.taps[1]], in[col.taps[2]],
                            in[col.taps[3]]);
      }
      slotRow[y % kSlots] = y;
    }
    return values;
  };

  for (int r = 0; r < outH; ++r) {
    const Tap ty = sourceTap(sy, r);
    std::uint8_t* out = dst.row(r);
    if (r < 2 || r == outH - 1) {
      const std::uint8_t* in = src.row(ty.index);
      for (int c = 0; c < outW; ++c) out[c] = in[columns[static_cast<std::size_t>(c)].nearest];
      continue;
    }
    const CubicWeights ky = cubicWeights(ty.fraction);
    const double* v[4];
    for (int k = 0; k < 4; ++k) v[k] = acrossRow(std::clamp(ty.index - 1 + k, 0, h - 1));
    for (int c = 0; c < outW; ++c)
      out[c] = clampToGrey(combine(ky, v[0][c], v[1][c], v[2][c], v[3][c]));
  }
  return Status::ok;
}

Status resampleBicubicPlain(ImageView<const std::uint8_t> src, ImageView<std::uint8_t> dst) {
  const int w = src.width, h = src.height, outW = dst.width, outH = dst.height;
  if (w <= 0 || h <= 0 || outW <= 0 || outH <= 0) return Status::ok;
  const double sx = static_cast<double>(w) / outW;
  const double sy = static_cast<double>(h) / outH;

  // Per destination column, once: the nearest source column, the four tap columns (clamped to
  // the image) and the weights of its fraction.
  struct Column {
    int nearest;
    int taps[4];
    CubicWeights weights;
  };
  HeapBuffer<Column> columns = HeapBuffer<Column>::allocate(static_cast<std::size_t>(outW));
  if (!columns) return Status::outOfMemory;
  for (int c = 0; c < outW; ++c) {
    const Tap t = sourceTap(sx, c);
    Column& col = columns[static_cast<std::size_t>(c)];
    col.nearest = t.index;
    for (int k = 0; k < 4; ++k) col.taps[k] = std::clamp(t.index - 1 + k, 0, w - 1);
    col.weights = cubicWeights(t.fraction);
  }

  for (int r = 0; r < outH; ++r) {
    const Tap ty = sourceTap(sy, r);
    std::uint8_t* out = dst.row(r);
    if (r < 2 || r == outH - 1) {
      const std::uint8_t* in = src.row(ty.index);
      for (int c = 0; c < outW; ++c) out[c] = in[columns[static_cast<std::size_t>(c)].nearest];
      continue;
    }
    const CubicWeights ky = cubicWeights(ty.fraction);
    const std::uint8_t* rows[4];
    for (int k = 0; k < 4; ++k) rows[k] = src.row(std::clamp(ty.index - 1 + k, 0, h - 1));
    for (int c = 0; c < outW; ++c) {
      const Column& col = columns[static_cast<std::size_t>(c)];
      const int* x = col.taps;
      double v[4];
      for (int k = 0; k < 4; ++k)
        v[k] = combine(col.weights, rows[k][x[0]], rows[k][x[1]], rows[k][x[2]], rows[k][x[3]]);
      out[c] = clampToGrey(combine(ky, v[0], v[1], v[2], v[3]));
    }
  }
  return Status::ok;
}

Status resampleBicubic(ImageView<const std::uint8_t> source, ImageView<std::uint8_t> destination) {
  return enhanceKernels().resampleBicubic(source, destination);
}

EnhanceKernels enhanceKernels(KernelLevel level) {
  EnhanceKernels k{resampleBicubicPlain, estimateBlockOrientationPlain, sobelGradientCellsPlain};
  offerKernel(k.sobelGradientCells, level, KernelLevel::portable, sobelGradientCellsPortable);
#if TAVRO_SSE2
  offerKernel(k.sobelGradientCells, level, KernelLevel::sse2, sobelGradientCellsSse2);
#endif
  offerKernel(k.resampleBicubic, level, KernelLevel::portable, resampleBicubicPortable);
  offerKernel(k.estimateBlockOrientation, level, KernelLevel::portable,
              estimateBlockOrientationPortable);
  return k;
}

const EnhanceKernels& enhanceKernels() {
  static const EnhanceKernels best = enhanceKernels(bestKernelLevel());
  return best;
}

void centreOnCanvas(ImageView<const std::uint8_t> image, ImageView<std::uint8_t> canvas) {
  for (int y = 0; y < canvas.height; ++y)
    std::memset(canvas.row(y), kCanvasGrey, static_cast<std::size_t>(canvas.width));
  const int top = (canvas.height - image.height) / 2;
  const int left = (canvas.width - image.width) / 2;
  for (int r = 0; r < image.height; ++r)
    std::memcpy(canvas.row(top + r) + left, image.row(r), static_cast<std::size_t>(image.width));
}

}  // namespace tavro::enhance
