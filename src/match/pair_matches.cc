#include "match/pair_matches.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/simd.h"
#include "match/lane_positions.h"
#include "match/relation_groups.h"

namespace tavro::match {
namespace {

// Every comparison that can pass either test lies within these bounds: a length difference of
// 23 (11 after halving), and a rotation of 60 (voting) or theta +- 15 with |theta| <= 60.
constexpr int kLooseLengthDifference = 2 * kMaxLengthDifference + 1;
constexpr int kLooseRotation = kMaxRotation + kAlignmentRotationTolerance;
static_assert(kLooseRotation <= INT8_MAX, "pair matches keep the rotation in 8 bits");
constexpr int kMaxFastCoordinate = 8191;
constexpr int kMinFastAngle = -359, kMaxFastAngle = 179;

// Once the set-1 length is at least this, every set-2 length within the loose window is 70 or
// more as well, so neither test halves the difference and 11 is the whole window.
constexpr int kLongPairFrom = kShortPair + kLooseLengthDifference + 1;

// Grid cells of set-2 pair line angles: steps that divide the turn and are at least the angle
// tolerance, so that a window of twice the tolerance spans at most three cells.
constexpr int kAngleCellWidths[] = {20, 24, 30, 36, 40, 45, 60, 72, 90, 120, 180, 360};
constexpr int kMaxWindowCells = 3;
constexpr std::size_t kMaxPairMatches = std::size_t{1} << 18;
constexpr std::size_t kInitialPairMatches = 1024;
constexpr std::size_t kExpectedMatchesPerPair = 2;

int angleCellWidth(int tolerance) {
  for (int w : kAngleCellWidths)
    if (w >= 2 * tolerance + 1) return w;
  return kFullTurn;
}

// -w <= v <= w.
inline bool inWindow(int v, int w) {
  return static_cast<unsigned>(v + w) <= static_cast<unsigned>(2 * w);
}

// angularDistance for angles in -179 .. 180, as a minimum rather than a branch.
inline int circularDistance(int a, int b) {
  const int d = std::abs(a - b);
  return std::min(d, kFullTurn - d);
}

// The grid cells of pair angles (-179 .. 180) for one angle tolerance, and for each angle the
// cells that hold every angle within the tolerance of it, in turn order.
class AngleCells {
 public:
  explicit AngleCells(int tolerance) {
    const int width = angleCellWidth(tolerance);
    count_ = kFullTurn / width;
    auto cellOf = [&](int a) {  // any angle from -360 to 360
      int v = (a + kHalfTurn - 1) % kFullTurn;  // -179 .. 180 onto 0 .. 359
      if (v < 0) v += kFullTurn;
      return v / width;
    };
    for (int a = -kHalfTurn + 1; a <= kHalfTurn; ++a) {
      const auto at = static_cast<std::size_t>(a + kHalfTurn - 1);
      cells_[at] = static_cast<std::uint8_t>(cellOf(a));
      const int first = cellOf(a - tolerance), last = cellOf(a + tolerance);
      Around& around = around_[at];
      around.count = static_cast<std::uint8_t>((last - first + count_) % count_ + 1);
      for (int k = 0; k < around.count; ++k)
        around.cells[k] = static_cast<std::uint8_t>((first + k) % count_);
    }
  }
  [[nodiscard]] int count() const { return count_; }
  [[nodiscard]] int of(int a) const { return cells_[static_cast<std::size_t>(a + kHalfTurn - 1)]; }
  struct Around {
    std::uint8_t count = 0;
    std::array<std::uint8_t, kMaxWindowCells> cells{};
  };
  [[nodiscard]] const Around& around(int a) const {
    return around_[static_cast<std::size_t>(a + kHalfTurn - 1)];
  }

 private:
  int count_ = 1;
  std::array<std::uint8_t, kFullTurn> cells_{};
  std::array<Around, kFullTurn> around_{};
};

// The cells of a tolerance: those of the two tolerances the matcher sets are made once.
const AngleCells& angleCellsFor(int tolerance, std::optional<AngleCells>& other) {
  static const AngleCells dense(kDenseAngleTolerance), sparse(kSparseAngleTolerance);
  if (tolerance == kDenseAngleTolerance) return dense;
  if (tolerance == kSparseAngleTolerance) return sparse;
  return other.emplace(tolerance);
}

// Length buckets of the grid: 16 lengths wide at least, and at most this many.
constexpr int kMinBucketShift = 4;
constexpr int kMaxLengthBuckets = 32;

// The grid of set-2 pairs as columns of 16-bit fields, `stride` entries each; `ends` holds
// j << 8 | l.
constexpr int kGridColumns = 5;
struct GridColumns {
  GridColumns(std::int16_t* base, std::size_t stride)
      : distance(base), direction(base + stride), fromAngle(base + 2 * stride),
        toAngle(base + 3 * stride), ends(base + 4 * stride) {}
  std::int16_t *distance, *direction, *fromAngle, *toAngle, *ends;
};

// The pair tests are made on this many grid entries at once (16 in the AVX2 form, 8 in the
// others); the grid's columns have room for the overrun of a last block.
constexpr int kPassLanes = 8;
constexpr int kWidePassLanes = 16;

// The lanes below `remaining` of a block of `lanes` (all of them from `lanes` on).
template <int lanes>
inline unsigned laneMask(int remaining) {
  return remaining >= lanes ? (1u << lanes) - 1u : (1u << remaining) - 1u;
}

constexpr std::size_t kHitOverrun = 8;
// A hit holds its grid position in the low bits and the set-1 neighbour i2 above them.
constexpr int kHitNeighbourShift = 16;
constexpr int kHitPositionMask = (1 << kHitNeighbourShift) - 1;
static_assert(kMaxSetMinutiae * (kMaxSetMinutiae - 1) + kWidePassLanes <= kHitPositionMask,
              "grid positions fit below the neighbour");
// The hit buffer has room for the hits of this many pairs that pass against every grid entry.
constexpr std::size_t kRowHitPairs = 4;

// Writes the grid positions k + b of the set bits b of `passing` to `hits` in rising order and
// returns their number; `hits` has room for eight more than that past its end.
inline int writeHitsPortable(unsigned passing, int k, std::int32_t* hits) {
  int found = 0;
  for (; passing != 0; passing &= passing - 1) hits[found++] = k + std::countr_zero(passing);
  return found;
}

// The loose pair test of a set-1 pair against grid entries: the length window, both angle
// tolerances and the rotation bound, each entry's result one bit.
class PassTestPortable {
 public:
  static constexpr int kLanes = kPassLanes;
  PassTestPortable(const PairEntry& e1, int window, int tolerance)
      : shortest_(e1.distance - window), longest_(e1.distance + window),
        direction_(e1.direction), fromAngle_(e1.fromAngle), toAngle_(e1.toAngle),
        tolerance_(tolerance) {}

  static int writeHits(unsigned passing, int k, std::int32_t* hits) {
    return writeHitsPortable(passing, k, hits);
  }

  [[nodiscard]] unsigned passes(const GridColumns& g, int k) const {
    unsigned bits = 0;
    for (int lane = 0; lane < kPassLanes; ++lane) bits |= passesOne(g, k + lane) << lane;
    return bits;
  }

 private:
  [[nodiscard]] unsigned passesOne(const GridColumns& g, int at) const {
    const int r = wrapAngle(g.direction[at] - direction_);
    return g.distance[at] >= shortest_ && g.distance[at] <= longest_ &&
                   circularDistance(fromAngle_, g.fromAngle[at]) <= tolerance_ &&
                   circularDistance(toAngle_, g.toAngle[at]) <= tolerance_ &&
                   inWindow(r, kLooseRotation)
               ? 1u
               : 0u;
  }

  int shortest_, longest_, direction_, fromAngle_, toAngle_, tolerance_;
};

#if TAVRO_SSE2
class PassTestSse2 {
 public:
  static constexpr int kLanes = kPassLanes;
  // Strict comparisons give the inclusive bounds: d >= shortest, d <= longest, an angle
  // difference within t of 0 or of a full turn, a rotation within the loose bound.
  PassTestSse2(const PairEntry& e1, int window, int tolerance)
      : belowShortest_(_mm_set1_epi16(static_cast<short>(e1.distance - window))),
        aboveLongest_(_mm_set1_epi16(static_cast<short>(e1.distance + window))),
        direction1_(_mm_set1_epi16(static_cast<short>(e1.direction))),
        fromAngle1_(_mm_set1_epi16(static_cast<short>(e1.fromAngle))),
        toAngle1_(_mm_set1_epi16(static_cast<short>(e1.toAngle))),
        nearZero_(_mm_set1_epi16(static_cast<short>(tolerance + 1))),
        nearTurn_(_mm_set1_epi16(static_cast<short>(kFullTurn - tolerance - 1))) {}

  static int writeHits(unsigned passing, int k, std::int32_t* hits) {
    const auto* at = reinterpret_cast<const __m128i*>(kLanePositions[passing].at.data());
    const __m128i base = _mm_set1_epi32(k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hits), _mm_add_epi32(_mm_load_si128(at), base));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hits + 4),
                     _mm_add_epi32(_mm_load_si128(at + 1), base));
    return std::popcount(passing);
  }

  [[nodiscard]] unsigned passes(const GridColumns& g, int k) const {
    const __m128i distance = load(g.distance + k);
    const __m128i lengthOut = _mm_or_si128(_mm_cmplt_epi16(distance, belowShortest_),
                                           _mm_cmpgt_epi16(distance, aboveLongest_));
    const __m128i anglesOk =
        _mm_and_si128(angleWithin(load(g.fromAngle + k), fromAngle1_),
                      angleWithin(load(g.toAngle + k), toAngle1_));
    // The rotation within the loose bound once wrapped: both directions lie in -179 .. 180,
    // so this is their circular distance at most the bound, tested as the angles are.
    const __m128i rotationOk = angleWithin(load(g.direction + k), direction1_, nearRotation_,
                                           farRotation_);
    const __m128i all = _mm_andnot_si128(lengthOut, _mm_and_si128(anglesOk, rotationOk));
    // One bit per 16-bit lane.
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(all, _mm_setzero_si128())));
  }

 private:
  static __m128i load(const std::int16_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  // |a - b| below `nearZero` or above `nearTurn`.
  static __m128i angleWithin(__m128i a, __m128i b, __m128i nearZero, __m128i nearTurn) {
    const __m128i d = _mm_sub_epi16(a, b);
    const __m128i ad = _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));
    return _mm_or_si128(_mm_cmplt_epi16(ad, nearZero), _mm_cmpgt_epi16(ad, nearTurn));
  }
  [[nodiscard]] __m128i angleWithin(__m128i a, __m128i b) const {
    return angleWithin(a, b, nearZero_, nearTurn_);
  }
  __m128i belowShortest_, aboveLongest_, direction1_, fromAngle1_, toAngle1_, nearZero_, nearTurn_;
  __m128i nearRotation_ = _mm_set1_epi16(kLooseRotation + 1);
  __m128i farRotation_ = _mm_set1_epi16(kFullTurn - kLooseRotation - 1);
};
#endif

#if TAVRO_AVX2
#define TAVRO_TARGET_AVX2 __attribute__((target("avx2")))
// PassTestSse2 on sixteen entries at once.
class PassTestAvx2 {
 public:
  static constexpr int kLanes = kWidePassLanes;
  TAVRO_TARGET_AVX2 PassTestAvx2(const PairEntry& e1, int window, int tolerance)
      : belowShortest_(_mm256_set1_epi16(static_cast<short>(e1.distance - window))),
        aboveLongest_(_mm256_set1_epi16(static_cast<short>(e1.distance + window))),
        direction1_(_mm256_set1_epi16(static_cast<short>(e1.direction))),
        fromAngle1_(_mm256_set1_epi16(static_cast<short>(e1.fromAngle))),
        toAngle1_(_mm256_set1_epi16(static_cast<short>(e1.toAngle))),
        nearZero_(_mm256_set1_epi16(static_cast<short>(tolerance + 1))),
        nearTurn_(_mm256_set1_epi16(static_cast<short>(kFullTurn - tolerance - 1))) {}

  TAVRO_TARGET_AVX2 static int writeHits(unsigned passing, int k, std::int32_t* hits) {
    const unsigned low = passing & 0xFFu, high = passing >> 8;
    const int lowCount = std::popcount(low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(hits),
                        _mm256_add_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(
                                             kLanePositions[low].at.data())),
                                         _mm256_set1_epi32(k)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(hits + lowCount),
                        _mm256_add_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(
                                             kLanePositions[high].at.data())),
                                         _mm256_set1_epi32(k + 8)));
    return lowCount + std::popcount(high);
  }

  [[nodiscard]] TAVRO_TARGET_AVX2 unsigned passes(const GridColumns& g, int k) const {
    const __m256i distance = load(g.distance + k);
    const __m256i lengthOut = _mm256_or_si256(_mm256_cmpgt_epi16(belowShortest_, distance),
                                              _mm256_cmpgt_epi16(distance, aboveLongest_));
    const __m256i anglesOk = _mm256_and_si256(angleWithin(load(g.fromAngle + k), fromAngle1_),
                                              angleWithin(load(g.toAngle + k), toAngle1_));
    const __m256i rotationOk = angleWithin(load(g.direction + k), direction1_,
                                           _mm256_set1_epi16(kLooseRotation + 1),
                                           _mm256_set1_epi16(kFullTurn - kLooseRotation - 1));
    const __m256i all = _mm256_andnot_si256(lengthOut, _mm256_and_si256(anglesOk, rotationOk));
    // One bit per 16-bit lane: the packing works within each 128-bit half, so the halves'
    // eight bits are taken from the low and the high quadword of the packed result.
    const __m256i packed = _mm256_packs_epi16(all, _mm256_setzero_si256());
    const auto bytes = static_cast<unsigned>(_mm256_movemask_epi8(packed));
    return (bytes & 0xFFu) | ((bytes >> 8) & 0xFF00u);
  }

 private:
  TAVRO_TARGET_AVX2 static __m256i load(const std::int16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  TAVRO_TARGET_AVX2 static __m256i angleWithin(__m256i a, __m256i b, __m256i nearZero,
                                               __m256i nearTurn) {
    const __m256i ad = _mm256_abs_epi16(_mm256_sub_epi16(a, b));
    return _mm256_or_si256(_mm256_cmpgt_epi16(nearZero, ad), _mm256_cmpgt_epi16(ad, nearTurn));
  }
  [[nodiscard]] TAVRO_TARGET_AVX2 __m256i angleWithin(__m256i a, __m256i b) const {
    return angleWithin(a, b, nearZero_, nearTurn_);
  }
  __m256i belowShortest_, aboveLongest_, direction1_, fromAngle1_, toAngle1_, nearZero_, nearTurn_;
};
#endif

// The voting test's length and rotation rules for pairs of one set-1 length: the scaled vote
// of a set-2 length and rotation, or -1 when they fail.
class VotingLengths {
 public:
  explicit VotingLengths(int length) : length_(length) {}
  [[nodiscard]] int weight(int distance2, int rotation) const {
    int dd = distance2 - length_;
    if (length_ < kShortPair) dd /= 2;
    if (dd < -kMaxLengthDifference || dd > kMaxLengthDifference) return -1;
    if (rotation < -kMaxRotation || rotation > kMaxRotation) return -1;
    return scaledVoteWeight(dd < 0 ? -dd : dd, length_);
  }

 private:
  int length_;
};

// The alignment test's length rules: |dd| after the halving, or -1 when they fail.
int alignedLengthDifference(int distance1, int distance2) {
  if (distance1 > kMaxAlignedDistance || distance2 > kMaxAlignedDistance) return -1;
  int dd = distance2 - distance1;
  if (distance1 < kShortPair || distance2 < kShortPair) dd >>= 1;  // rounds down
  if (dd < -kMaxLengthDifference || dd > kMaxLengthDifference) return -1;
  return dd < 0 ? -dd : dd;
}

// The bins a rotation of -60 .. 60 votes for, and the same as bits (slot 9 is not a bin).
struct VoteBins {
  RotationBins bins;
  std::uint16_t mask;
};
const std::array<VoteBins, 2 * kMaxRotation + 1> kVoteBins = [] {
  std::array<VoteBins, 2 * kMaxRotation + 1> table{};
  for (int r = -kMaxRotation; r <= kMaxRotation; ++r) {
    const RotationBins bins = rotationBins(r);
    table[static_cast<std::size_t>(r + kMaxRotation)] = {
        bins, static_cast<std::uint16_t>(((1u << bins.primary) | (1u << bins.secondary)) &
                                         ((1u << kRotationBins) - 1u))};
  }
  return table;
}();
const VoteBins& voteBinsOf(int rotation) {
  return kVoteBins[static_cast<std::size_t>(rotation + kMaxRotation)];
}

// The votes of one candidate's nine bins while its neighbours are counted: each neighbour
// adds, per bin it touched, its largest vote. A candidate's bin takes at most 99 neighbours'
// votes of at most 250, so 16-bit lanes hold the sums.
static_assert((kMaxSetMinutiae - 1) * 250 <= INT16_MAX, "bin votes fit in 16 bits");
class BinVotesPortable {
 public:
  void offer(int, const VoteBins& bins, int weight) {
    for (unsigned m = bins.mask; m != 0; m &= m - 1) {
      int& b = neighbour_[static_cast<std::size_t>(std::countr_zero(m))];
      b = std::max(b, weight);
    }
  }
  void closeNeighbour() {
    for (int b = 0; b < kRotationBins; ++b) sums_[b] += neighbour_[b];
    neighbour_.fill(0);
  }
  void store(std::int32_t* votes) const { std::copy(sums_.begin(), sums_.end(), votes); }

 private:
  std::array<int, kRotationBins> neighbour_{}, sums_{};
};

// voteRotations from the pair matches.
template <class BinVotes>
[[gnu::noinline]] void voteRotationsFast(const PairMatches& matches, CandidateLists& lists, VoteTable& votes) {
  const int n1 = lists.n1;
  for (int i = 0; i < n1; ++i) {
    int previous = kEndOfList;
    for (int j = lists.first(i); j != kEndOfList;) {
      const int following = lists.next(i, j);
      BinVotes binVotes;
      // The bins counted by at least one, two and three neighbours.
      unsigned once = 0, twice = 0, thrice = 0;
      const std::span<const PairMatch> found = matches.of(i, j);
      for (std::size_t k = 0; k < found.size();) {
        const int i2 = found[k].i2;
        const MinutiaBits& present = lists.members[static_cast<std::size_t>(i2)];
        unsigned touched = 0;
        for (; k < found.size() && found[k].i2 == i2; ++k) {
          const PairMatch& m = found[k];
          if (m.voteWeight < 0 || !present.has(m.l)) continue;
          const VoteBins& bins = voteBinsOf(m.rotation);
          touched |= bins.mask;
          binVotes.offer(m.rotation, bins, m.voteWeight);
        }
        // Every passing comparison has a length difference of 11 or less: each bin it touched
        // counts, with the vote of its smallest difference (the largest vote).
        thrice |= twice & touched;
        twice |= once & touched;
        once |= touched;
        binVotes.closeNeighbour();
      }
      binVotes.store(&votes.at(i, j, 0));
      static_assert(kMinBinTally == 3, "the tally keeps counts up to three");
      if (thrice == 0) {
        lists.remove(i, previous, j);
      } else {
        previous = j;
      }
      j = following;
    }
  }
}

#if TAVRO_SSE2
// Lanes 0..7 of the bins a rotation of -75 .. 75 votes for (all off outside -60 .. 60), and
// whether it votes for bin 8, which is kept aside.
constexpr int kLastBin = kRotationBins - 1;
struct alignas(16) BinLanes {
  std::array<std::int16_t, 8> lanes;
};
struct VoteRows {
  std::array<BinLanes, 2 * kLooseRotation + 1> lanes;
  std::array<std::int32_t, 2 * kLooseRotation + 1> last;
};
const VoteRows kVoteRows = [] {
  VoteRows rows{};
  for (int r = -kMaxRotation; r <= kMaxRotation; ++r) {
    const unsigned mask = kVoteBins[static_cast<std::size_t>(r + kMaxRotation)].mask;
    const auto row = static_cast<std::size_t>(r + kLooseRotation);
    for (int b = 0; b < 8; ++b)
      rows.lanes[row].lanes[static_cast<std::size_t>(b)] =
          (mask >> b) & 1u ? std::int16_t{-1} : std::int16_t{0};
    rows.last[row] = (mask >> kLastBin) & 1u ? -1 : 0;
  }
  return rows;
}();

// voteRotationsFast without a branch per match. Each match offers its level (its vote plus
// one, or 0 when it does not vote: the voting test failed or l has left the list of i2) to the
// bins of its rotation; a neighbour's run keeps, per bin, the largest level offered, and a run
// closed adds that level to the bin's sum of levels and, when it is not 0, one to its tally. The
// largest level of a run is one more than the vote of its smallest difference, which the plain
// loops take: a run's matches share their set-1 pair, whose length fixes the scaling, so the
// vote falls as the difference grows; and a level of 1 (a vote of 0) still counts for the
// tally. A bin's votes are its sum of levels less its tally. The sums of levels fit in 16 bits:
// 99 x 251 at most.
static_assert((kMaxSetMinutiae - 1) * 251 <= INT16_MAX, "sums of levels fit in 16 bits");
[[gnu::noinline]] void voteRotationsSse2(const PairMatches& matches, CandidateLists& lists,
                                         VoteTable& votes) {
  const int n1 = lists.n1, n2 = lists.n2;
  const __m128i zero = _mm_setzero_si128();
  const __m128i belowTally = _mm_set1_epi16(kMinBinTally - 1);
  for (int i = 0; i < n1; ++i) {
    std::int16_t* const links = lists.link + i * n2;
    std::uint64_t* const words = lists.members[static_cast<std::size_t>(i)].words.data();
    // The link that leads to the candidate voted on: the list's head, or the link of the last
    // candidate kept.
    std::int16_t* leading = &lists.head[static_cast<std::size_t>(i)];
    for (int j = *leading; j != kEndOfList;) {
      const int following = links[j];
      __m128i run = zero, sums = zero, tally = zero;
      int runLast = 0, sumLast = 0, tallyLast = 0;
      int neighbour = -1;
      for (const PairMatch& m : matches.of(i, j)) {
        const int present = lists.members[m.i2].has(m.l) ? 1 : 0;
        const int level = (m.voteWeight + 1) & -present;
        const int fresh = m.i2 != neighbour ? -1 : 0;
        neighbour = m.i2;
        const auto row = static_cast<std::size_t>(m.rotation + kLooseRotation);
        const __m128i freshLanes = _mm_set1_epi16(static_cast<short>(fresh));
        const __m128i closed = _mm_and_si128(freshLanes, run);
        sums = _mm_add_epi16(sums, closed);
        tally = _mm_sub_epi16(tally, _mm_cmpgt_epi16(closed, zero));
        const __m128i offered = _mm_and_si128(
            _mm_load_si128(reinterpret_cast<const __m128i*>(kVoteRows.lanes[row].lanes.data())),
            _mm_set1_epi16(static_cast<short>(level)));
        run = _mm_max_epi16(_mm_andnot_si128(freshLanes, run), offered);
        const int closedLast = fresh & runLast;
        sumLast += closedLast;
        tallyLast += closedLast != 0 ? 1 : 0;
        runLast = std::max(runLast & ~fresh, level & kVoteRows.last[row]);
      }
      tally = _mm_sub_epi16(tally, _mm_cmpgt_epi16(run, zero));
      sums = _mm_sub_epi16(_mm_add_epi16(sums, run), tally);
      sumLast += runLast;
      tallyLast += runLast != 0 ? 1 : 0;
      std::int32_t* const out = &votes.at(i, j, 0);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(sums, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(sums, zero));
      out[kLastBin] = sumLast - tallyLast;
      // Kept when a bin reaches the tally; else unlinked (its votes stay in the table). The link
      // that leads to j leads to it still, so it is written either way.
      const bool kept =
          _mm_movemask_epi8(_mm_cmpgt_epi16(tally, belowTally)) != 0 || tallyLast >= kMinBinTally;
      *leading = static_cast<std::int16_t>(kept ? j : following);
      words[static_cast<unsigned>(j) / MinutiaBits::kWordBits] &=
          ~(std::uint64_t{kept ? 0u : 1u} << (static_cast<unsigned>(j) % MinutiaBits::kWordBits));
      leading = kept ? links + j : leading;
      j = following;
    }
  }
}
#endif

#if TAVRO_AVX2
// The bins of a rotation of -75 .. 75 in sixteen lanes: bins 0 .. 8, then lanes always off.
struct alignas(32) WideBinLanes {
  std::array<std::int16_t, 16> lanes;
};
const std::array<WideBinLanes, 2 * kLooseRotation + 1> kWideVoteRows = [] {
  std::array<WideBinLanes, 2 * kLooseRotation + 1> rows{};
  for (int r = -kMaxRotation; r <= kMaxRotation; ++r) {
    const unsigned mask = kVoteBins[static_cast<std::size_t>(r + kMaxRotation)].mask;
    for (int b = 0; b < kRotationBins; ++b)
      rows[static_cast<std::size_t>(r + kLooseRotation)].lanes[static_cast<std::size_t>(b)] =
          (mask >> b) & 1u ? std::int16_t{-1} : std::int16_t{0};
  }
  return rows;
}();

// voteRotationsSse2 with all nine bins in one vector.
[[gnu::noinline]] TAVRO_TARGET_AVX2 void voteRotationsAvx2(const PairMatches& matches,
                                                           CandidateLists& lists,
                                                           VoteTable& votes) {
  const int n1 = lists.n1, n2 = lists.n2;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i belowTally = _mm256_set1_epi16(kMinBinTally - 1);
  for (int i = 0; i < n1; ++i) {
    std::int16_t* const links = lists.link + i * n2;
    std::uint64_t* const words = lists.members[static_cast<std::size_t>(i)].words.data();
    std::int16_t* leading = &lists.head[static_cast<std::size_t>(i)];
    for (int j = *leading; j != kEndOfList;) {
      const int following = links[j];
      __m256i run = zero, sums = zero, tally = zero;
      int neighbour = -1;
      for (const PairMatch& m : matches.of(i, j)) {
        const int present = lists.members[m.i2].has(m.l) ? 1 : 0;
        const int level = (m.voteWeight + 1) & -present;
        const int fresh = m.i2 != neighbour ? -1 : 0;
        neighbour = m.i2;
        const auto row = static_cast<std::size_t>(m.rotation + kLooseRotation);
        const __m256i freshLanes = _mm256_set1_epi16(static_cast<short>(fresh));
        const __m256i closed = _mm256_and_si256(freshLanes, run);
        sums = _mm256_add_epi16(sums, closed);
        tally = _mm256_sub_epi16(tally, _mm256_cmpgt_epi16(closed, zero));
        const __m256i offered = _mm256_and_si256(
            _mm256_load_si256(reinterpret_cast<const __m256i*>(kWideVoteRows[row].lanes.data())),
            _mm256_set1_epi16(static_cast<short>(level)));
        run = _mm256_max_epi16(_mm256_andnot_si256(freshLanes, run), offered);
      }
      tally = _mm256_sub_epi16(tally, _mm256_cmpgt_epi16(run, zero));
      sums = _mm256_sub_epi16(_mm256_add_epi16(sums, run), tally);
      std::int32_t* const out = &votes.at(i, j, 0);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                          _mm256_cvtepu16_epi32(_mm256_castsi256_si128(sums)));
      out[kLastBin] = _mm256_extract_epi16(sums, kLastBin);
      const bool kept = _mm256_movemask_epi8(_mm256_cmpgt_epi16(tally, belowTally)) != 0;
      *leading = static_cast<std::int16_t>(kept ? j : following);
      words[static_cast<unsigned>(j) / MinutiaBits::kWordBits] &=
          ~(std::uint64_t{kept ? 0u : 1u} << (static_cast<unsigned>(j) % MinutiaBits::kWordBits));
      leading = kept ? links + j : leading;
      j = following;
    }
  }
}
#endif


// The set-2 pairs (j, l), j != l, filed by (from-angle cell, to-angle cell, length bucket), so
// that the pairs of one angle cell within a length window are one stretch of the grid. (Filed by
// from-angle cell, length bucket, to-angle cell, one stretch per from-angle cell would do, but
// it holds the other to-angle cells of its middle buckets and was measured a little slower.)
// The buckets cover the lengths up to the diagonal of the set's bounding box.
class PairGrid {
 public:
  // Entries per column for a set of n minutiae: every pair, and room for a last block's overrun.
  static std::size_t strideOf(int n) {
    return static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) + kWidePassLanes;
  }

  // False when the workspace cannot hold the grid.
  [[nodiscard]] bool file(const MinutiaSet& set, const PairTable& pairs, const AngleCells& cells,
                          MatchWorkspace& ws) {
    const int n = set.count;
    cells_ = &cells;
    int lowX = INT_MAX, highX = INT_MIN, lowY = INT_MAX, highY = INT_MIN;
    for (int j = 0; j < n; ++j) {
      lowX = std::min<int>(lowX, set.x[j]);
      highX = std::max<int>(highX, set.x[j]);
      lowY = std::min<int>(lowY, set.y[j]);
      highY = std::max<int>(highY, set.y[j]);
    }
    const double spanX = highX - lowX, spanY = highY - lowY;
    longest_ = static_cast<int>(std::sqrt(spanX * spanX + spanY * spanY));
    bucketShift_ = kMinBucketShift;
    while ((longest_ >> bucketShift_) >= kMaxLengthBuckets) ++bucketShift_;
    buckets_ = (longest_ >> bucketShift_) + 1;
    const int angleCells = cells.count();
    const auto keyCount = static_cast<std::size_t>(angleCells * angleCells * buckets_);
    const auto pairCount = static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1);
    const std::size_t stride = strideOf(n);
    if (!ensureCapacity(ws.gridStarts, keyCount + 2) || !ensureCapacity(ws.gridKeys, pairCount) ||
        !ensureCapacity(ws.gridColumns, kGridColumns * stride))
      return false;
    columns_ = GridColumns(ws.gridColumns.data(), stride);
    starts_ = ws.gridStarts.data();
    pairCount_ = static_cast<int>(pairCount);
    std::uint16_t* keys = ws.gridKeys.data();
    // The loops read locals only: the stores through the workspace's buffers could otherwise
    // alias the grid's own fields and force them to be read again on every entry.
    std::int32_t* const starts = starts_;
    const int buckets = buckets_, shift = bucketShift_;
    // Each key's count goes two places on, so that the running sums leave every key's start one
    // place on, and the fill, which moves that on by the key's size, leaves it at the next key's
    // start: starts[k] is then the start of key k, and starts[keyCount] the number of pairs.
    std::fill(starts, starts + keyCount + 2, 0);
    std::size_t at = 0;
    for (int j = 0; j < n; ++j) {
      const PairEntry* row = &pairs.at(j, 0);
      for (int l = 0; l < n; ++l) {
        if (j == l) continue;
        const PairEntry& e = row[l];
        const int key =
            (cells.of(e.fromAngle) * angleCells + cells.of(e.toAngle)) * buckets +
            (e.distance >> shift);
        keys[at++] = static_cast<std::uint16_t>(key);
        ++starts[key + 2];
      }
    }
    std::int32_t running = 0;  // in a register: the sums need not wait for their stores
    for (std::size_t k = 2; k <= keyCount; ++k) starts[k] = running += starts[k];
    const GridColumns g = columns_;
    at = 0;
    for (int j = 0; j < n; ++j) {
      const PairEntry* row = &pairs.at(j, 0);
      for (int l = 0; l < n; ++l) {
        if (j == l) continue;
        const PairEntry& e = row[l];
        const auto to = static_cast<std::size_t>(starts[keys[at++] + 1]++);
        g.distance[to] = e.distance;
        g.direction[to] = e.direction;
        g.fromAngle[to] = e.fromAngle;
        g.toAngle[to] = e.toAngle;
        g.ends[to] = static_cast<std::int16_t>(j << 8 | l);
      }
    }
    // The overrun of the last block reads these: any values, the lanes are masked off.
    for (std::size_t k = pairCount; k < stride; ++k)
      columns_.distance[k] = columns_.direction[k] = columns_.fromAngle[k] =
          columns_.toAngle[k] = columns_.ends[k] = 0;
    return true;
  }

  [[nodiscard]] const GridColumns& columns() const { return columns_; }

  // Notes in the workspace that its grid is that of `pairs` under `tolerance`, and takes it up
  // again in a later match of the same set 2.
  void keep(const PairTable& pairs, std::uint64_t name, int tolerance, MatchWorkspace& ws) const {
    ws.filed = {pairs.entries, name, tolerance, longest_, bucketShift_, buckets_};
  }
  void reuse(const MinutiaSet& set, const AngleCells& cells, MatchWorkspace& ws) {
    cells_ = &cells;
    longest_ = ws.filed.longest;
    bucketShift_ = ws.filed.bucketShift;
    buckets_ = ws.filed.buckets;
    columns_ = GridColumns(ws.gridColumns.data(), strideOf(set.count));
    starts_ = ws.gridStarts.data();
    pairCount_ = set.count * (set.count - 1);
  }

  // Writes, for the set-1 pairs (i, i2) of row i from i2 = `from` on whose lists are not empty,
  // the grid positions of the pairs that pass the loose test, each tagged with its i2
  // (i2 << kHitNeighbourShift | position), and returns their number. It stops before a pair
  // whose hits might not fit in `room` entries, and sets `next` to the first i2 not scanned.
  template <class PassTest>
  [[gnu::always_inline]] inline int findRow(const PairTable& pairs1, const CandidateLists& lists,
                                            int i, int from, int tolerance, std::int32_t* hits,
                                            std::size_t room, int& next) const {
    const std::size_t most = static_cast<std::size_t>(pairCount_) + kHitOverrun;
    int found = 0;
    int i2 = from;
    for (; i2 < lists.n1; ++i2) {
      if (lists.empty(i2)) continue;
      if (static_cast<std::size_t>(found) + most > room) break;
      found += find<PassTest>(pairs1.at(i, i2), tolerance, i2 << kHitNeighbourShift, hits + found);
    }
    next = i2;
    return found;
  }

  // Writes the grid positions of the pairs that pass the loose test against the set-1 pair e1,
  // each plus `tag`, to `hits` (room for every pair of the grid and kHitOverrun more) and
  // returns their number.
  template <class PassTest>
  [[gnu::always_inline]] inline int find(const PairEntry& e1, int tolerance, int tag,
                                         std::int32_t* hits) const {
    const int window =
        e1.distance >= kLongPairFrom ? kMaxLengthDifference : kLooseLengthDifference;
    const int firstBucket = std::max(0, e1.distance - window) >> bucketShift_;
    const int lastBucket = std::min(longest_, e1.distance + window) >> bucketShift_;
    if (firstBucket > lastBucket) return 0;
    const PassTest test{e1, window, tolerance};
    const AngleCells::Around& fromCells = cells_->around(e1.fromAngle);
    const AngleCells::Around& toCells = cells_->around(e1.toAngle);
    const int angleCells = cells_->count();
    // Locals, which the stores of the hits cannot alias: the columns stay in registers.
    const GridColumns columns = columns_;
    const std::int32_t* const starts = starts_;
    const int buckets = buckets_;
    int found = 0;
    for (int f = 0; f < fromCells.count; ++f)
      for (int t = 0; t < toCells.count; ++t) {
        const int cell = (fromCells.cells[f] * angleCells + toCells.cells[t]) * buckets;
        const int first = starts[cell + firstBucket];
        const int last = starts[cell + lastBucket + 1];
        for (int k = first; k < last; k += PassTest::kLanes)
          found += PassTest::writeHits(
              test.passes(columns, k) & laneMask<PassTest::kLanes>(last - k), k + tag,
              hits + found);
      }
    return found;
  }

 private:
  const AngleCells* cells_ = nullptr;
  GridColumns columns_{nullptr, 0};
  std::int32_t* starts_ = nullptr;
  int longest_ = 0, bucketShift_ = 0, buckets_ = 1;
  int pairCount_ = 0;
};

// The grid scan (with its pair test) and the bin votes of one kernel level. The scan is kept
// out of line: the test is best compiled with the few values it needs in registers.
struct PortableForms {
  [[gnu::noinline]] static int findRow(const PairGrid& grid, const PairTable& pairs1,
                                        const CandidateLists& lists, int i, int from,
                                        int tolerance, std::int32_t* hits, std::size_t room,
                                        int& next) {
    return grid.findRow<PassTestPortable>(pairs1, lists, i, from, tolerance, hits, room, next);
  }
  static void vote(const PairMatches& matches, CandidateLists& lists, VoteTable& votes) {
    voteRotationsFast<BinVotesPortable>(matches, lists, votes);
  }
  static constexpr KernelLevel kLevel = KernelLevel::portable;
};
#if TAVRO_SSE2
struct Sse2Forms {
  [[gnu::noinline]] static int findRow(const PairGrid& grid, const PairTable& pairs1,
                                        const CandidateLists& lists, int i, int from,
                                        int tolerance, std::int32_t* hits, std::size_t room,
                                        int& next) {
    return grid.findRow<PassTestSse2>(pairs1, lists, i, from, tolerance, hits, room, next);
  }
  static void vote(const PairMatches& matches, CandidateLists& lists, VoteTable& votes) {
    voteRotationsSse2(matches, lists, votes);
  }
  static constexpr KernelLevel kLevel = KernelLevel::sse2;
};
#endif
#if TAVRO_AVX2
struct Avx2Forms {
  [[gnu::noinline]] TAVRO_TARGET_AVX2 static int findRow(const PairGrid& grid,
                                                         const PairTable& pairs1,
                                                         const CandidateLists& lists, int i,
                                                         int from, int tolerance,
                                                         std::int32_t* hits, std::size_t room,
                                                         int& next) {
    return grid.findRow<PassTestAvx2>(pairs1, lists, i, from, tolerance, hits, room, next);
  }
  static void vote(const PairMatches& matches, CandidateLists& lists, VoteTable& votes) {
    voteRotationsAvx2(matches, lists, votes);
  }
  static constexpr KernelLevel kLevel = KernelLevel::avx2;
};
#endif

// Doubles the room for collected pair matches, keeping the first `count`.
bool growCollected(MatchWorkspace& ws, std::size_t count) {
  const std::size_t grown = 2 * ws.collected.size();
  if (grown > kMaxPairMatches) return false;
  HeapBuffer<std::int32_t> keys = HeapBuffer<std::int32_t>::allocate(grown);
  HeapBuffer<PairMatch> items = HeapBuffer<PairMatch>::allocate(grown);
  if (!keys || !items) return false;
  std::copy(ws.matchKeys.data(), ws.matchKeys.data() + count, keys.data());
  std::copy(ws.collected.data(), ws.collected.data() + count, items.data());
  ws.matchKeys = std::move(keys);
  ws.collected = std::move(items);
  return true;
}

}  // namespace

bool fastKernelsApply(const MinutiaSet& set) {
  for (int k = 0; k < set.count; ++k) {
    if (set.x[k] < 0 || set.x[k] > kMaxFastCoordinate || set.y[k] < 0 ||
        set.y[k] > kMaxFastCoordinate || set.angle[k] < kMinFastAngle ||
        set.angle[k] > kMaxFastAngle)
      return false;
  }
  return true;
}

template <class Forms>
[[gnu::noinline]] bool PairMatches::build(const MinutiaSet& set2, const PairTable& pairs1, const PairTable& pairs2,
                        const CandidateLists& lists, const MatchSettings& settings,
                        MatchWorkspace& ws) {
  const int n1 = lists.n1, n2 = lists.n2;
  const int tolerance = settings.angleTolerance;
  if (tolerance < 0 || tolerance > kHalfTurn) return false;
  std::optional<AngleCells> otherCells;
  const AngleCells& angleCells = angleCellsFor(tolerance, otherCells);
  PairGrid grid;
  const std::uint64_t keptName = ws.keptName(pairs2.entries);
  if (keptName != 0 && ws.filed.pairs == pairs2.entries && ws.filed.name == keptName &&
      ws.filed.tolerance == tolerance) {
    grid.reuse(set2, angleCells, ws);
  } else {
    ws.filed = {};
    if (!grid.file(set2, pairs2, angleCells, ws)) return false;
    if (keptName != 0) grid.keep(pairs2, keptName, tolerance, ws);
  }
  const GridColumns& columns = grid.columns();
  const auto pairCount = static_cast<std::size_t>(n2) * static_cast<std::size_t>(n2 - 1);
  // The hits of a row's pairs, found in one call: a pair has at most one hit per grid entry, and
  // the hit writers store eight past the last.
  const std::size_t hitRoom =
      std::max(kRowHitPairs * pairCount, kInitialPairMatches) + kHitOverrun;
  if (!ensureCapacity(ws.gridHits, hitRoom)) return false;
  std::int32_t* hits = ws.gridHits.data();

  // Each set-1 pair (i, i2), i < i2, against the stretches that can hold its matches. A match
  // of (i, i2) with (j, l) is also one of (i2, i) with (l, j): the reversed entries have the
  // same lengths and rotation, and line angles turned by half a turn on both sides.
  std::size_t count = 0;
  // Room for the matches most pairs of sets have (about one per candidate pair, each kept for
  // both of its candidates), so that a match seldom has to grow it.
  const std::size_t room = std::max<std::size_t>(
      kInitialPairMatches, kExpectedMatchesPerPair * static_cast<std::size_t>(n1) * static_cast<std::size_t>(n2));
  if (!ensureCapacity(ws.matchKeys, room) || !ensureCapacity(ws.collected, room)) return false;
  for (int i = 0; i < n1; ++i) {
    if (lists.empty(i)) continue;
    const MinutiaBits& candidates = lists.members[i];
    const PairEntry* row1 = &pairs1.at(i, 0);
    for (int from = i + 1; from < n1;) {
      const int found = Forms::findRow(grid, pairs1, lists, i, from, tolerance, hits, hitRoom, from);
      for (int h = 0; h < found; ++h) {
        const int i2 = hits[h] >> kHitNeighbourShift;
        const int at = hits[h] & kHitPositionMask;
        const PairEntry& e1 = row1[i2];
        const auto ends = static_cast<std::uint16_t>(columns.ends[at]);
        const int j = ends >> 8, l = ends & 0xFF;
        if (!candidates.has(j) || !lists.members[static_cast<std::size_t>(i2)].has(l)) continue;
        const VotingLengths voting(e1.distance);
        const int rotation = wrapAngle(columns.direction[at] - e1.direction);
        const int d2 = columns.distance[at];
        const int weight = voting.weight(d2, rotation);
        const int aligned = alignedLengthDifference(e1.distance, d2);
        if (weight < 0 && aligned < 0) continue;
        if (count + 2 > ws.collected.size() && !growCollected(ws, count)) return false;
        const auto r = static_cast<std::int8_t>(rotation);
        const auto w = static_cast<std::int16_t>(weight);
        const auto a = static_cast<std::int8_t>(aligned);
        ws.matchKeys[count] = i * n2 + j;
        ws.collected[count++] = {static_cast<std::uint8_t>(i2), static_cast<std::uint8_t>(l), a, r,
                                 w};
        ws.matchKeys[count] = i2 * n2 + l;
        ws.collected[count++] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j), a, r,
                                 w};
      }
    }
  }

  // Grouped by candidate, keeping the order found: in each group i2 rises (pairs (x, i) come
  // from earlier rows than pairs (i, x)), each i2 in one run.
  const auto groups = static_cast<std::size_t>(n1) * static_cast<std::size_t>(n2);
  if (!ensureCapacity(ws.matchEnds, groups) || !ensureCapacity(ws.matches, std::max<std::size_t>(count, 1)))
    return false;
  std::int32_t* ends = ws.matchEnds.data();
  std::fill(ends, ends + groups, 0);
  for (std::size_t k = 0; k < count; ++k) ++ends[ws.matchKeys[k]];
  std::int32_t running = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::int32_t size = ends[g];
    ends[g] = running;  // the group's start, then its fill position
    running += size;
  }
  for (std::size_t k = 0; k < count; ++k) ws.matches[ends[ws.matchKeys[k]]++] = ws.collected[k];
  // Each position now stands at its group's end.
  ends_ = ends;
  matches_ = ws.matches.data();
  n2_ = n2;
  initial_ = lists.members;
  return true;
}

namespace {

VotingForm voteRotationsPlain(const MinutiaSet&, const MinutiaSet&, const PairTable& pairs1,
                              const PairTable& pairs2, CandidateLists& lists, VoteTable& votes,
                              const MatchSettings& settings, MatchWorkspace&, PairMatches&,
                              RelationGroups&) {
  voteRotations(pairs1, pairs2, lists, votes, settings);
  return VotingForm::plain;
}

// The pair matches of sets inside their range, when the workspace holds them. Sets whose
// relations repeat have too many (90 minutiae on one point: 64 million), and sets outside the
// range cannot be filed by angle: for them the relation groups, whose memory the set sizes bound;
// the plain loops only when those cannot be had either.
template <class Forms>
VotingForm voteRotationsAt(const MinutiaSet& set1, const MinutiaSet& set2,
                           const PairTable& pairs1, const PairTable& pairs2,
                           CandidateLists& lists, VoteTable& votes, const MatchSettings& settings,
                           MatchWorkspace& workspace, PairMatches& matches,
                           RelationGroups& groups) {
  const bool inRange = fastKernelsApply(set1) && fastKernelsApply(set2);
  if (inRange && matches.build<Forms>(set2, pairs1, pairs2, lists, settings, workspace)) {
    Forms::vote(matches, lists, votes);
    return VotingForm::pairMatches;
  }
  if (groups.build(set2, pairs2, inRange, settings.angleTolerance)) {
    groups.vote(pairs1, lists, votes, settings, Forms::kLevel);
    return VotingForm::relationGroups;
  }
  voteRotations(pairs1, pairs2, lists, votes, settings);
  return VotingForm::plain;
}

}  // namespace

void offerPairMatchKernels(MatchKernels& kernels, KernelLevel level) {
  kernels.voteRotations = voteRotationsPlain;
  offerKernel(kernels.voteRotations, level, KernelLevel::portable, voteRotationsAt<PortableForms>);
#if TAVRO_SSE2
  offerKernel(kernels.voteRotations, level, KernelLevel::sse2, voteRotationsAt<Sse2Forms>);
#endif
#if TAVRO_AVX2
  offerKernel(kernels.voteRotations, level, KernelLevel::avx2, voteRotationsAt<Avx2Forms>);
#endif
}

void MatchSupport::find(int i, int j, int theta, Neighbourhood& support) const {
  if (!matches_.wasCandidate(i, j)) {
    fallback_.find(i, j, theta, support);
    return;
  }
  (void)settings_;  // the angle tests were made when the matches were found
  support.count = 0;
  const std::span<const PairMatch> found = matches_.of(i, j);
  for (std::size_t k = 0; k < found.size();) {
    const int i2 = found[k].i2;
    int bestL = kEndOfList;
    int bestDifference = INT_MAX;
    for (; k < found.size() && found[k].i2 == i2; ++k) {
      const PairMatch& m = found[k];
      if (m.alignedDifference < 0 || !lists_.contains(i2, m.l)) continue;
      if (std::abs(m.rotation - theta) > kAlignmentRotationTolerance) continue;
      const int a = m.alignedDifference;
      // The first in list order (the smaller l) wins a tie.
      if (a < bestDifference || (a == bestDifference && m.l < bestL)) {
        bestDifference = a;
        bestL = m.l;
      }
    }
    if (bestL != kEndOfList) support.append(i2, bestL);
  }
}

}  // namespace tavro::match
