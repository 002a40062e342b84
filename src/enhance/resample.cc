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

#if TAVRO_SSE2
namespace {

// The SSE2 resampling: two destination columns at a time in double lanes, each product and
// each sum the scalar form's, in the same order; the AVX2 form makes the destination rows four
// columns at a time (its gathers of four columns' taps were slower than these loads on the
// processors measured, so the across values stay two at a time). A row's across values and a
// destination row are each one call of the level's row functions. The tap columns and weights
// are kept tap by tap (all columns' first taps, then all second taps, ...).
constexpr int kTaps = 4;

// The across values of one source row `g` (as doubles), columns [c, n).
void acrossTail(double* values, const double* g, const int* taps, const double* weights,
                std::size_t width, int c, int n) {
  for (; c < n; ++c) {
    double v = weights[c] * g[taps[c]];
    for (int k = 1; k < kTaps; ++k) v = v + weights[k * width + c] * g[taps[k * width + c]];
    values[c] = v;
  }
}

void downTail(std::uint8_t* out, const double* const v[4], const CubicWeights& ky, int c, int n) {
  for (; c < n; ++c) out[c] = clampToGrey(combine(ky, v[0][c], v[1][c], v[2][c], v[3][c]));
}

// How the taps of destination columns c and c + 1 (c even) lie: column c + 1's four taps one
// column right of column c's (the usual step, the scale being below 1), the same taps, or
// neither (at the image's sides).
enum class PairTaps : std::uint8_t { next, same, other };

void acrossRowSse2(double* values, const double* g, const int* taps, const double* weights,
                   const PairTaps* pairs, std::size_t width, int n) {
  int c = 0;
  for (; c + 2 <= n; c += 2) {
    const PairTaps kind = pairs[c / 2];
    __m128d v = _mm_setzero_pd();
    for (int k = 0; k < kTaps; ++k) {
      const int* t = taps + k * width + c;
      // The two lanes' pixels: one load for neighbouring or equal taps.
      const __m128d p = kind == PairTaps::next   ? _mm_loadu_pd(g + t[0])
                        : kind == PairTaps::same ? _mm_load1_pd(g + t[0])
                                                 : _mm_loadh_pd(_mm_load_sd(g + t[0]), g + t[1]);
      const __m128d product = _mm_mul_pd(_mm_loadu_pd(weights + k * width + c), p);
      v = k == 0 ? product : _mm_add_pd(v, product);
    }
    _mm_storeu_pd(values + c, v);
  }
  acrossTail(values, g, taps, weights, width, c, n);
}

// Clamped to 0..255 before the truncation, which gives clampToGrey's byte for every value.
void downRowSse2(std::uint8_t* out, const double* const v[4], const CubicWeights& ky, int n) {
  const __m128d lowest = _mm_setzero_pd(), highest = _mm_set1_pd(255.0);
  auto two = [&](int c) {
    __m128d a = _mm_mul_pd(_mm_set1_pd(ky.w[0]), _mm_loadu_pd(v[0] + c));
    for (int k = 1; k < 4; ++k) a = _mm_add_pd(a, _mm_mul_pd(_mm_set1_pd(ky.w[k]), _mm_loadu_pd(v[k] + c)));
    return _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(a, lowest), highest));
  };
  int c = 0;
  for (; c + 4 <= n; c += 4) {
    const __m128i q = _mm_unpacklo_epi64(two(c), two(c + 2));
    const __m128i b = _mm_packus_epi16(_mm_packs_epi32(q, q), _mm_setzero_si128());
    const auto bytes = static_cast<std::uint32_t>(_mm_cvtsi128_si32(b));
    std::memcpy(out + c, &bytes, sizeof bytes);
  }
  downTail(out, v, ky, c, n);
}

#if TAVRO_AVX2
__attribute__((target("avx2"))) void downRowAvx2(std::uint8_t* out, const double* const v[4],
                                                 const CubicWeights& ky, int n) {
  const __m256d lowest = _mm256_setzero_pd(), highest = _mm256_set1_pd(255.0);
  int c = 0;
  for (; c + 4 <= n; c += 4) {
    __m256d a = _mm256_mul_pd(_mm256_set1_pd(ky.w[0]), _mm256_loadu_pd(v[0] + c));
    for (int k = 1; k < 4; ++k)
      a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_set1_pd(ky.w[k]), _mm256_loadu_pd(v[k] + c)));
    const __m128i q = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(a, lowest), highest));
    const __m128i b = _mm_packus_epi16(_mm_packs_epi32(q, q), _mm_setzero_si128());
    const auto bytes = static_cast<std::uint32_t>(_mm_cvtsi128_si32(b));
    std::memcpy(out + c, &bytes, sizeof bytes);
  }
  downTail(out, v, ky, c, n);
}
#endif

using AcrossRow = void (*)(double*, const double*, const int*, const double*, const PairTaps*,
                          std::size_t, int);
using DownRow = void (*)(std::uint8_t*, const double* const[4], const CubicWeights&, int);

Status resampleBicubicRows(ImageView<const std::uint8_t> src, ImageView<std::uint8_t> dst,
                           AcrossRow acrossRow, DownRow downRow) {
  const int w = src.width, h = src.height, outW = dst.width, outH = dst.height;
  if (w <= 0 || h <= 0 || outW <= 0 || outH <= 0) return Status::ok;
  const double sx = static_cast<double>(w) / outW;
  const double sy = static_cast<double>(h) / outH;
  constexpr int kSlots = 4;
  const auto width = static_cast<std::size_t>(outW);
  HeapBuffer<int> nearest = HeapBuffer<int>::allocate(width);
  HeapBuffer<int> taps = HeapBuffer<int>::allocate(width * kTaps);
  HeapBuffer<double> weights = HeapBuffer<double>::allocate(width * kTaps);
  HeapBuffer<double> greys = HeapBuffer<double>::allocate(static_cast<std::size_t>(w));
  HeapBuffer<double> across = HeapBuffer<double>::allocate(width * kSlots);
  HeapBuffer<PairTaps> pairs = HeapBuffer<PairTaps>::allocate(width / 2 + 1);
  if (!nearest || !taps || !weights || !greys || !across || !pairs) return Status::outOfMemory;
  for (int c = 0; c < outW; ++c) {
    const Tap t = sourceTap(sx, c);
    nearest[static_cast<std::size_t>(c)] = t.index;
    const CubicWeights cw = cubicWeights(t.fraction);
    for (int k = 0; k < kTaps; ++k) {
      taps[k * width + c] = std::clamp(t.index - 1 + k, 0, w - 1);
      weights[k * width + c] = cw.w[k];
    }
  }
  for (int c = 0; c + 1 < outW; c += 2) {
    bool next = true, same = true;
    for (int k = 0; k < kTaps; ++k) {
      const int a = taps[k * width + c], b = taps[k * width + c + 1];
      next = next && b == a + 1;
      same = same && b == a;
    }
    pairs[static_cast<std::size_t>(c / 2)] = next ? PairTaps::next : same ? PairTaps::same : PairTaps::other;
  }
  // Source row k's across values in slot k mod 4 (the rows of one destination row are
  // consecutive).
  int slotRow[kSlots] = {-1, -1, -1, -1};
  auto acrossOf = [&](int y) -> const double* {
    double* values = &across[static_cast<std::size_t>(y % kSlots) * width];
    if (slotRow[y % kSlots] != y) {
      slotRow[y % kSlots] = y;
      const std::uint8_t* in = src.row(y);
      for (int x = 0; x < w; ++x) greys[static_cast<std::size_t>(x)] = in[x];
      acrossRow(values, greys.data(), taps.data(), weights.data(), pairs.data(), width, outW);
    }
    return values;
  };
  for (int r = 0; r < outH; ++r) {
    const Tap ty = sourceTap(sy, r);
    std::uint8_t* out = dst.row(r);
    if (r < 2 || r == outH - 1) {
      const std::uint8_t* in = src.row(ty.index);
      for (int c = 0; c < outW; ++c) out[c] = in[nearest[static_cast<std::size_t>(c)]];
      continue;
    }
    const double* v[4];
    for (int k = 0; k < 4; ++k) v[k] = acrossOf(std::clamp(ty.index - 1 + k, 0, h - 1));
    downRow(out, v, cubicWeights(ty.fraction), outW);
  }
  return Status::ok;
}

}  // namespace

Status resampleBicubicSse2(ImageView<const std::uint8_t> src, ImageView<std::uint8_t> dst) {
  return resampleBicubicRows(src, dst, acrossRowSse2, downRowSse2);
}

#if TAVRO_AVX2
Status resampleBicubicAvx2(ImageView<const std::uint8_t> src, ImageView<std::uint8_t> dst) {
  return resampleBicubicRows(src, dst, acrossRowSse2, downRowAvx2);
}
#endif

#endif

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
  EnhanceKernels k{resampleBicubicPlain, estimateBlockOrientationPlain, sobelGradientCellsPlain,
                    boxMeanPlain, blockDeviationPlain};
#if TAVRO_SSE2
  offerKernel(k.blockDeviation, level, KernelLevel::sse2, blockDeviationSse2);
#endif
  offerKernel(k.boxMean, level, KernelLevel::portable, boxMeanAt<KernelLevel::portable>);
#if TAVRO_SSE2
  offerKernel(k.boxMean, level, KernelLevel::sse2, boxMeanAt<KernelLevel::sse2>);
#endif
  offerKernel(k.sobelGradientCells, level, KernelLevel::portable, sobelGradientCellsPortable);
#if TAVRO_SSE2
  offerKernel(k.sobelGradientCells, level, KernelLevel::sse2, sobelGradientCellsSse2);
#endif
#if TAVRO_AVX2
  offerKernel(k.sobelGradientCells, level, KernelLevel::avx2, sobelGradientCellsAvx2);
#endif
  offerKernel(k.resampleBicubic, level, KernelLevel::portable, resampleBicubicPortable);
#if TAVRO_SSE2
  offerKernel(k.resampleBicubic, level, KernelLevel::sse2, resampleBicubicSse2);
#endif
#if TAVRO_AVX2
  offerKernel(k.resampleBicubic, level, KernelLevel::avx2, resampleBicubicAvx2);
#endif
  offerKernel(k.estimateBlockOrientation, level, KernelLevel::portable,
              estimateBlockOrientationPortable);
  return k;
}

const EnhanceKernels& enhanceKernels() {
  static const EnhanceKernels best = enhanceKernels(bestKernelLevel());
  return best;
}

void centreOnCanvas(ImageView<const std::uint8_t> image, ImageView<std::uint8_t> canvas) {
  // Each canvas byte written once: 255 where the image does not land, the image where it does.
  const int top = (canvas.height - image.height) / 2;
  const int left = (canvas.width - image.width) / 2;
  const auto right = static_cast<std::size_t>(canvas.width - left - image.width);
  for (int y = 0; y < canvas.height; ++y) {
    std::uint8_t* row = canvas.row(y);
    const int r = y - top;
    if (r < 0 || r >= image.height) {
      std::memset(row, kCanvasGrey, static_cast<std::size_t>(canvas.width));
      continue;
    }
    std::memset(row, kCanvasGrey, static_cast<std::size_t>(left));
    std::memcpy(row + left, image.row(r), static_cast<std::size_t>(image.width));
    std::memset(row + left + image.width, kCanvasGrey, right);
  }
}

}  // namespace tavro::enhance
