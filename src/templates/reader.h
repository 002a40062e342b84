// The template reader: any accepted template into the MinutiaSet the matcher consumes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "templates/layouts.h"
#include "templates/scramble.h"

namespace tavro::templates {

inline constexpr std::size_t kMinutiaSetCapacity = 90;
inline constexpr std::int16_t kNoQuality = -1;

// The minutiae of one template, as the matcher consumes them.
struct MinutiaSet {
  std::int16_t count = 0;
  std::array<std::int16_t, kMinutiaSetCapacity> x{};
  std::array<std::int16_t, kMinutiaSetCapacity> y{};      // rows grow downwards
  std::array<std::int16_t, kMinutiaSetCapacity> angle{};  // whole degrees, sign reversed
  std::array<std::uint16_t, kMinutiaSetCapacity> kind{};  // 0 other, 1 ending, 2 bifurcation
  // Each entry's quality byte; kNoQuality for a compact template, which carries none. Shown,
  // never matched on.
  std::array<std::int16_t, kMinutiaSetCapacity> quality{};
  std::int16_t width = 0;
  std::int16_t height = 0;
  // Set with outcomes 8 and 10 when the key-B block failed the frame check as well: the block is
  // damaged, or scrambled with another key. The count then holds only the entries before the
  // failing one, and the entries past it are zero.
  bool damaged = false;
};

// Which format, and which scrambling, the reader found.
enum class ReaderOutcome : std::int32_t {
  isoPlain = 1,
  ansiPlain = 2,
  compactKeyA = 3,
  compactKeyC = 5,
  isoKeyA = 7,
  isoKeyB = 8,    // the last try, once the plain and key-A blocks both failed
  ansiKeyA = 9,
  ansiKeyB = 10,  // the last try; MinutiaSet::damaged tells whether it failed its check too
  // Refusals; the MinutiaSet is left as it was.
  unknownLayout = -2,   // begins with "FMR" but neither layout's resolution bytes
  notATemplate = -1,    // neither a standard record nor a compact template
  truncated = -3,       // shorter than its own header declares (sized form only)
};

[[nodiscard]] constexpr bool isAccepted(ReaderOutcome o) { return static_cast<std::int32_t>(o) > 0; }

enum class AngleRule : std::uint8_t {
  iso,   // 360/256-degree units
  ansi,  // 2-degree units
};

// Checks and stores the n entries of a minutia block against set.width and set.height, up to
// the first entry outside the frame; returns how many entries passed before it (n when the
// whole block passes). Entries past the set's capacity are checked but not stored.
[[nodiscard]] int parseStandardMinutiae(const std::uint8_t* block, int n, MinutiaSet& set,
                                         AngleRule rule);

// Bytes the reader may read from a template handed in without its size: the caller vouches
// that it is readable up to the end its header declares.
inline constexpr std::size_t kUnknownSize = std::numeric_limits<std::size_t>::max();

// Reads any accepted template into `set`. `size` is the number of readable bytes; a template
// shorter than its header declares gives ReaderOutcome::truncated before any byte past `size`
// is read. The template is never modified.
[[nodiscard]] ReaderOutcome readTemplate(const std::uint8_t* bytes, std::size_t size,
                                         MinutiaSet& set,
                                         const ScrambleKeys& keys = kBuiltInScrambleKeys);

[[nodiscard]] inline ReaderOutcome readTemplate(std::span<const std::uint8_t> bytes,
                                                MinutiaSet& set,
                                                const ScrambleKeys& keys = kBuiltInScrambleKeys) {
  return readTemplate(bytes.data(), bytes.size(), set, keys);
}

}  // namespace tavro::templates
