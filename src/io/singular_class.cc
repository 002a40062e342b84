/*
 * Runs the extraction with an observer attached to pick up the singular points it reports, and
 * tells a finger class from the counts and places of such points. The observer writes straight
 * into the result while extractRecord runs. classOfSingularPoints takes any list of points and
 * runs no extraction itself.
 */
#include "io/singular_class.h"

#include <cmath>
#include <sstream>
#include <string>

#include "base/stage_observer.h"
#include "io/extraction.h"

namespace tavro::io {
namespace {

using synth::FingerClass;
using synth::SingularPoint;

// Keeps the singular points stage's lines ("core X Y", "delta X Y").
class PointCollector final : public StageObserver {
 public:
  PointCollector(std::vector<SingularPoint>& points, bool& seen) : points_(points), seen_(seen) {}
  [[nodiscard]] bool wants(StageId id) const override { return id == StageId::singularPoints; }
  void onStage(StageId id, const StageData& data) override {
    if (id != StageId::singularPoints) return;
    // Set even when the stage reports no lines, which tells a print without points from one that
    // never got this far.
    seen_ = true;
    // If the stage reports again, its later points replace the earlier ones.
    points_.clear();
    for (const std::string& line : data.lines) {
      std::istringstream in(line);
      std::string kind;
      double x = 0, y = 0;
      if (!(in >> kind >> x >> y)) continue;
      if (kind == "core") points_.push_back({SingularPoint::Kind::core, x, y});
      else if (kind == "delta") points_.push_back({SingularPoint::Kind::delta, x, y});
    }
  }

 private:
  // References to the caller's result, which must outlive the collector.
  std::vector<SingularPoint>& points_;
  bool& seen_;
};

}  // namespace

DetectedSingularPoints detectSingularPoints(const GreyImage& img) {
  DetectedSingularPoints out;
  PointCollector collector(out.points, out.detected);
  // A failure code does not clear points already collected.
  out.code = extractRecord(img, &collector).code;
  return out;
}

std::optional<FingerClass> classOfSingularPoints(const std::vector<SingularPoint>& points) {
  int cores = 0, deltas = 0;
  const SingularPoint* core = nullptr;
  const SingularPoint* delta = nullptr;
  for (const SingularPoint& p : points) {
    if (p.kind == SingularPoint::Kind::core) {
      ++cores;
      core = &p;
    } else {
      ++deltas;
      delta = &p;
    }
  }
  if (cores == 0 && deltas == 0) return FingerClass::arch;
  if (cores >= 2 || deltas >= 2) return FingerClass::whorl;
  // What stops here is a core alone or a delta alone.
  if (cores != 1 || deltas != 1) return std::nullopt;
  const double across = delta->x - core->x;
  const double down = delta->y - core->y;
  // y grows downwards, so a delta level with its core or above it stops here, and down is positive
  // below.
  if (down <= 0) return std::nullopt;
  // With the delta 100 down, 30 across is under 40 and tented; 50 across is a loop.
  if (std::abs(across) < kTentedAcrossShare * down) return FingerClass::tentedArch;
  // A left loop's ridges enter and leave on the left, so its delta is on the right.
  return across > 0 ? FingerClass::leftLoop : FingerClass::rightLoop;
}

}  // namespace tavro::io
