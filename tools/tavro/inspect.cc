// tavro inspect: a template's format, reader outcome, header fields and minutiae.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "tavro/tavro.h"

namespace tavro::cli {

using json = nlohmann::json;

int inspectCommand(const std::string& path, bool json_) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!readTemplateBytes(path, bytes, error)) {
    std::fprintf(stderr, "tavro inspect: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  const TemplateReport report = inspectTemplate(bytes);
  const ReaderOutcome o = report.outcome;
  if (!isAccepted(o)) {
    std::fprintf(stderr, "tavro inspect: %s: refused (reader outcome %d): %s\n", path.c_str(),
                 static_cast<int>(o), refusalReason(o).c_str());
    return 1;
  }
  if (json_) {
    std::printf("%s\n", json{{"file", path}, {"format", outcomeName(o, report.damaged)},
                             {"reader_outcome", static_cast<int>(o)}, {"damaged", report.damaged},
                             {"header", report.header}, {"minutiae", report.minutiae}}
                            .dump(2)
                            .c_str());
    return 0;
  }
  std::printf("%s: %s (reader outcome %d)\n", path.c_str(), outcomeName(o, report.damaged), static_cast<int>(o));
  for (const auto& [key, value] : report.header.items()) std::printf("  %s: %s\n", key.c_str(), value.dump().c_str());
  if (report.damaged)
    std::printf("  only the %zu minutiae before the first one outside the frame are taken\n", report.minutiae.size());
  std::printf("  %-6s %-6s %-6s %-12s %s\n", "x", "y", "angle", "kind", "quality");
  for (const auto& m : report.minutiae)
    std::printf("  %-6d %-6d %-6d %-12s %d\n", m["x"].get<int>(), m["y"].get<int>(), m["angle"].get<int>(),
                m["kind"].get<std::string>().c_str(), m["quality"].get<int>());
  return 0;
}

}  // namespace tavro::cli
