// The enhancement pipeline, one call per extraction.
#include <cstring>
#include <string>
#include <vector>

#include "enhance/constants.h"
#include "enhance/enhance.h"
#include "ridges/ridges.h"

namespace tavro::enhance {
namespace {

constexpr int kSmoothingRadius = 1;
constexpr int kPeriodRadius = 2;

void copy(ImageView<const std::uint8_t> from, ImageView<std::uint8_t> to) {
  for (int y = 0; y < from.height; ++y)
    std::memcpy(to.row(y), from.row(y), static_cast<std::size_t>(from.width));
}

std::vector<std::string> pointLines(const SingularPoints& p) {
  std::vector<std::string> lines;
  for (int i = 0; i < p.coreCount; ++i)
    lines.push_back("core " + std::to_string(p.coreX[i]) + " " + std::to_string(p.coreY[i]));
  for (int i = 0; i < p.deltaCount; ++i)
    lines.push_back("delta " + std::to_string(p.deltaX[i]) + " " + std::to_string(p.deltaY[i]));
  return lines;
}

}  // namespace

Status enhanceImage(ImageView<const std::uint8_t> source, const EnhanceBuffers& b,
                    StageObserver* observer, const GreyTails* sourceTails) {
  const int w = source.width, h = source.height;
  const BlockGrid grid = BlockGrid::of(w, h);
  const int nbx = grid.nbx, nby = grid.nby;
  auto raster = [](auto view) { return rasterData(view); };
  Diagnostics diagnostics(observer);
  // The counts go to the observer however the enhancement ends.
  const struct ReportDiagnostics {
    const Diagnostics& diagnostics;
    ~ReportDiagnostics() { diagnostics.report(); }
  } reportDiagnostics{diagnostics};
  reportStage(observer, StageId::padded, [&] { return raster(source); });

  // The two image buffers hold, in turn, what the stages read and write; each content has a
  // name of its own below. work: the normalised image, then its box mean, then each round's
  // across-ridge result, then the ridge image; output: the copy the segmentation reads, then the
  // box mean the filters start from, then each round's along-ridge result.
  const ImageView<std::uint8_t> normalised = b.work, segmentationInput = b.output;
  const ImageView<std::uint8_t> smoothed = b.work, filterInput = b.output;
  const ImageView<std::uint8_t> acrossRidges = b.work, alongRidges = b.output;
  const ImageView<std::uint8_t> ridgeImage = b.work;

  // Normalisation and segmentation (stages padded to segments).
  copy(source, normalised);
  // The copy has the source's histogram: its tails, when the caller measured them, are these.
  normaliseGrey(normalised, sourceTails != nullptr ? *sourceTails : greyTails(normalised, kTailFraction),
                kMinimumRange);
  reportStage(observer, StageId::normalised, [&] { return raster(normalised); });
  copy(normalised, segmentationInput);
  for (int y = 0; y < nby; ++y) std::memset(b.orientation.row(y), kForeground, static_cast<std::size_t>(nbx));
  segmentBlocks(segmentationInput, b.orientation, kDeviationThreshold);
  reportStage(observer, StageId::segments, [&] { return raster(b.orientation); });

  // Smoothing, gradients and the block orientation (smoothed to strength).
  Image<std::uint8_t> segments = Image<std::uint8_t>::allocate(nbx, nby);
  Image<std::uint8_t> refined = Image<std::uint8_t>::allocate(nbx, nby);
  if (!segments || !refined) return Status::outOfMemory;
  copy(b.orientation, segments.view());
  TAVRO_TRY(boxMean(smoothed, kSmoothingRadius));  // in place: the normalised image goes
  reportStage(observer, StageId::smoothed, [&] { return raster(smoothed); });
  Image<std::uint8_t> direction = Image<std::uint8_t>::allocate(nbx, nby);
  if (!direction) return Status::outOfMemory;
  // The gradients, their margin edges cleared, as the sums of the 4 x 4 cells that both
  // orientation estimates read (X and Y parts, one array each).
  const GradientCellGrid cellGrid = GradientCellGrid::of(w, h);
  Image<double> cellsX = Image<double>::allocate(cellGrid.columns, cellGrid.rows);
  Image<double> cellsY = Image<double>::allocate(cellGrid.columns, cellGrid.rows);
  if (!cellsX || !cellsY) return Status::gradientsUnavailable;
  const GradientCells cells{cellsX.view(), cellsY.view()};
  TAVRO_TRY(sobelGradientCells(smoothed, cells));
  estimateBlockOrientation(cells, b.strength, direction.view(), b.orientation);
  reportStage(observer, StageId::orientation, [&] { return raster(b.orientation); });
  reportStage(observer, StageId::direction8, [&] { return raster(direction.view()); });
  reportStage(observer, StageId::strength, [&] { return floatData(b.strength); });

  // The refined mask, and codes only in its foreground (mask).
  maskByStrength(segments.view(), b.strength, refined.view());
  TAVRO_TRY(keepLargestRegion(refined.view(), &diagnostics));
  cleanMask(refined.view());
  reportStage(observer, StageId::mask, [&] { return raster(refined.view()); });
  copy(refined.view(), b.blockMap);
  for (int y = 0; y < nby; ++y)
    for (int x = 0; x < nbx; ++x)
      if (refined.view().at(x, y) == kBackground) {
        b.orientation.at(x, y) = kBackground;
        direction.view().at(x, y) = kBackground;
      }

  // Singular points and regions, refinement and smoothing (singularPoints to
  // orientationSmoothed).
  SingularPoints points;
  // Too many direction regions is no failure: the points are then none.
  if (const Status r = detectSingularPoints(direction.view(), points, &diagnostics);
      r == Status::outOfMemory)
    return r;
  reportStage(observer, StageId::singularPoints, [&] { return textData(pointLines(points)); });
  flagDiscontinuities(b.singularRegions, b.orientation);
  reportStage(observer, StageId::discontinuities, [&] { return raster(b.singularRegions); });
  TAVRO_TRY(markSingularRegions(b.singularRegions, points, &diagnostics));
  reportStage(observer, StageId::singularRegions, [&] { return raster(b.singularRegions); });
  refineOrientation(cells, b.orientation, b.strength, b.reliability, b.singularRegions);
  reportStage(observer, StageId::orientationRefined, [&] { return raster(b.orientation); });
  reportStage(observer, StageId::strengthRefined, [&] { return floatData(b.strength); });
  reportStage(observer, StageId::reliability, [&] { return raster(b.reliability); });
  TAVRO_TRY(smoothOrientation(b.orientation, b.blockMap, b.singularRegions));
  reportStage(observer, StageId::orientationSmoothed, [&] { return raster(b.orientation); });

  // Ridge periods and the directional filters (ridgePeriod to filter4).
  Image<std::uint8_t> periods = Image<std::uint8_t>::allocate(nbx, nby);
  if (!periods) return Status::outOfMemory;
  ridges::estimateRidgePeriod(smoothed, b.blockMap, periods.view());
  reportStage(observer, StageId::ridgePeriod, [&] { return raster(periods.view()); });
  for (int pass = 0; pass < 2; ++pass)
    TAVRO_TRY(boxMean(periods.view(), kPeriodRadius));
  reportStage(observer, StageId::ridgePeriodSmoothed, [&] { return raster(periods.view()); });
  copy(smoothed, filterInput);
  const StageId filterStages[4] = {StageId::filter1, StageId::filter2, StageId::filter3,
                                   StageId::filter4};
  for (int round = 0; round < 2; ++round) {
    // Each round filters the last round's along-ridge result (the box mean in the first).
    TAVRO_TRY(ridges::filterAcrossRidges(round == 0 ? filterInput : alongRidges, acrossRidges,
                                         b.blockMap, periods.view()));
    reportStage(observer, filterStages[2 * round], [&] { return raster(acrossRidges); });
    TAVRO_TRY(ridges::smoothAlongRidges(acrossRidges, alongRidges, b.blockMap, periods.view(),
                                        b.singularRegions));
    reportStage(observer, filterStages[2 * round + 1], [&] { return raster(alongRidges); });
  }
  periods = Image<std::uint8_t>();

  // The block map restricted again, binarisation and clean-up (ridges to blockMap).
  for (int y = 0; y < nby; ++y)
    for (int x = 0; x < nbx; ++x)
      if (b.orientation.at(x, y) == kBackground) b.blockMap.at(x, y) = kBackground;
  TAVRO_TRY(ridges::binariseRidges(alongRidges, ridgeImage, b.blockMap));
  reportStage(observer, StageId::ridges, [&] { return raster(ridgeImage); });
  ridges::breakDiagonalPairs(ridgeImage);
  reportStage(observer, StageId::ridgesClean, [&] { return raster(ridgeImage); });
  reportStage(observer, StageId::blockMap, [&] { return raster(b.blockMap); });
  return Status::ok;
}

}  // namespace tavro::enhance
