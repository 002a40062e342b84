// The match entry points: thresholds, the score mapping and the four orientation tries.
#include <algorithm>
#include <array>
#include <cmath>

#include "base/bytes.h"
#include "match/matcher.h"

namespace tavro::match {
namespace {

constexpr std::array<std::int32_t, 8> kThresholds = {2500, 2000, 1500, 1000, 500, 400, 300, 230};
constexpr double kMaxMatchScore = 100000.0;
constexpr std::int16_t kCompactPairTolerance = 200;

// The piecewise-linear bands of the score mapping, from the top down: a raw score s at or
// above `from` maps to base + (s - from) / span * rise.
struct Band {
  double from, base, span, rise;
};
constexpr Band kBands[] = {{1200, 2000, 1300, 500},
                           {900, 1500, 300, 500},
                           {600, 1000, 300, 500},
                           {300, 500, 300, 500},
                           {0, 0, 300, 500}};
constexpr double kIdentityFrom = 2500;

bool isIsoOutcome(ReaderOutcome o) {
  return o == ReaderOutcome::isoPlain || o == ReaderOutcome::isoKeyA ||
         o == ReaderOutcome::isoKeyB;
}

// Reads a template; a refused one is an empty set.
ReaderOutcome readOrEmpty(const std::uint8_t* bytes, std::size_t size, MinutiaSet& set,
                          const templates::ScrambleKeys& keys) {
  const ReaderOutcome o = templates::readTemplate(bytes, size, set, keys);
  if (!templates::isAccepted(o)) set = MinutiaSet{};
  return o;
}

// Calls try(record, length) for the first template turned by 180, 270 and 90 degrees in turn.
// The turns act on a private copy of the record, up to the end of its minutia block, so the
// caller's bytes are never written.
template <class Try>
void forEachTurn(const std::uint8_t* record, std::size_t size, Try&& tryTurned) {
  const std::size_t entries = templates::isoEntriesWithin(record, size);
  std::array<std::uint8_t, templates::kIsoBlockOffset + 255 * templates::kMinutiaEntryBytes> copy{};
  const std::size_t length = templates::kIsoBlockOffset + entries * templates::kMinutiaEntryBytes;
  std::copy(record, record + length, copy.begin());
  using Turn = void (*)(std::uint8_t*, std::size_t);
  constexpr Turn kTurns[] = {templates::rotateHalfTurn, templates::rotateQuarterTurn,
                             templates::rotateHalfTurn};
  for (Turn turn : kTurns) {
    turn(copy.data(), length);
    tryTurned(copy.data(), length);
  }
}

// The body of one try: the sets are read, the level is known to be valid.
TemplateMatch matchSets(const MinutiaSet& a, ReaderOutcome o1, const MinutiaSet& b,
                        ReaderOutcome o2, std::int32_t threshold, MatchWorkspace& workspace,
                        const PairEntry* pairsOfA = nullptr, const PairEntry* pairsOfB = nullptr) {
  TemplateMatch result;
  result.first = o1;
  result.second = o2;
  std::int16_t xTolerance = std::max(a.width, b.width);
  std::int16_t yTolerance = std::max(a.height, b.height);
  if (o1 == ReaderOutcome::compactKeyC && o2 == ReaderOutcome::compactKeyA)
    xTolerance = yTolerance = kCompactPairTolerance;
  const CoreResult core = matchMinutiaSets(a, b, xTolerance, yTolerance, workspace,
                                           matchKernels(), pairsOfA, pairsOfB);
  if (core.status != Status::ok) {
    result.code = Status::matcherError;
    return result;
  }
  result.score = matchScore(core.rawScore);
  result.code = result.score < static_cast<std::uint32_t>(threshold) ? Status::noMatch : Status::ok;
  return result;
}

// The working tables of the match entry points, one per thread: a call grows them to its sets
// and leaves them for the next call on the thread, so that repeated matches allocate nothing.
MatchWorkspace& threadWorkspace() {
  thread_local MatchWorkspace workspace;
  workspace.keptPairs = nullptr;
  return workspace;
}

}  // namespace

std::int32_t securityThreshold(std::int32_t level) {
  const auto low = static_cast<std::uint16_t>(level);
  if (low < 1 || low > kThresholds.size()) return kBadSecurityLevel;
  return kThresholds[low - 1u];
}

double mapMatchScore(double s) {
  if (s >= kMaxMatchScore) return kMaxMatchScore;
  if (s >= kIdentityFrom) return s;
  for (const Band& band : kBands)
    if (s >= band.from) return band.base + (s - band.from) / band.span * band.rise;
  return 0.0;  // negative, or not a number
}

std::uint32_t matchScore(double raw) {
  // A C++ conversion truncates toward zero whatever rounding mode is set.
  return static_cast<std::uint32_t>(mapMatchScore(raw));
}

TemplateMatch matchTemplates(const std::uint8_t* first, std::size_t firstSize,
                             const std::uint8_t* second, std::size_t secondSize,
                             std::int32_t level, const templates::ScrambleKeys& keys) {
  MinutiaSet a, b;
  const ReaderOutcome o1 = readOrEmpty(first, firstSize, a, keys);
  const ReaderOutcome o2 = readOrEmpty(second, secondSize, b, keys);
  const std::int32_t threshold = securityThreshold(level);
  if (threshold == kBadSecurityLevel) {
    TemplateMatch refused;
    refused.code = Status::badSecurityLevel;
    refused.first = o1;
    refused.second = o2;
    return refused;
  }
  return matchSets(a, o1, b, o2, threshold, threadWorkspace());
}

TemplateMatch matchTemplatesAllOrientations(const std::uint8_t* first, std::size_t firstSize,
                                            const std::uint8_t* second, std::size_t secondSize,
                                            std::int32_t level,
                                            const templates::ScrambleKeys& keys) {
  TemplateMatch best;
  best.score = 0;
  const std::int32_t threshold = securityThreshold(level);
  if (threshold == kBadSecurityLevel) {
    best.code = Status::badSecurityLevel;
    return best;
  }
  MatchWorkspace& workspace = threadWorkspace();
  MinutiaSet a, b;
  const ReaderOutcome o2 = readOrEmpty(second, secondSize, b, keys);  // it never turns
  const ReaderOutcome o1 = readOrEmpty(first, firstSize, a, keys);
  // The second set's pair table serves all four tries (without the room for it, each try
  // makes its own).
  const PairEntry* pairsOfB = nullptr;
  if (b.count >= 1 && b.count <= kMaxSetMinutiae &&
      ensureCapacity(workspace.fixedPairs, static_cast<std::size_t>(b.count) * static_cast<std::size_t>(b.count))) {
    PairTable table{workspace.fixedPairs.data(), b.count};
    buildPairTable(b, table);
    pairsOfB = table.entries;
  }
  best = matchSets(a, o1, b, o2, threshold, workspace, nullptr, pairsOfB);
  if (best.code == Status::matcherError) best.score = 0;

  if (isIsoOutcome(o1))
    forEachTurn(first, firstSize, [&](const std::uint8_t* turned, std::size_t length) {
      const ReaderOutcome o = readOrEmpty(turned, length, a, keys);
      const TemplateMatch tried = matchSets(a, o, b, o2, threshold, workspace, nullptr, pairsOfB);
      if (tried.code != Status::matcherError && tried.score > best.score) best.score = tried.score;
    });
  best.code = best.score < static_cast<std::uint32_t>(threshold) ? Status::noMatch : Status::ok;
  best.first = o1;
  best.second = o2;
  return best;
}

namespace {

// A set's pair table, kept only where the matcher can take the set.
const PairEntry* tableOf(const ReadSet& s) { return s.pairs.empty() ? nullptr : s.pairs.data(); }

}  // namespace

ReadTemplate readForMatching(std::span<const std::uint8_t> bytes, bool withTurns,
                             const templates::ScrambleKeys& keys) {
  ReadTemplate t;
  t.outcome = readOrEmpty(bytes.data(), bytes.size(), t.set, keys);
  t.pairs = pairTableOf(t.set);
  if (!withTurns || !isIsoOutcome(t.outcome)) return t;
  forEachTurn(bytes.data(), bytes.size(), [&](const std::uint8_t* turned, std::size_t length) {
    // A read fills every entry up to its count (a block failing every check is cut to the
    // entries read), so a fresh set gives what matchTemplatesAllOrientations' reused one does.
    ReadSet s;
    s.outcome = readOrEmpty(turned, length, s.set, keys);
    s.pairs = pairTableOf(s.set);
    t.turned.push_back(std::move(s));
  });
  return t;
}

TemplateMatch matchRead(const ReadTemplate& first, const ReadTemplate& second, std::int32_t level,
                        bool withTurns, MatchWorkspace& workspace) {
  return matchRead(first, second.set, second.outcome, tableOf(second), level, withTurns,
                   workspace);
}

TemplateMatch matchRead(const ReadTemplate& first, const MinutiaSet& second,
                        ReaderOutcome secondOutcome, const PairEntry* secondPairs,
                        std::int32_t level, bool withTurns, MatchWorkspace& workspace) {
  const std::int32_t threshold = securityThreshold(level);
  TemplateMatch best;
  best.first = first.outcome;
  best.second = secondOutcome;
  if (threshold == kBadSecurityLevel) {
    best.code = Status::badSecurityLevel;
    return best;
  }
  best = matchSets(first.set, first.outcome, second, secondOutcome, threshold, workspace,
                   tableOf(first), secondPairs);
  if (!withTurns) return best;
  if (best.code == Status::matcherError) best.score = 0;
  for (const ReadSet& turned : first.turned) {
    const TemplateMatch tried = matchSets(turned.set, turned.outcome, second, secondOutcome,
                                          threshold, workspace, tableOf(turned), secondPairs);
    if (tried.code != Status::matcherError && tried.score > best.score) best.score = tried.score;
  }
  best.code = best.score < static_cast<std::uint32_t>(threshold) ? Status::noMatch : Status::ok;
  best.first = first.outcome;
  best.second = secondOutcome;
  return best;
}

}  // namespace tavro::match
