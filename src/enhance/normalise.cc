// Grey-level normalisation and the clipped box mean.
#include <algorithm>
#include <array>
#include <cstring>

#include "base/memory.h"
#include "enhance/constants.h"
#include "enhance/enhance.h"
#include "enhance/kernels.h"

namespace tavro::enhance {
namespace {

constexpr int kGreys = 256;
constexpr double kStretchRange = kStretchedRange;

}  // namespace

GreyTails greyTails(ImageView<const std::uint8_t> image, double tailFraction) {
  // Four partial histograms, added at the end: runs of one grey (the white canvas) then do not
  // make every count wait for the one before.
  constexpr int kPartials = 4;
  std::array<std::array<std::uint32_t, kGreys>, kPartials> partial{};
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.row(y);
    int x = 0;
    for (; x + kPartials <= image.width; x += kPartials)
      for (int k = 0; k < kPartials; ++k) ++partial[static_cast<std::size_t>(k)][row[x + k]];
    for (; x < image.width; ++x) ++partial[0][row[x]];
  }
  std::array<std::uint32_t, kGreys> hist{};
  for (int g = 0; g < kGreys; ++g)
    for (const auto& p : partial) hist[static_cast<std::size_t>(g)] += p[static_cast<std::size_t>(g)];
  const auto pixels = static_cast<std::uint32_t>(image.width) * static_cast<std::uint32_t>(image.height);
  const auto target = static_cast<std::uint64_t>(static_cast<double>(pixels) * tailFraction);

  // Each tail takes whole bins until it holds the target count; bin 255 is never dark and bin 0
  // never bright.
  std::uint64_t count = 0, sum = 0;
  for (int g = 0; g < kGreys - 1 && count < target; ++g) {
    count += hist[static_cast<std::size_t>(g)];
    sum += static_cast<std::uint64_t>(g) * hist[static_cast<std::size_t>(g)];
  }
  GreyTails tails;
  tails.dark = count > 0 ? static_cast<int>(sum / count) : 0;
  count = 0;
  sum = 0;
  for (int g = kGreys - 1; g > 0 && count < target; --g) {
    count += hist[static_cast<std::size_t>(g)];
    sum += static_cast<std::uint64_t>(g) * hist[static_cast<std::size_t>(g)];
  }
  tails.bright = count > 0 ? static_cast<int>(sum / count) : kGreys - 1;
  return tails;
}

void normaliseGrey(ImageView<std::uint8_t> image, double tailFraction, int minimumRange) {
  normaliseGrey(image, greyTails(image, tailFraction), minimumRange);
}

void normaliseGrey(ImageView<std::uint8_t> image, const GreyTails& tails, int minimumRange) {
  const int lo = tails.dark, hi = tails.bright;
  if (hi - lo >= minimumRange) return;

  // The stretch of every grey, once: 256 / (hi - lo), every grey 0 when the tails meet.
  std::array<std::uint8_t, kGreys> stretched{};
  if (hi != lo) {
    const double scale = kStretchRange / (hi - lo);
    for (int v = lo; v < kGreys; ++v) {
      const auto r = static_cast<int>((v - lo) * scale);
      stretched[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(std::min(r, 255));
    }
  }
  for (int y = 0; y < image.height; ++y) {
    std::uint8_t* row = image.row(y);
    for (int x = 0; x < image.width; ++x) row[x] = stretched[row[x]];
  }
}

Status boxMeanPlain(ImageView<std::uint8_t> raster, int radius) {
  if (radius < kMinBoxRadius || radius > kMaxBoxRadius) return Status::ok;
  const int w = raster.width, h = raster.height;
  if (w <= 0 || h <= 0) return Status::ok;

  // Column sums over the window rows, and a ring of the last 2r + 1 unfiltered rows, so that
  // every result comes from unfiltered values although it is written in place.
  const int ringRows = 2 * radius + 1;
  const auto width = static_cast<std::size_t>(w);
  HeapBuffer<std::uint32_t> columnSums = HeapBuffer<std::uint32_t>::allocate(width);
  HeapBuffer<std::uint8_t> ring = HeapBuffer<std::uint8_t>::allocate(width * ringRows);
  if (!columnSums || !ring) return Status::outOfMemory;
  auto saved = [&](int y) { return &ring[static_cast<std::size_t>(y % ringRows) * width]; };

  std::fill(columnSums.data(), columnSums.data() + width, 0u);
  // Rows 0 .. r - 1 enter the window before row 0 is computed.
  for (int y = 0; y < std::min(radius, h); ++y) {
    std::memcpy(saved(y), raster.row(y), width);
    for (int x = 0; x < w; ++x) columnSums[static_cast<std::size_t>(x)] += raster.row(y)[x];
  }
  for (int y = 0; y < h; ++y) {
    // The leaving row goes first: the entering one takes its place in the ring.
    const int entering = y + radius, leaving = y - radius - 1;
    if (leaving >= 0) {
      const std::uint8_t* gone = saved(leaving);
      for (int x = 0; x < w; ++x) columnSums[static_cast<std::size_t>(x)] -= gone[x];
    }
    if (entering < h) {
      std::memcpy(saved(entering), raster.row(entering), width);
      for (int x = 0; x < w; ++x)
        columnSums[static_cast<std::size_t>(x)] += raster.row(entering)[x];
    }
    const int rows = std::min(y + radius, h - 1) - std::max(y - radius, 0) + 1;
    // A running sum of the column sums along the row.
    std::uint32_t sum = 0;
    for (int x = 0; x < std::min(radius, w); ++x) sum += columnSums[static_cast<std::size_t>(x)];
    std::uint8_t* out = raster.row(y);
    for (int x = 0; x < w; ++x) {
      if (x + radius < w) sum += columnSums[static_cast<std::size_t>(x + radius)];
      if (x - radius - 1 >= 0) sum -= columnSums[static_cast<std::size_t>(x - radius - 1)];
      const int columns = std::min(x + radius, w - 1) - std::max(x - radius, 0) + 1;
      out[x] = static_cast<std::uint8_t>(sum / static_cast<std::uint32_t>(rows * columns));
    }
  }
  return Status::ok;
}


namespace {

// Division of a window sum by its element count d without a division: q = (s m) >> 16 with
// m = ceil(2^16 / d). With e = m d - 2^16 < d, s m / 2^16 = s / d + s e / (d 2^16), which keeps
// the quotient's integer part as long as s e < 2^16; s is at most 255 d, so every d up to 16
// (every window of radius 1) is exact. Checked for every sum below.
constexpr int kMaxShortDivisor = 16;
constexpr std::uint32_t shortReciprocal(std::uint32_t d) { return (65536u + d - 1) / d; }
static_assert([] {
  for (std::uint32_t d = 1; d <= kMaxShortDivisor; ++d)
    for (std::uint32_t s = 0; s <= 255 * d; ++s)
      if (((s * shortReciprocal(d)) >> 16) != s / d) return false;
  return true;
}(), "the short reciprocals divide exactly");

}  // namespace

template <KernelLevel kLevel>
Status boxMeanAt(ImageView<std::uint8_t> raster, int radius) {
  if (radius < kMinBoxRadius || radius > kMaxBoxRadius) return Status::ok;
  const int w = raster.width, h = raster.height;
  if (w <= 0 || h <= 0) return Status::ok;
  const int ringRows = 2 * radius + 1;
  const auto width = static_cast<std::size_t>(w);
  HeapBuffer<std::uint16_t> columnSums = HeapBuffer<std::uint16_t>::allocate(width);
  HeapBuffer<std::uint8_t> ring = HeapBuffer<std::uint8_t>::allocate(width * ringRows);
  if (!columnSums || !ring) return Status::outOfMemory;
  std::uint16_t* cs = columnSums.data();
  auto saved = [&](int y) { return &ring[static_cast<std::size_t>(y % ringRows) * width]; };

  std::fill(cs, cs + width, std::uint16_t{0});
  for (int y = 0; y < std::min(radius, h); ++y) {
    std::memcpy(saved(y), raster.row(y), width);
    const std::uint8_t* in = raster.row(y);
    for (int x = 0; x < w; ++x) cs[x] = static_cast<std::uint16_t>(cs[x] + in[x]);
  }
  // Columns whose window lies inside the raster: x - r >= 0 and x + r < w.
  const int innerBegin = radius, innerEnd = w - radius;
  for (int y = 0; y < h; ++y) {
    const int entering = y + radius, leaving = y - radius - 1;
    if (leaving >= 0) {
      const std::uint8_t* gone = saved(leaving);
      for (int x = 0; x < w; ++x) cs[x] = static_cast<std::uint16_t>(cs[x] - gone[x]);
    }
    if (entering < h) {
      const std::uint8_t* in = raster.row(entering);
      std::memcpy(saved(entering), in, width);
      for (int x = 0; x < w; ++x) cs[x] = static_cast<std::uint16_t>(cs[x] + in[x]);
    }
    const int rows = std::min(y + radius, h - 1) - std::max(y - radius, 0) + 1;
    std::uint8_t* out = raster.row(y);
    // Clipped windows at both ends: their own counts.
    auto edge = [&](int x) {
      std::uint32_t sum = 0;
      const int x0 = std::max(x - radius, 0), x1 = std::min(x + radius, w - 1);
      for (int k = x0; k <= x1; ++k) sum += cs[k];
      out[x] = static_cast<std::uint8_t>(sum / static_cast<std::uint32_t>(rows * (x1 - x0 + 1)));
    };
    if (innerBegin >= innerEnd) {
      for (int x = 0; x < w; ++x) edge(x);
      continue;
    }
    for (int x = 0; x < innerBegin; ++x) edge(x);
    const auto divisor = static_cast<std::uint32_t>(rows * ringRows);
    int x = innerBegin;
    if (divisor <= kMaxShortDivisor) {
      const std::uint32_t m = shortReciprocal(divisor);
#if TAVRO_SSE2
      if constexpr (kLevel >= KernelLevel::sse2) {
        // Eight columns at a time: the window's column sums added in 16 bits, the quotient the
        // high half of the product with the reciprocal.
        const __m128i vm = _mm_set1_epi16(static_cast<short>(m));
        for (; x + 8 <= innerEnd; x += 8) {
          __m128i sum = _mm_setzero_si128();
          for (int k = -radius; k <= radius; ++k)
            sum = _mm_add_epi16(sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cs + x + k)));
          const __m128i q = _mm_mulhi_epu16(sum, vm);
          _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(q, q));
        }
      }
#endif
      for (; x < innerEnd; ++x) {
        std::uint32_t sum = 0;
        for (int k = -radius; k <= radius; ++k) sum += cs[x + k];
        out[x] = static_cast<std::uint8_t>((sum * m) >> 16);
      }
    } else {
      for (; x < innerEnd; ++x) {
        std::uint32_t sum = 0;
        for (int k = -radius; k <= radius; ++k) sum += cs[x + k];
        out[x] = static_cast<std::uint8_t>(sum / divisor);
      }
    }
    for (int e = innerEnd; e < w; ++e) edge(e);
  }
  return Status::ok;
}

Status boxMean(ImageView<std::uint8_t> raster, int radius) {
  return enhanceKernels().boxMean(raster, radius);
}

template Status boxMeanAt<KernelLevel::portable>(ImageView<std::uint8_t>, int);
#if TAVRO_SSE2
template Status boxMeanAt<KernelLevel::sse2>(ImageView<std::uint8_t>, int);
#endif

}  // namespace tavro::enhance
