// Worn and dry skin: a finger's ridges are not printed whole everywhere. Over patches of the
// finger, fixed for that finger, the ridges are broken into fragments, as a dry or worn finger
// prints them; the ridge structure beneath, and with it the true minutiae, stays as it was grown.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "synth/det_math.h"
#include "synth/master_stages.h"

namespace tavro::synth {
namespace {

// Value noise: uniform values at the corners of square cells, bilinear between them.
class Lattice {
 public:
  Lattice(RandomStream& random, int columns, int rows, double cell)
      : cell_(cell),
        columns_(static_cast<int>(std::floor(columns / cell)) + 2),
        rows_(static_cast<int>(std::floor(rows / cell)) + 2),
        limitX_(columns > 0 ? columns - 1 : 0),
        limitY_(rows > 0 ? rows - 1 : 0),
        values_(static_cast<std::size_t>(columns_) * rows_) {
    for (double& v : values_) v = random.uniform();
  }
  // At grid point (i, j), 0 <= i < columns, 0 <= j < rows.
  [[nodiscard]] double at(int i, int j) const { return at(static_cast<double>(i), static_cast<double>(j)); }
  // At a point between grid points, kept to the grid.
  [[nodiscard]] double at(double i, double j) const {
    const double x = std::clamp(i, 0.0, limitX_) / cell_, y = std::clamp(j, 0.0, limitY_) / cell_;
    const int a = static_cast<int>(std::floor(x)), b = static_cast<int>(std::floor(y));
    const double fx = x - a, fy = y - b;
    const double* v = values_.data() + static_cast<std::size_t>(b) * columns_ + a;
    const double top = v[0] + (v[1] - v[0]) * fx;
    const double bottom = v[columns_] + (v[columns_ + 1] - v[columns_]) * fx;
    return top + (bottom - top) * fy;
  }

 private:
  double cell_;
  int columns_, rows_;
  double limitX_, limitY_;
  std::vector<double> values_;
};

}  // namespace

void wearRidges(RandomStream& random, RidgeGrid& grid, const std::vector<float>& angles,
                const std::vector<SingularPoint>& points, const std::vector<TrueMinutia>& minutiae) {
  const double coverage = kWearCoverageMax * random.uniform();
  const Lattice patches(random, grid.columns, grid.rows, kWearPatchCell);
  const Lattice grain(random, grid.columns, grid.rows, kWearGrainCell);
  const double clear = kWearClearRadius / kGridStep;
  // The grid points about each true minutia, which stay as grown.
  std::vector<std::uint8_t> kept(grid.values.size(), 0);
  const double keep = kWearMinutiaClear / kGridStep;
  const int reach = static_cast<int>(std::ceil(keep));
  for (const TrueMinutia& t : minutiae) {
    const double mx = (t.x - 0.5) / kGridStep, my = (t.y - 0.5) / kGridStep;
    const int ci = static_cast<int>(std::floor(mx + 0.5)), cj = static_cast<int>(std::floor(my + 0.5));
    for (int j = std::max(0, cj - reach); j <= std::min(grid.rows - 1, cj + reach); ++j)
      for (int i = std::max(0, ci - reach); i <= std::min(grid.columns - 1, ci + reach); ++i)
        if ((i - mx) * (i - mx) + (j - my) * (j - my) <= keep * keep)
          kept[static_cast<std::size_t>(j) * grid.columns + i] = 1;
  }
  for (int j = 0; j < grid.rows; ++j)
    for (int i = 0; i < grid.columns; ++i) {
      // Worn where the fine grain rises above a level that the patch field lowers.
      double level = 1 - 2 * coverage * patches.at(i, j);
      // The pattern's centre stays readable: a singular point's surroundings wear less.
      for (const SingularPoint& s : points) {
        const double dx = (s.x - 0.5) / kGridStep - i, dy = (s.y - 0.5) / kGridStep - j;
        const double d = std::sqrt(dx * dx + dy * dy);
        if (d < clear) level += (1 - d / clear) * 2 * coverage;
      }
      const std::size_t p = static_cast<std::size_t>(j) * grid.columns + i;
      if (kept[p]) continue;
      // The grain drawn out along the ridge, so that a worn ridge breaks into dashes that still
      // show its direction, not into dots. Known fault, kept until the measurements made on this
      // output are made again: the field's angles turn counter-clockwise as the image is seen (y
      // downwards), so the ridge runs along (cos a, -sin a); the step below takes +sin a and
      // draws the dashes mirrored, across slanted ridges.
      const double a = angles[p];
      const double ux = det::cos(a) * kWearAlongStep, uy = det::sin(a) * kWearAlongStep;
      double sum = 0;
      for (int k = -kWearAlongTaps; k <= kWearAlongTaps; ++k) sum += grain.at(i + k * ux, j + k * uy);
      const double along = 0.5 + (sum / (2 * kWearAlongTaps + 1) - 0.5) * kWearAlongGain;
      const double worn = std::clamp((along - level) / kWearRamp, 0.0, 1.0);
      float& v = grid.values[p];
      v = std::min(v, static_cast<float>(1 - 2 * worn));
    }
}

}  // namespace tavro::synth
