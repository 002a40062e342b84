// Turning an ISO record's minutiae in place: a half turn and a quarter turn of the declared
// frame, entry by entry.
#include <algorithm>
#include <utility>

#include "base/bytes.h"
#include "templates/layouts.h"
#include "templates/record_turns.h"

namespace tavro::templates {
namespace {

// Rewrites an entry's x and y, keeping only the type bits of types 1 and 2.
void writeEntry(std::uint8_t* e, int type, int x, int y) {
  std::uint8_t typeBits = 0;
  if (type == kKindRidgeEnding) typeBits = kTypeRidgeEnding;
  if (type == kKindBifurcation) typeBits = kTypeBifurcation;
  e[1] = static_cast<std::uint8_t>(x);
  e[0] = static_cast<std::uint8_t>(((x >> 8) & 0xFF) | typeBits);
  e[3] = static_cast<std::uint8_t>(y);
  e[2] = static_cast<std::uint8_t>((y >> 8) & 0xFF);
}

constexpr std::uint8_t kHalfTurnUnits = 128;
constexpr std::uint8_t kQuarterTurnUnits = 64;

}  // namespace

std::size_t isoEntriesWithin(const std::uint8_t* record, std::size_t size) {
  if (size <= kIsoCountOffset) return 0;
  const std::size_t n = record[kIsoCountOffset];
  const std::size_t room = (size - kIsoBlockOffset) / kMinutiaEntryBytes;
  return std::min(n, room);
}

namespace {

// Rewrites each entry's position by `to(x, y)`, which gives the turned {x, y}, and turns its
// angle back by `angleUnits`.
template <class Turn>
void turnEntries(std::uint8_t* record, std::size_t size, std::uint8_t angleUnits, Turn&& to) {
  const std::size_t n = isoEntriesWithin(record, size);
  for (std::size_t k = 0; k < n; ++k) {
    std::uint8_t* e = record + kIsoBlockOffset + kMinutiaEntryBytes * k;
    const int type = e[0] >> kTypeShift;
    const int x = ((e[0] & kXHighMask) << 8) | e[1];
    const int y = (e[2] << 8) | e[3];
    const auto [tx, ty] = to(x, y);
    writeEntry(e, type, tx, ty);
    e[4] = static_cast<std::uint8_t>(e[4] - angleUnits);
  }
}

}  // namespace

void rotateHalfTurn(std::uint8_t* record, std::size_t size) {
  const int w = readBe16(record + kIsoWidthOffset);
  const int h = readBe16(record + kIsoHeightOffset);
  turnEntries(record, size, kHalfTurnUnits,
              [&](int x, int y) { return std::pair{w - 1 - x, h - 1 - y}; });
}

void rotateQuarterTurn(std::uint8_t* record, std::size_t size) {
  const std::uint16_t w = readBe16(record + kIsoWidthOffset);
  const std::uint16_t h = readBe16(record + kIsoHeightOffset);
  writeBe16(record + kIsoWidthOffset, h);
  writeBe16(record + kIsoHeightOffset, w);
  turnEntries(record, size, kQuarterTurnUnits, [&](int x, int y) { return std::pair{h - 1 - y, x}; });
}

}  // namespace tavro::templates
