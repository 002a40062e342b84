// tavro inspect: a template's edition and finger views (a standard record), the reader's outcome,
// header fields and minutiae; an image is extracted first and its record shown. A record the
// reader would refuse or misread is shown as the decoder reads it, and as the reader reads its
// conversion.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "tavro/tavro.h"

namespace tavro::cli {

using json = nlohmann::json;

namespace {

// The finger views of a record, one line each and then their minutiae.
void printViews(const json& record) {
  std::printf("  %s record (%s), %zu finger view%s\n", record["standard"].get<std::string>().c_str(),
              record["edition"].get<std::string>().c_str(), record["views"].size(),
              record["views"].size() == 1 ? "" : "s");
  std::size_t k = 0;
  for (const json& v : record["views"]) {
    std::printf("  view %zu: finger position %d, view number %d, impression type %d, %s, %d x %d pixels at %d x %d "
                "pixels per centimetre, %zu minutiae%s\n",
                k++, v["finger_position"].get<int>(), v["view_number"].get<int>(), v["impression_type"].get<int>(),
                v.contains("finger_quality")
                    ? ("finger quality " + std::to_string(v["finger_quality"].get<int>())).c_str()
                    : (std::to_string(v["quality_blocks"].size()) + " quality blocks").c_str(),
                v["width"].get<int>(), v["height"].get<int>(), v["horizontal_resolution"].get<int>(),
                v["vertical_resolution"].get<int>(), v["minutiae"].size(),
                v["extended_data"].empty()
                    ? ""
                    : (", " + std::to_string(v["extended_data"].size()) + " extended data blocks").c_str());
    for (const json& m : v["minutiae"])
      std::printf("    %-6d %-6d %-4d (%.2f degrees) %-12s %d\n", m["x"].get<int>(), m["y"].get<int>(),
                  m["angle"].get<int>(), m["angle_degrees"].get<double>(), m["kind"].get<std::string>().c_str(),
                  m["quality"].get<int>());
  }
}

}  // namespace

int inspectCommand(const std::string& arg, bool json_) {
  constexpr const char* kCommand = "tavro inspect";
  const std::string file = inputName(arg);
  const std::string name = shown(file);  // as text output shows it
  const LoadedTemplate loaded = loadInput(arg);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s: %s: %s\n", kCommand, name.c_str(), shown(loaded.error).c_str());
    return 1;
  }
  const StandardDecode decoded = decodeStandardRecord(loaded.bytes);
  const ReadableTemplate readable = readableTemplate(loaded.bytes);
  if (!readable.ok()) {
    std::fprintf(stderr, "%s: %s: %s\n", kCommand, name.c_str(), readable.error.c_str());
    return 1;
  }
  const TemplateReport report = inspectTemplate(readable.bytes);
  const ReaderOutcome o = report.outcome;
  if (!isAccepted(o)) {
    std::fprintf(stderr, "%s: %s: %s: %s\n", kCommand, name.c_str(), outcomeWithNumber(o).c_str(),
                 refusalReason(o, loaded.bytes).c_str());
    return 1;
  }
  const json record = decoded.ok() ? describeStandardRecord(decoded.record) : json(nullptr);
  const json convertedFrom =
      readable.convertedFrom ? json(editionName(*readable.convertedFrom)) : json(nullptr);
  if (json_) {
    json image = nullptr;
    if (loaded.fromImage) image = {{"width", loaded.imageWidth}, {"height", loaded.imageHeight}};
    json out{{"file", file}, {"format", outcomeName(o, report.damaged)},
             {"reader_outcome", static_cast<int>(o)}, {"damaged", report.damaged},
             {"extracted_from_image", image}, {"converted_from", convertedFrom}, {"header", report.header},
             {"minutiae", report.minutiae}};
    out["edition"] = decoded.ok() ? record["edition"] : json(nullptr);
    out["standard"] = decoded.ok() ? record["standard"] : json(nullptr);
    out["views"] = decoded.ok() ? record["views"] : json(nullptr);
    // A record beginning with "FMR" that no edition's reading fits, though the reader takes it.
    if (!decoded.ok() && decoded.fault != RecordFault::notStandard) out["record_refusal"] = decoded.reason;
    std::printf("%s\n", jsonText(out).c_str());
    return 0;
  }
  if (loaded.fromImage)
    std::printf("%s: an image of %d x %d pixels, extracted into its record\n", name.c_str(), loaded.imageWidth,
                loaded.imageHeight);
  if (decoded.ok()) {
    std::printf("%s:\n", name.c_str());
    printViews(record);
    if (readable.convertedFrom)
      std::printf("  the reader takes view 0 converted into a 500-dpi ISO/IEC 19794-2:2005 record:\n");
  } else if (decoded.fault != RecordFault::notStandard) {
    std::printf("%s: no edition's reading fits: %s\n", name.c_str(), decoded.reason.c_str());
  }
  std::printf("%s: %s\n", name.c_str(), outcomeWithNumber(o, report.damaged).c_str());
  for (const auto& [key, value] : report.header.items()) std::printf("  %s: %s\n", key.c_str(), value.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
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
