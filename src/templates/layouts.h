// The byte layouts of the templates the library reads and writes (all multi-byte fields
// big-endian).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavro::templates {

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

}  // namespace tavro::templates
