// Direction density, candidate lists and pair tables.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "base/simd.h"

#include "match/matcher.h"

namespace tavro::match {

namespace {

// atan(z) for 0 <= z <= 1 within 1e-5 radians (a classic odd minimax polynomial).
constexpr double kAtanCoefficients[] = {0.9998660, -0.3302995, 0.1801410, -0.0851330, 0.0208351};
// Used for steep offsets: above 45 degrees the quotient is turned over so that it stays within 0
// .. 1, and the result is taken away from a quarter turn.
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;
// The polynomial's error in degrees is below 6e-4; an estimate this close to a whole non-zero
// degree might truncate to the other side of it, and is computed exactly instead.
constexpr double kDirectionMargin = 2e-3;

double approximateAtan(double z) {
  const double z2 = z * z;
  double p = kAtanCoefficients[4];
  for (int k = 3; k >= 0; --k) p = kAtanCoefficients[k] + z2 * p;
  return z * p;
}

}  // namespace

// The reference result: atan2 in degrees, cut towards zero, so (1, -2) at -63.43 gives -63. An
// integer dy of 0 becomes +0.0, never -0.0, so a line pointing straight left comes out as +180 and
// not -180. Two zero offsets give 0.
std::int16_t lineDirectionExact(std::int32_t dx, std::int32_t dy) {
  return static_cast<std::int16_t>(std::atan2(static_cast<double>(dy), static_cast<double>(dx)) *
                                   kDegreesPerRadian);
}

// Folds the offset into the first 45 degrees, estimates there and unfolds again, calling atan2
// just where the estimate could truncate wrongly. For (-1, 2): atan(0.5) = 0.4636, steep gives
// 1.1071, left gives 2.0344 radians, which is 116.57 degrees and so 116.
std::int16_t lineDirection(std::int32_t dx, std::int32_t dy) {
  // Catches offsets on the x axis before the division: with dx also 0 the quotient below would be
  // 0 / 0. Coincident points get direction 0.
  if (dy == 0) return dx < 0 ? lineDirectionExact(dx, dy) : 0;
  // The conversion to double comes before the absolute value, because the lowest 32-bit integer
  // has no positive counterpart.
  const double ax = std::abs(static_cast<double>(dx)), ay = std::abs(static_cast<double>(dy));
  double a = ax >= ay ? approximateAtan(ay / ax) : kHalfPi - approximateAtan(ax / ay);
  // The left mirror must come before the sign change: for dx and dy both negative the result is
  // -(pi - a). The other way round it would be pi + a, outside the half turn either side of zero.
  if (dx < 0) a = kPi - a;
  if (dy < 0) a = -a;
  const double degrees = a * kDegreesPerRadian;
  // Truncation jumps at every whole degree but 0: near one, the estimate is not enough.
  const auto whole = static_cast<std::int32_t>(degrees);
  // The cast cuts towards zero, so this is the distance from the whole degree on the zero side,
  // between 0 and 1 for both signs.
  const double fraction = std::abs(degrees - whole);
  // The first test catches estimates just past a whole degree, the second those just short of the
  // next one. Around 0 the first is not needed, since 0.001 and -0.001 both truncate to 0. For (1,
  // 1) the estimate of about 45.0007 has fraction 0.0007, so the exact form decides.
  if ((fraction < kDirectionMargin && whole != 0) || fraction > 1.0 - kDirectionMargin)
    return lineDirectionExact(dx, dy);
  return static_cast<std::int16_t>(whole);
}

// Marks each angle's whole degree in a table of one turn, then walks the table in order to find
// the closest two occupied degrees. Equal angles share one bin and so do not count as a gap of 0.
// With fewer than two distinct degrees the gap stays at kNoGap.
bool directionsDense(int count, const std::int16_t* angles) {
  std::array<bool, kFullTurn> occupied{};
  for (int k = 0; k < count; ++k) {
    // Angles arrive in -359 .. 0; anything further out is reduced to one turn as well.
    int bin = angles[k] % kFullTurn;
    // The remainder keeps the sign of the angle: -90 becomes 270 here, while -360 has already
    // become 0.
    if (bin < 0) bin += kFullTurn;
    occupied[static_cast<std::size_t>(bin)] = true;
  }
  int smallestGap = kNoGap;
  // -1 means that no occupied bin has been seen, so the first one is not measured against
  // anything.
  int previous = -1;
  for (int bin = 0; bin < kFullTurn; ++bin) {
    if (!occupied[static_cast<std::size_t>(bin)]) continue;
    // Comparing neighbours is enough: bins come in increasing order, so two bins with another
    // between them are further apart than either is from that one. Bins 1, 10 and 14 give gaps 9
    // and 4, hence 4.
    if (previous >= 0 && bin - previous < smallestGap) smallestGap = bin - previous;
    previous = bin;
  }
  return smallestGap <= kDenseMaxGap;
}

namespace {

#if TAVRO_SSE2
// Coordinates and angles this close to zero keep every difference the candidate tests take
// inside 16 bits.
constexpr int kSixteenBitCoordinateReach = 16383;
// Two angles within this reach differ by at most 32000, and two coordinates within theirs by at
// most 32766. Both stay below 32767, and -32768, whose negation does not fit 16 bits, cannot
// occur.
constexpr int kSixteenBitDifferenceReach = 16000;

// Both sets must pass before the vector form may run, since each subtraction there takes one value
// from either set. An empty set passes.
bool candidateTestsFitSixteenBits(const MinutiaSet& set) {
  for (int k = 0; k < set.count; ++k)
    if (std::abs(set.x[k]) > kSixteenBitCoordinateReach ||
        std::abs(set.y[k]) > kSixteenBitCoordinateReach ||
        std::abs(set.angle[k]) > kSixteenBitDifferenceReach)
      return false;
  return true;
}

// The candidates of every set-1 minutia as bits, eight set-2 minutiae at a time.
void candidateBitsSse2(const MinutiaSet& set1, const MinutiaSet& set2, std::int16_t xTolerance,
                       std::int16_t yTolerance, const MatchSettings& settings,
                       CandidateLists& lists) {
  // One spare block of zeros after the largest set lets the last load read a full eight lanes.
  // Those zero lanes can pass the tests, so their bits are masked off further down.
  constexpr int kLanes = 8;
  constexpr int kRoom = kMaxSetMinutiae + kLanes;
  const int n1 = set1.count, n2 = set2.count;
  alignas(16) std::array<std::int16_t, kRoom> x2{}, y2{}, angle2{};
  std::copy(set2.x.begin(), set2.x.begin() + n2, x2.begin());
  std::copy(set2.y.begin(), set2.y.begin() + n2, y2.begin());
  std::copy(set2.angle.begin(), set2.angle.begin() + n2, angle2.begin());
  const __m128i zero = _mm_setzero_si128();
  const __m128i xLimit = _mm_set1_epi16(xTolerance), yLimit = _mm_set1_epi16(yTolerance);
  const __m128i halfTurn = _mm_set1_epi16(kHalfTurn), fullTurn = _mm_set1_epi16(kFullTurn);
  const __m128i directionLimit = _mm_set1_epi16(settings.directionTolerance);
  // The larger of d and -d, since SSE2 has no 16-bit absolute value. It needs d above -32768,
  // which the range check on the sets ensures.
  auto absolute = [&](__m128i d) { return _mm_max_epi16(d, _mm_sub_epi16(zero, d)); };
  for (int i = 0; i < n1; ++i) {
    const __m128i x1 = _mm_set1_epi16(set1.x[i]), y1 = _mm_set1_epi16(set1.y[i]);
    const __m128i a1 = _mm_set1_epi16(set1.angle[i]);
    MinutiaBits& bits = lists.members[static_cast<std::size_t>(i)];
    // Cleared first because the blocks below are OR-ed in, and bits left from an earlier use of
    // the lists would otherwise survive.
    bits = MinutiaBits{};
    // Steps of eight 16-bit lanes are 16 bytes, so each load stays aligned.
    for (int j = 0; j < n2; j += kLanes) {
      const auto load = [&](const std::array<std::int16_t, kRoom>& a) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(a.data() + j));
      };
      const __m128i dx = absolute(_mm_sub_epi16(x1, load(x2)));
      const __m128i dy = absolute(_mm_sub_epi16(y1, load(y2)));
      // The angular distance: |a1 - a2|, replaced by 360 minus itself above 180.
      const __m128i d = absolute(_mm_sub_epi16(a1, load(angle2)));
      // Comparisons give all ones or all zeros per lane, which then select between 360 - d and d.
      // Angles -350 and -5 differ by 345, so the lane becomes 15.
      const __m128i above = _mm_cmpgt_epi16(d, halfTurn);
      const __m128i folded =
          _mm_or_si128(_mm_and_si128(above, _mm_sub_epi16(fullTurn, d)), _mm_andnot_si128(above, d));
      // A lane fails only when strictly above a limit; a difference equal to the tolerance passes,
      // as in the plain form.
      const __m128i fails = _mm_or_si128(
          _mm_or_si128(_mm_cmpgt_epi16(dx, xLimit), _mm_cmpgt_epi16(dy, yLimit)),
          _mm_cmpgt_epi16(folded, directionLimit));
      // Packing with saturation turns each 16-bit mask into one byte, -1 staying -1, so the byte
      // mask holds one bit per lane in its low half. The inversion makes a set bit mean a pass,
      // and 0xFF drops the half that came from the zeros.
      auto passing = static_cast<unsigned>(
          ~_mm_movemask_epi8(_mm_packs_epi16(fails, zero)) & 0xFFu);
      // Drops the padding lanes of the last block: with n2 = 13 and j = 8, five minutiae remain
      // and the mask is 31.
      if (n2 - j < kLanes) passing &= (1u << (n2 - j)) - 1u;
      // As j is a multiple of eight, the eight bits of a block land in one word and need no split.
      bits.words[static_cast<std::size_t>(j / MinutiaBits::kWordBits)] |=
          std::uint64_t{passing} << (j % MinutiaBits::kWordBits);
    }
  }
}
#endif

// Gives the same bits one pair at a time in plain integer arithmetic, so it has no range limit on
// coordinates or angles. The vector form falls back to it, and the two must agree on every
// boundary: a value equal to its tolerance is a candidate.
void candidateBitsPlain(const MinutiaSet& set1, const MinutiaSet& set2, std::int16_t xTolerance,
                        std::int16_t yTolerance, const MatchSettings& settings,
                        CandidateLists& lists) {
  const int n1 = set1.count, n2 = set2.count;
  for (int i = 0; i < n1; ++i) {
    MinutiaBits& bits = lists.members[static_cast<std::size_t>(i)];
    bits = MinutiaBits{};
    for (int j = 0; j < n2; ++j) {
      if (std::abs(set1.x[i] - set2.x[j]) > xTolerance) continue;
      if (std::abs(set1.y[i] - set2.y[j]) > yTolerance) continue;
      if (angularDistance(set1.angle[i], set2.angle[j]) > settings.directionTolerance) continue;
      bits.set(j);
    }
  }
}

// The lists from the candidate bits, each in increasing j.
int listsFromBits(CandidateLists& lists) {
  // Turns each row of bits into a linked list and returns how many set-1 minutiae have at least
  // one candidate. lists.n1 and lists.n2 must be set before, because the position of a link
  // depends on n2.
  const int n1 = lists.n1, n2 = lists.n2;
  int withCandidates = 0;
  for (int i = 0; i < n1; ++i) {
    // tail points at the slot that the next candidate, or the end mark, goes into: the head at
    // first, then the link of the last candidate. With no candidates the end mark lands in the
    // head itself.
    std::int16_t* tail = &lists.head[static_cast<std::size_t>(i)];
    const MinutiaBits& bits = lists.members[static_cast<std::size_t>(i)];
    for (std::size_t w = 0; w < bits.words.size(); ++w)
      for (std::uint64_t word = bits.words[w]; word != 0; word &= word - 1) {
        // The lowest set bit is the smallest j left in the word, and word & (word - 1) then clears
        // it, which is what makes the list increasing.
        const int j = static_cast<int>(w) * MinutiaBits::kWordBits + std::countr_zero(word);
        *tail = static_cast<std::int16_t>(j);
        // With n2 = 10, i = 2 and candidates 3 and 7: head[2] = 3, link[23] = 7 and link[27] =
        // kEndOfList.
        tail = &lists.link[i * n2 + j];
      }
    *tail = kEndOfList;
    // Asked only once the end mark is in place, so that an old head is not counted.
    if (!lists.empty(i)) ++withCandidates;
  }
  return withCandidates;
}

int buildCandidateListsPlain(const MinutiaSet& set1, const MinutiaSet& set2,
                             std::int16_t xTolerance, std::int16_t yTolerance,
                             const MatchSettings& settings, CandidateLists& lists) {
  // The sizes go in before the lists are linked, since listsFromBits reads them from here and not
  // from the sets.
  lists.n1 = set1.count;
  lists.n2 = set2.count;
  candidateBitsPlain(set1, set2, xTolerance, yTolerance, settings, lists);
  return listsFromBits(lists);
}

#if TAVRO_SSE2
int buildCandidateListsSse2(const MinutiaSet& set1, const MinutiaSet& set2,
                            std::int16_t xTolerance, std::int16_t yTolerance,
                            const MatchSettings& settings, CandidateLists& lists) {
  lists.n1 = set1.count;
  lists.n2 = set2.count;
  // The range is tested per call, and one outlier in either set sends the whole call to the plain
  // form. Only the speed differs, because the lists are linked from the bits in the same way.
  if (candidateTestsFitSixteenBits(set1) && candidateTestsFitSixteenBits(set2)) {
    candidateBitsSse2(set1, set2, xTolerance, yTolerance, settings, lists);
  } else {
    candidateBitsPlain(set1, set2, xTolerance, yTolerance, settings, lists);
  }
  return listsFromBits(lists);
}
#endif

void lineDirectionsPlain(const std::int32_t* dx, const std::int32_t* dy, int count,
                         std::int16_t* directions) {
  for (int k = 0; k < count; ++k) directions[k] = lineDirection(dx[k], dy[k]);
}

#if TAVRO_SSE2
// Estimates four directions, stores them, then replaces the doubtful lanes through lineDirection.
// The results therefore equal the plain form's. The inputs need no alignment and count may be any
// length.
void lineDirectionsSse2(const std::int32_t* dx, const std::int32_t* dy, int count,
                        std::int16_t* directions) {
  int k = 0;
  // Four estimates at once in single precision: its rounding adds well under 1e-4 degrees to
  // the polynomial's error, so the margin still covers the estimate. Offsets on the x axis
  // and estimates near a whole degree are left to lineDirection.
  const __m128 signBit = _mm_set1_ps(-0.0f);
  const __m128 halfPi = _mm_set1_ps(static_cast<float>(kHalfPi));
  const __m128 pi = _mm_set1_ps(static_cast<float>(kPi));
  const __m128 degreesPerRadian = _mm_set1_ps(static_cast<float>(kDegreesPerRadian));
  const __m128 margin = _mm_set1_ps(static_cast<float>(kDirectionMargin));
  const __m128 oneLessMargin = _mm_set1_ps(static_cast<float>(1.0 - kDirectionMargin));
  for (; k + 4 <= count; k += 4) {
    const __m128i ix = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dx + k));
    const __m128i iy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dy + k));
    // The conversion to float is exact for offsets up to 2^24 in size; beyond that it rounds.
    const __m128 fx = _mm_cvtepi32_ps(ix), fy = _mm_cvtepi32_ps(iy);
    const __m128 ax = _mm_andnot_ps(signBit, fx), ay = _mm_andnot_ps(signBit, fy);
    // Smaller over larger keeps z in 0 .. 1 for flat and steep lines alike. Two zero offsets give
    // 0 / 0, a NaN whose lane means nothing; the onAxis test below has it overwritten.
    const __m128 z = _mm_div_ps(_mm_min_ps(ax, ay), _mm_max_ps(ax, ay));
    const __m128 z2 = _mm_mul_ps(z, z);
    __m128 p = _mm_set1_ps(static_cast<float>(kAtanCoefficients[4]));
    for (int c = 3; c >= 0; --c)
      p = _mm_add_ps(_mm_set1_ps(static_cast<float>(kAtanCoefficients[c])), _mm_mul_ps(z2, p));
    __m128 a = _mm_mul_ps(z, p);
    // Selection is done with and / andnot, as SSE2 has no blend. The comparison is strict, so ax
    // == ay takes the flat branch, as in lineDirection.
    const __m128 steep = _mm_cmpgt_ps(ay, ax);
    a = _mm_or_ps(_mm_and_ps(steep, _mm_sub_ps(halfPi, a)), _mm_andnot_ps(steep, a));
    const __m128 left = _mm_cmplt_ps(fx, _mm_setzero_ps());
    a = _mm_or_ps(_mm_and_ps(left, _mm_sub_ps(pi, a)), _mm_andnot_ps(left, a));
    // At this point the angle is between 0 and pi, so flipping its sign bit with that of dy is a
    // plain negation.
    a = _mm_xor_ps(a, _mm_and_ps(fy, signBit));  // below the axis: negative
    const __m128 degrees = _mm_mul_ps(a, degreesPerRadian);
    // Cuts towards zero like the scalar cast, so fraction below has the same meaning as there.
    const __m128i whole = _mm_cvttps_epi32(degrees);
    const __m128 fraction = _mm_andnot_ps(signBit, _mm_sub_ps(degrees, _mm_cvtepi32_ps(whole)));
    const __m128 nonZero = _mm_castsi128_ps(
        _mm_andnot_si128(_mm_cmpeq_epi32(whole, _mm_setzero_si128()), _mm_set1_epi32(-1)));
    const __m128 near = _mm_or_ps(_mm_and_ps(_mm_cmplt_ps(fraction, margin), nonZero),
                                  _mm_cmpgt_ps(fraction, oneLessMargin));
    const __m128 onAxis = _mm_castsi128_ps(_mm_cmpeq_epi32(iy, _mm_setzero_si128()));
    // One bit per lane that cannot keep its estimate. Zero offsets must be caught by onAxis, since
    // comparisons with NaN are false and near would miss them.
    const int exact = _mm_movemask_ps(_mm_or_ps(near, onAxis));
    // Directions lie in -179 .. 180: packing to 16 bits keeps them.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(directions + k), _mm_packs_epi32(whole, whole));
    // Runs after the store so that the corrected values replace the estimates. With exact = 5 it
    // visits lanes 0 and 2, the lowest first.
    for (int lanes = exact; lanes != 0; lanes &= lanes - 1) {
      const int lane = k + std::countr_zero(static_cast<unsigned>(lanes));
      directions[lane] = lineDirection(dx[lane], dy[lane]);
    }
  }
  // The last one to three offsets do not fill a vector and go one at a time.
  for (; k < count; ++k) directions[k] = lineDirection(dx[k], dy[k]);
}
#endif

// The two entries of the pair (p, q) from its distance and direction.
void writePairEntries(const MinutiaSet& set, int p, int q, std::int16_t distance,
                      std::int16_t direction, PairTable& table) {
  // Field order is distance, direction, then the first and the second minutia's angle, each
  // relative to the line. With direction 30 and angles -20 at p and -100 at q, the entry holds -50
  // and -130.
  table.at(p, q) = {distance, direction,
                    static_cast<std::int16_t>(wrapAngle(set.angle[p] - direction)),
                    static_cast<std::int16_t>(wrapAngle(set.angle[q] - direction))};
  // The reverse is the stored direction turned by 180 and kept within -179 .. 180: 30 gives -150,
  // 0 gives 180 and 180 gives 0. It must not be computed from the negated offset: (2, 1) has 26
  // and so reverse -154, while (-2, -1) on its own truncates -153.43 to -153.
  const int reverse = direction > 0 ? direction - kHalfTurn : direction + kHalfTurn;
  table.at(q, p) = {distance, static_cast<std::int16_t>(reverse),
                    static_cast<std::int16_t>(wrapAngle(set.angle[q] - reverse)),
                    static_cast<std::int16_t>(wrapAngle(set.angle[p] - reverse))};
}

#if TAVRO_SSE2
// Angles this far from zero keep every angle difference of the table inside 16 bits, so that
// eight lanes of 16-bit arithmetic give what the 32-bit form gives.
constexpr int kSixteenBitAngleReach = 32000;

// A direction adds at most 180 to the reach, so a difference stays within 32180. Sets outside the
// range take the row-by-row form, which works in wider integers.
bool anglesFitSixteenBits(const MinutiaSet& set) {
  for (int k = 0; k < set.count; ++k)
    if (set.angle[k] < -kSixteenBitAngleReach || set.angle[k] > kSixteenBitAngleReach) return false;
  return true;
}

// A difference of angles wrapped into -179 .. 180 in one step, eight lanes at once.
__m128i wrapLanes(__m128i d) {
  // The comparison mask and-ed with 360 is either 360 or 0, so each step moves only the lanes that
  // need it. 200 becomes -160, -180 becomes 180, and 180 stays. One turn at most is taken off or
  // added, which is enough for differences from -539 to 540.
  d = _mm_sub_epi16(d, _mm_and_si128(_mm_cmpgt_epi16(d, _mm_set1_epi16(kHalfTurn)),
                                     _mm_set1_epi16(kFullTurn)));
  return _mm_add_epi16(d, _mm_and_si128(_mm_cmplt_epi16(d, _mm_set1_epi16(1 - kHalfTurn)),
                                        _mm_set1_epi16(kFullTurn)));
}

// Stores eight entries from their four fields.
void storeEntries(PairEntry* to, __m128i distance, __m128i direction, __m128i fromAngle,
                  __m128i toAngle) {
  // A transpose in two steps: first distance is paired with direction and one angle with the
  // other, then the 32-bit pairs are joined. Each register ends with two complete entries, and the
  // four are stored in the order 0-1, 2-3, 4-5, 6-7.
  const __m128i lowPairs = _mm_unpacklo_epi16(distance, direction);
  const __m128i highPairs = _mm_unpackhi_epi16(distance, direction);
  const __m128i lowAngles = _mm_unpacklo_epi16(fromAngle, toAngle);
  const __m128i highAngles = _mm_unpackhi_epi16(fromAngle, toAngle);
  auto* out = reinterpret_cast<__m128i*>(to);
  _mm_storeu_si128(out + 0, _mm_unpacklo_epi32(lowPairs, lowAngles));
  _mm_storeu_si128(out + 1, _mm_unpackhi_epi32(lowPairs, lowAngles));
  _mm_storeu_si128(out + 2, _mm_unpacklo_epi32(highPairs, highAngles));
  _mm_storeu_si128(out + 3, _mm_unpackhi_epi32(highPairs, highAngles));
}

// The table row by row: for each p, the pairs (p, q), q > p, eight at a time, and the entries
// (q, p) with them. The directions are computed, or taken from `given` (row by row, as
// pairDirectionsOf writes them) when it is not null.
void pairTableSse2(const MinutiaSet& set, PairTable& table, const std::int16_t* given = nullptr) {
  // The entries are written as raw vectors, so their layout must match. This checks the size only;
  // the fields must also stay in the order distance, direction, first angle, second angle.
  static_assert(sizeof(PairEntry) == 8, "entries are four 16-bit fields");
  constexpr int kLanes = 8;
  constexpr int kRoom = kMaxSetMinutiae + kLanes;
  const int n = set.count;
  // Left uninitialised on purpose of speed or not, these hold no meaning between rows: each row
  // writes the lanes below padded before reading them.
  alignas(16) std::array<std::int32_t, kRoom> dx, dy;
  alignas(16) std::array<std::int16_t, kRoom> distances, directions, angles;
  alignas(16) std::array<PairEntry, kRoom> forward, backward;
  // The last minutia has no later partner, so the loop stops before it. Sets of 0 or 1 write
  // nothing, and entries (p, p) are not written at all.
  for (int p = 0; p + 1 < n; ++p) {
    const int others = n - p - 1;
    // Rounds up to whole vectors: 13 others become 16 lanes, at most seven more than the row
    // holds, which kRoom allows for.
    const int padded = (others + kLanes - 1) / kLanes * kLanes;
    for (int k = 0; k < others; ++k) {
      const auto at = static_cast<std::size_t>(k);
      dx[at] = set.x[p + 1 + k] - set.x[p];
      dy[at] = set.y[p + 1 + k] - set.y[p];
      angles[at] = set.angle[p + 1 + k];
    }
    // Lanes past the row: an offset whose direction is far from a whole degree.
    for (int k = others; k < padded; ++k) {
      const auto at = static_cast<std::size_t>(k);
      // The direction of (2, 1) is 26.57 degrees, so these lanes do not trigger the scalar path,
      // and a non-zero offset keeps the division defined. Their entries are computed but not
      // copied to the table.
      dx[at] = 2;
      dy[at] = 1;
      angles[at] = 0;
    }
    if (given != nullptr) {
      std::copy(given, given + others, directions.begin());
      std::fill(directions.begin() + others, directions.begin() + padded, std::int16_t{0});
      // Moves on by this row's length, since the given directions lie packed without gaps: for n =
      // 4 the rows hold 3, 2 and 1.
      given += others;
    } else {
      lineDirectionsSse2(dx.data(), dy.data(), padded, directions.data());
    }
    // Distances are worked out in double, where the squares of such offsets keep the digits a
    // float would lose, and cut to whole units: (2, 3) has length 3.61 and gives 3.
    for (int k = 0; k < padded; k += 2) {
      const __m128d x = _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dx.data() + k)));
      const __m128d y = _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dy.data() + k)));
      const __m128i whole =
          _mm_cvttpd_epi32(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y))));
      distances[static_cast<std::size_t>(k)] = static_cast<std::int16_t>(_mm_cvtsi128_si32(whole));
      distances[static_cast<std::size_t>(k + 1)] =
          static_cast<std::int16_t>(_mm_cvtsi128_si32(_mm_srli_si128(whole, 4)));
    }
    const __m128i angleP = _mm_set1_epi16(set.angle[p]);
    for (int k = 0; k < padded; k += kLanes) {
      const auto load = [&](const std::array<std::int16_t, kRoom>& a) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(a.data() + k));
      };
      const __m128i distance = load(distances), direction = load(directions);
      const __m128i angleQ = load(angles);
      storeEntries(&forward[static_cast<std::size_t>(k)], distance, direction,
                   wrapLanes(_mm_sub_epi16(angleP, direction)),
                   wrapLanes(_mm_sub_epi16(angleQ, direction)));
      const __m128i positive = _mm_cmpgt_epi16(direction, _mm_setzero_si128());
      // The branch of writePairEntries without a branch: add 180, and take off 360 where the
      // direction is positive. 30 gives -150, while 0 gives 180.
      const __m128i reverse = _mm_add_epi16(
          direction, _mm_sub_epi16(_mm_set1_epi16(kHalfTurn),
                                   _mm_and_si128(positive, _mm_set1_epi16(kFullTurn))));
      // Seen from q the two minutiae change places, so q's angle comes first here.
      storeEntries(&backward[static_cast<std::size_t>(k)], distance, reverse,
                   wrapLanes(_mm_sub_epi16(angleQ, reverse)),
                   wrapLanes(_mm_sub_epi16(angleP, reverse)));
    }
    // The pairs (p, q) lie side by side in row p and are copied in one go; the reverses go down
    // column p, one per row. Copying just the first others entries leaves the padding behind.
    std::copy(forward.begin(), forward.begin() + others, &table.at(p, p + 1));
    for (int k = 0; k < others; ++k) table.at(p + 1 + k, p) = backward[static_cast<std::size_t>(k)];
  }
}
#endif

#if TAVRO_AVX2
// Lets a single function use AVX2 while the rest of the code is built for a lower level. Such a
// function may only be called on a processor that has AVX2, which is why these are reached through
// the kernel table.
#define TAVRO_TARGET_AVX2 __attribute__((target("avx2")))

// lineDirectionsSse2 eight lanes at a time: the same single-precision operations in the same
// order (no fused multiply-add), so each lane's estimate, and its fall-back, are the same.
TAVRO_TARGET_AVX2 void lineDirectionsAvx2(const std::int32_t* dx, const std::int32_t* dy,
                                          int count, std::int16_t* directions) {
  int k = 0;
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  const __m256 halfPi = _mm256_set1_ps(static_cast<float>(kHalfPi));
  const __m256 pi = _mm256_set1_ps(static_cast<float>(kPi));
  const __m256 degreesPerRadian = _mm256_set1_ps(static_cast<float>(kDegreesPerRadian));
  const __m256 margin = _mm256_set1_ps(static_cast<float>(kDirectionMargin));
  const __m256 oneLessMargin = _mm256_set1_ps(static_cast<float>(1.0 - kDirectionMargin));
  const __m256i zero = _mm256_setzero_si256();
  for (; k + 8 <= count; k += 8) {
    const __m256i ix = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dx + k));
    const __m256i iy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dy + k));
    const __m256 fx = _mm256_cvtepi32_ps(ix), fy = _mm256_cvtepi32_ps(iy);
    const __m256 ax = _mm256_andnot_ps(signBit, fx), ay = _mm256_andnot_ps(signBit, fy);
    // As in the four-lane form, two zero offsets make a NaN here, and onAxis sends that lane to
    // lineDirection.
    const __m256 z = _mm256_div_ps(_mm256_min_ps(ax, ay), _mm256_max_ps(ax, ay));
    const __m256 z2 = _mm256_mul_ps(z, z);
    __m256 p = _mm256_set1_ps(static_cast<float>(kAtanCoefficients[4]));
    for (int c = 3; c >= 0; --c)
      p = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(kAtanCoefficients[c])),
                        _mm256_mul_ps(z2, p));
    __m256 a = _mm256_mul_ps(z, p);
    // The blend takes the second value where the mask is set. Steep lines are unfolded first, then
    // left ones, then the sign is applied; each step relies on the one before.
    a = _mm256_blendv_ps(a, _mm256_sub_ps(halfPi, a), _mm256_cmp_ps(ay, ax, _CMP_GT_OQ));
    a = _mm256_blendv_ps(a, _mm256_sub_ps(pi, a), _mm256_cmp_ps(fx, _mm256_setzero_ps(), _CMP_LT_OQ));
    a = _mm256_xor_ps(a, _mm256_and_ps(fy, signBit));  // below the axis: negative
    const __m256 degrees = _mm256_mul_ps(a, degreesPerRadian);
    const __m256i whole = _mm256_cvttps_epi32(degrees);
    const __m256 fraction =
        _mm256_andnot_ps(signBit, _mm256_sub_ps(degrees, _mm256_cvtepi32_ps(whole)));
    const __m256 nonZero = _mm256_castsi256_ps(
        _mm256_xor_si256(_mm256_cmpeq_epi32(whole, zero), _mm256_set1_epi32(-1)));
    const __m256 near =
        _mm256_or_ps(_mm256_and_ps(_mm256_cmp_ps(fraction, margin, _CMP_LT_OQ), nonZero),
                     _mm256_cmp_ps(fraction, oneLessMargin, _CMP_GT_OQ));
    const __m256 onAxis = _mm256_castsi256_ps(_mm256_cmpeq_epi32(iy, zero));
    const int exact = _mm256_movemask_ps(_mm256_or_ps(near, onAxis));
    // Directions lie in -179 .. 180: packing to 16 bits keeps them.
    const __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(whole),
                                           _mm256_extracti128_si256(whole, 1));
    // The two halves were packed with the 128-bit instruction, which keeps lanes 0 to 7 in order.
    // The 256-bit pack works within each half and would need a permute afterwards.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(directions + k), packed);
    for (int lanes = exact; lanes != 0; lanes &= lanes - 1) {
      const int lane = k + std::countr_zero(static_cast<unsigned>(lanes));
      directions[lane] = lineDirection(dx[lane], dy[lane]);
    }
  }
  for (; k < count; ++k) directions[k] = lineDirection(dx[k], dy[k]);
}

// wrapLanes sixteen lanes at once.
TAVRO_TARGET_AVX2 inline __m256i wrapLanesAvx2(__m256i d) {
  // AVX2 offers only greater-than for integers, so the lower bound is tested below with its
  // operands swapped.
  d = _mm256_sub_epi16(d, _mm256_and_si256(_mm256_cmpgt_epi16(d, _mm256_set1_epi16(kHalfTurn)),
                                           _mm256_set1_epi16(kFullTurn)));
  return _mm256_add_epi16(
      d, _mm256_and_si256(_mm256_cmpgt_epi16(_mm256_set1_epi16(1 - kHalfTurn), d),
                          _mm256_set1_epi16(kFullTurn)));
}

// Stores sixteen entries from their four fields (the unpacking works within each 128-bit half,
// so the halves' entries are put back in order by the final permutes).
TAVRO_TARGET_AVX2 inline void storeEntriesAvx2(PairEntry* to, __m256i distance, __m256i direction,
                                               __m256i fromAngle, __m256i toAngle) {
  const __m256i lowPairs = _mm256_unpacklo_epi16(distance, direction);
  const __m256i highPairs = _mm256_unpackhi_epi16(distance, direction);
  const __m256i lowAngles = _mm256_unpacklo_epi16(fromAngle, toAngle);
  const __m256i highAngles = _mm256_unpackhi_epi16(fromAngle, toAngle);
  // Per half h: entries 0-1, 2-3 (from the low words) and 4-5, 6-7 (from the high words).
  const __m256i e01 = _mm256_unpacklo_epi32(lowPairs, lowAngles);
  const __m256i e23 = _mm256_unpackhi_epi32(lowPairs, lowAngles);
  const __m256i e45 = _mm256_unpacklo_epi32(highPairs, highAngles);
  const __m256i e67 = _mm256_unpackhi_epi32(highPairs, highAngles);
  auto* out = reinterpret_cast<__m256i*>(to);
  // Each register holds entries of both halves, e01 for instance 0-1 and 8-9. Selector 0x20 joins
  // the two low halves and 0x31 the two high ones, so the four stores write 0-3, 4-7, 8-11 and
  // 12-15.
  _mm256_storeu_si256(out + 0, _mm256_permute2x128_si256(e01, e23, 0x20));
  _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(e45, e67, 0x20));
  _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(e01, e23, 0x31));
  _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(e45, e67, 0x31));
}

// pairTableSse2 sixteen entries (and four square roots) at a time.
TAVRO_TARGET_AVX2 void pairTableAvx2(const MinutiaSet& set, PairTable& table,
                                     const std::int16_t* given = nullptr) {
  // The padding grows to 16 lanes with the vector width, and the room after the largest set grows
  // with it.
  constexpr int kLanes = 16;
  constexpr int kRoom = kMaxSetMinutiae + kLanes;
  const int n = set.count;
  alignas(32) std::array<std::int32_t, kRoom> dx, dy;
  alignas(32) std::array<std::int16_t, kRoom> distances, directions, angles;
  alignas(32) std::array<PairEntry, kRoom> forward, backward;
  for (int p = 0; p + 1 < n; ++p) {
    const int others = n - p - 1;
    const int padded = (others + kLanes - 1) / kLanes * kLanes;
    for (int k = 0; k < others; ++k) {
      const auto at = static_cast<std::size_t>(k);
      dx[at] = set.x[p + 1 + k] - set.x[p];
      dy[at] = set.y[p + 1 + k] - set.y[p];
      angles[at] = set.angle[p + 1 + k];
    }
    // Lanes past the row: an offset whose direction is far from a whole degree.
    for (int k = others; k < padded; ++k) {
      const auto at = static_cast<std::size_t>(k);
      dx[at] = 2;
      dy[at] = 1;
      angles[at] = 0;
    }
    if (given != nullptr) {
      std::copy(given, given + others, directions.begin());
      std::fill(directions.begin() + others, directions.begin() + padded, std::int16_t{0});
      given += others;
    } else {
      lineDirectionsAvx2(dx.data(), dy.data(), padded, directions.data());
    }
    for (int k = 0; k < padded; k += 4) {
      const __m256d x = _mm256_cvtepi32_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(dx.data() + k)));
      const __m256d y = _mm256_cvtepi32_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(dy.data() + k)));
      const __m128i whole =
          _mm256_cvttpd_epi32(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y))));
      // Packs four 32-bit lengths to 16 bits and stores the low eight bytes, so exactly four
      // distances are written per step.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(distances.data() + k), _mm_packs_epi32(whole, whole));
    }
    const __m256i angleP = _mm256_set1_epi16(set.angle[p]);
    for (int k = 0; k < padded; k += kLanes) {
      const __m256i distance = _mm256_load_si256(reinterpret_cast<const __m256i*>(distances.data() + k));
      const __m256i direction = _mm256_load_si256(reinterpret_cast<const __m256i*>(directions.data() + k));
      const __m256i angleQ = _mm256_load_si256(reinterpret_cast<const __m256i*>(angles.data() + k));
      storeEntriesAvx2(&forward[static_cast<std::size_t>(k)], distance, direction,
                       wrapLanesAvx2(_mm256_sub_epi16(angleP, direction)),
                       wrapLanesAvx2(_mm256_sub_epi16(angleQ, direction)));
      const __m256i positive = _mm256_cmpgt_epi16(direction, _mm256_setzero_si256());
      const __m256i reverse = _mm256_add_epi16(
          direction, _mm256_sub_epi16(_mm256_set1_epi16(kHalfTurn),
                                      _mm256_and_si256(positive, _mm256_set1_epi16(kFullTurn))));
      storeEntriesAvx2(&backward[static_cast<std::size_t>(k)], distance, reverse,
                       wrapLanesAvx2(_mm256_sub_epi16(angleQ, reverse)),
                       wrapLanesAvx2(_mm256_sub_epi16(angleP, reverse)));
    }
    // Relies on row p being contiguous from (p, p + 1) on, as the SSE2 form does.
    std::copy(forward.begin(), forward.begin() + others, &table.at(p, p + 1));
    for (int k = 0; k < others; ++k) table.at(p + 1 + k, p) = backward[static_cast<std::size_t>(k)];
  }
}
#endif


// The offsets from minutia p to each later one.
void rowOffsets(const MinutiaSet& set, int p, std::int32_t* dx, std::int32_t* dy) {
  // Fixes the row order that the directions share: slot 0 is the pair (p, p + 1), and slot k is
  // (p, p + 1 + k). dx and dy need room for set.count - p - 1 values.
  for (int q = p + 1; q < set.count; ++q) {
    dx[q - p - 1] = set.x[q] - set.x[p];
    dy[q - p - 1] = set.y[q] - set.y[p];
  }
}

// The entries of row p's pairs (p, q), q > p, and their reverses, from the pairs' directions.
void pairTableRow(const MinutiaSet& set, int p, const std::int32_t* dx, const std::int32_t* dy,
                  const std::int16_t* directions, PairTable& table) {
  for (int k = 0; k < set.count - p - 1; ++k) {
    // Squaring in double avoids the overflow that 32-bit products of large offsets would give.
    const double x = dx[k], y = dy[k];
    const auto distance =
        static_cast<std::int16_t>(static_cast<std::int32_t>(std::sqrt(x * x + y * y)));
    writePairEntries(set, p, p + 1 + k, distance, directions[k], table);
  }
}

// The table row by row from the rows' line directions, one entry pair at a time.
void pairTableRows(const MinutiaSet& set, PairTable& table, LineDirectionsFn lineDirections) {
  // Takes the direction kernel as an argument, so a set whose angles are too large for the 16-bit
  // table code still gets vector directions at its level. The caller sets table.n first.
  const int n = set.count;
  std::array<std::int32_t, kMaxSetMinutiae> dx, dy;
  std::array<std::int16_t, kMaxSetMinutiae> directions;
  for (int p = 0; p + 1 < n; ++p) {
    rowOffsets(set, p, dx.data(), dy.data());
    lineDirections(dx.data(), dy.data(), n - p - 1, directions.data());
    pairTableRow(set, p, dx.data(), dy.data(), directions.data(), table);
  }
}

void buildPairTablePlain(const MinutiaSet& set, PairTable& table) {
  table.n = set.count;
  pairTableRows(set, table, lineDirectionsPlain);
}

// Reads the directions as packed rows, n(n - 1) / 2 in total. For n = 4, row 0 takes slots 0 to 2,
// so the pair (1, 3) is found in slot 4.
void pairTableFromDirectionsPlain(const MinutiaSet& set, const std::int16_t* directions,
                                  PairTable& table) {
  table.n = set.count;
  std::array<std::int32_t, kMaxSetMinutiae> dx, dy;
  for (int p = 0; p + 1 < set.count; ++p) {
    rowOffsets(set, p, dx.data(), dy.data());
    pairTableRow(set, p, dx.data(), dy.data(), directions, table);
    directions += set.count - p - 1;
  }
}

#if TAVRO_SSE2
void buildPairTableSse2(const MinutiaSet& set, PairTable& table) {
  table.n = set.count;
  // Only the angles decide here: the 16-bit form subtracts directions from them, whereas
  // coordinates are widened to 32 bits before use.
  if (anglesFitSixteenBits(set)) {
    pairTableSse2(set, table);
  } else {
    pairTableRows(set, table, lineDirectionsSse2);
  }
}

void pairTableFromDirectionsSse2(const MinutiaSet& set, const std::int16_t* directions,
                                 PairTable& table) {
  // The directions are already known, so the fallback has only the entries left to work out. It
  // sets table.n itself.
  if (!anglesFitSixteenBits(set)) {
    pairTableFromDirectionsPlain(set, directions, table);
    return;
  }
  table.n = set.count;
  pairTableSse2(set, table, directions);
}
#endif

#if TAVRO_AVX2
void buildPairTableAvx2(const MinutiaSet& set, PairTable& table) {
  table.n = set.count;
  // The same choice as at the SSE2 level, with the eight-lane directions kept for sets whose
  // angles are out of range.
  if (anglesFitSixteenBits(set)) {
    pairTableAvx2(set, table);
  } else {
    pairTableRows(set, table, lineDirectionsAvx2);
  }
}

void pairTableFromDirectionsAvx2(const MinutiaSet& set, const std::int16_t* directions,
                                 PairTable& table) {
  if (!anglesFitSixteenBits(set)) {
    pairTableFromDirectionsPlain(set, directions, table);
    return;
  }
  table.n = set.count;
  pairTableAvx2(set, table, directions);
}
#endif

}  // namespace

// The plain forms are assigned first, so each slot holds a working function whatever the level.
// Candidate lists have no AVX2 form. A new kernel must return exactly what the plain one returns,
// since callers cannot tell which is in use.
void offerPairTableKernels(MatchKernels& kernels, KernelLevel level) {
  kernels.buildCandidateLists = buildCandidateListsPlain;
  kernels.lineDirections = lineDirectionsPlain;
  kernels.buildPairTable = buildPairTablePlain;
  kernels.pairTableFromDirections = pairTableFromDirectionsPlain;
#if TAVRO_SSE2
  offerKernel(kernels.pairTableFromDirections, level, KernelLevel::sse2,
              pairTableFromDirectionsSse2);
  offerKernel(kernels.buildCandidateLists, level, KernelLevel::sse2, buildCandidateListsSse2);
  offerKernel(kernels.lineDirections, level, KernelLevel::sse2, lineDirectionsSse2);
  offerKernel(kernels.buildPairTable, level, KernelLevel::sse2, buildPairTableSse2);
#endif
#if TAVRO_AVX2
  offerKernel(kernels.pairTableFromDirections, level, KernelLevel::avx2,
              pairTableFromDirectionsAvx2);
  offerKernel(kernels.lineDirections, level, KernelLevel::avx2, lineDirectionsAvx2);
  offerKernel(kernels.buildPairTable, level, KernelLevel::avx2, buildPairTableAvx2);
#else
  (void)level;
#endif
}

// Returns the number of set-1 minutiae with at least one candidate, not the number of candidate
// pairs.
int buildCandidateLists(const MinutiaSet& set1, const MinutiaSet& set2, std::int16_t xTolerance,
                        std::int16_t yTolerance, const MatchSettings& settings,
                        CandidateLists& lists) {
  return matchKernels().buildCandidateLists(set1, set2, xTolerance, yTolerance, settings, lists);
}

void lineDirections(const std::int32_t* dx, const std::int32_t* dy, int count,
                    std::int16_t* directions) {
  matchKernels().lineDirections(dx, dy, count, directions);
}

void buildPairTable(const MinutiaSet& set, PairTable& table) {
  matchKernels().buildPairTable(set, table);
}

// Writes the directions of the pairs (p, q), q > p, row after row, so the buffer needs n(n - 1) /
// 2 values. Only coordinates are read, so the result still holds for a set whose angles alone have
// changed.
void pairDirectionsOf(const MinutiaSet& set, std::int16_t* directions) {
  std::array<std::int32_t, kMaxSetMinutiae> dx, dy;
  for (int p = 0; p + 1 < set.count; ++p) {
    rowOffsets(set, p, dx.data(), dy.data());
    matchKernels().lineDirections(dx.data(), dy.data(), set.count - p - 1, directions);
    directions += set.count - p - 1;
  }
}

// The directions must come from pairDirectionsOf for the same coordinates in the same order.
// Distances are worked out again from the set, so a mismatch would combine lengths of one set with
// directions of another.
void pairTableFromDirections(const MinutiaSet& set, const std::int16_t* directions,
                             PairTable& table) {
  matchKernels().pairTableFromDirections(set, directions, table);
}

}  // namespace tavro::match
