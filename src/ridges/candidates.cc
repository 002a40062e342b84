// Candidate search, spur removal and the border blocks of the foreground.
#include <algorithm>
#include <array>

#include "base/simd.h"
#include "ridges/kernel_forms.h"
#include "ridges/neighbour_patterns.h"
#include "ridges/ridges.h"
#include "ridges/skeleton.h"

namespace tavro::ridges {
namespace {

constexpr int kCandidatePatterns[58] = {
    1,   2,   3,   4,   6,   8,   12,  16,  21,  24,  32,  37,  41,  42,  43,  45,  48,  53,  64,  69,
    73,  74,  75,  77,  81,  82,  83,  84,  86,  89,  90,  96,  101, 105, 106, 128, 138, 146, 148, 149,
    150, 154, 156, 162, 164, 165, 166, 168, 169, 170, 172, 178, 180, 190, 192, 202, 210, 212};

// Turns the list into one entry per 8-bit pattern, so the order of the list does not matter. The
// AVX2 scan takes its bits from the same table, which keeps both scans in step when a pattern
// changes.
constexpr std::array<bool, 256> makeCandidateTable() {
  std::array<bool, 256> t{};
  for (int p : kCandidatePatterns) t[static_cast<std::size_t>(p)] = true;
  return t;
}
constexpr auto kCandidateTable = makeCandidateTable();
static_assert(!kCandidateTable[129] && kCandidateTable[156] && kCandidateTable[170] &&
              kCandidateTable[190]);

// removeBorderBlockCandidates takes a block with any other value as foreground.
constexpr std::uint8_t kNoOrientation = 255;

// Trace patterns that continue a trace besides single neighbours, with the way to go.
struct Continuation {
  int pattern;
  int dx, dy;
};
// In each pattern one straight neighbour faces two diagonal ones, and the trace takes the straight
// one. 0x4a has bits 1, 3 and 6, which kMoves in classify.cc follows to NE, SE and W, so the way
// is W.
constexpr Continuation kSpurContinuations[4] = {
    {0x4a, -1, 0}, {0x92, 0, 1}, {0xa4, 1, 0}, {0x29, 0, -1}};

// The trace pattern of cur with prev counted as clear (odd values set).
int tracePattern(const Skeleton& s, int x, int y, int prevX, int prevY) {
  // Leaving prev out keeps the trace from turning back; with it, a plain ridge pixel would show
  // two neighbours and match no single-bit pattern.
  int pattern = 0;
  for (int k = 0; k < 8; ++k) {
    const int nx = x + kTraceWeights[k].dx, ny = y + kTraceWeights[k].dy;
    if (nx == prevX && ny == prevY) continue;
    if (s.at(nx, ny) & 1) pattern |= 1 << k;
  }
  return pattern;
}

}  // namespace

bool isCandidatePattern(int pattern) {
  return pattern >= 0 && pattern < 256 && kCandidateTable[static_cast<std::size_t>(pattern)];
}

// Tests the count, then all coordinates, then the codes, and reports the first kind that fails.
// Coordinates must keep one pixel off the edge, so that the eight neighbours of a listed point lie
// inside the image.
ListCheck checkList(const CandidateList& list, int width, int height, int maxCount,
                    bool checkCodes) {
  if (list.count < kMinMinutiae || list.count > maxCount) return ListCheck::count;
  for (int i = 0; i < list.count; ++i)
    if (list.x[i] < 1 || list.y[i] < 1 || list.x[i] > width - 2 || list.y[i] > height - 2)
      return ListCheck::coordinates;
  if (!checkCodes) return ListCheck::ok;
  for (int i = 0; i < list.count; ++i)
    if (list.code[i] > kMaxCode) return ListCheck::codeTooHigh;
  for (int i = 0; i < list.count; ++i)
    if (list.code[i] >= kRemoved && list.code[i] < kBifurcationBase) return ListCheck::codeRemoved;
  return ListCheck::ok;
}

namespace {

// The plain scan of row y from column `from` to W - 2; false when the list became full.
bool findCandidatesInRow(const Skeleton& s, int y, int from, CandidateList& list, int room) {
  for (int x = from; x < s.w - 1; ++x) {
    if (s.at(x, y) == 0) continue;
    if (!isCandidatePattern(s.interiorPattern(static_cast<std::ptrdiff_t>(y) * s.w + x))) {
      s.set(x, y, kRidge);
      continue;
    }
    s.set(x, y, kMarked);
    // The count must be below room on entry, as the point is written first and the count compared
    // after. Once the list is full, the pixels further on keep their input values.
    list.x[list.count] = static_cast<std::int16_t>(x);
    list.y[list.count] = static_cast<std::int16_t>(y);
    list.code[list.count] = 0;
    if (++list.count == room) return false;
  }
  return true;
}

}  // namespace

void findCandidatesPlain(ImageView<std::uint8_t> skeleton, CandidateList& list) {
  const Skeleton s{skeleton.data, skeleton.width, skeleton.height};
  const int room = std::min(list.capacity, kCandidateCapacity);
  list.count = 0;
  // The outermost rows and columns are left out, since a pattern needs all eight neighbours.
  for (int y = 1; y < s.h - 1; ++y)
    if (!findCandidatesInRow(s, y, 1, list, room)) return;
}

#if TAVRO_AVX2
namespace {

using namespace patterns;

constexpr PatternBits kCandidateBits = patternBits(kCandidateTable);

// The rewriting of a scan leaves every non-zero pixel non-zero, so the patterns of a row can be
// taken from the row as it stands, 32 pixels at a time. A step whose candidates would fill the
// list, and the columns after the last whole step, take the plain scan, which stops exactly at
// the last candidate the list has room for.
__attribute__((target("avx2"))) void findCandidatesAvx2(ImageView<std::uint8_t> skeleton, CandidateList& list) {
  const Skeleton s{skeleton.data, skeleton.width, skeleton.height};
  const int room = std::min(list.capacity, kCandidateCapacity);
  const std::ptrdiff_t w = s.w;
  list.count = 0;
  const PatternTable table = loadPatternTable(kCandidateBits);
  const __m256i zero = _mm256_setzero_si256();
  for (int y = 1; y < s.h - 1; ++y) {
    int x = 1;
    // A step may reach column W - 2 at most, as its patterns read one column further. With W = 100
    // the steps start at 1, 33 and 65, and columns 97 and 98 are left to the plain scan.
    for (; x + kChunk <= s.w - 1; x += kChunk) {
      std::uint8_t* c = s.p + y * w + x;
      const __m256i centre = load32(c);
      const __m256i set = _mm256_xor_si256(_mm256_cmpeq_epi8(centre, zero), _mm256_set1_epi8(-1));
      if (_mm256_testz_si256(set, set)) continue;
      const __m256i marked = _mm256_and_si256(set, lookUp(patterns32(c, w), table));
      auto found = static_cast<std::uint32_t>(_mm256_movemask_epi8(marked));
      // The test is >= and not >: on the candidate that fills the list the plain scan returns at
      // once, while storing the whole step would also rewrite the pixels after it.
      if (list.count + __builtin_popcount(found) >= room) {
        if (!findCandidatesInRow(s, y, x, list, room)) return;
        x = s.w;  // the row is done
        break;
      }
      // 3 for a candidate, 1 for another ridge pixel, 0 stays 0.
      const __m256i value = _mm256_and_si256(set, _mm256_blendv_epi8(_mm256_set1_epi8(kRidge), _mm256_set1_epi8(kMarked), marked));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(c), value);
      // Takes the lowest set bit each time, so points enter from left to right as in the plain
      // scan: bits 2 and 4 give x + 2, then x + 4.
      for (; found != 0; found &= found - 1) {
        list.x[list.count] = static_cast<std::int16_t>(x + __builtin_ctz(found));
        list.y[list.count] = static_cast<std::int16_t>(y);
        list.code[list.count] = 0;
        ++list.count;
      }
    }
    if (x < s.w - 1 && !findCandidatesInRow(s, y, x, list, room)) return;
  }
}

}  // namespace
#endif

void offerCandidateKernels(RidgeKernels& kernels, KernelLevel level) {
#if TAVRO_AVX2
  offerKernel(kernels.findCandidates, level, KernelLevel::avx2, findCandidatesAvx2);
#else
  (void)kernels;
  (void)level;
#endif
}

void findCandidates(ImageView<std::uint8_t> skeleton, CandidateList& list) {
  ridgeKernels().findCandidates(skeleton, list);
}

// Follows the ridge from each listed ending and clears it when the trace stops within the limit.
// Pixels change only after a trace has stopped, but later candidates see what earlier ones
// cleared. The list is only read, so it still holds the points of cleared spurs.
Status removeSpurs(int traceLimit, const CandidateList& list, ImageView<std::uint8_t> skeleton) {
  const Skeleton s{skeleton.data, skeleton.width, skeleton.height};
  switch (checkList(list, s.w, s.h, kMaxListed, false)) {
    case ListCheck::ok: break;
    case ListCheck::count: return Status::spurCountOutOfRange;
    default: return Status::spurCoordinateOutOfRange;
  }
  std::array<int, 2 * kCandidateCapacity> traced{};  // x, y of each traced pixel
  for (int i = 0; i < list.count; ++i) {
    const int cx = list.x[i], cy = list.y[i];
    int neighbours = 0, nx = 0, ny = 0;
    for (const Neighbour& d : kBranchOrder)
      if (s.at(cx + d.dx, cy + d.dy) & 1) {
        ++neighbours;
        nx = cx + d.dx;
        ny = cy + d.dy;
      }
    // Only a point with exactly one set neighbour can be the tip of a spur.
    if (neighbours != 1) continue;
    int prevX = cx, prevY = cy, curX = nx, curY = ny, n = 0;
    // The cap keeps n within the room of traced. traceLimit must not be negative, as n is compared
    // for equality; a trace that stops on pixel number limit is still cleared, and one more move
    // makes it a long ridge.
    const int limit = std::min(traceLimit, kCandidateCapacity);
    for (;;) {
      if (n == limit) break;  // a long ridge: nothing changes
      traced[static_cast<std::size_t>(2 * n)] = curX;
      traced[static_cast<std::size_t>(2 * n + 1)] = curY;
      ++n;
      const int pattern = tracePattern(s, curX, curY, prevX, prevY);
      int stepX = 0, stepY = 0;
      bool moves = false;
      for (int k = 0; k < 8 && !moves; ++k)
        if (pattern == 1 << k) {
          stepX = kTraceWeights[k].dx;
          stepY = kTraceWeights[k].dy;
          moves = true;
        }
      for (const Continuation& c : kSpurContinuations)
        if (!moves && pattern == c.pattern) {
          stepX = c.dx;
          stepY = c.dy;
          moves = true;
        }
      if (moves) {
        prevX = curX;
        prevY = curY;
        curX += stepX;
        curY += stepY;
        continue;
      }
      // The trace stops at cur: a junction keeps cur, a dead end goes whole.
      const bool junction = isCandidatePattern(s.pattern(curX, curY)) && pattern != 0;
      s.set(cx, cy, 0);
      for (int k = 0; k < n - (junction ? 1 : 0); ++k)
        s.set(traced[static_cast<std::size_t>(2 * k)], traced[static_cast<std::size_t>(2 * k + 1)], 0);
      break;
    }
  }
  return Status::ok;
}

void removeBorderBlockCandidates(ImageView<const std::uint8_t> orientation,
                                 CandidateList& list) {
  const int nbx = orientation.width, nby = orientation.height;
  // Removed points are set to (0, 0) for compact to drop at the end. The scans list no point in
  // row or column 0, so the mark cannot meet a real one, and a block may be passed in more than
  // once.
  auto removeIn = [&](int bx, int by) {
    for (int i = 0; i < list.count; ++i) {
      if (list.x[i] == 0 && list.y[i] == 0) continue;
      if (list.x[i] >= bx * kBlockSize && list.x[i] < (bx + 1) * kBlockSize &&
          list.y[i] >= by * kBlockSize && list.y[i] < (by + 1) * kBlockSize) {
        list.x[i] = 0;
        list.y[i] = 0;
      }
    }
  };
  // Only the outermost foreground block on each side counts: in a row of 255, 7, 4, 3, 255 blocks
  // 1 and 3 lose their points, and block 2 does so only if it ends its column. A row of background
  // alone removes nothing.
  for (int r = 0; r < nby; ++r)
    for (int c = 0; c < nbx; ++c)
      if (orientation.at(c, r) != kNoOrientation) {
        removeIn(c, r);
        break;
      }
  for (int r = 0; r < nby; ++r)
    for (int c = nbx - 1; c >= 0; --c)
      if (orientation.at(c, r) != kNoOrientation) {
        removeIn(c, r);
        break;
      }
  for (int c = 0; c < nbx; ++c) {
    for (int r = 0; r < nby; ++r)
      if (orientation.at(c, r) != kNoOrientation) {
        removeIn(c, r);
        break;
      }
    for (int r = nby - 1; r >= 0; --r)
      if (orientation.at(c, r) != kNoOrientation) {
        removeIn(c, r);
        break;
      }
  }
  list.compact([&](int i) { return list.x[i] != 0 && list.y[i] != 0; });
}

}  // namespace tavro::ridges
