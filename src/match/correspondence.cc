// From the anchor pair to the list of matched pairs.
#include <array>
#include <cstdlib>

#include "match/matcher.h"

namespace tavro::match {

void pruneAgainstAnchor(const PairTable& pairs1, const PairTable& pairs2, int anchor1,
                        int anchor2, CandidateLists& lists, int theta,
                        const MatchSettings& settings) {
  for (int i = 0; i < lists.n1; ++i) {
    if (i == anchor1) continue;
    int previous = kEndOfList;
    for (int j = lists.first(i); j != kEndOfList;) {
      const int following = lists.next(i, j);
      bool keep = true;
      if (j != anchor2) {
        const PairEntry& e1 = pairs1.at(anchor1, i);
        const PairEntry& e2 = pairs2.at(anchor2, j);
        const int t = std::abs(e1.distance - e2.distance);
        const int lengthTolerance =
            e1.distance > kLongAnchorPair || e2.distance > kLongAnchorPair
                ? (e1.distance + e2.distance) / kLengthToleranceDivisor
                : kShortLengthTolerance;
        const int r = wrapAngle(e2.direction - e1.direction);
        keep = t <= lengthTolerance &&
               angularDistance(e1.fromAngle, e2.fromAngle) <= settings.angleTolerance &&
               angularDistance(e1.toAngle, e2.toAngle) <= settings.angleTolerance &&
               std::abs(r) <= kMaxRotation && std::abs(theta - r) <= kAnchorRotationTolerance;
      }
      if (keep) {
        previous = j;
      } else {
        lists.remove(i, previous, j);
      }
      j = following;
    }
  }
}

void growCorrespondence(const MinutiaSet& set1, const MinutiaSet& set2,
                        const CandidateLists& lists, const VoteTable& votes,
                        const AnchorChoice& choice, const SupportFinder& finder,
                        MatchedList& matched) {
  std::array<bool, kMaxSetMinutiae> used1{}, used2{};
  used1[choice.anchor.i] = true;
  used2[choice.anchor.j] = true;
  Neighbourhood support;
  for (;;) {
    std::int32_t best = 0;
    int chosenI = kEndOfList, chosenJ = kEndOfList;
    for (int i = 0; i < lists.n1; ++i) {
      if (used1[i]) continue;
      for (int j = lists.first(i); j != kEndOfList; j = lists.next(i, j)) {
        if (used2[j]) continue;
        const std::int32_t v = votes.at(i, j, choice.bin);
        if (v <= best) continue;
        finder.find(i, j, choice.theta, support);
        if (support.meets(choice.neighbourhood)) {
          best = v;
          chosenI = i;
          chosenJ = j;
        }
      }
    }
    if (chosenI == kEndOfList) return;
    used1[chosenI] = true;
    used2[chosenJ] = true;
    matched.pairs[matched.count++] = {set1.x[chosenI], set1.y[chosenI], set1.angle[chosenI],
                                      set2.x[chosenJ], set2.y[chosenJ], set2.angle[chosenJ],
                                      best};
    if (matched.count == set1.count) return;
  }
}

}  // namespace tavro::match
