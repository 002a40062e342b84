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
// Gradient rows (Gy) and columns (Gx) cleared along the edges of the white margin.
constexpr int kMarginEdgesBefore[] = {6, 7, 8, 9};
constexpr int kMarginEdgesAfter[] = {10, 9, 8, 7};  // counted back from the far side

void copy(ImageView<const std::uint8_t> from, ImageView<std::uint8_t> to) {
  for (int y = 0; y < from.height; ++y)
    std::memcpy(to.row(y), from.row(y), static_cast<std::size_t>(from.width));
}

void clearMarginEdges(ImageView<std::int32_t> gx, ImageView<std::int32_t> gy) {
  const int w = gx.width, h = gx.height;
  auto clearRow = [&](int y) {
    if (y >= 0 && y < h) std::memset(gy.row(y), 0, sizeof(std::int32_t) * static_cast<std::size_t>(w));
  };
  auto clearColumn = [&](int x) {
    if (x < 0 || x >= w) return;
    for (int y = 0; y < h; ++y) gx.at(x, y) = 0;
  };
  for (int k : kMarginEdgesBefore) {
    clearRow(k);
    clearColumn(k);
  }
  for (int k : kMarginEdgesAfter) {
    clearRow(h - k);
    clearColumn(w - k);
  }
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
                    StageObserver* observer) {
  const int w = source.width, h = source.height;
  const BlockGrid grid = BlockGrid::of(w, h);
  const int nbx = grid.nbx, nby = grid.nby;
  constexpr int bs = BlockGrid::kBlockSize;
  auto raster = [](auto view) { return rasterData(view); };
  Diagnostics diagnostics(observer);
  // The counts go to the observer however the enhancement ends.
  const struct ReportDiagnostics {
    const Diagnostics& diagnostics;
    ~ReportDiagnostics() { diagnostics.report(); }
  } reportDiagnostics{diagnostics};
  reportStage(observer, StageId::padded, [&] { return raster(source); });

  // Normalisation and segmentation (stages padded to segments).
  copy(source, b.work);
  normaliseGrey(b.work, kTailFraction, kMinimumRange);
  reportStage(observer, StageId::normalised, [&] { return raster(b.work); });
  copy(b.work, b.output);
  for (int y = 0; y < nby; ++y) std::memset(b.orientation.row(y), kForeground, static_cast<std::size_t>(nbx));
  segmentBlocks(b.output, bs, b.orientation, kDeviationThreshold);
  reportStage(observer, StageId::segments, [&] { return raster(b.orientation); });

  // Smoothing, gradients and the block orientation (smoothed to strength).
  Image<std::uint8_t> segments = Image<std::uint8_t>::allocate(nbx, nby);
  Image<std::uint8_t> refined = Image<std::uint8_t>::allocate(nbx, nby);
  if (!segments || !refined) return Status::outOfMemory;
  copy(b.orientation, segments.view());
  TAVRO_TRY(boxMean(b.work, kSmoothingRadius));
  reportStage(observer, StageId::smoothed, [&] { return raster(b.work); });
  Image<std::uint8_t> direction = Image<std::uint8_t>::allocate(nbx, nby);
  if (!direction) return Status::outOfMemory;
  Image<std::int32_t> gx = Image<std::int32_t>::allocate(w, h);
  Image<std::int32_t> gy = Image<std::int32_t>::allocate(w, h);
  if (!gx || !gy) return Status::gradientsUnavailable;
  sobelGradients(b.work, gx.view(), gy.view());
  clearMarginEdges(gx.view(), gy.view());
  estimateBlockOrientation(gx.view(), gy.view(), bs, b.strength, direction.view(), b.orientation);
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
  if (const Status r = detectSingularPoints(direction.view(), bs, points, &diagnostics);
      r == Status::outOfMemory)
    return r;
  reportStage(observer, StageId::singularPoints, [&] { return textData(pointLines(points)); });
  flagDiscontinuities(b.singularRegions, b.orientation);
  reportStage(observer, StageId::discontinuities, [&] { return raster(b.singularRegions); });
  TAVRO_TRY(markSingularRegions(b.singularRegions, points, bs, &diagnostics));
  reportStage(observer, StageId::singularRegions, [&] { return raster(b.singularRegions); });
  refineOrientation(gx.view(), gy.view(), bs, b.orientation, b.strength, b.reliability,
                    b.singularRegions);
  reportStage(observer, StageId::orientationRefined, [&] { return raster(b.orientation); });
  reportStage(observer, StageId::strengthRefined, [&] { return floatData(b.strength); });
  reportStage(observer, StageId::reliability, [&] { return raster(b.reliability); });
  TAVRO_TRY(smoothOrientation(b.orientation, b.blockMap, b.singularRegions));
  reportStage(observer, StageId::orientationSmoothed, [&] { return raster(b.orientation); });

  // Ridge periods and the directional filters (ridgePeriod to filter4).
  Image<std::uint8_t> periods = Image<std::uint8_t>::allocate(nbx, nby);
  if (!periods) return Status::outOfMemory;
  ridges::estimateRidgePeriod(b.work, b.blockMap, periods.view(), bs);
  reportStage(observer, StageId::ridgePeriod, [&] { return raster(periods.view()); });
  for (int pass = 0; pass < 2; ++pass)
    TAVRO_TRY(boxMean(periods.view(), kPeriodRadius));
  reportStage(observer, StageId::ridgePeriodSmoothed, [&] { return raster(periods.view()); });
  copy(b.work, b.output);
  const StageId filterStages[4] = {StageId::filter1, StageId::filter2, StageId::filter3,
                                   StageId::filter4};
  for (int round = 0; round < 2; ++round) {
    TAVRO_TRY(ridges::filterAcrossRidges(b.output, b.work, b.blockMap, periods.view(), bs));
    reportStage(observer, filterStages[2 * round], [&] { return raster(b.work); });
    TAVRO_TRY(ridges::smoothAlongRidges(b.work, b.output, b.blockMap, periods.view(), bs,
                                        b.singularRegions));
    reportStage(observer, filterStages[2 * round + 1], [&] { return raster(b.output); });
  }
  periods = Image<std::uint8_t>();

  // The block map restricted again, binarisation and clean-up (ridges to blockMap).
  for (int y = 0; y < nby; ++y)
    for (int x = 0; x < nbx; ++x)
      if (b.orientation.at(x, y) == kBackground) b.blockMap.at(x, y) = kBackground;
  TAVRO_TRY(ridges::binariseRidges(b.output, b.work, b.blockMap, bs));
  reportStage(observer, StageId::ridges, [&] { return raster(b.work); });
  ridges::breakDiagonalPairs(b.work);
  reportStage(observer, StageId::ridgesClean, [&] { return raster(b.work); });
  reportStage(observer, StageId::blockMap, [&] { return raster(b.blockMap); });
  return Status::ok;
}

}  // namespace tavro::enhance
