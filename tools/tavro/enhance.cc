// tavro enhance and tavro detect: the enhancement, and the minutiae detection after it, of one
// image scaled and padded as extraction does (debugging, with stage dumps).
#include <cstdio>
#include <memory>
#include <vector>

#include "commands.h"
#include "common.h"
#include "tavro/tavro.h"

namespace tavro::cli {

// Reads one image, prepares its padded form and working buffers, enhances it and, when `detect` is
// set, looks for minutiae in what the enhancement left. Both stages share the buffers of `im` and
// one optional dump writer, so detection has to come second and is skipped when enhancement fails.
// Stage results go to standard output, and a failed stage or dump makes the exit code 1.
int enhanceCommand(const std::string& imageArg, const std::string& dumps, bool detect) {
  const char* name = detect ? "tavro detect" : "tavro enhance";
  const std::string imageName = shown(inputName(imageArg));  // as messages show it
  GreyImage file;
  std::string imagePath, error;
  if (!inputPath(imageArg, imagePath, error) || !readImage(imagePath, file, error)) {
    std::fprintf(stderr, "%s: %s: %s\n", name, imageName.c_str(), shown(error).c_str());
    return 1;
  }
  stages::EnhancementImages im;
  if (stages::prepareEnhancement(file.pixels.data(), file.width, file.height, im) != Status::ok) {
    std::fprintf(stderr, "%s: out of memory\n", name);
    return 1;
  }
  // Stays null without a dump folder, and both stages are then passed a null pointer.
  std::unique_ptr<StageDumpWriter> writer;
  if (!dumps.empty()) {
    if (!makeFolder(name, dumps)) return 1;
    writer = std::make_unique<StageDumpWriter>(dumps);
  }
  const Status code = stages::enhanceImage(im.padded.view(), im.buffers(), writer.get());
  std::printf("%s: enhancement result %d\n", imageName.c_str(), toCode(code));
  int exitCode = code == Status::ok ? 0 : 1;
  if (detect && code == Status::ok) {
    // The caller provides the room for detection's results: the coordinates and codes have
    // separate sizes, and only `count` is reported here.
    std::vector<std::int16_t> xs(stages::kDetectionArrayRoom), ys(stages::kDetectionArrayRoom);
    std::vector<std::uint8_t> codes(stages::kDetectionCodeRoom);
    std::int16_t count = 0;
    const Status result = stages::minutiaeDetection(im.work.view(), im.output.view(), im.blockMap.view(),
                                                          count, xs.data(), ys.data(), codes.data(),
                                                          im.strength.view(), im.singular.view(), writer.get());
    if (result == Status::ok) {
      std::printf("%s: detection result 0, %s\n", imageName.c_str(),
                  plural(static_cast<std::size_t>(count), "minutia", "minutiae").c_str());
    } else {
      std::printf("%s: detection result %d\n", imageName.c_str(), toCode(result));
      exitCode = 1;
    }
  }
  // Asked only after the last stage that can dump, so it covers both. A failed dump gives 1 even
  // when the stages succeeded and their results are already printed.
  if (writer && !writer->ok()) {
    std::fprintf(stderr, "%s: some stage dumps could not be written into %s\n", name, shown(dumps).c_str());
    return 1;
  }
  return exitCode;
}

}  // namespace tavro::cli
