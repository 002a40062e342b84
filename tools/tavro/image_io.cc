#include "image_io.h"

#include <stb_image.h>
#include <stb_image_write.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace tavro::cli {
namespace {

constexpr long long kMaxPixels = 1LL << 28;

bool isTiff(const std::vector<std::uint8_t>& head) {
  return head.size() >= 4 && ((head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
                              (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42));
}

std::vector<std::uint8_t> head(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> h(8, 0);
  in.read(reinterpret_cast<char*>(h.data()), 8);
  h.resize(static_cast<std::size_t>(in.gcount()));
  return h;
}

// Quiet libtiff: its messages would go to standard error unasked.
void silentTiff(const char*, const char*, va_list) {}

bool readTiff(const std::string& path, GreyImage& image, std::string& error) {
  TIFFSetWarningHandler(silentTiff);
  TIFFSetErrorHandler(silentTiff);
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "r"), TIFFClose);
  if (!tif) {
    error = "not a readable TIFF file";
    return false;
  }
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0 || static_cast<long long>(w) * h > kMaxPixels) {
    error = "unsupported TIFF size";
    return false;
  }
  std::vector<std::uint32_t> rgba(static_cast<std::size_t>(w) * h);
  if (TIFFReadRGBAImageOriented(tif.get(), w, h, rgba.data(), ORIENTATION_TOPLEFT, 0) == 0) {
    error = "the TIFF image data cannot be decoded";
    return false;
  }
  image.width = static_cast<int>(w);
  image.height = static_cast<int>(h);
  image.pixels.resize(rgba.size());
  for (std::size_t k = 0; k < rgba.size(); ++k) {
    const std::uint32_t p = rgba[k];
    // The luma weights (ITU-R BT.601), the same as the other formats'.
    image.pixels[k] = static_cast<std::uint8_t>(
        (TIFFGetR(p) * 77u + TIFFGetG(p) * 150u + TIFFGetB(p) * 29u) >> 8);
  }
  float xres = 0;
  std::uint16_t unit = RESUNIT_INCH;
  if (TIFFGetField(tif.get(), TIFFTAG_XRESOLUTION, &xres) && xres > 0) {
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_RESOLUTIONUNIT, &unit);
    if (unit == RESUNIT_CENTIMETER) image.dpi = xres * 2.54;
    if (unit == RESUNIT_INCH) image.dpi = xres;
  }
  return true;
}

// The decoder fills a binary PGM or PPM whose pixel data end early with zeros; such a file is
// refused here instead. The header is four whitespace-separated tokens (comments from '#' to the
// end of the line) and one whitespace byte before the pixel data.
bool pnmTruncated(const std::string& path, int width, int height, int channels, bool sixteenBit) {
  std::ifstream in(path, std::ios::binary);
  std::string magic(2, '\0');
  if (!in.read(magic.data(), 2) || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6')) return false;
  int tokens = 1;
  bool inToken = true;
  char c = 0;
  while (tokens < 4 || inToken) {
    if (!in.get(c)) return true;
    if (c == '#') {
      while (in.get(c) && c != '\n') {
      }
      inToken = false;
      continue;
    }
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (!space && !inToken) ++tokens;
    inToken = !space;
  }
  const auto dataStart = static_cast<long long>(in.tellg());
  in.seekg(0, std::ios::end);
  const auto size = static_cast<long long>(in.tellg());
  const long long needed = static_cast<long long>(width) * height * channels * (sixteenBit ? 2 : 1);
  return size - dataStart < needed;
}

}  // namespace

bool looksLikeImage(const std::string& path) {
  const std::vector<std::uint8_t> h = head(path);
  if (isTiff(h)) return true;
  int w = 0, hh = 0, c = 0;
  return stbi_info(path.c_str(), &w, &hh, &c) != 0;
}

bool readImage(const std::string& path, GreyImage& image, std::string& error) {
  const std::vector<std::uint8_t> h = head(path);
  if (h.empty()) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    error = f == nullptr ? "cannot open the file" : "the file is empty";
    if (f != nullptr) std::fclose(f);
    return false;
  }
  if (isTiff(h)) return readTiff(path, image, error);
  int w = 0, hh = 0, channels = 0;
  if (stbi_info(path.c_str(), &w, &hh, &channels) == 0) {
    error = "not an image in a supported format (PNG, BMP, JPEG, PGM, TIFF)";
    return false;
  }
  if (static_cast<long long>(w) * hh > kMaxPixels) {
    error = "image too large";
    return false;
  }
  if (pnmTruncated(path, w, hh, channels, stbi_is_16_bit(path.c_str()) != 0)) {
    error = "cannot decode the image: the pixel data end before the declared size";
    return false;
  }
  // One grey channel: colour by the luma weights, alpha dropped, 16 bits scaled to 8.
  std::unique_ptr<stbi_uc, void (*)(void*)> data(stbi_load(path.c_str(), &w, &hh, &channels, 1),
                                                stbi_image_free);
  if (!data) {
    error = std::string("cannot decode the image: ") + stbi_failure_reason();
    return false;
  }
  image.width = w;
  image.height = hh;
  image.pixels.assign(data.get(), data.get() + static_cast<std::size_t>(w) * hh);
  image.dpi.reset();
  return true;
}

bool writePng(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb) {
  return stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3) != 0;
}

bool readFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace tavro::cli
