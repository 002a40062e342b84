// The minutiae detection driver.
#include <string>
#include <vector>

#include "ridges/ridges.h"
#include "ridges/skeleton.h"

namespace tavro::ridges {
namespace {

// Turns a ridge image into a short list of minutiae: the ridges are thinned to a skeleton,
// candidates are gathered from it, and later steps prune, repair and recode that one list. The
// steps share the list and the skeleton, each working on what the one before left, so their order
// matters. After each step the observer can be given the current raster or list.
std::vector<std::string> listLines(const CandidateList& list) {
  std::vector<std::string> lines;
  for (int i = 0; i < list.count; ++i)
    lines.push_back(std::to_string(list.x[i]) + " " + std::to_string(list.y[i]) + " " +
                    std::to_string(list.code[i]));
  return lines;
}

}  // namespace

Status minutiaeDetection(ImageView<std::uint8_t> ridges, ImageView<std::uint8_t> skeleton,
                         ImageView<const std::uint8_t> orientation, std::int16_t& count,
                         std::int16_t* x, std::int16_t* y, std::uint8_t* codes,
                         ImageView<const float> strength, ImageView<const std::uint8_t> singular,
                         StageObserver* observer) {
  const int w = ridges.width, h = ridges.height;
  constexpr int bs = BlockGrid::kBlockSize;
  // The list writes straight into the caller's arrays, which must therefore hold
  // kCandidateCapacity entries, not just the kMaxMinutiae kept at the end.
  CandidateList list{x, y, codes, 0, kCandidateCapacity};
  auto raster = [&] { return rasterData(skeleton); };
  auto lines = [&] { return textData(listLines(list)); };

  TAVRO_TRY(thinRidges(ridges, skeleton));
  reportStage(observer, StageId::skeleton, raster);
  findCandidates(skeleton, list);
  reportStage(observer, StageId::candidates, lines);
  TAVRO_TRY(removeSpurs(kTraceLimit, list, skeleton));
  reportStage(observer, StageId::skeletonSpurs, raster);
  // Scans again, now over the skeleton as the spur step left it.
  findCandidates(skeleton, list);
  reportStage(observer, StageId::candidatesAgain, lines);
  removeBorderBlockCandidates(orientation, bs, list);
  reportStage(observer, StageId::borderRemoved, lines);
  repairMinutiae(skeleton, list);
  reportStage(observer, StageId::repaired, lines);
  reportStage(observer, StageId::skeletonRepaired, raster);
  TAVRO_TRY(classifyMinutiae(kTraceLimit, list, skeleton));
  reportStage(observer, StageId::classified, lines);
  reportStage(observer, StageId::skeletonClassified, raster);
  TAVRO_TRY(removeFacingEndings(list, w, h));
  reportStage(observer, StageId::facingRemoved, lines);
  // Codes outside this range stay as they are; after the shift the steps below cannot tell a
  // lowered code from an equal one already there.
  for (int i = 0; i < list.count; ++i)
    if (list.code[i] >= kBifurcationBase && list.code[i] <= kMaxCode)
      list.code[i] = static_cast<std::uint8_t>(list.code[i] - kBifurcationBase);
  removeWeakBlockMinutiae(strength, singular, list, w, bs);
  reportStage(observer, StageId::weakRemoved, lines);
  keepStrongest(list, strength, w, bs, kMaxMinutiae);
  reportStage(observer, StageId::strongest, lines);
  TAVRO_TRY(limitByDistance(list, kMaxMinutiae, w, h));
  reportStage(observer, StageId::limited, lines);
  // Set only on success: after an early return the caller's count is unchanged, though the arrays
  // may be written.
  count = static_cast<std::int16_t>(list.count);
  return Status::ok;
}

}  // namespace tavro::ridges
