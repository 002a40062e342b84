// Rigid alignments fitted to the first matched pairs, and the raw score.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "match/matcher.h"

namespace tavro::match {
namespace {

struct Point {
  double x, y;
};

// Takes a point of set 1 into the frame of set 2: rotation first, then translation. The result is
// not rounded, so residuals keep their fractions.
Point apply(const RigidTransform& t, int x, int y) {
  return {x * t.cosPhi - y * t.sinPhi + t.tx, x * t.sinPhi + y * t.cosPhi + t.ty};
}

// Takes a point of set 2 back into the frame of set 1. It undoes apply in reverse order, so the
// translation must come off before the rotation by the opposite angle.
Point applyInverse(const RigidTransform& t, int x, int y) {
  const double dx = x - t.tx, dy = y - t.ty;
  return {dx * t.cosPhi + dy * t.sinPhi, -dx * t.sinPhi + dy * t.cosPhi};
}

// A square window with strict limits: a difference of 49 on both axes is near, one of 50 on either
// axis is not.
bool near(int ax, int ay, int bx, int by) {
  return std::abs(ax - bx) < kNeighbourhoodHalfSide && std::abs(ay - by) < kNeighbourhoodHalfSide;
}

// A minutia of the set itself is counted too, so the result is at least 1 when (x, y) is one of
// its points.
int countNear(const MinutiaSet& set, int x, int y) {
  int n = 0;
  for (int k = 0; k < set.count; ++k) n += near(set.x[k], set.y[k], x, y) ? 1 : 0;
  return n;
}

// Members of both sets.
int countCommon(const MinutiaBits& a, const MinutiaBits& b) {
  int n = 0;
  for (std::size_t k = 0; k < a.words.size(); ++k) n += std::popcount(a.words[k] & b.words[k]);
  return n;
}

// Members from position `from` on.
int countFrom(const MinutiaBits& a, int from) {
  int n = 0;
  for (std::size_t k = 0; k < a.words.size(); ++k) {
    const int first = static_cast<int>(k) * MinutiaBits::kWordBits;
    std::uint64_t word = a.words[k];
    if (from >= first + MinutiaBits::kWordBits) continue;
    // The words wholly below `from` were skipped above, so the shift stays below the word size.
    // With from - first = 3, bits 0 to 2 are cleared.
    if (from > first) word &= ~std::uint64_t{0} << (from - first);
    n += std::popcount(word);
  }
  return n;
}

// A set's bounding box, each dimension widened to at least 250 pixels.
struct Box {
  int minX, maxX, minY, maxY;
  bool contains(const Point& p) const {
    return p.x >= minX && p.x <= maxX && p.y >= minY && p.y <= maxY;
  }
};

Box overlapBox(const MinutiaSet& set) {
  Box b{kBoxMinStart, 0, kBoxMinStart, 0};
  for (int k = 0; k < set.count; ++k) {
    b.minX = std::min<int>(b.minX, set.x[k]);
    b.maxX = std::max<int>(b.maxX, set.x[k]);
    b.minY = std::min<int>(b.minY, set.y[k]);
    b.maxY = std::max<int>(b.maxY, set.y[k]);
  }
  widenOverlapRange(b.minX, b.maxX);
  widenOverlapRange(b.minY, b.maxY);
  return b;
}

// Subsets of matched-list positions; all hold the anchor pair 0.
constexpr int kSubsetsOfSix = 5;
constexpr int kSubsetSize = 5;
// Each row leaves out one of the positions 5, 4, 3, 2 and 1, in that order, so one bad pair among
// them is absent from one of the fits.
constexpr int kSubsets[kSubsetsOfSix][kSubsetSize] = {
    {0, 1, 2, 3, 4}, {0, 1, 2, 3, 5}, {0, 1, 2, 4, 5}, {0, 1, 3, 4, 5}, {0, 2, 3, 4, 5}};

}  // namespace

void widenOverlapRange(int& lo, int& hi) {
  if (hi - lo >= kOverlapMinExtent) return;
  const int pad = kOverlapMinExtent - (hi - lo);
  lo -= pad / 2;
  hi += (kOverlapMinExtent - (hi - lo)) / 2;
}

// Least-squares rotation and translation from set 1 to set 2: both point groups are centred, the
// angle comes from the summed cross and dot products, and the translation then joins the
// centroids. `k` must be positive, as it divides the sums.
RigidTransform fitRigidTransform(const MatchedPair* const* pairs, int k) {
  double ax = 0, ay = 0, bx = 0, by = 0;
  for (int n = 0; n < k; ++n) {
    ax += pairs[n]->x1;
    ay += pairs[n]->y1;
    bx += pairs[n]->x2;
    by += pairs[n]->y2;
  }
  ax /= k;
  ay /= k;
  bx /= k;
  by /= k;
  double cross = 0, dot = 0;
  for (int n = 0; n < k; ++n) {
    const double aX = pairs[n]->x1 - ax, aY = pairs[n]->y1 - ay;
    const double bX = pairs[n]->x2 - bx, bY = pairs[n]->y2 - by;
    cross += aX * bY - aY * bX;
    dot += aX * bX + aY * bY;
  }
  // A centred point (10, 0) matched to (0, 10) adds 100 to cross and 0 to dot, which gives 90
  // degrees. If all the points coincide, both sums are 0 and the fit is a pure translation.
  const double phi = std::atan2(cross, dot);
  RigidTransform t;
  t.cosPhi = std::cos(phi);
  t.sinPhi = std::sin(phi);
  t.tx = bx - (ax * t.cosPhi - ay * t.sinPhi);
  t.ty = by - (ax * t.sinPhi + ay * t.cosPhi);
  return t;
}

double combineScore(int count1, int count2, int m, std::int64_t product, double meanResidual) {
  if (m < kMinInliers) return 0.0;
  // Raising the capped count to at least `m` keeps the matched share from exceeding 1, for example
  // with 95 inliers against the cap of 90.
  const int e = std::max(std::min(count1, kScoreCountCap), m);
  const int f = std::max(std::min(count2, kScoreCountCap), m);
  const double q = 1.0 / (1.0 + std::sqrt(meanResidual));
  const double me = static_cast<double>(m) / e;
  const double mf = static_cast<double>(m) / f;
  // The share of set 2 is squared, so swapping the sets can change the score. With counts 40 and
  // 120, m = 30 and a mean residual of 9, the shares are 30/40 and 30/90, q is 1/4, and the score
  // is about 0.469 times the product.
  return kScoreFactor * static_cast<double>(product) * me * mf * mf * q * q;
}

namespace {

// Both forms of refineAlignment; `countPairByPair` chooses the plain neighbour counts.
Refinement refine(const MatchedList& matched, const MinutiaSet& set1, const MinutiaSet& set2,
                  bool countPairByPair) {
  const int m0 = matched.count;
  const int n1 = set1.count, n2 = set2.count;
  Refinement best;
  best.overlap1 = n1;
  best.overlap2 = n2;

  // Six pairs or more try all five subsets; five pairs use only the first row, and four pairs its
  // first four positions.
  const int subsetCount = m0 > kSubsetSize ? kSubsetsOfSix : 1;
  const int subsetSize = m0 == 4 ? 4 : kSubsetSize;
  bool lastHadInliers = false;
  // What each pair's weight needs besides the working list, made once for all subsets when
  // the pair is first an inlier: the minutiae of each set near it, and which matched pairs lie
  // near it in set 1.
  std::array<int, kMaxSetMinutiae> nearInSet1, nearInSet2;
  std::array<MinutiaBits, kMaxSetMinutiae> nearPairs;
  // Guards the three arrays above, which start uninitialised: an entry may be read only once its
  // flag is set.
  std::array<bool, kMaxSetMinutiae> known{};
  std::array<MatchedPair, kMaxSetMinutiae> working;
  for (int s = 0; s < subsetCount; ++s) {
    std::array<const MatchedPair*, kSubsetSize> chosen;
    for (int k = 0; k < subsetSize; ++k) chosen[k] = &matched.pairs[kSubsets[s][k]];
    const RigidTransform t = fitRigidTransform(chosen.data(), subsetSize);

    // The working list holds the inliers found so far, then the matched pairs not yet
    // overwritten (those from position w on): as positions of the matched list, the set
    // `inliers` and the range from w.
    MinutiaBits inliers;
    if (countPairByPair)
      std::copy(matched.pairs.begin(), matched.pairs.begin() + m0, working.begin());
    std::int64_t d = 0;
    double sumU = 0, sumR = 0;
    int w = 0;
    for (int k = 0; k < m0; ++k) {
      const MatchedPair& p = matched.pairs[k];
      const Point moved = apply(t, p.x1, p.y1);
      const double ex = moved.x - p.x2, ey = moved.y - p.y2;
      const double r = ex * ex + ey * ey;
      // The limit is on the squared distance, so a pair exactly 10 pixels off is out. The negated
      // test also drops a residual that is not a number.
      if (!(r < kInlierSquaredResidual)) continue;
      if (!known[k]) {
        known[k] = true;
        nearInSet1[k] = countNear(set1, p.x1, p.y1);
        nearInSet2[k] = countNear(set2, p.x2, p.y2);
        for (int k2 = 0; k2 < m0; ++k2)
          if (near(matched.pairs[k2].x1, matched.pairs[k2].y1, p.x1, p.y1)) nearPairs[k].set(k2);
      }
      const int l = nearInSet1[k], h = nearInSet2[k];
      int near1 = 0;
      if (!countPairByPair) {
        // The two terms may count one pair twice, as the plain list does. If pair 0 is rejected
        // and pair 1 is an inlier, pair 1 is written to position 0 and still stands at position 1.
        near1 = countCommon(nearPairs[k], inliers) + countFrom(nearPairs[k], w);
      } else {
        for (int k2 = 0; k2 < m0; ++k2) near1 += near(working[k2].x1, working[k2].y1, p.x1, p.y1);
        // Must follow the count above, which sees the list before this pair is written. As `w`
        // never passes `k`, later pairs are not overwritten.
        working[w] = p;
      }
      // The share of nearby minutiae that are matched: 5 near pairs with 8 and 12 near minutiae
      // give 10/20 = 0.5.
      const double u = l + h != 0 ? 2.0 * near1 / (l + h) : 0.0;
      // The sum is cut to an integer at every step, so two additions of 3.5 give 3 and then 6, not
      // 7. Summing in floating point would change scores.
      d = static_cast<std::int64_t>(static_cast<double>(d) + u * p.votes);
      sumU += u;
      sumR += r;
      inliers.set(k);
      ++w;
    }
    lastHadInliers = w >= kMinInliers;
    // Also keeps `w` from being zero in the divisions below.
    if (!lastHadInliers) continue;
    const double meanU = sumU / w;
    const auto product = static_cast<std::int64_t>(static_cast<double>(d) * meanU);
    const double meanR = sumR / w;
    const double score = combineScore(n1, n2, w, product, meanR);
    // On equal scores the earlier subset stays, and a score of 0 never replaces the defaults.
    if (score > best.bestScore) {
      best.bestScore = score;
      best.product = product;
      best.meanResidual = meanR;
      best.inliers = w;
      best.transform = t;
    }
  }

  if (lastHadInliers) {
    // Each set is counted against the other's box in that box's own frame: set 1 is moved forward,
    // set 2 is moved back.
    const Box box1 = overlapBox(set1), box2 = overlapBox(set2);
    best.overlap1 = 0;
    for (int k = 0; k < n1; ++k)
      best.overlap1 += box2.contains(apply(best.transform, set1.x[k], set1.y[k])) ? 1 : 0;
    best.overlap2 = 0;
    for (int k = 0; k < n2; ++k)
      best.overlap2 += box1.contains(applyInverse(best.transform, set2.x[k], set2.y[k])) ? 1 : 0;
  }
  return best;
}

}  // namespace

// Counts near pairs by walking a real working list, at a cost of one pass over the matched pairs
// for each inlier.
Refinement refineAlignmentPlain(const MatchedList& matched, const MinutiaSet& set1,
                                const MinutiaSet& set2) {
  return refine(matched, set1, set2, true);
}

// Gets the same counts from bit sets, so a change to the working list's rules must be made in both
// branches of refine.
Refinement refineAlignmentPortable(const MatchedList& matched, const MinutiaSet& set1,
                                   const MinutiaSet& set2) {
  return refine(matched, set1, set2, false);
}

}  // namespace tavro::match
