// The match entry points: thresholds, the score mapping and the four orientation tries.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

// The bytes a template's read depends on, as the reader looks at them: [0, extent) holds every
// byte it reads and lies within them (a template handed in without its size is readable no
// further). 0 when the reader refuses the template on its header alone (shorter than the header
// declares, or a layout of neither kind).
std::size_t readExtent(const std::uint8_t* t, std::size_t size) {
  using namespace templates;
  static_assert(kIsoYResolutionLow < kIsoCountOffset && kIsoCountOffset < kIsoBlockOffset &&
                    kIsoHeightOffset + 2 <= kIsoBlockOffset,
                "the header bytes read lie before the minutia block");
  static_assert(kIsoXResolutionLow < kAnsiBlockOffset && kAnsiYResolutionLow < kAnsiCountOffset &&
                    kAnsiCountOffset < kAnsiBlockOffset && kAnsiHeightOffset + 2 <= kAnsiBlockOffset,
                "the header bytes read lie before the minutia block");
  static_assert(sizeof kFormatLetters <= kCompactBytes);
  if (size < sizeof kFormatLetters) return 0;
  if (std::memcmp(t, kFormatLetters, sizeof kFormatLetters) != 0)
    return size < kCompactBytes ? 0 : kCompactBytes;
  if (size <= kIsoXResolutionLow) return 0;
  std::size_t countOffset = kIsoCountOffset, blockOffset = kIsoBlockOffset;
  if (t[kIsoXResolutionLow] == kStandardResolution) {
    if (size <= kIsoYResolutionLow || t[kIsoYResolutionLow] != kStandardResolution) return 0;
  } else {
    if (size <= kAnsiYResolutionLow || t[kAnsiXResolutionLow] != kStandardResolution ||
        t[kAnsiYResolutionLow] != kStandardResolution)
      return 0;
    countOffset = kAnsiCountOffset;
    blockOffset = kAnsiBlockOffset;
  }
  if (size <= countOffset) return 0;
  const std::size_t end = blockOffset + kMinutiaEntryBytes * t[countOffset];
  return size < end ? 0 : end;
}

bool sameKeys(const templates::ScrambleKeys& x, const templates::ScrambleKeys& y) {
  return x.a == y.a && x.b == y.b && x.c == y.c;
}

// A template as the entry points match it: its set (empty when refused), reader outcome and
// pair table, and the name its table is kept under in the workspace it is matched in.
struct TemplateRead {
  MinutiaSet set;
  ReaderOutcome outcome = ReaderOutcome::notATemplate;
  HeapBuffer<PairEntry> pairs;  // room for the table, kept from template to template
  bool hasTable = false;         // false where the matcher takes no table for the set (or the
                                 // room could not be had: the core then makes its own)
  std::uint64_t name = 0;
  [[nodiscard]] const PairEntry* table() const { return hasTable ? pairs.data() : nullptr; }
};

// The templates read last through one call state, each under its bytes [0, readExtent) and
// the scramble keys: a template matched again (a caller's probe against many templates, the
// turned forms of one probe) costs a comparison of its bytes instead of a read and a pair
// table. Only the bytes decide a hit, never their address. The least recently used entry makes
// room; a template refused on its header alone is read again each time (it is not kept).
class RecentTemplates {
 public:
  // Enough for one call's five reads (a template and the four orientations of the other) to
  // stay while a loop moves on to the next template, and a little more.
  static constexpr std::size_t kEntries = 6;

  // The read of the template; it stays valid for the next kEntries - 1 lookups at least.
  const TemplateRead& lookup(const std::uint8_t* bytes, std::size_t size,
                             const templates::ScrambleKeys& keys) {
    const std::size_t extent = readExtent(bytes, size);
    ++clock_;
    Entry* victim = &entries_[0];
    for (Entry& e : entries_) {
      if (extent != 0 && e.held && e.bytes.size() == extent && sameKeys(e.keys, keys) &&
          std::memcmp(e.bytes.data(), bytes, extent) == 0) {
        e.lastUse = clock_;
        return e.read;
      }
      if (e.lastUse < victim->lastUse) victim = &e;
    }
    // Nothing of the entry is trusted until it is complete, should a step below throw.
    Entry& e = *victim;
    e.held = false;
    e.lastUse = 0;
    TemplateRead& r = e.read;
    r.set = MinutiaSet{};
    r.outcome = readOrEmpty(bytes, size, r.set, keys);
    r.hasTable = r.set.count >= 1 && r.set.count <= kMaxSetMinutiae &&
                 ensureCapacity(r.pairs, static_cast<std::size_t>(r.set.count) *
                                             static_cast<std::size_t>(r.set.count));
    if (r.hasTable) {
      PairTable table{r.pairs.data(), r.set.count};
      matchKernels().buildPairTable(r.set, table);
    }
    // A new name every time: the table may sit where an earlier template's table was.
    r.name = ++names_;
    if (extent != 0) {
      e.bytes.assign(bytes, bytes + extent);
      e.keys = keys;
      e.held = true;
    }
    e.lastUse = clock_;
    return r;
  }

 private:
  struct Entry {
    bool held = false;  // bytes and keys name the read
    std::vector<std::uint8_t> bytes;
    templates::ScrambleKeys keys{};
    std::uint64_t lastUse = 0;
    TemplateRead read;
  };
  std::array<Entry, kEntries> entries_{};
  std::uint64_t clock_ = 0, names_ = 0;
};
static_assert(RecentTemplates::kEntries >= 5, "one call's reads must stay valid through the call");

// What one call of the entry points works with: a workspace that grows to the sets matched and
// is left for the next call (repeated matches allocate nothing), and the recent templates.
struct CallState {
  MatchWorkspace workspace;
  RecentTemplates recent;
  std::thread::id lastUser;  // the thread of the call that used it last
};

// The call states not in use. A call takes one, preferably the one its own thread used last
// (so that a thread's repeated templates are still there), and gives it back when it ends; a
// new one is made only when every state is in use, so there are never more than the calls
// that ran at once. (Per-thread objects with destructors are avoided: in the 32-bit DLL they
// fail at process exit once several threads have made them.)
class CallStates {
 public:
  class Lease {
   public:
    Lease(CallStates& owner, std::unique_ptr<CallState> state)
        : owner_(owner), state_(std::move(state)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { owner_.giveBack(std::move(state_)); }
    CallState& operator*() const { return *state_; }

   private:
    CallStates& owner_;
    std::unique_ptr<CallState> state_;
  };

  Lease take() {
    const std::thread::id self = std::this_thread::get_id();
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (!idle_.empty()) {
        auto pick = std::find_if(idle_.rbegin(), idle_.rend(),
                                 [&](const auto& s) { return s->lastUser == self; });
        if (pick == idle_.rend()) pick = idle_.rbegin();  // the one given back last
        std::swap(*pick, idle_.back());
        std::unique_ptr<CallState> state = std::move(idle_.back());
        idle_.pop_back();
        return prepared(std::move(state));
      }
      // Room to give every state back without allocating.
      idle_.reserve(made_ + 1);
      ++made_;
    }
    try {
      return prepared(std::make_unique<CallState>());
    } catch (...) {
      const std::lock_guard<std::mutex> hold(lock_);
      --made_;
      throw;
    }
  }

  // Releases the states no call is using.
  void releaseIdle() {
    std::vector<std::unique_ptr<CallState>> released;
    const std::lock_guard<std::mutex> hold(lock_);
    made_ -= idle_.size();
    released.swap(idle_);
  }

 private:
  Lease prepared(std::unique_ptr<CallState> state) {
    state->workspace.kept = {};
    state->lastUser = std::this_thread::get_id();
    return Lease(*this, std::move(state));
  }
  void giveBack(std::unique_ptr<CallState> state) noexcept {
    const std::lock_guard<std::mutex> hold(lock_);
    idle_.push_back(std::move(state));  // within the reserved room
  }

  std::mutex lock_;
  std::vector<std::unique_ptr<CallState>> idle_;
  std::size_t made_ = 0;  // states in existence
};

CallStates& callStates() {
  static CallStates states;
  return states;
}

TemplateMatch matchReads(const TemplateRead& a, const TemplateRead& b, std::int32_t threshold,
                         MatchWorkspace& workspace) {
  workspace.kept = {MatchWorkspace::KeptTable{a.table(), a.name},
                    MatchWorkspace::KeptTable{b.table(), b.name}};
  return matchSets(a.set, a.outcome, b.set, b.outcome, threshold, workspace, a.table(), b.table());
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

void releaseIdleMatchTables() { callStates().releaseIdle(); }

TemplateMatch matchTemplates(const std::uint8_t* first, std::size_t firstSize,
                             const std::uint8_t* second, std::size_t secondSize,
                             std::int32_t level, const templates::ScrambleKeys& keys) {
  const CallStates::Lease lease = callStates().take();
  CallState& state = *lease;
  const TemplateRead& a = state.recent.lookup(first, firstSize, keys);
  const TemplateRead& b = state.recent.lookup(second, secondSize, keys);
  const std::int32_t threshold = securityThreshold(level);
  if (threshold == kBadSecurityLevel) {
    TemplateMatch refused;
    refused.code = Status::badSecurityLevel;
    refused.first = a.outcome;
    refused.second = b.outcome;
    return refused;
  }
  return matchReads(a, b, threshold, state.workspace);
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
  const CallStates::Lease lease = callStates().take();
  CallState& state = *lease;
  // The second template never turns: its set and pair table serve all four tries.
  const TemplateRead& b = state.recent.lookup(second, secondSize, keys);
  const TemplateRead& a = state.recent.lookup(first, firstSize, keys);
  best = matchReads(a, b, threshold, state.workspace);
  if (best.code == Status::matcherError) best.score = 0;
  const ReaderOutcome o1 = a.outcome;
  if (isIsoOutcome(o1))
    forEachTurn(first, firstSize, [&](const std::uint8_t* turned, std::size_t length) {
      const TemplateRead& t = state.recent.lookup(turned, length, keys);
      const TemplateMatch tried = matchReads(t, b, threshold, state.workspace);
      if (tried.code != Status::matcherError && tried.score > best.score) best.score = tried.score;
    });
  best.code = best.score < static_cast<std::uint32_t>(threshold) ? Status::noMatch : Status::ok;
  best.first = o1;
  best.second = b.outcome;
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
