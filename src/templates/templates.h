// Template formats: the ISO/IEC 19794-2 and ANSI INCITS 378 minutiae records, the scrambling of
// their minutia blocks, the 256-byte compact template and the template reader. This header lists
// what the other subsystems may call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "templates/scramble_keys.h"

namespace tavro::templates {

// ---------------------------------------------------------------------------------------------
// Record layouts (all multi-byte fields big-endian)

inline constexpr std::uint8_t kFormatLetters[3] = {'F', 'M', 'R'};
inline constexpr std::uint8_t kStandardResolution = 197;  // pixels per centimetre, 500 dpi
inline constexpr std::size_t kMinutiaEntryBytes = 6;

// ISO/IEC 19794-2, single finger view.
inline constexpr std::size_t kIsoWidthOffset = 14;
inline constexpr std::size_t kIsoHeightOffset = 16;
inline constexpr std::size_t kIsoXResolutionLow = 19;
inline constexpr std::size_t kIsoYResolutionLow = 21;
inline constexpr std::size_t kIsoCountOffset = 27;
inline constexpr std::size_t kIsoBlockOffset = 28;
inline constexpr std::size_t kIsoExtendedLengthBytes = 2;

// ANSI INCITS 378 (as read: the first finger view only).
inline constexpr std::size_t kAnsiWidthOffset = 16;
inline constexpr std::size_t kAnsiHeightOffset = 18;
inline constexpr std::size_t kAnsiXResolutionLow = 21;
inline constexpr std::size_t kAnsiYResolutionLow = 23;
inline constexpr std::size_t kAnsiCountOffset = 29;
inline constexpr std::size_t kAnsiBlockOffset = 30;

// Minutia entry: type bits and x in bytes 0..1, y in bytes 2..3, angle, quality.
inline constexpr std::uint8_t kTypeShift = 6;
inline constexpr std::uint8_t kXHighMask = 0x3F;
inline constexpr std::uint8_t kTypeRidgeEnding = 0x40;
inline constexpr std::uint8_t kTypeBifurcation = 0x80;

// Minutia kinds, as the two type bits read as a number.
inline constexpr std::uint8_t kKindOther = 0;
inline constexpr std::uint8_t kKindRidgeEnding = 1;
inline constexpr std::uint8_t kKindBifurcation = 2;

// Compact template: m, then m (x, y, angle) triples, then the signature text.
inline constexpr std::size_t kCompactBytes = 256;
inline constexpr std::size_t kCompactCheckByte = 255;
inline constexpr std::int16_t kCompactFrame = 256;
inline constexpr std::uint8_t kCompactMaxMinutiae = 50;
inline constexpr std::size_t kCompactEntryBytes = 3;
inline constexpr char kCompactSignature[] = "Vormesk";
inline constexpr std::size_t kCompactSignatureBytes = sizeof(kCompactSignature) - 1;

// ---------------------------------------------------------------------------------------------
// Unpacked ISO record, as the record builder writes it

inline constexpr std::size_t kIsoRecordMaxMinutiae = 80;

struct IsoMinutia {
  std::uint16_t x = 0;  // the 14-bit value
  std::uint16_t y = 0;  // all 16 bits of bytes 2 and 3
  std::uint8_t angle = 0;
  std::uint8_t quality = 0;
  std::uint8_t kind = 0;  // the two type bits as 0..3
};

struct IsoRecordFields {
  std::array<std::uint8_t, 4> formatIdentifier{};
  std::array<std::uint8_t, 4> version{};
  std::array<std::uint8_t, 4> recordLength{};  // as it stands, not converted
  std::array<std::uint8_t, 2> captureEquipment{};
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t xResolution = 0;
  std::uint16_t yResolution = 0;
  std::uint8_t viewCount = 0;
  std::uint8_t reserved = 0;
  std::uint8_t fingerPosition = 0;
  std::uint8_t viewAndImpression = 0;
  std::uint8_t fingerQuality = 0;
  std::uint8_t minutiaCount = 0;
  std::array<IsoMinutia, kIsoRecordMaxMinutiae> minutiae{};
  std::uint16_t extendedDataLength = 0;
};

// Bytes a record of n minutiae and no extended data occupies.
[[nodiscard]] constexpr std::size_t isoRecordBytes(std::size_t n) {
  return kIsoBlockOffset + kMinutiaEntryBytes * n + kIsoExtendedLengthBytes;
}

// Unpacks a record of the record builder's shape. Refuses (false, fields unspecified) a record
// the span does not hold, one with more than 80 minutiae, and one carrying extended data, which
// the fields could not give back.
[[nodiscard]] bool unpackIsoRecord(std::span<const std::uint8_t> record, IsoRecordFields& fields);

// Packs the fields into `record`; returns the bytes written (isoRecordBytes(count)), or 0, with
// nothing written, when the fields hold more than 80 minutiae or extended data, or `record` is
// too short.
[[nodiscard]] std::size_t packIsoRecord(const IsoRecordFields& fields,
                                        std::span<std::uint8_t> record);

// ---------------------------------------------------------------------------------------------
// Scrambling

// A key's bytes are used most significant first.
struct ScrambleKeys {
  std::uint32_t a;  // standard records and compact templates, tried first
  std::uint32_t b;  // standard records, tried second
  std::uint32_t c;  // compact templates, tried second
};

// The key set the C exports use; chosen when the library is configured.
inline constexpr ScrambleKeys kBuiltInScrambleKeys{kConfiguredScrambleKeyA,
                                                   kConfiguredScrambleKeyB,
                                                   kConfiguredScrambleKeyC};

// The minutia-block transform, its own inverse, over 6 x count bytes (nothing for count <= 0).
void scrambleMinutiae(std::uint8_t* block, std::uint32_t key, std::int16_t count);
void unscrambleMinutiae(std::uint8_t* block, std::uint32_t key, std::int16_t count);

// Results of unscrambleCompact.
enum class CompactCheck : std::int8_t {
  accepted = 0,
  allZero = -1,
  badCheckByte = -2,
  tooManyMinutiae = -3,
  xOutsideFrame = -4,
  yOutsideFrame = -5,
};

// Producer side of the compact template: scrambles a plain 256-byte template in place.
void scrambleCompact(std::span<std::uint8_t, kCompactBytes> tmpl, std::uint32_t key);

// Replaces a scrambled compact template by its plain form when the check byte verifies and the
// plain minutiae fit the frame (coordinates 1 .. frame - 2, at most `limit` minutiae); on
// refusal the template is left as received.
CompactCheck unscrambleCompact(std::span<std::uint8_t, kCompactBytes> tmpl, std::uint32_t key,
                               std::int16_t frameWidth, std::int16_t frameHeight,
                               std::uint8_t limit);

// ---------------------------------------------------------------------------------------------
// Template reader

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

// ---------------------------------------------------------------------------------------------
// A set written back as a template (the tool's `convert`)

// The angle byte (360/256-degree units) whose reading gives back the set's angle (whole
// degrees, sign reversed), or the nearest one.
[[nodiscard]] std::uint8_t encodeAngle(std::int16_t setAngle);

// The plain ISO record of the set: its declared size, 500 dpi, one view, finger quality 100 and
// each minutia's quality 100; at most 255 minutiae. Kinds other than ending and bifurcation are
// written as "other".
[[nodiscard]] std::vector<std::uint8_t> encodeIso(const MinutiaSet& set);

// The same record with its minutia block scrambled with `key`.
[[nodiscard]] std::vector<std::uint8_t> encodeIsoScrambled(const MinutiaSet& set, std::uint32_t key);

// How a compact template's coordinates were brought into its 256 x 256 frame (1 .. 254).
enum class CompactFit : std::uint8_t {
  kept,     // they fitted as they were
  shifted,  // their spread fitted: moved, every distance kept
  scaled,   // scaled to the frame
};

struct CompactEncoding {
  std::array<std::uint8_t, kCompactBytes> bytes{};
  CompactFit fit = CompactFit::kept;
  int dropped = 0;  // minutiae past the first 50, which a compact template does not hold
};

// The plain compact template of the set (the first 50 minutiae, angles as in encodeAngle).
[[nodiscard]] CompactEncoding encodeCompact(const MinutiaSet& set);

// The same template scrambled with `key` (scrambleCompact).
[[nodiscard]] CompactEncoding encodeCompactScrambled(const MinutiaSet& set, std::uint32_t key);

}  // namespace tavro::templates

namespace tavro::templates {

// The n minutia entries an ISO record's byte 27 announces, bounded by the record's size.
[[nodiscard]] std::size_t isoEntriesWithin(const std::uint8_t* record, std::size_t size);

// In-place orientation transforms of an ISO record's minutiae (n from byte 27); `size` bounds
// the entries touched.
void rotateHalfTurn(std::uint8_t* record, std::size_t size);
void rotateQuarterTurn(std::uint8_t* record, std::size_t size);

// The record's angle byte of a direction in degrees: one correction into 0 .. 360, then
// trunc(degrees x 256 / 360).
[[nodiscard]] std::uint8_t isoAngleByte(double degrees);

// Rewrites a built record for the caller's image: declared size (w + 16) x (h + 16), coordinates
// divided by the scale W'/w and H'/h and rounded. False when the record is not of the builder's
// shape.
[[nodiscard]] bool rescaleIsoRecord(std::span<std::uint8_t> record, int scaledWidth,
                                    int scaledHeight, int width, int height);

}  // namespace tavro::templates
