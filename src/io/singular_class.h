// A print's class told from the singular points the library's enhancement detects (at most two
// cores and two deltas), for measuring whether a synthetic finger's class is found again.
#pragma once

#include <optional>
#include <vector>

#include "base/status.h"
#include "io/image_io.h"
#include "synth/synth.h"

namespace tavro::io {

struct DetectedSingularPoints {
  Status code = Status::ok;  // the extraction's result: the points are those of its enhancement
  // Cores and deltas in the extraction's grid (the image scaled and padded as the extraction
  // does: not the image's pixels, though left, right, up and down are the image's).
  std::vector<synth::SingularPoint> points;
  // Whether the enhancement reached the detection: an image refused before it (no finger, a size
  // not taken) has no points, and shows no class either.
  bool detected = false;
};

// The singular points the extraction of the image finds.
[[nodiscard]] DetectedSingularPoints detectSingularPoints(const GreyImage& img);

// The class the points show, by their counts and places: none of either an arch; two cores or
// two deltas a whorl; one core with one delta below it a tented arch when the delta lies nearly
// straight below (across less than kTentedAcrossShare of the way down), else a left loop when
// the delta is on the right and a right loop when on the left. Anything else (a core alone, a
// delta alone, a delta above its core) tells no class.
inline constexpr double kTentedAcrossShare = 0.4;
[[nodiscard]] std::optional<synth::FingerClass> classOfSingularPoints(const std::vector<synth::SingularPoint>& points);

}  // namespace tavro::io
