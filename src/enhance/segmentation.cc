// Foreground segmentation of the block grid and the refinement of the mask.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "enhance/constants.h"
#include "enhance/enhance.h"
#include "enhance/kernels.h"

namespace tavro::enhance {
namespace {

// Overwrites the outermost ring of blocks. The second loop starts at 1 and stops before nby - 1
// because the first has already written the corners. The mask needs at least one row and one
// column, or nby - 1 and nbx - 1 would address blocks outside it; segmentBlocks returns early on
// an empty mask for this reason.
void setFrame(ImageView<std::uint8_t> mask) {
  const int nbx = mask.width, nby = mask.height;
  for (int x = 0; x < nbx; ++x) {
    mask.at(x, 0) = kBackground;
    mask.at(x, nby - 1) = kBackground;
  }
  for (int y = 1; y < nby - 1; ++y) {
    mask.at(0, y) = kBackground;
    mask.at(nbx - 1, y) = kBackground;
  }
}

// Mean absolute deviation of a block's pixels, both means truncating.
int meanAbsoluteDeviation(ImageView<const std::uint8_t> image, int x0, int y0, int size) {
  int sum = 0;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) sum += image.at(x0 + x, y0 + y);
  const int pixels = size * size;
  // For example, 32 pixels of 10 and 32 of 21 sum to 992, so the mean is 15, not 15.5; the
  // distances then sum to 32 * 5 + 32 * 6 = 352, and 352 / 64 returns 5.
  const int mean = sum / pixels;
  int deviation = 0;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) deviation += std::abs(image.at(x0 + x, y0 + y) - mean);
  return deviation / pixels;
}

}  // namespace

int blockDeviationPlain(ImageView<const std::uint8_t> image, int x0, int y0) {
  return meanAbsoluteDeviation(image, x0, y0, kBlockSize);
}

#if TAVRO_SSE2
int blockDeviationSse2(ImageView<const std::uint8_t> image, int x0, int y0) {
  // Two rows of 8 pixels per register; psadbw sums each row's pixels (against 0) and then their
  // distances from the mean, exactly as the integer loops do.
  static_assert(kBlockSize == 8, "a block row is 8 bytes");
  __m128i rows[kBlockSize / 2];
  __m128i sum = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  for (int k = 0; k < kBlockSize / 2; ++k) {
    // The load takes exactly 8 bytes, so a block at the right edge of the image is read without
    // touching bytes beyond it.
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(image.row(y0 + 2 * k) + x0));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(image.row(y0 + 2 * k + 1) + x0));
    rows[k] = _mm_unpacklo_epi64(a, b);
    sum = _mm_add_epi64(sum, _mm_sad_epu8(rows[k], zero));
  }
  constexpr int kPixels = kBlockSize * kBlockSize;
  // psadbw leaves one partial sum in each 64-bit half, hence the shift by 8 bytes and the
  // addition. The total is at most 64 * 255 = 16320, so the low 32 bits of each half hold it
  // whole.
  const int total = _mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8));
  const int mean = total / kPixels;
  // The cast may make the char negative, but the bit pattern is kept and psadbw reads it as
  // unsigned: a mean of 200 is still compared as 200.
  const __m128i m = _mm_set1_epi8(static_cast<char>(mean));
  __m128i dev = _mm_setzero_si128();
  for (const __m128i& r : rows) dev = _mm_add_epi64(dev, _mm_sad_epu8(r, m));
  const int deviation = _mm_cvtsi128_si32(dev) + _mm_cvtsi128_si32(_mm_srli_si128(dev, 8));
  return deviation / kPixels;
}
#endif

bool faintRidgeTexture(int deviation, int tailSpread) {
  // The upper bound grows with the spread, so a deviation too large for the image's grey range is
  // rejected; at a spread of 0 every positive deviation fails here.
  if (deviation < kMinFaintDeviation || deviation > kMaxDeviationPerSpread * tailSpread) return false;
  // The normalisation multiplies deviations by 256 / spread when it stretches; otherwise the
  // segmentation sees the deviation as it is.
  return tailSpread >= kMinimumRange ? deviation >= kDeviationThreshold
                                     : deviation * kStretchedRange >= kDeviationThreshold * tailSpread;
}

namespace {

double percentOf(const RidgeTexture& t) { return t.blocks > 0 ? 100.0 * t.texturedBlocks / t.blocks : 0.0; }

// Cross-multiplied, so nothing is rounded: 3 of 40 blocks reach 7 percent (300 >= 280) but not 8
// (300 < 320). Requiring a textured block keeps an empty grid from passing as 0 >= 0.
bool reaches(const RidgeTexture& t, int percent) {
  return t.texturedBlocks > 0 && 100LL * t.texturedBlocks >= static_cast<long long>(percent) * t.blocks;
}

}  // namespace

double FingerPresence::texturedPercent() const { return percentOf(texture); }

double FingerPresence::faintPercent() const { return percentOf(faintTexture); }

// The faint route has no spread test of its own, because faintRidgeTexture has already weighed
// each block's deviation against the spread.
bool FingerPresence::present() const {
  return (reaches(texture, kMinTexturedPercent) && tails.bright - tails.dark >= kMinTailSpread) ||
         reaches(faintTexture, kMinFaintPercent);
}

FingerPresence measureFingerPresence(ImageView<const std::uint8_t> padded) {
  FingerPresence p;
  p.tails = greyTails(padded, kTailFraction);
  const int spread = p.tails.bright - p.tails.dark;
  // The frame is background whatever it holds (the segmentation's rule), so only the blocks
  // inside it count; each block's deviation serves both measures.
  const BlockGrid grid = BlockGrid::of(padded.width, padded.height);
  const auto deviation = enhanceKernels().blockDeviation;
  for (int by = 1; by < grid.nby - 1; ++by)
    for (int bx = 1; bx < grid.nbx - 1; ++bx) {
      const int d = deviation(padded, bx * BlockGrid::kBlockSize, by * BlockGrid::kBlockSize);
      p.texture.texturedBlocks += d >= kDeviationThreshold ? 1 : 0;
      p.faintTexture.texturedBlocks += faintRidgeTexture(d, spread) ? 1 : 0;
    }
  // Each side is clamped before multiplying; otherwise a 1 by 1 grid would give -1 * -1 = 1 inner
  // block.
  p.texture.blocks = p.faintTexture.blocks = std::max(grid.nbx - 2, 0) * std::max(grid.nby - 2, 0);
  return p;
}

void segmentBlocks(ImageView<const std::uint8_t> image,
                   ImageView<std::uint8_t> mask, int threshold) {
  if (mask.width <= 0 || mask.height <= 0 ||
      mask.width > image.width / kBlockSize || mask.height > image.height / kBlockSize)
    return;  // a mask must be the image's block grid (or part of it)
  setFrame(mask);
  const auto deviation = enhanceKernels().blockDeviation;
  for (int by = 0; by < mask.height; ++by)
    for (int bx = 0; bx < mask.width; ++bx) {
      std::uint8_t& m = mask.at(bx, by);
      // The mask is input as well as output: a block that arrives as background stays so and is
      // not measured. This is also how the frame, set just before, survives the loop.
      if (m == kBackground) continue;
      m = deviation(image, bx * kBlockSize, by * kBlockSize) < threshold
              ? kBackground
              : kForeground;
    }
  cleanMask(mask);
}

void cleanMask(ImageView<std::uint8_t> mask) {
  const int nbx = mask.width, nby = mask.height;
  // 1. Opposite pairs, in place: a block sees the updated row above and the old row below.
  for (int y = 1; y < nby - 1; ++y)
    for (int x = 1; x < nbx - 1; ++x) {
      // The left and right neighbours are not consulted. The pairs are copied before the block is
      // written.
      const std::uint8_t pairs[3][2] = {{mask.at(x, y - 1), mask.at(x, y + 1)},
                                        {mask.at(x + 1, y - 1), mask.at(x - 1, y + 1)},
                                        {mask.at(x - 1, y - 1), mask.at(x + 1, y + 1)}};
      std::uint8_t& m = mask.at(x, y);
      bool bothForeground = false, bothBackground = false;
      for (const auto& pair : pairs) {
        bothForeground = bothForeground || (pair[0] != kBackground && pair[1] != kBackground);
        bothBackground = bothBackground || (pair[0] == kBackground && pair[1] == kBackground);
      }
      // Only the pair kind opposite to the block's own state matters, so with one pair all
      // foreground and another all background the block flips, whichever state it had.
      if (m == kBackground) {
        if (bothForeground) m = kForeground;
      } else if (bothBackground) {
        m = kBackground;
      }
    }
  // 2. Rows: background between the first and the last foreground block is a filled gap.
  for (int y = 0; y < nby; ++y) {
    // A row without foreground leaves both at 0, and the fill loop does not run. With foreground
    // at columns 2 and 6 only, columns 3 to 5 become kFilledGap.
    int first = 0, last = 0;
    for (int x = 0; x < nbx; ++x)
      if (mask.at(x, y) == kForeground) {
        first = x;
        break;
      }
    for (int x = nbx - 1; x >= 1; --x)
      if (mask.at(x, y) == kForeground) {
        last = x;
        break;
      }
    for (int x = first; x < last; ++x)
      if (mask.at(x, y) == kBackground) mask.at(x, y) = kFilledGap;
  }
  // 3. Columns: the same between the first and the last block that is not background.
  for (int x = 0; x < nbx; ++x) {
    // Gaps filled by the row pass count as ends here, so the row pass has to come first.
    int first = 0, last = 0;
    for (int y = 0; y < nby; ++y)
      if (mask.at(x, y) != kBackground) {
        first = y;
        break;
      }
    for (int y = nby - 1; y >= 1; --y)
      if (mask.at(x, y) != kBackground) {
        last = y;
        break;
      }
    for (int y = first; y < last; ++y)
      if (mask.at(x, y) == kBackground) mask.at(x, y) = kFilledGap;
  }
}

void maskByStrength(ImageView<const std::uint8_t> segments, ImageView<const float> strength,
                    ImageView<std::uint8_t> mask) {
  // The negated comparison keeps a block whose strength is NaN. Filled gaps that pass become plain
  // foreground.
  for (int y = 0; y < mask.height; ++y)
    for (int x = 0; x < mask.width; ++x)
      mask.at(x, y) = segments.at(x, y) != kBackground &&
                              !(static_cast<double>(strength.at(x, y)) < kMinStrength)
                          ? kForeground
                          : kBackground;
}

Status keepLargestRegion(ImageView<std::uint8_t> mask, Diagnostics* diagnostics) {
  // Allocated before the mask is touched, so a failed allocation leaves the mask unchanged.
  Image<std::uint8_t> labels = Image<std::uint8_t>::allocate(mask.width, mask.height);
  if (!labels) return Status::outOfMemory;
  for (int y = 0; y < mask.height; ++y)
    for (int x = 0; x < mask.width; ++x)
      if (mask.at(x, y) == kForeground) mask.at(x, y) = 0;
  (void)labelRegions(mask, labels.view(), diagnostics);
  // One counter for each value a byte can hold, so no label can index outside the array.
  std::array<int, 256> sizes{};
  for (int y = 0; y < mask.height; ++y)
    for (int x = 0; x < mask.width; ++x)
      if (labels.view().at(x, y) != kUnlabelled) ++sizes[labels.view().at(x, y)];
  // If nothing was labelled, best stays -1, which no label equals, and the whole mask becomes
  // background. The strict comparison below gives a tie to the lowest label.
  int best = -1, bestSize = 0;
  for (int label = 0; label < kUnlabelled; ++label)
    if (sizes[static_cast<std::size_t>(label)] > bestSize) {
      bestSize = sizes[static_cast<std::size_t>(label)];
      best = label;
    }
  for (int y = 0; y < mask.height; ++y)
    for (int x = 0; x < mask.width; ++x)
      mask.at(x, y) = labels.view().at(x, y) == best ? kForeground : kBackground;
  return Status::ok;
}

}  // namespace tavro::enhance
