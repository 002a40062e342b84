#include "io/template_views.h"

#include <algorithm>
#include <cmath>

#include "enhance/enhance.h"

namespace tavro::io {

using templates::ReaderOutcome;

const char* outcomeName(ReaderOutcome o, bool damaged) {
  if (damaged && o == ReaderOutcome::isoKeyB)
    return "ISO/IEC 19794-2 record, minutiae damaged, or scrambled with another key";
  if (damaged && o == ReaderOutcome::ansiKeyB)
    return "ANSI INCITS 378 record, minutiae damaged, or scrambled with another key";
  switch (o) {
    case ReaderOutcome::isoPlain: return "ISO/IEC 19794-2 record";
    case ReaderOutcome::ansiPlain: return "ANSI INCITS 378 record";
    case ReaderOutcome::compactKeyA: return "compact template (key A or plain)";
    case ReaderOutcome::compactKeyC: return "compact template (key C)";
    case ReaderOutcome::isoKeyA: return "ISO/IEC 19794-2 record, minutiae scrambled with key A";
    case ReaderOutcome::isoKeyB: return "ISO/IEC 19794-2 record, minutiae scrambled with key B";
    case ReaderOutcome::ansiKeyA: return "ANSI INCITS 378 record, minutiae scrambled with key A";
    case ReaderOutcome::ansiKeyB: return "ANSI INCITS 378 record, minutiae scrambled with key B";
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

std::vector<int> minutiaQualities(std::span<const std::uint8_t> bytes, ReaderOutcome o,
                                  const templates::MinutiaSet& set) {
  std::vector<int> quality(static_cast<std::size_t>(std::max<int>(set.count, 0)), -1);
  const bool iso = o == ReaderOutcome::isoPlain || o == ReaderOutcome::isoKeyA || o == ReaderOutcome::isoKeyB;
  const bool ansi = o == ReaderOutcome::ansiPlain || o == ReaderOutcome::ansiKeyA || o == ReaderOutcome::ansiKeyB;
  if (!iso && !ansi) return quality;
  const std::size_t offset = iso ? templates::kIsoBlockOffset : templates::kAnsiBlockOffset;
  if (bytes.size() < offset) return quality;
  // The reader accepted the record, so its block is within the bytes; the bound is kept anyway.
  const int n = static_cast<int>(std::min<std::size_t>(bytes[offset - 1], (bytes.size() - offset) / 6));
  std::vector<std::uint8_t> block(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(offset + 6 * static_cast<std::size_t>(n)));
  const auto keys = templates::kBuiltInScrambleKeys;
  if (o == ReaderOutcome::isoKeyA || o == ReaderOutcome::ansiKeyA) templates::unscrambleMinutiae(block.data(), keys.a, static_cast<std::int16_t>(n));
  if (o == ReaderOutcome::isoKeyB || o == ReaderOutcome::ansiKeyB) templates::unscrambleMinutiae(block.data(), keys.b, static_cast<std::int16_t>(n));
  for (int i = 0; i < std::min<int>(set.count, n); ++i) quality[static_cast<std::size_t>(i)] = block[6 * static_cast<std::size_t>(i) + 5];
  return quality;
}

}  // namespace tavro::io
