// Ridge-period estimation from the oriented signature of each block.
#include <array>
#include <cstring>

#include "base/simd.h"
#include "ridges/kernel_forms.h"
#include "ridges/ridges.h"

namespace tavro::ridges {
namespace {

constexpr int kSignatureScale = 16;
constexpr std::array<int, 7> kSmoothing = {1, 2, 5, 7, 5, 2, 1};
constexpr int kSmoothingReach = 3;
constexpr int kInnerMargin = 2;  // blocks within this many of a border test every sample
constexpr std::uint8_t kNoOrientation = 32;

using Signature = std::array<int, kSignatureLength>;

bool innerBlock(int col, int row, int nbx, int nby) {
  return col > kInnerMargin && col < nbx - kInnerMargin && row > kInnerMargin &&
         row < nby - kInnerMargin;
}

// The period of a signature of means (scaled by 16): smoothed, then the spacing of its
// alternating extrema. 0 with the period written, -1 with fewer than two extrema.
int periodOfSignature(const Signature& sig, std::uint8_t& period) {
  // The positions whose seven offsets all lie in the signature divide by the full kernel sum;
  // the first and last three by the sum of the values they use.
  Signature s{};
  constexpr int kFullDivisor = kSignatureScale * (1 + 2 + 5 + 7 + 5 + 2 + 1);
  static_assert(kFullDivisor == 368);
  for (int t = kSmoothingReach; t < kSignatureLength - kSmoothingReach; ++t) {
    const int* v = sig.data() + t - kSmoothingReach;
    const int sum = kSmoothing[0] * v[0] + kSmoothing[1] * v[1] + kSmoothing[2] * v[2] +
                    kSmoothing[3] * v[3] + kSmoothing[4] * v[4] + kSmoothing[5] * v[5] +
                    kSmoothing[6] * v[6];
    s[static_cast<std::size_t>(t)] = sum / kFullDivisor;
  }
  for (int t = 0; t < kSignatureLength; ++t) {
    if (t == kSmoothingReach) t = kSignatureLength - kSmoothingReach;
    int sum = 0, weights = 0;
    for (int d = -kSmoothingReach; d <= kSmoothingReach; ++d) {
      if (t + d < 0 || t + d >= kSignatureLength) continue;
      const int k = kSmoothing[static_cast<std::size_t>(d + kSmoothingReach)];
      sum += k * sig[static_cast<std::size_t>(t + d)];
      weights += k;
    }
    s[static_cast<std::size_t>(t)] = sum / (kSignatureScale * weights);
  }

  // Extrema from t = 31 down; a trend is rising when values grow towards smaller t.
  enum class Trend { undecided, rising, falling } trend = Trend::undecided;
  int first = -1, last = -1, extrema = 0;
  for (int t = kSignatureLength - 1; t >= 1; --t) {
    const int here = s[static_cast<std::size_t>(t)], next = s[static_cast<std::size_t>(t - 1)];
    bool record = false;
    if (here > next) {
      record = trend == Trend::rising;
      trend = Trend::falling;
    } else if (here < next) {
      record = trend == Trend::falling;
      trend = Trend::rising;
    }
    if (record) {
      if (first < 0) first = t;
      last = t;
      ++extrema;
    }
  }
  if (extrema < 2) return -1;
  period = static_cast<std::uint8_t>(2 * (first - last) / (extrema - 1));
  return 0;
}

// The block walk of both forms: 12 where the code is no orientation or the block has no period.
template <class BlockPeriod>
void periodBlocks(ImageView<const std::uint8_t> image, ImageView<const std::uint8_t> orientation,
                  ImageView<std::uint8_t> periods, BlockPeriod blockPeriod) {
  const int nbx = image.width / kBlockSize, nby = image.height / kBlockSize;
  const int half = kBlockSize / 2;
  for (int i = 0; i < nbx * nby; ++i) {
    const int col = i % nbx, row = i / nbx;
    std::uint8_t& out = periods.at(col, row);
    out = 0;
    const int code = orientation.at(col, row);
    if (code >= kNoOrientation ||
        blockPeriod(static_cast<std::ptrdiff_t>(kBlockSize * row + half) * image.width +
                        kBlockSize * col + half,
                    code, out, i) != 0)
      out = kDefaultPeriod;
  }
}

}  // namespace

int blockRidgePeriod(ImageView<const std::uint8_t> image, std::ptrdiff_t centre, int code, std::uint8_t& period, int blockIndex) {
  if (code < 0 || code >= kOrientationCodes) return -1;
  const int nbx = image.width / kBlockSize, nby = image.height / kBlockSize;
  const bool inner = innerBlock(blockIndex % nbx, blockIndex / nbx, nbx, nby);
  const std::ptrdiff_t width = image.width;
  const std::ptrdiff_t pixels = width * image.height;
  const std::uint8_t* p = image.data;
  const auto& entries = periodSamplingTable()[static_cast<std::size_t>(code)];

  Signature sig{};
  for (int t = 0; t < kSignatureLength; ++t) {
    int sum = 0, count = 0;
    const SamplingEntry* e = &entries[static_cast<std::size_t>(t * kSignatureDepth)];
    if (inner) {
      for (int j = 0; j < kSignatureDepth; ++j) sum += interpolatedSample(p, centre, width, e[j]);
      count = kSignatureDepth;
    } else {
      for (int j = 0; j < kSignatureDepth; ++j) {
        const std::ptrdiff_t index = centre + e[j].y0 * width + e[j].x0;
        if (index < 0 || index + width + 1 >= pixels) continue;
        sum += interpolatedSample(p, centre, width, e[j]);
        ++count;
      }
    }
    if (count != 0) sig[static_cast<std::size_t>(t)] = sum * kSignatureScale / count;
  }
  return periodOfSignature(sig, period);
}

void estimateRidgePeriodPlain(ImageView<const std::uint8_t> image,
                              ImageView<const std::uint8_t> orientation,
                              ImageView<std::uint8_t> periods) {
  periodBlocks(image, orientation, periods,
               [&](std::ptrdiff_t centre, int code, std::uint8_t& out, int i) {
                 return blockRidgePeriod(image, centre, code, out, i);
               });
}

#if TAVRO_AVX2
namespace {

// The period-sampling tables in lanes: per code, each field of the 512 entries in its own array,
// ordered 32 j + t, so that eight neighbouring positions t of one depth j fill one vector and
// the sums over j gather in the lanes of t without a horizontal sum.
struct PeriodLanes {
  alignas(32) std::int32_t x0[kPeriodSamples];
  alignas(32) std::int32_t y0[kPeriodSamples];
  alignas(32) std::int32_t w00[kPeriodSamples];
  alignas(32) std::int32_t w10[kPeriodSamples];
  alignas(32) std::int32_t w01[kPeriodSamples];
  alignas(32) std::int32_t w11[kPeriodSamples];
};

struct PeriodLaneTables {
  std::array<PeriodLanes, kOrientationCodes> codes;
  PeriodLaneTables() {
    const PeriodTable& table = periodSamplingTable();
    for (int code = 0; code < kOrientationCodes; ++code) {
      PeriodLanes& l = codes[static_cast<std::size_t>(code)];
      for (int t = 0; t < kSignatureLength; ++t)
        for (int j = 0; j < kSignatureDepth; ++j) {
          const SamplingEntry& e = table[static_cast<std::size_t>(code)][static_cast<std::size_t>(t * kSignatureDepth + j)];
          const int k = j * kSignatureLength + t;
          l.x0[k] = e.x0;
          l.y0[k] = e.y0;
          l.w00[k] = e.w00;
          l.w10[k] = e.w10;
          l.w01[k] = e.w01;
          l.w11[k] = e.w11;
        }
    }
  }
};

const PeriodLaneTables& periodLaneTables() {
  static const PeriodLaneTables tables;
  return tables;
}

constexpr int kLanes = 8;
constexpr int kLaneGroups = kSignatureLength / kLanes;

// One block's signature sums and sample counts with AVX2: the four corners of each sample come
// from two gathers of four bytes, at the corner (x0, y0) and two bytes before (x0, y0 + 1).
// Where x1 = x0 (or y1 = y0) the weights of the other column (row) are 0, so reading x0 + 1
// (y0 + 1) instead changes nothing; the index test of the border blocks keeps all four bytes of
// both reads inside the image.
template <bool kInner>
__attribute__((target("avx2"))) void signatureAvx2(const std::uint8_t* p, std::ptrdiff_t centre,
                                                   int width, std::ptrdiff_t pixels,
                                                   const PeriodLanes& l, Signature& sig) {
  const __m256i vWidth = _mm256_set1_epi32(width);
  const __m256i vCentre = _mm256_set1_epi32(static_cast<int>(centre));
  const __m256i lowByte = _mm256_set1_epi32(0xFF);
  const __m256 reciprocal = _mm256_set1_ps(kMillionthsReciprocal);
  const __m256i lastStart = _mm256_set1_epi32(static_cast<int>(pixels - width - 1));
  const __m256i minusOne = _mm256_set1_epi32(-1);
  const int* row0 = reinterpret_cast<const int*>(p);
  const int* row1 = reinterpret_cast<const int*>(p + width - 2);
  __m256i sums[kLaneGroups], counts[kLaneGroups];
  for (int m = 0; m < kLaneGroups; ++m) sums[m] = counts[m] = _mm256_setzero_si256();
  for (int j = 0; j < kSignatureDepth; ++j)
    for (int m = 0; m < kLaneGroups; ++m) {
      const int k = j * kSignatureLength + m * kLanes;
      const __m256i index = _mm256_add_epi32(
          vCentre, _mm256_add_epi32(_mm256_mullo_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(l.y0 + k)), vWidth),
                                    _mm256_load_si256(reinterpret_cast<const __m256i*>(l.x0 + k))));
      __m256i top, bottom;
      if constexpr (kInner) {
        top = _mm256_i32gather_epi32(row0, index, 1);
        bottom = _mm256_i32gather_epi32(row1, index, 1);
      } else {
        const __m256i taken = _mm256_and_si256(_mm256_cmpgt_epi32(index, minusOne),
                                               _mm256_cmpgt_epi32(lastStart, index));
        top = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), row0, index, taken, 1);
        bottom = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), row1, index, taken, 1);
        counts[m] = _mm256_sub_epi32(counts[m], taken);
      }
      const __m256i p00 = _mm256_and_si256(top, lowByte);
      const __m256i p10 = _mm256_and_si256(_mm256_srli_epi32(top, 8), lowByte);
      const __m256i p01 = _mm256_and_si256(_mm256_srli_epi32(bottom, 16), lowByte);
      const __m256i p11 = _mm256_srli_epi32(bottom, 24);
      __m256i s = _mm256_mullo_epi32(p00, _mm256_load_si256(reinterpret_cast<const __m256i*>(l.w00 + k)));
      s = _mm256_add_epi32(s, _mm256_mullo_epi32(p10, _mm256_load_si256(reinterpret_cast<const __m256i*>(l.w10 + k))));
      s = _mm256_add_epi32(s, _mm256_mullo_epi32(p01, _mm256_load_si256(reinterpret_cast<const __m256i*>(l.w01 + k))));
      s = _mm256_add_epi32(s, _mm256_mullo_epi32(p11, _mm256_load_si256(reinterpret_cast<const __m256i*>(l.w11 + k))));
      // trunc(s / 10^6), as millionthsQuotient.
      const __m256i sample = _mm256_cvttps_epi32(
          _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(s, kMillionthsShift)), reciprocal));
      sums[m] = _mm256_add_epi32(sums[m], sample);
    }
  int sum[kSignatureLength];
  int count[kSignatureLength];
  for (int m = 0; m < kLaneGroups; ++m) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sum + m * kLanes), sums[m]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(count + m * kLanes), counts[m]);
  }
  for (int t = 0; t < kSignatureLength; ++t) {
    if constexpr (kInner) {
      sig[static_cast<std::size_t>(t)] = sum[t] * kSignatureScale / kSignatureDepth;
    } else {
      sig[static_cast<std::size_t>(t)] = count[t] != 0 ? sum[t] * kSignatureScale / count[t] : 0;
    }
  }
}

__attribute__((target("avx2"))) void estimateRidgePeriodAvx2(ImageView<const std::uint8_t> image,
                                                             ImageView<const std::uint8_t> orientation,
                                                             ImageView<std::uint8_t> periods) {
  const PeriodLaneTables& tables = periodLaneTables();
  const int nbx = image.width / kBlockSize, nby = image.height / kBlockSize;
  const std::ptrdiff_t pixels = static_cast<std::ptrdiff_t>(image.width) * image.height;
  periodBlocks(image, orientation, periods,
               [&](std::ptrdiff_t centre, int code, std::uint8_t& out, int i) {
                 const PeriodLanes& l = tables.codes[static_cast<std::size_t>(code)];
                 Signature sig;
                 if (innerBlock(i % nbx, i / nbx, nbx, nby))
                   signatureAvx2<true>(image.data, centre, image.width, pixels, l, sig);
                 else
                   signatureAvx2<false>(image.data, centre, image.width, pixels, l, sig);
                 return periodOfSignature(sig, out);
               });
}

}  // namespace
#endif

void offerPeriodKernels(RidgeKernels& kernels, KernelLevel level) {
#if TAVRO_AVX2
  offerKernel(kernels.estimateRidgePeriod, level, KernelLevel::avx2, estimateRidgePeriodAvx2);
#else
  (void)kernels;
  (void)level;
#endif
}

void estimateRidgePeriod(ImageView<const std::uint8_t> image,
                         ImageView<const std::uint8_t> orientation,
                         ImageView<std::uint8_t> periods) {
  ridgeKernels().estimateRidgePeriod(image, orientation, periods);
}

}  // namespace tavro::ridges
