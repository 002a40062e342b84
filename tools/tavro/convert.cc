// tavro convert: a template (or image) written as a plain or scrambled ISO record, as a compact
// template, or as a standard record of any edition.
#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "tavro/tavro.h"

namespace tavro::cli {
namespace {

// A compact template's coordinates lie in 1 .. frame - 2, so the minutiae may spread over at
// most this many pixels each way.
constexpr int kCompactLowest = 1;
constexpr int kCompactHighest = kCompactFrame - 2;
// A difference of coordinates, not a count of pixels: a frame of 100 would allow 1 to 98, a spread
// of 97.
constexpr int kCompactSpread = kCompactHighest - kCompactLowest;

// How far the minutiae of a set stretch each way.
struct Spread {
  int minX = 0, maxX = 0, minY = 0, maxY = 0;
  [[nodiscard]] int width() const { return maxX - minX; }
  [[nodiscard]] int height() const { return maxY - minY; }
  // Only the extent matters, not the position, since a set that is small enough can be shifted
  // into the frame.
  [[nodiscard]] bool fitsCompact() const { return width() <= kCompactSpread && height() <= kCompactSpread; }
};

Spread spreadOf(const MinutiaSet& set) {
  Spread s;
  // An empty set keeps all zeros, which counts as fitting.
  if (set.count <= 0) return s;
  // Starts from the first minutia, not from 0, which would hold the minimum at 0 for a print lying
  // away from the origin.
  s.minX = s.maxX = set.x[0];
  s.minY = s.maxY = set.y[0];
  for (int i = 1; i < set.count; ++i) {
    s.minX = std::min<int>(s.minX, set.x[i]);
    s.maxX = std::max<int>(s.maxX, set.x[i]);
    s.minY = std::min<int>(s.minY, set.y[i]);
    s.maxY = std::max<int>(s.maxY, set.y[i]);
  }
  return s;
}

// The template in an edition of the standards.
int convertToEdition(const std::string& input, const std::string& output, Edition edition, int view) {
  constexpr const char* kCommand = "tavro convert";
  const std::string name = shown(inputName(input));  // as messages show it
  const LoadedTemplate loaded = loadInput(input);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s: %s: %s\n", kCommand, name.c_str(), shown(loaded.error).c_str());
    return 1;
  }
  // Decoded only to name the source edition in the closing message. A failure here is no error,
  // because convertTemplate decides whether the input can be converted.
  const StandardDecode source = decodeStandardRecord(loaded.bytes);
  // The view goes through as given, -1 included, whereas the path through readSetFrom turns a
  // negative view into 0.
  const StandardEncode out = convertTemplate(loaded.bytes, edition, view);
  if (!out.ok()) {
    std::fprintf(stderr, "%s: %s: cannot be written as %s: %s\n", kCommand, name.c_str(), standardName(edition),
                 out.error.c_str());
    return 1;
  }
  if (!writeOutput(kCommand, output, out.bytes)) return 1;
  if (!isStandardStream(output))
    std::printf("%s (%s) -> %s (%s, %zu bytes)\n", name.c_str(),
                source.ok() ? standardName(source.record.edition) : "read by the template reader", shown(output).c_str(),
                standardName(edition), out.bytes.size());
  return 0;
}

}  // namespace

// Edition names go to convertToEdition, which works from the loaded bytes; the other formats are
// encoded from the minutiae the reader gives. Returns 0 once the output is written, 1 when the
// input, the fit or the output fails, and 2 for an unknown format. The input is read before the
// format name is checked, so an unreadable input with an unknown format gives 1.
int convertCommand(const std::string& input, const std::string& output, const std::string& to, bool scale,
                   int view) {
  constexpr const char* kCommand = "tavro convert";
  if (Edition edition{}; editionFromName(to, edition)) return convertToEdition(input, output, edition, view);
  const std::string name = shown(inputName(input));  // as messages show it
  MinutiaSet set;
  ReaderOutcome o = ReaderOutcome::notATemplate;
  std::string convertedFrom;
  if (!readSetFrom(kCommand, input, set, o, &convertedFrom, view < 0 ? 0 : view)) return 1;
  const std::uint32_t key = kBuiltInScrambleKeys.a;
  std::vector<std::uint8_t> out;
  if (to == "iso") {
    out = encodeIso(set);
  } else if (to == "scrambled") {
    out = encodeIsoScrambled(set, key);
  } else if (to == "compact") {
    // Only the first 50 minutiae are written, so only they have to fit.
    const int total = set.count;
    // Cut before the spread is measured, so a far-off minutia beyond the limit cannot cause a
    // refusal. With 60 minutiae, total stays 60 for the note below while 50 are measured and
    // encoded.
    set.count = std::min<int>(set.count, kCompactMaxMinutiae);
    const Spread spread = spreadOf(set);
    // Scaling changes distances between minutiae, so it needs the user's consent through --scale;
    // without it nothing is encoded or written.
    if (!spread.fitsCompact() && !scale) {
      std::fprintf(stderr,
                   "%s: %s: the minutiae spread over %d x %d pixels (x %d to %d, y %d to %d), more than "
                   "the %d x %d a compact template holds (coordinates %d to %d); they fit only scaled "
                   "down (--scale), and scaled they no longer match the print at its true size\n",
                   kCommand, name.c_str(), spread.width(), spread.height(), spread.minX, spread.maxX, spread.minY,
                   spread.maxY, kCompactSpread, kCompactSpread, kCompactLowest, kCompactHighest);
      return 1;
    }
    // The encoder reports in compact.fit what it did to the coordinates. The notes about it go to
    // standard error, so they cannot mix with a template written to standard output.
    const CompactEncoding compact = encodeCompactScrambled(set, key);
    out.assign(compact.bytes.begin(), compact.bytes.end());
    if (total > set.count)
      std::fprintf(stderr, "%s: %s: only the first %d of %d minutiae fit a compact template\n", kCommand,
                   name.c_str(), set.count, total);
    if (compact.fit == CompactFit::shifted)
      std::fprintf(stderr, "%s: %s: minutiae shifted into the %d x %d frame\n", kCommand, name.c_str(),
                   kCompactFrame, kCompactFrame);
    // The factor printed is the allowed spread over the longer side, so minutiae stretching twice
    // the allowed spread show 0.500. One factor for both axes keeps the proportions.
    if (compact.fit == CompactFit::scaled)
      std::fprintf(stderr, "%s: %s: coordinates scaled by %.3f into the %d x %d frame (--scale)\n", kCommand,
                   name.c_str(), static_cast<double>(kCompactSpread) / std::max(spread.width(), spread.height()),
                   kCompactFrame, kCompactFrame);
  } else {
    std::fprintf(stderr, "%s: --to takes iso, scrambled, compact, iso2005, iso2011, ansi2004 or ansi2009\n",
                 kCommand);
    return 2;
  }
  // writeOutput has already printed the reason when it fails, so only the status is left to
  // return.
  if (!writeOutput(kCommand, output, out)) return 1;
  // Standard output carries the template alone.
  if (!isStandardStream(output))
    std::printf("%s (%s%s) -> %s (%s, %zu bytes)\n", name.c_str(), outcomeName(o, set.damaged),
                convertedFrom.empty() ? "" : (", converted from " + convertedFrom).c_str(), shown(output).c_str(), to.c_str(),
                out.size());
  return 0;
}

}  // namespace tavro::cli
