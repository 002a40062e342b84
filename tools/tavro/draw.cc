// tavro draw: a template's minutiae drawn on its image.
#include <cstdio>
#include <span>

#include "commands.h"
#include "common.h"
#include "io/draw.h"
#include "io/image_io.h"
#include "io/template_views.h"
#include "templates/templates.h"

namespace tavro::cli {

using templates::ReaderOutcome;

int drawCommand(const std::string& imagePath, const std::string& templ, const std::string& output) {
  io::GreyImage img;
  std::string error;
  if (!io::readImage(imagePath, img, error)) {
    std::fprintf(stderr, "tavro draw: %s: %s\n", imagePath.c_str(), error.c_str());
    return 1;
  }
  std::vector<std::uint8_t> bytes;
  if (!loadTemplate(templ, bytes, error)) {
    std::fprintf(stderr, "tavro draw: %s: %s\n", templ.c_str(), error.c_str());
    return 1;
  }
  templates::MinutiaSet set;
  const ReaderOutcome o = templates::readTemplate(std::span<const std::uint8_t>(bytes), set);
  if (!templates::isAccepted(o)) {
    std::fprintf(stderr, "tavro draw: %s: refused: %s\n", templ.c_str(), io::refusalReason(o).c_str());
    return 1;
  }
  if (!io::writePng(output, img.width, img.height, io::drawMinutiae(img, set))) {
    std::fprintf(stderr, "tavro draw: %s: cannot be written\n", output.c_str());
    return 1;
  }
  std::printf("%d minutiae drawn -> %s\n", set.count, output.c_str());
  return 0;
}

}  // namespace tavro::cli
