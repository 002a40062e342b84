// Discontinuities of the orientation field and the singular regions around cores and deltas.
#include <cstdlib>
#include <cstring>

#include "enhance/constants.h"
#include "enhance/enhance.h"

namespace tavro::enhance {
namespace {

constexpr int kFlagDifference = 8;   // codes: 45 degrees
constexpr int kMinRingForeground = 7;
constexpr int kMinTurn = 5;
constexpr int kHalfCodes = kCodes / 2;
constexpr std::uint8_t kFlagged = 255;

// Codes wrap at kCodes, so the shorter way round counts: kCodes - 1 and 1 are 2 apart.
int circularCodeDifference(int p, int q) {
  const int d = std::abs(p - q);
  return d < kCodes - d ? d : kCodes - d;
}

}  // namespace

// A block with a code is flagged when one neighbour differs enough from it, a block without a code
// when the ring around it turns. The flags are cleared before the codes are read, so the two views
// must not share memory.
void flagDiscontinuities(ImageView<std::uint8_t> flags, ImageView<const std::uint8_t> codes) {
  const int nbx = codes.width, nby = codes.height;
  for (int y = 0; y < nby; ++y) std::memset(flags.row(y), 0, static_cast<std::size_t>(nbx));
  auto code = [&](int x, int y) -> int {
    return x < 0 || y < 0 || x >= nbx || y >= nby ? kNoCode : codes.at(x, y);
  };
  // The ring NW, N, NE, E, SE, S, SW, W.
  constexpr int kRing[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}};
  for (int x = 0; x < nbx; ++x)
    for (int y = 0; y < nby; ++y) {
      int foreground = 0, largest = 0;
      const int own = codes.at(x, y);
      for (const auto& d : kRing) {
        const int c = code(x + d[0], y + d[1]);
        if (c == kNoCode) continue;
        ++foreground;
        if (own != kNoCode) largest = std::max(largest, circularCodeDifference(own, c));
      }
      if (foreground == 0) continue;
      if (own != kNoCode) {
        if (largest >= kFlagDifference) flags.at(x, y) = kFlagged;
        continue;
      }
      if (foreground < kMinRingForeground) continue;
      // Each change of code counts as one step, whatever its size, signed by the shorter way
      // round: codes 2, 6, 6, 10 add 2. Codes that fall in ring order make the turn negative, so
      // such a ring is not flagged.
      int turn = 0;
      for (int k = 0; k < 8; ++k) {
        const int a = code(x + kRing[k][0], y + kRing[k][1]);
        const int c = code(x + kRing[(k + 1) % 8][0], y + kRing[(k + 1) % 8][1]);
        if (a == c) continue;
        int d = c - a;
        if (d < 0) d += kCodes;
        turn += d > kHalfCodes ? -1 : 1;
      }
      if (turn >= kMinTurn) flags.at(x, y) = kFlagged;
    }
}

// Keeps the flagged regions that hold a core or a delta and drops the others. The map is both
// input and output: its flags are labelled first, and only then is it cleared and refilled. On
// outOfMemory it is left as it was.
Status markSingularRegions(ImageView<std::uint8_t> map, const SingularPoints& points, Diagnostics* diagnostics) {
  const int nbx = map.width, nby = map.height;
  Image<std::uint8_t> labels = Image<std::uint8_t>::allocate(nbx, nby);
  Image<std::uint8_t> inverted = Image<std::uint8_t>::allocate(nbx, nby);
  if (!labels || !inverted) return Status::outOfMemory;
  for (int y = 0; y < nby; ++y)
    for (int x = 0; x < nbx; ++x)
      inverted.view().at(x, y) = map.at(x, y) == kFlagged ? 0 : kBackground;
  (void)labelRegions(inverted.view(), labels.view(), diagnostics);

  // The labels under the cores, then under the deltas.
  std::uint8_t noted[2 * SingularPoints::kMaxEach];
  int count = 0;
  // A point outside the map or on an unlabelled block adds nothing. Two points in one region note
  // its label twice, which only repeats the same fill.
  auto note = [&](std::uint16_t px, std::uint16_t py) {
    const int bx = px / kBlockSize, by = py / kBlockSize;
    if (bx >= nbx || by >= nby) return;
    const std::uint8_t l = labels.view().at(bx, by);
    if (l != kUnlabelled) noted[count++] = l;
  };
  // The kMaxEach limits keep the writes within noted even if a count is larger.
  for (int i = 0; i < points.coreCount && i < SingularPoints::kMaxEach; ++i)
    note(points.coreX[i], points.coreY[i]);
  for (int i = 0; i < points.deltaCount && i < SingularPoints::kMaxEach; ++i)
    note(points.deltaX[i], points.deltaY[i]);

  for (int y = 0; y < nby; ++y) std::memset(map.row(y), 0, static_cast<std::size_t>(nbx));
  for (int k = 0; k < count; ++k)
    for (int y = 0; y < nby; ++y)
      for (int x = 0; x < nbx; ++x)
        if (labels.view().at(x, y) == noted[k]) map.at(x, y) = kFlagged;
  return Status::ok;
}

}  // namespace tavro::enhance
