// Voting and support lists over set 2's relations grouped by value.
//
// Why the results are those of the plain loops (voteRotations and buildSupport over the pair
// tables):
//
// 1. A group holds the minutiae l != j whose entries (j, l) are equal in every field, so the
//    voting and alignment tests of a set-1 entry give each member the same outcome, |dd| and
//    rotation. The plain loops only ask of an l that passes whether it is in the list of i2
//    (and is not j, which no group of star j holds): a group counts when its bit set meets
//    that list, and its smallest such member is the one the plain walk meets first, because
//    lists are kept in increasing order (built so, and only shrunk).
//
// 2. Voting (i, j) reads the lists of every i2 != i and never the list of i, and the only list
//    it changes is that of i (removing j). So while row i is voted every other list is fixed,
//    the votes of (i, j) do not depend on the other candidates of row i, and a row's removals
//    may be made after all its candidates are counted: each j of the list at the row's start
//    is visited by the plain walk exactly once, whatever is removed before or after it.
//
// 3. For a set-1 entry e1, the voting test passes only for set-2 lengths within 23 of e1's
//    (11 once e1 is 70 or longer) and, when every angle is wrapped into -179 .. 180 (both sets
//    inside the fast range), for from- and to-angles within the tolerance of e1's, on the
//    circle. The groups are filed by those three features, so the stretches scanned for e1
//    hold every group that can pass; each one found is then put to the test itself. Outside
//    the fast range the groups are filed by length alone.
//
// 4. Votes are integer sums and tallies counts, so the order in which the neighbours i2 and
//    their groups are met does not change them; per (i, j, i2) each bin takes the smallest
//    |dd| of the passing members, exactly as the plain loop's minimum over the list of i2.
//
// 5. What a neighbour i2 gives the candidates of row i (per j, the bins it counts for and the
//    smallest |dd| of each) depends on the set-1 entry e1 of (i, i2), the list of i2 and the
//    fixed filing alone: the list of i matters only as which j are read, and leaving a j out
//    changes nothing for the others. So for set-1 pairs with equal entries (in all four fields)
//    whose i2 have equal lists the outcomes are equal: they are found once for every j, kept
//    with the value and the list, and later such pairs read them, taking the j of their own row.
//    Entries met once are scanned for their row's j alone, as are all pairs once the kept
//    outcomes reach their bound (memory stays bounded; the scan is the same either way).
//
// 6. Votes are integer sums (at most 99 x 250 per counter), so an outcome met by k consecutive
//    neighbours adds k times its votes at once. A tally only decides whether it reached 3, so
//    it is kept as the bins counted by at least one, two and three neighbours, and k times the
//    same bins sets them as min(k, 3) single counts do. A neighbour whose outcomes are not kept
//    is the case k = 1: its votes and bins are added as its scan ends, with nothing stored.
//
// 7. A support list's choice for i2 depends on e1, the list of i2, j and theta; within one list
//    j and theta are fixed, so a neighbour whose entry and list equal those of the one before
//    has the same choice.
//
// 8. The stretches are tested in two steps: which filed entries pass the voting test, then, for
//    those alone and in filing order, the list membership and the bins they lower. The vector
//    forms compute the same test on 16-bit lanes: every value compared lies inside 16 bits (the
//    angles are wrapped, so their differences are within 359; the length rule is the window of
//    set-2 lengths d1 - 23 .. d1 + 23, or 11, clipped to the filed lengths (all below 32767),
//    whose ends plus one fit 16 bits, and |dd| <= 11 after truncating halving is |dd| <= 23
//    before it), an angle
//    difference of t or less from 0 or from a full turn is an angular distance of t or less,
//    and the rotation is wrapped in one step as in the scalar form. Where those bounds do not
//    hold (angles outside the turn) the entries are tested one by one. When the list of i at
//    the row's start and the list of i2 both hold every set-2 minutia, every passing entry
//    counts (each group has a member, and no group of star j holds j), so the checks are left
//    out.
//
// 9. At the vector levels a candidate's slots are one 16-byte row, and a passing comparison
//    lowers its two slots with one unsigned byte minimum against a row holding |dd| in those
//    bytes and 0xFF in the others (one per rotation band and |dd|, the band (r + 60) / 15
//    taken as a product's high half, which the table of bands checks at compile time): every
//    slot holds 0 .. 100, so the other slots keep their values, and the result is the smallest
//    |dd| per slot whatever the order of the comparisons. The bins a neighbour counts are the
//    slots below 100 after its scan, and at the avx2 level their votes are one byte look-up
//    for all slots (the scaled weights are at most 250, and a slot at 100 looks up 0).
//
// 10. The support lists' vector forms compute alignmentTest on 16-bit lanes, under the same
//    conditions as the voting forms (wrapped angles, filed lengths inside 16 bits) and with
//    e1's length 0 .. 999 and theta within kMaxVectorTheta: the lanes that pass have lengths
//    of 0 .. 999, the halving is an arithmetic shift (rounding down, as the scalar shift), and
//    |r - theta| stays inside 16 bits. The passing groups are then met in the scalar order, so
//    the smallest |dd| and, on ties, the smallest l are chosen as before.
//
// The work is bounded by the groups a set-1 entry can meet rather than by the minutiae behind
// them: 90 minutiae on one point form two groups per star (those before j and those after j),
// so the voting and each support list cost a few hundred tests instead of millions. Where the
// relations are distinct but the set-1 entries repeat (minutiae on a line or packed in a
// cluster), the scans are made once per entry value and list rather than once per pair.
#include "match/relation_groups.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <numeric>

#include "match/lane_positions.h"

namespace tavro::match {
namespace {

// To-angle cell widths that divide the turn; the narrowest of at least 2 x tolerance + 1 is used,
// so a tolerance window meets at most two cells. From-angle cells are narrower, so that a
// window scans little more than itself.
constexpr int kCellWidths[] = {20, 24, 30, 36, 40, 45, 60, 72, 90, 120, 180, 360};
constexpr int kFromCellWidth = 10;
// The length buckets are as narrow as keeps their number at most this.
constexpr int kMaxLengthBuckets = 64;
// The voting test's length windows: |dd| <= 11, after halving for a set-1 length below 70.
constexpr int kShortWindow = 2 * kMaxLengthDifference + 1;
constexpr int kLongWindow = kMaxLengthDifference;

// The stretches of filed groups are tested this many at a time.
constexpr int kScanChunk = 256;
constexpr int kSse2Lanes = 8, kAvx2Lanes = 16;
// The columns are padded so that a vector load at the last entry stays inside them.
constexpr std::size_t kColumnPadding = kAvx2Lanes;
// The support lists' vector test takes rotations up to this (so that r - theta fits 16 bits).
constexpr int kMaxVectorTheta = 1000;
// and stars of at least this many groups.
constexpr int kMinVectorGroups = 8;

// angularDistance of two angles from their difference, without branches: for d of 0 or more,
// min(d, 360 - d) is d when d <= 180 and 360 - d otherwise, as the fold gives.
inline int foldedAngle(int difference) {
  const int d = difference < 0 ? -difference : difference;
  return std::min(d, kFullTurn - d);
}

// The voting's rotation bands are kBinStep wide from -60 (the last holds 60 alone), so a
// rotation's bins are those of band (r + 60) / 15, which the vector forms take as the high half
// of (r + 60) x 4370 (the same for every r + 60 of 0 .. 120).
constexpr int kBands = 2 * kMaxRotation / kBinStep + 1;
constexpr int kBandReciprocal = 4370;
static_assert(kBinStep == 15, "the reciprocal is that of the band width");
constexpr bool bandsByProduct() {
  for (int x = 0; x <= 2 * kMaxRotation; ++x)
    if ((x * kBandReciprocal) >> 16 != x / kBinStep) return false;
  return true;
}
static_assert(bandsByProduct(), "the product gives every band");
// A passing comparison is applied as its band x 12 + |dd| (|dd| <= 11), the row it lowers by.
constexpr int kDifferences = kMaxLengthDifference + 1;

// The row index of a passing comparison, from the length difference and the direction
// difference.
inline std::uint32_t loweredIndex(int lengthDifference, int directionDifference, bool halve) {
  const int dd = halve ? lengthDifference / 2 : lengthDifference;
  const int band = (wrapAngle(directionDifference) + kMaxRotation) / kBinStep;
  return static_cast<std::uint32_t>(band * kDifferences + (dd < 0 ? -dd : dd));
}

// The filed entries field by field, for the vector scans.
struct FiledColumns {
  const std::int16_t* distance;
  const std::int16_t* direction;
  const std::int16_t* fromAngle;
  const std::int16_t* toAngle;
  const std::int16_t* star;
};

// The vector forms of the voting test over filed entries from .. upto - 1: the length rule as
// the window lo .. hi of set-2 lengths (|dd| <= 11 after the halving is |d2 - d1| <= 23 or 11),
// the angle rules on differences of wrapped angles (within 16 bits), an angle difference within
// t of 0 or of a full turn being an angular distance of t or less, and the rotation wrapped in
// one step. The indices that pass are written in increasing order; returns their number.
#if TAVRO_SSE2
int findPassingSse2(const FiledColumns& c, int from, int upto, int lo, int hi, const PairEntry& e1,
                    int tolerance, std::int32_t* out, std::uint32_t* info) {
  const bool halve = e1.distance < kShortPair;
  const __m128i low = _mm_set1_epi16(static_cast<short>(lo - 1));
  const __m128i high = _mm_set1_epi16(static_cast<short>(hi + 1));
  const __m128i direction1 = _mm_set1_epi16(e1.direction);
  const __m128i from1 = _mm_set1_epi16(e1.fromAngle);
  const __m128i to1 = _mm_set1_epi16(e1.toAngle);
  const __m128i nearZero = _mm_set1_epi16(static_cast<short>(tolerance + 1));
  const __m128i nearTurn = _mm_set1_epi16(static_cast<short>(kFullTurn - tolerance - 1));
  const __m128i halfTurn = _mm_set1_epi16(kHalfTurn), belowHalf = _mm_set1_epi16(1 - kHalfTurn);
  const __m128i turn = _mm_set1_epi16(kFullTurn);
  const __m128i rotationLow = _mm_set1_epi16(-kMaxRotation - 1), rotationHigh = _mm_set1_epi16(kMaxRotation + 1);
  auto load = [](const std::int16_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  auto within = [&](__m128i a, __m128i b) {
    const __m128i d = _mm_sub_epi16(a, b);
    const __m128i ad = _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));
    return _mm_or_si128(_mm_cmplt_epi16(ad, nearZero), _mm_cmpgt_epi16(ad, nearTurn));
  };
  int found = 0;
  for (int k = from; k < upto; k += kSse2Lanes) {
    const __m128i d = load(c.distance + k);
    __m128i r = _mm_sub_epi16(load(c.direction + k), direction1);
    r = _mm_sub_epi16(r, _mm_and_si128(_mm_cmpgt_epi16(r, halfTurn), turn));
    r = _mm_add_epi16(r, _mm_and_si128(_mm_cmplt_epi16(r, belowHalf), turn));
    const __m128i all = _mm_and_si128(
        _mm_and_si128(_mm_cmpgt_epi16(d, low), _mm_cmplt_epi16(d, high)),
        _mm_and_si128(_mm_and_si128(within(load(c.fromAngle + k), from1), within(load(c.toAngle + k), to1)),
                      _mm_and_si128(_mm_cmpgt_epi16(r, rotationLow), _mm_cmplt_epi16(r, rotationHigh))));
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(all, _mm_setzero_si128())));
    if (upto - k < kSse2Lanes) bits &= (1u << (upto - k)) - 1u;
    for (; bits != 0; bits &= bits - 1) {
      const int at = k + std::countr_zero(bits);
      info[found] = loweredIndex(c.distance[at] - e1.distance, c.direction[at] - e1.direction, halve) |
                    static_cast<std::uint32_t>(c.star[at]) << 16;
      out[found++] = at;
    }
  }
  return found;
}
#endif

#if TAVRO_AVX2
__attribute__((target("avx2"))) inline __m256i loadAvx2(const std::int16_t* q) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

__attribute__((target("avx2"))) int findPassingAvx2(const FiledColumns& c, int from, int upto, int lo,
                                                    int hi, const PairEntry& e1, int tolerance,
                                                    std::int32_t* out, std::uint32_t* info) {
  const __m256i length1 = _mm256_set1_epi16(e1.distance);
  const bool halve = e1.distance < kShortPair;
  const __m256i rotationBase = _mm256_set1_epi16(kMaxRotation);
  const __m256i bandReciprocal = _mm256_set1_epi16(kBandReciprocal);
  const __m256i differences = _mm256_set1_epi16(kDifferences);
  const __m256i low = _mm256_set1_epi16(static_cast<short>(lo - 1));
  const __m256i high = _mm256_set1_epi16(static_cast<short>(hi + 1));
  const __m256i direction1 = _mm256_set1_epi16(e1.direction);
  const __m256i from1 = _mm256_set1_epi16(e1.fromAngle);
  const __m256i to1 = _mm256_set1_epi16(e1.toAngle);
  const __m256i nearZero = _mm256_set1_epi16(static_cast<short>(tolerance + 1));
  const __m256i nearTurn = _mm256_set1_epi16(static_cast<short>(kFullTurn - tolerance - 1));
  const __m256i halfTurn = _mm256_set1_epi16(kHalfTurn), belowHalf = _mm256_set1_epi16(1 - kHalfTurn);
  const __m256i turn = _mm256_set1_epi16(kFullTurn);
  const __m256i rotationLow = _mm256_set1_epi16(-kMaxRotation - 1),
                rotationHigh = _mm256_set1_epi16(kMaxRotation + 1);
  int found = 0;
  for (int k = from; k < upto; k += kAvx2Lanes) {
    const __m256i d = loadAvx2(c.distance + k);
    __m256i r = _mm256_sub_epi16(loadAvx2(c.direction + k), direction1);
    r = _mm256_sub_epi16(r, _mm256_and_si256(_mm256_cmpgt_epi16(r, halfTurn), turn));
    r = _mm256_add_epi16(r, _mm256_and_si256(_mm256_cmpgt_epi16(belowHalf, r), turn));
    const __m256i fromDistance = _mm256_abs_epi16(_mm256_sub_epi16(loadAvx2(c.fromAngle + k), from1));
    const __m256i toDistance = _mm256_abs_epi16(_mm256_sub_epi16(loadAvx2(c.toAngle + k), to1));
    const __m256i anglesOk = _mm256_and_si256(
        _mm256_or_si256(_mm256_cmpgt_epi16(nearZero, fromDistance), _mm256_cmpgt_epi16(fromDistance, nearTurn)),
        _mm256_or_si256(_mm256_cmpgt_epi16(nearZero, toDistance), _mm256_cmpgt_epi16(toDistance, nearTurn)));
    const __m256i all = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpgt_epi16(d, low), _mm256_cmpgt_epi16(high, d)),
        _mm256_and_si256(anglesOk, _mm256_and_si256(_mm256_cmpgt_epi16(r, rotationLow),
                                                    _mm256_cmpgt_epi16(rotationHigh, r))));
    // One bit per 16-bit lane: the packing works within each 128-bit half.
    const auto bytes = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(all, _mm256_setzero_si256())));
    unsigned bits = (bytes & 0xFFu) | ((bytes >> 8) & 0xFF00u);
    if (upto - k < kAvx2Lanes) bits &= (1u << (upto - k)) - 1u;
    if (bits == 0) continue;
    // |dd| after the halving (toward zero) and the rotation's index, for the lanes that pass.
    __m256i dd = _mm256_sub_epi16(d, length1);
    if (halve) dd = _mm256_srai_epi16(_mm256_add_epi16(dd, _mm256_srli_epi16(dd, 15)), 1);
    const __m256i band = _mm256_mulhi_epu16(_mm256_add_epi16(r, rotationBase), bandReciprocal);
    const __m256i packedInfo = _mm256_add_epi16(_mm256_mullo_epi16(band, differences), _mm256_abs_epi16(dd));
    const __m256i star = loadAvx2(c.star + k);
    // Each half's passing lanes written in one store of indices and one of their fields (with
    // their star above), moved down by the table of lane positions; the count moves on by the
    // half's population.
    for (int half = 0; half < 2; ++half) {
      const unsigned m = (bits >> (8 * half)) & 0xFFu;
      const __m256i at = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLanePositions[m].at.data()));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + found), _mm256_add_epi32(at, _mm256_set1_epi32(k + 8 * half)));
      const __m128i fields = half == 0 ? _mm256_castsi256_si128(packedInfo) : _mm256_extracti128_si256(packedInfo, 1);
      const __m128i stars = half == 0 ? _mm256_castsi256_si128(star) : _mm256_extracti128_si256(star, 1);
      const __m256i both = _mm256_or_si256(_mm256_cvtepu16_epi32(fields),
                                           _mm256_slli_epi32(_mm256_cvtepu16_epi32(stars), 16));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(info + found), _mm256_permutevar8x32_epi32(both, at));
      found += std::popcount(m);
    }
  }
  return found;
}
#endif

int findPassing(KernelLevel level, const FiledColumns& c, int from, int upto, int lo, int hi,
                const PairEntry& e1, int tolerance, std::int32_t* out, std::uint32_t* info) {
#if TAVRO_AVX2
  if (level == KernelLevel::avx2) return findPassingAvx2(c, from, upto, lo, hi, e1, tolerance, out, info);
#endif
#if TAVRO_SSE2
  return findPassingSse2(c, from, upto, lo, hi, e1, tolerance, out, info);
#else
  (void)level, (void)c, (void)from, (void)upto, (void)lo, (void)hi, (void)e1, (void)tolerance, (void)out,
      (void)info;
  return 0;
#endif
}

// The alignment test of the groups from .. upto - 1 against e1 (of length 0 .. 999) at rotation
// theta, eight at a time: a length of at most 999, the difference halved (rounding down) when
// either length is below 70 and then at most 11 apart, the angle rules as in the voting forms
// (a difference within t of 0 or of a full turn), and the rotation wrapped in one step within 15
// of theta. Every value compared lies inside 16 bits: lengths of 0 .. 999 for the lanes that
// pass, wrapped angles and theta within kMaxVectorTheta. Each group that passes is handed, in
// increasing order, to `consider` with its |dd|.
#if TAVRO_SSE2
template <class Consider>
void passAlignmentSse2(const FiledColumns& c, int from, int upto, const PairEntry& e1, int theta, int tolerance,
                       Consider& consider) {
  const __m128i length1 = _mm_set1_epi16(e1.distance);
  const __m128i longest = _mm_set1_epi16(kMaxAlignedDistance + 1);
  const __m128i shortLength = _mm_set1_epi16(kShortPair);
  const __m128i halveAll = _mm_set1_epi16(static_cast<short>(e1.distance < kShortPair ? -1 : 0));
  const __m128i lengthLimit = _mm_set1_epi16(kMaxLengthDifference + 1);
  const __m128i direction1 = _mm_set1_epi16(e1.direction);
  const __m128i from1 = _mm_set1_epi16(e1.fromAngle);
  const __m128i to1 = _mm_set1_epi16(e1.toAngle);
  const __m128i rotation = _mm_set1_epi16(static_cast<short>(theta));
  const __m128i rotationLimit = _mm_set1_epi16(kAlignmentRotationTolerance + 1);
  const __m128i nearZero = _mm_set1_epi16(static_cast<short>(tolerance + 1));
  const __m128i nearTurn = _mm_set1_epi16(static_cast<short>(kFullTurn - tolerance - 1));
  const __m128i halfTurn = _mm_set1_epi16(kHalfTurn), belowHalf = _mm_set1_epi16(1 - kHalfTurn);
  const __m128i turn = _mm_set1_epi16(kFullTurn);
  auto load = [](const std::int16_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  auto absolute = [](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); };
  auto within = [&](__m128i a, __m128i b) {
    const __m128i ad = absolute(_mm_sub_epi16(a, b));
    return _mm_or_si128(_mm_cmplt_epi16(ad, nearZero), _mm_cmpgt_epi16(ad, nearTurn));
  };
  alignas(16) std::array<std::int16_t, kSse2Lanes> differences;
  for (int k = from; k < upto; k += kSse2Lanes) {
    const __m128i d = load(c.distance + k);
    __m128i dd = _mm_sub_epi16(d, length1);
    const __m128i halve = _mm_or_si128(halveAll, _mm_cmplt_epi16(d, shortLength));
    dd = _mm_or_si128(_mm_and_si128(halve, _mm_srai_epi16(dd, 1)), _mm_andnot_si128(halve, dd));
    dd = absolute(dd);
    __m128i r = _mm_sub_epi16(load(c.direction + k), direction1);
    r = _mm_sub_epi16(r, _mm_and_si128(_mm_cmpgt_epi16(r, halfTurn), turn));
    r = _mm_add_epi16(r, _mm_and_si128(_mm_cmplt_epi16(r, belowHalf), turn));
    const __m128i all = _mm_and_si128(
        _mm_and_si128(_mm_cmplt_epi16(d, longest), _mm_cmplt_epi16(dd, lengthLimit)),
        _mm_and_si128(_mm_and_si128(within(load(c.fromAngle + k), from1), within(load(c.toAngle + k), to1)),
                      _mm_cmplt_epi16(absolute(_mm_sub_epi16(r, rotation)), rotationLimit)));
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(all, _mm_setzero_si128())));
    if (upto - k < kSse2Lanes) bits &= (1u << (upto - k)) - 1u;
    if (bits == 0) continue;
    _mm_store_si128(reinterpret_cast<__m128i*>(differences.data()), dd);
    for (; bits != 0; bits &= bits - 1) {
      const auto lane = static_cast<std::size_t>(std::countr_zero(bits));
      consider(k + static_cast<int>(lane), differences[lane]);
    }
  }
}
#endif

#if TAVRO_AVX2
// Whether the angles a and b are within a tolerance t on the circle, from their 16-bit
// difference: |a - b| below t + 1 (nearZero) or above 359 - t (nearTurn).
__attribute__((target("avx2"))) inline __m256i withinAvx2(__m256i a, __m256i b, __m256i nearZero,
                                                         __m256i nearTurn) {
  const __m256i ad = _mm256_abs_epi16(_mm256_sub_epi16(a, b));
  return _mm256_or_si256(_mm256_cmpgt_epi16(nearZero, ad), _mm256_cmpgt_epi16(ad, nearTurn));
}

// passAlignmentSse2 sixteen at a time.
template <class Consider>
__attribute__((target("avx2"))) void passAlignmentAvx2(const FiledColumns& c, int from, int upto,
                                                       const PairEntry& e1, int theta, int tolerance,
                                                       Consider& consider) {
  const __m256i length1 = _mm256_set1_epi16(e1.distance);
  const __m256i longest = _mm256_set1_epi16(kMaxAlignedDistance + 1);
  const __m256i shortLength = _mm256_set1_epi16(kShortPair);
  const __m256i halveAll = _mm256_set1_epi16(static_cast<short>(e1.distance < kShortPair ? -1 : 0));
  const __m256i lengthLimit = _mm256_set1_epi16(kMaxLengthDifference + 1);
  const __m256i direction1 = _mm256_set1_epi16(e1.direction);
  const __m256i from1 = _mm256_set1_epi16(e1.fromAngle);
  const __m256i to1 = _mm256_set1_epi16(e1.toAngle);
  const __m256i rotation = _mm256_set1_epi16(static_cast<short>(theta));
  const __m256i rotationLimit = _mm256_set1_epi16(kAlignmentRotationTolerance + 1);
  const __m256i nearZero = _mm256_set1_epi16(static_cast<short>(tolerance + 1));
  const __m256i nearTurn = _mm256_set1_epi16(static_cast<short>(kFullTurn - tolerance - 1));
  const __m256i halfTurn = _mm256_set1_epi16(kHalfTurn), belowHalf = _mm256_set1_epi16(1 - kHalfTurn);
  const __m256i turn = _mm256_set1_epi16(kFullTurn);
  alignas(32) std::array<std::int16_t, kAvx2Lanes> differences;
  for (int k = from; k < upto; k += kAvx2Lanes) {
    const __m256i d = loadAvx2(c.distance + k);
    __m256i dd = _mm256_sub_epi16(d, length1);
    const __m256i halve = _mm256_or_si256(halveAll, _mm256_cmpgt_epi16(shortLength, d));
    dd = _mm256_abs_epi16(_mm256_blendv_epi8(dd, _mm256_srai_epi16(dd, 1), halve));
    __m256i r = _mm256_sub_epi16(loadAvx2(c.direction + k), direction1);
    r = _mm256_sub_epi16(r, _mm256_and_si256(_mm256_cmpgt_epi16(r, halfTurn), turn));
    r = _mm256_add_epi16(r, _mm256_and_si256(_mm256_cmpgt_epi16(belowHalf, r), turn));
    const __m256i all = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpgt_epi16(longest, d), _mm256_cmpgt_epi16(lengthLimit, dd)),
        _mm256_and_si256(_mm256_and_si256(withinAvx2(loadAvx2(c.fromAngle + k), from1, nearZero, nearTurn),
                                          withinAvx2(loadAvx2(c.toAngle + k), to1, nearZero, nearTurn)),
                         _mm256_cmpgt_epi16(rotationLimit, _mm256_abs_epi16(_mm256_sub_epi16(r, rotation)))));
    // One bit per 16-bit lane: the packing works within each 128-bit half.
    const auto bytes = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(all, _mm256_setzero_si256())));
    unsigned bits = (bytes & 0xFFu) | ((bytes >> 8) & 0xFF00u);
    if (upto - k < kAvx2Lanes) bits &= (1u << (upto - k)) - 1u;
    if (bits == 0) continue;
    _mm256_store_si256(reinterpret_cast<__m256i*>(differences.data()), dd);
    for (; bits != 0; bits &= bits - 1) {
      const auto lane = static_cast<std::size_t>(std::countr_zero(bits));
      consider(k + static_cast<int>(lane), differences[lane]);
    }
  }
}
#endif

// The four fields of an entry in one key (distance first), each as its 16 bits.
std::uint64_t entryKey(const PairEntry& e) {
  return static_cast<std::uint64_t>(static_cast<std::uint16_t>(e.distance)) << 48 |
         static_cast<std::uint64_t>(static_cast<std::uint16_t>(e.direction)) << 32 |
         static_cast<std::uint64_t>(static_cast<std::uint16_t>(e.fromAngle)) << 16 |
         static_cast<std::uint64_t>(static_cast<std::uint16_t>(e.toAngle));
}
// With each field's sign bit flipped, the keys are in the order of the entries' fields as signed
// values, distance first.
constexpr std::uint64_t kSignBits = 0x8000800080008000ULL;

bool sameEntry(const PairEntry& a, const PairEntry& b) {
  return a.distance == b.distance && a.direction == b.direction && a.fromAngle == b.fromAngle &&
         a.toAngle == b.toAngle;
}

// The lowest member of both sets, or -1.
int firstCommon(const MinutiaBits& a, const MinutiaBits& b) {
  for (std::size_t k = 0; k < a.words.size(); ++k)
    if (const std::uint64_t w = a.words[k] & b.words[k]; w != 0)
      return static_cast<int>(k) * MinutiaBits::kWordBits + std::countr_zero(w);
  return -1;
}
bool sameBits(const MinutiaBits& a, const MinutiaBits& b) {
  for (std::size_t k = 0; k < a.words.size(); ++k)
    if (a.words[k] != b.words[k]) return false;
  return true;
}
// The one member of a set of one, or -1.
int onlyMemberOf(const MinutiaBits& members) {
  const int only = firstCommon(members, members);
  MinutiaBits alone;
  alone.set(only);
  return sameBits(alone, members) ? only : -1;
}
bool meet(const MinutiaBits& a, const MinutiaBits& b) {
  for (std::size_t k = 0; k < a.words.size(); ++k)
    if ((a.words[k] & b.words[k]) != 0) return true;
  return false;
}

// rotationBins of -60 .. 60, kept here so that the voting loop reads it directly.
const std::array<RotationBins, 2 * kMaxRotation + 1> kBinsOf = [] {
  std::array<RotationBins, 2 * kMaxRotation + 1> table{};
  for (int r = -kMaxRotation; r <= kMaxRotation; ++r)
    table[static_cast<std::size_t>(r + kMaxRotation)] = rotationBins(r);
  return table;
}();

// A candidate's smallest |dd| per bin slot while a neighbour is scanned, one 16-byte row so that
// the vector forms lower both slots of a passing comparison in one step (slots 10 .. 15 unused).
constexpr int kRowBytes = 16;
static_assert(kBinSlots <= kRowBytes, "the bin slots fit one row");
using SlotRow = std::array<std::int8_t, kRowBytes>;

#if TAVRO_SSE2
// Per band and |dd|: |dd| in the row bytes of the band's two bin slots and 0xFF in the others,
// so that the unsigned minimum with a row lowers exactly those two slots (all values are
// 0 .. 100).
struct alignas(kRowBytes) LoweredRow {
  std::array<std::uint8_t, kRowBytes> bytes;
};
const std::array<LoweredRow, kBands * kDifferences> kLoweredRows = [] {
  std::array<LoweredRow, kBands * kDifferences> table{};
  for (int band = 0; band < kBands; ++band) {
    const RotationBins bins = rotationBins(band * kBinStep - kMaxRotation);
    for (int d = 0; d < kDifferences; ++d) {
      LoweredRow& m = table[static_cast<std::size_t>(band * kDifferences + d)];
      m.bytes.fill(0xFF);
      m.bytes[static_cast<std::size_t>(bins.primary)] = static_cast<std::uint8_t>(d);
      m.bytes[static_cast<std::size_t>(bins.secondary)] = static_cast<std::uint8_t>(d);
    }
  }
  return table;
}();
#endif

// The cell of a wrapped angle (-179 .. 180, or any angle reduced onto that circle).
int cellOf(int angle, int width) {
  int v = (angle + kHalfTurn - 1) % kFullTurn;
  if (v < 0) v += kFullTurn;
  return v / width;
}

}  // namespace

bool RelationGroups::build(const MinutiaSet& set2, const PairTable& pairs2, bool anglesWrapped,
                           int angleTolerance) {
  const int n = set2.count;
  n2_ = n;
  if (n < 2) return false;
  const auto most = static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1);
  if (!ensureCapacity(groups_, most) || !ensureCapacity(starEnds_, static_cast<std::size_t>(n)) ||
      !ensureCapacity(filed_, most) || !ensureCapacity(filedEntries_, most) ||
      !ensureCapacity(filedStar_, most + kColumnPadding) || !ensureCapacity(filedMember_, most) || !ensureCapacity(filedDistance_, most + kColumnPadding) ||
      !ensureCapacity(filedDirection_, most + kColumnPadding) ||
      !ensureCapacity(filedFrom_, most + kColumnPadding) || !ensureCapacity(filedTo_, most + kColumnPadding) ||
      !ensureCapacity(groupDistance_, most + kColumnPadding) || !ensureCapacity(groupDirection_, most + kColumnPadding) ||
      !ensureCapacity(groupFrom_, most + kColumnPadding) || !ensureCapacity(groupTo_, most + kColumnPadding) ||
      !ensureCapacity(groupMember_, most))
    return false;

  // Each star's minutiae in order of their entries (equal entries by l), then one group per run:
  // sorted by distance, direction, from- and to-angle (one key) and then by l.
  struct OrderedMinutia {
    std::uint64_t key;
    int l;
  };
  std::array<OrderedMinutia, kMaxSetMinutiae> order{};
  int count = 0;
  for (int j = 0; j < n; ++j) {
    int m = 0;
    for (int l = 0; l < n; ++l)
      if (l != j) order[static_cast<std::size_t>(m++)] = {entryKey(pairs2.at(j, l)) ^ kSignBits, l};
    std::sort(order.begin(), order.begin() + m, [](const OrderedMinutia& a, const OrderedMinutia& b) {
      return a.key != b.key ? a.key < b.key : a.l < b.l;
    });
    for (int k = 0; k < m; ++k) {
      const int l = order[static_cast<std::size_t>(k)].l;
      if (k == 0 || !sameEntry(pairs2.at(j, l), groups_[static_cast<std::size_t>(count - 1)].entry))
        groups_[static_cast<std::size_t>(count++)] = {pairs2.at(j, l), MinutiaBits{}};
      groups_[static_cast<std::size_t>(count - 1)].members.set(l);
    }
    starEnds_[static_cast<std::size_t>(j)] = count;
  }
  // The groups' fields one column each, and their one member (or -1), for the support lists.
  for (int g = 0; g < count; ++g) {
    const Group& group = groups_[static_cast<std::size_t>(g)];
    groupDistance_[static_cast<std::size_t>(g)] = group.entry.distance;
    groupDirection_[static_cast<std::size_t>(g)] = group.entry.direction;
    groupFrom_[static_cast<std::size_t>(g)] = group.entry.fromAngle;
    groupTo_[static_cast<std::size_t>(g)] = group.entry.toAngle;
    groupMember_[static_cast<std::size_t>(g)] = static_cast<std::int16_t>(onlyMemberOf(group.members));
  }
  for (std::size_t k = 0; k < kColumnPadding; ++k) {
    const auto at = static_cast<std::size_t>(count) + k;
    groupDistance_[at] = groupDirection_[at] = groupFrom_[at] = groupTo_[at] = 0;
  }

  // Filing for the voting: angle cells when the angles are wrapped, length buckets always.
  cellWidth_ = kFullTurn;
  if (anglesWrapped && angleTolerance >= 0)
    for (int w : kCellWidths)
      if (w >= 2 * angleTolerance + 1) {
        cellWidth_ = w;
        break;
      }
  angleCells_ = kFullTurn / cellWidth_;
  fromWidth_ = cellWidth_ == kFullTurn ? kFullTurn : kFromCellWidth;
  fromCells_ = kFullTurn / fromWidth_;
  int low = INT_MAX, high = INT_MIN;
  for (int g = 0; g < count; ++g) {
    low = std::min<int>(low, groups_[static_cast<std::size_t>(g)].entry.distance);
    high = std::max<int>(high, groups_[static_cast<std::size_t>(g)].entry.distance);
  }
  lowLength_ = low;
  lengthShift_ = 0;
  while (((high - low) >> lengthShift_) >= kMaxLengthBuckets) ++lengthShift_;
  lengthBuckets_ = ((high - low) >> lengthShift_) + 1;
  const auto keys = static_cast<std::size_t>(fromCells_ * angleCells_ * lengthBuckets_);
  if (!ensureCapacity(cellStarts_, keys + 1)) return false;
  auto keyOf = [&](const PairEntry& e) {
    return (cellOf(e.fromAngle, fromWidth_) * angleCells_ + cellOf(e.toAngle, cellWidth_)) *
               lengthBuckets_ +
           ((e.distance - lowLength_) >> lengthShift_);
  };
  std::int32_t* starts = cellStarts_.data();
  std::fill(starts, starts + keys + 1, 0);
  for (int g = 0; g < count; ++g) ++starts[keyOf(groups_[static_cast<std::size_t>(g)].entry) + 1];
  std::partial_sum(starts, starts + keys + 1, starts);
  // Filled through a moving start per key, which is then moved back.
  int j = 0;
  for (int g = 0; g < count; ++g) {
    while (g >= starEnds_[static_cast<std::size_t>(j)]) ++j;
    const auto at = static_cast<std::size_t>(starts[keyOf(groups_[static_cast<std::size_t>(g)].entry)]++);
    filed_[at] = groups_[static_cast<std::size_t>(g)];
    const PairEntry& e = groups_[static_cast<std::size_t>(g)].entry;
    filedEntries_[at] = e;
    filedMember_[at] = groupMember_[static_cast<std::size_t>(g)];
    filedDistance_[at] = e.distance;
    filedDirection_[at] = e.direction;
    filedFrom_[at] = e.fromAngle;
    filedTo_[at] = e.toAngle;
    filedStar_[at] = static_cast<std::int16_t>(j);
  }
  for (std::size_t k = keys; k > 0; --k) starts[k] = starts[k - 1];
  starts[0] = 0;
  for (std::size_t k = 0; k < kColumnPadding; ++k) {
    const auto at = static_cast<std::size_t>(count) + k;
    filedDistance_[at] = filedDirection_[at] = filedFrom_[at] = filedTo_[at] = filedStar_[at] = 0;
  }
  // The vector scans compare 16-bit differences: the angles must be wrapped and the length
  // window's bounds, one beyond each end, inside 16 bits.
  vectorScanApplies_ = cellWidth_ != kFullTurn && low > INT16_MIN && high < INT16_MAX;
  return true;
}

namespace {

// The outcomes of set-1 pairs with one entry value under one list of i2, kept for the next pairs
// with that value and that list; the lists met with one value are chained.
struct KeptOutcomes {
  MinutiaBits present;
  std::int32_t start = 0;
  std::int32_t count = 0;
  std::int32_t next = -1;  // the value's previous list, or -1
};

// The most outcomes kept in one match (22 bytes each, 1.4 MB): memory stays bounded whatever
// the input; once it is full the remaining pairs are scanned each time. The cluster and grid of
// 90 minutiae keep about 29,000.
constexpr std::size_t kMaxKeptOutcomes = std::size_t{1} << 16;


using NeighbourOutcome = RelationGroups::NeighbourOutcome;
static_assert(scaledVoteWeight(0, kBoostedPairMin) <= INT16_MAX, "a scaled vote fits 16 bits");

// Whether `kept` has room for `more` outcomes after its first `count`, doubling it (up to the
// bound) when it has not.
bool roomFor(HeapBuffer<NeighbourOutcome>& kept, std::size_t count, std::size_t more) {
  if (count + more <= kept.size()) return true;
  const std::size_t grown = std::min(kMaxKeptOutcomes, 2 * kept.size() + more);
  if (count + more > grown) return false;
  HeapBuffer<NeighbourOutcome> larger = HeapBuffer<NeighbourOutcome>::allocate(grown);
  if (!larger) return false;
  std::copy_n(kept.data(), count, larger.data());
  kept = std::move(larger);
  return true;
}

// The bins (slots 0 .. 8) whose smallest |dd| was lowered below its start, eight slots at once:
// every slot holds 0 .. 100, so adding 28 to each byte sets its top bit exactly when it is 100
// (never carrying into the next), and the product gathers the eight top bits into one byte.
inline unsigned loweredSlots(const SlotRow& s) {
  static_assert(kNoDifference == 100 && kRotationBins == 9, "the bytes test for 100, eight at once");
  std::uint64_t w = 0;
  for (int b = 0; b < 8; ++b)
    w |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(s[static_cast<std::size_t>(b)])) << (8 * b);
  const std::uint64_t atStart = (w + 0x1C1C1C1C1C1C1C1CULL) & 0x8080808080808080ULL;
  const auto gathered = static_cast<unsigned>(((atStart >> 7) * 0x0102040810204080ULL) >> 56);
  return (~gathered & 0xFFu) | (s[8] < kNoDifference ? 1u << 8 : 0u);
}

#if TAVRO_AVX2
// One neighbour's outcomes added to the votes of row i and to the tallies, a candidate at a time:
// the bins counted are the slots 0 .. 8 below 100 (every slot holds 0 .. 100), and each slot's
// vote is the scaled weight of its |dd|, one byte (at most 250) looked up for all slots at once
// with the differences capped at 12, whose entry (as those of 13 .. 15) is 0, as is 100's.
__attribute__((target("avx2"))) int addNeighbourVotesAvx2(const SlotRow* rows, int n2, int length,
                                                          std::int32_t* rowVotes,
                                                          RelationGroups::BinTally* tally) {
  static_assert(scaledVoteWeight(0, kBoostedPairMin) <= UINT8_MAX, "a scaled vote fits one byte");
  constexpr int kCapped = kMaxLengthDifference + 1;
  alignas(kRowBytes) std::array<std::uint8_t, kRowBytes> weights{};
  for (int d = 0; d <= kMaxLengthDifference; ++d)
    weights[static_cast<std::size_t>(d)] = static_cast<std::uint8_t>(scaledVoteWeight(d, length));
  const __m128i table = _mm_load_si128(reinterpret_cast<const __m128i*>(weights.data()));
  const __m128i cap = _mm_set1_epi8(kCapped), start = _mm_set1_epi8(kNoDifference);
  constexpr unsigned kBinMask = (1u << kRotationBins) - 1u;
  int count = 0;
  for (int j = 0; j < n2; ++j) {
    const __m128i s = _mm_load_si128(reinterpret_cast<const __m128i*>(rows[j].data()));
    const unsigned bins = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(start, s))) & kBinMask;
    if (bins == 0) continue;
    auto& [once, twice, thrice] = tally[static_cast<std::size_t>(j)];
    thrice = static_cast<std::uint16_t>(thrice | (twice & bins));
    twice = static_cast<std::uint16_t>(twice | (once & bins));
    once = static_cast<std::uint16_t>(once | bins);
    const __m128i w = _mm_shuffle_epi8(table, _mm_min_epu8(s, cap));
    std::int32_t* pairVotes = rowVotes + static_cast<std::ptrdiff_t>(j) * kRotationBins;
    auto* first8 = reinterpret_cast<__m256i*>(pairVotes);
    _mm256_storeu_si256(first8, _mm256_add_epi32(_mm256_loadu_si256(first8), _mm256_cvtepu8_epi32(w)));
    pairVotes[kRotationBins - 1] += _mm_extract_epi8(w, kRotationBins - 1);
    ++count;
  }
  return count;
}
#endif

}  // namespace

int RelationGroups::scanNeighbour(const PairEntry& e1, const MinutiaBits& present,
                                  const bool* inRow, int tolerance, KernelLevel level,
                                  NeighbourOutcome* outcomes, std::int32_t* rowVotes,
                                  BinTally* tally) const {
  const int highLength = lowLength_ + (lengthBuckets_ << lengthShift_) - 1;
  const int window = e1.distance < kShortPair ? kShortWindow : kLongWindow;
  const int lo = std::max(e1.distance - window, lowLength_);
  const int hi = std::min(e1.distance + window, highLength);
  if (lo > hi) return 0;
  const int firstBucket = (lo - lowLength_) >> lengthShift_;
  const int lastBucket = (hi - lowLength_) >> lengthShift_;
  // Per j: the smallest |dd| per bin slot, and which slots were lowered.
  alignas(kRowBytes) std::array<SlotRow, kMaxSetMinutiae> smallest;
  static_assert(kNoDifference <= INT8_MAX, "differences are kept in 8 bits");
  for (int j = 0; j < n2_; ++j) smallest[static_cast<std::size_t>(j)].fill(static_cast<std::int8_t>(kNoDifference));
  // The cells within the tolerance of e1's angles (all of them when there is one).
  const int fromFirst = cellOf(e1.fromAngle - tolerance, fromWidth_);
  const int fromCount =
      (cellOf(e1.fromAngle + tolerance, fromWidth_) - fromFirst + fromCells_) % fromCells_ + 1;
  const int toFirst = cellOf(e1.toAngle - tolerance, cellWidth_);
  const int toCount =
      (cellOf(e1.toAngle + tolerance, cellWidth_) - toFirst + angleCells_) % angleCells_ + 1;
  // Each stretch is tested in chunks without branching on the outcome (a cell's comparisons pass
  // and fail unpredictably), and the passing ones are then applied.
  const bool halve = e1.distance < kShortPair;
  const bool vectorScan = vectorScanApplies_ && (level == KernelLevel::sse2 || level == KernelLevel::avx2);
  // (vote passes a level this build and processor run)
  const int d1 = e1.distance, f1 = e1.fromAngle, t1 = e1.toAngle, r1 = e1.direction;
  // (with room for the vector forms' stores of eight past the last)
  std::array<std::int32_t, kScanChunk + kAvx2Lanes> passing;
  // Per passing entry: its |dd| after the halving in the low byte and its rotation + 60 in the
  // next (the scalar form), or its row of kLoweredRows and its star in the high 16 bits (the
  // vector forms).
  std::array<std::uint32_t, kScanChunk + kAvx2Lanes> info;
  const FiledColumns columns{filedDistance_.data(), filedDirection_.data(), filedFrom_.data(),
                             filedTo_.data(), filedStar_.data()};
  const PairEntry* entries = filedEntries_.data();
  const std::int16_t* stars = filedStar_.data();
  // With every star read and the list of i2 holding every minutia, each passing entry counts
  // (every group has a member).
  int listed = 0;
  for (const std::uint64_t w : present.words) listed += std::popcount(w);
  const bool everyCounts = inRow == nullptr && listed == n2_;
  for (int f = 0; f < fromCount; ++f)
    for (int t = 0; t < toCount; ++t) {
      const int cell = (((fromFirst + f) % fromCells_) * angleCells_ + (toFirst + t) % angleCells_) *
                       lengthBuckets_;
      const int end = cellStarts_[static_cast<std::size_t>(cell + lastBucket + 1)];
      for (int from = cellStarts_[static_cast<std::size_t>(cell + firstBucket)]; from < end;
           from += kScanChunk) {
        const int upto = std::min(end, from + kScanChunk);
        int found = 0;
        if (!vectorScan) {
          for (int k = from; k < upto; ++k) {
            const PairEntry& e2 = entries[k];
            int dd = e2.distance - d1;
            dd = halve ? dd / 2 : dd;
            const int a = dd < 0 ? -dd : dd;
            const int r = wrapAngle(e2.direction - r1);
            const bool pass = (a <= kMaxLengthDifference) & (foldedAngle(e2.fromAngle - f1) <= tolerance) &
                              (foldedAngle(e2.toAngle - t1) <= tolerance) & (r >= -kMaxRotation) &
                              (r <= kMaxRotation);
            passing[static_cast<std::size_t>(found)] = k;
            info[static_cast<std::size_t>(found)] =
                static_cast<unsigned>(r + kMaxRotation) << 8 | (static_cast<unsigned>(a) & 0xFFu);
            found += pass ? 1 : 0;
          }
        } else {
          found = findPassing(level, columns, from, upto, lo, std::min(hi, INT16_MAX - 1), e1, tolerance,
                              passing.data(), info.data());
        }
#if TAVRO_SSE2
        if (vectorScan) {
          for (int p = 0; p < found; ++p) {
            const unsigned passed = info[static_cast<std::size_t>(p)];
            const auto j = static_cast<int>(passed >> 16);
            if (!everyCounts) {
              const int k = passing[static_cast<std::size_t>(p)];
              if (inRow != nullptr && !inRow[j]) continue;
              const int only = filedMember_[static_cast<std::size_t>(k)];
              if (only >= 0 ? !present.has(only) : !meet(filed_[static_cast<std::size_t>(k)].members, present))
                continue;
            }
            const __m128i lowered =
                _mm_load_si128(reinterpret_cast<const __m128i*>(kLoweredRows[passed & 0xFFFFu].bytes.data()));
            auto* row = reinterpret_cast<__m128i*>(smallest[static_cast<std::size_t>(j)].data());
            _mm_storeu_si128(row, _mm_min_epu8(_mm_loadu_si128(row), lowered));
          }
          continue;
        }
#endif
        for (int p = 0; p < found; ++p) {
          const int k = passing[static_cast<std::size_t>(p)];
          const int j = stars[k];
          if (inRow != nullptr && !inRow[j]) continue;
          // A group of one member asks for one bit of the list.
          const int only = filedMember_[static_cast<std::size_t>(k)];
          if (only >= 0 ? !present.has(only) : !meet(filed_[static_cast<std::size_t>(k)].members, present))
            continue;
          const unsigned passed = info[static_cast<std::size_t>(p)];
          auto& s = smallest[static_cast<std::size_t>(j)];
          const auto a = static_cast<std::int8_t>(passed & 0xFFu);
          const RotationBins bins = kBinsOf[passed >> 8];
          s[static_cast<std::size_t>(bins.primary)] = std::min(s[static_cast<std::size_t>(bins.primary)], a);
          s[static_cast<std::size_t>(bins.secondary)] = std::min(s[static_cast<std::size_t>(bins.secondary)], a);
        }
      }
    }
  // A passing comparison has |dd| <= 11, so a slot was lowered when it is below its start, and
  // every lowered slot counts; slot 9 is no bin.
  // The scaled vote of each difference for e1's length, 0 for a slot left at its start, so that
  // every bin's vote is one look-up.
  std::array<std::int16_t, kNoDifference + 1> weightOf{};
  for (int d = 0; d <= kMaxLengthDifference; ++d)
    weightOf[static_cast<std::size_t>(d)] = static_cast<std::int16_t>(scaledVoteWeight(d, e1.distance));
  int count = 0;
#if TAVRO_AVX2
  if (outcomes == nullptr && vectorScan && level == KernelLevel::avx2)
    return addNeighbourVotesAvx2(smallest.data(), n2_, e1.distance, rowVotes, tally);
#endif
  if (outcomes == nullptr) {
    // Added at once, as one neighbour's outcomes are (the votes are integer sums).
    for (int j = 0; j < n2_; ++j) {
      const auto& s = smallest[static_cast<std::size_t>(j)];
      const unsigned bins = loweredSlots(s);
      if (bins == 0) continue;
      auto& [once, twice, thrice] = tally[static_cast<std::size_t>(j)];
      thrice = static_cast<std::uint16_t>(thrice | (twice & bins));
      twice = static_cast<std::uint16_t>(twice | (once & bins));
      once = static_cast<std::uint16_t>(once | bins);
      std::int32_t* pairVotes = rowVotes + static_cast<std::ptrdiff_t>(j) * kRotationBins;
      for (int b = 0; b < kRotationBins; ++b)
        pairVotes[b] += weightOf[static_cast<std::size_t>(s[static_cast<std::size_t>(b)])];
      ++count;
    }
    return count;
  }
  for (int j = 0; j < n2_; ++j) {
    const auto& s = smallest[static_cast<std::size_t>(j)];
    const unsigned bins = loweredSlots(s);
    if (bins == 0) continue;
    NeighbourOutcome& o = outcomes[count++];
    o.j = static_cast<std::int16_t>(j);
    o.bins = static_cast<std::uint16_t>(bins);
    for (int b = 0; b < kRotationBins; ++b)
      o.votes[static_cast<std::size_t>(b)] = weightOf[static_cast<std::size_t>(s[static_cast<std::size_t>(b)])];
  }
  return count;
}

void RelationGroups::vote(const PairTable& pairs1, CandidateLists& lists, VoteTable& votes,
                          const MatchSettings& settings, KernelLevel asked) {
  const KernelLevel level = kernelLevelSupported(asked) ? asked : KernelLevel::portable;
  level_ = level;
  const int n1 = lists.n1;
  const int tol = settings.angleTolerance;
  // Per j, the bins counted by at least one, two and three neighbours: a tally only matters as
  // whether it reached three.
  static_assert(kMinBinTally == 3, "the tally keeps counts up to three");
  std::array<BinTally, kMaxSetMinutiae> tally{};

  // Set-1 pairs of equal entries, numbered by value; only values met more than once are kept.
  const auto pairCount = static_cast<std::size_t>(n1) * static_cast<std::size_t>(n1);
  HeapBuffer<std::int32_t> valueOf = HeapBuffer<std::int32_t>::allocate(pairCount);
  HeapBuffer<std::int32_t> keptHead;  // per value, its last kept list or -1
  HeapBuffer<KeptOutcomes> kept;
  HeapBuffer<NeighbourOutcome> keptOutcomes;
  bool keeping = static_cast<bool>(valueOf) && n1 > 1;
  if (keeping) {
    // The pairs by entry key (and place, so that the order is fixed), read in runs of one key.
    struct KeyedPair {
      std::uint64_t key;
      std::uint32_t at;
    };
    HeapBuffer<KeyedPair> keyed = HeapBuffer<KeyedPair>::allocate(pairCount);
    keeping = static_cast<bool>(keyed);
    if (keeping) {
      int m = 0;
      for (int i = 0; i < n1; ++i)
        for (int i2 = 0; i2 < n1; ++i2) {
          const auto at = static_cast<std::size_t>(i * n1 + i2);
          if (i2 != i)
            keyed[static_cast<std::size_t>(m++)] = {entryKey(pairs1.entries[at]), static_cast<std::uint32_t>(at)};
        }
      std::sort(keyed.data(), keyed.data() + m, [](const KeyedPair& a, const KeyedPair& b) {
        return a.key != b.key ? a.key < b.key : a.at < b.at;
      });
      int values = 0;
      for (int k = 0; k < m;) {
        const std::uint64_t key = keyed[static_cast<std::size_t>(k)].key;
        int e = k + 1;
        while (e < m && keyed[static_cast<std::size_t>(e)].key == key) ++e;
        const int value = e - k > 1 ? values++ : -1;
        for (; k < e; ++k) valueOf[keyed[static_cast<std::size_t>(k)].at] = value;
      }
      keeping = values > 0;
      if (keeping) {
        const std::size_t room = std::min(kMaxKeptOutcomes, static_cast<std::size_t>(values) *
                                                                static_cast<std::size_t>(lists.n2));
        keptHead = HeapBuffer<std::int32_t>::allocate(static_cast<std::size_t>(values));
        kept = HeapBuffer<KeptOutcomes>::allocate(static_cast<std::size_t>(m));
        keptOutcomes = HeapBuffer<NeighbourOutcome>::allocate(std::max<std::size_t>(room, 1));
        keeping = static_cast<bool>(keptHead) && static_cast<bool>(kept) && static_cast<bool>(keptOutcomes);
      }
      if (keeping) std::fill_n(keptHead.data(), values, -1);
    }
  }
  std::size_t keptCount = 0;  // outcomes kept
  std::int32_t keptLists = 0;

  for (int i = 0; i < n1; ++i) {
    if (lists.empty(i)) continue;
    std::array<bool, kMaxSetMinutiae> inRow{};  // the list of i at the row's start
    int inList = 0;
    for (int j = lists.first(i); j != kEndOfList; j = lists.next(i, j)) {
      inRow[static_cast<std::size_t>(j)] = true;
      std::fill_n(&votes.at(i, j, 0), kRotationBins, 0);
      tally[static_cast<std::size_t>(j)] = {};
      ++inList;
    }
    const bool rowFull = inList == lists.n2;  // every star read
    // Outcomes met by consecutive neighbours (equal entries and lists) are added once, times
    // their number: the votes and tallies are integer sums.
    const NeighbourOutcome* pending = nullptr;
    const KeptOutcomes* pendingKept = nullptr;  // where the pending outcomes are kept, if they are
    int pendingCount = 0, times = 0;
    auto flush = [&] {
      for (int t = 0; t < pendingCount; ++t) {
        const NeighbourOutcome& o = pending[t];
        if (!inRow[static_cast<std::size_t>(o.j)]) continue;
        std::int32_t* pairVotes = &votes.at(i, o.j, 0);
        auto& [once, twice, thrice] = tally[static_cast<std::size_t>(o.j)];
        for (int k = 0; k < std::min(times, kMinBinTally); ++k) {
          thrice = static_cast<std::uint16_t>(thrice | (twice & o.bins));
          twice = static_cast<std::uint16_t>(twice | (once & o.bins));
          once = static_cast<std::uint16_t>(once | o.bins);
        }
        if (times == 1) {
          for (int b = 0; b < kRotationBins; ++b) pairVotes[b] += o.votes[static_cast<std::size_t>(b)];
        } else {
          for (int b = 0; b < kRotationBins; ++b)
            pairVotes[b] += times * o.votes[static_cast<std::size_t>(b)];
        }
      }
      pendingCount = times = 0;
      pendingKept = nullptr;
    };
    for (int i2 = 0; i2 < n1; ++i2) {
      if (i2 == i || lists.empty(i2)) continue;
      const MinutiaBits& present = lists.members[static_cast<std::size_t>(i2)];
      const PairEntry& e1 = pairs1.at(i, i2);
      const int value = keeping ? valueOf[static_cast<std::size_t>(i * n1 + i2)] : -1;
      const KeptOutcomes* found = nullptr;
      if (value >= 0)
        for (std::int32_t k = keptHead[static_cast<std::size_t>(value)]; k >= 0;
             k = kept[static_cast<std::size_t>(k)].next)
          if (sameBits(kept[static_cast<std::size_t>(k)].present, present)) {
            found = &kept[static_cast<std::size_t>(k)];
            break;
          }
      if (found != nullptr) {
        if (times > 0 && found == pendingKept) {
          ++times;
          continue;
        }
        flush();
        pending = keptOutcomes.data() + found->start;
        pendingCount = found->count;
        pendingKept = found;
        times = 1;
        continue;
      }
      // The kept outcomes may move when their room grows: nothing pending points into them.
      flush();
      if (value >= 0 && roomFor(keptOutcomes, keptCount, static_cast<std::size_t>(lists.n2))) {
        // Every j, so that later rows with other lists can use them.
        NeighbourOutcome* into = keptOutcomes.data() + keptCount;
        const int count = scanNeighbour(e1, present, nullptr, tol, level, into);
        std::int32_t& head = keptHead[static_cast<std::size_t>(value)];
        kept[static_cast<std::size_t>(keptLists)] = {present, static_cast<std::int32_t>(keptCount),
                                                     count, head};
        pendingKept = &kept[static_cast<std::size_t>(keptLists)];
        head = keptLists++;
        keptCount += static_cast<std::size_t>(count);
        pending = into;
        pendingCount = count;
        times = 1;
      } else {
        // Met once here: its votes and tallies are added as it is scanned.
        scanNeighbour(e1, present, rowFull ? nullptr : inRow.data(), tol, level, nullptr, &votes.at(i, 0, 0),
                      tally.data());
      }
    }
    flush();
    int previous = kEndOfList;
    for (int j = lists.first(i); j != kEndOfList;) {
      const int following = lists.next(i, j);
      if (tally[static_cast<std::size_t>(j)][2] == 0) {
        lists.remove(i, previous, j);
      } else {
        previous = j;
      }
      j = following;
    }
  }
}

void RelationGroups::support(const PairTable& pairs1, const CandidateLists& lists, int i, int j,
                             int theta, const MatchSettings& settings, Neighbourhood& support,
                             KernelLevel level) const {
  support.count = 0;
  const int first = j == 0 ? 0 : starEnds_[static_cast<std::size_t>(j - 1)];
  const int last = starEnds_[static_cast<std::size_t>(j)];
  // (a star of few groups is tested one by one: the vector set-up would cost more)
  const bool vectorTest = vectorScanApplies_ && (level == KernelLevel::sse2 || level == KernelLevel::avx2) &&
                          kernelLevelSupported(level) && theta >= -kMaxVectorTheta && theta <= kMaxVectorTheta &&
                          last - first >= kMinVectorGroups;
  const KernelLevel testLevel = vectorTest ? level : KernelLevel::portable;
  // The choice depends on e1 and the list of i2 alone (j and theta are those of the call): a
  // neighbour with the entry and list of the one before it has its choice.
  const PairEntry* lastEntry = nullptr;
  const MinutiaBits* lastPresent = nullptr;
  int lastL = kEndOfList;
  for (int i2 = 0; i2 < lists.n1; ++i2) {
    if (i2 == i || lists.empty(i2)) continue;
    const MinutiaBits& present = lists.members[static_cast<std::size_t>(i2)];
    const PairEntry& e1 = pairs1.at(i, i2);
    if (lastEntry != nullptr && sameEntry(*lastEntry, e1) && sameBits(*lastPresent, present)) {
      if (lastL != kEndOfList) support.append(i2, lastL);
      continue;
    }
    const int bestL = chooseSupport(e1, present, first, last, theta, settings, testLevel);
    lastEntry = &e1;
    lastPresent = &present;
    lastL = bestL;
    if (bestL != kEndOfList) support.append(i2, bestL);
  }
}

int RelationGroups::chooseSupport(const PairEntry& e1, const MinutiaBits& present, int first, int last,
                                  int theta, const MatchSettings& settings, KernelLevel level) const {
  int bestDifference = INT_MAX, bestL = kEndOfList;
  // A group that passes with |dd| a: the smallest |dd|, and among equal ones the first l in
  // list order (the smallest).
  auto consider = [&](int g, int a) {
    if (a > bestDifference) return;
    const int only = groupMember_[static_cast<std::size_t>(g)];
    const int l = only >= 0 ? (present.has(only) ? only : -1)
                            : firstCommon(groups_[static_cast<std::size_t>(g)].members, present);
    if (l < 0) return;
    if (a < bestDifference || l < bestL) {
      bestDifference = a;
      bestL = l;
    }
  };
#if TAVRO_SSE2
  if (level != KernelLevel::portable && e1.distance >= 0) {
    if (e1.distance > kMaxAlignedDistance) return kEndOfList;
    const FiledColumns columns{groupDistance_.data(), groupDirection_.data(), groupFrom_.data(), groupTo_.data(),
                               nullptr};
#if TAVRO_AVX2
    if (level == KernelLevel::avx2) {
      passAlignmentAvx2(columns, first, last, e1, theta, settings.angleTolerance, consider);
      return bestL;
    }
#endif
    passAlignmentSse2(columns, first, last, e1, theta, settings.angleTolerance, consider);
    return bestL;
  }
#endif
  for (int g = first; g < last; ++g) {
    int a = 0;
    if (alignmentTest(e1, groups_[static_cast<std::size_t>(g)].entry, theta, settings, a)) consider(g, a);
  }
  return bestL;
}

}  // namespace tavro::match
