// The master's geometry: class, silhouette, singular points, and the orientation and
// ridge-period models evaluated over the canvas.
#include <algorithm>
#include <array>
#include <cmath>

#include "synth/det_math.h"
#include "synth/master_stages.h"

namespace tavro::synth {
namespace {

constexpr double kPi = 3.141592653589793;

// Silhouette, in master pixels at 500 dpi.
constexpr double kHalfWidthMin = 165, kHalfWidthMax = 200;
constexpr double kSideAsymmetry = 0.05;
constexpr double kCanvasMargin = 16;
constexpr double kEndMarginMax = 40;
constexpr double kCentreJitter = 8;
constexpr double kLengthMax = 620;
constexpr double kTopHeightMin = 0.9, kTopHeightMax = 1.2;        // of the half width
constexpr double kBottomHeightMin = 0.5, kBottomHeightMax = 0.9;  // of the half width

// Singular points: the field's centre lies this far down the silhouette (a fraction of its
// height) and this far off its axis; offsets below are for a half width of kReferenceHalfWidth
// and scale with the finger.
constexpr double kCentreDownMin = 0.36, kCentreDownMax = 0.46;
constexpr double kCentreAcross = 20;
constexpr double kReferenceHalfWidth = 180;
constexpr double kLoopDeltaAcrossMin = 60, kLoopDeltaAcrossMax = 110;
constexpr double kLoopDeltaDownMin = 70, kLoopDeltaDownMax = 130;
constexpr double kWhorlCoreSeparationMax = 50;
constexpr double kWhorlDeltaAcrossMin = 110, kWhorlDeltaAcrossMax = 160;
constexpr double kWhorlDeltaDownMin = 110, kWhorlDeltaDownMax = 170;
constexpr double kTentedCoreDown = 20;
constexpr double kTentedDeltaAcross = 15;
constexpr int kPullSteps = 20;
constexpr double kPullFraction = 0.1;
constexpr double kTentedDeltaDownMin = 50, kTentedDeltaDownMax = 90;

// Orientation: the largest correction of a singular point's angle at a knot, radians; the
// spread of the field's base angle.
constexpr double kCorrectionMax = 0.85;
constexpr double kBaseAngleSpread = 0.25;
constexpr double kArchWidthMin = 70, kArchWidthMax = 120;
constexpr double kArchSlopeMin = 0.35, kArchSlopeMax = 0.7;
constexpr double kArchFallMin = 150, kArchFallMax = 260;
// The field's bend: wavelengths (pixels) and largest amplitude (radians) of its waves.
constexpr double kBendLengthMin = 200, kBendLengthMax = 500;
constexpr double kBendAmplitudeMax = 0.2;

// Period: the base period, its rise above the highest core and below the lowest delta (over
// kRiseDistance pixels), its rise towards the sides (over kSideRiseDistance pixels from the
// field's centre: without it the ridges fanning out down the sides must fork and end far more
// often than real ones, and such minutiae look alike from finger to finger), and the
// undulations.
constexpr double kBasePeriodMin = 8.0, kBasePeriodMax = 10.8;
constexpr double kTopRiseMin = 0.6, kTopRiseMax = 1.6;
constexpr double kBottomRiseMin = 0.4, kBottomRiseMax = 1.2;
constexpr double kRiseDistance = 120;
constexpr double kSideRiseMin = 0.4, kSideRiseMax = 1.2;
constexpr double kSideRiseDistance = 160;
constexpr double kWaveLengthMin = 180, kWaveLengthMax = 400;
constexpr double kWaveAmplitudeMin = 0.1, kWaveAmplitudeMax = 0.3;
// An arch's period rises above and below its centre at these distances.
constexpr double kArchTopOffset = 40, kArchBottomOffset = 150;

double smoothStep(double t) {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  return t * t * (3 - 2 * t);
}

// A plane wave amplitude * f(kx x + ky y + phase) of a random wavelength, direction, phase and
// amplitude, drawn in that order.
void drawPlaneWave(RandomStream& random, double lengthMin, double lengthMax, double amplitudeMin,
                   double amplitudeMax, double& kx, double& ky, double& phase, double& amplitude) {
  const double k = 2 * kPi / random.uniform(lengthMin, lengthMax);
  const double direction = random.uniform(0, kPi);
  kx = k * det::cos(direction);
  ky = k * det::sin(direction);
  phase = random.uniform(0, 2 * kPi);
  amplitude = random.uniform(amplitudeMin, amplitudeMax);
}

}  // namespace

FingerClass classForUniform(double u) {
  double cumulative = 0;
  constexpr int kClasses = static_cast<int>(std::size(kClassFrequency));
  for (int c = 0; c < kClasses - 1; ++c) {
    cumulative += kClassFrequency[c];
    if (u < cumulative) return static_cast<FingerClass>(c);
  }
  return static_cast<FingerClass>(kClasses - 1);
}

bool Silhouette::contains(double x, double y) const {
  if (y < top || y > bottom) return false;
  const double halfWidth = x < centreX ? halfWidthLeft : halfWidthRight;
  const double dx = std::fabs(x - centreX);
  if (dx > halfWidth) return false;
  double dy = 0;
  if (y < top + topHeight) {
    dy = (top + topHeight - y) / topHeight;
  } else if (y > bottom - bottomHeight) {
    dy = (y - (bottom - bottomHeight)) / bottomHeight;
  } else {
    return true;
  }
  const double reach = 1 - dy * dy;
  return dx * dx <= halfWidth * halfWidth * reach;
}

Silhouette drawSilhouette(RandomStream& random, int width, int height) {
  Silhouette s;
  const double halfWidth = std::min(random.uniform(kHalfWidthMin, kHalfWidthMax),
                                    width / 2.0 - kCanvasMargin - kCentreJitter);
  s.halfWidthLeft = halfWidth * random.uniform(1 - kSideAsymmetry, 1 + kSideAsymmetry);
  s.halfWidthRight = halfWidth * random.uniform(1 - kSideAsymmetry, 1 + kSideAsymmetry);
  s.centreX = width / 2.0 + random.uniform(-kCentreJitter, kCentreJitter);
  s.top = random.uniform(kCanvasMargin, kEndMarginMax);
  s.bottom = height - random.uniform(kCanvasMargin, kEndMarginMax);
  // On a tall canvas the finger keeps a finger's length, centred.
  if (s.bottom - s.top > kLengthMax) {
    const double spare = s.bottom - s.top - kLengthMax;
    s.top += spare / 2;
    s.bottom -= spare / 2;
  }
  const double length = s.bottom - s.top;
  s.topHeight = std::min(halfWidth * random.uniform(kTopHeightMin, kTopHeightMax), length * 0.6);
  s.bottomHeight =
      std::min(halfWidth * random.uniform(kBottomHeightMin, kBottomHeightMax), length * 0.35);
  return s;
}

SingularLayout placeSingularPoints(RandomStream& random, FingerClass c, const Silhouette& s) {
  using Kind = SingularPoint::Kind;
  SingularLayout layout;
  const double scale = (s.halfWidthLeft + s.halfWidthRight) / 2 / kReferenceHalfWidth;
  const double cx = s.centreX + scale * random.uniform(-kCentreAcross, kCentreAcross);
  const double cy = s.top + (s.bottom - s.top) * random.uniform(kCentreDownMin, kCentreDownMax);
  layout.archX = cx;
  layout.archY = cy;
  const auto draw = [&](double lo, double hi) { return scale * random.uniform(lo, hi); };
  switch (c) {
    case FingerClass::arch:
      break;
    case FingerClass::tentedArch: {
      const double coreY = cy + scale * kTentedCoreDown;
      layout.points.push_back({Kind::core, cx, coreY});
      layout.points.push_back({Kind::delta, cx + draw(-kTentedDeltaAcross, kTentedDeltaAcross),
                               coreY + draw(kTentedDeltaDownMin, kTentedDeltaDownMax)});
      break;
    }
    case FingerClass::leftLoop:
    case FingerClass::rightLoop: {
      // A left loop's ridges enter and leave on the left: its delta is on the right.
      const double side = c == FingerClass::leftLoop ? 1 : -1;
      layout.points.push_back({Kind::core, cx, cy});
      const double across = draw(kLoopDeltaAcrossMin, kLoopDeltaAcrossMax);
      const double down = draw(kLoopDeltaDownMin, kLoopDeltaDownMax);
      layout.points.push_back({Kind::delta, cx + side * across, cy + down});
      break;
    }
    case FingerClass::whorl: {
      const double separation = draw(0, kWhorlCoreSeparationMax);
      const double direction = random.uniform(0, kPi);
      const double ox = separation / 2 * det::cos(direction);
      const double oy = separation / 2 * det::sin(direction);
      layout.points.push_back({Kind::core, cx - ox, cy - oy});
      layout.points.push_back({Kind::core, cx + ox, cy + oy});
      const double leftAcross = draw(kWhorlDeltaAcrossMin, kWhorlDeltaAcrossMax);
      const double leftDown = draw(kWhorlDeltaDownMin, kWhorlDeltaDownMax);
      const double rightAcross = draw(kWhorlDeltaAcrossMin, kWhorlDeltaAcrossMax);
      const double rightDown = draw(kWhorlDeltaDownMin, kWhorlDeltaDownMax);
      layout.points.push_back({Kind::delta, cx - leftAcross, cy + leftDown});
      layout.points.push_back({Kind::delta, cx + rightAcross, cy + rightDown});
      break;
    }
  }
  // A point drawn off the finger moves towards the field's centre until it is on it.
  for (SingularPoint& p : layout.points)
    for (int step = 0; step < kPullSteps && !s.contains(p.x, p.y); ++step) {
      p.x += (cx - p.x) * kPullFraction;
      p.y += (cy - p.y) * kPullFraction;
    }
  return layout;
}

OrientationModel drawOrientationModel(RandomStream& random, FingerClass c,
                                      const SingularLayout& layout) {
  OrientationModel m;
  m.fingerClass = c;
  m.points = layout.points;
  m.baseAngle = random.uniform(-kBaseAngleSpread, kBaseAngleSpread);
  for (std::size_t k = 0; k < m.points.size(); ++k) {
    std::vector<double> knots(OrientationModel::kKnots + 1);
    for (int i = 0; i < OrientationModel::kKnots; ++i)
      knots[i] = random.uniform(-kCorrectionMax, kCorrectionMax);
    knots[OrientationModel::kKnots] = knots[0];
    m.corrections.push_back(std::move(knots));
  }
  m.archX = layout.archX;
  m.archY = layout.archY;
  m.archWidth = random.uniform(kArchWidthMin, kArchWidthMax);
  m.archSlope = random.uniform(kArchSlopeMin, kArchSlopeMax);
  m.archFall = random.uniform(kArchFallMin, kArchFallMax);
  for (int w = 0; w < OrientationModel::kBendWaves; ++w)
    drawPlaneWave(random, kBendLengthMin, kBendLengthMax, 0, kBendAmplitudeMax, m.bendKx[w],
                  m.bendKy[w], m.bendPhase[w], m.bendAmplitude[w]);
  return m;
}

double OrientationModel::angleAt(double x, double y) const {
  double bend = 0;
  for (int w = 0; w < kBendWaves; ++w)
    bend += bendAmplitude[w] * det::sin(bendKx[w] * x + bendKy[w] * y + bendPhase[w]);
  return bend + unbentAngleAt(x, y);
}

double OrientationModel::unbentAngleAt(double x, double y) const {
  if (fingerClass == FingerClass::arch) {
    // Ridges rise towards the arch's axis; the bend fades below its centre.
    const double u = (x - archX) / archWidth;
    const double below = y > archY ? (y - archY) / archFall : 0;
    const double slope = archSlope * (-2 * u) * det::exp(-u * u - below * below);
    return baseAngle + det::atan2(slope, 1);
  }
  // Zero-pole model: each core adds half its angle, each delta subtracts half of it, after a
  // piecewise-linear correction of that angle (which keeps the point's index).
  constexpr double kKnotStep = 2 * kPi / kKnots;
  double angle = baseAngle;
  for (std::size_t k = 0; k < points.size(); ++k) {
    const double alpha = det::atan2(-(y - points[k].y), x - points[k].x);
    double t = (alpha + kPi) / kKnotStep;
    int i = static_cast<int>(std::floor(t));
    i = std::clamp(i, 0, kKnots - 1);
    t -= i;
    const std::vector<double>& knots = corrections[k];
    const double corrected = alpha + knots[i] + (knots[i + 1] - knots[i]) * t;
    angle += points[k].kind == SingularPoint::Kind::core ? corrected / 2 : -corrected / 2;
  }
  return angle;
}

PeriodModel drawPeriodModel(RandomStream& random, FingerClass c, const SingularLayout& layout) {
  PeriodModel m;
  m.base = random.uniform(kBasePeriodMin, kBasePeriodMax);
  m.topRise = random.uniform(kTopRiseMin, kTopRiseMax);
  m.bottomRise = random.uniform(kBottomRiseMin, kBottomRiseMax);
  m.topY = layout.archY - kArchTopOffset;
  m.bottomY = layout.archY + kArchBottomOffset;
  if (c != FingerClass::arch) {
    double highestCore = layout.points.front().y, lowest = layout.points.front().y;
    for (const SingularPoint& p : layout.points) {
      if (p.kind == SingularPoint::Kind::core) highestCore = std::min(highestCore, p.y);
      lowest = std::max(lowest, p.y);
    }
    m.topY = highestCore;
    m.bottomY = lowest;
  }
  m.centreX = layout.archX;
  m.sideRise = random.uniform(kSideRiseMin, kSideRiseMax);
  for (int w = 0; w < PeriodModel::kWaves; ++w)
    drawPlaneWave(random, kWaveLengthMin, kWaveLengthMax, kWaveAmplitudeMin, kWaveAmplitudeMax,
                  m.waveKx[w], m.waveKy[w], m.wavePhase[w], m.waveAmplitude[w]);
  return m;
}

std::vector<float> periodMap(const PeriodModel& m, int columns, int rows, double originX,
                             double originY, double step) {
  // cos(kx x + ky y + phase) from per-column and per-row factors.
  std::vector<double> colCos(static_cast<std::size_t>(columns) * PeriodModel::kWaves);
  std::vector<double> colSin(colCos.size());
  std::vector<double> rowCos(static_cast<std::size_t>(rows) * PeriodModel::kWaves);
  std::vector<double> rowSin(rowCos.size());
  for (int i = 0; i < columns; ++i)
    for (int w = 0; w < PeriodModel::kWaves; ++w) {
      const double a = m.waveKx[w] * (originX + step * i) + m.wavePhase[w];
      colCos[i * PeriodModel::kWaves + w] = det::cos(a);
      colSin[i * PeriodModel::kWaves + w] = det::sin(a);
    }
  for (int j = 0; j < rows; ++j)
    for (int w = 0; w < PeriodModel::kWaves; ++w) {
      const double a = m.waveKy[w] * (originY + step * j);
      rowCos[j * PeriodModel::kWaves + w] = det::cos(a);
      rowSin[j * PeriodModel::kWaves + w] = det::sin(a);
    }
  std::vector<float> map(static_cast<std::size_t>(columns) * rows);
  for (int j = 0; j < rows; ++j) {
    const double y = originY + step * j;
    const double rise = m.topRise * smoothStep((m.topY - y) / kRiseDistance) +
                        m.bottomRise * smoothStep((y - m.bottomY) / kRiseDistance);
    for (int i = 0; i < columns; ++i) {
      const double x = originX + step * i;
      const double side = m.sideRise * smoothStep(std::fabs(x - m.centreX) / kSideRiseDistance);
      double period = m.base + rise + side;
      for (int w = 0; w < PeriodModel::kWaves; ++w)
        period += m.waveAmplitude[w] *
                  (colCos[i * PeriodModel::kWaves + w] * rowCos[j * PeriodModel::kWaves + w] -
                   colSin[i * PeriodModel::kWaves + w] * rowSin[j * PeriodModel::kWaves + w]);
      map[static_cast<std::size_t>(j) * columns + i] =
          static_cast<float>(std::clamp(period, kMinPeriod, kMaxPeriod));
    }
  }
  return map;
}

}  // namespace tavro::synth
