// The matcher core: two minutia sets into a raw score.
#include "match/matcher.h"

namespace tavro::match {

bool MatchWorkspace::reserve(int n1, int n2) {
  const auto pairs = static_cast<std::size_t>(n1) * static_cast<std::size_t>(n2);
  if (links_.size() < pairs) links_ = HeapBuffer<std::int16_t>::allocate(pairs);
  const auto square1 = static_cast<std::size_t>(n1) * static_cast<std::size_t>(n1);
  if (pairs1_.size() < square1) pairs1_ = HeapBuffer<PairEntry>::allocate(square1);
  const auto square2 = static_cast<std::size_t>(n2) * static_cast<std::size_t>(n2);
  if (pairs2_.size() < square2) pairs2_ = HeapBuffer<PairEntry>::allocate(square2);
  if (votes_.size() < pairs * kRotationBins)
    votes_ = HeapBuffer<std::int32_t>::allocate(pairs * kRotationBins);
  return links_ && pairs1_ && pairs2_ && votes_;
}

CoreResult matchMinutiaSets(const MinutiaSet& a, const MinutiaSet& b, std::int16_t xTolerance,
                            std::int16_t yTolerance, MatchWorkspace& workspace) {
  CoreResult result;
  MatchSettings settings;
  if (directionsDense(a.count, a.angle.data()) && directionsDense(b.count, b.angle.data()))
    settings.angleTolerance = kDenseAngleTolerance;

  const bool bFirst = b.count < a.count;
  const MinutiaSet& set1 = bFirst ? b : a;
  const MinutiaSet& set2 = bFirst ? a : b;
  const int n1 = set1.count, n2 = set2.count;
  if (n1 > kMaxSetMinutiae || n2 > kMaxSetMinutiae) {
    result.status = CoreStatus::setTooLarge;
    return result;
  }
  if (n1 < kMinCandidateMinutiae || n2 < 1) {
    result.status = CoreStatus::tooFewCandidates;
    return result;
  }
  if (!workspace.reserve(n1, n2)) {
    result.status = CoreStatus::outOfMemory;
    return result;
  }

  CandidateLists lists;
  lists.link = workspace.links();
  if (buildCandidateLists(set1, set2, xTolerance, yTolerance, settings, lists) <
      kMinCandidateMinutiae) {
    result.status = CoreStatus::tooFewCandidates;
    return result;
  }
  PairTable pairs1{workspace.pairs1(), n1}, pairs2{workspace.pairs2(), n2};
  buildPairTable(set1, pairs1);
  buildPairTable(set2, pairs2);
  // Each candidate pair's counters are cleared when it is voted on; no other counter is read.
  VoteTable votes{workspace.votes(), n2};

  voteRotations(pairs1, pairs2, lists, votes, settings);
  const AnchorChoice choice = chooseAnchor(pairs1, pairs2, lists, votes, settings);

  MatchedList matched;
  const RankedPair& anchor = choice.anchor;
  matched.pairs[0] = {set1.x[anchor.i], set1.y[anchor.i], set1.angle[anchor.i],
                      set2.x[anchor.j], set2.y[anchor.j], set2.angle[anchor.j], anchor.votes};
  matched.count = 1;
  pruneAgainstAnchor(pairs1, pairs2, anchor.i, anchor.j, lists, choice.theta, settings);
  growCorrespondence(set1, set2, pairs1, pairs2, lists, votes, choice, settings, matched);
  if (matched.count < 4) return result;

  const Refinement refined = refineAlignment(matched, set1, set2);
  if (refined.bestScore > 0)
    result.rawScore = combineScore(refined.overlap1, refined.overlap2, refined.inliers,
                                   refined.product, refined.meanResidual);
  return result;
}

CoreResult matchMinutiaSets(const MinutiaSet& a, const MinutiaSet& b, std::int16_t xTolerance,
                            std::int16_t yTolerance) {
  MatchWorkspace workspace;
  return matchMinutiaSets(a, b, xTolerance, yTolerance, workspace);
}

}  // namespace tavro::match
