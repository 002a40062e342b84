/*
 * Turns reader outcomes into the text shown to a user. One function gives the bare name, another
 * adds the outcome's number, and two overloads explain a refusal, the longer one decoding the
 * bytes again to add the decoder's own reason. None of them keeps state, and the texts of accepted
 * outcomes and refusals meet only in the numbered form.
 */
#include "io/template_views.h"

namespace tavro::io {

using templates::ReaderOutcome;

const char* outcomeName(ReaderOutcome o, bool damaged) {
  // The flag changes the name for the two key B outcomes only, so it has to be tested before the
  // switch; with any other outcome it is ignored.
  if (damaged && o == ReaderOutcome::isoKeyB)
    return "ISO/IEC 19794-2 record, minutiae damaged, or scrambled with another key";
  if (damaged && o == ReaderOutcome::ansiKeyB)
    return "ANSI INCITS 378 record, minutiae damaged, or scrambled with another key";
  // With no default label, a compiler can warn when an enumerator is added without a name here; a
  // value outside the enumeration falls through to the last return.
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

namespace {

// What a refusal is called beside its number.
const char* refusalName(ReaderOutcome o) {
  switch (o) {
    case ReaderOutcome::unknownLayout: return "unknown layout";
    case ReaderOutcome::notATemplate: return "not a template";
    case ReaderOutcome::truncated: return "truncated";
    default: return "refused";
  }
}

}  // namespace

std::string outcomeWithNumber(ReaderOutcome o, bool damaged) {
  const std::string number = std::to_string(static_cast<int>(o));
  // A refusal takes its words from refusalName, because outcomeName answers "refused" for all
  // three and would not tell them apart.
  if (!templates::isAccepted(o)) return "refused (reader outcome " + number + ": " + refusalName(o) + ")";
  return std::string(outcomeName(o, damaged)) + " (reader outcome " + number + ")";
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
    // The empty string is what the overload below takes as "not a refusal".
    default:
      return "";
  }
}

std::string refusalReason(ReaderOutcome o, std::span<const std::uint8_t> bytes) {
  std::string reason = refusalReason(o);
  // An accepted outcome stops here, which saves decoding the record.
  if (reason.empty()) return reason;
  const templates::StandardDecode d = templates::decodeStandardRecord(bytes);
  // Nothing is added when the bytes are no standard record, or when the decoder reads a record
  // that the reader refused: in both cases it has no reason of its own to give.
  if (d.fault != templates::RecordFault::notStandard && !d.ok())
    reason.append("; as a standard record of any edition, ").append(d.reason);
  return reason;
}

}  // namespace tavro::io
