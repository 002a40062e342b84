/*
 * Parses a template with the shared reader and lays the result out as JSON. The minutiae come from
 * the reader's decoded set, while several ISO and ANSI header fields are read again from the raw
 * bytes. Other accepted templates get a fixed frame and the decoded count.
 */
#include "io/inspect.h"

#include <algorithm>
#include <vector>

#include "base/bytes.h"
#include "io/template_views.h"

namespace tavro::io {

using json = nlohmann::json;
using templates::ReaderOutcome;

TemplateReport inspectTemplate(std::span<const std::uint8_t> bytes) {
  TemplateReport report;
  templates::MinutiaSet set;
  const ReaderOutcome o = templates::readTemplate(bytes, set);
  report.outcome = o;
  // Must precede the raw reads below, which rely on an accepted template's length.
  if (!templates::isAccepted(o)) return report;
  report.damaged = set.damaged;
  const bool iso = o == ReaderOutcome::isoPlain || o == ReaderOutcome::isoKeyA || o == ReaderOutcome::isoKeyB;
  const bool ansi = o == ReaderOutcome::ansiPlain || o == ReaderOutcome::ansiKeyA || o == ReaderOutcome::ansiKeyB;
  if (iso || ansi) {
    const std::size_t offset = iso ? templates::kIsoBlockOffset : templates::kAnsiBlockOffset;
    // The stored count, capped by the whole 6-byte entries present: a count of 40 with 125 bytes
    // left gives 20.
    const int n = static_cast<int>(std::min<std::size_t>(bytes[offset - 1], (bytes.size() - offset) / 6));
    report.header = {{"width", set.width}, {"height", set.height}, {"minutiae", n},
                     {"record_length", iso ? static_cast<long long>(readBe32(&bytes[8])) : static_cast<long long>(readBe16(&bytes[8]))},
                     {"horizontal_resolution", readBe16(&bytes[iso ? 18 : 20])},
                     {"vertical_resolution", readBe16(&bytes[iso ? 20 : 22])}};
  } else {
    report.header = {{"frame", 256}, {"minutiae", set.count}};
  }
  // Makes an accepted template without minutiae show an empty array, not null.
  report.minutiae = json::array();
  static const char* kKinds[4] = {"other", "ending", "bifurcation", "reserved"};
  for (int i = 0; i < set.count; ++i)
    report.minutiae.push_back({{"x", set.x[i]}, {"y", set.y[i]}, {"angle", -set.angle[i]},
                               {"kind", kKinds[set.kind[i] & 3]}, {"quality", set.quality[i]}});
  return report;
}

}  // namespace tavro::io
