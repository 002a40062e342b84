// Minutiae drawn on the image they were extracted from: the tool's `draw` and `--overlay`
// pictures and the Python package's draw_minutiae.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "io/image_io.h"
#include "templates/templates.h"

namespace tavro::io {

// The grey image as RGB (3 bytes a pixel, row-major) with the minutiae drawn on it: endings red,
// bifurcations blue, others green, each with a tick along its direction. Coordinates of a record
// made from the image (declared size (width + 16) x (height + 16)) carry the 8-pixel margin scaled
// by w / W'; those of any other declared size are scaled from it to the image's.
std::vector<std::uint8_t> drawMinutiae(const GreyImage& img, const templates::MinutiaSet& set);

// Writes the picture of a record's minutiae on its image as PNG; false when the reader refuses
// the record or the file cannot be written.
bool writeOverlay(const std::string& path, const GreyImage& img, std::span<const std::uint8_t> record);

// The same, with the reason for a failure in `error`.
bool writeOverlay(const std::string& path, const GreyImage& img, std::span<const std::uint8_t> record,
                  std::string& error);

}  // namespace tavro::io
