// What the tool shows of a template, shared with the Python bindings: the names of the reader
// outcomes and the reasons for a refusal, the minutiae's qualities, and the minutiae drawn on
// the image they were extracted from.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image_io.h"
#include "templates/templates.h"

namespace tavro::cli {

// The format (and scrambling) a reader outcome names, or "refused". With `damaged` (the set's
// flag), outcomes 8 and 10 name a block that failed every check: damaged, or scrambled with
// another key.
const char* outcomeName(templates::ReaderOutcome o, bool damaged = false);

// Why the reader refuses a template (empty for an accepted one).
std::string refusalReason(templates::ReaderOutcome o);

// The quality byte of each of the set's minutiae, read from the (unscrambled) minutia block of
// an accepted standard record; -1 for each minutia of a compact template, which carries none.
std::vector<int> minutiaQualities(std::span<const std::uint8_t> bytes, templates::ReaderOutcome o,
                                  const templates::MinutiaSet& set);

// The grey image as RGB (3 bytes a pixel, row-major) with the minutiae drawn on it: endings red,
// bifurcations blue, others green, each with a tick along its direction. Coordinates of a record
// made from the image (declared size (width + 16) x (height + 16)) carry the 8-pixel margin scaled
// by w / W'; those of any other declared size are scaled from it to the image's.
std::vector<std::uint8_t> drawMinutiae(const GreyImage& img, const templates::MinutiaSet& set);

}  // namespace tavro::cli
