// The stages of a master fingerprint, one function each, for makeMaster and the tests: the
// class, the singular points, the silhouette, the orientation and ridge-period maps, the ridge
// pattern grown by iterated space-variant Gabor filtering, and the minutiae found on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/kernel_level.h"
#include "synth/random.h"
#include "synth/synth.h"

namespace tavro::synth {

// The random streams of a master, one per purpose. Masters use the impression number
// kMasterImpression, which no impression has, so that no master stream equals an impression's.
inline constexpr std::uint32_t kMasterImpression = 0xFFFFFFFFu;
enum MasterStream : std::uint32_t {
  kStreamClass = 1,
  kStreamSingularPoints = 2,
  kStreamSilhouette = 3,
  kStreamOrientation = 4,
  kStreamPeriod = 5,
  kStreamSeeds = 6,
  kStreamPeriodDetail = 7,
  kStreamWear = 8,
};

inline RandomStream masterStream(std::uint64_t seed, std::uint32_t finger, MasterStream purpose) {
  return RandomStream(seed, finger, kMasterImpression, purpose);
}

// The natural frequencies of the five classes, in the order of FingerClass.
inline constexpr double kClassFrequency[] = {0.037, 0.029, 0.338, 0.317, 0.279};

// The class for a uniform number u in [0, 1).
[[nodiscard]] FingerClass classForUniform(double u);

// The outline of the finger: an upper half ellipse (the fingertip), straight sides and a lower
// half ellipse, with the left and right halves of slightly different widths.
struct Silhouette {
  double centreX = 0;
  double top = 0;          // y of the fingertip
  double bottom = 0;       // y of the lowest point
  double halfWidthLeft = 0;
  double halfWidthRight = 0;
  double topHeight = 0;    // height of the upper half ellipse
  double bottomHeight = 0; // height of the lower half ellipse
  [[nodiscard]] bool contains(double x, double y) const;
};

[[nodiscard]] Silhouette drawSilhouette(RandomStream& random, int width, int height);

// The singular points of a class on a silhouette. An arch has none; its ridges bend around
// archCentre, which is also where the other classes' field is centred.
struct SingularLayout {
  std::vector<SingularPoint> points;
  double archX = 0, archY = 0;
};

[[nodiscard]] SingularLayout placeSingularPoints(RandomStream& random, FingerClass c,
                                                 const Silhouette& silhouette);

// The orientation model: the zero-pole field of the singular points with a piecewise-linear
// correction of each point's angular contribution, or for an arch a bump-shaped field. Angles
// in radians, counter-clockwise as the image is seen (y grows downwards), modulo pi.
struct OrientationModel {
  FingerClass fingerClass = FingerClass::arch;
  std::vector<SingularPoint> points;
  static constexpr int kKnots = 8;
  // Per point: the correction of its angle at kKnots + 1 equally spaced knots over [-pi, pi]
  // (the last equal to the first).
  std::vector<std::vector<double>> corrections;
  double baseAngle = 0;
  // Arch field: ridges y = c - h(y) exp(-((x - archX) / archWidth)^2) in effect.
  double archX = 0, archY = 0, archWidth = 0, archSlope = 0, archFall = 0;
  // A smooth bend of the whole field, the same for every class: the sum of kBendWaves plane
  // waves of angle (radians), so that fingers of one class and layout still differ in their
  // ridge flow. Being continuous, it moves no singular point's index.
  static constexpr int kBendWaves = 3;
  double bendKx[kBendWaves] = {}, bendKy[kBendWaves] = {};
  double bendPhase[kBendWaves] = {}, bendAmplitude[kBendWaves] = {};
  [[nodiscard]] double angleAt(double x, double y) const;
  // The angle without the bend.
  [[nodiscard]] double unbentAngleAt(double x, double y) const;
};

[[nodiscard]] OrientationModel drawOrientationModel(RandomStream& random, FingerClass c,
                                                    const SingularLayout& layout);

// The ridge-period model: a base period, longer above the highest core, below the lowest
// delta and towards the sides, with smooth random undulations; always within [kMinPeriod,
// kMaxPeriod] pixels.
inline constexpr double kMinPeriod = 7.0;
inline constexpr double kMaxPeriod = 12.0;
struct PeriodModel {
  double base = 0;
  double topY = 0, topRise = 0;
  double bottomY = 0, bottomRise = 0;
  // Longer towards the finger's sides, away from the field's centre x, where the ridges fan out.
  double centreX = 0, sideRise = 0;
  static constexpr int kWaves = 3;
  double waveKx[kWaves] = {}, waveKy[kWaves] = {};
  double wavePhase[kWaves] = {}, waveAmplitude[kWaves] = {};
};

[[nodiscard]] PeriodModel drawPeriodModel(RandomStream& random, FingerClass c,
                                          const SingularLayout& layout);

// The period map at the points (originX + step i, originY + step j), i < columns, j < rows,
// row-major.
[[nodiscard]] std::vector<float> periodMap(const PeriodModel& model, int columns, int rows,
                                           double originX, double originY, double step);

// Local changes of the ridge period that the period model's broad waves do not make: real
// ridges crowd and spread over a few ridge periods, so that ridges end and fork where their
// count changes, facing either way. A relative change of the period map by kDetailWaves plane
// waves of random directions and wavelengths, of a depth drawn per finger, the result kept
// within [kMinPeriod, kMaxPeriod].
inline constexpr double kDetailWavelengthMin = 60;   // master pixels
inline constexpr double kDetailWavelengthMax = 160;
inline constexpr double kDetailDepthMin = 0.04;       // relative change, each wave's amplitude
inline constexpr double kDetailDepthMax = 0.12;
struct PeriodDetail {
  static constexpr int kWaves = 6;
  double waveKx[kWaves] = {}, waveKy[kWaves] = {};
  double wavePhase[kWaves] = {}, waveAmplitude[kWaves] = {};
  // The relative change at the master point (x, y).
  [[nodiscard]] double changeAt(double x, double y) const;
};

[[nodiscard]] PeriodDetail drawPeriodDetail(RandomStream& random);

// Applies the detail to a period map laid out as periodMap's.
void addPeriodDetail(const PeriodDetail& detail, std::vector<float>& periods, int columns,
                     int rows, double originX, double originY, double step);

// Everything of a master but its pixels, from its streams: what makeMaster renders.
struct MasterModels {
  FingerClass fingerClass = FingerClass::arch;
  Silhouette silhouette;
  SingularLayout layout;
  OrientationModel orientation;
  PeriodModel period;
  PeriodDetail periodDetail;
};

[[nodiscard]] MasterModels drawMasterModels(std::uint64_t seed, std::uint32_t finger, int width,
                                            int height);

// The ridge pattern grown on a grid of half the master's resolution: a grid point (i, j) stands
// for the master point (2 i + 0.5, 2 j + 0.5). Values in [-1, 1], ridges positive.
struct RidgeGrid {
  int columns = 0, rows = 0;
  std::vector<float> values;
};

inline constexpr int kGridStep = 2;

// Grows the ridges inside `inside` (columns x rows, 1 where the pattern grows) from seeds,
// following the orientation (radians) and period (master pixels) of each grid point, with the
// filter of the given level (every level gives the same bits).
[[nodiscard]] RidgeGrid growRidges(RandomStream& seeds, int columns, int rows,
                                   const std::vector<std::uint8_t>& inside,
                                   const std::vector<float>& orientation,
                                   const std::vector<float>& period,
                                   KernelLevel level = bestKernelLevel());

// The growth's filter at one point: a kernel of kGaborSide rows of kGaborRowStride taps (the
// taps past kGaborSide zero) against the source rows `stride` floats apart, summed in
// kGaborLanes lanes. The form of each level.
inline constexpr int kGaborSide = 11;
inline constexpr int kGaborLanes = 4;
inline constexpr int kGaborRowStride = 12;
using GaborSum = float (*)(const float* kernel, const float* source, std::ptrdiff_t stride);
[[nodiscard]] GaborSum gaborSumAt(KernelLevel level);

// Worn and dry skin, fixed for a finger: where a fine grain (value noise on cells of
// kWearGrainCell grid points) rises above a level that a patch field (cells of kWearPatchCell)
// lowers by up to twice the finger's coverage (drawn in [0, kWearCoverageMax]), ridges are lifted
// to valley over a ramp of kWearRamp, breaking them into fragments. The wear falls to nothing at
// the singular points over kWearClearRadius master pixels, and none reaches within
// kWearMinutiaClear of a true minutia, so that the print still shows every true minutia.
inline constexpr double kWearCoverageMax = 0.9;
inline constexpr double kWearPatchCell = 40;
inline constexpr double kWearGrainCell = 4;
inline constexpr double kWearRamp = 0.08;
inline constexpr double kWearClearRadius = 50;
inline constexpr double kWearMinutiaClear = 6;
// The grain is averaged along the ridge over 2 kWearAlongTaps + 1 points kWearAlongStep grid
// points apart, and its spread restored by kWearAlongGain.
inline constexpr int kWearAlongTaps = 3;
inline constexpr double kWearAlongStep = 1.5;
inline constexpr double kWearAlongGain = 2.0;

// Wears the grown grid's ridges (only lowers values).
void wearRidges(RandomStream& random, RidgeGrid& grid, const std::vector<float>& angles,
                const std::vector<SingularPoint>& points, const std::vector<TrueMinutia>& minutiae);

// The master as grown, before the skin's wear: the same class, singular points, silhouette and
// true minutiae as makeMaster's, and the ridges whole.
[[nodiscard]] MasterFingerprint makeUnwornMaster(std::uint64_t seed, std::uint32_t finger,
                                                 const MasterSettings& settings = {});

// The master's ridge image from the grid: bilinear interpolation, ridges dark, 255 outside the
// silhouette.
void renderRidges(const RidgeGrid& grid, const std::vector<std::uint8_t>& silhouette, int width,
                  int height, std::vector<std::uint8_t>& ridges);

// The minutiae of a ridge image (0 ridge .. 255 valley): thinned, endings and bifurcations by
// their crossing numbers, those near the silhouette's edge and the artefacts of short spurs,
// bridges and ridges dropped; angles from the ridges leaving each minutia.
[[nodiscard]] std::vector<TrueMinutia> findMinutiae(const std::vector<std::uint8_t>& ridges,
                                                    const std::vector<std::uint8_t>& silhouette,
                                                    int width, int height);

}  // namespace tavro::synth
