// Image files for the tool: PNG, BMP, JPEG and binary PGM/PPM through stb, TIFF through libtiff;
// all turned into 8-bit grey (colour by the luma weights, 16-bit scaled to 8-bit, alpha dropped,
// the first page of a multi-page TIFF). The format is told by the file's first bytes, and every
// other format is refused; the declared size must be one the extraction takes, checked before any
// pixel is decoded; a file whose pixel data end before the declared size is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro::io {

struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  std::optional<double> dpi;  // the resolution the file declares, when it declares one
};

// Reads an image file. On failure returns false with the reason in `error`; it never throws.
bool readImage(const std::string& path, GreyImage& image, std::string& error);

// Whether the path names an image file (by its contents, not its name): one in a format read, or
// one in a format recognised by its signature but not read (which readImage refuses by name).
bool looksLikeImage(const std::string& path);

// Writes an RGB picture as PNG.
bool writePng(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb);

// Writes the bytes as the whole file; false when they do not all reach it.
bool writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size);

}  // namespace tavro::io
