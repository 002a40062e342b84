// Classification of the candidates, false-minutia removal and facing endings.
#include <cstdlib>

#include "ridges/ridges.h"
#include "ridges/skeleton.h"
#include "ridges/detection_stages.h"

namespace tavro::ridges {
namespace {

constexpr int kEdgeMargin = 5;
constexpr int kFacingReach = 8;

// How a branch trace continues from a pattern: the pixel to erase first (if any) and the move.
struct Move {
  int pattern;
  int eraseDx, eraseDy;  // 0, 0: nothing to erase
  int dx, dy;
};
// Each pattern occurs once, so the order is free. Where a straight and a diagonal neighbour touch,
// the straight one is cleared and the diagonal step taken: 0x03 clears N and goes to NE, where N
// would otherwise show up as a further neighbour.
constexpr Move kMoves[] = {
    {0x01, 0, 0, 0, -1},  {0x29, 0, 0, 0, -1},   // N
    {0x02, 0, 0, 1, -1},                         // NE
    {0x03, 0, -1, 1, -1},                        // N, NE: erase N
    {0x04, 0, 0, 1, 0},   {0xa4, 0, 0, 1, 0},    // E
    {0x06, 1, 0, 1, -1},                         // NE, E: erase E
    {0x08, 0, 0, 1, 1},                          // SE
    {0x0c, 1, 0, 1, 1},                          // E, SE: erase E
    {0x10, 0, 0, 0, 1},   {0x92, 0, 0, 0, 1},    // S
    {0x18, 0, 1, 1, 1},                          // S, SE: erase S
    {0x20, 0, 0, -1, 1},                         // SW
    {0x30, 0, 1, -1, 1},                         // S, SW: erase S
    {0x40, 0, 0, -1, 0},  {0x4a, 0, 0, -1, 0},   // W
    {0x60, -1, 0, -1, 1},                        // W, SW: erase W
    {0x80, 0, 0, -1, -1},                        // NW
    {0x81, 0, -1, -1, -1},                       // NW, N: erase N
    {0xc0, -1, 0, -1, -1},                       // NW, W: erase W
};

// The distance of two sector numbers around the circle of sectors.
int wrappedDifference(int a, int b) { return foldedDistance(a, b, static_cast<int>(kSectors)); }

// Turns a list check into the caller's own status, so that one test serves both stages below.
Status checkCode(ListCheck check, Status count, Status coordinates, Status tooHigh,
                 Status removed) {
  switch (check) {
    case ListCheck::ok: return Status::ok;
    case ListCheck::count: return count;
    case ListCheck::coordinates: return coordinates;
    case ListCheck::codeTooHigh: return tooHigh;
    case ListCheck::codeRemoved: return removed;
  }
  return count;
}

}  // namespace

// The sector code 0..15 of a branch's displacement (y grows downwards).
std::uint8_t branchCode(int dx, int dy) {
  const bool down = dy > 0 || (dy == 0 && dx > 0);
  const bool right = dx > 0;
  // Ten times the slope in whole numbers; dx = 0 takes 80 instead of a division by zero and falls
  // in the steepest class. For (10, 5) s is 5 and the code 1; for (-10, 5) the flip mirrors offset
  // 1 to 6.
  const int s = dx == 0 ? 80 : 10 * std::abs(dy) / std::abs(dx);
  const int base = down ? 0 : 8;
  const bool flip = right != down;
  int offset;
  if (s <= 3) {
    offset = flip ? 7 : 0;
  } else if (s <= 9) {
    offset = flip ? 6 : 1;
  } else if (s <= 23) {
    offset = flip ? 5 : 2;
  } else {
    offset = flip ? 4 : 3;
  }
  return static_cast<std::uint8_t>(base + offset);
}

// Follows each branch of a candidate for traceLimit moves and codes it by where the trace ends.
// The traces clear pixels in the skeleton, and a false minutia can remove later entries, so the
// result depends on the list order.
Status classifyMinutiae(int traceLimit, CandidateList& list, ImageView<std::uint8_t> skeleton) {
  const Skeleton s{skeleton.data, skeleton.width, skeleton.height};
  switch (checkList(list, s.w, s.h, kMaxListed, false)) {
    case ListCheck::ok: break;
    case ListCheck::count: return Status::classifyCountOnEntry;
    default: return Status::classifyCoordinateOnEntry;
  }
  for (int i = 0; i < list.count; ++i) list.code[i] = 0;
  for (int i = 0; i < list.count; ++i) {
    if (list.code[i] == kRemoved) continue;
    const int cx = list.x[i], cy = list.y[i];
    int firstX[8], firstY[8], k = 0;
    for (const Neighbour& d : kBranchOrder)
      if (s.at(cx + d.dx, cy + d.dy) & 1) {
        firstX[k] = cx + d.dx;
        firstY[k] = cy + d.dy;
        ++k;
      }
    // One neighbour is an ending, three or four a possible fork; two mean a point within a ridge.
    if (k == 0 || k == 2 || k > 4) {
      list.code[i] = kRemoved;
      continue;
    }
    std::uint8_t codes[8];
    int n = 0;
    bool falseMinutia = false;
    for (int g = 0; g < k && !falseMinutia; ++g) {
      int prevX = cx, prevY = cy, curX = firstX[g], curY = firstY[g];
      for (int stepCount = 1;; ++stepCount) {
        if (stepCount > traceLimit) {  // complete
          codes[n++] = branchCode(curX - cx, curY - cy);
          break;
        }
        int pattern = 0;
        for (int w = 0; w < 8; ++w) {
          const int nx = curX + kTraceWeights[w].dx, ny = curY + kTraceWeights[w].dy;
          if (nx == prevX && ny == prevY) continue;
          bool otherFirst = false;
          // The first pixels of the other branches count as clear, so that a trace does not slip
          // into the branch beside it.
          for (int o = 0; o < k; ++o) otherFirst = otherFirst || (o != g && nx == firstX[o] && ny == firstY[o]);
          if (!otherFirst && (s.at(nx, ny) & 1)) pattern |= 1 << w;
        }
        prevX = curX;
        prevY = curY;
        const Move* move = nullptr;
        for (const Move& m : kMoves)
          if (m.pattern == pattern) move = &m;
        if (move != nullptr) {
          if (move->eraseDx != 0 || move->eraseDy != 0) s.set(curX + move->eraseDx, curY + move->eraseDy, 0);
          curX += move->dx;
          curY += move->dy;
          continue;
        }
        // A branch stuck at its first pixel is cleared as a stub and the others go on. Stuck later
        // but within the limit, it makes the candidate false, together with later entries within
        // one pixel of that place, such as the other end of a short ridge.
        if (stepCount == 1) {
          s.set(curX, curY, 0);  // the branch ends at once: no code
        } else {
          falseMinutia = true;
          for (int j = i + 1; j < list.count; ++j)
            if (std::abs(list.x[j] - curX) <= 1 && std::abs(list.y[j] - curY) <= 1) list.code[j] = kRemoved;
          list.code[i] = kRemoved;
        }
        break;
      }
    }
    if (falseMinutia) continue;
    // n counts completed branches, not neighbours: four with one stub dropped make a bifurcation,
    // three with one dropped take the first code like an ending.
    if (n != 3) {
      list.code[i] = n == 0 ? 0 : codes[0];
      continue;
    }
    // d[w] is the distance between the two branches other than w; the smallest picks the closest
    // pair, and the direction runs midway between them. Codes 0, 12, 6 give 6, 6, 4, so w = 2, a =
    // 0, b = 12; 0 + 4 is not 12, so the direction is 0 - 2 = -2, wrapped to 14.
    const int d[3] = {wrappedDifference(codes[1], codes[2]), wrappedDifference(codes[2], codes[0]),
                      wrappedDifference(codes[0], codes[1])};
    int w = 2;
    if (d[1] < d[w]) w = 1;
    if (d[0] < d[w]) w = 0;
    const int a = codes[(w + 1) % 3], b = codes[(w + 2) % 3];
    int direction = (a + d[w]) % kSectors == b ? a + d[w] / 2 : a - d[w] / 2;
    direction = ((direction % kSectors) + kSectors) % kSectors;
    list.code[i] = static_cast<std::uint8_t>(direction + kBifurcationBase);
  }
  // Done after the traces, so that candidates near the edge still take part in finding false ones.
  for (int i = 0; i < list.count; ++i)
    if (list.x[i] < kEdgeMargin || list.x[i] >= s.w - kEdgeMargin || list.y[i] < kEdgeMargin ||
        list.y[i] >= s.h - kEdgeMargin)
      list.code[i] = kRemoved;
  list.compact([&](int i) { return list.code[i] != kRemoved; });
  return checkCode(checkList(list, s.w, s.h, kMaxListed, true), Status::classifyCountLeft,
                   Status::classifyCoordinateLeft, Status::classifyCodeTooHigh, Status::classifyCodeRemoved);
}

Status removeFacingEndings(CandidateList& list, int width, int height) {
  switch (checkList(list, width, height, kMaxListed, false)) {
    case ListCheck::ok: break;
    case ListCheck::count: return Status::facingCountOnEntry;
    default: return Status::facingCoordinateOnEntry;
  }
  for (int j = 0; j + 1 < list.count; ++j) {
    if (list.code[j] >= kSectors) continue;
    for (int k = j + 1; k < list.count; ++k) {
      if (list.code[k] >= kSectors) continue;
      // Opposite codes differ by 8, and one sector of play is allowed. No wrapping is needed:
      // codes 1 and 10 differ by 9, which is 7 the other way round.
      const int diff = std::abs(list.code[j] - list.code[k]);
      if (std::abs(list.x[j] - list.x[k]) < kFacingReach && std::abs(list.y[j] - list.y[k]) < kFacingReach &&
          diff >= 7 && diff <= 9) {
        // Both go and the search stops, so an ending cancels one partner at most. kRemoved must
        // not be below kSectors, or marked entries would pair again.
        list.code[j] = kRemoved;
        list.code[k] = kRemoved;
        break;
      }
    }
  }
  list.compact([&](int i) { return list.code[i] != kRemoved; });
  return checkCode(checkList(list, width, height, kMaxListed, true), Status::facingCountLeft,
                   Status::facingCoordinateLeft, Status::facingCodeTooHigh, Status::facingCodeRemoved);
}

}  // namespace tavro::ridges
