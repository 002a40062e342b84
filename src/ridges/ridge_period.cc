// Ridge-period estimation from the oriented signature of each block.
#include <array>
#include <cstring>

#include "ridges/ridges.h"

namespace tavro::ridges {
namespace {

constexpr int kSignatureScale = 16;
constexpr std::array<int, 7> kSmoothing = {1, 2, 5, 7, 5, 2, 1};
constexpr int kSmoothingReach = 3;
constexpr int kInnerMargin = 2;  // blocks within this many of a border test every sample
constexpr std::uint8_t kNoOrientation = 32;

}  // namespace

int blockRidgePeriod(ImageView<const std::uint8_t> image, std::ptrdiff_t centre, int code, std::uint8_t& period, int blockIndex) {
  if (code < 0 || code >= kOrientationCodes) return -1;
  const int nbx = image.width / kBlockSize, nby = image.height / kBlockSize;
  const int col = blockIndex % nbx, row = blockIndex / nbx;
  const bool inner = col > kInnerMargin && col < nbx - kInnerMargin && row > kInnerMargin &&
                     row < nby - kInnerMargin;
  const std::ptrdiff_t width = image.width;
  const std::ptrdiff_t pixels = width * image.height;
  const std::uint8_t* p = image.data;
  const auto& entries = periodSamplingTable()[static_cast<std::size_t>(code)];

  std::array<int, kSignatureLength> sig{};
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

  std::array<int, kSignatureLength> s{};
  for (int t = 0; t < kSignatureLength; ++t) {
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

void estimateRidgePeriod(ImageView<const std::uint8_t> image,
                         ImageView<const std::uint8_t> orientation,
                         ImageView<std::uint8_t> periods) {
  const int nbx = image.width / kBlockSize, nby = image.height / kBlockSize;
  const int half = kBlockSize / 2;
  for (int i = 0; i < nbx * nby; ++i) {
    const int col = i % nbx, row = i / nbx;
    std::uint8_t& out = periods.at(col, row);
    out = 0;
    const int code = orientation.at(col, row);
    if (code >= kNoOrientation ||
        blockRidgePeriod(image, static_cast<std::ptrdiff_t>(kBlockSize * row + half) * image.width +
                                    kBlockSize * col + half,
                         code, out, i) != 0)
      out = kDefaultPeriod;
  }
}

}  // namespace tavro::ridges
