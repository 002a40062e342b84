// What the minutiae detection stages share: the skeleton accessor, neighbour patterns and the
// candidate list.
#pragma once

#include <cstdint>

#include "base/angles.h"
#include "ridges/ridges.h"

namespace tavro::ridges {

// The eight neighbours in their order, with direction codes 1..8 (dy = -1 is the row above).
struct Neighbour {
  int code, dx, dy;
};
inline constexpr Neighbour kNeighbours[8] = {{1, -1, -1}, {2, 0, -1}, {3, 1, -1}, {4, -1, 0},
                                             {5, 1, 0},   {6, -1, 1}, {7, 0, 1},  {8, 1, 1}};

// The code straight back from a move of code c.
[[nodiscard]] constexpr int reverseCode(int c) { return 9 - c; }

// The minutia direction estimator, on a thinned ridge image (0 background, other values ridge; 3
// a marked minutia while the detection works). Neighbours outside the image read as background.

// Whether a move of code d may follow a move of code c: not back, nor to either side of back
// (a turn of 135 degrees or more).
[[nodiscard]] bool moveAllowed(int c, int d);

inline constexpr int kTraceSteps = 14;

struct TraceEnd {
  int x, y;
};

// Follows the ridge from (startX, startY), reached by a move of code `arrival`, for up to 14
// steps; returns the reported end.
[[nodiscard]] TraceEnd traceRidge(const std::uint8_t* image, int width, int height, int startX,
                                  int startY, int arrival);

// The angle in degrees of the line from (fromX, fromY) to (toX, toY), y counted upwards: +-90
// when it is vertical.
[[nodiscard]] double lineAngle(int fromX, int fromY, int toX, int toY);

// The direction in degrees (counter-clockwise, y up) of a minutia with `neighbours` set
// neighbours: its line's for 1, the bisector of its two closest lines for 3, else 0.
[[nodiscard]] double estimateMinutiaDirection(const std::uint8_t* image, int width, int height,
                                              int x, int y, int neighbours);

// The direction of a fork from the angles of its three lines (degrees, -180 .. 180): the
// bisector of the two closest lines.
[[nodiscard]] double forkDirection(double a1, double a2, double a3);

inline constexpr std::uint8_t kRidge = 1;
inline constexpr std::uint8_t kMarked = 3;

// A skeleton image (or any ridge image) read pixel by pixel; a pixel outside it reads as
// background. Pixel is const std::uint8_t for reading only.
template <class Pixel>
struct SkeletonOf {
  Pixel* p = nullptr;
  int w = 0, h = 0;
  [[nodiscard]] bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h; }
  [[nodiscard]] int at(int x, int y) const {
    return inside(x, y) ? p[static_cast<std::ptrdiff_t>(y) * w + x] : 0;
  }
  // Neighbours with their lowest bit set.
  [[nodiscard]] int setNeighbours(int x, int y) const {
    int n = 0;
    for (const Neighbour& d : kNeighbours) n += at(x + d.dx, y + d.dy) & 1;
    return n;
  }
  // The same pattern for a pixel of the interior (1 .. w - 2, 1 .. h - 2), without the bounds
  // tests.
  [[nodiscard]] int interiorPattern(std::ptrdiff_t i) const {
    const Pixel* c = p + i;
    const Pixel* up = c - w;
    const Pixel* down = c + w;
    return (up[-1] != 0) << 7 | (up[0] != 0) << 6 | (up[1] != 0) << 5 | (c[1] != 0) << 4 |
           (down[1] != 0) << 3 | (down[0] != 0) << 2 | (down[-1] != 0) << 1 | (c[-1] != 0);
  }
  // 128 NW + 64 N + 32 NE + 16 E + 8 SE + 4 S + 2 SW + 1 W over the non-zero neighbours.
  [[nodiscard]] int pattern(int x, int y) const {
    return (at(x - 1, y - 1) != 0) << 7 | (at(x, y - 1) != 0) << 6 | (at(x + 1, y - 1) != 0) << 5 |
           (at(x + 1, y) != 0) << 4 | (at(x + 1, y + 1) != 0) << 3 | (at(x, y + 1) != 0) << 2 |
           (at(x - 1, y + 1) != 0) << 1 | (at(x - 1, y) != 0);
  }
};

using SkeletonView = SkeletonOf<const std::uint8_t>;

// The skeleton image the detection stages change; a pixel outside it is never written.
struct Skeleton : SkeletonOf<std::uint8_t> {
  void set(int x, int y, std::uint8_t v) const {
    if (inside(x, y)) p[static_cast<std::ptrdiff_t>(y) * w + x] = v;
  }
};

// The neighbours in the order NW, W, SW, S, SE, E, NE, N (the branch order of the spur removal
// and the classification).
inline constexpr Neighbour kBranchOrder[8] = {{1, -1, -1}, {4, -1, 0}, {6, -1, 1}, {7, 0, 1},
                                              {8, 1, 1},   {5, 1, 0},  {3, 1, -1}, {2, 0, -1}};

// The trace patterns of the spur removal and the classification: weights N 1, NE 2, E 4, SE 8,
// S 16, SW 32, W 64, NW 128, in this order of neighbours.
inline constexpr Neighbour kTraceWeights[8] = {{2, 0, -1}, {3, 1, -1}, {5, 1, 0}, {8, 1, 1},
                                               {7, 0, 1},  {6, -1, 1}, {4, -1, 0}, {1, -1, -1}};

// The candidate list: parallel x, y and direction-code arrays in raster order of finding.
struct CandidateList {
  std::int16_t* x = nullptr;
  std::int16_t* y = nullptr;
  std::uint8_t* code = nullptr;
  int count = 0;
  int capacity = 0;

  // Keeps the entries for which keep(i) holds, in order.
  template <class Keep>
  void compact(Keep keep) {
    int n = 0;
    for (int i = 0; i < count; ++i) {
      if (!keep(i)) continue;
      x[n] = x[i];
      y[n] = y[i];
      code[n] = code[i];
      ++n;
    }
    count = n;
  }
};

// The candidate list holds at most the room of the detection's coordinate arrays.
inline constexpr int kCandidateCapacity = static_cast<int>(kDetectionArrayRoom);
inline constexpr int kMinMinutiae = 4;
inline constexpr int kMaxListed = 2000;
inline constexpr std::uint8_t kRemoved = 16;
inline constexpr std::uint8_t kBifurcationBase = 20;
inline constexpr std::uint8_t kMaxCode = 35;
inline constexpr std::uint8_t kSectors = 16;

// The minutia pattern table (58 patterns: endings and bifurcations, with four exceptions).
[[nodiscard]] bool isCandidatePattern(int pattern);

// Checks of a list against the stages' contracts, in this order: count, coordinates, codes.
enum class ListCheck { ok, count, coordinates, codeTooHigh, codeRemoved };
[[nodiscard]] ListCheck checkList(const CandidateList& list, int width, int height, int maxCount,
                                  bool checkCodes);

}  // namespace tavro::ridges
