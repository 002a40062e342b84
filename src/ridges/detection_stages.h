// The steps of the minutia repair and classification, for their tests.
#pragma once

#include <cstdint>

#include "ridges/skeleton.h"

namespace tavro::ridges {

// The walk from a start pixel, reached by a move `firstMove`, to a marked pixel within 19
// positions; true with its position.
bool traceToMarked(const Skeleton& s, int startX, int startY, int firstMove, int& foundX, int& foundY);
// The same walk, erasing each pixel it leaves, up to the target or a marked neighbour.
void eraseTrace(const Skeleton& s, int startX, int startY, int targetX, int targetY, int firstMove);
[[nodiscard]] bool isRedundantCorner(const Skeleton& s, int x, int y);
// A straight line of 1s unless it would cross a ridge pixel (then both ends become 3).
void drawSegment(const Skeleton& s, int x1, int y1, int x2, int y2);
void joinEndings(const Skeleton& s, int x, int y);
void openLoop(const Skeleton& s, int x, int y);
void removeBridge(const Skeleton& s, int x, int y);

// The sector code 0..15 of a branch's displacement (dx, dy), y growing downwards.
[[nodiscard]] std::uint8_t branchCode(int dx, int dy);

}  // namespace tavro::ridges
