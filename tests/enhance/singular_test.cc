// Singular points, singular regions and orientation smoothing on small maps.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "enhance/constants.h"
#include "enhance/enhance.h"
#include "enhance/singular_points.h"

namespace tavro::enhance {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Checks the search for singular points, the marking of singular regions and the smoothing of
// orientation codes on hand-made maps a few blocks wide. The steps are tested apart: ring classes,
// grouping of class blocks into candidates, verification of candidates, then flags, regions and
// smoothing. Maps are byte vectors wrapped in views, so the functions work in place on the vector
// the test inspects afterwards. Block maps use 255 for background, and point coordinates are
// pixels, 8 to a block.
ImageView<std::uint8_t> view(Bytes& b, int w, int h) { return {b.data(), w, h}; }

// A 3 x 3 direction map whose ring, from SW through W, NW, N, NE, E, SE to S, holds `ring`.
Bytes ringMap(const int (&ring)[8], int centre = 0) {
  Bytes m(9);
  // Pairs are x, y. The order runs clockwise from the bottom left corner, so consecutive ring
  // entries are neighbouring blocks.
  const int pos[8][2] = {{0, 2}, {0, 1}, {0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {1, 2}};
  for (int k = 0; k < 8; ++k) m[static_cast<std::size_t>(pos[k][1] * 3 + pos[k][0])] = static_cast<std::uint8_t>(ring[k]);
  m[4] = static_cast<std::uint8_t>(centre);
  return m;
}

TEST(PoincareClass, Rings) {
  struct Case {
    const char* name;
    int ring[8];
    std::uint8_t expected;
  };
  // With the angles the Direction8Code test in stages_test.cc gives these codes, the first ring
  // reads 0, 157.5, 135 and so on down to 22.5 degrees, half a turn in steps of -22.5. The second
  // climbs by the same step. The last one jumps between 0 and 90 degrees, which has no clear sense
  // of turning.
  const Case cases[] = {{"turning one way: core", {0, 6, 3, 7, 2, 4, 1, 5}, kClassCore},
                        {"turning the other way: delta", {5, 1, 4, 2, 7, 3, 6, 0}, kClassDelta},
                        {"equal codes: regular", {3, 3, 3, 3, 3, 3, 3, 3}, kClassRegular},
                        {"alternating 0 and 2", {0, 2, 0, 2, 0, 2, 0, 2}, kClassOther}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes m = ringMap(c.ring);
    EXPECT_EQ(poincareClass(view(m, 3, 3), 1, 1), c.expected);
  }
  Bytes background = ringMap(cases[0].ring);
  // One background block, here the top right corner, is enough to take the class from a ring that
  // was a core.
  background[2] = 255;
  EXPECT_EQ(poincareClass(view(background, 3, 3), 1, 1), kClassNone);
}

TEST(FindCandidates, GroupsAndExclusion) {
  // A class map of 8 x 7 blocks: a 3 x 2 patch of core class yields one candidate (the second
  // group's blocks hold the first candidate); a single block yields none.
  Bytes classes(56, kClassRegular);
  for (int y = 2; y <= 3; ++y)
    for (int x = 2; x <= 4; ++x) classes[static_cast<std::size_t>(y * 8 + x)] = kClassCore;
  classes[5 * 8 + 6] = kClassCore;
  // One entry per block, so the list cannot run out whatever the grouping does.
  std::vector<Candidate> found(56);
  ASSERT_EQ(findCandidates(view(classes, 8, 7), kClassCore, found.data()), 1);
  // Column 3 is the middle of columns 2 to 4; of rows 2 and 3 the lower one is reported. Block (3,
  // 3) becomes pixel (24, 24).
  EXPECT_EQ(found[0].x, 8 * 3);
  EXPECT_EQ(found[0].y, 8 * 3);
  EXPECT_EQ(findCandidates(view(classes, 8, 7), kClassDelta, found.data()), 0);
}

TEST(KeepVerified, SupportAndLargeRegions) {
  struct Case {
    const char* name;
    std::vector<int> sizes;
    bool passes;
  };
  // The supports add up to 298, 290 and 300, and the last candidate alone is kept.
  const Case cases[] = {{"250, 30, 18: two large", {250, 30, 18}, false},
                        {"100, 100, 90: support 290", {100, 100, 90}, false},
                        {"100, 100, 100", {100, 100, 100}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Indexed by region label, so it spans the whole range of a byte.
    std::vector<int> sizes(256, 0);
    Candidate cand;
    cand.x = 40;
    cand.y = 48;
    for (std::size_t k = 0; k < c.sizes.size(); ++k) {
      sizes[k] = c.sizes[k];
      cand.labels[k] = static_cast<std::uint8_t>(k);
      cand.support += c.sizes[k];
    }
    cand.labelCount = static_cast<int>(c.sizes.size());
    std::uint16_t xs[2], ys[2];
    EXPECT_EQ(keepVerified(&cand, 1, sizes.data(), xs, ys), c.passes ? 1 : 0);
  }
}

// The candidate with the highest support, 500, fails for want of large regions. The next one, with
// 300 from three regions of 100, must still be tried, and it is neither first in rank nor kept
// because of its place in the list.
TEST(KeepVerified, SecondRankedSurvivesAlone) {
  std::vector<int> sizes(256, 0);
  sizes[0] = 500;  // one huge region: support without three large regions
  sizes[1] = sizes[2] = sizes[3] = 100;
  Candidate strong, weaker;
  strong.x = 16;
  strong.y = 24;
  strong.labelCount = 1;
  strong.labels[0] = 0;
  strong.support = 500;
  weaker.x = 80;
  weaker.y = 88;
  weaker.labelCount = 3;
  for (int k = 0; k < 3; ++k) weaker.labels[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k + 1);
  weaker.support = 300;
  Candidate list[3] = {weaker, strong, weaker};
  // A near copy with support 299 at the same position; the expected count of 1 shows that it is
  // not reported as a second point.
  list[2].support = 299;
  std::uint16_t xs[2] = {}, ys[2] = {};
  ASSERT_EQ(keepVerified(list, 3, sizes.data(), xs, ys), 1);
  EXPECT_EQ(xs[0], 80);
  EXPECT_EQ(ys[0], 88);
}

TEST(DetectSingularPoints, TooManyRegions) {
  // Four codes laid out so that no block touches another of its code: 38 x 38 one-block regions.
  Bytes d(40 * 40, 255);
  // The parity of x and y picks codes 0 to 3, so equal codes are two blocks apart. That makes 38 *
  // 38 = 1444 regions, more than a byte label can number.
  for (int y = 1; y < 39; ++y)
    for (int x = 1; x < 39; ++x) d[static_cast<std::size_t>(y * 40 + x)] = static_cast<std::uint8_t>(x % 2 + 2 * (y % 2));
  SingularPoints p;
  // A stale count, to show that the function clears its result even when it returns an error.
  p.coreCount = 9;
  EXPECT_EQ(detectSingularPoints(view(d, 40, 40), 8, p), Status::tooManyDirectionRegions);
  EXPECT_EQ(p.coreCount, 0);
  EXPECT_EQ(p.deltaCount, 0);
}

TEST(FlagDiscontinuities, CodeJumpsAndTurningRings) {
  const int B = 255;
  struct Case {
    const char* name;
    int cells[9];  // 3 x 3 around the centre of a 5 x 5 map of background
    bool flagged;
  };
  // Codes run round a circle of 32, so 0 and 25 differ by 7 while 0 and 8 differ by 8, the
  // smallest jump flagged here. The turning ring reads 0, 4, 8 up to 28 clockwise from the top
  // left, eight steps of 4 that make a full circle. The opposite sense is not flagged. One
  // background neighbour is tolerated, two are not.
  const Case cases[] = {
      {"0 beside 8", {B, B, B, B, 0, 8, B, B, B}, true},
      {"0 beside 25: difference 7", {B, B, B, B, 0, 25, B, B, B}, false},
      {"neighbours within 7", {1, 2, 3, 30, 0, 7, B, B, B}, false},
      {"ring turning 8 times", {0, 4, 8, 28, B, 12, 24, 20, 16}, true},
      {"ring turning back", {0, 28, 24, 4, B, 20, 8, 12, 16}, false},
      {"ring with one background", {0, 4, 8, 28, B, 12, B, 20, 16}, true},
      {"six foreground neighbours", {0, 4, 8, B, B, 12, B, 20, 16}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Flags start at 7, a value the function does not produce, so an unwritten block shows up.
    Bytes codes(25, 255), flags(25, 7);
    for (int k = 0; k < 9; ++k) codes[static_cast<std::size_t>((1 + k / 3) * 5 + 1 + k % 3)] = static_cast<std::uint8_t>(c.cells[k]);
    flagDiscontinuities(view(flags, 5, 5), view(codes, 5, 5));
    EXPECT_EQ(flags[12], c.flagged ? 255 : 0);
    // These are the 16 frame blocks. The other inner blocks are left out because their flags
    // depend on the case.
    for (int k : {0, 1, 2, 3, 4, 5, 9, 10, 14, 15, 19, 20, 21, 22, 23, 24}) EXPECT_EQ(flags[static_cast<std::size_t>(k)], 0) << k;
  }
}

TEST(MarkSingularRegions, KeepsRegionsWithAPoint) {
  // Two flagged regions in a 10 x 6 map; a core in the left one, a delta outside both.
  Bytes flags(60, 0);
  for (int y : {2, 3})
    for (int x : {2, 3}) flags[static_cast<std::size_t>(y * 10 + x)] = 255;
  for (int y : {2, 3}) flags[static_cast<std::size_t>(y * 10 + 7)] = 255;
  SingularPoints p;
  // Pixels 16 and 24 are blocks 2 and 3, both in the left region: a second point there must not
  // undo the first. The delta at (40, 8) is block (5, 1), which is unflagged, so it neither keeps
  // nor creates a region.
  p.coreCount = 2;
  p.coreX[0] = 16;
  p.coreY[0] = 16;
  p.coreX[1] = 24;  // the same region again
  p.coreY[1] = 24;
  p.deltaCount = 1;
  p.deltaX[0] = 40;
  p.deltaY[0] = 8;
  Bytes map = flags;
  ASSERT_EQ(markSingularRegions(view(map, 10, 6), p, 8), Status::ok);
  for (int k = 0; k < 60; ++k) {
    const int x = k % 10;
    EXPECT_EQ(map[static_cast<std::size_t>(k)], flags[static_cast<std::size_t>(k)] != 0 && x < 5 ? 255 : 0) << k;
  }
  SingularPoints none;
  map = flags;
  ASSERT_EQ(markSingularRegions(view(map, 10, 6), none, 8), Status::ok);
  EXPECT_EQ(map, Bytes(60, 0));
}

// The smoothed code of the centre of a map where every foreground block holds `codes`.
int smoothedCentre(const std::vector<int>& neighbourhood, int side, bool singular) {
  // A one-block background frame surrounds the square. The side must be odd for the centre of the
  // map to be the centre of the square.
  const int w = side + 2;
  Bytes map(static_cast<std::size_t>(w * w), 255), second(map.size(), 0), sr(map.size(), 0);
  for (int k = 0; k < side * side; ++k)
    map[static_cast<std::size_t>((1 + k / side) * w + 1 + k % side)] = static_cast<std::uint8_t>(neighbourhood[static_cast<std::size_t>(k)]);
  const int centre = (w / 2) * w + w / 2;
  sr[static_cast<std::size_t>(centre)] = singular ? 255 : 0;
  EXPECT_EQ(smoothOrientation(view(map, w, w), view(second, w, w),
                              ImageView<const std::uint8_t>(sr.data(), w, w)),
            Status::ok);
  // The second map is more than scratch: after the call both hold the smoothed codes.
  EXPECT_EQ(map, second);
  return map[static_cast<std::size_t>(centre)];
}

TEST(SmoothOrientation, EqualCodesAndTheSingularNeighbourhood) {
  for (int k = 0; k < 32; ++k) EXPECT_EQ(smoothedCentre(std::vector<int>(25, k), 5, false), k) << k;
  // Five blocks of 1 among nine average about 3.1 degrees, above the 2.8125 where code 1 begins;
  // four average about 2.5 and give 0.
  EXPECT_EQ(smoothedCentre({1, 1, 1, 1, 1, 0, 0, 0, 0}, 3, true), 1);
  EXPECT_EQ(smoothedCentre({1, 1, 1, 1, 0, 0, 0, 0, 0}, 3, true), 0);
  // Codes 8 and 24 are 45 and 135 degrees, opposite once doubled. Four of each cancel, and the
  // single 16 in the centre decides.
  EXPECT_EQ(smoothedCentre({8, 24, 8, 24, 16, 24, 8, 24, 8}, 3, true), 16);
}

TEST(SmoothOrientation, ReadsInputCodesAndKeepsBackground) {
  // Row 1 / column 1: the 5 x 5 window loses its outer row and column; frame blocks drop out.
  Bytes map(49, 255), second(49, 0), sr(49, 0);
  for (int y = 1; y <= 5; ++y)
    for (int x = 1; x <= 5; ++x) map[static_cast<std::size_t>(y * 7 + x)] = static_cast<std::uint8_t>(x + y < 6 ? 4 : 20);
  map[3 * 7 + 3] = 255;
  const Bytes before = map;
  ASSERT_EQ(smoothOrientation(view(map, 7, 7), view(second, 7, 7),
                              ImageView<const std::uint8_t>(sr.data(), 7, 7)),
            Status::ok);
  EXPECT_EQ(map[3 * 7 + 3], 255);
  for (int k = 0; k < 7; ++k) EXPECT_EQ(map[static_cast<std::size_t>(k)], 255);
  // Block (1, 1) averages (1..2, 1..2) of the input: codes 4, 4, 4 and 20.
  const double c = 3 * std::cos(2 * 4 * 0.09817476875) + std::cos(2 * 20 * 0.09817476875);
  const double s = 3 * std::sin(2 * 4 * 0.09817476875) + std::sin(2 * 20 * 0.09817476875);
  // The factor turns radians into degrees and halves the doubled angle. The result lies between
  // -90 and 90, and the next line lifts negative values into the range the quantiser accepts.
  double a = std::atan2(s, c) * 28.647915;
  if (a < 0) a += 180;
  EXPECT_EQ(map[1 * 7 + 1], quantiseAngle32(a));
  EXPECT_EQ(before[3 * 7 + 3], map[3 * 7 + 3]);
}

}  // namespace
}  // namespace tavro::enhance
