// tavro inspect: a template's format, reader outcome, header fields and minutiae; an image is
// extracted first and its record shown.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "tavro/tavro.h"

namespace tavro::cli {

using json = nlohmann::json;

int inspectCommand(const std::string& arg, bool json_) {
  constexpr const char* kCommand = "tavro inspect";
  const std::string name = inputName(arg);
  const LoadedTemplate loaded = loadInput(arg);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s: %s: %s\n", kCommand, name.c_str(), loaded.error.c_str());
    return 1;
  }
  const TemplateReport report = inspectTemplate(loaded.bytes);
  const ReaderOutcome o = report.outcome;
  if (!isAccepted(o)) {
    std::fprintf(stderr, "%s: %s: %s: %s\n", kCommand, name.c_str(), outcomeWithNumber(o).c_str(),
                 refusalReason(o).c_str());
    return 1;
  }
  if (json_) {
    json image = nullptr;
    if (loaded.fromImage) image = {{"width", loaded.imageWidth}, {"height", loaded.imageHeight}};
    std::printf("%s\n", json{{"file", name}, {"format", outcomeName(o, report.damaged)},
                             {"reader_outcome", static_cast<int>(o)}, {"damaged", report.damaged},
                             {"extracted_from_image", image}, {"header", report.header},
                             {"minutiae", report.minutiae}}
                            .dump(2)
                            .c_str());
    return 0;
  }
  if (loaded.fromImage)
    std::printf("%s: an image of %d x %d pixels, extracted into its record\n", name.c_str(), loaded.imageWidth,
                loaded.imageHeight);
  std::printf("%s: %s\n", name.c_str(), outcomeWithNumber(o, report.damaged).c_str());
  for (const auto& [key, value] : report.header.items()) std::printf("  %s: %s\n", key.c_str(), value.dump().c_str());
  if (report.damaged)
    std::printf("  only the minutiae before the first one outside the frame are taken: %zu\n",
                report.minutiae.size());
  std::printf("  %-6s %-6s %-6s %-12s %s\n", "x", "y", "angle", "kind", "quality");
  for (const auto& m : report.minutiae)
    std::printf("  %-6d %-6d %-6d %-12s %d\n", m["x"].get<int>(), m["y"].get<int>(), m["angle"].get<int>(),
                m["kind"].get<std::string>().c_str(), m["quality"].get<int>());
  return 0;
}

}  // namespace tavro::cli
