// The period map's local detail: ridges that crowd and spread over a few periods.
#include <algorithm>
#include <cstddef>

#include "synth/det_math.h"
#include "synth/master_stages.h"

namespace tavro::synth {
namespace {

constexpr double kPi = 3.141592653589793;
// Each wave's amplitude is the finger's depth times a share drawn from [this, 1].
constexpr double kDetailAmplitudeMin = 0.5;

}  // namespace

// The order of draws is part of the result: depth first, then angle, wavelength, phase and
// amplitude for each wave. Reordering them changes the finger that a seed gives.
PeriodDetail drawPeriodDetail(RandomStream& random) {
  PeriodDetail d;
  const double depth = random.uniform(kDetailDepthMin, kDetailDepthMax);
  for (int w = 0; w < PeriodDetail::kWaves; ++w) {
    const double angle = random.uniform(0, 2 * kPi);
    const double wavelength = random.uniform(kDetailWavelengthMin, kDetailWavelengthMax);
    // The wave vector has length 2 pi / wavelength, so along its direction the sine repeats after
    // one wavelength in master pixels.
    d.waveKx[w] = 2 * kPi / wavelength * det::cos(angle);
    d.waveKy[w] = 2 * kPi / wavelength * det::sin(angle);
    d.wavePhase[w] = random.uniform(0, 2 * kPi);
    d.waveAmplitude[w] = depth * random.uniform(kDetailAmplitudeMin, 1.0);
  }
  return d;
}

// The result is a signed fraction of the period, at most the sum of the amplitudes in size.
double PeriodDetail::changeAt(double x, double y) const {
  double change = 0;
  for (int w = 0; w < kWaves; ++w)
    change += waveAmplitude[w] * det::sin(waveKx[w] * x + waveKy[w] * y + wavePhase[w]);
  return change;
}

void addPeriodDetail(const PeriodDetail& detail, std::vector<float>& periods, int columns,
                     int rows, double originX, double originY, double step) {
  for (int j = 0; j < rows; ++j)
    for (int i = 0; i < columns; ++i) {
      float& p = periods[static_cast<std::size_t>(j) * columns + i];
      // A change of 0.05 turns a period of 9 into 9.45, and -0.05 into 8.55.
      const double changed = p * (1 + detail.changeAt(originX + step * i, originY + step * j));
      // The change can push a period past the limits periodMap kept, so it is clamped again.
      p = static_cast<float>(std::clamp(changed, kMinPeriod, kMaxPeriod));
    }
}

}  // namespace tavro::synth
