// Rotation voting over the candidate pairs and the choice of the anchor pair.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

#include "match/matcher.h"

namespace tavro::match {
namespace {

// The rotation bands and their bins, from -60 upwards; a band runs to the next one's start.
struct Band {
  int from;
  RotationBins bins;
};
// Even bins are primaries and odd ones secondaries, and neighbouring bins overlap: bin 2 takes r
// from -45 to -16, bin 1 from -60 to -31. For r = -20 the last start not above it is -30, which
// gives {2, 3}.
constexpr Band kBands[] = {{-60, {0, 1}}, {-45, {2, 1}}, {-30, {2, 3}}, {-15, {4, 3}},
                           {0, {4, 5}},   {15, {6, 5}},  {30, {6, 7}},  {45, {8, 7}},
                           {60, {8, 9}}};

constexpr std::array<RotationBins, 2 * kMaxRotation + 1> makeBinTable() {
  std::array<RotationBins, 2 * kMaxRotation + 1> table{};
  for (int r = -kMaxRotation; r <= kMaxRotation; ++r) {
    RotationBins bins{};
    // The starts ascend, so the last band that matches is the right one; kBands must stay sorted.
    for (const Band& band : kBands)
      if (r >= band.from) bins = band.bins;
    table[static_cast<std::size_t>(r + kMaxRotation)] = bins;
  }
  return table;
}
constexpr auto kBinTable = makeBinTable();
static_assert(kBinTable[0].primary == 0 && kBinTable[14].secondary == 1);
static_assert(kBinTable[15].primary == 2 && kBinTable[59].primary == 4);
static_assert(kBinTable[60].secondary == 5 && kBinTable[120].secondary == 9);

}  // namespace

// The index is not checked: r must lie in -60..60, which voteRotations leaves to votingTest.
RotationBins rotationBins(int r) { return kBinTable[static_cast<std::size_t>(r + kMaxRotation)]; }

// Scores each listed pair (i, j) by the other rows i2 that hold a candidate l related to j much as
// i2 is to i, counted per rotation bin. Weak pairs leave the lists during the pass, so later rows
// vote with the shortened lists of earlier ones and the result depends on the row order.
void voteRotations(const PairTable& pairs1, const PairTable& pairs2, CandidateLists& lists,
                   VoteTable& votes, const MatchSettings& settings) {
  const int n1 = lists.n1;
  for (int i = 0; i < n1; ++i) {
    int previous = kEndOfList;
    for (int j = lists.first(i); j != kEndOfList;) {
      // Read before the body, because j may be taken out of the list; previous stays the last kept
      // entry of the row.
      const int following = lists.next(i, j);
      std::int32_t* pairVotes = &votes.at(i, j, 0);
      std::fill(pairVotes, pairVotes + kRotationBins, 0);
      std::array<int, kRotationBins> tally{};
      for (int i2 = 0; i2 < n1; ++i2) {
        if (i2 == i || lists.empty(i2)) continue;
        const PairEntry& e1 = pairs1.at(i, i2);
        // Each i2 votes at most once per bin, with its closest l, however many of its candidates
        // pass. Slot 9, the secondary of +60, is filled but gets no vote.
        std::array<int, kBinSlots> smallest;
        smallest.fill(kNoDifference);
        bool found = false;
        for (int l = lists.first(i2); l != kEndOfList; l = lists.next(i2, l)) {
          if (l == j) continue;
          int a = 0, r = 0;
          if (!votingTest(e1, pairs2.at(j, l), settings.angleTolerance, a, r)) continue;
          const RotationBins bins = rotationBins(r);
          smallest[bins.primary] =
              std::min(smallest[bins.primary], a);
          smallest[bins.secondary] =
              std::min(smallest[bins.secondary], a);
          found = true;
        }
        if (!found) continue;
        for (int b = 0; b < kRotationBins; ++b) {
          const int d = smallest[b];
          if (d > kMaxLengthDifference) continue;
          ++tally[b];
          pairVotes[b] += scaledVoteWeight(d, e1.distance);
        }
      }
      // The best single bin decides, so support spread thinly over many rotations does not keep a
      // pair.
      if (*std::max_element(tally.begin(), tally.end()) < kMinBinTally) {
        lists.remove(i, previous, j);  // its votes stay in the table
      } else {
        previous = j;
      }
      j = following;
    }
  }
}

void buildSupport(const PairTable& pairs1, const PairTable& pairs2, const CandidateLists& lists,
                  int i, int j, int theta, const MatchSettings& settings, Neighbourhood& support) {
  support.count = 0;
  for (int i2 = 0; i2 < lists.n1; ++i2) {
    if (i2 == i || lists.empty(i2)) continue;
    const PairEntry& e1 = pairs1.at(i, i2);
    int bestL = kEndOfList;
    int bestDifference = INT_MAX;
    for (int l = lists.first(i2); l != kEndOfList; l = lists.next(i2, l)) {
      if (l == j) continue;
      int a = 0;
      // The strict comparison keeps the first l in list order on a tie. Nothing bars one l from
      // serving several i2.
      if (alignmentTest(e1, pairs2.at(j, l), theta, settings, a) && a < bestDifference) {
        bestDifference = a;
        bestL = l;
      }
    }
    if (bestL != kEndOfList) support.append(i2, bestL);
  }
}

AnchorChoice chooseAnchor(const CandidateLists& lists, const VoteTable& votes,
                          const SupportFinder& support) {
  // Four ranks per bin of strictly decreasing votes; the first pair in scan order wins a tie.
  // One scan keeps, per bin, the four largest distinct values met so far, each with the first
  // pair that had it: exactly the ranks that four scans for "largest below the previous rank"
  // find.
  std::array<std::array<RankedPair, kSeeds>, kRotationBins> top{};
  for (int i = 0; i < lists.n1; ++i)
    for (int j = lists.first(i); j != kEndOfList; j = lists.next(i, j)) {
      const std::int32_t* pairVotes = votes.votes + (i * votes.n2 + j) * kRotationBins;
      for (int b = 0; b < kRotationBins; ++b) {
        const std::int32_t v = pairVotes[b];
        auto& ranks = top[static_cast<std::size_t>(b)];
        if (v <= ranks[kSeeds - 1].votes) continue;  // also drops zeros
        // With ranks 9, 7, 4, 0 a vote of 8 moves to k = 1 and gives 9, 8, 7, 4; another 7 stops
        // at k = 2, equals the rank above and is skipped.
        int k = kSeeds - 1;
        while (k > 0 && v > ranks[static_cast<std::size_t>(k - 1)].votes) --k;
        if (k > 0 && v == ranks[static_cast<std::size_t>(k - 1)].votes) continue;  // seen first
        for (int m = kSeeds - 1; m > k; --m)
          ranks[static_cast<std::size_t>(m)] = ranks[static_cast<std::size_t>(m - 1)];
        ranks[static_cast<std::size_t>(k)] = {static_cast<std::int16_t>(i),
                                              static_cast<std::int16_t>(j), v};
      }
    }

  AnchorChoice choice;
  std::int32_t bestMean = 0;
  for (int b = 0; b < kRotationBins; ++b) {
    const auto& ranks = top[b];
    // An empty rank counts as zero: a bin with the single value 12 has mean 4 and loses to 6, 5, 4
    // with mean 5. On equal means the lower bin stays.
    const std::int32_t mean = (ranks[0].votes + ranks[1].votes + ranks[2].votes) / 3;
    if (mean > bestMean) {
      bestMean = mean;
      choice.bin = b;
    }
  }
  choice.theta = kBinStep * choice.bin - kMaxRotation;
  const auto& seeds = top[choice.bin];
  choice.anchor = seeds[0];  // the fallback

  // Seeds join the group of the first seed whose neighbourhood holds their pair.
  std::array<Neighbourhood, kSeeds> neighbourhoods;
  std::array<int, kSeeds> group;
  group.fill(-1);
  for (int s = 0; s < kSeeds; ++s) {
    const RankedPair& seed = seeds[s];
    Neighbourhood& hood = neighbourhoods[s];
    // A seed already grouped is searched too, and later seeds found there take s as their group,
    // not the one s joined: if 0 holds only 1 and 1 holds 2, their groups are 0, 0, 1.
    support.find(seed.i, seed.j, choice.theta, hood);
    if (group[s] < 0) group[s] = s;
    for (int q = 0; q < kSeeds; ++q) {
      const RankedPair& other = seeds[q];
      if (group[q] < 0 && hood.contains(other.i, other.j))
        group[q] = s;
    }
  }

  std::array<std::int32_t, kSeeds> totals{};
  for (int s = 0; s < kSeeds; ++s)
    totals[group[s]] +=
        seeds[s].votes;
  int bestGroup = -1;
  std::int32_t bestTotal = 0;
  for (int g = 0; g < kSeeds; ++g) {
    if (totals[g] > bestTotal) {
      bestTotal = totals[g];
      bestGroup = g;
    }
  }
  // When no seed has votes, the fallback anchor stands and the neighbourhood stays as constructed.
  if (bestGroup >= 0) {
    for (int s = 0; s < kSeeds; ++s) {
      if (group[s] == bestGroup) {
        choice.anchor = seeds[s];
        break;
      }
    }
    // This is the neighbourhood of the seed that formed the group, while the anchor is the group's
    // highest-ranked member.
    choice.neighbourhood = neighbourhoods[bestGroup];
  }
  return choice;
}

}  // namespace tavro::match
