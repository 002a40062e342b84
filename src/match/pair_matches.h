// The fast kernels of the matcher: every pair comparison that can pass is found once, through a
// grid of set-2 pair features, and kept for its candidate; the voting and the support lists then
// read these instead of comparing every pair of candidates again.
#pragma once

#include <span>

#include "match/matcher.h"

namespace tavro::match {

// Whether a set lies in the range the fast kernels are built for: coordinates 0 .. 8191 and
// angles -359 .. 179, so that every pair angle is already wrapped into -179 .. 180.
[[nodiscard]] bool fastKernelsApply(const MinutiaSet& set);

class PairMatches {
 public:
  // Finds the pair matches of every candidate (i, j) under the current lists (pairs2 is the
  // table of set2). False when the workspace cannot hold them (the plain loops must run
  // instead).
  // `Forms` are the pair test and bin votes of one kernel level (pair_matches.cc).
  template <class Forms>
  [[nodiscard]] bool build(const MinutiaSet& set2, const PairTable& pairs1, const PairTable& pairs2,
                           const CandidateLists& lists, const MatchSettings& settings,
                           MatchWorkspace& workspace);

  // The matches of candidate (i, j), in increasing i2; null span for a pair that was not a
  // candidate when they were built.
  [[nodiscard]] std::span<const PairMatch> of(int i, int j) const {
    const int g = i * n2_ + j;
    const std::int32_t start = g == 0 ? 0 : ends_[g - 1];
    return {matches_ + start, static_cast<std::size_t>(ends_[g] - start)};
  }
  [[nodiscard]] bool wasCandidate(int i, int j) const { return initial_[i].has(j); }

 private:
  const std::int32_t* ends_ = nullptr;
  const PairMatch* matches_ = nullptr;
  int n2_ = 0;
  std::array<MinutiaBits, kMaxSetMinutiae> initial_{};
};

// buildSupport from the pair matches; pairs that were not candidates go to the plain loops.
class MatchSupport final : public SupportFinder {
 public:
  MatchSupport(const PairMatches& matches, const CandidateLists& lists,
               const SupportFinder& fallback, const MatchSettings& settings)
      : matches_(matches), lists_(lists), fallback_(fallback), settings_(settings) {}
  void find(int i, int j, int theta, Neighbourhood& support) const override;

 private:
  const PairMatches& matches_;
  const CandidateLists& lists_;
  const SupportFinder& fallback_;
  const MatchSettings& settings_;
};

}  // namespace tavro::match
