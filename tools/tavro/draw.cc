// tavro draw: a template's minutiae drawn on its image, written in the format the output's
// extension names (PNG on standard output).
#include <cstdio>
#include <optional>

#include "commands.h"
#include "common.h"
#include "tavro/tavro.h"

namespace tavro::cli {

int drawCommand(const std::string& imageArg, const std::string& templ, const std::string& output) {
  constexpr const char* kCommand = "tavro draw";
  // The format first: a name that tells none writes nothing, and reads nothing either.
  const std::optional<PictureFormat> format =
      isStandardStream(output) ? std::optional<PictureFormat>(PictureFormat::png) : pictureFormatFor(output);
  if (!format) {
    std::fprintf(stderr, "%s: %s: the extension names no picture format written (%s)\n", kCommand,
                 shown(output).c_str(), kPictureExtensions);
    return 2;
  }
  GreyImage img;
  std::string imagePath, error;
  if (!inputPath(imageArg, imagePath, error) || !readImage(imagePath, img, error)) {
    std::fprintf(stderr, "%s: %s: %s\n", kCommand, shown(inputName(imageArg)).c_str(), shown(error).c_str());
    return 1;
  }
  MinutiaSet set;
  ReaderOutcome outcome = ReaderOutcome::notATemplate;
  if (!readSetFrom(kCommand, templ, set, outcome)) return 1;
  if (!writeOutput(kCommand, output, encodePicture(*format, img.width, img.height, drawMinutiae(img, set)))) return 1;
  // Standard output carries the picture alone.
  if (!isStandardStream(output))
    std::printf("%s drawn -> %s\n", plural(static_cast<std::size_t>(set.count), "minutia", "minutiae").c_str(),
                shown(output).c_str());
  return 0;
}

}  // namespace tavro::cli
