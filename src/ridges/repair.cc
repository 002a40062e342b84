// Minutia repair: joined endings, opened loops and removed bridges.
#include <cmath>
#include <cstdlib>

#include "ridges/ridges.h"
#include "ridges/skeleton.h"
#include "ridges/detection_stages.h"

namespace tavro::ridges {
namespace {

// Positions examined per walk, counting the start pixel, so a walk takes at most 18 steps that
// still matter.
constexpr int kWalkPositions = 19;
constexpr int kJoinWindowFrom = -14, kJoinWindowTo = 13;
constexpr int kMaxPartners = 4;
// Degrees. 300 is 360 - 60, so a raw difference of two angles can be tested without first folding
// it across 0/360.
constexpr double kMinFacing = 60, kMaxFacing = 300, kMaxContinuation = 60;
// Stands in for the slope when x1 == x2. Its size only has to exceed 1 to select the steep form,
// which then takes x1 directly and does not divide by it.
constexpr double kVerticalSlope = 100000.0;
constexpr double kMaxBranchAngle = 40;
constexpr double kStraightThrough = 20;
constexpr int kBranches = 3;

// The walker of the repair stages: stands on a pixel, knows its last move.
struct Walker {
  int x, y, m;
};

// The marked neighbour of the walker, if any, other than the one straight back.
bool markedNeighbour(const Skeleton& s, const Walker& w, int& fx, int& fy) {
  for (const Neighbour& d : kNeighbours) {
    // Without this skip a walk leaving a marked minutia would find that same minutia again at its
    // first position.
    if (d.code == reverseCode(w.m)) continue;
    if (s.at(w.x + d.dx, w.y + d.dy) == kMarked) {
      fx = w.x + d.dx;
      fy = w.y + d.dy;
      return true;
    }
  }
  return false;
}

// One step: the first non-zero neighbour the walk rule allows; none, and the walker stays.
void step(const Skeleton& s, Walker& w) {
  for (const Neighbour& d : kNeighbours) {
    if (s.at(w.x + d.dx, w.y + d.dy) == 0 || !moveAllowed(w.m, d.code)) continue;
    w.x += d.dx;
    w.y += d.dy;
    w.m = d.code;
    return;
  }
}

// Row 0 and column 0 already count as outside, so the neighbours to the left and above never get a
// negative coordinate.
bool outsideWalk(const Skeleton& s, const Walker& w) {
  return w.x <= 0 || w.y <= 0 || w.x >= s.w || w.y >= s.h;
}


// One arm of a bifurcation: its first pixel beside the centre, the move onto that pixel, and where
// following it led. The end is the marked pixel found in openLoop, but the end reported by
// traceRidge in analyseBranches.
struct Branch {
  int startX, startY, m;
  // 1 if the arm leads to a marked pixel, else 0; kept as an int so that arms can be counted by
  // adding.
  int reach;
  int endX, endY;
  double angle;
};

}  // namespace

// Follows a ridge from its first pixel, entered by firstMove, to the nearest marked pixel. The
// found position is written only on success. A walker stuck at a dead end stays put until the
// positions run out, which gives false.
bool traceToMarked(const Skeleton& s, int startX, int startY, int firstMove, int& foundX, int& foundY) {
  Walker w{startX, startY, firstMove};
  for (int position = 0; position < kWalkPositions; ++position) {
    if (outsideWalk(s, w)) return false;
    if (s.at(w.x, w.y) == kMarked) {
      foundX = w.x;
      foundY = w.y;
      return true;
    }
    if (markedNeighbour(s, w, foundX, foundY)) return true;
    step(s, w);
  }
  return false;
}

// Repeats the walk of traceToMarked, clearing pixels behind it. It stops at the target or beside
// any marked pixel, whichever comes first; a marked neighbour itself is kept.
void eraseTrace(const Skeleton& s, int startX, int startY, int targetX, int targetY, int firstMove) {
  Walker w{startX, startY, firstMove};
  for (int position = 0; position < kWalkPositions; ++position) {
    if (outsideWalk(s, w)) return;
    int fx = 0, fy = 0;
    if ((w.x == targetX && w.y == targetY) || markedNeighbour(s, w, fx, fy)) {
      s.set(w.x, w.y, 0);
      return;
    }
    if (position == kWalkPositions - 1) return;  // the last pixel is left
    const Walker before = w;
    step(s, w);
    // Cleared only once the walker has left it, so the last pixel of a dead end survives.
    if (w.x != before.x || w.y != before.y) s.set(before.x, before.y, 0);
  }
}

// A pixel whose only two neighbours are one vertical and one horizontal: those two touch
// diagonally, so the ridge stays connected without it.
bool isRedundantCorner(const Skeleton& s, int x, int y) {
  if (s.setNeighbours(x, y) != 2) return false;
  const bool n = s.at(x, y - 1) != 0, south = s.at(x, y + 1) != 0;
  const bool e = s.at(x + 1, y) != 0, w = s.at(x - 1, y) != 0;
  return (n && (e || w)) || (south && (e || w));
}

// Draws a straight ridge, or nothing if it would meet an existing one. Success overwrites both end
// points with kRidge, so they lose their marks and repairMinutiae later drops them from the list.
void drawSegment(const Skeleton& s, int x1, int y1, int x2, int y2) {
  const double slope = x1 == x2 ? (y2 - y1 >= 0 ? kVerticalSlope : -kVerticalSlope)
                                : static_cast<double>(y2 - y1) / (x2 - x1);
  const bool shallow = std::abs(slope) <= 1.0;
  auto linePixel = [&](int t, int& px, int& py) {
    if (shallow) {
      px = t;
      // Stepping along the longer axis leaves no gaps. From (2, 3) to (6, 5) the slope is 0.5 and
      // y runs 3, 3, 4, 4, 5, fractions being cut off.
      py = static_cast<int>(y1 + slope * (t - x1));
    } else {
      py = t;
      px = x1 == x2 ? x1 : static_cast<int>(x1 + (t - y1) / slope);
    }
  };
  const int from = shallow ? std::min(x1, x2) : std::min(y1, y2);
  const int to = shallow ? std::max(x1, x2) : std::max(y1, y2);
  // The whole line is tested before anything is drawn, so a refused segment leaves no partial
  // ridge. Marked pixels, such as the end points, do not block it.
  for (int t = from; t <= to; ++t) {
    int px, py;
    linePixel(t, px, py);
    if (s.at(px, py) == kRidge) {
      s.set(x1, y1, kMarked);
      s.set(x2, y2, kMarked);
      return;
    }
  }
  for (int t = from; t <= to; ++t) {
    int px, py;
    linePixel(t, px, py);
    s.set(px, py, kRidge);
  }
}

// Looks for another ending that continues this one and draws a segment to the best. Candidates are
// taken column by column and the search ends at the fourth that qualifies, so a better one later
// in the window is not seen.
void joinEndings(const Skeleton& s, int x, int y) {
  const double aE = estimateMinutiaDirection(s.p, s.w, s.h, x, y, 1);
  const std::ptrdiff_t pixels = static_cast<std::ptrdiff_t>(s.w) * s.h;
  int partners = 0, bestX = 0, bestY = 0;
  double bestCost = 1e9;
  for (int dx = kJoinWindowFrom; dx <= kJoinWindowTo && partners < kMaxPartners; ++dx) {
    if (x + dx >= s.w) break;
    for (int dy = kJoinWindowFrom; dy <= kJoinWindowTo && partners < kMaxPartners; ++dy) {
      if (y + dy >= s.h) break;
      // Addressed by linear index: a negative x wraps to the previous row.
      const std::ptrdiff_t index = static_cast<std::ptrdiff_t>(y + dy) * s.w + x + dx;
      // With s.w = 100, x + dx = -2 and y + dy = 20 the index is 1998, which is position (98, 19).
      if (index < 0 || index >= pixels || (dx == 0 && dy == 0)) continue;
      // Inside the row the position is (x + dx, y + dy) itself; only a negative x wraps.
      const int px = x + dx >= 0 ? x + dx : static_cast<int>(index % s.w);
      const int py = x + dx >= 0 ? y + dy : static_cast<int>(index / s.w);
      if (s.at(px, py) != kMarked || s.setNeighbours(px, py) != 1) continue;
      // P's set neighbour, and the walk from it back along P's ridge.
      int nx = 0, ny = 0, move = 0;
      for (const Neighbour& d : kNeighbours)
        if (s.at(px + d.dx, py + d.dy) & 1) {
          nx = px + d.dx;
          ny = py + d.dy;
          move = d.code;
          break;
        }
      int fx = 0, fy = 0;
      // The ridge of P leads back to this ending: both are ends of one short ridge, and joining
      // them would close it into a ring.
      if (traceToMarked(s, nx, ny, move, fx, fy) && fx == x && fy == y) continue;
      const double aP = estimateMinutiaDirection(s.p, s.w, s.h, px, py, 1);
      const double d = std::abs(aP - aE);
      // The two directions must differ by at least 60 degrees either way round: 350 against 10
      // gives d = 340 and is refused, being only 20 apart.
      if (d < kMinFacing || d > kMaxFacing) continue;
      const double line = lineAngle(x, y, x + dx, y + dy);
      const double f = std::abs(line - aP);
      if (!(f <= kMaxContinuation || f >= kMaxFacing)) continue;
      // Folds the deviation into 0..60, so f = 340 costs 20. On equal cost the earlier partner
      // stays.
      const double cost = f > 180.0 ? 360.0 - f : f;
      ++partners;
      if (cost < bestCost) {
        bestCost = cost;
        bestX = px;
        bestY = py;
      }
    }
  }
  if (partners > 0) drawSegment(s, x, y, bestX, bestY);
}

// Replaces two arms that meet at the same marked pixel by one straight ridge between the two
// minutiae. Only the first such pair is treated.
void openLoop(const Skeleton& s, int x, int y) {
  Branch branches[kBranches];
  int recorded = 0;
  for (const Neighbour& d : kNeighbours) {
    if (recorded == kBranches) break;
    const int nx = x + d.dx, ny = y + d.dy;
    if (s.at(nx, ny) == 0) continue;
    int fx = 0, fy = 0;
    if (!traceToMarked(s, nx, ny, d.code, fx, fy)) continue;
    branches[recorded++] = {nx, ny, d.code, 1, fx, fy, 0.0};
  }
  if (recorded < 2) return;
  const int pairs[3][2] = {{0, 1}, {1, 2}, {0, 2}};
  for (const auto& pr : pairs) {
    if (pr[1] >= recorded) continue;
    const Branch& a = branches[pr[0]];
    const Branch& b = branches[pr[1]];
    if (a.endX != b.endX || a.endY != b.endY) continue;
    const int cx = a.endX, cy = a.endY;
    eraseTrace(s, a.startX, a.startY, cx, cy, a.m);
    eraseTrace(s, b.startX, b.startY, cx, cy, b.m);
    s.set(x, y, 0);
    drawSegment(s, x, y, cx, cy);
    // Whether or not the segment was drawn, both end points finish as 0 or kRidge, never marked,
    // so both leave the list. A redundant corner is cleared to keep the line thin.
    s.set(x, y, isRedundantCorner(s, x, y) ? 0 : kRidge);
    s.set(cx, cy, isRedundantCorner(s, cx, cy) ? 0 : kRidge);
    return;
  }
}

// The branch analysis of a bifurcation: the one branch it yields, if any.
bool analyseBranches(const Skeleton& s, int x, int y, Branch& out) {
  Branch b[kBranches];
  int n = 0;
  for (const Neighbour& d : kNeighbours) {
    if (n == kBranches) break;
    const int nx = x + d.dx, ny = y + d.dy;
    if (s.at(nx, ny) == 0) continue;
    int fx = 0, fy = 0;
    const int reach = traceToMarked(s, nx, ny, d.code, fx, fy) ? 1 : 0;
    const TraceEnd end = traceRidge(s.p, s.w, s.h, nx, ny, d.code);
    b[n++] = {nx, ny, d.code, reach, end.x, end.y, 0.0};
  }
  if (n < kBranches) return false;
  for (Branch& br : b) {
    br.angle = lineAngle(x, y, br.endX, br.endY);
    // A marked end counts only if it is itself a bifurcation; an arm running to an ending is no
    // bridge.
    if (br.reach == 1 && s.setNeighbours(br.endX, br.endY) != 3) br.reach = 0;
  }
  const double a01 = angularDistance(b[0].angle, b[1].angle);
  const double a12 = angularDistance(b[1].angle, b[2].angle);
  const double a20 = angularDistance(b[2].angle, b[0].angle);
  // p and q become the two arms with the smallest angle between them; on a tie the earlier pair
  // stays.
  int p = 0, q = 1;
  double smallest = a01;
  if (a12 < smallest) {
    p = 1;
    q = 2;
    smallest = a12;
  }
  if (a20 < smallest) {
    p = 2;
    q = 0;
    smallest = a20;
  }
  if (smallest <= kMaxBranchAngle) return false;
  const int reaching = b[0].reach + b[1].reach + b[2].reach;
  if (reaching == 2) {
    const struct { int i, j; double angle; } cases[3] = {{0, 1, a01}, {1, 2, a12}, {0, 2, a20}};
    for (const auto& c : cases)
      if (b[c.i].reach == 1 && b[c.j].reach == 1) {
        // Two reaching arms in nearly one line, say 165 degrees apart, are a ridge passing
        // through. Clearing p and q makes the test below fail, so nothing is yielded.
        if (180.0 - c.angle < kStraightThrough) b[p].reach = b[q].reach = 0;
        break;
      }
  }
  // The third arm is never yielded: if it alone reaches, the sum is 0.
  if (b[p].reach + b[q].reach != 1) return false;
  out = b[p].reach == 1 ? b[p] : b[q];
  return true;
}

// Erases a bridge only when the analysis from its far end yields a branch that leads back to this
// one's first pixel, so both bifurcations must agree.
void removeBridge(const Skeleton& s, int x, int y) {
  Branch b;
  if (!analyseBranches(s, x, y, b)) return;
  Branch back;
  if (analyseBranches(s, b.endX, b.endY, back) && back.endX == b.startX && back.endY == b.startY) {
    eraseTrace(s, b.startX, b.startY, b.endX, b.endY, b.m);
    // The erasing walk may clear the far pixel, which belongs to the other ridge, so it is put
    // back, without its mark.
    s.set(b.endX, b.endY, kRidge);
  }
}

void repairMinutiae(ImageView<std::uint8_t> skeleton, CandidateList& list) {
  const Skeleton s{skeleton.data, skeleton.width, skeleton.height};
  // The marks are the shared state of all repairs: walks stop at them, and a repair that uses up a
  // minutia removes its mark.
  for (int i = 0; i < list.count; ++i) s.set(list.x[i], list.y[i], kMarked);
  for (int i = 0; i < list.count; ++i) {
    // An earlier repair in this pass may already have consumed this candidate.
    if (s.at(list.x[i], list.y[i]) != kMarked) continue;
    const int n = s.setNeighbours(list.x[i], list.y[i]);
    if (n == 1) joinEndings(s, list.x[i], list.y[i]);
    if (n == 3) openLoop(s, list.x[i], list.y[i]);
  }
  // Bridges wait until all joins and loops are done, so the walks no longer stop at minutiae those
  // repairs removed.
  for (int i = 0; i < list.count; ++i)
    if (s.at(list.x[i], list.y[i]) == kMarked && s.setNeighbours(list.x[i], list.y[i]) == 3)
      removeBridge(s, list.x[i], list.y[i]);
  // Must precede the loop below, which wipes the marks. The neighbours are counted afresh: a
  // bifurcation that lost an arm now has 2 and is dropped.
  list.compact([&](int i) {
    const int n = s.setNeighbours(list.x[i], list.y[i]);
    return s.at(list.x[i], list.y[i]) == kMarked && (n == 1 || n == 3);
  });
  const std::size_t pixels = static_cast<std::size_t>(s.w) * static_cast<std::size_t>(s.h);
  for (std::size_t k = 0; k < pixels; ++k)  // every non-zero pixel becomes 1 (0 stays 0)
    s.p[k] = s.p[k] != 0 ? kRidge : std::uint8_t{0};
}

}  // namespace tavro::ridges
