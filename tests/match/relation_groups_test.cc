// The voting and support lists over grouped relations against the plain loops, on the sets whose
// relations repeat (one point, a line, a grid, zero-filled entries, mixtures with scattered
// minutiae) and on scattered sets; and whole matches of such sets at every kernel level against
// the plain level.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "match/matcher.h"
#include "match/relation_groups.h"

namespace tavro::match {
namespace {

using Points = std::vector<std::array<int, 3>>;  // x, y, angle

MinutiaSet makeSet(const Points& points) {
  MinutiaSet s;
  s.count = static_cast<std::int16_t>(points.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    s.x[k] = static_cast<std::int16_t>(points[k][0]);
    s.y[k] = static_cast<std::int16_t>(points[k][1]);
    s.angle[k] = static_cast<std::int16_t>(points[k][2]);
  }
  s.width = s.height = 500;
  return s;
}

struct Rng {
  std::uint32_t state;
  int below(int n) {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(n));
  }
};

// The classes of sets, each made of n minutiae.
// clusterGrid: distinct positions 1 pixel apart, one angle, so that no relations are equal but
// the set-1 entries repeat. cluster and packed: random positions in a 10 or 30 pixel square and
// angles within 40 degrees, so that neither the relations nor the set-1 entries repeat.
enum class Shape { point, pointFewAngles, line, grid, zeros, scatteredThenZeros, cluster, scattered, scatteredRepeats,
                   clusterGrid, scatteredThenCluster, packed, scatteredThenPacked };

Points shaped(Shape shape, int n, Rng& rng) {
  Points p;
  for (int k = 0; k < n; ++k) {
    switch (shape) {
      case Shape::point: p.push_back({200, 200, -64}); break;
      case Shape::pointFewAngles: p.push_back({200, 200, -(k % 3) * 7}); break;
      case Shape::line: p.push_back({60 + 3 * k, 190, -90}); break;
      case Shape::grid: p.push_back({60 + 30 * (k % 10), 60 + 30 * (k / 10), -90}); break;
      case Shape::zeros: p.push_back({0, 0, 0}); break;
      case Shape::scatteredThenZeros:
        if (k < n / 2) {
          p.push_back({rng.below(400), rng.below(400), -rng.below(359)});
        } else {
          p.push_back({0, 0, 0});
        }
        break;
      case Shape::cluster: p.push_back({200 + rng.below(10), 200 + rng.below(10), -rng.below(40)}); break;
      case Shape::scattered: p.push_back({rng.below(400), rng.below(400), -rng.below(359)}); break;
      case Shape::clusterGrid: p.push_back({200 + k % 10, 200 + k / 10, -90}); break;
      case Shape::scatteredThenCluster:
        if (k < n / 3) {
          p.push_back({rng.below(400), rng.below(400), -rng.below(359)});
        } else {
          p.push_back({200 + k % 9, 200 + k / 9, -90});
        }
        break;
      case Shape::packed: p.push_back({200 + rng.below(30), 200 + rng.below(30), -rng.below(40)}); break;
      case Shape::scatteredThenPacked:
        if (k < n / 4) {
          p.push_back({rng.below(400), rng.below(400), -rng.below(359)});
        } else {
          p.push_back({200 + rng.below(10), 200 + rng.below(10), -rng.below(40)});
        }
        break;
      case Shape::scatteredRepeats:
        if (k % 4 == 3) {
          p.push_back(p[static_cast<std::size_t>(rng.below(k))]);
        } else {
          p.push_back({rng.below(400), rng.below(400), -rng.below(359)});
        }
        break;
    }
  }
  return p;
}

const char* nameOf(Shape s) {
  static const char* const names[] = {"point", "pointFewAngles", "line", "grid", "zeros",
                                      "scatteredThenZeros", "cluster", "scattered", "scatteredRepeats",
                                      "clusterGrid", "scatteredThenCluster", "packed", "scatteredThenPacked"};
  return names[static_cast<int>(s)];
}

// The voting's inputs as the matcher makes them.
struct Stage {
  Stage(const MinutiaSet& a, const MinutiaSet& b, int tolerance)
      : set1(a), set2(b), entries1(static_cast<std::size_t>(a.count * a.count)),
        entries2(static_cast<std::size_t>(b.count * b.count)),
        links(static_cast<std::size_t>(a.count * b.count)),
        voteCounts(static_cast<std::size_t>(a.count * b.count * kRotationBins), -7) {
    settings.angleTolerance = static_cast<std::int16_t>(tolerance);
    lists.link = links.data();
    buildCandidateLists(set1, set2, 500, 500, settings, lists);
    pairs1 = {entries1.data(), a.count};
    pairs2 = {entries2.data(), b.count};
    buildPairTable(set1, pairs1);
    buildPairTable(set2, pairs2);
    votes = {voteCounts.data(), b.count};
  }
  MinutiaSet set1, set2;
  std::vector<PairEntry> entries1, entries2;
  std::vector<std::int16_t> links;
  std::vector<std::int32_t> voteCounts;
  MatchSettings settings;
  CandidateLists lists;
  PairTable pairs1, pairs2;
  VoteTable votes;
};

// Each list in order, one string per minutia of set 1.
std::vector<std::vector<int>> listsOf(const CandidateLists& lists) {
  std::vector<std::vector<int>> out(static_cast<std::size_t>(lists.n1));
  for (int i = 0; i < lists.n1; ++i)
    for (int j = lists.first(i); j != kEndOfList; j = lists.next(i, j)) out[static_cast<std::size_t>(i)].push_back(j);
  return out;
}

void expectSameAsPlain(const MinutiaSet& a, const MinutiaSet& b, int tolerance, bool anglesWrapped,
                       const std::string& what, bool supports = true) {
  Stage plain(a, b, tolerance);
  const auto initial = listsOf(plain.lists);
  voteRotations(plain.pairs1, plain.pairs2, plain.lists, plain.votes, plain.settings);
  const auto kept = listsOf(plain.lists);
  RelationGroups groups;
  // The filed entries are tested one by one at the portable level (also in a build of the plain
  // kernels alone) and with vector forms above it where they run.
  for (KernelLevel level : {KernelLevel::portable, KernelLevel::sse2, KernelLevel::avx2}) {
    if (level != KernelLevel::portable && !kernelLevelSupported(level)) continue;
    Stage grouped(a, b, tolerance);
    ASSERT_TRUE(groups.build(grouped.set2, grouped.pairs2, anglesWrapped, tolerance)) << what;
    groups.vote(grouped.pairs1, grouped.lists, grouped.votes, grouped.settings, level);
    const std::string at = what + " level " + std::to_string(static_cast<int>(level));
    ASSERT_EQ(listsOf(grouped.lists), kept) << at;
    for (int i = 0; i < a.count; ++i)
      ASSERT_EQ(grouped.lists.members[static_cast<std::size_t>(i)].words,
                plain.lists.members[static_cast<std::size_t>(i)].words) << at;
    // Every candidate voted on has its counters; no other counter is read.
    for (int i = 0; i < a.count; ++i)
      for (int j : initial[static_cast<std::size_t>(i)])
        for (int bin = 0; bin < kRotationBins; ++bin)
          ASSERT_EQ(grouped.votes.at(i, j, bin), plain.votes.at(i, j, bin)) << at << " " << i << "," << j;
  }
  if (!supports) return;

  // The support of every remaining candidate at every bin's rotation, and of pairs that are no
  // candidates (the growth never asks for them, the seeds may), at every level.
  for (int theta = -kMaxRotation; theta <= kMaxRotation; theta += kBinStep)
    for (int i = 0; i < a.count; ++i)
      for (int j = 0; j < b.count; j += (plain.lists.contains(i, j) ? 1 : 7)) {
        Neighbourhood expected;
        buildSupport(plain.pairs1, plain.pairs2, plain.lists, i, j, theta, plain.settings, expected);
        for (KernelLevel level : {KernelLevel::portable, KernelLevel::sse2, KernelLevel::avx2}) {
          if (level != KernelLevel::portable && !kernelLevelSupported(level)) continue;
          Neighbourhood found;
          groups.support(plain.pairs1, plain.lists, i, j, theta, plain.settings, found, level);
          const std::string at = what + " level " + std::to_string(static_cast<int>(level)) + " " +
                                 std::to_string(i) + "," + std::to_string(j) + " theta " + std::to_string(theta);
          ASSERT_EQ(found.count, expected.count) << at;
          for (int k = 0; k < expected.count; ++k) {
            ASSERT_EQ(found.i2[static_cast<std::size_t>(k)], expected.i2[static_cast<std::size_t>(k)]) << at;
            ASSERT_EQ(found.l[static_cast<std::size_t>(k)], expected.l[static_cast<std::size_t>(k)]) << at;
          }
        }
      }
}

TEST(RelationGroups, VotesListsAndSupportEqualThePlainLoops) {
  Rng rng{2024};
  const Shape shapes[] = {Shape::point, Shape::pointFewAngles, Shape::line, Shape::grid, Shape::zeros,
                          Shape::scatteredThenZeros, Shape::cluster, Shape::scattered, Shape::scatteredRepeats,
                          Shape::clusterGrid, Shape::scatteredThenCluster, Shape::packed,
                          Shape::scatteredThenPacked};
  for (Shape first : shapes)
    for (Shape second : {Shape::point, Shape::line, Shape::grid, Shape::scatteredThenZeros,
                         Shape::scatteredRepeats, Shape::scattered, Shape::packed}) {
      const int n1 = 6 + rng.below(30), n2 = n1 + rng.below(12);
      const MinutiaSet a = makeSet(shaped(first, n1, rng)), b = makeSet(shaped(second, n2, rng));
      const std::string what = std::string(nameOf(first)) + " / " + nameOf(second);
      for (int tolerance : {int{kDenseAngleTolerance}, int{kSparseAngleTolerance}}) {
        expectSameAsPlain(a, b, tolerance, true, what);
        expectSameAsPlain(a, b, tolerance, false, what + " unfiled");
        expectSameAsPlain(a, a, tolerance, true, what + " self");
      }
    }
}

// Full-size sets whose set-1 entries repeat under lists that change as rows are voted: the
// outcomes kept per entry value and list, and those added once for a run of neighbours.
TEST(RelationGroups, FullSizeVotesEqualThePlainLoops) {
  Rng rng{31};
  struct Case {
    Shape first, second;
    int n1, n2;
  };
  const Case cases[] = {
      {Shape::clusterGrid, Shape::clusterGrid, 90, 90}, {Shape::line, Shape::line, 90, 90},
      {Shape::scatteredThenCluster, Shape::clusterGrid, 80, 90}, {Shape::point, Shape::pointFewAngles, 90, 90},
      {Shape::scatteredThenZeros, Shape::grid, 90, 90}, {Shape::packed, Shape::packed, 90, 90},
      {Shape::scatteredThenPacked, Shape::cluster, 85, 90},
  };
  for (const Case& c : cases) {
    const MinutiaSet a = makeSet(shaped(c.first, c.n1, rng)), b = makeSet(shaped(c.second, c.n2, rng));
    const std::string what = std::string(nameOf(c.first)) + " / " + nameOf(c.second);
    for (int tolerance : {int{kDenseAngleTolerance}, int{kSparseAngleTolerance}}) {
      expectSameAsPlain(a, b, tolerance, true, what, false);
      // A packed set against itself: every comparison of a pair with its own passes.
      if (c.first == Shape::packed) expectSameAsPlain(a, a, tolerance, true, what + " self", false);
    }
  }
}

// ANSI angle bytes above 179 give angles of -360 and below, which the pair entries do not wrap:
// the groups are then filed by length alone.
TEST(RelationGroups, AnglesOutsideTheTurn) {
  Rng rng{77};
  Points p = shaped(Shape::scatteredThenZeros, 30, rng);
  for (std::size_t k = 0; k < p.size(); k += 3) p[k][2] = -360 - rng.below(150);
  Points q = shaped(Shape::point, 24, rng);
  for (std::size_t k = 0; k < q.size(); k += 2) q[k][2] = -510;
  for (int tolerance : {int{kDenseAngleTolerance}, int{kSparseAngleTolerance}}) {
    expectSameAsPlain(makeSet(p), makeSet(p), tolerance, false, "unwrapped self");
    expectSameAsPlain(makeSet(q), makeSet(p), tolerance, false, "unwrapped");
  }
}

// Whole matches of full-size sets whose pair matches are too many to keep: every kernel level
// gives the plain level's status and score.
TEST(RelationGroups, WholeMatchesEqualThePlainLevel) {
  Rng rng{5};
  struct Case {
    Shape first, second;
    int n1, n2;
  };
  const Case cases[] = {
      {Shape::point, Shape::point, 64, 64},     {Shape::zeros, Shape::zeros, 60, 70},
      {Shape::line, Shape::line, 90, 90},       {Shape::grid, Shape::grid, 90, 90},
      {Shape::scatteredThenZeros, Shape::scatteredThenZeros, 80, 80},
      {Shape::point, Shape::scattered, 70, 40}, {Shape::cluster, Shape::cluster, 60, 60},
      {Shape::line, Shape::grid, 80, 90},       {Shape::clusterGrid, Shape::clusterGrid, 90, 90},
      {Shape::scatteredThenCluster, Shape::scatteredThenCluster, 90, 90},
      {Shape::packed, Shape::packed, 90, 90}, {Shape::scatteredThenPacked, Shape::packed, 90, 90},
  };
  MatchWorkspace workspace;
  for (const Case& c : cases) {
    const MinutiaSet a = makeSet(shaped(c.first, c.n1, rng)), b = makeSet(shaped(c.second, c.n2, rng));
    const CoreResult ref = matchMinutiaSets(a, b, 500, 500, workspace, matchKernels(KernelLevel::plain));
    for (KernelLevel level : kKernelLevels) {
      const CoreResult other = matchMinutiaSets(a, b, 500, 500, workspace, matchKernels(level));
      EXPECT_EQ(other.status, ref.status) << nameOf(c.first) << " " << static_cast<int>(level);
      EXPECT_EQ(other.rawScore, ref.rawScore) << nameOf(c.first) << " / " << nameOf(c.second)
                                              << " level " << static_cast<int>(level);
    }
  }
}

}  // namespace
}  // namespace tavro::match
