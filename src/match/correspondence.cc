// From the anchor pair to the list of matched pairs.
#include <algorithm>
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

void growCorrespondencePasses(const MinutiaSet& set1, const MinutiaSet& set2,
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

void growCorrespondence(const MinutiaSet& set1, const MinutiaSet& set2,
                        const CandidateLists& lists, const VoteTable& votes,
                        const AnchorChoice& choice, const SupportFinder& finder,
                        std::span<GrowthCandidate> room, MatchedList& matched) {
  std::array<bool, kMaxSetMinutiae> used1{}, used2{};
  used1[choice.anchor.i] = true;
  used2[choice.anchor.j] = true;
  // Each pass takes, among the candidates of two unused minutiae whose support meets the
  // neighbourhood, the one with the most votes in b* (the first in scan order on ties). The
  // lists do not change here, so neither does a candidate's support: in the order of most
  // votes first, then scan order, each pass's choice is the first candidate after the previous
  // choice that is still unused and meets the neighbourhood, and a candidate passed over once
  // never qualifies again. One walk down that order makes every pass.
  std::size_t count = 0;
  for (int i = 0; i < lists.n1; ++i) {
    if (used1[i]) continue;
    for (int j = lists.first(i); j != kEndOfList; j = lists.next(i, j)) {
      const std::int32_t v = votes.at(i, j, choice.bin);
      if (v > 0 && !used2[j])
        room[count++] = {v, static_cast<std::int16_t>(i), static_cast<std::int16_t>(j)};
    }
  }
  std::sort(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(count),
            [](const GrowthCandidate& a, const GrowthCandidate& b) {
              if (a.votes != b.votes) return a.votes > b.votes;
              return a.i != b.i ? a.i < b.i : a.j < b.j;
            });
  Neighbourhood support;
  for (std::size_t k = 0; k < count; ++k) {
    const GrowthCandidate& c = room[k];
    if (used1[c.i] || used2[c.j]) continue;
    finder.find(c.i, c.j, choice.theta, support);
    if (!support.meets(choice.neighbourhood)) continue;
    used1[c.i] = true;
    used2[c.j] = true;
    matched.pairs[matched.count++] = {set1.x[c.i], set1.y[c.i], set1.angle[c.i],
                                      set2.x[c.j], set2.y[c.j], set2.angle[c.j], c.votes};
    if (matched.count == set1.count) return;
  }
}

}  // namespace tavro::match
