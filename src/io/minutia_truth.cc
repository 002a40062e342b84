/*
 * Scores extracted minutiae against true ones by a greedy one-to-one pairing, and turns a standard
 * record into the degree-based list such a pairing takes. compareMinutiae gathers every pair
 * within tolerance, sorts them nearest first and accepts a pair while both its ends are free. No
 * state is kept between calls.
 */
#include "io/minutia_truth.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "templates/standard_records.h"

namespace tavro::io {
namespace {

constexpr double kFullTurn = 360;
constexpr double kHalfTurn = 180;
constexpr double kIsoAngleUnit = 360.0 / 256.0;
constexpr double kAnsiAngleUnit = 2.0;
// The low 14 bits, applied to y: 0x4005 gives 5.
constexpr std::uint16_t kCoordinateMask = 0x3FFF;

struct Candidate {
  // Squared pixels: the order is that of the distances, with no root taken.
  double distance;
  std::size_t truth;
  std::size_t found;
};

}  // namespace

double angleDifference(double a, double b) {
  double d = std::fmod(std::abs(a - b), kFullTurn);
  // For 350 and 10 the gap is 340, past the half turn, so the result is 360 - 340 = 20.
  if (d > kHalfTurn) d = kFullTurn - d;
  return d;
}

MinutiaAgreement compareMinutiae(std::span<const PlacedMinutia> truth, std::span<const PlacedMinutia> found,
                                 const MinutiaTolerance& tolerance) {
  MinutiaAgreement out;
  out.truth = truth.size();
  out.found = found.size();
  std::vector<Candidate> candidates;
  // Squared to compare with d2: a tolerance of 12 gives 144, and a pair exactly 12 apart is kept.
  const double reach = tolerance.distance * tolerance.distance;
  for (std::size_t t = 0; t < truth.size(); ++t)
    for (std::size_t f = 0; f < found.size(); ++f) {
      const double dx = truth[t].x - found[f].x;
      const double dy = truth[t].y - found[f].y;
      const double d2 = dx * dx + dy * dy;
      if (d2 > reach || angleDifference(truth[t].angle, found[f].angle) > tolerance.angle) continue;
      candidates.push_back({d2, t, f});
    }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.distance, a.truth, a.found) < std::tie(b.distance, b.truth, b.found);
  });
  std::vector<bool> truthTaken(truth.size(), false);
  std::vector<bool> foundTaken(found.size(), false);
  // Nearest first need not give the most pairs. With tolerance 12, truths at x = 0 and 10 and
  // finds at 9 and 21 on one row, 10 takes 9, and both 0 and 21 stay unpaired.
  for (const Candidate& c : candidates) {
    if (truthTaken[c.truth] || foundTaken[c.found]) continue;
    truthTaken[c.truth] = true;
    foundTaken[c.found] = true;
    out.pairs.emplace_back(c.truth, c.found);
    if (truth[c.truth].kind == found[c.found].kind) ++out.sameKind;
  }
  out.paired = out.pairs.size();
  return out;
}

bool recordMinutiae(std::span<const std::uint8_t> record, std::vector<PlacedMinutia>& minutiae, std::string& error) {
  const templates::StandardDecode d = templates::decodeStandardRecord(record);
  if (!d.ok()) {
    error = d.reason.empty() ? "not a standard minutiae record" : d.reason;
    return false;
  }
  // Cleared after the decode succeeds, so a refused record leaves the caller's list as it was.
  minutiae.clear();
  if (d.record.views.empty()) return true;
  const double unit = templates::isIsoEdition(d.record.edition) ? kIsoAngleUnit : kAnsiAngleUnit;
  // An ISO angle of 64 gives 64 * 1.40625 = 90 degrees; an ANSI angle of 180 gives 360, which the
  // fmod folds to 0.
  for (const templates::StandardMinutia& m : d.record.views.front().minutiae)
    minutiae.push_back({static_cast<double>(m.x), static_cast<double>(m.y & kCoordinateMask),
                        std::fmod(m.angle * unit, kFullTurn), m.kind});
  return true;
}

}  // namespace tavro::io
