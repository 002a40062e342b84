// The stages of the matcher core and the data they share. Internal to the matcher (and its tests).
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "match/constants.h"
#include "match/match.h"

namespace tavro::match {

// Grows a buffer to hold at least `count` elements (contents not kept); false when it cannot.
template <class T, MemoryPool Pool>
[[nodiscard]] bool ensureCapacity(PooledBuffer<T, Pool>& buffer, std::size_t count) {
  if (buffer.size() < count) buffer = PooledBuffer<T, Pool>::allocate(count);
  return static_cast<bool>(buffer);
}

// Settings of one match, fixed at its start.
struct MatchSettings {
  std::int16_t angleTolerance = kSparseAngleTolerance;
  std::int16_t directionTolerance = kDirectionTolerance;
};

// The n x n pair entries of one set; the diagonal is never written or read.
struct PairTable {
  PairEntry* entries = nullptr;
  int n = 0;
  [[nodiscard]] const PairEntry& at(int p, int q) const { return entries[p * n + q]; }
  [[nodiscard]] PairEntry& at(int p, int q) { return entries[p * n + q]; }
};

inline constexpr std::int16_t kEndOfList = -1;

// A set of set-2 minutiae, one bit each.
struct MinutiaBits {
  static constexpr int kWordBits = 64;
  std::array<std::uint64_t, (kMaxSetMinutiae + kWordBits - 1) / kWordBits> words{};
  // j is 0 or more: as unsigned, its word and bit are a shift and a mask.
  void set(int j) {
    const auto u = static_cast<unsigned>(j);
    words[u / kWordBits] |= std::uint64_t{1} << (u % kWordBits);
  }
  void clear(int j) {
    const auto u = static_cast<unsigned>(j);
    words[u / kWordBits] &= ~(std::uint64_t{1} << (u % kWordBits));
  }
  [[nodiscard]] bool has(int j) const {
    const auto u = static_cast<unsigned>(j);
    return (words[u / kWordBits] >> (u % kWordBits)) & 1u;
  }
};

// For each set-1 minutia, its candidates in set 2 as a singly linked list in increasing order,
// mirrored by a bit set for membership tests.
struct CandidateLists {
  std::array<std::int16_t, kMaxSetMinutiae> head{};
  std::array<MinutiaBits, kMaxSetMinutiae> members{};
  std::int16_t* link = nullptr;  // n1 x n2: link[i * n2 + j] follows j in the list of i
  int n1 = 0;
  int n2 = 0;

  [[nodiscard]] bool empty(int i) const { return head[i] == kEndOfList; }
  [[nodiscard]] int first(int i) const { return head[i]; }
  [[nodiscard]] int next(int i, int j) const { return link[i * n2 + j]; }
  [[nodiscard]] bool contains(int i, int j) const { return members[i].has(j); }
  // Unlinks j, which follows `previous` (kEndOfList when j is the head) in the list of i.
  void remove(int i, int previous, int j) {
    const std::int16_t after = link[i * n2 + j];
    if (previous == kEndOfList) {
      head[i] = after;
    } else {
      link[i * n2 + previous] = after;
    }
    members[i].clear(j);
  }
};

// Votes per set-1 minutia, set-2 minutia and rotation bin.
struct VoteTable {
  std::int32_t* votes = nullptr;
  int n2 = 0;
  [[nodiscard]] std::int32_t& at(int i, int j, int bin) {
    return votes[(i * n2 + j) * kRotationBins + bin];
  }
  [[nodiscard]] std::int32_t at(int i, int j, int bin) const {
    return votes[(i * n2 + j) * kRotationBins + bin];
  }
};

struct RankedPair {
  std::int16_t i = 0;
  std::int16_t j = 0;
  std::int32_t votes = 0;
};

// Pairs (i2, l) that support a pair, at most one l per set-1 minutia i2.
struct Neighbourhood {
  int count = 0;
  std::array<std::int16_t, kMaxSetMinutiae> i2{};
  std::array<std::int16_t, kMaxSetMinutiae> l{};
  void append(int a, int b) {
    i2[count] = static_cast<std::int16_t>(a);
    l[count] = static_cast<std::int16_t>(b);
    ++count;
  }
  [[nodiscard]] bool contains(int a, int b) const {
    for (int k = 0; k < count; ++k)
      if (i2[k] == a && l[k] == b) return true;
    return false;
  }
  // Whether a pair is in both. `other` holds at most one l per i2, as every support list does
  // (each set-1 minutia appends once): its pairs are looked up by i2, in one pass over each list
  // rather than one over `other` per pair.
  [[nodiscard]] bool meets(const Neighbourhood& other) const {
    std::array<std::int16_t, kMaxSetMinutiae> partner;
    partner.fill(-1);
    for (int k = 0; k < other.count; ++k) partner[static_cast<std::size_t>(other.i2[k])] = other.l[k];
    for (int k = 0; k < count; ++k)
      if (partner[static_cast<std::size_t>(i2[k])] == l[k]) return true;
    return false;
  }
};

struct AnchorChoice {
  int bin = 0;    // b*
  int theta = 0;  // its rotation in degrees
  RankedPair anchor;
  Neighbourhood neighbourhood;  // of the best seed group
};

struct MatchedPair {
  std::int16_t x1, y1, angle1;
  std::int16_t x2, y2, angle2;
  std::int32_t votes;
};

struct MatchedList {
  int count = 0;
  std::array<MatchedPair, kMaxSetMinutiae> pairs{};
};

struct RigidTransform {
  double cosPhi = 1.0;
  double sinPhi = 0.0;
  double tx = 0.0;
  double ty = 0.0;
};

struct Refinement {
  double bestScore = 0.0;
  int inliers = 0;           // m
  std::int64_t product = 0;  // P
  double meanResidual = 0.0; // R-bar
  int overlap1 = 0;          // n1'
  int overlap2 = 0;          // n2'
  RigidTransform transform;
};

// Primary and secondary bin of a rotation -60 .. 60 (the secondary of +60 is slot 9).
struct RotationBins {
  std::int8_t primary;
  std::int8_t secondary;
};
[[nodiscard]] RotationBins rotationBins(int r);

// The vote of a bin's smallest length difference d, scaled by the length of the set-1 pair.
[[nodiscard]] constexpr int scaledVoteWeight(int d, int length) {
  const int w = kDistanceWeights[static_cast<std::size_t>(d)];
  if (length >= kBoostedPairMin && length <= kBoostedPairMax) return w * 5 / 2;  // floor(2.5 w)
  if (length >= kDampedPairMin && length <= kDampedPairMax) return w / 2;        // floor(0.5 w)
  return w;
}

[[nodiscard]] bool directionsDense(int count, const std::int16_t* angles);

// The direction of the line from a point to another dx, dy away, in whole degrees:
// trunc(atan2(dy, dx) x 57.29583). The first form computes it so; the second estimates it and
// falls back to the first only where the estimate is too close to a whole degree to truncate.
[[nodiscard]] std::int16_t lineDirectionExact(std::int32_t dx, std::int32_t dy);
[[nodiscard]] std::int16_t lineDirection(std::int32_t dx, std::int32_t dy);
// lineDirection of `count` offsets, several at a time.
void lineDirections(const std::int32_t* dx, const std::int32_t* dy, int count,
                    std::int16_t* directions);
using LineDirectionsFn = void (*)(const std::int32_t* dx, const std::int32_t* dy, int count,
                                  std::int16_t* directions);

// Returns the number of set-1 minutiae with at least one candidate.
int buildCandidateLists(const MinutiaSet& set1, const MinutiaSet& set2, std::int16_t xTolerance,
                        std::int16_t yTolerance, const MatchSettings& settings,
                        CandidateLists& lists);

void buildPairTable(const MinutiaSet& set, PairTable& table);

// What a pair table holds besides the set itself, and costs the most to make: the line
// directions of the pairs (p, q), p < q, row by row (count x (count - 1) / 2 values). The table
// made again from them equals buildPairTable's.
void pairDirectionsOf(const MinutiaSet& set, std::int16_t* directions);
void pairTableFromDirections(const MinutiaSet& set, const std::int16_t* directions,
                             PairTable& table);

void voteRotations(const PairTable& pairs1, const PairTable& pairs2, CandidateLists& lists,
                   VoteTable& votes, const MatchSettings& settings);

// The voting test of pair (i, i2) of set 1 against pair (j, l) of set 2; on a pass,
// `absDifference` receives |dd| after the halving and `rotation` the rotation r.
[[nodiscard]] inline bool votingTest(const PairEntry& e1, const PairEntry& e2,
                                     int angleTolerance, int& absDifference, int& rotation) {
  int dd = e2.distance - e1.distance;
  if (e1.distance < kShortPair) dd /= 2;
  if (dd < -kMaxLengthDifference || dd > kMaxLengthDifference) return false;
  if (angularDistance(e1.fromAngle, e2.fromAngle) > angleTolerance) return false;
  if (angularDistance(e1.toAngle, e2.toAngle) > angleTolerance) return false;
  const int r = wrapAngle(e2.direction - e1.direction);
  if (r < -kMaxRotation || r > kMaxRotation) return false;
  absDifference = dd < 0 ? -dd : dd;
  rotation = r;
  return true;
}

// The alignment test of pair (i, i2) of set 1 against pair (j, l) of set 2 at rotation theta;
// on a pass, `absDifference` receives |dd| after the halving.
[[nodiscard]] inline bool alignmentTest(const PairEntry& e1, const PairEntry& e2, int theta,
                                        const MatchSettings& settings, int& absDifference) {
  if (e1.distance > kMaxAlignedDistance || e2.distance > kMaxAlignedDistance) return false;
  int dd = e2.distance - e1.distance;
  if (e1.distance < kShortPair || e2.distance < kShortPair) dd >>= 1;  // rounds down
  if (dd < -kMaxLengthDifference || dd > kMaxLengthDifference) return false;
  if (angularDistance(e1.fromAngle, e2.fromAngle) > settings.angleTolerance) return false;
  if (angularDistance(e1.toAngle, e2.toAngle) > settings.angleTolerance) return false;
  const int r = wrapAngle(e2.direction - e1.direction);
  if (std::abs(r - theta) > kAlignmentRotationTolerance) return false;
  absDifference = dd < 0 ? -dd : dd;
  return true;
}

// The support of (i, j) at rotation theta: for each other set-1 minutia, its candidate l != j
// that passes the alignment test with the smallest |dd| (the first on ties).
void buildSupport(const PairTable& pairs1, const PairTable& pairs2, const CandidateLists& lists,
                  int i, int j, int theta, const MatchSettings& settings, Neighbourhood& support);

// Where the anchor choice and the growth get the support of a pair: buildSupport over the pair
// tables, or the same result from precomputed pair matches.
class SupportFinder {
 public:
  virtual ~SupportFinder() = default;
  virtual void find(int i, int j, int theta, Neighbourhood& support) const = 0;
};

class TableSupport final : public SupportFinder {
 public:
  TableSupport(const PairTable& pairs1, const PairTable& pairs2, const CandidateLists& lists,
               const MatchSettings& settings)
      : pairs1_(pairs1), pairs2_(pairs2), lists_(lists), settings_(settings) {}
  void find(int i, int j, int theta, Neighbourhood& support) const override {
    buildSupport(pairs1_, pairs2_, lists_, i, j, theta, settings_, support);
  }

 private:
  const PairTable& pairs1_;
  const PairTable& pairs2_;
  const CandidateLists& lists_;
  const MatchSettings& settings_;
};

[[nodiscard]] AnchorChoice chooseAnchor(const CandidateLists& lists, const VoteTable& votes,
                                        const SupportFinder& support);

void pruneAgainstAnchor(const PairTable& pairs1, const PairTable& pairs2, int anchor1,
                        int anchor2, CandidateLists& lists, int theta,
                        const MatchSettings& settings);

// Appends to `matched` (which holds the anchor) until no candidate is acceptable or every set-1
// minutia is matched. `room` holds a GrowthCandidate for every candidate pair (n1 x n2).
void growCorrespondence(const MinutiaSet& set1, const MinutiaSet& set2,
                        const CandidateLists& lists, const VoteTable& votes,
                        const AnchorChoice& choice, const SupportFinder& support,
                        std::span<GrowthCandidate> room, MatchedList& matched);
// The same growth as one scan of all candidates per pass.
void growCorrespondencePasses(const MinutiaSet& set1, const MinutiaSet& set2,
                              const CandidateLists& lists, const VoteTable& votes,
                              const AnchorChoice& choice, const SupportFinder& support,
                              MatchedList& matched);

[[nodiscard]] RigidTransform fitRigidTransform(const MatchedPair* const* pairs, int k);

// Widens a bounding-box range narrower than 250 pixels for the overlap counts.
void widenOverlapRange(int& lo, int& hi);

// The plain form counts the working list's neighbours pair by pair; the portable one from counts
// made once per matched pair.
[[nodiscard]] Refinement refineAlignmentPlain(const MatchedList& matched, const MinutiaSet& set1,
                                              const MinutiaSet& set2);
[[nodiscard]] Refinement refineAlignmentPortable(const MatchedList& matched,
                                                 const MinutiaSet& set1, const MinutiaSet& set2);

[[nodiscard]] double combineScore(int count1, int count2, int m, std::int64_t product,
                                  double meanResidual);

class PairMatches;     // match/pair_matches.h
class RelationGroups;  // match/relation_groups.h

// The form the voting took, which decides where the support lists come from: the plain loops
// over the pair tables, the pair matches, or set 2's relations grouped by value.
enum class VotingForm { plain, pairMatches, relationGroups };

// The forms of the matcher's stages for one kernel level: the plain loops over the pair tables;
// from the portable level on, pair matches found once through a grid of pair features (for sets
// inside their range) and the faster growth and refinement; from SSE2 on, the candidate tests,
// line directions, pair tables and pair tests eight lanes at a time.
struct MatchKernels {
  int (*buildCandidateLists)(const MinutiaSet& set1, const MinutiaSet& set2,
                             std::int16_t xTolerance, std::int16_t yTolerance,
                             const MatchSettings& settings, CandidateLists& lists);
  LineDirectionsFn lineDirections;
  void (*buildPairTable)(const MinutiaSet& set, PairTable& table);
  void (*pairTableFromDirections)(const MinutiaSet& set, const std::int16_t* directions,
                                  PairTable& table);
  // Votes on the rotations of every candidate, from the pair matches when the workspace can
  // hold them, else from the relation groups when they can be had, else with the plain loops;
  // the matches or groups are kept for the support lists.
  VotingForm (*voteRotations)(const MinutiaSet& set1, const MinutiaSet& set2,
                              const PairTable& pairs1, const PairTable& pairs2,
                              CandidateLists& lists, VoteTable& votes,
                              const MatchSettings& settings, MatchWorkspace& workspace,
                              PairMatches& matches, RelationGroups& groups);
  // growCorrespondence; the plain form makes its passes without `room`.
  void (*growCorrespondence)(const MinutiaSet& set1, const MinutiaSet& set2,
                             const CandidateLists& lists, const VoteTable& votes,
                             const AnchorChoice& choice, const SupportFinder& support,
                             std::span<GrowthCandidate> room, MatchedList& matched);
  Refinement (*refineAlignment)(const MatchedList& matched, const MinutiaSet& set1,
                                const MinutiaSet& set2);
};

// The entries each file offers to a table being made for `level` (its plain forms first).
void offerPairTableKernels(MatchKernels& kernels, KernelLevel level);
void offerPairMatchKernels(MatchKernels& kernels, KernelLevel level);

}  // namespace tavro::match
