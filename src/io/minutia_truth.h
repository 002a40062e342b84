// Extraction measured against true minutiae: the extracted minutiae of an image paired one to
// one with the minutiae it truly has, within a distance and an angle, for its precision (the
// share of extracted minutiae that are true) and recall (the share of true minutiae found).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tavro::io {

// A minutia where it lies on the image: pixels, x to the right and y downwards; degrees
// counter-clockwise as the image is seen, 0 <= angle < 360; kind 1 an ending, 2 a bifurcation,
// 0 other.
struct PlacedMinutia {
  double x = 0;
  double y = 0;
  double angle = 0;
  int kind = 0;
};

// How near an extracted minutia must lie to a true one to be taken for it: within `distance`
// pixels, its angle within `angle` degrees either way. The kind is not asked to agree (an
// extractor reading an ending as a bifurcation still found the minutia); the agreements are
// counted apart.
struct MinutiaTolerance {
  double distance = 12;  // about one and a half ridge periods at 500 dpi
  double angle = 30;
};

struct MinutiaAgreement {
  std::size_t truth = 0;     // true minutiae
  std::size_t found = 0;     // extracted minutiae
  std::size_t paired = 0;    // pairs of one true and one extracted minutia
  std::size_t sameKind = 0;  // pairs whose kinds agree
  // (index in the true minutiae, index in the extracted ones), nearest pairs first.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;

  // paired / found and paired / truth; 0 for an empty denominator (nothing extracted is then
  // wrong, but nothing was found either: the counts say which).
  [[nodiscard]] double precision() const { return found ? static_cast<double>(paired) / found : 0; }
  [[nodiscard]] double recall() const { return truth ? static_cast<double>(paired) / truth : 0; }
};

// The smallest difference of two angles in degrees, 0 .. 180.
[[nodiscard]] double angleDifference(double a, double b);

// The true and the extracted minutiae paired: every pair within the tolerance is a candidate,
// and the candidates are taken nearest first (ties by the true and then the extracted index),
// each minutia in one pair at most. The result depends on the lists' contents and order alone.
[[nodiscard]] MinutiaAgreement compareMinutiae(std::span<const PlacedMinutia> truth,
                                               std::span<const PlacedMinutia> found,
                                               const MinutiaTolerance& tolerance = {});

// The minutiae of the first finger view of a standard record (ISO/IEC 19794-2 or ANSI INCITS
// 378, any edition), their angles in degrees; false with the reason for bytes that are not such
// a record.
bool recordMinutiae(std::span<const std::uint8_t> record, std::vector<PlacedMinutia>& minutiae, std::string& error);

}  // namespace tavro::io
