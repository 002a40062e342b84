// A minutia set written back as a template (the tool's `convert`).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "templates/layouts.h"
#include "templates/reader.h"

namespace tavro::templates {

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
