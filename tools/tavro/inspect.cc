#include "inspect.h"

#include <algorithm>
#include <vector>

#include "base/bytes.h"

namespace tavro::cli {

using json = nlohmann::json;
using templates::ReaderOutcome;

const char* outcomeName(ReaderOutcome o) {
  switch (o) {
    case ReaderOutcome::isoPlain: return "ISO/IEC 19794-2 record";
    case ReaderOutcome::ansiPlain: return "ANSI INCITS 378 record";
    case ReaderOutcome::compactKeyA: return "compact template (key A or plain)";
    case ReaderOutcome::compactKeyC: return "compact template (key C)";
    case ReaderOutcome::isoKeyA: return "ISO/IEC 19794-2 record, minutiae scrambled with key A";
    case ReaderOutcome::isoKeyB: return "ISO/IEC 19794-2 record, minutiae taken as scrambled with key B";
    case ReaderOutcome::ansiKeyA: return "ANSI INCITS 378 record, minutiae scrambled with key A";
    case ReaderOutcome::ansiKeyB: return "ANSI INCITS 378 record, minutiae taken as scrambled with key B";
    case ReaderOutcome::unknownLayout: return "refused";
    case ReaderOutcome::notATemplate: return "refused";
    case ReaderOutcome::truncated: return "refused";
  }
  return "refused";
}

std::string refusalReason(ReaderOutcome o) {
  switch (o) {
    case ReaderOutcome::unknownLayout:
      return "it begins with \"FMR\" but its resolution bytes match neither the ISO nor the ANSI layout";
    case ReaderOutcome::notATemplate:
      return "it is neither a standard record (\"FMR\") nor a compact template (no signature after "
             "a count of at most 50, plain or with either key)";
    case ReaderOutcome::truncated:
      return "the file is shorter than its header declares";
    default:
      return "";
  }
}

TemplateReport inspectTemplate(std::span<const std::uint8_t> bytes) {
  TemplateReport report;
  templates::MinutiaSet set;
  const ReaderOutcome o = templates::readTemplate(bytes, set);
  report.outcome = o;
  if (!templates::isAccepted(o)) return report;
  // Qualities from the (unscrambled) block of a standard record; compact templates carry none.
  std::vector<int> quality(static_cast<std::size_t>(set.count), -1);
  const bool iso = o == ReaderOutcome::isoPlain || o == ReaderOutcome::isoKeyA || o == ReaderOutcome::isoKeyB;
  const bool ansi = o == ReaderOutcome::ansiPlain || o == ReaderOutcome::ansiKeyA || o == ReaderOutcome::ansiKeyB;
  if (iso || ansi) {
    const std::size_t offset = iso ? templates::kIsoBlockOffset : templates::kAnsiBlockOffset;
    // The reader accepted the record, so its block is within the bytes; the bound is kept anyway.
    const int n = static_cast<int>(std::min<std::size_t>(bytes[offset - 1], (bytes.size() - offset) / 6));
    std::vector<std::uint8_t> block(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(offset + 6 * static_cast<std::size_t>(n)));
    const auto keys = templates::kBuiltInScrambleKeys;
    if (o == ReaderOutcome::isoKeyA || o == ReaderOutcome::ansiKeyA) templates::unscrambleMinutiae(block.data(), keys.a, static_cast<std::int16_t>(n));
    if (o == ReaderOutcome::isoKeyB || o == ReaderOutcome::ansiKeyB) templates::unscrambleMinutiae(block.data(), keys.b, static_cast<std::int16_t>(n));
    for (int i = 0; i < std::min<int>(set.count, n); ++i) quality[static_cast<std::size_t>(i)] = block[6 * static_cast<std::size_t>(i) + 5];
    report.header = {{"width", set.width}, {"height", set.height}, {"minutiae", n},
                     {"record_length", iso ? static_cast<long long>(readBe32(&bytes[8])) : static_cast<long long>(readBe16(&bytes[8]))},
                     {"horizontal_resolution", readBe16(&bytes[iso ? 18 : 20])},
                     {"vertical_resolution", readBe16(&bytes[iso ? 20 : 22])}};
  } else {
    report.header = {{"frame", 256}, {"minutiae", set.count}};
  }
  report.minutiae = json::array();
  static const char* kKinds[4] = {"other", "ending", "bifurcation", "reserved"};
  for (int i = 0; i < set.count; ++i)
    report.minutiae.push_back({{"x", set.x[i]}, {"y", set.y[i]}, {"angle", -set.angle[i]},
                               {"kind", kKinds[set.kind[i] & 3]}, {"quality", quality[static_cast<std::size_t>(i)]}});
  return report;
}

}  // namespace tavro::cli
