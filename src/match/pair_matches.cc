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

// Grid cells of set-2 pair line angles: steps that divide the turn and are at least the angle
// tolerance, so that a window of twice the tolerance spans at most three cells.
constexpr int kAngleCellWidths[] = {20, 24, 30, 36, 40, 45, 60, 72, 90, 120, 180, 360};
constexpr int kMaxWindowCells = 3;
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

// The first entry of a stretch sorted by length whose length is at least d: a binary search
// whose steps select rather than branch, since which way each goes is unpredictable.
const GridPair* firstAtLeast(const GridPair* first, const GridPair* last, int d) {
  std::ptrdiff_t length = last - first;
  if (length == 0) return last;
  while (length > 1) {
    const std::ptrdiff_t half = length / 2;
    first = first[half - 1].distance < d ? first + half : first;
    length -= half;
  }
  return first + (first->distance < d ? 1 : 0);
}

// The grid cell of every angle from -360 to 360 (wrapped angles and those a tolerance beyond).
class AngleCells {
 public:
  explicit AngleCells(int width) : count_(kFullTurn / width) {
    for (int a = -kFullTurn; a <= kFullTurn; ++a) {
      int v = (a + kHalfTurn - 1) % kFullTurn;  // -179 .. 180 onto 0 .. 359
      if (v < 0) v += kFullTurn;
      cells_[static_cast<std::size_t>(a + kFullTurn)] = static_cast<std::uint8_t>(v / width);
    }
  }
  [[nodiscard]] int of(int a) const { return cells_[static_cast<std::size_t>(a + kFullTurn)]; }
  // The cells that hold every angle within `tolerance` of `a`, in turn order.
  int around(int a, int tolerance, int cells[]) const {
    const int first = of(a - tolerance), last = of(a + tolerance);
    const int n = (last - first + count_) % count_ + 1;
    for (int k = 0; k < n; ++k) cells[k] = (first + k) % count_;
    return n;
  }

 private:
  int count_ = 1;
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
  if (tolerance < 0 || tolerance > kHalfTurn) return false;
  const int width = angleCellWidth(tolerance);
  const int angleCellCount = kFullTurn / width;
  const AngleCells angleCells(width);

  // Set-2 pairs (j, l), j != l, sorted into cells of (from angle, to angle), each cell in
  // increasing length, so that a length window is one stretch of a cell.
  int longest = 0;
  for (int j = 0; j < n2; ++j)
    for (int l = 0; l < n2; ++l)
      if (j != l) longest = std::max<int>(longest, pairs2.at(j, l).distance);
  const auto cellCount = static_cast<std::size_t>(angleCellCount * angleCellCount);
  const auto pairCount = static_cast<std::size_t>(n2) * static_cast<std::size_t>(n2 - 1);
  const auto lengths = static_cast<std::size_t>(longest) + 1;
  if (!ensureCapacity(ws.cellEnds, std::max(cellCount, lengths) + 1) ||
      !ensureCapacity(ws.cellPairs, 2 * pairCount))
    return false;
  std::int32_t* counts = ws.cellEnds.data();
  GridPair* byLength = ws.cellPairs.data() + pairCount;
  GridPair* cellPairs = ws.cellPairs.data();
  // By length first (counting sort) ...
  std::fill(counts, counts + lengths + 1, 0);
  for (int j = 0; j < n2; ++j)
    for (int l = 0; l < n2; ++l)
      if (j != l) ++counts[pairs2.at(j, l).distance + 1];
  for (std::size_t d = 1; d <= lengths; ++d) counts[d] += counts[d - 1];
  for (int j = 0; j < n2; ++j)
    for (int l = 0; l < n2; ++l) {
      if (j == l) continue;
      const PairEntry& e = pairs2.at(j, l);
      byLength[counts[e.distance]++] = {e.distance, e.direction, e.fromAngle, e.toAngle,
                                        static_cast<std::uint8_t>(j),
                                        static_cast<std::uint8_t>(l)};
    }
  // ... then, keeping that order, by cell.
  auto cellOf = [&](const GridPair& e) {
    return static_cast<std::size_t>(angleCells.of(e.fromAngle) * angleCellCount +
                                    angleCells.of(e.toAngle));
  };
  std::fill(counts, counts + cellCount + 1, 0);
  for (std::size_t k = 0; k < pairCount; ++k) ++counts[cellOf(byLength[k]) + 1];
  for (std::size_t c = 1; c <= cellCount; ++c) counts[c] += counts[c - 1];
  // counts[c] is now the start of cell c, and counts[cellCount] the pair count; the fill moves
  // each start to the next cell's, so the starts are kept aside first.
  std::array<std::int32_t, kFullTurn / kAngleCellWidths[0] * (kFullTurn / kAngleCellWidths[0]) + 1>
      cellStarts;
  std::copy(counts, counts + cellCount + 1, cellStarts.begin());
  for (std::size_t k = 0; k < pairCount; ++k) cellPairs[counts[cellOf(byLength[k])]++] = byLength[k];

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
      const int shortest = e1.distance - window, longestMatch = e1.distance + window;
      int fromCells[kMaxWindowCells], toCells[kMaxWindowCells];
      const int nFrom = angleCells.around(e1.fromAngle, tolerance, fromCells);
      const int nTo = angleCells.around(e1.toAngle, tolerance, toCells);
      for (int f = 0; f < nFrom; ++f)
        for (int t = 0; t < nTo; ++t) {
          const auto c = static_cast<std::size_t>(fromCells[f] * angleCellCount + toCells[t]);
          const GridPair* first = cellPairs + cellStarts[c];
          const GridPair* last = cellPairs + cellStarts[c + 1];
          first = firstAtLeast(first, last, shortest);
          for (const GridPair* p = first; p != last && p->distance <= longestMatch; ++p) {
            // The remaining tests at once, without a branch each: most entries fail one of
            // them, at random, and a single rarely taken branch costs far less.
            const GridPair& e2 = *p;
            const int j = e2.j, l = e2.l;
            const int r = wrapAngle(e2.direction - e1.direction);
            const bool passes = (circularDistance(e1.fromAngle, e2.fromAngle) <= tolerance) &
                                (circularDistance(e1.toAngle, e2.toAngle) <= tolerance) &
                                inWindow(r, kLooseRotation) & candidates.has(j) &
                                candidates2.has(l);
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
