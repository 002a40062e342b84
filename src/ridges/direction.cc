// The minutia direction estimator: ridge traces from a minutia and the angle of their ends.
#include <algorithm>
#include <cmath>

#include "ridges/skeleton.h"

namespace tavro::ridges {
namespace {

// Estimates the angle, in degrees, of a minutia by walking the ridges that leave it. An ending
// needs one trace, and its angle is that of the line to the trace's end. A fork needs three, whose
// angles go to forkDirection, which bisects the closest pair. The image is only read, and no state
// is kept between calls.
constexpr double kNoGap = 999.0;

// Codes d may not follow, by d: back and the two codes beside back.
constexpr int kBarred[9][3] = {{0, 0, 0}, {8, 7, 5}, {7, 6, 8}, {6, 4, 7}, {5, 3, 8},
                               {4, 1, 6}, {3, 2, 5}, {2, 1, 3}, {1, 2, 4}};

}  // namespace

// Rows grow downwards, so dy is flipped to make upward angles positive: (5, 5) to (8, 2) gives 45.
// Two equal points give -90.
double lineAngle(int fromX, int fromY, int toX, int toY) {
  const int dx = toX - fromX, dy = fromY - toY;
  if (dx == 0) return dy > 0 ? 90.0 : -90.0;
  return std::atan2(static_cast<double>(dy), static_cast<double>(dx)) * kDegreesPerRadian;
}

// An arrival code of 0 is in no row for d = 1..8, so it bars nothing.
bool moveAllowed(int c, int d) {
  if (d < 1 || d > 8) return false;
  for (int barred : kBarred[d])
    if (c == barred) return false;
  return true;
}

// If no move is allowed, the position stays put and the remaining passes repeat the same end. When
// the steps run out, the end is the pixel before the last move.
TraceEnd traceRidge(const std::uint8_t* image, int width, int height, int startX, int startY,
                    int arrival) {
  const SkeletonView px{image, width, height};
  int x = startX, y = startY, c = arrival;
  TraceEnd end{x, y};
  for (int step = 0; step < kTraceSteps; ++step) {
    if (x <= 0 || x >= width || y <= 0 || y >= height) break;
    if (px.at(x, y) == kMarked && px.setNeighbours(x, y) != 2) {
      end = {x, y};
      break;
    }
    bool marked = false;
    for (const Neighbour& d : kNeighbours) {
      // Skips the pixel just left; otherwise a marked minutia would end its own trace on the first
      // pass.
      if (d.code == reverseCode(c) || px.at(x + d.dx, y + d.dy) != kMarked) continue;
      end = {x + d.dx, y + d.dy};
      marked = true;
      break;
    }
    if (marked) break;
    end = {x, y};
    for (const Neighbour& d : kNeighbours) {
      if (px.at(x + d.dx, y + d.dy) == 0 || !moveAllowed(c, d.code)) continue;
      x += d.dx;
      y += d.dy;
      c = d.code;
      break;
    }
  }
  return end;
}

// The count must match the set pixels around (x, y), as untraced ends stay at (0, 0). Counts other
// than 1 and 3 give 0.0, which is also a valid angle.
double estimateMinutiaDirection(const std::uint8_t* image, int width, int height, int x, int y,
                                int neighbours) {
  const SkeletonView px{image, width, height};
  if (neighbours == 1) {
    TraceEnd end{0, 0};
    for (const Neighbour& d : kNeighbours)
      if (px.at(x + d.dx, y + d.dy) != 0)
        end = traceRidge(image, width, height, x + d.dx, y + d.dy, d.code);
    return lineAngle(x, y, end.x, end.y);
  }
  if (neighbours != 3) return 0.0;

  TraceEnd ends[3] = {{0, 0}, {0, 0}, {0, 0}};
  int traced = 0;
  for (const Neighbour& d : kNeighbours) {
    if (traced == 3) break;
    if (px.at(x + d.dx, y + d.dy) != 0)
      ends[traced++] = traceRidge(image, width, height, x + d.dx, y + d.dy, d.code);
  }
  double a[3];
  for (int k = 0; k < 3; ++k) a[k] = lineAngle(x, y, ends[k].x, ends[k].y);
  return forkDirection(a[0], a[1], a[2]);
}

double forkDirection(double a1, double a2, double a3) {
  double a[3] = {a1, a2, a3};
  for (double& v : a)
    if (v < 0) v += kFullTurnDegrees;
  // The arc between two angles that leaves out the third.
  auto gap = [](double p, double q, double r) {
    const double lo = std::min(p, q), hi = std::max(p, q);
    return r > lo && r < hi ? kFullTurnDegrees - (hi - lo) : hi - lo;
  };
  double g12 = gap(a[0], a[1], a[2]), g23 = gap(a[1], a[2], a[0]), g13 = gap(a[0], a[2], a[1]);
  // Coinciding branches win outright, since kNoGap exceeds every real gap.
  if (a[0] == a[1]) {
    g12 = 0;
    g23 = g13 = kNoGap;
  }
  if (a[1] == a[2]) {
    g23 = 0;
    g12 = g13 = kNoGap;
  }
  if (a[0] == a[2]) {
    g13 = 0;
    g12 = g23 = kNoGap;
  }
  for (double& v : a)
    if (v > 180.0) v -= kFullTurnDegrees;
  double p = a[0], q = a[1], g = g12;
  if (g23 < g) {
    p = a[1];
    q = a[2];
    g = g23;
  }
  if (g13 < g) {
    p = a[0];
    q = a[2];
    g = g13;
  }
  double result;
  // With opposite signs a plain mean can point the wrong way, so half the gap is applied to the
  // positive angle: 170 and -170, gap 20, give 180, wrapped below to -180; 20 and -10, gap 30,
  // give 5.
  if ((p > 0 && q < 0) || (p < 0 && q > 0)) {
    if (q > 0) p = q;
    result = p >= 90.0 ? p + g / 2 : p - g / 2;
  } else {
    result = (p + q) / 2;
  }
  if (result >= 180.0) result -= kFullTurnDegrees;
  return result;
}

}  // namespace tavro::ridges
