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
// The work is bounded by the groups a set-1 entry can meet rather than by the minutiae behind
// them: 90 minutiae on one point form two groups per star (those before j and those after j),
// so the voting and each support list cost a few hundred tests instead of millions.
#include "match/relation_groups.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <numeric>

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

bool sameEntry(const PairEntry& a, const PairEntry& b) {
  return a.distance == b.distance && a.direction == b.direction && a.fromAngle == b.fromAngle &&
         a.toAngle == b.toAngle;
}
bool entryBefore(const PairEntry& a, const PairEntry& b) {
  if (a.distance != b.distance) return a.distance < b.distance;
  if (a.direction != b.direction) return a.direction < b.direction;
  if (a.fromAngle != b.fromAngle) return a.fromAngle < b.fromAngle;
  return a.toAngle < b.toAngle;
}

// The lowest member of both sets, or -1.
int firstCommon(const MinutiaBits& a, const MinutiaBits& b) {
  for (std::size_t k = 0; k < a.words.size(); ++k)
    if (const std::uint64_t w = a.words[k] & b.words[k]; w != 0)
      return static_cast<int>(k) * MinutiaBits::kWordBits + std::countr_zero(w);
  return -1;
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
      !ensureCapacity(filed_, most) || !ensureCapacity(filedStar_, most))
    return false;

  // Each star's minutiae in order of their entries (equal entries by l), then one group per run.
  std::array<int, kMaxSetMinutiae> order{};
  int count = 0;
  for (int j = 0; j < n; ++j) {
    int m = 0;
    for (int l = 0; l < n; ++l)
      if (l != j) order[static_cast<std::size_t>(m++)] = l;
    std::stable_sort(order.begin(), order.begin() + m, [&](int a, int b) {
      return entryBefore(pairs2.at(j, a), pairs2.at(j, b));
    });
    for (int k = 0; k < m; ++k) {
      const int l = order[static_cast<std::size_t>(k)];
      if (k == 0 || !sameEntry(pairs2.at(j, l), groups_[static_cast<std::size_t>(count - 1)].entry))
        groups_[static_cast<std::size_t>(count++)] = {pairs2.at(j, l), MinutiaBits{}};
      groups_[static_cast<std::size_t>(count - 1)].members.set(l);
    }
    starEnds_[static_cast<std::size_t>(j)] = count;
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
    filedStar_[at] = static_cast<std::int16_t>(j);
  }
  for (std::size_t k = keys; k > 0; --k) starts[k] = starts[k - 1];
  starts[0] = 0;
  return true;
}

void RelationGroups::vote(const PairTable& pairs1, CandidateLists& lists, VoteTable& votes,
                          const MatchSettings& settings) const {
  const int n1 = lists.n1;
  const int highLength = lowLength_ + (lengthBuckets_ << lengthShift_) - 1;
  // Per j of the row: the smallest |dd| per bin slot for the current neighbour, and the tallies.
  std::array<std::array<std::int8_t, kBinSlots>, kMaxSetMinutiae> smallest;
  for (auto& s : smallest) s.fill(static_cast<std::int8_t>(kNoDifference));
  std::array<std::array<std::int16_t, kRotationBins>, kMaxSetMinutiae> tally{};
  std::array<std::uint16_t, kMaxSetMinutiae> touched{};  // the bin slots lowered, per j
  std::array<std::int16_t, kMaxSetMinutiae> touchedList{};
  static_assert(kNoDifference <= INT8_MAX, "differences are kept in 8 bits");

  for (int i = 0; i < n1; ++i) {
    if (lists.empty(i)) continue;
    std::array<bool, kMaxSetMinutiae> inRow{};  // the list of i at the row's start
    for (int j = lists.first(i); j != kEndOfList; j = lists.next(i, j)) {
      inRow[static_cast<std::size_t>(j)] = true;
      std::fill_n(&votes.at(i, j, 0), kRotationBins, 0);
      tally[static_cast<std::size_t>(j)].fill(0);
    }
    for (int i2 = 0; i2 < n1; ++i2) {
      if (i2 == i || lists.empty(i2)) continue;
      const MinutiaBits& present = lists.members[static_cast<std::size_t>(i2)];
      const PairEntry& e1 = pairs1.at(i, i2);
      const int window = e1.distance < kShortPair ? kShortWindow : kLongWindow;
      const int lo = std::max(e1.distance - window, lowLength_);
      const int hi = std::min(e1.distance + window, highLength);
      if (lo > hi) continue;
      const int firstBucket = (lo - lowLength_) >> lengthShift_;
      const int lastBucket = (hi - lowLength_) >> lengthShift_;
      // The cells within the tolerance of e1's angles (all of them when there is one).
      const int tol = settings.angleTolerance;
      const int fromFirst = cellOf(e1.fromAngle - tol, fromWidth_);
      const int fromCount = (cellOf(e1.fromAngle + tol, fromWidth_) - fromFirst + fromCells_) % fromCells_ + 1;
      const int toFirst = cellOf(e1.toAngle - tol, cellWidth_);
      const int toCount = (cellOf(e1.toAngle + tol, cellWidth_) - toFirst + angleCells_) % angleCells_ + 1;
      int touchedCount = 0;
      for (int f = 0; f < fromCount; ++f)
        for (int t = 0; t < toCount; ++t) {
          const int cell =
              (((fromFirst + f) % fromCells_) * angleCells_ + (toFirst + t) % angleCells_) * lengthBuckets_;
          const int end = cellStarts_[static_cast<std::size_t>(cell + lastBucket + 1)];
          for (int k = cellStarts_[static_cast<std::size_t>(cell + firstBucket)]; k < end; ++k) {
            const int j = filedStar_[static_cast<std::size_t>(k)];
            if (!inRow[static_cast<std::size_t>(j)]) continue;
            const Group& g = filed_[static_cast<std::size_t>(k)];
            int a = 0, r = 0;
            if (!votingTest(e1, g.entry, tol, a, r) || !meet(g.members, present)) continue;
            const RotationBins bins = kBinsOf[static_cast<std::size_t>(r + kMaxRotation)];
            auto& s = smallest[static_cast<std::size_t>(j)];
            s[static_cast<std::size_t>(bins.primary)] =
                std::min(s[static_cast<std::size_t>(bins.primary)], static_cast<std::int8_t>(a));
            s[static_cast<std::size_t>(bins.secondary)] =
                std::min(s[static_cast<std::size_t>(bins.secondary)], static_cast<std::int8_t>(a));
            std::uint16_t& slots = touched[static_cast<std::size_t>(j)];
            if (slots == 0) touchedList[static_cast<std::size_t>(touchedCount++)] = static_cast<std::int16_t>(j);
            slots = static_cast<std::uint16_t>(slots | 1u << bins.primary | 1u << bins.secondary);
          }
        }
      for (int t = 0; t < touchedCount; ++t) {
        const int j = touchedList[static_cast<std::size_t>(t)];
        auto& s = smallest[static_cast<std::size_t>(j)];
        std::int32_t* pairVotes = &votes.at(i, j, 0);
        // The slots never lowered hold 100 and add nothing; slot 9 is no bin.
        constexpr unsigned kBinSlotsMask = (1u << kRotationBins) - 1u;
        for (unsigned m = touched[static_cast<std::size_t>(j)] & kBinSlotsMask; m != 0; m &= m - 1) {
          const int b = std::countr_zero(m);
          const int d = s[static_cast<std::size_t>(b)];
          if (d > kMaxLengthDifference) continue;
          ++tally[static_cast<std::size_t>(j)][static_cast<std::size_t>(b)];
          pairVotes[b] += scaledVoteWeight(d, e1.distance);
        }
        s.fill(static_cast<std::int8_t>(kNoDifference));
        touched[static_cast<std::size_t>(j)] = 0;
      }
    }
    int previous = kEndOfList;
    for (int j = lists.first(i); j != kEndOfList;) {
      const int following = lists.next(i, j);
      const auto& counts = tally[static_cast<std::size_t>(j)];
      if (*std::max_element(counts.begin(), counts.end()) < kMinBinTally) {
        lists.remove(i, previous, j);
      } else {
        previous = j;
      }
      j = following;
    }
  }
}

void RelationGroups::support(const PairTable& pairs1, const CandidateLists& lists, int i, int j,
                             int theta, const MatchSettings& settings,
                             Neighbourhood& support) const {
  support.count = 0;
  const int first = j == 0 ? 0 : starEnds_[static_cast<std::size_t>(j - 1)];
  const int last = starEnds_[static_cast<std::size_t>(j)];
  for (int i2 = 0; i2 < lists.n1; ++i2) {
    if (i2 == i || lists.empty(i2)) continue;
    const MinutiaBits& present = lists.members[static_cast<std::size_t>(i2)];
    const PairEntry& e1 = pairs1.at(i, i2);
    int bestDifference = INT_MAX, bestL = kEndOfList;
    for (int g = first; g < last; ++g) {
      const Group& group = groups_[static_cast<std::size_t>(g)];
      int a = 0;
      if (!alignmentTest(e1, group.entry, theta, settings, a) || a > bestDifference) continue;
      const int l = firstCommon(group.members, present);
      if (l < 0) continue;
      // The smallest |dd|, and among equal ones the first l in list order (the smallest).
      if (a < bestDifference || l < bestL) {
        bestDifference = a;
        bestL = l;
      }
    }
    if (bestL != kEndOfList) support.append(i2, bestL);
  }
}

}  // namespace tavro::match
