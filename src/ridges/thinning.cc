// Parallel thinning in two alternating subiterations.
#include <array>
#include <cstring>

#include "base/memory.h"
#include "base/simd.h"
#include "ridges/kernel_forms.h"
#include "ridges/neighbour_patterns.h"
#include "ridges/ridges.h"
#include "ridges/skeleton.h"

namespace tavro::ridges {
namespace {

// Patterns whose pixel each subiteration deletes.
constexpr int kDeleteFirst[47] = {0,   3,   5,   6,   7,   12,  14,  15,  20,  24,  28,  30,
                                  31,  48,  56,  60,  62,  63,  65,  67,  80,  88,  96,  97,
                                  99,  112, 120, 124, 126, 129, 131, 135, 143, 159, 191, 192,
                                  193, 195, 208, 216, 224, 225, 227, 240, 248, 252, 254};
constexpr int kDeleteSecond[47] = {0,   3,   5,   6,   7,   12,  13,  14,  15,  20,  22,  24,
                                   28,  30,  48,  52,  54,  56,  60,  62,  65,  80,  96,  112,
                                   120, 129, 131, 133, 135, 141, 143, 192, 193, 195, 199, 207,
                                   224, 225, 227, 231, 239, 240, 241, 243, 248, 249, 251};

using KeepTable = std::array<bool, 256>;

constexpr KeepTable makeKeepTable(const int (&deleted)[47]) {
  KeepTable t{};
  for (auto& v : t) v = true;
  for (int p : deleted) t[static_cast<std::size_t>(p)] = false;
  return t;
}
constexpr KeepTable kKeepFirst = makeKeepTable(kDeleteFirst);
constexpr KeepTable kKeepSecond = makeKeepTable(kDeleteSecond);
static_assert(!kKeepFirst[254] && !kKeepFirst[191] && !kKeepSecond[251] && !kKeepSecond[239]);

void clearRing(ImageView<std::uint8_t> img) {
  const int w = img.width, h = img.height;
  if (w <= 0 || h <= 0) return;
  std::memset(img.row(0), 0, static_cast<std::size_t>(w));
  std::memset(img.row(h - 1), 0, static_cast<std::size_t>(w));
  for (int y = 0; y < h; ++y) {
    img.at(0, y) = 0;
    img.at(w - 1, y) = 0;
  }
}

// One subiteration over the survivor list: keeps, in order, the pixels the table keeps.
bool subiterateList(const std::uint8_t* src, std::uint8_t* dst, int w, std::size_t pixels,
                    const KeepTable& keep, std::int32_t* list, std::size_t& count) {
  std::memset(dst, 0, pixels);
  const SkeletonView s{src, w, static_cast<int>(pixels / static_cast<std::size_t>(w))};
  std::size_t kept = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::int32_t i = list[k];
    if (!keep[static_cast<std::size_t>(s.interiorPattern(i))]) continue;
    dst[i] = 1;
    list[kept++] = i;
  }
  const bool deleted = kept != count;
  count = kept;
  return deleted;
}

}  // namespace

Status thinRidgesPlain(ImageView<std::uint8_t> ridges, ImageView<std::uint8_t> skeleton) {
  const int w = ridges.width, h = ridges.height;
  const auto pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::memset(skeleton.data, 0, pixels);
  if (w < 3 || h < 3) {
    std::memset(ridges.data, 0, pixels);
    return Status::ok;
  }
  HeapBuffer<std::int32_t> list = HeapBuffer<std::int32_t>::allocate(pixels);
  if (!list) return Status::outOfMemory;
  clearRing(ridges);

  // The first subiteration scans the whole image.
  const Skeleton source{ridges.data, w, h};
  std::size_t count = 0;
  bool deleted = false;
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      if (source.at(x, y) != 1) continue;
      if (!kKeepFirst[static_cast<std::size_t>(source.interiorPattern(static_cast<std::ptrdiff_t>(y) * w + x))]) {
        deleted = true;
        continue;
      }
      skeleton.at(x, y) = 1;
      list[count++] = y * w + x;
    }
  // Then the two subiterations alternate over the survivors until one deletes nothing.
  while (deleted) {
    deleted = subiterateList(skeleton.data, ridges.data, w, pixels, kKeepSecond, list.data(), count);
    if (!deleted) {
      std::memcpy(skeleton.data, ridges.data, pixels);
      break;
    }
    deleted = subiterateList(ridges.data, skeleton.data, w, pixels, kKeepFirst, list.data(), count);
  }
  clearRing(skeleton);
  return Status::ok;
}

#if TAVRO_AVX2
namespace {

using namespace patterns;

constexpr PatternBits kKeepFirstBits = patternBits(kKeepFirst);
constexpr PatternBits kKeepSecondBits = patternBits(kKeepSecond);

// Which rows a subiteration visits and where it notes its deletions: one byte a row. A row is
// visited when `visit` is null (every row) or when it or a row next to it had a deletion in
// either of the two subiterations before (visitA, visitB).
struct RowFlags {
  const std::uint8_t* visitA = nullptr;
  const std::uint8_t* visitB = nullptr;
  std::uint8_t* deleted = nullptr;
};

// One subiteration over the interior rows it visits, 32 pixels a step (the last step of a row
// overlaps the one before it and writes the same values again). A source pixel is set when it
// equals 1 in the first scan (any value in the later ones, which hold 0 and 1 only); its
// destination is 1 when it is set and the table keeps it, else 0, so every pixel of a visited
// row of the destination is written. Returns whether a set pixel was deleted.
__attribute__((target("avx2"))) bool subiterateImageAvx2(const std::uint8_t* src, std::uint8_t* dst, int w,
                                                        int h, const PatternBits& keep, const RowFlags& rows) {
  const PatternTable table = loadPatternTable(keep);
  const __m256i one = _mm256_set1_epi8(1);
  bool any = false;
  const int last = w - 1 - kChunk;  // the start of the last step of a row
  for (int y = 1; y < h - 1; ++y) {
    rows.deleted[y] = 0;
    if (rows.visitA != nullptr &&
        (rows.visitA[y - 1] | rows.visitA[y] | rows.visitA[y + 1] | rows.visitB[y - 1] |
         rows.visitB[y] | rows.visitB[y + 1]) == 0)
      continue;
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(y) * w;
    __m256i deleted = _mm256_setzero_si256();
    for (int x = 1;; x += kChunk) {
      if (x > last) x = last;
      const std::ptrdiff_t c = row + x;
      const __m256i set = _mm256_cmpeq_epi8(load32(src + c), one);
      __m256i kept = _mm256_setzero_si256();
      if (!_mm256_testz_si256(set, set)) {
        kept = _mm256_and_si256(set, lookUp(patterns32(src + c, w), table));
        deleted = _mm256_or_si256(deleted, _mm256_andnot_si256(kept, set));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + c), _mm256_and_si256(kept, one));
      if (x == last) break;
    }
    if (!_mm256_testz_si256(deleted, deleted)) {
      rows.deleted[y] = 1;
      any = true;
    }
  }
  return any;
}

// The same result as the plain form, which after its first scan visits only the survivors: a
// subiteration's decisions read only its source, so visiting every pixel decides the same. Every
// interior pixel of a destination is written, so no destination needs clearing after the first
// (the ring stays 0). From the third subiteration on, a row whose 3-row neighbourhood lost no
// pixel in the two subiterations before reads the same source as two subiterations ago, under
// the same table, so it decides as then; its destination (the buffer written then) already
// holds that result and it deletes nothing, and the row is not visited. The survivor list, which
// this form does not need, is still had, so that the allocation failures are those of the plain
// form; three of its rows of bytes hold the rows' deletion flags.
__attribute__((target("avx2"))) Status thinRidgesAvx2(ImageView<std::uint8_t> ridges, ImageView<std::uint8_t> skeleton) {
  const int w = ridges.width, h = ridges.height;
  if (w < kChunk + 2 || h < 3) return thinRidgesPlain(ridges, skeleton);
  const auto pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::memset(skeleton.data, 0, pixels);
  HeapBuffer<std::int32_t> list = HeapBuffer<std::int32_t>::allocate(pixels);
  if (!list) return Status::outOfMemory;
  clearRing(ridges);
  // Deletion flags of the last three subiterations, rows 0 and h - 1 always 0.
  std::uint8_t* flags[3];
  auto* bytes = reinterpret_cast<std::uint8_t*>(list.data());
  for (int k = 0; k < 3; ++k) {
    flags[k] = bytes + static_cast<std::size_t>(k) * static_cast<std::size_t>(h);
    flags[k][0] = flags[k][h - 1] = 0;
  }
  int round = 0;  // subiterations done
  auto subiterate = [&](const std::uint8_t* src, std::uint8_t* dst, const PatternBits& keep) {
    RowFlags rows;
    rows.deleted = flags[round % 3];
    if (round >= 2) {
      rows.visitA = flags[(round + 2) % 3];  // the one before
      rows.visitB = flags[(round + 1) % 3];  // two before
    }
    ++round;
    return subiterateImageAvx2(src, dst, w, h, keep, rows);
  };
  bool deleted = subiterate(ridges.data, skeleton.data, kKeepFirstBits);
  while (deleted) {
    deleted = subiterate(skeleton.data, ridges.data, kKeepSecondBits);
    if (!deleted) {
      std::memcpy(skeleton.data, ridges.data, pixels);
      break;
    }
    deleted = subiterate(ridges.data, skeleton.data, kKeepFirstBits);
  }
  clearRing(skeleton);
  return Status::ok;
}

}  // namespace
#endif

void offerThinningKernels(RidgeKernels& kernels, KernelLevel level) {
#if TAVRO_AVX2
  offerKernel(kernels.thinRidges, level, KernelLevel::avx2, thinRidgesAvx2);
#else
  (void)kernels;
  (void)level;
#endif
}

Status thinRidges(ImageView<std::uint8_t> ridges, ImageView<std::uint8_t> skeleton) {
  return ridgeKernels().thinRidges(ridges, skeleton);
}

}  // namespace tavro::ridges
