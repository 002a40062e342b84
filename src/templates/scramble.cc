// The reversible scrambling of standard minutia blocks and of the compact template, and the
// compact template of a set read from any template.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "templates/templates.h"

namespace tavro::templates {
namespace {

constexpr std::size_t kKeyBytes = 4;
// The largest block: 255 entries (the count is one byte in both record layouts).
constexpr std::size_t kMaxBlockBytes = 255 * kMinutiaEntryBytes;

// Key byte j, most significant first.
// Entries that fit in the template after the count byte, whatever limit a caller passes.
constexpr std::size_t kCompactEntriesThatFit = (kCompactBytes - 1) / kCompactEntryBytes;

// The coordinates a compact template holds: 1 .. 254 of its 256 x 256 frame.
constexpr int kCompactLowest = 1;
constexpr int kCompactHighest = kCompactFrame - 2;
constexpr int kNoCoordinate = 1 << 16;  // above every 16-bit coordinate

constexpr std::uint8_t keyByte(std::uint32_t key, std::size_t j) {
  return static_cast<std::uint8_t>(key >> (8 * (kKeyBytes - 1 - j)));
}

std::size_t blockBytes(std::int16_t count) {
  const int bytes = static_cast<int>(kMinutiaEntryBytes) * count;
  return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

// Every byte is XORed with its position (low 8 bits); the bytes of whole 4-byte groups also with
// the key byte of their place in the group.
void transformBlock(std::uint8_t* block, std::size_t length, std::uint32_t key) {
  const std::size_t keyed = length / kKeyBytes * kKeyBytes;
  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t b = block[i] ^ static_cast<std::uint8_t>(i);
    if (i < keyed) b ^= keyByte(key, i % kKeyBytes);
    block[i] = b;
  }
}

}  // namespace

void scrambleMinutiae(std::uint8_t* block, std::uint32_t key, std::int16_t count) {
  transformBlock(block, blockBytes(count), key);
}

void unscrambleMinutiae(std::uint8_t* block, std::uint32_t key, std::int16_t count) {
  // Works on a scratch copy and copies the result back over the block.
  const std::size_t length = std::min(blockBytes(count), kMaxBlockBytes);
  std::array<std::uint8_t, kMaxBlockBytes> scratch;
  std::copy(block, block + length, scratch.begin());
  transformBlock(scratch.data(), length, key);
  std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(length), block);
}

void scrambleCompact(std::span<std::uint8_t, kCompactBytes> t, std::uint32_t key) {
  for (std::size_t i = 0; i < kCompactBytes; ++i) t[i] ^= keyByte(key, i % kKeyBytes);
  std::uint8_t check = 0;
  for (std::size_t i = 0; i < kCompactCheckByte; ++i) check ^= t[i];
  t[kCompactCheckByte] = check;
  for (std::size_t i = 0; i < kCompactBytes; ++i) t[i] ^= static_cast<std::uint8_t>(i);
}

CompactCheck unscrambleCompact(std::span<std::uint8_t, kCompactBytes> t, std::uint32_t key,
                               std::int16_t frameWidth, std::int16_t frameHeight,
                               std::uint8_t limit) {
  if (std::all_of(t.begin(), t.end(), [](std::uint8_t b) { return b == 0; }))
    return CompactCheck::allZero;

  std::array<std::uint8_t, kCompactBytes> p;
  for (std::size_t i = 0; i < kCompactBytes; ++i) p[i] = t[i] ^ static_cast<std::uint8_t>(i);
  std::uint8_t check = 0;
  for (std::size_t i = 0; i < kCompactCheckByte; ++i) check ^= p[i];
  if (p[kCompactCheckByte] != check) return CompactCheck::badCheckByte;

  for (std::size_t i = 0; i < kCompactBytes; ++i) p[i] ^= keyByte(key, i % kKeyBytes);
  const std::uint8_t m = p[0];
  if (m > limit || m > kCompactEntriesThatFit) return CompactCheck::tooManyMinutiae;
  for (std::size_t i = 0; i < m; ++i) {
    const int x = p[1 + kCompactEntryBytes * i];
    const int y = p[2 + kCompactEntryBytes * i];
    if (x == 0 || x > frameWidth - 2) return CompactCheck::xOutsideFrame;
    if (y == 0 || y > frameHeight - 2) return CompactCheck::yOutsideFrame;
  }
  std::copy(p.begin(), p.end(), t.begin());
  return CompactCheck::accepted;
}

CompactEncoding encodeCompact(const MinutiaSet& set) {
  // Kept where they fit, else shifted when their spread fits (a shift keeps every distance),
  // else scaled to the frame.
  int minX = kNoCoordinate, minY = kNoCoordinate, maxX = -1, maxY = -1;
  for (int i = 0; i < set.count; ++i) {
    minX = std::min<int>(minX, set.x[i]);
    maxX = std::max<int>(maxX, set.x[i]);
    minY = std::min<int>(minY, set.y[i]);
    maxY = std::max<int>(maxY, set.y[i]);
  }
  constexpr int kSpread = kCompactHighest - kCompactLowest;
  const bool fits = set.count == 0 || (minX >= kCompactLowest && maxX <= kCompactHighest &&
                                       minY >= kCompactLowest && maxY <= kCompactHighest);
  const bool shifts = !fits && maxX - minX <= kSpread && maxY - minY <= kSpread;
  const int dx = fits ? 0 : kCompactLowest - minX, dy = fits ? 0 : kCompactLowest - minY;
  const int extent = std::max(maxX - minX, maxY - minY);
  const double scale = fits || shifts || extent <= 0 ? 1.0 : static_cast<double>(kSpread) / extent;
  const int n = std::min<int>(set.count, kCompactMaxMinutiae);
  CompactEncoding out;
  out.fit = fits ? CompactFit::kept : shifts ? CompactFit::shifted : CompactFit::scaled;
  out.dropped = std::max(set.count - n, 0);
  auto place = [&](int v, int d) {
    return static_cast<std::uint8_t>(std::clamp<long>(std::lround(kCompactLowest + (v + d - kCompactLowest) * scale),
                                                      kCompactLowest, kCompactHighest));
  };
  std::uint8_t* t = out.bytes.data();
  t[0] = static_cast<std::uint8_t>(std::max(n, 0));
  for (int i = 0; i < n; ++i) {
    std::uint8_t* e = t + 1 + kCompactEntryBytes * static_cast<std::size_t>(i);
    e[0] = place(set.x[i], dx);
    e[1] = place(set.y[i], dy);
    e[2] = encodeAngle(set.angle[i]);
  }
  std::memcpy(t + 1 + kCompactEntryBytes * static_cast<std::size_t>(std::max(n, 0)), kCompactSignature,
              kCompactSignatureBytes);
  return out;
}

CompactEncoding encodeCompactScrambled(const MinutiaSet& set, std::uint32_t key) {
  CompactEncoding out = encodeCompact(set);
  scrambleCompact(out.bytes, key);
  return out;
}

}  // namespace tavro::templates
