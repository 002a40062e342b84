// The scrambling of minutia blocks and compact templates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "templates/layouts.h"
#include "templates/scramble_keys.h"

namespace tavro::templates {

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

}  // namespace tavro::templates
