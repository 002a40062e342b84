// The stage observer: each extraction stage reports its intermediate result, at the moment it
// produces it, to an optional observer. The stage numbers and names are a stable interface:
// stages are appended, never renumbered or renamed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/image.h"

namespace tavro {

enum class StageId : std::uint8_t {
  padded = 0,
  normalised,
  segments,
  smoothed,
  orientation,
  direction8,
  strength,
  mask,
  singularPoints,
  discontinuities,
  singularRegions,
  orientationRefined,
  strengthRefined,
  reliability,
  orientationSmoothed,
  ridgePeriod,
  ridgePeriodSmoothed,
  filter1,
  filter2,
  filter3,
  filter4,
  ridges,
  ridgesClean,
  blockMap,
  skeleton,
  candidates,
  skeletonSpurs,
  candidatesAgain,
  borderRemoved,
  repaired,
  skeletonRepaired,
  classified,
  skeletonClassified,
  facingRemoved,
  weakRemoved,
  strongest,
  limited,
  record,
  count,
};

// Every stage once, in the order of its id: the pipeline step that numbers its dump, its name, and
// the kind of its dump (pgm for a byte raster, txt for floats or lines, iso for the record).
struct StageInfo {
  StageId id;
  int step;
  const char* name;
  const char* extension;
};
inline constexpr StageInfo kStages[] = {
    {StageId::padded, 0, "padded", "pgm"},
    {StageId::normalised, 1, "normalised", "pgm"},
    {StageId::segments, 2, "segments", "pgm"},
    {StageId::smoothed, 3, "smoothed", "pgm"},
    {StageId::orientation, 4, "orientation", "pgm"},
    {StageId::direction8, 4, "direction8", "pgm"},
    {StageId::strength, 4, "strength", "txt"},
    {StageId::mask, 5, "mask", "pgm"},
    {StageId::singularPoints, 6, "singular-points", "txt"},
    {StageId::discontinuities, 7, "discontinuities", "pgm"},
    {StageId::singularRegions, 8, "singular-regions", "pgm"},
    {StageId::orientationRefined, 9, "orientation-refined", "pgm"},
    {StageId::strengthRefined, 9, "strength-refined", "txt"},
    {StageId::reliability, 9, "reliability", "pgm"},
    {StageId::orientationSmoothed, 10, "orientation-smoothed", "pgm"},
    {StageId::ridgePeriod, 11, "ridge-period", "pgm"},
    {StageId::ridgePeriodSmoothed, 11, "ridge-period-smoothed", "pgm"},
    {StageId::filter1, 12, "filter-1", "pgm"},
    {StageId::filter2, 12, "filter-2", "pgm"},
    {StageId::filter3, 12, "filter-3", "pgm"},
    {StageId::filter4, 12, "filter-4", "pgm"},
    {StageId::ridges, 13, "ridges", "pgm"},
    {StageId::ridgesClean, 13, "ridges-clean", "pgm"},
    {StageId::blockMap, 13, "blockmap", "pgm"},
    {StageId::skeleton, 14, "skeleton", "pgm"},
    {StageId::candidates, 15, "candidates", "txt"},
    {StageId::skeletonSpurs, 16, "skeleton-spurs", "pgm"},
    {StageId::candidatesAgain, 17, "candidates", "txt"},
    {StageId::borderRemoved, 18, "border-removed", "txt"},
    {StageId::repaired, 19, "repaired", "txt"},
    {StageId::skeletonRepaired, 19, "skeleton-repaired", "pgm"},
    {StageId::classified, 20, "classified", "txt"},
    {StageId::skeletonClassified, 20, "skeleton-classified", "pgm"},
    {StageId::facingRemoved, 21, "facing-removed", "txt"},
    {StageId::weakRemoved, 22, "weak-removed", "txt"},
    {StageId::strongest, 23, "strongest", "txt"},
    {StageId::limited, 24, "limited", "txt"},
    {StageId::record, 25, "record", "iso"},
};
static_assert(std::size(kStages) == static_cast<std::size_t>(StageId::count));
static_assert([] {
  for (std::size_t k = 0; k < std::size(kStages); ++k)
    if (static_cast<std::size_t>(kStages[k].id) != k) return false;
  return true;
}(), "kStages lists the stages in the order of their ids");

// The entry of a stage, or null for a value that is no stage.
[[nodiscard]] const StageInfo* stageInfo(StageId id);

// The dump file name of a stage: "NN-name.ext" ("00-padded.pgm", "04-strength.txt", ...).
[[nodiscard]] std::string stageFileName(StageId id);

// What a stage reports: a byte raster (an image or a block map), a float block map, or lines of
// text. Views are valid only during the call.
struct StageData {
  ImageView<const std::uint8_t> bytes;
  ImageView<const float> floats;
  std::vector<std::string> lines;
  std::span<const std::uint8_t> binary;  // written as it stands (the record)
};

class StageObserver {
 public:
  virtual ~StageObserver() = default;
  [[nodiscard]] virtual bool wants(StageId) const { return true; }
  virtual void onStage(StageId id, const StageData& data) = 0;
  // A note that is not a result ("queue full": a region overflowed its labelling queue), at the
  // moment it is made. Nothing is printed unless an observer prints it.
  virtual void onDiagnostic(std::string_view /*message*/) {}
  // The counts of the notes of one enhancement, once it has run.
  virtual void onDiagnostics(const class Diagnostics& /*diagnostics*/) {}
};

// The notes of one enhancement: counted, and passed to the observer when there is one.
class Diagnostics {
 public:
  static constexpr std::string_view kQueueFull = "queue full";

  explicit Diagnostics(StageObserver* observer = nullptr) : observer_(observer) {}
  void queueFull() {
    ++queueOverflows_;
    if (observer_ != nullptr) observer_->onDiagnostic(kQueueFull);
  }
  [[nodiscard]] int queueOverflows() const { return queueOverflows_; }
  // Hands the counts to the observer.
  void report() const {
    if (observer_ != nullptr) observer_->onDiagnostics(*this);
  }

 private:
  StageObserver* observer_;
  int queueOverflows_ = 0;
};

// Reports a stage when there is an observer that wants it; `make` builds the data only then.
template <class Make>
void reportStage(StageObserver* observer, StageId id, Make&& make) {
  if (observer != nullptr && observer->wants(id)) observer->onStage(id, make());
}

inline StageData rasterData(ImageView<const std::uint8_t> v) { return {v, {}, {}, {}}; }
inline StageData floatData(ImageView<const float> v) { return {{}, v, {}, {}}; }
inline StageData textData(std::vector<std::string> lines) { return {{}, {}, std::move(lines), {}}; }
inline StageData binaryData(std::span<const std::uint8_t> bytes) { return {{}, {}, {}, bytes}; }

// Writes every stage into a folder: binary PGM (P5, maxval 255, raw values) for rasters, one
// "%.9g" value a line for float maps, the lines as they are for text.
class StageDumpWriter final : public StageObserver {
 public:
  explicit StageDumpWriter(std::string directory) : directory_(std::move(directory)) {}
  void onStage(StageId id, const StageData& data) override;
  // False when a dump could not be written.
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::string directory_;
  bool ok_ = true;
};

}  // namespace tavro
