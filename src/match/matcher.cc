// The matcher core: two minutia sets into a raw score.
#include "match/matcher.h"
#include "match/pair_matches.h"
#include "match/relation_groups.h"

#include <vector>

namespace tavro::match {

// Takes two minutia sets through the stages of a match: candidate lists, pair tables, rotation
// voting, anchor choice, pruning, growth and refinement, ending in a raw score. The stages with
// several forms are called through a kernel table, and the shorter overloads forward to the one
// that takes ready-made pair tables. The stages work in the buffers of one workspace, which must
// be reserved for both set sizes first. Voting and pruning both narrow the same candidate lists in
// place, so the order of the stages affects the result.
bool MatchWorkspace::reserve(int n1, int n2) {
  // Widened before multiplying, so the product is not formed in int.
  const auto pairs = static_cast<std::size_t>(n1) * static_cast<std::size_t>(n2);
  return ensureCapacity(links, pairs) &&
         ensureCapacity(pairs1, static_cast<std::size_t>(n1) * static_cast<std::size_t>(n1)) &&
         ensureCapacity(pairs2, static_cast<std::size_t>(n2) * static_cast<std::size_t>(n2)) &&
         ensureCapacity(votes, pairs * kRotationBins) && ensureCapacity(growth, pairs);
}

namespace {

// Drops the unused room so that the pass-by-pass growth fits the kernel table's signature.
void growCorrespondencePlain(const MinutiaSet& set1, const MinutiaSet& set2,
                             const CandidateLists& lists, const VoteTable& votes,
                             const AnchorChoice& choice, const SupportFinder& support,
                             std::span<GrowthCandidate>, MatchedList& matched) {
  growCorrespondencePasses(set1, set2, lists, votes, choice, support, matched);
}

}  // namespace

MatchKernels matchKernels(KernelLevel level) {
  MatchKernels k{};
  offerPairTableKernels(k, level);
  offerPairMatchKernels(k, level);
  // The plain forms go in first, so these entries are set whatever the level; the offers below
  // come after them.
  k.growCorrespondence = growCorrespondencePlain;
  k.refineAlignment = refineAlignmentPlain;
  offerKernel(k.growCorrespondence, level, KernelLevel::portable, growCorrespondence);
  offerKernel(k.refineAlignment, level, KernelLevel::portable, refineAlignmentPortable);
  return k;
}

const MatchKernels& matchKernels() {
  // Chosen on the first call and kept for the life of the process; initialisation of a local
  // static is thread-safe.
  static const MatchKernels best = matchKernels(bestKernelLevel());
  return best;
}

CoreResult matchMinutiaSets(const MinutiaSet& a, const MinutiaSet& b, std::int16_t xTolerance,
                            std::int16_t yTolerance, MatchWorkspace& workspace,
                            const MatchKernels& kernels) {
  return matchMinutiaSets(a, b, xTolerance, yTolerance, workspace, kernels, nullptr, nullptr);
}

// Returns count x count entries, row by row: with 3 minutiae, pair (1, 2) is entry 1 * 3 + 2 = 5.
// A set that is empty or too large gives an empty vector.
std::vector<PairEntry> pairTableOf(const MinutiaSet& set) {
  if (set.count < 1 || set.count > kMaxSetMinutiae) return {};
  std::vector<PairEntry> entries(static_cast<std::size_t>(set.count) * static_cast<std::size_t>(set.count));
  PairTable table{entries.data(), set.count};
  matchKernels().buildPairTable(set, table);
  return entries;
}

CoreResult matchMinutiaSets(const MinutiaSet& a, const MinutiaSet& b, std::int16_t xTolerance,
                            std::int16_t yTolerance, MatchWorkspace& workspace,
                            const MatchKernels& kernels, const PairEntry* pairsOfA,
                            const PairEntry* pairsOfB) {
  CoreResult result;
  MatchSettings settings;
  // Both sets must be dense; one sparse set keeps the default tolerance.
  if (directionsDense(a.count, a.angle.data()) && directionsDense(b.count, b.angle.data()))
    settings.angleTolerance = kDenseAngleTolerance;

  // The smaller set becomes set 1, and a tie keeps a first. With 40 minutiae in a and 30 in b, set
  // 1 is b and n1 is 30.
  const bool bFirst = b.count < a.count;
  const MinutiaSet& set1 = bFirst ? b : a;
  const MinutiaSet& set2 = bFirst ? a : b;
  const int n1 = set1.count, n2 = set2.count;
  if (n1 > kMaxSetMinutiae || n2 > kMaxSetMinutiae) {
    result.status = Status::setTooLarge;
    return result;
  }
  if (n1 < kMinCandidateMinutiae || n2 < 1) {
    result.status = Status::tooFewCandidates;
    return result;
  }
  if (!workspace.reserve(n1, n2)) {
    result.status = Status::outOfMemory;
    return result;
  }

  CandidateLists lists;
  lists.link = workspace.links.data();
  if (kernels.buildCandidateLists(set1, set2, xTolerance, yTolerance, settings, lists) <
      kMinCandidateMinutiae) {
    result.status = Status::tooFewCandidates;
    return result;
  }
  // A table given is only read; the const goes because the table type also serves building.
  const PairEntry* given1 = bFirst ? pairsOfB : pairsOfA;
  // Swapped along with the sets, so each table stays with the set it was made from.
  const PairEntry* given2 = bFirst ? pairsOfA : pairsOfB;
  PairTable pairs1{given1 != nullptr ? const_cast<PairEntry*>(given1) : workspace.pairs1.data(), n1};
  PairTable pairs2{given2 != nullptr ? const_cast<PairEntry*>(given2) : workspace.pairs2.data(), n2};
  // Only a workspace table is ever written here, which is what makes the const_cast above sound.
  if (given1 == nullptr) kernels.buildPairTable(set1, pairs1);
  if (given2 == nullptr) kernels.buildPairTable(set2, pairs2);
  // Each candidate pair's counters are cleared when it is voted on; no other counter is read.
  VoteTable votes{workspace.votes.data(), n2};

  PairMatches matches;
  RelationGroups groups;
  const VotingForm form = kernels.voteRotations(set1, set2, pairs1, pairs2, lists, votes,
                                                settings, workspace, matches, groups);
  // The finders hold references to the lists, so support looked up after the pruning no longer
  // sees the removed candidates.
  const TableSupport tableSupport(pairs1, pairs2, lists, settings);
  const MatchSupport matchSupport(matches, lists, tableSupport, settings);
  const GroupSupport groupSupport(groups, pairs1, lists, settings);
  // The casts give the branches a common base type, so the reference binds to the chosen finder
  // itself.
  const SupportFinder& support =
      form == VotingForm::pairMatches      ? static_cast<const SupportFinder&>(matchSupport)
      : form == VotingForm::relationGroups ? static_cast<const SupportFinder&>(groupSupport)
                                           : tableSupport;
  const AnchorChoice choice = chooseAnchor(lists, votes, support);

  MatchedList matched;
  const RankedPair& anchor = choice.anchor;
  // Growth expects the anchor as the first matched pair. Its first coordinates come from set 1,
  // which is b when the sets were swapped.
  matched.pairs[0] = {set1.x[anchor.i], set1.y[anchor.i], set1.angle[anchor.i],
                      set2.x[anchor.j], set2.y[anchor.j], set2.angle[anchor.j], anchor.votes};
  matched.count = 1;
  pruneAgainstAnchor(pairs1, pairs2, anchor.i, anchor.j, lists, choice.theta, settings);
  kernels.growCorrespondence(
      set1, set2, lists, votes, choice, support,
      {workspace.growth.data(), static_cast<std::size_t>(n1) * static_cast<std::size_t>(n2)},
      matched);
  // Counts the anchor, so at least three more pairs must have been grown before an alignment is
  // refined.
  if (matched.count < 4) return result;

  const Refinement refined = kernels.refineAlignment(matched, set1, set2);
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
