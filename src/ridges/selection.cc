// Final selection: weak blocks, the strongest blocks and the limit by distance.
#include <cstdint>

#include "base/memory.h"
#include "ridges/ridges.h"
#include "ridges/skeleton.h"

namespace tavro::ridges {
namespace {

constexpr double kWeakStrength = 0.15;

// Row-major index of the block holding entry i, which fits only maps with width / blockSize
// columns. With width 160 and blockSize 16, the point (35, 50) gives 3 * 10 + 2 = 32.
int blockOf(const CandidateList& list, int i, int width, int blockSize) {
  return list.y[i] / blockSize * (width / blockSize) + list.x[i] / blockSize;
}

}  // namespace

// A block must exceed the threshold, not just equal it, unless its singular flag is set. Both maps
// are read at the same index, so singular must cover at least as many blocks as strength.
void removeWeakBlockMinutiae(ImageView<const float> strength, ImageView<const std::uint8_t> singular,
                             CandidateList& list, int width, int blockSize) {
  const int nb = strength.width * strength.height;
  list.compact([&](int i) {
    const int b = blockOf(list, i, width, blockSize);
    if (b < 0 || b >= nb) return false;
    return static_cast<double>(strength.data[b]) > kWeakStrength || singular.data[b] != 0;
  });
}

// Each round flags the strongest entry not yet flagged. Ties go to the earlier entry, and the
// survivors stay in list order, not in order of strength.
void keepStrongest(CandidateList& list, ImageView<const float> strength, int width, int blockSize,
                   int limit) {
  if (list.count <= 0) {
    list.count = 0;
    return;
  }
  const int nb = strength.width * strength.height;
  bool flags[kMaxListed] = {};
  // flags has kMaxListed slots, so entries beyond that are dropped before ranking, whatever their
  // strength.
  if (list.count > kMaxListed) list.count = kMaxListed;
  for (int round = 0; round < limit; ++round) {
    int best = -1;
    float bestStrength = 0.0f;
    for (int i = 0; i < list.count; ++i) {
      if (flags[i]) continue;
      const int b = blockOf(list, i, width, blockSize);
      const float s = b >= 0 && b < nb ? strength.data[b] : 0.0f;
      if (s > 0.0f && s > bestStrength) {
        bestStrength = s;
        best = i;
      }
    }
    // best stays -1 once no unflagged entry has a positive strength, so fewer than limit entries
    // may remain.
    if (best >= 0) flags[best] = true;
  }
  list.compact([&](int i) { return flags[i]; });
}

Status limitByDistance(CandidateList& list, int limit, int width, int height) {
  switch (checkList(list, width, height, kMaxListed, true)) {
    case ListCheck::ok: break;
    case ListCheck::count: return Status::limitCountOnEntry;
    case ListCheck::coordinates: return Status::limitCoordinateOnEntry;
    case ListCheck::codeTooHigh: return Status::limitCodeTooHighOnEntry;
    case ListCheck::codeRemoved: return Status::limitCodeRemovedOnEntry;
  }
  const int cx = width / 2, cy = height / 2;
  // One entry goes per round: 70 entries with a limit of 64 take 6 rounds, and a list within the
  // limit takes none.
  for (int round = list.count - limit; round > 0; --round) {
    int farthest = 0;
    long long best = 0;
    for (int i = 0; i < list.count; ++i) {
      if (list.code[i] == kRemoved) continue;
      const long long dx = list.x[i] - cx, dy = list.y[i] - cy;
      // Squared distances order the same as true ones; on a tie the earlier entry goes.
      if (dx * dx + dy * dy > best) {
        best = dx * dx + dy * dy;
        farthest = i;
      }
    }
    // Marking instead of erasing keeps the indices stable until the single compaction after the
    // loop.
    list.code[farthest] = kRemoved;
  }
  list.compact([&](int i) { return list.code[i] != kRemoved; });
  switch (checkList(list, width, height, limit, true)) {
    case ListCheck::ok: return Status::ok;
    case ListCheck::count: return Status::limitCountLeft;
    case ListCheck::coordinates: return Status::limitCoordinateLeft;
    case ListCheck::codeTooHigh: return Status::limitCodeTooHighLeft;
    case ListCheck::codeRemoved: return Status::limitCodeRemovedLeft;
  }
  return Status::limitCountLeft;
}

}  // namespace tavro::ridges
