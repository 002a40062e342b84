// The ISO record builder: the record of the detected minutiae, angles and kinds from the skeleton.
#include <cstring>

#include "base/bytes.h"
#include "extract/extract.h"
#include "ridges/skeleton.h"
#include "templates/templates.h"

namespace tavro::extract {
namespace {

using namespace templates;

constexpr std::uint8_t kQuality = 100;
constexpr std::uint8_t kFingerQuality = 100;
constexpr std::uint8_t kViews = 1;

}  // namespace

std::size_t buildIsoRecord(std::span<std::uint8_t> record, int width, int height,
                           const std::uint8_t* skeleton, int count, const std::int16_t* x,
                           const std::int16_t* y, std::uint8_t* codes) {
  // The check comes before the count is used as a size and cut to one byte; a negative count would
  // otherwise turn into a huge length.
  if (count < 0 || static_cast<std::size_t>(count) > kIsoRecordMaxMinutiae) return 0;
  IsoRecordFields f;
  // Four bytes are the three characters and the terminating zero of the literal.
  std::memcpy(f.formatIdentifier.data(), "FMR", 4);
  std::memcpy(f.version.data(), " 20", 4);
  writeBe32(f.recordLength.data(), static_cast<std::uint32_t>(isoRecordBytes(static_cast<std::size_t>(count))));
  f.width = static_cast<std::uint16_t>(width);
  f.height = static_cast<std::uint16_t>(height);
  f.xResolution = kStandardResolution;
  f.yResolution = kStandardResolution;
  f.viewCount = kViews;
  f.fingerQuality = kFingerQuality;
  f.minutiaCount = static_cast<std::uint8_t>(count);
  for (int i = 0; i < count; ++i) {
    // The kind of each minutia comes from its own neighbourhood, decided afresh in every call.
    const int c = ridges::SkeletonView{skeleton, width, height}.setNeighbours(x[i], y[i]);
    // The same neighbour count c goes to the estimator and sets the kind below. The angle is
    // stored in codes as well as in the record, so codes needs room for count bytes.
    codes[i] = isoAngleByte(ridges::estimateMinutiaDirection(skeleton, width, height, x[i], y[i], c));
    IsoMinutia& m = f.minutiae[static_cast<std::size_t>(i)];
    m.x = static_cast<std::uint16_t>(x[i]);
    m.y = static_cast<std::uint16_t>(y[i]);
    m.angle = codes[i];
    m.quality = kQuality;
    // One set neighbour means that the ridge stops here, three that it forks; any other number,
    // such as 2, gives kKindOther.
    m.kind = c == 1 ? kKindRidgeEnding : c == 3 ? kKindBifurcation : kKindOther;
  }
  return packIsoRecord(f, record);
}

}  // namespace tavro::extract
