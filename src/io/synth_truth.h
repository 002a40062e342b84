// The ground truth of a synthetic impression as JSON, written beside its image by the tool and
// given by the Python package: the finger's class, the singular points and true minutiae mapped
// into the image, and the rigid part of the transform from the master. Read back, it gives the
// same values bit for bit (every double is written with as many digits as it needs).
//
// {
//   "format": "tavro-synth-truth", "version": 1,
//   "seed": 7, "finger": 0, "impression": 2,
//   "class": "left_loop",
//   "width": 388, "height": 374, "resolution_dpi": 500,
//   "transform": {"rotation": -4.25, "centre_x": 281.5, "centre_y": 330.0},
//   "singular_points": [{"kind": "core", "x": 190.2, "y": 141.7}, ...],
//   "minutiae": [{"kind": "ending", "x": 101.3, "y": 88.0, "angle": 212.5, "master_index": 17}, ...]
// }
//
// Coordinates are pixels of the impression, x to the right and y downwards; angles are degrees
// counter-clockwise from the x axis as the image is seen, 0 <= angle < 360, as in the records.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "synth/synth.h"

namespace tavro::io {

inline constexpr const char* kTruthFormat = "tavro-synth-truth";
inline constexpr int kTruthVersion = 1;
inline constexpr int kSynthDpi = 500;

// The impression's ground truth (everything but its pixels).
[[nodiscard]] nlohmann::json truthJson(const synth::Impression& imp);

// The same as the file's text: indented by two spaces, a newline at the end.
[[nodiscard]] std::string truthText(const synth::Impression& imp);

// The ground truth read back into `imp` (its image left empty); false, with the reason in
// `error` and `imp` untouched, for a document that is not a ground truth of this version or
// holds a value out of range.
bool readTruth(const nlohmann::json& document, synth::Impression& imp, std::string& error);

// The same from a file's text (false for text that is not JSON).
bool readTruthText(const std::string& text, synth::Impression& imp, std::string& error);

// The class of a name of synth::className, or false.
bool classFromName(const std::string& name, synth::FingerClass& c);

}  // namespace tavro::io
