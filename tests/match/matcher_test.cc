// The matcher core's stages on small hand-made tables and sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "match/matcher.h"
#include "match/pair_matches.h"
#include "match/relation_groups.h"

namespace tavro::match {
namespace {

MinutiaSet makeSet(const std::vector<std::array<int, 3>>& minutiae, int width = 500,
                   int height = 500) {
  MinutiaSet s;
  s.count = static_cast<std::int16_t>(minutiae.size());
  for (std::size_t k = 0; k < minutiae.size(); ++k) {
    s.x[k] = static_cast<std::int16_t>(minutiae[k][0]);
    s.y[k] = static_cast<std::int16_t>(minutiae[k][1]);
    s.angle[k] = static_cast<std::int16_t>(minutiae[k][2]);
  }
  s.width = static_cast<std::int16_t>(width);
  s.height = static_cast<std::int16_t>(height);
  return s;
}

// Hand-made tables for n1 = n2 = n minutiae: every pair entry alike, each i with candidate i only.
struct Tables {
  explicit Tables(int n, PairEntry entry = {100, 0, 0, 0})
      : entries1(static_cast<std::size_t>(n * n), entry),
        entries2(static_cast<std::size_t>(n * n), entry),
        links(static_cast<std::size_t>(n * n), kEndOfList),
        voteCounts(static_cast<std::size_t>(n * n * kRotationBins), 0) {
    pairs1 = {entries1.data(), n};
    pairs2 = {entries2.data(), n};
    lists.link = links.data();
    lists.n1 = lists.n2 = n;
    lists.head.fill(kEndOfList);
    for (int i = 0; i < n; ++i) {
      lists.head[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i);
      lists.members[static_cast<std::size_t>(i)].set(i);
    }
    votes = {voteCounts.data(), n};
  }
  std::vector<PairEntry> entries1, entries2;
  std::vector<std::int16_t> links;
  std::vector<std::int32_t> voteCounts;
  PairTable pairs1, pairs2;
  CandidateLists lists;
  VoteTable votes;
};

TEST(Angles, WrapAndDistance) {
  EXPECT_EQ(wrapAngle(181), -179);
  EXPECT_EQ(wrapAngle(180), 180);
  EXPECT_EQ(wrapAngle(-180), 180);
  EXPECT_EQ(wrapAngle(-179), -179);
  EXPECT_EQ(wrapAngle(-350), 10);
  EXPECT_EQ(angularDistance(-358, 0), 2);
  EXPECT_EQ(angularDistance(0, -180), 180);
  EXPECT_EQ(angularDistance(10, -60), 70);
}

TEST(RotationBins, Bands) {
  struct Case {
    int r, primary, secondary;
  };
  const Case cases[] = {{-60, 0, 1}, {-46, 0, 1}, {-45, 2, 1}, {-31, 2, 1}, {-30, 2, 3},
                        {-16, 2, 3}, {-15, 4, 3}, {-1, 4, 3},  {0, 4, 5},   {14, 4, 5},
                        {15, 6, 5},  {29, 6, 5},  {30, 6, 7},  {45, 8, 7},  {59, 8, 7},
                        {60, 8, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r);
    EXPECT_EQ(rotationBins(c.r).primary, c.primary);
    EXPECT_EQ(rotationBins(c.r).secondary, c.secondary);
  }
}

TEST(DirectionsDense, SmallestGapWithoutWrap) {
  struct Case {
    std::vector<std::int16_t> angles;
    bool dense;
  };
  const Case cases[] = {{{0, 30, 60}, false},       {{0, 10, 300}, true},
                        {{5, 355}, false},           {{-5, -355}, false},
                        {{-10, -30, -50}, true},     {{-100, -100, -100}, false},
                        {{}, false},                 {{0, 21}, false},
                        {{0, 20}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.angles));
    EXPECT_EQ(directionsDense(static_cast<int>(c.angles.size()), c.angles.data()), c.dense);
  }
}

TEST(LineDirection, EqualsTheExactFormEverywhereNearby) {
  // Every offset within 700 pixels each way: more than the pairs of any image the extractor takes
  // at 500 dpi, and all the octants and the axes.
  constexpr int kReach = 700;
  int differences = 0;
  for (int dy = -kReach; dy <= kReach; ++dy)
    for (int dx = -kReach; dx <= kReach; ++dx)
      differences += lineDirection(dx, dy) != lineDirectionExact(dx, dy) ? 1 : 0;
  EXPECT_EQ(differences, 0);
  // Far offsets, and those that straddle a whole degree most closely.
  const std::pair<int, int> far[] = {{16383, 1}, {1, 16383}, {-16383, -1}, {-1, 16383},
                                     {12345, -6789}, {-9999, 8888}, {0, -5}, {-7, 0}};
  for (auto [dx, dy] : far) EXPECT_EQ(lineDirection(dx, dy), lineDirectionExact(dx, dy)) << dx << "," << dy;
  // The block form, a row at a time (its lengths cover every tail of a block).
  std::vector<std::int32_t> xs, ys;
  std::vector<std::int16_t> directions;
  for (int dy = -kReach; dy <= kReach; ++dy) {
    const int length = 1 + (dy + kReach) % 37;
    xs.assign(static_cast<std::size_t>(length), 0);
    ys.assign(static_cast<std::size_t>(length), dy);
    for (int k = 0; k < length; ++k) xs[static_cast<std::size_t>(k)] = (dy * 7 + k * 13) % kReach;
    for (KernelLevel level : kKernelLevels) {
      SCOPED_TRACE(static_cast<int>(level));
      directions.assign(static_cast<std::size_t>(length), 0);
      matchKernels(level).lineDirections(xs.data(), ys.data(), length, directions.data());
      for (int k = 0; k < length; ++k)
        ASSERT_EQ(directions[static_cast<std::size_t>(k)],
                  lineDirectionExact(xs[static_cast<std::size_t>(k)], dy)) << xs[static_cast<std::size_t>(k)] << "," << dy;
    }
  }
}

TEST(BuildPairTable, EveryEntryFollowsTheFormula) {
  // Random sets of every size up to the capacity, with image angles and with angles far out
  // (beyond what 16-bit lanes can difference), checked entry by entry against the definition.
  std::uint32_t state = 777;
  auto next = [&](int n) {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(n));
  };
  for (int round = 0; round < 60; ++round) {
    const int n = 2 + next(kMaxSetMinutiae - 1);
    const bool farAngles = round % 5 == 4;
    MinutiaSet set;
    set.count = static_cast<std::int16_t>(std::min(n, static_cast<int>(set.x.size())));
    for (int k = 0; k < set.count; ++k) {
      set.x[k] = static_cast<std::int16_t>(next(3000) - 500);
      set.y[k] = static_cast<std::int16_t>(next(3000) - 500);
      set.angle[k] = static_cast<std::int16_t>(farAngles ? next(65535) - 32767 : -next(360));
    }
    std::vector<std::int16_t> directions(static_cast<std::size_t>(set.count * (set.count - 1) / 2));
    pairDirectionsOf(set, directions.data());
    for (KernelLevel level : kKernelLevels)
    for (const bool fromDirections : {false, true}) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(level) << " from directions " << fromDirections);
    std::vector<PairEntry> storage(static_cast<std::size_t>(set.count * set.count));
    PairTable t{storage.data(), set.count};
    if (fromDirections) {
      matchKernels(level).pairTableFromDirections(set, directions.data(), t);
    } else {
      matchKernels(level).buildPairTable(set, t);
    }
    for (int p = 0; p < set.count; ++p)
      for (int q = 0; q < set.count; ++q) {
        if (p == q) continue;
        const int lo = std::min(p, q), hi = std::max(p, q);
        const int dx = set.x[hi] - set.x[lo], dy = set.y[hi] - set.y[lo];
        const auto distance = static_cast<std::int16_t>(
            static_cast<std::int32_t>(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy)));
        int direction = lineDirectionExact(dx, dy);
        if (p > q) direction = direction > 0 ? direction - 180 : direction + 180;
        const PairEntry& e = t.at(p, q);
        ASSERT_EQ(e.distance, distance) << p << "," << q;
        ASSERT_EQ(e.direction, direction) << p << "," << q;
        ASSERT_EQ(e.fromAngle, static_cast<std::int16_t>(wrapAngle(set.angle[p] - direction)));
        ASSERT_EQ(e.toAngle, static_cast<std::int16_t>(wrapAngle(set.angle[q] - direction)));
      }
    }
  }
}

TEST(BuildPairTable, EntriesBothWays) {
  // Minutia 0 at (100, 100); 1 at the same place; 2 straight left; 3 straight up (rows grow down).
  const MinutiaSet set = makeSet({{100, 100, -10}, {100, 100, -20}, {50, 100, -30}, {100, 40, -40}});
  std::vector<PairEntry> storage(16);
  PairTable t{storage.data(), 4};
  buildPairTable(set, t);
  EXPECT_EQ(t.at(0, 1).distance, 0);
  EXPECT_EQ(t.at(0, 1).direction, 0);
  EXPECT_EQ(t.at(1, 0).direction, 180);
  EXPECT_EQ(t.at(0, 2).distance, 50);
  EXPECT_EQ(t.at(0, 2).direction, 180);
  EXPECT_EQ(t.at(2, 0).direction, 0);
  EXPECT_EQ(t.at(0, 3).direction, -90);
  EXPECT_EQ(t.at(3, 0).direction, 90);
  EXPECT_EQ(t.at(0, 2).fromAngle, wrapAngle(-10 - 180));
  EXPECT_EQ(t.at(0, 2).toAngle, wrapAngle(-30 - 180));
  EXPECT_EQ(t.at(2, 0).fromAngle, -30);
  EXPECT_EQ(t.at(2, 0).toAngle, -10);
  EXPECT_EQ(t.at(1, 3).distance, 60);
}

TEST(BuildCandidateLists, EveryListFollowsTheDefinition) {
  // Random sets of every size, with image coordinates and with coordinates and angles far out
  // (where 16-bit differences would overflow), against the three tests pair by pair.
  std::uint32_t state = 4242;
  auto next = [&](int n) {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(n));
  };
  for (int round = 0; round < 80; ++round) {
    const bool far = round % 4 == 3;
    auto draw = [&](MinutiaSet& set) {
      set.count = static_cast<std::int16_t>(1 + next(90));
      for (int k = 0; k < set.count; ++k) {
        set.x[k] = static_cast<std::int16_t>(far ? next(65535) - 32767 : next(600));
        set.y[k] = static_cast<std::int16_t>(far ? next(65535) - 32767 : next(600));
        set.angle[k] = static_cast<std::int16_t>(far ? next(65535) - 32767 : -next(360));
      }
    };
    MinutiaSet set1, set2;
    draw(set1);
    draw(set2);
    const auto xTolerance = static_cast<std::int16_t>(far ? next(32768) : next(700));
    const auto yTolerance = static_cast<std::int16_t>(far ? next(32768) : next(700));
    for (KernelLevel level : kKernelLevels) {
    SCOPED_TRACE(static_cast<int>(level));
    std::vector<std::int16_t> links(static_cast<std::size_t>(set1.count * set2.count), 99);
    CandidateLists lists;
    lists.link = links.data();
    const MatchSettings settings;
    int withCandidates = 0;
    const int counted = matchKernels(level).buildCandidateLists(set1, set2, xTolerance, yTolerance,
                                                                settings, lists);
    for (int i = 0; i < set1.count; ++i) {
      std::vector<int> expected, listed;
      for (int j = 0; j < set2.count; ++j)
        if (std::abs(set1.x[i] - set2.x[j]) <= xTolerance &&
            std::abs(set1.y[i] - set2.y[j]) <= yTolerance &&
            angularDistance(set1.angle[i], set2.angle[j]) <= settings.directionTolerance)
          expected.push_back(j);
      for (int j = lists.first(i); j != kEndOfList; j = lists.next(i, j)) {
        listed.push_back(j);
        ASSERT_TRUE(lists.contains(i, j));
      }
      ASSERT_EQ(listed, expected) << round << " " << i;
      withCandidates += expected.empty() ? 0 : 1;
    }
    EXPECT_EQ(counted, withCandidates);
    }
  }
}

TEST(BuildCandidateLists, TolerancesAndOrder) {
  const MinutiaSet set1 = makeSet({{100, 100, 0}, {300, 300, -90}, {10, 10, -180}});
  const MinutiaSet set2 =
      makeSet({{150, 100, -60}, {100, 161, 0}, {100, 100, -61}, {301, 300, -150}, {0, 0, -179}});
  std::vector<std::int16_t> links(15, 99);
  CandidateLists lists;
  lists.link = links.data();
  MatchSettings settings;
  EXPECT_EQ(buildCandidateLists(set1, set2, 50, 60, settings, lists), 3);
  auto listOf = [&](int i) {
    std::vector<int> v;
    for (int j = lists.first(i); j != kEndOfList; j = lists.next(i, j)) v.push_back(j);
    return v;
  };
  EXPECT_EQ(listOf(0), (std::vector<int>{0}));  // 1: dy 61; 2: 61 degrees apart
  EXPECT_EQ(listOf(1), (std::vector<int>{3}));
  EXPECT_EQ(listOf(2), (std::vector<int>{4}));  // -180 against -179
}

TEST(VoteRotations, SupportSeesRemovalsMadeSoFar) {
  // Minutia 0's pair with minutia 3 disagrees, so candidate (0, 0) has two supporting
  // neighbours and goes; minutia 1 then has only 2 and 3 to see, and goes too, which it would
  // not if minutia 0 still counted.
  Tables t(4);
  t.entries2[0 * 4 + 3].distance = 200;
  MatchSettings settings;
  voteRotations(t.pairs1, t.pairs2, t.lists, t.votes, settings);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(t.lists.empty(i)) << i;
  EXPECT_EQ(t.votes.at(0, 0, 4), 200);  // votes stay after removal
  EXPECT_EQ(t.votes.at(0, 0, 5), 200);
  EXPECT_EQ(t.votes.at(0, 0, 3), 0);
  EXPECT_EQ(t.votes.at(1, 1, 4), 200);
}

TEST(VoteRotations, WeightsAndTheZeroWeightDifference) {
  // Candidate (0, 0) among n minutiae whose pairs all agree but for its pair with minutia 3.
  struct Case {
    const char* name;
    int n;
    std::int16_t distance;   // of every pair
    std::int16_t neighbour;  // set-2 distance of pair (0, 3)
    std::int32_t votes;      // of candidate (0, 0) in bin 4
    bool stays;
  };
  const Case cases[] = {
      {"plain weight", 5, 100, 100, 400, true},
      {"41..79 counts 2.5 times", 5, 50, 50, 1000, true},
      {"126..134 counts half", 5, 130, 130, 200, true},
      {"short pair: 21 halves to 10", 5, 30, 51, 318, true},
      {"short pair: 22 halves to 11, counted without votes", 4, 30, 52, 200, true},
      {"12 apart: not counted", 4, 100, 112, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tables t(c.n, {c.distance, 0, 0, 0});
    t.entries2[static_cast<std::size_t>(0 * c.n + 3)].distance = c.neighbour;
    MatchSettings settings;
    voteRotations(t.pairs1, t.pairs2, t.lists, t.votes, settings);
    EXPECT_EQ(t.votes.at(0, 0, 4), c.votes);
    EXPECT_EQ(!t.lists.empty(0), c.stays);
  }
}

TEST(VoteRotations, LineDirectionsAcrossTheHalfTurn) {
  struct Case {
    std::int16_t direction1, direction2;
    int bin, otherBin, emptyBin;
  };
  const Case cases[] = {{175, -175, 4, 5, 3}, {-175, 175, 4, 3, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction1);
    Tables t(4, {100, c.direction1, 0, 0});
    for (auto& e : t.entries2) e.direction = c.direction2;
    MatchSettings settings;
    voteRotations(t.pairs1, t.pairs2, t.lists, t.votes, settings);
    EXPECT_EQ(t.votes.at(0, 0, c.bin), 300);
    EXPECT_EQ(t.votes.at(0, 0, c.otherBin), 300);
    EXPECT_EQ(t.votes.at(0, 0, c.emptyBin), 0);
  }
}

TEST(ChooseAnchor, NoVotesFallsBackToBinZero) {
  Tables t(4);
  const MatchSettings settings;
  const TableSupport support(t.pairs1, t.pairs2, t.lists, settings);
  const AnchorChoice choice = chooseAnchor(t.lists, t.votes, support);
  EXPECT_EQ(choice.bin, 0);
  EXPECT_EQ(choice.theta, -60);
  EXPECT_EQ(choice.anchor.i, 0);
  EXPECT_EQ(choice.anchor.j, 0);
  EXPECT_EQ(choice.anchor.votes, 0);
}

TEST(ChooseAnchor, RanksAndTies) {
  // Bin 6 has the best mean of its top three; ties go to the first pair in scan order, and a
  // rank takes only values strictly below the rank before.
  Tables t(4);
  const int v[4] = {500, 500, 300, 200};
  for (int i = 0; i < 4; ++i) t.votes.at(i, i, 6) = v[i];
  t.votes.at(3, 3, 2) = 900;  // one strong pair alone: mean 300 < 333
  const MatchSettings settings;
  const TableSupport support(t.pairs1, t.pairs2, t.lists, settings);
  const AnchorChoice choice = chooseAnchor(t.lists, t.votes, support);
  EXPECT_EQ(choice.bin, 6);
  EXPECT_EQ(choice.theta, 30);
  EXPECT_EQ(choice.anchor.i, 0);
  EXPECT_EQ(choice.anchor.votes, 500);
}

TEST(PruneAgainstAnchor, LengthTolerance) {
  struct Case {
    std::int16_t d1, d2;
    bool stays;
  };
  // Above 140 the tolerance is (d1 + d2) / 17; otherwise 14.
  const Case cases[] = {{150, 140, true}, {150, 130, false}, {100, 120, false}, {100, 114, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.d1 << " " << c.d2);
    Tables t(3);
    t.entries1[0 * 3 + 1].distance = c.d1;
    t.entries2[0 * 3 + 1].distance = c.d2;
    t.links[1 * 3 + 1] = 0;  // minutia 1 also has j* = 0 as a candidate, which always stays
    t.lists.head[1] = 1;
    t.lists.members[1].set(0);
    const MatchSettings settings;
    pruneAgainstAnchor(t.pairs1, t.pairs2, 0, 0, t.lists, 0, settings);
    EXPECT_EQ(t.lists.first(1), c.stays ? 1 : 0);
    EXPECT_EQ(t.lists.next(1, t.lists.first(1)), c.stays ? 0 : kEndOfList);
  }
}

TEST(CombineScore, WorkedExamples) {
  EXPECT_EQ(combineScore(3, 3, 3, 100, 0.0), 9000.0);
  EXPECT_EQ(combineScore(3, 3, 3, 100, 1.0), 2250.0);
  EXPECT_EQ(combineScore(3, 6, 3, 100, 0.0), 2250.0);
  EXPECT_EQ(combineScore(6, 3, 3, 100, 0.0), 4500.0);
  EXPECT_EQ(combineScore(3, 3, 2, 100, 0.0), 0.0);
  EXPECT_EQ(combineScore(95, 90, 90, 100, 0.0), combineScore(90, 90, 90, 100, 0.0));
  EXPECT_EQ(combineScore(2, 2, 3, 100, 0.0), 9000.0);  // counts below m count as m
}

TEST(WidenOverlapRange, Examples) {
  struct Case {
    int lo, hi, wantLo, wantHi;
  };
  const Case cases[] = {{100, 200, 25, 237}, {0, 300, 0, 300}, {0, 250, 0, 250},
                        {50, 51, -74, 113},    {7, 7, -118, 7 + 62}};
  for (const Case& c : cases) {
    int lo = c.lo, hi = c.hi;
    widenOverlapRange(lo, hi);
    EXPECT_EQ(lo, c.wantLo) << c.lo << ".." << c.hi;
    EXPECT_EQ(hi, c.wantHi) << c.lo << ".." << c.hi;
  }
}

TEST(FitRigidTransform, RecoversATurnAndShift) {
  // Points turned by 90 degrees (x, y) -> (-y, x) and shifted by (300, 10).
  const int pts[4][2] = {{10, 20}, {50, 20}, {30, 80}, {70, 60}};
  std::vector<MatchedPair> pairs;
  for (const auto& p : pts)
    pairs.push_back({static_cast<std::int16_t>(p[0]), static_cast<std::int16_t>(p[1]), 0,
                     static_cast<std::int16_t>(300 - p[1]), static_cast<std::int16_t>(10 + p[0]),
                     0, 0});
  std::vector<const MatchedPair*> ptrs;
  for (const auto& p : pairs) ptrs.push_back(&p);
  const RigidTransform t = fitRigidTransform(ptrs.data(), 4);
  EXPECT_NEAR(t.cosPhi, 0.0, 1e-12);
  EXPECT_NEAR(t.sinPhi, 1.0, 1e-12);
  EXPECT_NEAR(t.tx, 300.0, 1e-9);
  EXPECT_NEAR(t.ty, 10.0, 1e-9);
}

TEST(MatchMinutiaSets, Status) {
  const MinutiaSet a = makeSet({{10, 10, 0}, {100, 30, -10}, {200, 200, -20}, {40, 300, -30}});
  const MinutiaSet turned = makeSet({{10, 10, -90}, {100, 30, -100}, {200, 200, -110},
                                     {40, 300, -120}});
  EXPECT_EQ(matchMinutiaSets(a, turned, 500, 500).status, Status::tooFewCandidates);
  EXPECT_EQ(matchMinutiaSets(a, MinutiaSet{}, 500, 500).status, Status::tooFewCandidates);
  MinutiaSet huge = a;
  huge.count = 101;
  EXPECT_EQ(matchMinutiaSets(huge, huge, 500, 500).status, Status::setTooLarge);
  const CoreResult self = matchMinutiaSets(a, a, 500, 500);
  EXPECT_EQ(self.status, Status::ok);
}

#if TAVRO_FAULT_INJECTION
TEST(MatchMinutiaSets, EveryTableAllocationFailureIsReported) {
  std::vector<std::array<int, 3>> points;
  for (int k = 0; k < 30; ++k) points.push_back({(k * 97) % 400, (k * 61) % 380, -((k * 47) % 360)});
  const MinutiaSet a = makeSet(points);
  const CoreResult expected = matchMinutiaSets(a, a, 500, 500);
  const std::size_t live = memory::testing::liveBlockCount();
  for (std::size_t n = 1;; ++n) {
    memory::testing::armAllocationFailure(n);
    const CoreResult r = matchMinutiaSets(a, a, 500, 500);
    const bool reached = memory::testing::allocationCount() >= n;
    memory::testing::armAllocationFailure(0);
    EXPECT_EQ(memory::testing::liveBlockCount(), live);
    if (!reached) break;
    if (n <= 5) {
      // One of the core's tables: links, the two pair tables, votes, the growth order.
      EXPECT_EQ(r.status, Status::outOfMemory) << n;
    } else {
      // Without the fast kernels' own buffers the plain loops run, to the same score.
      EXPECT_EQ(r.status, Status::ok) << n;
      EXPECT_EQ(r.rawScore, expected.rawScore) << n;
    }
  }
}
#endif

// Sets drawn to exercise both angle tolerances, repeated positions and angles, and neighbours
// at every distance: every kernel level must give the plain loops' score exactly.
TEST(MatchMinutiaSets, EveryKernelLevelEqualsPlain) {
  std::uint32_t state = 12345;
  auto next = [&](int n) {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(n));
  };
  int compared = 0, scored = 0;
  for (int round = 0; round < 150; ++round) {
    const int n1 = 3 + next(60), n2 = 3 + next(88);
    const int spread = 20 + next(600);
    const int angleSpread = next(2) ? 360 : 20 + next(100);
    std::vector<std::array<int, 3>> p1, p2;
    for (int k = 0; k < n1; ++k) p1.push_back({next(spread), next(spread), -next(angleSpread)});
    // The second set: partly the first one moved a little, partly new minutiae.
    for (int k = 0; k < n2; ++k) {
      if (k < n1 && next(3) != 0) {
        p2.push_back({std::max(0, p1[static_cast<std::size_t>(k)][0] + next(9) - 4),
                      std::max(0, p1[static_cast<std::size_t>(k)][1] + next(9) - 4),
                      std::max(-359, std::min(0, p1[static_cast<std::size_t>(k)][2] + next(7) - 3))});
      } else {
        p2.push_back({next(spread), next(spread), -next(angleSpread)});
      }
    }
    const MinutiaSet a = makeSet(p1, spread, spread), b = makeSet(p2, spread, spread);
    MatchWorkspace workspace;
    for (std::int16_t tolerance : {std::int16_t(spread), std::int16_t(spread / 3)}) {
      const CoreResult ref = matchMinutiaSets(a, b, tolerance, tolerance, workspace,
                                              matchKernels(KernelLevel::plain));
      for (KernelLevel level : kKernelLevels) {
        const CoreResult other =
            matchMinutiaSets(a, b, tolerance, tolerance, workspace, matchKernels(level));
        ASSERT_EQ(other.status, ref.status) << round << " level " << static_cast<int>(level);
        ASSERT_EQ(other.rawScore, ref.rawScore) << round << " level " << static_cast<int>(level);
      }
      ++compared;
      scored += ref.rawScore > 0 ? 1 : 0;
    }
  }
  EXPECT_GT(scored, compared / 4);  // the draws must reach the scoring stages often
}

// Sets on a line or in a small square, whose pairs of one row pass the grid's loose test against
// much of its entries, so that a row's hits are found over several scans: every kernel level must
// still give the plain loops' score.
TEST(MatchMinutiaSets, CrowdedSetsEqualPlainAtEveryLevel) {
  struct Case {
    int count, step, jitter, angleSpread;  // x = k * step + jitter, y = jitter
  };
  const Case cases[] = {{18, 2, 0, 0}, {24, 3, 1, 6}, {30, 0, 6, 10}, {40, 5, 2, 30}};
  std::uint32_t state = 99;
  auto next = [&](int n) {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(n));
  };
  for (const Case& c : cases) {
    std::vector<std::array<int, 3>> p1, p2;
    for (int k = 0; k < c.count; ++k) {
      p1.push_back({100 + k * c.step + next(c.jitter + 1), 200 + next(c.jitter + 1),
                    -100 - next(c.angleSpread + 1)});
      p2.push_back({p1.back()[0] + 1, p1.back()[1], p1.back()[2] - next(2)});
    }
    const MinutiaSet a = makeSet(p1), b = makeSet(p2);
    MatchWorkspace workspace;
    for (const MinutiaSet* other : {&a, &b}) {
      const CoreResult ref =
          matchMinutiaSets(a, *other, 500, 500, workspace, matchKernels(KernelLevel::plain));
      for (KernelLevel level : kKernelLevels) {
        const CoreResult r = matchMinutiaSets(a, *other, 500, 500, workspace, matchKernels(level));
        EXPECT_EQ(r.status, ref.status) << c.count << " level " << static_cast<int>(level);
        EXPECT_EQ(r.rawScore, ref.rawScore) << c.count << " level " << static_cast<int>(level);
      }
    }
  }
}

// The vote from the pair matches at every level leaves the lists, in order, and the counters of
// every candidate voted on as the plain loops do, on sets where many candidates are removed and
// on crowded ones where neighbours have several matches.
TEST(VoteRotations, PairMatchFormEqualsThePlainLoopsAtEveryLevel) {
  std::uint32_t state = 777;
  auto next = [&](int n) {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(n));
  };
  struct Shape {
    int spread, angleSpread;
  };
  const Shape shapes[] = {{400, 360}, {150, 60}, {40, 20}};
  int runs = 0, fromMatches = 0;
  for (int round = 0; round < 36; ++round) {
    const Shape& shape = shapes[round % 3];
    const int n1 = 3 + next(60), n2 = 3 + next(80);
    std::vector<std::array<int, 3>> p1, p2;
    for (int k = 0; k < n1; ++k)
      p1.push_back({next(shape.spread), next(shape.spread), -next(shape.angleSpread)});
    for (int k = 0; k < n2; ++k)
      p2.push_back(k < n1 && next(2) != 0
                       ? std::array<int, 3>{p1[static_cast<std::size_t>(k)][0] + next(5),
                                            p1[static_cast<std::size_t>(k)][1] + next(5),
                                            std::max(-359, p1[static_cast<std::size_t>(k)][2] - next(4))}
                       : std::array<int, 3>{next(shape.spread), next(shape.spread),
                                            -next(shape.angleSpread)});
    const MinutiaSet a = makeSet(p1), b = makeSet(p2);
    MatchSettings settings;
    settings.angleTolerance = round % 2 == 0 ? kSparseAngleTolerance : kDenseAngleTolerance;
    std::vector<PairEntry> entries1(static_cast<std::size_t>(n1 * n1)),
        entries2(static_cast<std::size_t>(n2 * n2));
    PairTable pairs1{entries1.data(), n1}, pairs2{entries2.data(), n2};
    buildPairTable(a, pairs1);
    buildPairTable(b, pairs2);
    const auto voted = [&](const MatchKernels* kernels, std::vector<std::int16_t>& links,
                           std::vector<std::int32_t>& counters, CandidateLists& lists) {
      links.assign(static_cast<std::size_t>(n1 * n2), kEndOfList);
      counters.assign(static_cast<std::size_t>(n1 * n2 * kRotationBins), -1);
      lists.link = links.data();
      buildCandidateLists(a, b, 120, 120, settings, lists);
      VoteTable votes{counters.data(), n2};
      if (kernels == nullptr) {
        voteRotations(pairs1, pairs2, lists, votes, settings);
        return VotingForm::plain;
      }
      MatchWorkspace workspace;
      PairMatches matches;
      RelationGroups groups;
      return kernels->voteRotations(a, b, pairs1, pairs2, lists, votes, settings, workspace,
                                    matches, groups);
    };
    std::vector<std::int16_t> plainLinks, links, initialLinks(static_cast<std::size_t>(n1 * n2));
    std::vector<std::int32_t> plainCounters, counters;
    CandidateLists plain, initial, fast;
    voted(nullptr, plainLinks, plainCounters, plain);
    initial.link = initialLinks.data();
    buildCandidateLists(a, b, 120, 120, settings, initial);
    for (KernelLevel level : kKernelLevels) {
      // The pair matches are compiled from the portable level on (not in a build of the plain
      // kernels alone).
      if (level == KernelLevel::plain || !kernelLevelSupported(level)) continue;
      const MatchKernels kernels = matchKernels(level);
      SCOPED_TRACE(::testing::Message() << "round " << round << " level " << static_cast<int>(level));
      // Crowded sets may have more matches than the store holds, and take another form.
      fromMatches += voted(&kernels, links, counters, fast) == VotingForm::pairMatches ? 1 : 0;
      ++runs;
      for (int i = 0; i < n1; ++i) {
        ASSERT_EQ(fast.members[static_cast<std::size_t>(i)].words,
                  plain.members[static_cast<std::size_t>(i)].words) << i;
        ASSERT_EQ(fast.first(i), plain.first(i)) << i;
        for (int j = plain.first(i); j != kEndOfList; j = plain.next(i, j))
          ASSERT_EQ(fast.next(i, j), plain.next(i, j)) << i << "," << j;
        for (int j = 0; j < n2; ++j) {
          if (!initial.contains(i, j)) continue;
          for (int bin = 0; bin < kRotationBins; ++bin) {
            const auto at = static_cast<std::size_t>((i * n2 + j) * kRotationBins + bin);
            ASSERT_EQ(counters[at], plainCounters[at]) << i << "," << j << " bin " << bin;
          }
        }
      }
    }
  }
  EXPECT_GE(3 * fromMatches, 2 * runs);
}

// A probe whose pair table is kept by the workspace, matched with sets smaller (the probe is
// set 2 and its grid is kept), larger (the probe is set 1) and of either angle tolerance, in an
// order that makes the kept grid be filed, set aside and taken up again, and every so often
// replaced by another probe whose table is written over the old one at the same address under a
// new name: every score must equal the plain loops' with a fresh workspace.
TEST(MatchMinutiaSets, KeptGridGivesTheScoresOfAFreshWorkspace) {
  std::uint32_t state = 777;
  auto next = [&](int n) {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(n));
  };
  auto drawSet = [&](int n, bool dense) {
    std::vector<std::array<int, 3>> p;
    for (int k = 0; k < n; ++k)
      p.push_back({next(400), next(400), dense ? -next(360) : -(k * 45 % 360)});
    return makeSet(p, 400, 400);
  };
  for (const bool denseProbe : {true, false}) {
    MinutiaSet probe = drawSet(45, denseProbe);
    std::vector<PairEntry> kept = pairTableOf(probe);
    const PairEntry* const address = kept.data();
    MatchWorkspace workspace;
    workspace.kept[0] = {address, 1};
    int scored = 0;
    for (int round = 0; round < 60; ++round) {
      if (round % 20 == 17) {  // after a round where the old probe was set 2
        probe = drawSet(45, denseProbe);
        const std::vector<PairEntry> table = pairTableOf(probe);
        std::copy(table.begin(), table.end(), kept.begin());
        ASSERT_EQ(kept.data(), address);
        workspace.kept[0].name = workspace.kept[0].name + 1;
      }
      const MinutiaSet other = drawSet(round % 5 == 4 ? 50 : 8 + next(30), next(4) != 0);
      const CoreResult fresh =
          matchMinutiaSets(probe, other, 400, 400, *std::make_unique<MatchWorkspace>(),
                           matchKernels(KernelLevel::plain));
      for (KernelLevel level : kKernelLevels) {
        const CoreResult reused = matchMinutiaSets(probe, other, 400, 400, workspace,
                                                   matchKernels(level), kept.data(), nullptr);
        ASSERT_EQ(reused.status, fresh.status) << round;
        ASSERT_EQ(reused.rawScore, fresh.rawScore) << round;
      }
      scored += fresh.rawScore > 0 ? 1 : 0;
    }
    EXPECT_GT(scored, 0);
  }
}

TEST(MatchMinutiaSets, ThreadsGiveTheSameScores) {
  std::vector<MinutiaSet> sets;
  for (int s = 0; s < 6; ++s) {
    std::vector<std::array<int, 3>> points;
    for (int k = 0; k < 35; ++k)
      points.push_back({(k * 97 + s * 13) % 400, (k * 61 + s * 7) % 380, -((k * 47 + s) % 360)});
    sets.push_back(makeSet(points));
  }
  std::vector<double> single;
  for (const auto& a : sets)
    for (const auto& b : sets) single.push_back(matchMinutiaSets(a, b, 500, 500).rawScore);
  std::vector<double> threaded(single.size());
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&, w] {
      MatchWorkspace workspace;
      for (std::size_t k = static_cast<std::size_t>(w); k < single.size(); k += 4)
        threaded[k] = matchMinutiaSets(sets[k / sets.size()], sets[k % sets.size()], 500, 500,
                                       workspace).rawScore;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(threaded, single);
}

}  // namespace
}  // namespace tavro::match
