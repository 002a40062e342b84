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
  MinutiaSet set;
  ReaderOutcome outcome = ReaderOutcome::notATemplate;
  if (!readSetFrom("tavro draw", templ, set, outcome)) return 1;
  if (!writePng(output, img.width, img.height, drawMinutiae(img, set))) {
    std::fprintf(stderr, "tavro draw: %s: cannot be written\n", output.c_str());
    return 1;
  }
  std::printf("%d minutiae drawn -> %s\n", set.count, output.c_str());
  return 0;
}

}  // namespace tavro::cli
