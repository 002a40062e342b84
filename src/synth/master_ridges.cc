// The master's ridges: grown from seeds by iterated space-variant Gabor filtering on a grid of
// half the master's resolution, rendered at full resolution, and their minutiae found on the
// thinned pattern.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "base/simd.h"

#include "synth/det_math.h"
#include "synth/master_stages.h"

namespace tavro::synth {
namespace {

constexpr double kPi = 3.141592653589793;

// The filter bank: orientations in steps of pi / kOrientationBins, periods (master pixels) from
// kMinPeriod in steps of kPeriodBinStep, kernels of (2 kKernelRadius + 1)^2 grid points.
constexpr int kOrientationBins = 32;
constexpr double kPeriodBinStep = 0.25;
constexpr int kPeriodBins = static_cast<int>((kMaxPeriod - kMinPeriod) / kPeriodBinStep) + 1;
constexpr int kKernelRadius = 5;
constexpr int kKernelSide = 2 * kKernelRadius + 1;
static_assert(kKernelSide == kGaborSide);
constexpr int kKernelTaps = kKernelSide * kKernelSide;
// A kernel row is stored as kLanes-wide groups (the last padded with zero taps), so that the
// filter sums lane by lane: kLanes independent sums in a fixed order, which the compiler may
// keep in one vector register and which give the same bits either way.
constexpr int kLanes = kGaborLanes;
constexpr int kPaddedSide = (kKernelSide + kLanes - 1) / kLanes * kLanes;
static_assert(kPaddedSide == kGaborRowStride);
constexpr int kPaddedTaps = kKernelSide * kPaddedSide;
// The Gaussian envelope's spread across and along the ridges, in periods: wider along the
// ridges keeps them continuous, so fewer of them end.
constexpr double kSigmaAcross = 0.45;
constexpr double kSigmaAlong = 0.65;

// Growth: one seed per kSeedCell x kSeedCell grid points (where the patches meet, ridges end
// and fork), the iterations, and the gain after each filtering (values are then clipped to
// [-1, 1], which makes the pattern saturate into ridges). Cells of 60 rather than 36 make
// fewer seams, whose minutiae are much alike from finger to finger; 25 iterations still fill
// the larger cells.
constexpr int kSeedCell = 60;
constexpr int kSeedTries = 16;
constexpr int kGrowthIterations = 25;
constexpr float kGrowthGain = 3.0f;
// Blocks of the grid that the growth skips while no pattern is near them.
constexpr int kActivityBlock = 16;
static_assert(kActivityBlock > kKernelRadius);

// Rendering: the grid value times this gain, clipped to [-1, 1], maps to grey 255 .. 0.
constexpr float kRenderGain = 1.5f;
constexpr double kGreyMid = 127.5;

// Minutiae: none nearer than kEdgeMargin pixels to the silhouette's edge; a minutia joined to
// another by a skeleton path shorter than kArtefactLength pixels (a spur, a bridge, a short
// ridge) is an artefact of the thinning, and both go; angles from kAngleTrace pixels of ridge.
constexpr int kEdgeMargin = 12;
constexpr int kEdgeProbes = 16;
constexpr int kArtefactLength = 8;
constexpr int kAngleTrace = 10;
constexpr std::uint8_t kRidgeThreshold = 128;

struct KernelBank {
  std::vector<float> taps;  // [orientation][period][row][kPaddedSide]
  const float* kernel(int orientation, int period) const {
    return taps.data() +
           (static_cast<std::size_t>(orientation) * kPeriodBins + period) * kPaddedTaps;
  }
};

const KernelBank& kernelBank() {
  static const KernelBank bank = [] {
    KernelBank b;
    b.taps.assign(static_cast<std::size_t>(kOrientationBins) * kPeriodBins * kPaddedTaps, 0.0f);
    std::array<double, kKernelTaps> envelope{}, wave{};
    for (int o = 0; o < kOrientationBins; ++o) {
      const double theta = o * kPi / kOrientationBins;
      const double c = det::cos(theta), s = det::sin(theta);
      for (int q = 0; q < kPeriodBins; ++q) {
        const double period = (kMinPeriod + q * kPeriodBinStep) / kGridStep;
        const double sa = kSigmaAlong * period, sc = kSigmaAcross * period;
        double weight = 0, weighted = 0;
        for (int dy = -kKernelRadius; dy <= kKernelRadius; ++dy)
          for (int dx = -kKernelRadius; dx <= kKernelRadius; ++dx) {
            const int t = (dy + kKernelRadius) * kKernelSide + dx + kKernelRadius;
            // The ridge runs along (cos, -sin) in image coordinates; across is its normal.
            const double along = dx * c - dy * s;
            const double across = dx * s + dy * c;
            const double r = std::sqrt(static_cast<double>(dx * dx + dy * dy));
            constexpr double kTaperRadius = kKernelRadius + 1;
            const double taper =
                r < kTaperRadius ? 0.5 * (1 + det::cos(kPi * r / kTaperRadius)) : 0;
            envelope[t] = taper * det::exp(-(along * along / (2 * sa * sa) +
                                             across * across / (2 * sc * sc)));
            wave[t] = det::cos(2 * kPi * across / period);
            weight += envelope[t];
            weighted += envelope[t] * wave[t];
          }
        // No response to a uniform field, a response of 1 to ridges of its own period.
        const double mean = weighted / weight;
        double response = 0;
        for (int t = 0; t < kKernelTaps; ++t) response += envelope[t] * (wave[t] - mean) * wave[t];
        float* out = b.taps.data() + (static_cast<std::size_t>(o) * kPeriodBins + q) * kPaddedTaps;
        for (int t = 0; t < kKernelTaps; ++t)
          out[t / kKernelSide * kPaddedSide + t % kKernelSide] =
              static_cast<float>(envelope[t] * (wave[t] - mean) / response);
      }
    }
    return b;
  }();
  return bank;
}

int orientationBin(double angle) {
  double a = std::fmod(angle, kPi);
  if (a < 0) a += kPi;
  const int bin = static_cast<int>(std::floor(a / (kPi / kOrientationBins) + 0.5));
  return bin % kOrientationBins;
}

int periodBin(double period) {
  const int bin = static_cast<int>(std::floor((period - kMinPeriod) / kPeriodBinStep + 0.5));
  return std::clamp(bin, 0, kPeriodBins - 1);
}

}  // namespace

float gaborSumPlain(const float* kernel, const float* source, std::ptrdiff_t stride) {
  // kLanes partial sums over every row, added up at the end in a fixed order.
  float lanes[kLanes] = {};
  for (int ky = 0; ky < kKernelSide; ++ky) {
    const float* row = source + ky * stride;
    const float* kr = kernel + ky * kPaddedSide;
    for (int kx = 0; kx < kPaddedSide; kx += kLanes)
      for (int l = 0; l < kLanes; ++l) lanes[l] += kr[kx + l] * row[kx + l];
  }
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

#if TAVRO_SSE2
float gaborSumSse2(const float* kernel, const float* source, std::ptrdiff_t stride) {
  static_assert(kLanes == 4);
  __m128 lanes = _mm_setzero_ps();
  for (int ky = 0; ky < kKernelSide; ++ky) {
    const float* row = source + ky * stride;
    const float* kr = kernel + ky * kPaddedSide;
    for (int kx = 0; kx < kPaddedSide; kx += kLanes)
      lanes = _mm_add_ps(lanes, _mm_mul_ps(_mm_loadu_ps(kr + kx), _mm_loadu_ps(row + kx)));
  }
  float l[kLanes];
  _mm_storeu_ps(l, lanes);
  return (l[0] + l[1]) + (l[2] + l[3]);
}
#endif

GaborSum gaborSumAt(KernelLevel level) {
  GaborSum f = gaborSumPlain;
#if TAVRO_SSE2
  offerKernel(f, level, KernelLevel::sse2, gaborSumSse2);
#endif
  (void)level;
  return f;
}

RidgeGrid growRidges(RandomStream& seeds, int columns, int rows,
                     const std::vector<std::uint8_t>& inside, const std::vector<float>& orientation,
                     const std::vector<float>& period, KernelLevel level) {
  const KernelBank& bank = kernelBank();
  const GaborSum gaborSum = gaborSumAt(level);
  const std::size_t n = static_cast<std::size_t>(columns) * rows;
  // Each grid point's kernel, once.
  std::vector<const float*> kernels(n, nullptr);
  for (std::size_t p = 0; p < n; ++p) {
    if (!inside[p]) continue;
    kernels[p] = bank.kernel(orientationBin(orientation[p]), periodBin(period[p]));
  }
  // Two padded planes, zero around the grid so that no tap needs a bounds check.
  // The padded taps read up to kPaddedSide - kKernelSide points past the right edge.
  const int stride = columns + 2 * kKernelRadius + (kPaddedSide - kKernelSide);
  const std::size_t planeSize = static_cast<std::size_t>(stride) * (rows + 2 * kKernelRadius);
  std::vector<float> current(planeSize, 0.0f), next(planeSize, 0.0f);
  const auto at = [&](int i, int j) {
    return static_cast<std::size_t>(j + kKernelRadius) * stride + i + kKernelRadius;
  };

  // One seed in each cell of a square lattice, at a random point of the cell, so that the
  // growing patches meet everywhere within the iterations; cells outside the finger have none.
  for (int cj = 0; cj < rows; cj += kSeedCell)
    for (int ci = 0; ci < columns; ci += kSeedCell) {
      const int cellColumns = std::min(kSeedCell, columns - ci);
      const int cellRows = std::min(kSeedCell, rows - cj);
      for (int tries = 0; tries < kSeedTries; ++tries) {
        const int i = ci + static_cast<int>(seeds.below(static_cast<std::uint32_t>(cellColumns)));
        const int j = cj + static_cast<int>(seeds.below(static_cast<std::uint32_t>(cellRows)));
        if (!inside[static_cast<std::size_t>(j) * columns + i]) continue;
        current[at(i, j)] = 1.0f;
        break;
      }
    }

  const int blockColumns = (columns + kActivityBlock - 1) / kActivityBlock;
  const int blockRows = (rows + kActivityBlock - 1) / kActivityBlock;
  std::vector<std::uint8_t> active(static_cast<std::size_t>(blockColumns) * blockRows);
  std::vector<std::uint8_t> occupied(active.size());
  const auto blockOf = [&](int i, int j) {
    return static_cast<std::size_t>(j / kActivityBlock) * blockColumns + i / kActivityBlock;
  };
  for (int iteration = 0; iteration < kGrowthIterations; ++iteration) {
    // A block is filtered when it or a neighbour holds any pattern.
    std::fill(occupied.begin(), occupied.end(), 0);
    for (int j = 0; j < rows; ++j)
      for (int i = 0; i < columns; ++i)
        if (current[at(i, j)] != 0.0f) occupied[blockOf(i, j)] = 1;
    for (int bj = 0; bj < blockRows; ++bj)
      for (int bi = 0; bi < blockColumns; ++bi) {
        std::uint8_t any = 0;
        for (int nj = std::max(0, bj - 1); nj <= std::min(blockRows - 1, bj + 1); ++nj)
          for (int ni = std::max(0, bi - 1); ni <= std::min(blockColumns - 1, bi + 1); ++ni)
            any |= occupied[static_cast<std::size_t>(nj) * blockColumns + ni];
        active[static_cast<std::size_t>(bj) * blockColumns + bi] = any;
      }
    for (int j = 0; j < rows; ++j) {
      for (int i = 0; i < columns; ++i) {
        const std::size_t p = static_cast<std::size_t>(j) * columns + i;
        float value = 0.0f;
        if (kernels[p] != nullptr && active[blockOf(i, j)]) {
          const float* source = current.data() + at(i - kKernelRadius, j - kKernelRadius);
          const float sum = gaborSum(kernels[p], source, stride);
          value = std::clamp(kGrowthGain * sum, -1.0f, 1.0f);
        }
        next[at(i, j)] = value;
      }
    }
    current.swap(next);
  }

  RidgeGrid grid;
  grid.columns = columns;
  grid.rows = rows;
  grid.values.resize(n);
  for (int j = 0; j < rows; ++j)
    for (int i = 0; i < columns; ++i)
      grid.values[static_cast<std::size_t>(j) * columns + i] = current[at(i, j)];
  return grid;
}

void renderRidges(const RidgeGrid& grid, const std::vector<std::uint8_t>& silhouette, int width,
                  int height, std::vector<std::uint8_t>& ridges) {
  ridges.assign(static_cast<std::size_t>(width) * height, 255);
  const auto value = [&](int i, int j) {
    i = std::clamp(i, 0, grid.columns - 1);
    j = std::clamp(j, 0, grid.rows - 1);
    return grid.values[static_cast<std::size_t>(j) * grid.columns + i];
  };
  for (int y = 0; y < height; ++y) {
    // Master pixel y sits at grid row (y - 0.5) / 2.
    const double gy = (y - 0.5) / kGridStep;
    const int j = static_cast<int>(std::floor(gy));
    const float fy = static_cast<float>(gy - j);
    for (int x = 0; x < width; ++x) {
      const std::size_t p = static_cast<std::size_t>(y) * width + x;
      if (!silhouette[p]) continue;
      const double gx = (x - 0.5) / kGridStep;
      const int i = static_cast<int>(std::floor(gx));
      const float fx = static_cast<float>(gx - i);
      const float top = value(i, j) + (value(i + 1, j) - value(i, j)) * fx;
      const float bottom = value(i, j + 1) + (value(i + 1, j + 1) - value(i, j + 1)) * fx;
      const float v = std::clamp((top + (bottom - top) * fy) * kRenderGain, -1.0f, 1.0f);
      ridges[p] = static_cast<std::uint8_t>(std::floor(kGreyMid - kGreyMid * v + 0.5));
    }
  }
}

namespace {

// The 8 neighbours in circular order from north, clockwise as the image is seen.
constexpr int kNeighbourX[8] = {0, 1, 1, 1, 0, -1, -1, -1};
constexpr int kNeighbourY[8] = {-1, -1, 0, 1, 1, 1, 0, -1};

class Skeleton {
 public:
  Skeleton(int width, int height) : width_(width), height_(height),
      pixels_(static_cast<std::size_t>(width) * height, 0) {}
  int width() const { return width_; }
  int height() const { return height_; }
  std::uint8_t get(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    return pixels_[static_cast<std::size_t>(y) * width_ + x];
  }
  void set(int x, int y, std::uint8_t v) { pixels_[static_cast<std::size_t>(y) * width_ + x] = v; }
  std::array<std::uint8_t, 8> neighbours(int x, int y) const {
    std::array<std::uint8_t, 8> n{};
    for (int k = 0; k < 8; ++k) n[k] = get(x + kNeighbourX[k], y + kNeighbourY[k]);
    return n;
  }
  // Transitions from background to ridge around the pixel.
  int crossings(int x, int y) const {
    const auto n = neighbours(x, y);
    int c = 0;
    for (int k = 0; k < 8; ++k) c += (n[k] == 0 && n[(k + 1) % 8] != 0) ? 1 : 0;
    return c;
  }

 private:
  int width_, height_;
  std::vector<std::uint8_t> pixels_;
};

// Zhang and Suen's thinning, over the whole image, until nothing changes.
void thin(Skeleton& s) {
  std::vector<std::pair<int, int>> remove;
  for (bool changed = true; changed;) {
    changed = false;
    for (int pass = 0; pass < 2; ++pass) {
      remove.clear();
      for (int y = 0; y < s.height(); ++y)
        for (int x = 0; x < s.width(); ++x) {
          if (!s.get(x, y)) continue;
          const auto n = s.neighbours(x, y);  // n[0] north, n[2] east, n[4] south, n[6] west
          int count = 0;
          for (std::uint8_t v : n) count += v;
          if (count < 2 || count > 6 || s.crossings(x, y) != 1) continue;
          if (pass == 0 && ((n[0] && n[2] && n[4]) || (n[2] && n[4] && n[6]))) continue;
          if (pass == 1 && ((n[0] && n[2] && n[6]) || (n[0] && n[4] && n[6]))) continue;
          remove.emplace_back(x, y);
        }
      for (auto [x, y] : remove) s.set(x, y, 0);
      changed = changed || !remove.empty();
    }
  }
}

struct Trace {
  int endX = 0, endY = 0;
  int length = 0;
  bool metMinutia = false;  // stopped on another ending or junction
  bool deadEnd = false;     // the line ended
};

// Follows the skeleton from (x, y) through its neighbour (x + dx, y + dy) for up to `steps`
// pixels, stopping at a pixel that is not on a plain line.
Trace traceBranch(const Skeleton& s, int x, int y, int dx, int dy, int steps) {
  Trace t;
  int cx = x + dx, cy = y + dy;
  t.length = 1;
  // The minutia's other neighbours start other branches: this one never steps on them.
  std::vector<std::pair<int, int>> visited = {{x, y}};
  for (int k = 0; k < 8; ++k) visited.emplace_back(x + kNeighbourX[k], y + kNeighbourY[k]);
  while (t.length < steps) {
    if (s.crossings(cx, cy) != 2) {
      t.metMinutia = true;
      break;
    }
    // The next pixel: a neighbour not yet visited, 4-neighbours first.
    int nx = 0, ny = 0;
    bool found = false;
    for (int pref = 0; pref < 2 && !found; ++pref)
      for (int k = pref; k < 8 && !found; k += 2) {
        const int qx = cx + kNeighbourX[k], qy = cy + kNeighbourY[k];
        if (!s.get(qx, qy)) continue;
        if (std::find(visited.begin(), visited.end(), std::make_pair(qx, qy)) != visited.end())
          continue;
        nx = qx;
        ny = qy;
        found = true;
      }
    if (!found) {
      t.deadEnd = true;
      break;
    }
    cx = nx;
    cy = ny;
    visited.emplace_back(cx, cy);
    ++t.length;
  }
  t.endX = cx;
  t.endY = cy;
  return t;
}

double degreesTo(int x, int y, int ex, int ey) {
  constexpr double kDegrees = 180 / kPi;
  double a = det::atan2(-static_cast<double>(ey - y), static_cast<double>(ex - x)) * kDegrees;
  if (a < 0) a += 360;
  if (a >= 360) a -= 360;
  return a + 0.0;  // no negative zero
}

}  // namespace

std::vector<TrueMinutia> findMinutiae(const std::vector<std::uint8_t>& ridges,
                                      const std::vector<std::uint8_t>& silhouette, int width,
                                      int height) {
  Skeleton s(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::size_t p = static_cast<std::size_t>(y) * width + x;
      if (silhouette[p] && ridges[p] < kRidgeThreshold) s.set(x, y, 1);
    }
  thin(s);

  const auto onFinger = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < width && y < height &&
           silhouette[static_cast<std::size_t>(y) * width + x];
  };
  const auto farFromEdge = [&](int x, int y) {
    for (int k = 0; k < kEdgeProbes; ++k) {
      const double a = 2 * kPi * k / kEdgeProbes;
      const int px = static_cast<int>(std::floor(x + kEdgeMargin * det::cos(a) + 0.5));
      const int py = static_cast<int>(std::floor(y + kEdgeMargin * det::sin(a) + 0.5));
      if (!onFinger(px, py)) return false;
    }
    return true;
  };

  struct Candidate {
    int x, y;
    TrueMinutia::Kind kind;
    double angle;
    bool artefact;
  };
  std::vector<Candidate> candidates;
  std::vector<std::pair<int, int>> artefactEnds;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      if (!s.get(x, y)) continue;
      const int c = s.crossings(x, y);
      if (c != 1 && c != 3) continue;
      if (!farFromEdge(x, y)) continue;
      // One branch start per run of ridge neighbours.
      const auto n = s.neighbours(x, y);
      std::vector<Trace> branches;
      for (int k = 0; k < 8; ++k) {
        if (n[k] != 0 && n[(k + 7) % 8] == 0) {
          // Prefer the 4-neighbour of the run, which keeps the trace on the line.
          int start = k;
          if (k % 2 == 1 && n[(k + 1) % 8] != 0) start = (k + 1) % 8;
          branches.push_back(
              traceBranch(s, x, y, kNeighbourX[start], kNeighbourY[start], kAngleTrace));
        }
      }
      bool artefact = false;
      for (const Trace& t : branches)
        if ((t.metMinutia || t.deadEnd) && t.length < kArtefactLength) {
          artefact = true;
          artefactEnds.emplace_back(t.endX, t.endY);
        }
      Candidate cand{x, y, c == 1 ? TrueMinutia::Kind::ending : TrueMinutia::Kind::bifurcation, 0,
                     artefact};
      if (c == 1 && !branches.empty()) {
        cand.angle = degreesTo(x, y, branches[0].endX, branches[0].endY);
      } else if (branches.size() == 3) {
        double a[3];
        for (int b = 0; b < 3; ++b) a[b] = degreesTo(x, y, branches[b].endX, branches[b].endY);
        // The bisector of the two branches closest in angle: the fork's arms.
        double bestGap = 361, bisector = 0;
        for (int b = 0; b < 3; ++b) {
          const double a1 = a[b], a2 = a[(b + 1) % 3];
          double gap = std::fabs(a1 - a2);
          double mid = (a1 + a2) / 2;
          if (gap > 180) {
            gap = 360 - gap;
            mid += 180;
          }
          if (gap < bestGap) {
            bestGap = gap;
            bisector = mid >= 360 ? mid - 360 : mid;
          }
        }
        cand.angle = bisector;
      } else {
        cand.artefact = true;
      }
      candidates.push_back(cand);
    }
  // A candidate at the far end of an artefact's short branch goes too.
  const auto near = [](int ax, int ay, int bx, int by) {
    return std::abs(ax - bx) <= 1 && std::abs(ay - by) <= 1;
  };
  std::vector<TrueMinutia> minutiae;
  for (const Candidate& c : candidates) {
    bool drop = c.artefact;
    for (std::size_t e = 0; e < artefactEnds.size() && !drop; ++e)
      drop = near(c.x, c.y, artefactEnds[e].first, artefactEnds[e].second);
    if (!drop)
      minutiae.push_back({c.kind, static_cast<double>(c.x), static_cast<double>(c.y), c.angle});
  }
  return minutiae;
}

}  // namespace tavro::synth
