/*
 * Checks the XOR scrambling of minutia blocks and compact templates, then the encoding of a
 * minutia set into compact form. The scrambling tests compute expected bytes from each byte's
 * position and a fixed key, undo the scrambling in place, and check that a refused template is
 * left alone. The encoding tests go full circle: entries become an ISO record, the reader turns it
 * into a set, the encoder makes compact bytes, and the same reader reads those back for comparison
 * with the starting coordinates.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "templates/template_fixtures.h"
#include "templates/templates.h"

namespace tavro::templates {
namespace {

using namespace tavro::templates::testing;

constexpr std::uint32_t kKey = 0x3A6F1C52;
// The bytes of kKey, most significant first, so that expected values can be written per byte; the
// two constants must change together.
constexpr std::uint8_t kK[4] = {0x3A, 0x6F, 0x1C, 0x52};

// Views the vector without copying, so scrambling through the span changes t itself. The vector
// must already hold kCompactBytes bytes, because the fixed extent is not checked against its size.
std::span<std::uint8_t, kCompactBytes> whole(Bytes& t) {
  return std::span<std::uint8_t, kCompactBytes>(t.data(), kCompactBytes);
}

TEST(ScrambleMinutiae, ZeroBlocks) {
  // 0 entries: nothing changes (the byte after the block is a guard).
  Bytes zero(1, 0);
  scrambleMinutiae(zero.data(), kKey, 0);
  EXPECT_EQ(zero, Bytes(1, 0));

  // 1 entry: bytes 0..3 get the position and k0..k3; bytes 4 and 5 only their position.
  Bytes one(7, 0);
  scrambleMinutiae(one.data(), kKey, 1);
  EXPECT_EQ(one, (Bytes{0x3A, 0x6E, 0x1E, 0x51, 4, 5, 0}));

  // 2 entries: every byte gets both; byte 11 is 11 ^ k3.
  Bytes two(12, 0);
  scrambleMinutiae(two.data(), kKey, 2);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(two[i], i ^ kK[i % 4]) << i;
  EXPECT_EQ(two[11], 11 ^ 0x52);

  // 255 entries: positions wrap at 256 (position 256 gets 0, 257 gets 1); the last two of the
  // 1530 bytes are outside the whole groups.
  Bytes most(1530, 0);
  scrambleMinutiae(most.data(), kKey, 255);
  EXPECT_EQ(most[256], 0 ^ kK[0]);
  EXPECT_EQ(most[257], 1 ^ kK[1]);
  EXPECT_EQ(most[1527], (1527 & 255) ^ kK[3]);
  EXPECT_EQ(most[1528], 1528 & 255);
  EXPECT_EQ(most[1529], 1529 & 255);
}

TEST(ScrambleMinutiae, ItsOwnInverseOnlyWithTheSameKey) {
  // Odd counts leave two bytes after the last group of four (6 * 3 = 18 = 4 * 4 + 2), which take
  // no key byte; even counts fill whole groups.
  for (std::int16_t n : {1, 2, 3, 80, 255}) {
    SCOPED_TRACE(n);
    Bytes block(6 * static_cast<std::size_t>(n));
    std::iota(block.begin(), block.end(), std::uint8_t{7});
    Bytes b = block;
    scrambleMinutiae(b.data(), kKey, n);
    EXPECT_NE(b, block);
    Bytes wrong = b;
    // Flips the lowest bit of k1 alone, so byte 1 of every group of four comes back wrong by that
    // bit, even with a single entry.
    unscrambleMinutiae(wrong.data(), kKey ^ 0x00010000, n);
    EXPECT_NE(wrong, block);
    unscrambleMinutiae(b.data(), kKey, n);
    EXPECT_EQ(b, block);
  }
}

TEST(ScrambleCompact, RoundTripLosesOnlyTheLastByte) {
  Bytes plain = compactTemplate(spreadCompactEntries(30));
  plain[255] = 0x99;
  Bytes t = plain;
  scrambleCompact(whole(t), kKey);
  // The check byte is the XOR of bytes 0 to 254 with their positions removed but the key still on
  // them, and is itself stored XORed with its own position, 255.
  std::uint8_t check = 0;
  for (std::size_t i = 0; i < 255; ++i) check ^= static_cast<std::uint8_t>(t[i] ^ i);
  EXPECT_EQ(t[255] ^ 255, check);

  ASSERT_EQ(unscrambleCompact(whole(t), kKey, 256, 256, 50), CompactCheck::accepted);
  EXPECT_TRUE(std::equal(t.begin(), t.begin() + 255, plain.begin()));
  // The 0x99 put there before scrambling is gone: unscrambling strips position and key from the
  // check byte like any other, leaving check ^ k3.
  EXPECT_EQ(t[255], check ^ kK[3]);
}

TEST(ScrambleCompact, RefusalsLeaveTheTemplateAsReceived) {
  struct Case {
    const char* name;
    Bytes plain;
    int changedByte;  // changed after scrambling, or -1
    std::uint8_t limit;
    CompactCheck expected;
  };
  // The bad entry comes fifth, after four others, so a test of the first entry alone would miss
  // it.
  auto withEntry = [](CompactEntry e) {
    auto v = spreadCompactEntries(4);
    v.push_back(e);
    return compactTemplate(v);
  };
  const Case cases[] = {
      {"one byte changed", compactTemplate(spreadCompactEntries(10)), 40, 50,
       CompactCheck::badCheckByte},
      {"check byte changed", compactTemplate(spreadCompactEntries(10)), 255, 50,
       CompactCheck::badCheckByte},
      {"51 minutiae", compactTemplate(spreadCompactEntries(51)), -1, 50,
       CompactCheck::tooManyMinutiae},
      {"x = 0", withEntry({0, 5, 30}), -1, 50, CompactCheck::xOutsideFrame},
      {"x = 255", withEntry({255, 5, 30}), -1, 50, CompactCheck::xOutsideFrame},
      {"y = 0", withEntry({5, 0, 30}), -1, 50, CompactCheck::yOutsideFrame},
      {"y = 255", withEntry({5, 255, 30}), -1, 50, CompactCheck::yOutsideFrame},
      {"86 entries cannot fit, whatever the limit",
       [] {
         // Only the count byte is raised to 86. The limit of 255 would allow that, so the refusal
         // has to come from the template's capacity.
         auto t = compactTemplate(spreadCompactEntries(80));
         t[0] = 86;
         return t;
       }(),
       -1, 255, CompactCheck::tooManyMinutiae},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes t = c.plain;
    scrambleCompact(whole(t), kKey);
    if (c.changedByte >= 0) t[static_cast<std::size_t>(c.changedByte)] ^= 0x10;
    // Copied after the damage, so the comparison is with the scrambled bytes as handed in, not
    // with the plain ones.
    const Bytes received = t;
    EXPECT_EQ(unscrambleCompact(whole(t), kKey, 256, 256, c.limit), c.expected);
    EXPECT_EQ(t, received);
  }
  // Zeros satisfy the check byte rule: the positions 0 to 254 XOR to 255, and so does 0 ^ 255.
  // They therefore need a result of their own.
  Bytes zeros(kCompactBytes, 0);
  EXPECT_EQ(unscrambleCompact(whole(zeros), kKey, 256, 256, 50), CompactCheck::allZero);
}

}  // namespace
}  // namespace tavro::templates

namespace tavro::templates {
namespace {

using namespace tavro::templates::testing;

MinutiaSet setOfEntries(std::uint16_t width, std::uint16_t height, const std::vector<Entry>& entries) {
  MinutiaSet set;
  EXPECT_TRUE(isAccepted(readTemplate(isoRecord(width, height, entries), set)));
  return set;
}

// No key is passed in, so the reader has to recognise plain and scrambled bytes by itself. A wrong
// outcome is recorded without stopping the test, and the set is still returned.
MinutiaSet readCompact(const CompactEncoding& c, ReaderOutcome expected) {
  MinutiaSet set;
  EXPECT_EQ(readTemplate(std::span<const std::uint8_t>(c.bytes), set), expected);
  return set;
}

TEST(EncodeCompact, KeepsShiftsOrScalesIntoTheFrame) {
  // Inside the frame: every position and direction kept; the plain and scrambled forms read alike.
  const MinutiaSet inside = setOfEntries(300, 300, {{1, 254, 0, 1}, {254, 1, 200, 2}, {100, 120, 37, 0}});
  const CompactEncoding plain = encodeCompact(inside);
  EXPECT_EQ(plain.fit, CompactFit::kept);
  EXPECT_EQ(plain.dropped, 0);
  const MinutiaSet a = readCompact(plain, ReaderOutcome::compactKeyA);
  const MinutiaSet b = readCompact(encodeCompactScrambled(inside, kKey), ReaderOutcome::compactKeyA);
  ASSERT_EQ(a.count, 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.x[i], inside.x[i]);
    EXPECT_EQ(a.y[i], inside.y[i]);
    EXPECT_EQ(a.angle[i], inside.angle[i]);
    EXPECT_EQ(b.x[i], a.x[i]);
    EXPECT_EQ(b.y[i], a.y[i]);
    EXPECT_EQ(b.angle[i], a.angle[i]);
  }

  // A spread that fits: moved to the frame's corner, distances kept.
  const MinutiaSet spread = setOfEntries(800, 800, {{300, 500, 0, 1}, {553, 600, 0, 1}});
  const CompactEncoding shifted = encodeCompact(spread);
  EXPECT_EQ(shifted.fit, CompactFit::shifted);
  const MinutiaSet s = readCompact(shifted, ReaderOutcome::compactKeyA);
  EXPECT_EQ(s.x[0], 1);
  EXPECT_EQ(s.y[0], 1);
  EXPECT_EQ(s.x[1] - s.x[0], 253);
  EXPECT_EQ(s.y[1] - s.y[0], 100);

  // Wider than the frame: scaled, the extremes on its edges.
  const MinutiaSet wide = setOfEntries(800, 800, {{10, 10, 0, 1}, {516, 263, 0, 1}});
  const CompactEncoding scaled = encodeCompact(wide);
  EXPECT_EQ(scaled.fit, CompactFit::scaled);
  const MinutiaSet w = readCompact(scaled, ReaderOutcome::compactKeyA);
  EXPECT_EQ(w.x[0], 1);
  EXPECT_EQ(w.y[0], 1);
  EXPECT_EQ(w.x[1], 254);
  EXPECT_EQ(w.y[1], 128);
}

TEST(EncodeCompact, HoldsTheFirstFiftyMinutiae) {
  std::vector<Entry> entries;
  for (int i = 0; i < 60; ++i)
    entries.push_back({static_cast<std::uint16_t>(1 + 4 * i), static_cast<std::uint16_t>(250 - 4 * i), 0, 1});
  const CompactEncoding c = encodeCompactScrambled(setOfEntries(300, 300, entries), kKey);
  EXPECT_EQ(c.dropped, 10);
  EXPECT_EQ(c.fit, CompactFit::kept);
  const MinutiaSet set = readCompact(c, ReaderOutcome::compactKeyA);
  ASSERT_EQ(set.count, 50);
  EXPECT_EQ(set.x[49], 1 + 4 * 49);
  // An empty set still encodes to something the reader accepts, with a count of 0 in the first
  // byte.
  EXPECT_EQ(encodeCompact(MinutiaSet{}).bytes[0], 0);
  EXPECT_EQ(readCompact(encodeCompact(MinutiaSet{}), ReaderOutcome::compactKeyA).count, 0);
}

}  // namespace
}  // namespace tavro::templates
