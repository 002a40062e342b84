// The directional filters, the binarisation and the diagonal clean-up.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/simd.h"
#include "ridges/kernel_forms.h"
#include "ridges/ridges.h"

namespace tavro::ridges {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegreesPerCode = 5.625;
constexpr double kBandWidth = 0.4;
constexpr double kKernelPeak = 1000.0;
constexpr int kReach = kFilterTaps / 2;
constexpr std::uint8_t kNoOrientation = 32;
constexpr std::uint8_t kBackgroundCode = 255;
constexpr int kVectorPixels = 8;

constexpr Kernel kNormalAlong = {1,   5,   14,  35,  100, 203, 360, 563, 774, 938, 1000,
                                 938, 774, 563, 360, 203, 100, 35,  14,  5,   1};
constexpr Kernel kSingularAlong = {0,   0,   3,   12,  35,  114, 249, 457, 706, 916, 1000,
                                   916, 706, 457, 249, 114, 35,  12,  3,   0,   0};

std::int32_t kernelSum(const Kernel& k) {
  std::int32_t s = 0;
  for (std::int32_t v : k) s += v;
  return s;
}

std::uint8_t clampGrey(std::int32_t v) {
  return static_cast<std::uint8_t>(std::clamp<std::int32_t>(v, 0, 255));
}

// Tap-test offsets of one call: dx + W dy in 16-bit arithmetic, per code and tap.
using TapOffsets = std::array<std::array<std::int16_t, kFilterTaps>, kOrientationCodes>;

TapOffsets tapOffsets(int width, bool across) {
  TapOffsets t{};
  for (int code = 0; code < kOrientationCodes; ++code) {
    const double theta = code * kDegreesPerCode * kPi / 180.0;
    const double s = std::sin(theta), c = std::cos(theta);
    for (int k = 0; k < kFilterTaps; ++k) {
      const double u = k - kReach;
      int dx, dy;
      if (across) {
        dx = static_cast<int>(u * s);
        dy = static_cast<int>(u * c);
      } else {
        // For codes 1..15 the vertical mirror image of the sample's position.
        dx = static_cast<int>(u * c);
        dy = static_cast<int>(code < kOrientationCodes / 2 ? u * s : -u * s);
      }
      t[static_cast<std::size_t>(code)][static_cast<std::size_t>(k)] =
          static_cast<std::int16_t>(static_cast<std::int16_t>(dx) +
                                    static_cast<std::int16_t>(width * dy));
    }
  }
  return t;
}

// A sample whose corners are each taken only when their index lies in 1 .. W x H - 1.
int guardedSample(const std::uint8_t* p, std::ptrdiff_t c, std::ptrdiff_t w, std::ptrdiff_t total,
                  const SamplingEntry& e) {
  const std::ptrdiff_t corners[4] = {c + e.y0 * w + e.x0, c + e.y0 * w + e.x1, c + e.y1 * w + e.x0,
                                     c + e.y1 * w + e.x1};
  const std::int32_t weights[4] = {e.w00, e.w10, e.w01, e.w11};
  std::int32_t sum = 0;
  for (int k = 0; k < 4; ++k)
    if (corners[k] > 0 && corners[k] < total) sum += p[corners[k]] * weights[k];
  return sum / kWeightScale;
}

#if TAVRO_AVX2
// A block of 8 x 8 pixels with AVX2, one row of eight pixels a vector, for the blocks that need
// no bounds tests: the same integer arithmetic, lane by lane, so the bytes are those of the plain
// loop. Each tap's weights are taken once for the eight rows. A sample sum (at most 255 x 10^6)
// is divided by 10^6 as millionthsQuotient does; the final division by the kernel sum goes
// through double precision, exact for these magnitudes.
constexpr int kBlockRows = kBlockSize;

__attribute__((target("avx2"))) inline __m256i load8Avx2(const std::uint8_t* q) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)));
}

struct WeightsAvx2 {
  __m256i w00, w10, w01, w11;
};

__attribute__((target("avx2"))) inline WeightsAvx2 weightsAvx2(const SamplingEntry& e) {
  return {_mm256_set1_epi32(e.w00), _mm256_set1_epi32(e.w10), _mm256_set1_epi32(e.w01),
          _mm256_set1_epi32(e.w11)};
}

__attribute__((target("avx2"))) inline __m256i millionthsAvx2(__m256i sum) {
  return _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(sum, kMillionthsShift)),
                                           _mm256_set1_ps(kMillionthsReciprocal)));
}

// The samples of one entry for rows of a block: use(r, samples) for the eight pixels c + r w ..
// c + r w + 7, r = 0 .. kRows - 1. A corner column or row that coincides with the other
// (x1 = x0, y1 = y0) has weight 0 and is left out.
template <int kRows, bool kTwoColumns, bool kTwoRows, class Use>
__attribute__((target("avx2"))) inline void rowSamplesAvx2(const std::uint8_t* p, std::ptrdiff_t c,
                                                           std::ptrdiff_t w, const SamplingEntry& e,
                                                           Use& use) {
  const WeightsAvx2 k = weightsAvx2(e);
  const std::uint8_t* q0 = p + c + e.y0 * w;
  const std::uint8_t* q1 = p + c + e.y1 * w;
  for (int r = 0; r < kRows; ++r) {
    __m256i sum = _mm256_mullo_epi32(load8Avx2(q0 + r * w + e.x0), k.w00);
    if constexpr (kTwoColumns)
      sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(load8Avx2(q0 + r * w + e.x1), k.w10));
    if constexpr (kTwoRows) {
      sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(load8Avx2(q1 + r * w + e.x0), k.w01));
      if constexpr (kTwoColumns)
        sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(load8Avx2(q1 + r * w + e.x1), k.w11));
    }
    use(r, millionthsAvx2(sum));
  }
}

template <int kRows, class Use>
__attribute__((target("avx2"))) inline void forRowSamplesAvx2(const std::uint8_t* p, std::ptrdiff_t c,
                                                              std::ptrdiff_t w, const SamplingEntry& e,
                                                              Use use) {
  const bool twoColumns = e.x1 != e.x0, twoRows = e.y1 != e.y0;
  if (!twoColumns && !twoRows && e.w00 == kWeightScale) {
    // A whole-pixel position of full weight (the centre tap, codes 0 and 16): the pixel itself.
    const std::uint8_t* q = p + c + e.y0 * w + e.x0;
    for (int r = 0; r < kRows; ++r) use(r, load8Avx2(q + r * w));
    return;
  }
  if (twoColumns && twoRows) rowSamplesAvx2<kRows, true, true>(p, c, w, e, use);
  else if (twoColumns) rowSamplesAvx2<kRows, true, false>(p, c, w, e, use);
  else if (twoRows) rowSamplesAvx2<kRows, false, true>(p, c, w, e, use);
  else rowSamplesAvx2<kRows, false, false>(p, c, w, e, use);
}

// Half a block at a time, so that the sums of its rows stay in registers.
constexpr int kHalfRows = kBlockRows / 2;

// The block whose top-left pixel is c, written at out (same index in the destination).
__attribute__((target("avx2"))) void filterBlockAvx2(const std::uint8_t* p, std::ptrdiff_t c,
                                                     std::ptrdiff_t w, const SamplingEntry* taps,
                                                     const Kernel& k, std::int32_t divisor,
                                                     std::uint8_t* out) {
  const __m256d d = _mm256_set1_pd(divisor);
  for (int half = 0; half < 2; ++half) {
    const std::ptrdiff_t ch = c + half * kHalfRows * w;
    __m256i total[kHalfRows];
    for (__m256i& t : total) t = _mm256_setzero_si256();
    for (int t = 0; t < kFilterTaps; ++t) {
      const std::int32_t coefficient = k[static_cast<std::size_t>(t)];
      if (coefficient == 0) continue;  // adds nothing
      const __m256i factor = _mm256_set1_epi32(coefficient);
      forRowSamplesAvx2<kHalfRows>(p, ch, w, taps[t], [&](int r, __m256i sample) __attribute__((target("avx2"))) {
        total[r] = _mm256_add_epi32(total[r], _mm256_mullo_epi32(sample, factor));
      });
    }
    for (int r = 0; r < kHalfRows; ++r) {
      const __m128i lo = _mm256_cvttpd_epi32(_mm256_div_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(total[r])), d));
      const __m128i hi = _mm256_cvttpd_epi32(_mm256_div_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(total[r], 1)), d));
      // Saturating packs clamp to 0..255 (the quotients lie well inside 16 bits).
      const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(lo, hi), _mm_setzero_si128());
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (half * kHalfRows + r) * w), bytes);
    }
  }
}

__attribute__((target("avx2"))) void binariseBlockAvx2(const std::uint8_t* p, std::ptrdiff_t c,
                                                       std::ptrdiff_t w,
                                                       const TapTable<kBinAlongTaps>::value_type& along,
                                                       const TapTable<kBinAcrossTaps>::value_type& across,
                                                       std::uint8_t* out) {
  for (int half = 0; half < 2; ++half) {
    const std::ptrdiff_t ch = c + half * kHalfRows * w;
    __m256i s5[kHalfRows], s11[kHalfRows];
    for (int r = 0; r < kHalfRows; ++r) s5[r] = s11[r] = _mm256_setzero_si256();
    for (const SamplingEntry& e : along)
      forRowSamplesAvx2<kHalfRows>(p, ch, w, e, [&](int r, __m256i sample) __attribute__((target("avx2"))) {
        s5[r] = _mm256_add_epi32(s5[r], sample);
      });
    for (const SamplingEntry& e : across)
      forRowSamplesAvx2<kHalfRows>(p, ch, w, e, [&](int r, __m256i sample) __attribute__((target("avx2"))) {
        s11[r] = _mm256_add_epi32(s11[r], sample);
      });
    for (int r = 0; r < kHalfRows; ++r) {
      const __m256i pixel = load8Avx2(p + ch + r * w);
      const __m256i left = _mm256_add_epi32(pixel, _mm256_add_epi32(s5[r], s5[r]));
      const __m256i ridge = _mm256_and_si256(_mm256_cmpgt_epi32(s11[r], left), _mm256_set1_epi32(1));
      const __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(ridge), _mm256_extracti128_si256(ridge, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (half * kHalfRows + r) * w),
                       _mm_packus_epi16(packed, _mm_setzero_si128()));
    }
  }
}
#endif

#if TAVRO_AVX2
// Whether every test of the guarded form passes for every pixel of block (j, i): each tap's
// probe and each of its four corners lies in 1 .. W x H - 1 for the block's first and last
// pixel, and so for all between. The guarded form then adds what the plain form adds, and the
// vector form reads only pixels of the image. (Taps of coefficient 0 add 0 either way.)
bool guardsAllPass(int i, int j, std::ptrdiff_t w, std::ptrdiff_t total,
                   const TapTable<kFilterTaps>::value_type& taps,
                   const TapOffsets::value_type& tests, const Kernel& k) {
  const std::ptrdiff_t first = i * kBlockSize * w + j * kBlockSize;
  const std::ptrdiff_t last = first + (kBlockSize - 1) * w + kBlockSize - 1;
  auto inside = [&](std::ptrdiff_t offset) { return first + offset > 0 && last + offset < total; };
  for (int t = 0; t < kFilterTaps; ++t) {
    if (k[static_cast<std::size_t>(t)] == 0) continue;
    const SamplingEntry& e = taps[static_cast<std::size_t>(t)];
    if (!inside(tests[static_cast<std::size_t>(t)]) || !inside(e.y0 * w + e.x0) ||
        !inside(e.y0 * w + e.x1) || !inside(e.y1 * w + e.x0) || !inside(e.y1 * w + e.x1))
      return false;
  }
  return true;
}
#endif

// One oriented 21-tap filter over the interior blocks, the shared block walk of both filters;
// the AVX2 form takes the blocks of eight pixels that need no bounds tests eight pixels at once.
template <KernelLevel kLevel, class KernelOf>
void filterBlocks(ImageView<const std::uint8_t> src, ImageView<std::uint8_t> dst,
                  ImageView<const std::uint8_t> orientation, ImageView<std::uint8_t> periods, const TapTable<kFilterTaps>& table, const TapOffsets& offsets,
                  int maxPeriod, KernelOf kernelOf) {
  const int nbx = src.width / kBlockSize, nby = src.height / kBlockSize;
  const std::ptrdiff_t w = src.width, total = w * src.height;
  const std::uint8_t* p = src.data;
  for (int i = 1; i <= nby - 2; ++i)
    for (int j = 1; j <= nbx - 2; ++j) {
      std::uint8_t& period = periods.at(j, i);
      period = static_cast<std::uint8_t>(std::clamp<int>(period, kMinFilterPeriod, maxPeriod));
      const int code = orientation.at(j, i);
      if (code >= kNoOrientation) continue;
      const Kernel& k = kernelOf(period, j, i);
      const std::int32_t divisor = kernelSum(k);
      const auto& taps = table[static_cast<std::size_t>(code)];
      const auto& tests = offsets[static_cast<std::size_t>(code)];
      const bool guarded = i == 1 || j == 1 || i == nby - 2 || j == nbx - 2;
#if TAVRO_AVX2
      if (kLevel == KernelLevel::avx2 && kBlockSize == kVectorPixels &&
          (!guarded || guardsAllPass(i, j, w, total, taps, tests, k))) {
        const std::ptrdiff_t c = i * kBlockSize * w + j * kBlockSize;
        filterBlockAvx2(p, c, w, taps.data(), k, divisor, dst.data + c);
        continue;
      }
#endif
      for (int y = i * kBlockSize; y < (i + 1) * kBlockSize; ++y)
        for (int x = j * kBlockSize; x < (j + 1) * kBlockSize; ++x) {
          const std::ptrdiff_t c = y * w + x;
          std::int32_t sum = 0;
          for (int t = 0; t < kFilterTaps; ++t) {
            if (guarded) {
              const std::ptrdiff_t probe = c + tests[static_cast<std::size_t>(t)];
              if (probe <= 0 || probe >= total) continue;
              sum += k[static_cast<std::size_t>(t)] *
                     guardedSample(p, c, w, total, taps[static_cast<std::size_t>(t)]);
            } else {
              sum += k[static_cast<std::size_t>(t)] *
                     interpolatedSample(p, c, w, taps[static_cast<std::size_t>(t)]);
            }
          }
          dst.data[c] = clampGrey(sum / divisor);
        }
    }
}

}  // namespace

const Kernel& bandPassKernel(int period) {
  static const auto kernels = [] {
    std::array<Kernel, kMaxFilterPeriod - kMinFilterPeriod + 1> all{};
    for (int p = kMinFilterPeriod; p <= kMaxFilterPeriod; ++p)
      for (int k = 0; k < kFilterTaps; ++k) {
        const double u = k - kReach;
        const double sigma = kBandWidth * p;
        all[static_cast<std::size_t>(p - kMinFilterPeriod)][static_cast<std::size_t>(k)] =
            static_cast<std::int32_t>(std::round(kKernelPeak * std::exp(-(u * u) / (2 * sigma * sigma)) *
                                                 std::cos(2 * kPi * u / p)));
      }
    return all;
  }();
  return kernels[static_cast<std::size_t>(std::clamp(period, kMinFilterPeriod, kMaxFilterPeriod) - kMinFilterPeriod)];
}

const Kernel& alongRidgeKernel(bool singular) { return singular ? kSingularAlong : kNormalAlong; }

namespace {

template <KernelLevel kLevel>
Status filterAcrossRidgesAt(ImageView<const std::uint8_t> source, ImageView<std::uint8_t> destination,
                         ImageView<const std::uint8_t> orientation, ImageView<std::uint8_t> periods) {
  const TapOffsets offsets = tapOffsets(source.width, true);
  if (source.height / kBlockSize <= 2) return Status::ok;
  filterBlocks<kLevel>(source, destination, orientation, periods, acrossRidgeTable(),
                       offsets, kMaxFilterPeriod, [](int period, int, int) -> const Kernel& {
                         return bandPassKernel(period);
                       });
  return Status::ok;
}

template <KernelLevel kLevel>
Status smoothAlongRidgesAt(ImageView<const std::uint8_t> source, ImageView<std::uint8_t> destination,
                        ImageView<const std::uint8_t> orientation, ImageView<std::uint8_t> periods, ImageView<const std::uint8_t> singularRegions) {
  const TapOffsets offsets = tapOffsets(source.width, false);
  if (source.height / kBlockSize <= 2) return Status::ok;
  filterBlocks<kLevel>(source, destination, orientation, periods, alongRidgeTable(),
                       offsets, kMaxSmoothingPeriod, [&](int, int j, int i) -> const Kernel& {
                         return alongRidgeKernel(singularRegions.at(j, i) != 0);
                       });
  return Status::ok;
}

template <KernelLevel kLevel>
Status binariseRidgesAt(ImageView<const std::uint8_t> source, ImageView<std::uint8_t> destination,
                     ImageView<std::uint8_t> orientation) {
  const int nbx = source.width / kBlockSize, nby = source.height / kBlockSize;
  const std::ptrdiff_t w = source.width;
  for (int y = 0; y < destination.height; ++y)
    std::memset(destination.row(y), 0, static_cast<std::size_t>(destination.width));
  const std::uint8_t* p = source.data;
  for (int i = 1; i <= nby - 2; ++i)
    for (int j = 1; j <= nbx - 2; ++j) {
      const int code = orientation.at(j, i);
      if (code >= kNoOrientation) continue;
      const auto& along = binariseAlongTable()[static_cast<std::size_t>(code)];
      const auto& across = binariseAcrossTable()[static_cast<std::size_t>(code)];
#if TAVRO_AVX2
      if (kLevel == KernelLevel::avx2 && kBlockSize == kVectorPixels) {
        const std::ptrdiff_t c = i * kBlockSize * w + j * kBlockSize;
        binariseBlockAvx2(p, c, w, along, across, destination.data + c);
        continue;
      }
#endif
      for (int y = i * kBlockSize; y < (i + 1) * kBlockSize; ++y)
        for (int x = j * kBlockSize; x < (j + 1) * kBlockSize; ++x) {
          const std::ptrdiff_t c = y * w + x;
          int s5 = 0, s11 = 0;
          for (const SamplingEntry& e : along) s5 += interpolatedSample(p, c, w, e);
          for (const SamplingEntry& e : across) s11 += interpolatedSample(p, c, w, e);
          destination.data[c] = p[c] + 2 * s5 < s11 ? 1 : 0;
        }
    }
  for (int x = 0; x < nbx; ++x) {
    orientation.at(x, 0) = kBackgroundCode;
    orientation.at(x, nby - 1) = kBackgroundCode;
  }
  for (int y = 1; y < nby - 1; ++y) {
    orientation.at(0, y) = kBackgroundCode;
    orientation.at(nbx - 1, y) = kBackgroundCode;
  }
  return Status::ok;
}

}  // namespace

namespace {
void breakDiagonalPairsPlain(ImageView<std::uint8_t> img);
#if TAVRO_SSE2
void breakDiagonalPairsSse2(ImageView<std::uint8_t> img);
#endif
#if TAVRO_AVX2
void breakDiagonalPairsAvx2(ImageView<std::uint8_t> img);
#endif
}  // namespace

RidgeKernels ridgeKernels(KernelLevel level) {
  RidgeKernels k{filterAcrossRidgesAt<KernelLevel::plain>, smoothAlongRidgesAt<KernelLevel::plain>,
                 binariseRidgesAt<KernelLevel::plain>, estimateRidgePeriodPlain, thinRidgesPlain,
                 breakDiagonalPairsPlain, findCandidatesPlain};
  offerPeriodKernels(k, level);
  offerThinningKernels(k, level);
  offerCandidateKernels(k, level);
#if TAVRO_SSE2
  offerKernel(k.breakDiagonalPairs, level, KernelLevel::sse2, breakDiagonalPairsSse2);
#endif
#if TAVRO_AVX2
  offerKernel(k.filterAcrossRidges, level, KernelLevel::avx2, filterAcrossRidgesAt<KernelLevel::avx2>);
  offerKernel(k.smoothAlongRidges, level, KernelLevel::avx2, smoothAlongRidgesAt<KernelLevel::avx2>);
  offerKernel(k.binariseRidges, level, KernelLevel::avx2, binariseRidgesAt<KernelLevel::avx2>);
  offerKernel(k.breakDiagonalPairs, level, KernelLevel::avx2, breakDiagonalPairsAvx2);
#else
  (void)level;
#endif
  return k;
}

const RidgeKernels& ridgeKernels() {
  static const RidgeKernels best = ridgeKernels(bestKernelLevel());
  return best;
}

Status filterAcrossRidges(ImageView<const std::uint8_t> source, ImageView<std::uint8_t> destination,
                       ImageView<const std::uint8_t> orientation, ImageView<std::uint8_t> periods) {
  return ridgeKernels().filterAcrossRidges(source, destination, orientation, periods);
}

Status smoothAlongRidges(ImageView<const std::uint8_t> source, ImageView<std::uint8_t> destination,
                      ImageView<const std::uint8_t> orientation, ImageView<std::uint8_t> periods, ImageView<const std::uint8_t> singularRegions) {
  return ridgeKernels().smoothAlongRidges(source, destination, orientation, periods,
                                          singularRegions);
}

Status binariseRidges(ImageView<const std::uint8_t> source, ImageView<std::uint8_t> destination,
                   ImageView<std::uint8_t> orientation) {
  return ridgeKernels().binariseRidges(source, destination, orientation);
}

namespace {

// One row pair's scan from column `from` to `to` (inclusive) with the code of column from - 1
// in prev; returns the prev after column `to`.
int breakPairsScan(std::uint8_t* top, std::uint8_t* bottom, int from, int to, int prev) {
  for (int x = from; x <= to; ++x) {
    const int cur = top[x] + 2 * bottom[x];
    if (cur == 1 && prev == 2) {
      top[x] = 0;
      bottom[x - 1] = 0;
      prev = 0;
    } else if (cur == 2 && prev == 1) {
      top[x - 1] = 0;
      bottom[x] = 0;
      prev = 0;
    } else {
      prev = cur;
    }
  }
  return prev;
}

void breakDiagonalPairsPlain(ImageView<std::uint8_t> img) {
  const int w = img.width, h = img.height;
  if (h <= 1 || w <= 1) return;
  for (int r = 1; r < h; ++r) {
    std::uint8_t* top = img.row(r - 1);
    std::uint8_t* bottom = img.row(r);
    breakPairsScan(top, bottom, 1, w - 1, top[0] + 2 * bottom[0]);
  }
}

// The vector forms find the columns x where the codes of x - 1 and x, read from the image as it
// stands, are 2 and 1 or 1 and 2 (a code is top + 2 bottom: 1 only for top 1 and bottom 0, 2
// for top 2 and bottom 0 or top 0 and bottom 1). Where a step of columns has none, the plain scan
// changes nothing there (its prev is either that code or 0) and leaves prev at the code of the
// step's last column; a step with one runs the plain scan.
template <class Step>
void breakDiagonalPairsInSteps(ImageView<std::uint8_t> img, int stepWidth, Step hasPair) {
  const int w = img.width, h = img.height;
  if (h <= 1 || w <= 1) return;
  for (int r = 1; r < h; ++r) {
    std::uint8_t* top = img.row(r - 1);
    std::uint8_t* bottom = img.row(r);
    int prev = top[0] + 2 * bottom[0];
    int x = 1;
    for (; x + stepWidth - 1 <= w - 1; x += stepWidth) {
      if (hasPair(top + x, bottom + x))
        prev = breakPairsScan(top, bottom, x, x + stepWidth - 1, prev);
      else
        prev = top[x + stepWidth - 1] + 2 * bottom[x + stepWidth - 1];
    }
    breakPairsScan(top, bottom, x, w - 1, prev);
  }
}

#if TAVRO_SSE2
// Whether columns x .. x + 15 (from t and b) hold a diagonal pair with their left neighbours.
inline bool hasDiagonalPairSse2(const std::uint8_t* t, const std::uint8_t* b) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1), two = _mm_set1_epi8(2);
  auto codes = [&](const std::uint8_t* tp, const std::uint8_t* bp, __m128i& is1, __m128i& is2) {
    const __m128i tv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tp));
    const __m128i bv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bp));
    const __m128i b0 = _mm_cmpeq_epi8(bv, zero);
    is1 = _mm_and_si128(_mm_cmpeq_epi8(tv, one), b0);
    is2 = _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(tv, two), b0),
                       _mm_and_si128(_mm_cmpeq_epi8(tv, zero), _mm_cmpeq_epi8(bv, one)));
  };
  __m128i cur1, cur2, prev1, prev2;
  codes(t, b, cur1, cur2);
  codes(t - 1, b - 1, prev1, prev2);
  const __m128i pair = _mm_or_si128(_mm_and_si128(cur1, prev2), _mm_and_si128(cur2, prev1));
  return _mm_movemask_epi8(pair) != 0;
}

void breakDiagonalPairsSse2(ImageView<std::uint8_t> img) {
  breakDiagonalPairsInSteps(img, 16, hasDiagonalPairSse2);
}
#endif

#if TAVRO_AVX2
__attribute__((target("avx2"))) bool hasDiagonalPairAvx2(const std::uint8_t* t, const std::uint8_t* b) {
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi8(1), two = _mm256_set1_epi8(2);
  auto codes = [&](const std::uint8_t* tp, const std::uint8_t* bp, __m256i& is1, __m256i& is2)
                   __attribute__((target("avx2"))) {
    const __m256i tv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tp));
    const __m256i bv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bp));
    const __m256i b0 = _mm256_cmpeq_epi8(bv, zero);
    is1 = _mm256_and_si256(_mm256_cmpeq_epi8(tv, one), b0);
    is2 = _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(tv, two), b0),
                          _mm256_and_si256(_mm256_cmpeq_epi8(tv, zero), _mm256_cmpeq_epi8(bv, one)));
  };
  __m256i cur1, cur2, prev1, prev2;
  codes(t, b, cur1, cur2);
  codes(t - 1, b - 1, prev1, prev2);
  const __m256i pair = _mm256_or_si256(_mm256_and_si256(cur1, prev2), _mm256_and_si256(cur2, prev1));
  return !_mm256_testz_si256(pair, pair);
}

void breakDiagonalPairsAvx2(ImageView<std::uint8_t> img) {
  breakDiagonalPairsInSteps(img, 32, hasDiagonalPairAvx2);
}
#endif

}  // namespace

void breakDiagonalPairs(ImageView<std::uint8_t> img) { ridgeKernels().breakDiagonalPairs(img); }

}  // namespace tavro::ridges
