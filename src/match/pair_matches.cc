#include "match/pair_matches.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace tavro::match {
namespace {

// Every comparison that can pass either test lies within these bounds: a length difference of
// 23 (11 after halving), and a rotation of 60 (voting) or theta +- 15 with |theta| <= 60.
constexpr int kLooseLengthDifference = 2 * kMaxLengthDifference + 1;
constexpr int kLooseRotation = kMaxRotation + kAlignmentRotationTolerance;
constexpr int kMaxFastCoordinate = 8191;
constexpr int kMinFastAngle = -359, kMaxFastAngle = 179;

// Once the set-1 length is at least this, every set-2 length within the loose window is 70 or
// more as well, so neither test halves the difference and 11 is the whole window.
constexpr int kLongPairFrom = kShortPair + kLooseLengthDifference + 1;

// Grid cells of set-2 pair features: length in steps of the long-pair window, line angles in
// steps that divide the turn and hold a whole tolerance window (so that a window spans at most
// two cells).
constexpr int kLengthCell = 2 * kMaxLengthDifference + 2;
constexpr int kAngleCellWidths[] = {36, 40, 45, 60, 72, 90, 120, 180, 360};
constexpr std::size_t kMaxPairMatches = std::size_t{1} << 18;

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

// The grid cell of every angle from -360 to 360 (wrapped angles and those a tolerance beyond).
class AngleCells {
 public:
  explicit AngleCells(int width) {
    for (int a = -kFullTurn; a <= kFullTurn; ++a) {
      int v = (a + kHalfTurn - 1) % kFullTurn;  // -179 .. 180 onto 0 .. 359
      if (v < 0) v += kFullTurn;
      cells_[static_cast<std::size_t>(a + kFullTurn)] = static_cast<std::uint8_t>(v / width);
    }
  }
  [[nodiscard]] int of(int a) const { return cells_[static_cast<std::size_t>(a + kFullTurn)]; }
  // The cells (one or two) that hold every angle within `tolerance` of `a`.
  int around(int a, int tolerance, int cells[2]) const {
    cells[0] = of(a - tolerance);
    cells[1] = of(a + tolerance);
    return cells[0] == cells[1] ? 1 : 2;
  }

 private:
  std::array<std::uint8_t, 2 * kFullTurn + 1> cells_{};
};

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

bool PairMatches::build(const PairTable& pairs1, const PairTable& pairs2,
                        const CandidateLists& lists, const MatchSettings& settings,
                        MatchWorkspace& ws) {
  const int n1 = lists.n1, n2 = lists.n2;
  const int tolerance = settings.angleTolerance;
  const int width = angleCellWidth(tolerance);
  const int angleCellCount = kFullTurn / width;
  const AngleCells angleCells(width);

  // Set-2 pairs (j, l), j != l, sorted into cells of (length, from angle, to angle).
  int longest = 0;
  for (int j = 0; j < n2; ++j)
    for (int l = 0; l < n2; ++l)
      if (j != l) longest = std::max<int>(longest, pairs2.at(j, l).distance);
  const int lengthCells = longest / kLengthCell + 1;
  const auto cellCount = static_cast<std::size_t>(lengthCells * angleCellCount * angleCellCount);
  auto cellOf = [&](const PairEntry& e) {
    return (e.distance / kLengthCell * angleCellCount + angleCells.of(e.fromAngle)) *
               angleCellCount +
           angleCells.of(e.toAngle);
  };
  const auto setPairs = static_cast<std::size_t>(n2) * static_cast<std::size_t>(n2);
  if (!ensureCapacity(ws.cellEnds, cellCount) || !ensureCapacity(ws.cellPairs, setPairs))
    return false;
  std::int32_t* cellEnds = ws.cellEnds.data();
  std::fill(cellEnds, cellEnds + cellCount, 0);
  for (int j = 0; j < n2; ++j)
    for (int l = 0; l < n2; ++l)
      if (j != l) ++cellEnds[cellOf(pairs2.at(j, l))];
  for (std::size_t c = 1; c < cellCount; ++c) cellEnds[c] += cellEnds[c - 1];
  // Filled backwards from each cell's end, so that afterwards cellEnds[c] is c's start. Each
  // entry carries what the comparisons read, next to each other.
  GridPair* cellPairs = ws.cellPairs.data();
  for (int j = n2 - 1; j >= 0; --j)
    for (int l = n2 - 1; l >= 0; --l) {
      if (j == l) continue;
      const PairEntry& e = pairs2.at(j, l);
      cellPairs[--cellEnds[cellOf(e)]] = {e.distance, e.direction, e.fromAngle, e.toAngle,
                                          static_cast<std::uint8_t>(j),
                                          static_cast<std::uint8_t>(l)};
    }
  // Now cellEnds[c] is the start of cell c; the end of the last cell is the pair count.
  auto cellStart = [&](std::size_t c) { return cellEnds[c]; };
  auto cellEnd = [&](std::size_t c) {
    return c + 1 < cellCount ? cellEnds[c + 1] : static_cast<std::int32_t>(n2 * (n2 - 1));
  };

  // Each set-1 pair (i, i2), i < i2, against the cells that can hold its matches. A match of
  // (i, i2) with (j, l) is also one of (i2, i) with (l, j): the reversed entries have the same
  // lengths and rotation, and line angles turned by half a turn on both sides.
  std::size_t count = 0;
  if (!ensureCapacity(ws.matchKeys, 1024) || !ensureCapacity(ws.collected, 1024)) return false;
  for (int i = 0; i < n1; ++i) {
    if (lists.empty(i)) continue;
    const MinutiaBits& candidates = lists.members[i];
    for (int i2 = i + 1; i2 < n1; ++i2) {
      if (lists.empty(i2)) continue;
      const MinutiaBits& candidates2 = lists.members[i2];
      const PairEntry& e1 = pairs1.at(i, i2);
      const int window =
          e1.distance >= kLongPairFrom ? kMaxLengthDifference : kLooseLengthDifference;
      const int lengthFrom = std::max(0, e1.distance - window) / kLengthCell;
      const int lengthTo = std::min(lengthCells - 1, (e1.distance + window) / kLengthCell);
      int fromCells[2], toCells[2];
      const int nFrom = angleCells.around(e1.fromAngle, tolerance, fromCells);
      const int nTo = angleCells.around(e1.toAngle, tolerance, toCells);
      for (int lc = lengthFrom; lc <= lengthTo; ++lc)
        for (int f = 0; f < nFrom; ++f)
          for (int t = 0; t < nTo; ++t) {
            const auto c = static_cast<std::size_t>(
                (lc * angleCellCount + fromCells[f]) * angleCellCount + toCells[t]);
            for (std::int32_t k = cellStart(c), end = cellEnd(c); k < end; ++k) {
              // All tests at once, without a branch each: most entries fail one of them, at
              // random, and a single rarely taken branch costs far less.
              const GridPair& e2 = cellPairs[k];
              const int j = e2.j, l = e2.l;
              const int r = wrapAngle(e2.direction - e1.direction);
              const bool passes =
                  inWindow(e2.distance - e1.distance, window) &
                  (circularDistance(e1.fromAngle, e2.fromAngle) <= tolerance) &
                  (circularDistance(e1.toAngle, e2.toAngle) <= tolerance) &
                  inWindow(r, kLooseRotation) & candidates.has(j) & candidates2.has(l);
              if (!passes) continue;
              if (count + 2 > ws.collected.size()) {
                const std::size_t grown = 2 * ws.collected.size();
                if (grown > kMaxPairMatches) return false;
                HeapBuffer<std::int32_t> keys = HeapBuffer<std::int32_t>::allocate(grown);
                HeapBuffer<PairMatch> items = HeapBuffer<PairMatch>::allocate(grown);
                if (!keys || !items) return false;
                std::copy(ws.matchKeys.data(), ws.matchKeys.data() + count, keys.data());
                std::copy(ws.collected.data(), ws.collected.data() + count, items.data());
                ws.matchKeys = std::move(keys);
                ws.collected = std::move(items);
              }
              const auto d1 = e1.distance, d2 = e2.distance;
              const auto rotation = static_cast<std::int16_t>(r);
              ws.matchKeys[count] = i * n2 + j;
              ws.collected[count++] = {static_cast<std::int16_t>(i2), static_cast<std::int16_t>(l),
                                       d1, d2, rotation};
              ws.matchKeys[count] = i2 * n2 + l;
              ws.collected[count++] = {static_cast<std::int16_t>(i), static_cast<std::int16_t>(j),
                                       d1, d2, rotation};
            }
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

void voteRotationsFast(const PairMatches& matches, CandidateLists& lists, VoteTable& votes) {
  const int n1 = lists.n1;
  // Smallest length difference per bin of the neighbour being counted; only the bins a
  // neighbour touched are read and then reset.
  std::array<int, kBinSlots> smallest;
  smallest.fill(kNoDifference);
  for (int i = 0; i < n1; ++i) {
    int previous = kEndOfList;
    for (int j = lists.first(i); j != kEndOfList;) {
      const int following = lists.next(i, j);
      std::int32_t* pairVotes = &votes.at(i, j, 0);
      std::fill(pairVotes, pairVotes + kRotationBins, 0);
      std::array<int, kRotationBins> tally{};
      int bestTally = 0;
      const std::span<const PairMatch> found = matches.of(i, j);
      for (std::size_t k = 0; k < found.size();) {
        const int i2 = found[k].i2;
        const int length = found[k].distance1;
        unsigned touched = 0;
        for (; k < found.size() && found[k].i2 == i2; ++k) {
          const PairMatch& m = found[k];
          if (!lists.contains(i2, m.l)) continue;
          int dd = m.distance2 - m.distance1;
          if (m.distance1 < kShortPair) dd /= 2;
          if (dd < -kMaxLengthDifference || dd > kMaxLengthDifference) continue;
          if (m.rotation < -kMaxRotation || m.rotation > kMaxRotation) continue;
          const int a = dd < 0 ? -dd : dd;
          const RotationBins bins = rotationBins(m.rotation);
          smallest[bins.primary] = std::min(smallest[bins.primary], a);
          smallest[bins.secondary] = std::min(smallest[bins.secondary], a);
          touched |= (1u << bins.primary) | (1u << bins.secondary);
        }
        for (int b = 0; touched != 0; ++b, touched >>= 1) {
          if ((touched & 1u) == 0) continue;
          const int d = smallest[b];
          smallest[b] = kNoDifference;
          if (b >= kRotationBins || d > kMaxLengthDifference) continue;
          bestTally = std::max(bestTally, ++tally[b]);
          pairVotes[b] += scaledVoteWeight(d, length);
        }
      }
      if (bestTally < kMinBinTally) {
        lists.remove(i, previous, j);
      } else {
        previous = j;
      }
      j = following;
    }
  }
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
      if (!lists_.contains(i2, m.l)) continue;
      if (m.distance1 > kMaxAlignedDistance || m.distance2 > kMaxAlignedDistance) continue;
      int dd = m.distance2 - m.distance1;
      if (m.distance1 < kShortPair || m.distance2 < kShortPair) dd >>= 1;
      if (dd < -kMaxLengthDifference || dd > kMaxLengthDifference) continue;
      if (std::abs(m.rotation - theta) > kAlignmentRotationTolerance) continue;
      const int a = dd < 0 ? -dd : dd;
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
