// tavro draw: a template's minutiae drawn on its image.
#include <cstdio>
#include <span>

#include "commands.h"
#include "common.h"
#include "tavro/tavro.h"

namespace tavro::cli {

int drawCommand(const std::string& imagePath, const std::string& templ, const std::string& output) {
  GreyImage img;
  std::string error;
  if (!readImage(imagePath, img, error)) {
    std::fprintf(stderr, "tavro draw: %s: %s\n", imagePath.c_str(), error.c_str());
    return 1;
  }
  const LoadedTemplate loaded = loadTemplate(templ);
  if (!loaded.ok()) {
    std::fprintf(stderr, "tavro draw: %s: %s\n", templ.c_str(), loaded.error.c_str());
    return 1;
  }
  MinutiaSet set;
  const ReaderOutcome o = readTemplate(std::span<const std::uint8_t>(loaded.bytes), set);
  if (!isAccepted(o)) {
    std::fprintf(stderr, "tavro draw: %s: refused: %s\n", templ.c_str(), refusalReason(o).c_str());
    return 1;
  }
  if (!writePng(output, img.width, img.height, drawMinutiae(img, set))) {
    std::fprintf(stderr, "tavro draw: %s: cannot be written\n", output.c_str());
    return 1;
  }
  std::printf("%d minutiae drawn -> %s\n", set.count, output.c_str());
  return 0;
}

}  // namespace tavro::cli
