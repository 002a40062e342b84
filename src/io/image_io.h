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

// The formats pictures are written in, told from the file name's extension.
enum class PictureFormat : std::uint8_t { png, bmp, jpeg, ppm };

// The extensions pictureFormatFor knows, for the messages that list them.
inline constexpr const char* kPictureExtensions = ".png, .bmp, .jpg (or .jpeg) and .ppm";

// The format a picture file of this name is written in (the extension, of any case), or none
// for an extension that names no format written.
std::optional<PictureFormat> pictureFormatFor(const std::string& path);

// An RGB picture (3 bytes a pixel, row-major) encoded in the format; JPEG at a high quality.
std::vector<std::uint8_t> encodePicture(PictureFormat format, int width, int height,
                                        const std::vector<std::uint8_t>& rgb);

// An 8-bit grey image (1 byte a pixel, row-major) encoded as a grey PNG: the same bytes for the
// same pixels. Empty when the size does not match the pixels.
std::vector<std::uint8_t> encodeGreyPng(int width, int height, const std::vector<std::uint8_t>& grey);

// Writes an RGB picture as PNG.
bool writePng(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb);

// Writes the bytes as the whole file; false when they do not all reach it.
bool writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size);

// The same, with the system's reason for a failure in `error` ("cannot write the file: ...").
bool writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size, std::string& error);

}  // namespace tavro::io
