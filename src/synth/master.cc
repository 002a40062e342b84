// makeMaster: one finger's master fingerprint, stage by stage.
#include <stdexcept>

#include "synth/master_stages.h"
#include "synth/synth.h"

namespace tavro::synth {
namespace {

// The canvas: large enough for the finger, small enough to stay within memory.
constexpr int kMinCanvasSide = 256;
constexpr int kMaxCanvasSide = 4096;
// The ridges grow a little beyond the silhouette, so that its edge cuts a full pattern.
constexpr double kGrowthMargin = 12;

}  // namespace

const char* className(FingerClass c) {
  switch (c) {
    case FingerClass::arch: return "arch";
    case FingerClass::tentedArch: return "tented_arch";
    case FingerClass::leftLoop: return "left_loop";
    case FingerClass::rightLoop: return "right_loop";
    case FingerClass::whorl: return "whorl";
  }
  return "unknown";
}

// Each stage has a stream made from the seed, the finger and its own constant, so a stage that
// draws more or fewer numbers does not shift the others. Order matters only where results feed on:
// the singular points need class and silhouette, and both field models need the layout.
MasterModels drawMasterModels(std::uint64_t seed, std::uint32_t finger, int width, int height) {
  MasterModels models;
  models.fingerClass = classForUniform(masterStream(seed, finger, kStreamClass).uniform());
  RandomStream silhouetteStream = masterStream(seed, finger, kStreamSilhouette);
  models.silhouette = drawSilhouette(silhouetteStream, width, height);
  RandomStream pointStream = masterStream(seed, finger, kStreamSingularPoints);
  models.layout = placeSingularPoints(pointStream, models.fingerClass, models.silhouette);
  RandomStream orientationStream = masterStream(seed, finger, kStreamOrientation);
  models.orientation = drawOrientationModel(orientationStream, models.fingerClass, models.layout);
  RandomStream periodStream = masterStream(seed, finger, kStreamPeriod);
  models.period = drawPeriodModel(periodStream, models.fingerClass, models.layout);
  RandomStream detailStream = masterStream(seed, finger, kStreamPeriodDetail);
  models.periodDetail = drawPeriodDetail(detailStream);
  return models;
}

namespace {

MasterFingerprint makeMasterPattern(std::uint64_t seed, std::uint32_t finger,
                                    const MasterSettings& settings, bool worn) {
  // Both limits are inclusive, and the check runs before any buffer is sized from the canvas. At
  // the smallest width, drawSilhouette caps the drawn half width at 256 / 2 - 16 - 8 = 104 pixels.
  if (settings.width < kMinCanvasSide || settings.width > kMaxCanvasSide ||
      settings.height < kMinCanvasSide || settings.height > kMaxCanvasSide)
    throw std::invalid_argument("master canvas must be 256 to 4096 pixels on each side");
  const int width = settings.width, height = settings.height;

  MasterFingerprint m;
  m.seed = seed;
  m.finger = finger;
  m.width = width;
  m.height = height;
  const MasterModels models = drawMasterModels(seed, finger, width, height);
  m.fingerClass = models.fingerClass;
  m.singularPoints = models.layout.points;
  const Silhouette& silhouette = models.silhouette;

  m.silhouette.assign(static_cast<std::size_t>(width) * height, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      m.silhouette[static_cast<std::size_t>(y) * width + x] = silhouette.contains(x, y) ? 1 : 0;

  // The growth grid: point (i, j) stands for master point (2 i + 0.5, 2 j + 0.5).
  Silhouette grown = silhouette;
  // y runs downwards, so subtracting moves the top up. The sum top + topHeight is unchanged (-12 +
  // 12), so the curved end starts at the same row and only reaches further out; the bottom works
  // alike.
  grown.top -= kGrowthMargin;
  grown.bottom += kGrowthMargin;
  grown.halfWidthLeft += kGrowthMargin;
  grown.halfWidthRight += kGrowthMargin;
  grown.topHeight += kGrowthMargin;
  grown.bottomHeight += kGrowthMargin;
  // Rounding up keeps the last pixels of an odd side covered: with a step of 2, a width of 257
  // gives 258 / 2 = 129 columns.
  const int columns = (width + kGridStep - 1) / kGridStep;
  const int rows = (height + kGridStep - 1) / kGridStep;
  constexpr double kGridOrigin = 0.5;
  std::vector<std::uint8_t> inside(static_cast<std::size_t>(columns) * rows, 0);
  std::vector<float> angles(inside.size(), 0.0f);
  for (int j = 0; j < rows; ++j)
    for (int i = 0; i < columns; ++i) {
      const double x = kGridStep * i + kGridOrigin, y = kGridStep * j + kGridOrigin;
      // A point skipped here keeps inside at 0, so growRidges gives it no kernel and its ridge
      // value stays 0.
      if (!grown.contains(x, y)) continue;
      const std::size_t p = static_cast<std::size_t>(j) * columns + i;
      inside[p] = 1;
      angles[p] = static_cast<float>(models.orientation.angleAt(x, y));
    }
  // Origin and step must match those of the loop above, because growRidges reads inside, angles
  // and periods with the same index for the same point.
  std::vector<float> periods =
      periodMap(models.period, columns, rows, kGridOrigin, kGridOrigin, kGridStep);
  addPeriodDetail(models.periodDetail, periods, columns, rows, kGridOrigin, kGridOrigin, kGridStep);
  RandomStream seedStream = masterStream(seed, finger, kStreamSeeds);
  RidgeGrid grid = growRidges(seedStream, columns, rows, inside, angles, periods);
  // The true minutiae are those of the grown ridges; the skin's wear then breaks their print.
  renderRidges(grid, m.silhouette, width, height, m.ridges);
  // The search thins the image just rendered, so it must follow the first rendering and come
  // before the second, or breaks made by wear would be found as ridge endings.
  m.minutiae = findMinutiae(m.ridges, m.silhouette, width, height);
  if (worn) {
    RandomStream wearStream = masterStream(seed, finger, kStreamWear);
    wearRidges(wearStream, grid, angles, m.singularPoints, m.minutiae);
    // The worn grid needs a second rendering, which first resets the whole image to 255, so
    // nothing of the unworn print remains.
    renderRidges(grid, m.silhouette, width, height, m.ridges);
  }
  return m;
}

}  // namespace

MasterFingerprint makeMaster(std::uint64_t seed, std::uint32_t finger,
                             const MasterSettings& settings) {
  return makeMasterPattern(seed, finger, settings, settings.wear);
}

MasterFingerprint makeUnwornMaster(std::uint64_t seed, std::uint32_t finger,
                                   const MasterSettings& settings) {
  // The wear setting is ignored here; the canvas size still applies and is checked.
  return makeMasterPattern(seed, finger, settings, false);
}

}  // namespace tavro::synth
