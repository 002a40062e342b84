// The minutiae detection stages on small hand-made skeletons.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ridges/detection_stages.h"
#include "ridges/ridges.h"
#include "ridges/skeleton.h"
#include "templates/templates.h"

namespace tavro::ridges {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A canvas of w x h pixels on which lines are drawn pixel by pixel.
struct Canvas {
  Canvas(int width, int height) : w(width), h(height), pixels(static_cast<std::size_t>(w * h), 0) {}
  void set(int x, int y, std::uint8_t v = 1) { pixels[static_cast<std::size_t>(y * w + x)] = v; }
  [[nodiscard]] int at(int x, int y) const { return pixels[static_cast<std::size_t>(y * w + x)]; }
  void hline(int x0, int x1, int y) {
    for (int x = x0; x <= x1; ++x) set(x, y);
  }
  void vline(int x, int y0, int y1) {
    for (int y = y0; y <= y1; ++y) set(x, y);
  }
  ImageView<std::uint8_t> view() { return {pixels.data(), w, h}; }
  [[nodiscard]] Skeleton skeleton() { return {pixels.data(), w, h}; }
  int w, h;
  Bytes pixels;
};

// Room for a candidate list.
struct List {
  List() : list{x, y, code, 0, kCandidateCapacity} {}
  std::int16_t x[kMaxListed] = {}, y[kMaxListed] = {};
  std::uint8_t code[kMaxListed] = {};
  CandidateList list;
  void add(int px, int py, int c = 0) {
    x[list.count] = static_cast<std::int16_t>(px);
    y[list.count] = static_cast<std::int16_t>(py);
    code[list.count] = static_cast<std::uint8_t>(c);
    ++list.count;
  }
};

TEST(ThinRidges, Cases) {
  Canvas isolated(10, 10);
  isolated.set(5, 5);
  Canvas out(10, 10);
  ASSERT_EQ(thinRidges(isolated.view(), out.view()), Status::ok);
  EXPECT_EQ(out.pixels, Bytes(100, 0));

  Canvas bar(20, 10), barOut(20, 10);
  bar.hline(3, 16, 4);
  bar.hline(3, 16, 5);
  ASSERT_EQ(thinRidges(bar.view(), barOut.view()), Status::ok);
  int upper = 0, lower = 0;
  for (int x = 0; x < 20; ++x) {
    upper += barOut.at(x, 4);
    lower += barOut.at(x, 5);
  }
  EXPECT_EQ(upper, 0);  // the upper row goes in a first subiteration
  EXPECT_GT(lower, 8);
  for (int x = 0; x < 20; ++x)
    for (int y : {0, 1, 2, 3, 6, 7, 8, 9}) EXPECT_EQ(barOut.at(x, y), 0);

  for (auto [w, h] : {std::pair{10, 10}, std::pair{2, 10}, std::pair{10, 2}}) {
    Canvas full(w, h), skel(w, h);
    if (w < 3 || h < 3) std::fill(full.pixels.begin(), full.pixels.end(), 1);
    ASSERT_EQ(thinRidges(full.view(), skel.view()), Status::ok);
    EXPECT_EQ(skel.pixels, Bytes(static_cast<std::size_t>(w * h), 0)) << w << "x" << h;
  }
}

TEST(FindCandidates, TableAndTheThousandStop) {
  int entries = 0;
  for (int p = 0; p < 256; ++p) entries += isCandidatePattern(p) ? 1 : 0;
  EXPECT_EQ(entries, 58);
  EXPECT_FALSE(isCandidatePattern(129));
  EXPECT_TRUE(isCandidatePattern(156));
  EXPECT_TRUE(isCandidatePattern(170));
  EXPECT_TRUE(isCandidatePattern(190));
  EXPECT_FALSE(isCandidatePattern(0));

  // 600 two-pixel segments: 1200 endings, of which the first 1000 in raster order are listed.
  Canvas c(130, 130);
  for (int k = 0; k < 600; ++k) c.hline(2 + (k % 40) * 3, 3 + (k % 40) * 3, 2 + (k / 40) * 2);
  List l;
  findCandidates(c.view(), l.list);
  EXPECT_EQ(l.list.count, 1000);
  EXPECT_EQ(l.x[0], 2);
  EXPECT_EQ(l.y[0], 2);
  EXPECT_EQ(c.at(2, 2), kMarked);
  // 80 candidates a row of segments: the 1000th is the second end of segment 20 of row 12.
  EXPECT_EQ(l.x[999], 3 + 19 * 3);
  EXPECT_EQ(l.y[999], 2 + 12 * 2);
  // Pixels after the stop keep their values (the last segment of the last row).
  EXPECT_EQ(c.at(3 + 39 * 3, 2 + 14 * 2), 1);
}

TEST(RemoveSpurs, StubsSegmentsAndTips) {
  // A long ridge with a 3-pixel stub above it, an isolated 9-pixel segment, a 12-pixel spur and
  // a two-pixel tip.
  Canvas c(60, 40);
  c.hline(5, 50, 20);
  c.vline(20, 17, 19);          // stub above (20, 20)
  c.hline(5, 14, 5);            // isolated: an ending and 9 pixels beyond it
  c.vline(40, 8, 19);           // long spur above (40, 20)
  List l;
  findCandidates(c.view(), l.list);
  ASSERT_GE(l.list.count, 4);
  ASSERT_EQ(removeSpurs(9, l.list, c.view()), Status::ok);
  for (int y = 17; y <= 19; ++y) EXPECT_EQ(c.at(20, y), 0) << y;
  EXPECT_NE(c.at(20, 20), 0);  // the junction remains
  for (int x = 5; x <= 14; ++x) EXPECT_EQ(c.at(x, 5), 0) << x;
  for (int y = 8; y <= 19; ++y) EXPECT_NE(c.at(40, y), 0) << y;

  // A candidate with two adjacent set neighbours is not traced.
  Canvas tip(30, 30);
  tip.hline(5, 20, 10);
  tip.set(21, 9);  // with (20, 10): the end (21, 9) and (20, 10) both have two neighbours
  tip.set(21, 10);
  List t;
  findCandidates(tip.view(), t.list);
  const Bytes before = tip.pixels;
  if (t.list.count >= 4) {
    ASSERT_EQ(removeSpurs(9, t.list, tip.view()), Status::ok);
  }
  EXPECT_EQ(tip.at(21, 9) != 0, before[9 * 30 + 21] != 0);
}

TEST(RemoveSpurs, InputChecks) {
  Canvas c(20, 20);
  List l;
  l.add(5, 5);
  l.add(6, 6);
  l.add(7, 7);
  EXPECT_EQ(removeSpurs(9, l.list, c.view()), Status::spurCountOutOfRange);
  l.add(19, 5);  // x = W - 1
  EXPECT_EQ(removeSpurs(9, l.list, c.view()), Status::spurCoordinateOutOfRange);
}

TEST(RemoveBorderBlockCandidates, OutermostBlocksOfEachRowAndColumn) {
  // 6 x 5 blocks; row 2 has a single foreground block at column 3.
  Bytes map(30, 255);
  for (int c = 1; c <= 4; ++c) map[static_cast<std::size_t>(1 * 6 + c)] = 5;
  map[2 * 6 + 3] = 5;
  List l;
  l.add(8 * 3 + 2, 8 * 2 + 2);   // in the single block: removed once
  l.add(8 * 2 + 4, 8 * 1 + 4);   // row 1, column 2: interior of its row but first of column 2
  l.add(8 * 3 + 1, 8 * 3 + 1);   // a background block: untouched
  l.add(8 * 3 + 5, 8 * 3 + 5);
  removeBorderBlockCandidates(ImageView<const std::uint8_t>(map.data(), 6, 5), 8, l.list);
  ASSERT_EQ(l.list.count, 2);
  EXPECT_EQ(l.x[0], 8 * 3 + 1);
  EXPECT_EQ(l.x[1], 8 * 3 + 5);
}

TEST(DirectionEstimator, LinesForksAndCounts) {
  struct Case {
    const char* name;
    int dx, dy;  // per step of the line from the minutia at (30, 30)
    double degrees;
  };
  const Case cases[] = {{"right", 1, 0, 0.0}, {"up", 0, -1, 90.0}, {"left", -1, 0, 180.00022}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Canvas c(61, 61);
    for (int s = 0; s <= 20; ++s) c.set(30 + k.dx * s, 30 + k.dy * s);
    EXPECT_NEAR(ridges::estimateMinutiaDirection(c.pixels.data(), 61, 61, 30, 30, 1), k.degrees, 1e-4);
  }
  EXPECT_EQ(ridges::estimateMinutiaDirection(Bytes(61 * 61, 1).data(), 61, 61, 30, 30, 2), 0.0);
  EXPECT_DOUBLE_EQ(ridges::forkDirection(10, 40, 200), 25.0);
  EXPECT_DOUBLE_EQ(ridges::forkDirection(170, -170, 60), -180.0);
  EXPECT_DOUBLE_EQ(ridges::forkDirection(-20, 20, 150), 0.0);

  // A line that reaches row 0 stops at the pixel before it.
  Canvas top(20, 20);
  top.vline(10, 0, 6);
  const ridges::TraceEnd end = ridges::traceRidge(top.pixels.data(), 20, 20, 10, 5, 2);
  EXPECT_EQ(end.x, 10);
  EXPECT_EQ(end.y, 1);
}

TEST(RepairMinutiae, JoinsFacingEndingsOnly) {
  // Two ridges on one row with a 6-pixel gap, running away from each other.
  auto scene = [](bool blocker) {
    Canvas c(70, 40);
    c.hline(5, 30, 20);
    c.hline(37, 62, 20);
    if (blocker) c.vline(33, 12, 28);  // another ridge across the gap
    return c;
  };
  for (bool blocker : {false, true}) {
    SCOPED_TRACE(blocker ? "across another ridge" : "free gap");
    Canvas c = scene(blocker);
    List l;
    l.add(30, 20);
    l.add(37, 20);
    repairMinutiae(c.view(), l.list);
    if (blocker) {
      EXPECT_EQ(c.at(32, 20), 0);
    } else {
      for (int x = 30; x <= 37; ++x) EXPECT_EQ(c.at(x, 20), 1) << x;
      EXPECT_EQ(l.list.count, 0);
    }
    for (std::uint8_t v : c.pixels) EXPECT_LE(v, 1);
  }
  // Endings whose ridges run the same way are never joined.
  Canvas same(70, 40);
  same.hline(5, 30, 20);
  same.hline(37, 62, 21);
  same.set(37, 21, 0);
  same.vline(37, 21, 30);  // the second ridge leaves (37, 21) downwards, then runs right...
  List l;
  l.add(30, 20);
  repairMinutiae(same.view(), l.list);
  EXPECT_EQ(same.at(33, 20), 0);
}

TEST(RepairMinutiae, OpensASmallLoop) {
  // A ridge with a small loop: two bifurcations joined by two short paths.
  Canvas c(60, 40);
  c.hline(5, 20, 20);
  c.hline(28, 50, 20);
  for (int x = 21; x <= 27; ++x) {
    c.set(x, 17);
    c.set(x, 23);
  }
  c.set(21, 19);
  c.set(21, 18);
  c.set(21, 21);
  c.set(21, 22);
  c.set(27, 19);
  c.set(27, 18);
  c.set(27, 21);
  c.set(27, 22);
  List l;
  findCandidates(c.view(), l.list);
  repairMinutiae(c.view(), l.list);
  for (int i = 0; i < l.list.count; ++i) {
    EXPECT_FALSE(l.x[i] >= 19 && l.x[i] <= 29 && l.y[i] >= 16 && l.y[i] <= 24)
        << "a bifurcation of the loop survived at " << l.x[i] << "," << l.y[i];
  }
  for (std::uint8_t v : c.pixels) EXPECT_LE(v, 1);
}

TEST(BranchCode, Sectors) {
  struct Case {
    int dx, dy, code;
  };
  const Case cases[] = {{9, 0, 0},  {0, 9, 4},   {-9, 0, 8},  {0, -9, 11}, {9, 9, 2},
                        {-9, 9, 5}, {-9, -9, 10}, {9, -9, 13}, {9, 3, 0},   {9, 4, 1},
                        {9, -2, 15}, {2, 9, 3},   {9, 24, 3}};
  for (const Case& c : cases) EXPECT_EQ(branchCode(c.dx, c.dy), c.code) << c.dx << "," << c.dy;
}

// A list of n endings spread over a 100 x 100 image, all inside the limits.
List spread(int n) {
  List l;
  for (int i = 0; i < n; ++i) l.add(10 + (i * 7) % 80, 10 + (i * 13) % 80, i % 16);
  return l;
}

TEST(ClassifyMinutiae, StraightEndingsEdgeAndChecks) {
  // Four endings whose ridges run straight right, down, left and up for more than 9 pixels.
  Canvas c(80, 80);
  c.hline(20, 40, 10);   // ending at (20, 10) running right
  c.vline(60, 20, 40);   // ending at (60, 20) running down
  c.hline(10, 30, 60);   // ending at (30, 60) running left
  c.vline(50, 40, 70);   // ending at (50, 70) running up
  c.hline(1, 20, 75);    // ending at (4, 75): dropped by the edge rule
  List l;
  l.add(20, 10);
  l.add(60, 20);
  l.add(30, 60);
  l.add(50, 70);
  l.add(4, 75);
  ASSERT_EQ(classifyMinutiae(9, l.list, c.view()), Status::ok);
  ASSERT_EQ(l.list.count, 4);
  EXPECT_EQ(l.code[0], 0);
  EXPECT_EQ(l.code[1], 4);
  EXPECT_EQ(l.code[2], 8);
  EXPECT_EQ(l.code[3], 11);

  List few = spread(3);
  Canvas blank(100, 100);
  EXPECT_EQ(classifyMinutiae(9, few.list, blank.view()), Status::classifyCountOnEntry);
  List all = spread(6);
  EXPECT_EQ(classifyMinutiae(9, all.list, blank.view()), Status::classifyCountLeft);  // none survive
}

TEST(ClassifyMinutiae, EndingIntoABifurcationIsFalse) {
  // An ending whose ridge reaches a bifurcation after 5 pixels: both go.
  Canvas c(80, 80);
  c.hline(20, 25, 40);   // the short ridge from the ending (20, 40) to the junction (25, 40)
  c.vline(26, 20, 60);   // the ridge it joins
  c.hline(26, 60, 10);   // more ridges so that four minutiae stay
  List l;
  l.add(20, 40);
  l.add(26, 40);  // within one pixel of where the trace stops
  l.add(26, 60);
  l.add(60, 10);
  l.add(26, 20);
  l.add(10, 70);
  c.hline(10, 30, 70);
  const Status r = classifyMinutiae(9, l.list, c.view());
  for (int i = 0; i < l.list.count; ++i) {
    EXPECT_FALSE(l.x[i] == 20 && l.y[i] == 40);
    EXPECT_FALSE(l.x[i] == 26 && l.y[i] == 40);
  }
  EXPECT_TRUE(r == Status::ok || r == Status::classifyCountLeft);
}

TEST(RemoveFacingEndings, PlainDifference) {
  struct Case {
    int a, b;
    bool removed;
  };
  for (const Case& k : {Case{3, 11, true}, Case{1, 15, false}, Case{4, 12, true}, Case{0, 6, false}}) {
    SCOPED_TRACE(::testing::Message() << k.a << " " << k.b);
    List l = spread(6);
    l.x[0] = 50;
    l.y[0] = 50;
    l.code[0] = static_cast<std::uint8_t>(k.a);
    l.x[1] = 55;
    l.y[1] = 50;
    l.code[1] = static_cast<std::uint8_t>(k.b);
    ASSERT_EQ(removeFacingEndings(l.list, 100, 100), Status::ok);
    EXPECT_EQ(l.list.count, k.removed ? 4 : 6);
  }
  List bif = spread(6);
  bif.x[0] = 50;
  bif.y[0] = 50;
  bif.code[0] = 23;  // a bifurcation code never takes part
  bif.x[1] = 55;
  bif.y[1] = 50;
  bif.code[1] = 11;
  ASSERT_EQ(removeFacingEndings(bif.list, 100, 100), Status::ok);
  EXPECT_EQ(bif.list.count, 6);
}

TEST(FinalSelection, StrengthsAndLimits) {
  // 13 x 13 blocks of 8 pixels; minutia i sits in block (i % 12 + 1, i / 12 + 1).
  const int w = 104, h = 104, nbx = 13;
  std::vector<float> strength(169, 0.5f);
  Bytes singular(169, 0);
  auto blockOf = [&](int bx, int by) { return static_cast<std::size_t>(by * nbx + bx); };
  strength[blockOf(1, 1)] = 0.1f;
  strength[blockOf(2, 1)] = 0.2f;
  strength[blockOf(3, 1)] = 0.15f;
  strength[blockOf(4, 1)] = 0.05f;
  singular[blockOf(4, 1)] = 255;
  strength[blockOf(5, 1)] = 0.0f;
  singular[blockOf(5, 1)] = 255;
  List l;
  for (int bx = 1; bx <= 6; ++bx) l.add(bx * 8 + 3, 8 + 3, bx);
  removeWeakBlockMinutiae(ImageView<const float>(strength.data(), 13, 13),
                          ImageView<const std::uint8_t>(singular.data(), 13, 13), l.list, w, 8);
  ASSERT_EQ(l.list.count, 5);  // 0.1 goes; 0.2, the float 0.15, the singular 0.05 and 0.0 stay
  keepStrongest(l.list, ImageView<const float>(strength.data(), 13, 13), w, 8, 80);
  ASSERT_EQ(l.list.count, 4);  // strength 0.0 is never kept
  EXPECT_EQ(l.code[2], 4);

  // 100 minutiae: the 80 of the strongest blocks, in list order; equal strengths by order.
  List many;
  std::vector<float> graded(169, 0.0f);
  for (int i = 0; i < 100; ++i) {
    const int bx = 1 + i % 11, by = 1 + i / 11;
    many.add(bx * 8 + 2, by * 8 + 2, i % 16);
    graded[blockOf(bx, by)] = 0.2f + 0.005f * static_cast<float>(i % 50);
  }
  keepStrongest(many.list, ImageView<const float>(graded.data(), 13, 13), w, 8, 80);
  EXPECT_EQ(many.list.count, 80);
  for (int i = 1; i < many.list.count; ++i)
    EXPECT_TRUE(many.y[i] > many.y[i - 1] || (many.y[i] == many.y[i - 1] && many.x[i] > many.x[i - 1]));
  EXPECT_EQ(limitByDistance(many.list, 80, w, h), Status::ok);

  List three = spread(3);
  EXPECT_EQ(limitByDistance(three.list, 80, 100, 100), Status::limitCountOnEntry);
  List beyond = spread(90);
  ASSERT_EQ(limitByDistance(beyond.list, 80, 100, 100), Status::ok);
  EXPECT_EQ(beyond.list.count, 80);
  List badCode = spread(6);
  badCode.code[2] = 17;
  EXPECT_EQ(limitByDistance(badCode.list, 80, 100, 100), Status::limitCodeRemovedOnEntry);
  badCode.code[2] = 40;
  EXPECT_EQ(limitByDistance(badCode.list, 80, 100, 100), Status::limitCodeTooHighOnEntry);
}

TEST(MinutiaeDetection, FailureLeavesTheCountUnwritten) {
  Canvas ridges(64, 64), skeleton(64, 64);
  ridges.set(30, 30);
  Bytes map(64, 5);
  std::vector<float> strength(64, 0.5f);
  Bytes singular(64, 0);
  std::int16_t xs[1000], ys[1000];
  std::uint8_t codes[1000];
  std::int16_t count = -7;
  EXPECT_EQ(minutiaeDetection(ridges.view(), skeleton.view(), ImageView<const std::uint8_t>(map.data(), 8, 8),
                              count, xs, ys, codes, ImageView<const float>(strength.data(), 8, 8),
                              ImageView<const std::uint8_t>(singular.data(), 8, 8)),
            Status::spurCountOutOfRange);
  EXPECT_EQ(count, -7);
}

}  // namespace
}  // namespace tavro::ridges
