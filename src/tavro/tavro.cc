/*
 * Scores the extractor against synthetic ground truth: an impression becomes a grey image, is
 * extracted into a record, and the minutiae decoded from that are compared with the true ones. A
 * separate, stateless check words the refusal of a security level.
 */
#include "tavro/tavro.h"

namespace tavro {

std::string checkSecurityLevel(std::int32_t level) {
  // Both bounds are inclusive and the full 32-bit value is compared, so 65537 is refused although
  // its low 16 bits are 1.
  if (level >= kStrictestSecurityLevel && level <= kMostLenientSecurityLevel) return "";
  return "security level " + std::to_string(level) + " is outside " +
         std::to_string(kStrictestSecurityLevel) + ".." + std::to_string(kMostLenientSecurityLevel);
}

std::vector<PlacedMinutia> trueMinutiae(const synth::Impression& imp) {
  std::vector<PlacedMinutia> out;
  out.reserve(imp.minutiae.size());
  for (const synth::TrueMinutia& m : imp.minutiae) out.push_back({m.x, m.y, m.angle, static_cast<int>(m.kind)});
  return out;
}

GreyImage impressionImage(const synth::Impression& imp) {
  GreyImage g;
  g.width = imp.width;
  g.height = imp.height;
  g.pixels = imp.image;
  g.dpi = kSynthDpi;
  return g;
}

MeasuredExtraction measureExtraction(const synth::Impression& imp, const MinutiaTolerance& tolerance) {
  MeasuredExtraction out;
  out.extracted = extractRecord(impressionImage(imp));
  if (out.extracted.code != Status::ok) return out;
  std::vector<PlacedMinutia> found;
  std::string error;
  // The extractor's own record always decodes; a record that did not would leave nothing found.
  if (!recordMinutiae(out.extracted.record, found, error)) found.clear();
  // Truth goes first, found second; an empty found list is still compared, unlike a failed
  // extraction, which returned above.
  out.agreement = compareMinutiae(trueMinutiae(imp), found, tolerance);
  return out;
}

}  // namespace tavro
