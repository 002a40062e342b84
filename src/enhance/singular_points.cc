// Cores and deltas of the direction field.
#include <algorithm>
#include <array>
#include <cstring>

#include "base/memory.h"
#include "enhance/constants.h"
#include "enhance/enhance.h"
#include "enhance/singular_points.h"

namespace tavro::enhance {
namespace {

constexpr int kDirections = 8;
constexpr int kMinRegionBlocks = 3;
constexpr int kLargeRegion = 20;  // blocks
constexpr int kMinLargeRegions = 3;
constexpr int kMinSupport = 300;
// The window runs from 3 blocks before the candidate's block to 2 after it. The candidate's block
// is the lower right one of its 2 x 2 group, so 2 blocks remain on either side of the group.
constexpr int kWindow = 6;
constexpr int kWindowBefore = 3;
constexpr int kMaxRegions = 255;

// The angle of each 8-level code, in degrees.
constexpr double kCodeAngles[kDirections] = {0, 45, 90, 135, 67.5, 22.5, 157.5, 112.5};

// angle(a) - angle(b), brought into (-90, 90] (T1) or [-90, 90) (T2) by steps of 180.
struct DifferenceTables {
  double t1[kDirections][kDirections];
  double t2[kDirections][kDirections];
};

// Orientations repeat every 180 degrees, so each difference is reduced to the shortest turn. The
// tables differ only for perpendicular codes, where both ways are equally long: t1 holds 90 and t2
// holds -90. For codes 0 and 6, 0 - 157.5 becomes 22.5 in both.
constexpr DifferenceTables makeDifferenceTables() {
  DifferenceTables t{};
  for (int a = 0; a < kDirections; ++a)
    for (int b = 0; b < kDirections; ++b) {
      double d1 = kCodeAngles[a] - kCodeAngles[b], d2 = d1;
      while (d1 > 90) d1 -= 180;
      while (d1 <= -90) d1 += 180;
      while (d2 >= 90) d2 -= 180;
      while (d2 < -90) d2 += 180;
      t.t1[a][b] = d1;
      t.t2[a][b] = d2;
    }
  return t;
}
constexpr DifferenceTables kDifferences = makeDifferenceTables();
static_assert(kDifferences.t1[0][2] == 90 && kDifferences.t2[0][2] == -90);
static_assert(kDifferences.t1[0][6] == 22.5 && kDifferences.t1[0][4] == -67.5);

}  // namespace

// The Poincare class of an interior block from its 3 x 3 neighbourhood.
std::uint8_t poincareClass(ImageView<const std::uint8_t> d, int x, int y) {
  // The codes are unsigned, so a single background block already brings the sum to kBackground.
  // All other blocks must hold codes 0..7, since they index the 8 x 8 tables below.
  int sum = 0;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) sum += d.at(x + dx, y + dy);
  if (sum >= kBackground) return kClassNone;
  // The ring SW, W, NW, N, NE, E, SE, S and back to SW.
  const int ring[9] = {d.at(x - 1, y + 1), d.at(x - 1, y),     d.at(x - 1, y - 1),
                       d.at(x, y - 1),     d.at(x + 1, y - 1), d.at(x + 1, y),
                       d.at(x + 1, y + 1), d.at(x, y + 1),     d.at(x - 1, y + 1)};
  // Around the closed ring the differences cancel except for multiples of 180. Each perpendicular
  // step adds 90 to s1 but -90 to s2, which puts s2 another 180 below s1. Multiples of 22.5 are
  // exact in a double, so the sums can be compared with ==.
  double s1 = 0, s2 = 0;
  for (int k = 0; k < 8; ++k) {
    s1 += kDifferences.t1[ring[k]][ring[k + 1]];
    s2 += kDifferences.t2[ring[k]][ring[k + 1]];
  }
  std::uint8_t c = s1 == 180 ? kClassCore : s1 == -180 ? kClassDelta : s1 == 0 ? kClassRegular : kClassOther;
  // This comes last so that a delta overrides the class from s1: with s1 = 0 and one perpendicular
  // step, s2 is -180 and the block is a delta, not regular.
  if (s2 == -180) c = kClassDelta;
  return c;
}

// Finds the candidates of one class in 2 x 2 groups, skipping groups next to one accepted.
int findCandidates(ImageView<const std::uint8_t> classes, std::uint8_t wanted,
                   Candidate* candidates) {
  const int nbx = classes.width, nby = classes.height;
  // Blocks on or beyond the border answer kClassNone, so the look-ups at c + 1 and r + 1 neither
  // read past the map nor complete a group there, as long as another class is wanted.
  auto classOf = [&](int x, int y) {
    return x >= 1 && y >= 1 && x <= nbx - 2 && y <= nby - 2 ? classes.at(x, y) : kClassNone;
  };
  int n = 0;
  for (int r = 1; r <= nby - 2; ++r)
    for (int c = 1; c <= nbx - 2; ++c) {
      if (classOf(c, r) != wanted || classOf(c + 1, r) != wanted || classOf(c, r + 1) != wanted ||
          classOf(c + 1, r + 1) != wanted)
        continue;
      // A stored candidate marks the lower right block of its group, and these seven blocks catch
      // the mark of every earlier group that overlaps this one. After a group accepted at (5, 5),
      // marked at block (6, 6), the group at (6, 5) is skipped.
      const int near[7][2] = {{c, r}, {c + 1, r}, {c, r + 1}, {c + 1, r + 1},
                              {c + 2, r}, {c, r - 1}, {c + 1, r - 1}};
      bool excluded = false;
      for (int k = 0; k < n && !excluded; ++k)
        for (const auto& b : near)
          excluded = excluded || (candidates[k].x == 8 * b[0] && candidates[k].y == 8 * b[1]);
      if (excluded) continue;
      candidates[n].x = static_cast<std::uint16_t>(8 * (c + 1));
      candidates[n].y = static_cast<std::uint16_t>(8 * (r + 1));
      ++n;
    }
  return n;
}

// Distinct labels of the 6 x 6 window around a candidate, in order of appearance, and their
// total size.
void measureSupport(Candidate& cand, ImageView<const std::uint8_t> labels, const int* sizes,
                    int blockSize) {
  cand.labelCount = 0;
  cand.support = 0;
  const int bx = cand.x / blockSize, by = cand.y / blockSize;
  for (int y = by - kWindowBefore; y < by - kWindowBefore + kWindow; ++y)
    for (int x = bx - kWindowBefore; x < bx - kWindowBefore + kWindow; ++x) {
      if (x < 0 || y < 0 || x >= labels.width || y >= labels.height) continue;
      const std::uint8_t l = labels.at(x, y);
      if (l == kUnlabelled) continue;
      // A region counts once with its full size, however few of its blocks lie in the window:
      // regions of 200 and 120 blocks give a support of 320.
      if (std::find(cand.labels.begin(), cand.labels.begin() + cand.labelCount, l) !=
          cand.labels.begin() + cand.labelCount)
        continue;
      cand.labels[static_cast<std::size_t>(cand.labelCount++)] = l;
      cand.support += sizes[l];
    }
}

// The first two by support (selection with the first largest), verified; their positions.
int keepVerified(Candidate* cands, int n, const int* sizes, std::uint16_t* xs, std::uint16_t* ys) {
  for (int i = 0; i < n; ++i) {
    int best = i;
    for (int j = i + 1; j < n; ++j)
      if (cands[j].support > cands[best].support) best = j;
    std::swap(cands[i], cands[best]);
  }
  int kept = 0;
  // Ranking comes before verification, so a lower-ranked candidate does not move up when one of
  // the leaders fails.
  for (int i = 0; i < std::min(n, SingularPoints::kMaxEach); ++i) {
    int large = 0;
    for (int k = 0; k < cands[i].labelCount; ++k)
      large += sizes[cands[i].labels[static_cast<std::size_t>(k)]] > kLargeRegion ? 1 : 0;
    // Region sizes 150, 100 and 60 pass with three large regions and a support of 310. Sizes 250,
    // 100 and 20 reach 370 but fail, because 20 is not above kLargeRegion.
    if (large >= kMinLargeRegions && cands[i].support >= kMinSupport) {
      xs[kept] = cands[i].x;
      ys[kept] = cands[i].y;
      ++kept;
    }
  }
  return kept;
}

Status detectSingularPoints(ImageView<const std::uint8_t> direction8, int blockSize,
                            SingularPoints& points, Diagnostics* diagnostics) {
  // The counts are cleared before the first possible failure, so an error return leaves no points
  // from an earlier call.
  points.coreCount = 0;
  points.deltaCount = 0;
  const int nbx = direction8.width, nby = direction8.height;
  const auto nb = static_cast<std::size_t>(nbx) * static_cast<std::size_t>(nby);
  Image<std::uint8_t> labels = Image<std::uint8_t>::allocate(nbx, nby);
  Image<std::uint8_t> working = Image<std::uint8_t>::allocate(nbx, nby);
  Image<std::uint8_t> classes = Image<std::uint8_t>::allocate(nbx, nby);
  // Every candidate takes a 2 x 2 group of its own: at most one per block.
  HeapBuffer<Candidate> cores = HeapBuffer<Candidate>::allocate(nb);
  HeapBuffer<Candidate> deltas = HeapBuffer<Candidate>::allocate(nb);
  if (!labels || !working || !classes || !cores || !deltas)
    return Status::outOfMemory;

  // Direction regions without the regions of fewer than 3 blocks.
  if (labelRegions(direction8, labels.view(), diagnostics) > kMaxRegions)
    return Status::tooManyDirectionRegions;
  std::array<int, 256> sizes{};
  for (std::size_t k = 0; k < nb; ++k)
    if (labels.data()[k] != kUnlabelled) ++sizes[labels.data()[k]];
  // Only this copy loses its small regions; the Poincare classes still come from direction8. The
  // copy takes nb bytes in one run, so the rows of direction8 must follow each other without gaps.
  std::memcpy(working.data(), direction8.data, nb);
  for (int y = 1; y < nby - 1; ++y)
    for (int x = 1; x < nbx - 1; ++x) {
      const std::uint8_t l = labels.view().at(x, y);
      if (l != kUnlabelled && sizes[l] < kMinRegionBlocks) working.view().at(x, y) = kBackground;
    }
  (void)labelRegions(working.view(), labels.view(), diagnostics);
  // The second labelling replaced the labels, so the old sizes no longer belong to them.
  sizes.fill(0);
  for (std::size_t k = 0; k < nb; ++k)
    if (labels.data()[k] != kUnlabelled) ++sizes[labels.data()[k]];

  std::memset(classes.data(), kClassNone, nb);
  for (int y = 1; y < nby - 1; ++y)
    for (int x = 1; x < nbx - 1; ++x) classes.view().at(x, y) = poincareClass(direction8, x, y);

  const int nCores = findCandidates(classes.view(), kClassCore, cores.data());
  const int nDeltas = findCandidates(classes.view(), kClassDelta, deltas.data());
  for (int k = 0; k < nCores; ++k) measureSupport(cores[static_cast<std::size_t>(k)], labels.view(), sizes.data(), blockSize);
  for (int k = 0; k < nDeltas; ++k) measureSupport(deltas[static_cast<std::size_t>(k)], labels.view(), sizes.data(), blockSize);
  points.coreCount = static_cast<std::uint8_t>(
      keepVerified(cores.data(), nCores, sizes.data(), points.coreX, points.coreY));
  points.deltaCount = static_cast<std::uint8_t>(
      keepVerified(deltas.data(), nDeltas, sizes.data(), points.deltaX, points.deltaY));
  return Status::ok;
}

}  // namespace tavro::enhance
