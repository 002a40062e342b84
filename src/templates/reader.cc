// The template reader: any accepted template into a MinutiaSet.
#include <algorithm>
#include <array>
#include <cstring>

#include "base/bytes.h"
#include "templates/templates.h"

namespace tavro::templates {
namespace {

constexpr int kFullTurnDegrees = 360;
constexpr int kIsoAngleUnitsPerTurn = 256;
constexpr int kAnsiDegreesPerUnit = 2;
constexpr int kAnsiAngleUnitsPerTurn = kFullTurnDegrees / kAnsiDegreesPerUnit;  // 180
// A sixteen-direction code (22.5-degree steps, the opposite sense) times this, modulo 256, is
// the angle in 360/256-degree units.
constexpr int kSixteenDirectionFactor = 240;
constexpr std::uint8_t kSixteenDirectionCodes = 16;
constexpr std::size_t kMaxBlockBytes = 255 * kMinutiaEntryBytes;

struct StandardLayout {
  std::size_t widthOffset;
  std::size_t heightOffset;
  std::size_t countOffset;
  std::size_t blockOffset;
  AngleRule angleRule;
  ReaderOutcome plain, keyA, keyB;
};

constexpr StandardLayout kIsoLayout{kIsoWidthOffset, kIsoHeightOffset, kIsoCountOffset,
                                    kIsoBlockOffset, AngleRule::iso,
                                    ReaderOutcome::isoPlain, ReaderOutcome::isoKeyA,
                                    ReaderOutcome::isoKeyB};
constexpr StandardLayout kAnsiLayout{kAnsiWidthOffset, kAnsiHeightOffset, kAnsiCountOffset,
                                     kAnsiBlockOffset, AngleRule::ansi,
                                     ReaderOutcome::ansiPlain, ReaderOutcome::ansiKeyA,
                                     ReaderOutcome::ansiKeyB};

// Whole degrees, sign reversed, of a 360/256-unit angle byte: -358 .. 0.
constexpr std::int16_t isoAngle(std::uint8_t a) {
  return static_cast<std::int16_t>(-(kFullTurnDegrees * a / kIsoAngleUnitsPerTurn));
}

// Whole degrees, sign reversed, of a 2-degree-unit angle byte. Bytes above 179 (no valid record
// holds them) are reduced by a full turn, so every angle lies in -358 .. 0.
constexpr std::int16_t ansiAngle(std::uint8_t a) {
  return static_cast<std::int16_t>(-kAnsiDegreesPerUnit * (a % kAnsiAngleUnitsPerTurn));
}

// The entries a set keeps of n read: at most its capacity.
std::int16_t storedCount(int n) {
  return static_cast<std::int16_t>(std::min<std::size_t>(static_cast<std::size_t>(n), kMinutiaSetCapacity));
}

// Zeroes the set's entries from `first` on.
void clearFrom(MinutiaSet& set, std::int16_t first) {
  const auto from = static_cast<std::ptrdiff_t>(first);
  std::fill(set.x.begin() + from, set.x.end(), std::int16_t{0});
  std::fill(set.y.begin() + from, set.y.end(), std::int16_t{0});
  std::fill(set.angle.begin() + from, set.angle.end(), std::int16_t{0});
  std::fill(set.kind.begin() + from, set.kind.end(), std::uint16_t{0});
  std::fill(set.quality.begin() + from, set.quality.end(), std::int16_t{0});
}

ReaderOutcome readStandard(const std::uint8_t* t, std::size_t size, MinutiaSet& set,
                           const ScrambleKeys& keys) {
  // Each byte is looked at only once the size is known to cover it.
  if (size <= kIsoXResolutionLow) return ReaderOutcome::truncated;
  const StandardLayout* layout = nullptr;
  if (t[kIsoXResolutionLow] == kStandardResolution) {
    if (size <= kIsoYResolutionLow) return ReaderOutcome::truncated;
    if (t[kIsoYResolutionLow] != kStandardResolution) return ReaderOutcome::unknownLayout;
    layout = &kIsoLayout;
  } else {
    if (size <= kAnsiYResolutionLow) return ReaderOutcome::truncated;
    if (t[kAnsiXResolutionLow] != kStandardResolution ||
        t[kAnsiYResolutionLow] != kStandardResolution)
      return ReaderOutcome::unknownLayout;
    layout = &kAnsiLayout;
  }
  if (size <= layout->countOffset) return ReaderOutcome::truncated;
  const int n = t[layout->countOffset];
  const std::size_t blockBytes = kMinutiaEntryBytes * static_cast<std::size_t>(n);
  if (size - layout->blockOffset < blockBytes) return ReaderOutcome::truncated;

  set.count = storedCount(n);
  set.width = static_cast<std::int16_t>(readBe16(t + layout->widthOffset));
  set.height = static_cast<std::int16_t>(readBe16(t + layout->heightOffset));
  set.damaged = false;

  const std::uint8_t* block = t + layout->blockOffset;
  if (parseStandardMinutiae(block, n, set, layout->angleRule) == n) return layout->plain;

  std::array<std::uint8_t, kMaxBlockBytes> scratch;
  std::copy(block, block + blockBytes, scratch.begin());
  unscrambleMinutiae(scratch.data(), keys.a, static_cast<std::int16_t>(n));
  if (parseStandardMinutiae(scratch.data(), n, set, layout->angleRule) == n) return layout->keyA;

  std::copy(block, block + blockBytes, scratch.begin());
  unscrambleMinutiae(scratch.data(), keys.b, static_cast<std::int16_t>(n));
  const int passed = parseStandardMinutiae(scratch.data(), n, set, layout->angleRule);
  if (passed < n) {
    // The block fails every check: only the key-B entries before the failing one are read, and
    // nothing the failed tries wrote stays behind, so that two such blocks cannot match on
    // minutiae nobody read.
    set.count = storedCount(passed);
    clearFrom(set, set.count);
    set.damaged = true;
  }
  return layout->keyB;
}

// Takes a compact template's plain bytes when they carry the signature after m entries.
bool acceptCompact(std::array<std::uint8_t, kCompactBytes>& t, MinutiaSet& set) {
  const std::size_t m = t[0];
  if (m > kCompactMaxMinutiae) return false;
  const std::uint8_t* signature = t.data() + 1 + kCompactEntryBytes * m;
  if (std::memcmp(signature, kCompactSignature, kCompactSignatureBytes) != 0) return false;

  set.count = static_cast<std::int16_t>(m);
  set.width = kCompactFrame;
  set.height = kCompactFrame;
  set.damaged = false;
  bool sixteenDirections = true;
  for (std::size_t i = 0; i < m; ++i)
    sixteenDirections = sixteenDirections && t[3 + kCompactEntryBytes * i] < kSixteenDirectionCodes;
  for (std::size_t i = 0; i < m; ++i) {
    std::uint8_t& a = t[3 + kCompactEntryBytes * i];
    if (sixteenDirections) a = static_cast<std::uint8_t>(a * kSixteenDirectionFactor);
    set.x[i] = t[1 + kCompactEntryBytes * i];
    set.y[i] = t[2 + kCompactEntryBytes * i];
    set.angle[i] = isoAngle(a);
    set.kind[i] = kKindOther;
    set.quality[i] = kNoQuality;
  }
  return true;
}

ReaderOutcome readCompact(const std::uint8_t* bytes, std::size_t size, MinutiaSet& set,
                          const ScrambleKeys& keys) {
  if (size < kCompactBytes) return ReaderOutcome::truncated;
  const std::pair<std::uint32_t, ReaderOutcome> tries[] = {{keys.a, ReaderOutcome::compactKeyA},
                                                           {keys.c, ReaderOutcome::compactKeyC}};
  for (const auto& [key, outcome] : tries) {
    std::array<std::uint8_t, kCompactBytes> t;
    std::copy(bytes, bytes + kCompactBytes, t.begin());
    // A refusal leaves the bytes as received, and those are tested in their turn.
    (void)unscrambleCompact(t, key, kCompactFrame, kCompactFrame, kCompactMaxMinutiae);
    if (acceptCompact(t, set)) return outcome;
  }
  return ReaderOutcome::notATemplate;
}

}  // namespace

int parseStandardMinutiae(const std::uint8_t* block, int n, MinutiaSet& set, AngleRule rule) {
  for (int i = 0; i < n; ++i) {
    const std::uint8_t* e = block + kMinutiaEntryBytes * static_cast<std::size_t>(i);
    const auto x = static_cast<std::int16_t>(((e[0] & kXHighMask) << 8) | e[1]);
    if (x > set.width) return i;
    const auto y = static_cast<std::int16_t>(readBe16(e + 2));
    if (y > set.height || y < 0) return i;
    if (static_cast<std::size_t>(i) < kMinutiaSetCapacity) {
      set.x[i] = x;
      set.y[i] = y;
      set.angle[i] = rule == AngleRule::iso ? isoAngle(e[4]) : ansiAngle(e[4]);
      set.kind[i] = static_cast<std::uint16_t>(e[0] >> kTypeShift);
      set.quality[i] = e[5];
    }
  }
  return n;
}

ReaderOutcome readTemplate(const std::uint8_t* bytes, std::size_t size, MinutiaSet& set,
                           const ScrambleKeys& keys) {
  if (size < sizeof kFormatLetters) return ReaderOutcome::truncated;
  if (std::memcmp(bytes, kFormatLetters, sizeof kFormatLetters) == 0)
    return readStandard(bytes, size, set, keys);
  return readCompact(bytes, size, set, keys);
}

}  // namespace tavro::templates
