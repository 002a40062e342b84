/*
 * Turns a grey image and the minutiae of a record into a colour picture. writeOverlay decodes the
 * record into a MinutiaSet, stops with an error text when the reader refuses it, and otherwise
 * passes the set to drawMinutiae, encodes the resulting RGB bytes as PNG and writes the file.
 * drawMinutiae copies the grey values into three channels, chooses one mapping from record
 * coordinates to image pixels, and then draws the minutiae in record order, so later ones cover
 * earlier ones.
 */
#include "io/draw.h"

#include <cmath>

#include "enhance/constants.h"
#include "enhance/enhance.h"

namespace tavro::io {
namespace {

// The margin the extraction pads the scaled image with on each side.
constexpr double kMargin = enhance::kPadding / 2;

constexpr int kChannels = 3;
constexpr int kBoxHalfSide = 2;    // each minutia is a 5 x 5 square
constexpr int kTickStart = 3;      // and a tick from 3 to 12 pixels along its direction
constexpr int kTickEnd = 12;
constexpr std::uint8_t kFull = 255;
constexpr std::uint8_t kOtherGreen = 200;
constexpr double kPi = 3.14159265358979;
constexpr double kHalfTurnDegrees = 180.0;

}  // namespace

std::vector<std::uint8_t> drawMinutiae(const GreyImage& img, const templates::MinutiaSet& set) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(img.width) * img.height * kChannels);
  // The loop runs over pixels while rgb is sized from width and height, so pixels must not hold
  // more than width x height values.
  for (std::size_t k = 0; k < img.pixels.size(); ++k)
    rgb[kChannels * k] = rgb[kChannels * k + 1] = rgb[kChannels * k + 2] = img.pixels[k];
  const enhance::ExtractionSizes s = enhance::extractionSizes(img.width, img.height);
  const bool padded = set.width == img.width + enhance::kPadding && set.height == img.height + enhance::kPadding &&
                      s.scaledWidth > 0;
  // The margin was added after scaling, so it shrinks by the same factor when taken back to image
  // pixels. With a width of 300 scaled to 360, 8 becomes 6.67, and x = 100 is drawn at 93.
  const double offX = padded ? kMargin * img.width / s.scaledWidth : 0.0;
  const double offY = padded ? kMargin * img.height / s.scaledHeight : 0.0;
  // A declared size of zero or less gives a factor of 1, which avoids dividing by it.
  const double sx = padded || set.width <= 0 ? 1.0 : static_cast<double>(img.width) / set.width;
  const double sy = padded || set.height <= 0 ? 1.0 : static_cast<double>(img.height) / set.height;
  // Pixels outside the image are dropped one by one, so a minutia near the edge is still drawn in
  // part.
  auto plot = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
    std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * img.width + x) * kChannels];
    p[0] = r;
    p[1] = g;
    p[2] = b;
  };
  for (int i = 0; i < set.count; ++i) {
    const int x = static_cast<int>(std::lround(set.x[i] * sx - offX));
    const int y = static_cast<int>(std::lround(set.y[i] * sy - offY));
    const std::uint16_t kind = set.kind[i];
    const bool other = kind != templates::kKindRidgeEnding && kind != templates::kKindBifurcation;
    const std::uint8_t r = kind == templates::kKindRidgeEnding ? kFull : 0, g = other ? kOtherGreen : 0,
                       b = kind == templates::kKindBifurcation ? kFull : 0;
    for (int d = -kBoxHalfSide; d <= kBoxHalfSide; ++d) {
      plot(x + d, y - kBoxHalfSide, r, g, b);
      plot(x + d, y + kBoxHalfSide, r, g, b);
      plot(x - kBoxHalfSide, y + d, r, g, b);
      plot(x + kBoxHalfSide, y + d, r, g, b);
    }
    const double a = -set.angle[i] * kPi / kHalfTurnDegrees;  // counter-clockwise, y up
    for (int t = kTickStart; t <= kTickEnd; ++t)
      plot(x + static_cast<int>(std::lround(t * std::cos(a))), y - static_cast<int>(std::lround(t * std::sin(a))), r, g, b);
  }
  return rgb;
}

bool writeOverlay(const std::string& path, const GreyImage& img, std::span<const std::uint8_t> record) {
  std::string ignored;
  return writeOverlay(path, img, record, ignored);
}

bool writeOverlay(const std::string& path, const GreyImage& img, std::span<const std::uint8_t> record,
                  std::string& error) {
  templates::MinutiaSet set;
  if (!templates::isAccepted(templates::readTemplate(record, set))) {
    error = "the record is refused by the reader";
    return false;
  }
  const std::vector<std::uint8_t> png = encodePicture(PictureFormat::png, img.width, img.height, drawMinutiae(img, set));
  return writeFile(path, png.data(), png.size(), error);
}

}  // namespace tavro::io
