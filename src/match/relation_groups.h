// The matcher's form for sets whose pair relations repeat (many minutiae on one point, on a line
// or a grid, zero-filled entries), where the pair matches are too many to keep: the voting and the
// support lists made from the set-2 relations grouped by value, in memory bounded by the set sizes.
#pragma once

#include <array>
#include <cstdint>

#include "base/kernel_level.h"
#include "match/matcher.h"

namespace tavro::match {

// Set 2's pair relations grouped by value: for each minutia j, the minutiae l != j whose entries
// (j, l) are equal in all four fields form one group, held as a bit set. A test of a set-1 entry
// against (j, l) depends on the entry alone, so it is made once per group; which of the group's
// minutiae count is then a question of list membership, which bit sets answer at once.
class RelationGroups {
 public:
  // False when the tables cannot be had (the plain loops must run instead).
  [[nodiscard]] bool build(const MinutiaSet& set2, const PairTable& pairs2, bool anglesWrapped,
                           int angleTolerance);

  // voteRotations, with the same votes, tallies and removals.
  // At the sse2 and avx2 levels the filed entries are tested with vector forms of the voting
  // test; the portable level tests them one by one.
  void vote(const PairTable& pairs1, CandidateLists& lists, VoteTable& votes,
            const MatchSettings& settings, KernelLevel level = KernelLevel::portable);

  // What one neighbour i2 gives a candidate j of row i in the voting: the bins it counts for
  // (those whose smallest |dd| it lowered; slot 9, the secondary of +60, left out) and the
  // scaled vote of each (0 in the others).
  struct NeighbourOutcome {
    std::int16_t j;
    std::uint16_t bins;
    std::array<std::int16_t, kRotationBins> votes;
  };

  // Per j, the bins counted by at least one, two and three neighbours.
  using BinTally = std::array<std::uint16_t, 3>;

  // buildSupport of (i, j) under the current lists. At the sse2 and avx2 levels the groups are
  // tested with a vector form of the alignment test; the portable level tests them one by one.
  void support(const PairTable& pairs1, const CandidateLists& lists, int i, int j, int theta,
               const MatchSettings& settings, Neighbourhood& support,
               KernelLevel level = KernelLevel::portable) const;
  // The level the last vote ran at, which the support lists of the same match use.
  [[nodiscard]] KernelLevel level() const { return level_; }

 private:
  // The outcomes of the set-1 entry e1 of (i, i2) under the list `present` of i2, for the stars
  // marked in `inRow` (all when null); returns their number. Without `outcomes` they are added
  // to the votes of row i (`rowVotes`, the counters of (i, 0)) and to `tally` instead.
  int scanNeighbour(const PairEntry& e1, const MinutiaBits& present, const bool* inRow,
                    int tolerance, KernelLevel level, NeighbourOutcome* outcomes,
                    std::int32_t* rowVotes = nullptr, BinTally* tally = nullptr) const;

  // The support list's choice for one neighbour (entry e1, list `present`) among the groups
  // first .. last - 1 of star j: the l of the smallest |dd|, the smallest on ties, or kEndOfList.
  // The vector forms run at the sse2 and avx2 levels; the portable level tests one by one.
  [[gnu::noinline]] int chooseSupport(const PairEntry& e1, const MinutiaBits& present, int first,
                                      int last, int theta, const MatchSettings& settings,
                                      KernelLevel level) const;

  struct Group {
    PairEntry entry;
    MinutiaBits members;
  };
  HeapBuffer<Group> groups_;             // star by star, in order of their first member
  HeapBuffer<std::int32_t> starEnds_;    // groups of j: starEnds_[j - 1] .. starEnds_[j]
  // The groups filed by (from-angle cell, to-angle cell, length bucket) for the voting.
  HeapBuffer<std::int32_t> cellStarts_;
  HeapBuffer<Group> filed_;              // copies of the groups, in filing order
  HeapBuffer<PairEntry> filedEntries_;   // their entries, read apart from the members
  HeapBuffer<std::int16_t> filedStar_;   // their j
  HeapBuffer<std::int16_t> filedMember_; // their one member, or -1 for a group of more
  // Their fields one column each (padded for the vector loads).
  HeapBuffer<std::int16_t> filedDistance_, filedDirection_, filedFrom_, filedTo_;
  // The groups' fields one column each (padded), and their one member or -1, star by star.
  HeapBuffer<std::int16_t> groupDistance_, groupDirection_, groupFrom_, groupTo_;
  HeapBuffer<std::int16_t> groupMember_;
  KernelLevel level_ = KernelLevel::portable;
  bool vectorScanApplies_ = false;
  int n2_ = 0;
  int angleCells_ = 1, cellWidth_ = kFullTurn;  // to-angle cells
  int fromCells_ = 1, fromWidth_ = kFullTurn;
  int lowLength_ = 0, lengthShift_ = 0, lengthBuckets_ = 1;
};

// RelationGroups::support as the anchor choice and the growth ask for it.
class GroupSupport final : public SupportFinder {
 public:
  GroupSupport(const RelationGroups& groups, const PairTable& pairs1, const CandidateLists& lists,
               const MatchSettings& settings)
      : groups_(groups), pairs1_(pairs1), lists_(lists), settings_(settings) {}
  void find(int i, int j, int theta, Neighbourhood& support) const override {
    groups_.support(pairs1_, lists_, i, j, theta, settings_, support, groups_.level());
  }

 private:
  const RelationGroups& groups_;
  const PairTable& pairs1_;
  const CandidateLists& lists_;
  const MatchSettings& settings_;
};

}  // namespace tavro::match
