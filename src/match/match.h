// Matching: two templates into a decision and a score. This header lists what the other
// subsystems (and the C exports) may call.
//
// The per-match settings travel with the match and the working tables belong to a
// MatchWorkspace. Matches may therefore run on many threads at once, each with its own
// workspace; the byte entry points (matchTemplates, matchTemplatesAllOrientations) keep
// workspaces of their own from call to call, one for each call running at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/kernel_level.h"
#include "base/memory.h"
#include "templates/templates.h"

namespace tavro::match {

using templates::MinutiaSet;
using templates::ReaderOutcome;

// The matcher core reports Status::ok, tooFewCandidates (fewer than 3 minutiae of the smaller
// set have a candidate), outOfMemory (a working table cannot be allocated) or setTooLarge (a set
// holds more minutiae than the tables: a count above 100).

// The relation of minutia q to minutia p of the same set: the length and direction of the line
// from p to q and the two minutia angles measured from that line.
struct PairEntry {
  std::int16_t distance;
  std::int16_t direction;  // -179 .. 180
  std::int16_t fromAngle;  // angle[p] - direction, wrapped
  std::int16_t toAngle;    // angle[q] - direction, wrapped
};

// A set-1 pair (i, i2) and a set-2 pair (j, l) whose lengths, line angles and rotation are close
// enough for either pair comparison of the matcher: kept for the candidate (i, j), with what the
// comparisons make of the lengths (the angle rules hold for every pair match).
struct alignas(8) PairMatch {
  std::uint8_t i2;
  std::uint8_t l;
  std::int8_t alignedDifference;  // |dd| of the alignment test, or -1 when its length rules fail
  std::int8_t rotation;           // carrying the first pair's line onto the second's (|r| <= 75)
  std::int16_t voteWeight;        // scaled vote of the voting test, or -1 when it fails
};

// A candidate pair and its votes in the chosen bin, as the correspondence growth orders them.
struct GrowthCandidate {
  std::int32_t votes;
  std::int16_t i, j;
};

// Working tables of the matcher core, reusable from match to match on one thread. They grow to
// the largest pair of sets seen; each match clears only what it uses.
struct MatchWorkspace {
  // False when the tables for sets of n1 and n2 minutiae cannot be had.
  [[nodiscard]] bool reserve(int n1, int n2);

  HeapBuffer<std::int16_t> links;
  HeapBuffer<PairEntry> pairs1, pairs2;
  HeapBuffer<std::int32_t> votes;
  HeapBuffer<GrowthCandidate> growth;
  // The pair matches, grouped by candidate, and what building them takes.
  HeapBuffer<std::int32_t> gridStarts, gridHits, matchKeys, matchEnds;
  HeapBuffer<std::uint16_t> gridKeys;
  HeapBuffer<std::int16_t> gridColumns;
  HeapBuffer<PairMatch> collected, matches;

  // Pair tables the caller keeps across matches (a search's probe, the entry points' recently
  // read templates), each under a name other than 0 that no other contents ever get in this
  // workspace: when one is set 2 of a match, its grid of pair features is filed once per angle
  // tolerance and kept for the next matches, instead of once per match. A kept grid is taken up
  // again only for the same address under the same name, so a table released and another made
  // at its address (under a new name) is filed anew.
  struct KeptTable {
    const PairEntry* pairs = nullptr;
    std::uint64_t name = 0;
  };
  std::array<KeptTable, 2> kept{};
  // The name a table is kept under, or 0 when it is not kept.
  [[nodiscard]] std::uint64_t keptName(const PairEntry* pairs) const {
    for (const KeptTable& k : kept)
      if (k.name != 0 && k.pairs == pairs) return k.name;
    return 0;
  }
  struct FiledGrid {
    const PairEntry* pairs = nullptr;  // the table whose grid the grid buffers hold, or null
    std::uint64_t name = 0;            // its name when it was filed
    int tolerance = -1;
    int longest = 0, bucketShift = 0, buckets = 1;
  } filed;
};

// The matcher's kernel table (matcher.h): the forms of its stages for one kernel level. Every
// level gives the same result; a match runs the best level's unless given another table.
struct MatchKernels;
[[nodiscard]] MatchKernels matchKernels(KernelLevel level);
[[nodiscard]] const MatchKernels& matchKernels();  // the best level's, made once

struct CoreResult {
  Status status = Status::ok;
  double rawScore = 0.0;
};

// The matcher core: the raw score of two minutia sets under the given position tolerances.
[[nodiscard]] CoreResult matchMinutiaSets(const MinutiaSet& a, const MinutiaSet& b,
                                          std::int16_t xTolerance, std::int16_t yTolerance,
                                          MatchWorkspace& workspace,
                                          const MatchKernels& kernels = matchKernels());
[[nodiscard]] CoreResult matchMinutiaSets(const MinutiaSet& a, const MinutiaSet& b,
                                          std::int16_t xTolerance, std::int16_t yTolerance);

// The pair table of a set (count x count entries, row p holding the relations of every q to p),
// which depends on the set alone: a template matched many times can keep it.
[[nodiscard]] std::vector<PairEntry> pairTableOf(const MinutiaSet& set);

// The same match with the sets' pair tables given (either may be null: then it is built).
[[nodiscard]] CoreResult matchMinutiaSets(const MinutiaSet& a, const MinutiaSet& b,
                                          std::int16_t xTolerance, std::int16_t yTolerance,
                                          MatchWorkspace& workspace, const MatchKernels& kernels,
                                          const PairEntry* pairsOfA, const PairEntry* pairsOfB);

// Decision threshold of a security level (only its low 16 bits are examined), or -24.
[[nodiscard]] std::int32_t securityThreshold(std::int32_t level);

// The raw score mapped onto 0..100000 (not yet truncated).
[[nodiscard]] double mapMatchScore(double raw);

// The raw score's match score: mapped and truncated toward zero.
[[nodiscard]] std::uint32_t matchScore(double raw);

// securityThreshold's answer for a level outside 1..8 (the exports' code for it).
inline constexpr std::int32_t kBadSecurityLevel = toCode(Status::badSecurityLevel);

// The result of a match entry point: Status::ok (a match), noMatch, badSecurityLevel, or
// matcherError (the core failed).
struct TemplateMatch {
  Status code = Status::noMatch;
  std::uint32_t score = 0;
  ReaderOutcome first = ReaderOutcome::notATemplate;   // reader outcome of each template
  ReaderOutcome second = ReaderOutcome::notATemplate;
};

// Bytes a template handed in without its size may be read for (the exports' contract).
inline constexpr std::size_t kUnknownSize = templates::kUnknownSize;

// One match of two templates at a security level. A template the reader refuses is matched as
// an empty set, so the core fails (code 1). Each template is read for at most its size
// (kUnknownSize: as far as its header declares).
[[nodiscard]] TemplateMatch matchTemplates(const std::uint8_t* first, std::size_t firstSize,
                                           const std::uint8_t* second, std::size_t secondSize,
                                           std::int32_t level,
                                           const templates::ScrambleKeys& keys =
                                               templates::kBuiltInScrambleKeys);

// As matchTemplates, also trying the first template turned by 180, 270 and 90 degrees, and
// keeping the best score. The turns are made on a private copy: the caller's bytes are never
// written. A first template that is not an ISO record is matched unturned only.
[[nodiscard]] TemplateMatch matchTemplatesAllOrientations(
    const std::uint8_t* first, std::size_t firstSize, const std::uint8_t* second,
    std::size_t secondSize, std::int32_t level,
    const templates::ScrambleKeys& keys = templates::kBuiltInScrambleKeys);

// matchTemplates and matchTemplatesAllOrientations keep the working tables they grew and the
// last templates they read for the next calls (a set of them for each call that runs at once,
// each call preferring the set its thread used last). This gives back those no call is using.
void releaseIdleMatchTables();

[[nodiscard]] inline TemplateMatch matchTemplates(
    std::span<const std::uint8_t> first, std::span<const std::uint8_t> second, std::int32_t level,
    const templates::ScrambleKeys& keys = templates::kBuiltInScrambleKeys) {
  return matchTemplates(first.data(), first.size(), second.data(), second.size(), level, keys);
}

[[nodiscard]] inline TemplateMatch matchTemplatesAllOrientations(
    std::span<const std::uint8_t> first, std::span<const std::uint8_t> second, std::int32_t level,
    const templates::ScrambleKeys& keys = templates::kBuiltInScrambleKeys) {
  return matchTemplatesAllOrientations(first.data(), first.size(), second.data(), second.size(),
                                       level, keys);
}

// A template read once for many matches: its set and reader outcome, and for the orientation
// tries the sets of its three turned forms (when it is an ISO record).
struct ReadSet {
  MinutiaSet set;
  ReaderOutcome outcome = ReaderOutcome::notATemplate;
  std::vector<PairEntry> pairs;  // pairTableOf(set), or empty when the matcher takes no such set
};
struct ReadTemplate : ReadSet {
  std::vector<ReadSet> turned;  // 180, 270, 90 degrees
};

// Reads a template (the sized form); `withTurns` adds the turned sets of an ISO record.
[[nodiscard]] ReadTemplate readForMatching(std::span<const std::uint8_t> bytes, bool withTurns,
                                           const templates::ScrambleKeys& keys =
                                               templates::kBuiltInScrambleKeys);

// The match of two read templates, exactly as matchTemplates (or, with turns, as
// matchTemplatesAllOrientations) gives it for their bytes.
[[nodiscard]] TemplateMatch matchRead(const ReadTemplate& first, const ReadTemplate& second,
                                      std::int32_t level, bool withTurns,
                                      MatchWorkspace& workspace);
// The same with the second template given as its set, reader outcome and pair table (null: the
// match makes it).
[[nodiscard]] TemplateMatch matchRead(const ReadTemplate& first, const MinutiaSet& second,
                                      ReaderOutcome secondOutcome, const PairEntry* secondPairs,
                                      std::int32_t level, bool withTurns,
                                      MatchWorkspace& workspace);

}  // namespace tavro::match
