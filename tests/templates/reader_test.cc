#include <gtest/gtest.h>

#include <string>

#include "templates/template_fixtures.h"
#include "templates/templates.h"

namespace tavro::templates {
namespace {

using namespace tavro::templates::testing;

constexpr ScrambleKeys kKeys = kBuiltInScrambleKeys;

// A set whose every member holds a value no read produces (the damaged flag one that only a
// block failing every check sets), to see what a read left alone.
MinutiaSet sentinelSet() {
  MinutiaSet s;
  s.count = -77;
  s.width = -77;
  s.height = -77;
  s.x.fill(-77);
  s.y.fill(-77);
  s.angle.fill(-77);
  s.kind.fill(77);
  s.quality.fill(-77);
  s.damaged = true;
  return s;
}

bool sameSet(const MinutiaSet& a, const MinutiaSet& b) {
  return a.count == b.count && a.width == b.width && a.height == b.height && a.x == b.x &&
         a.y == b.y && a.angle == b.angle && a.kind == b.kind && a.quality == b.quality &&
         a.damaged == b.damaged;
}

ReaderOutcome read(const Bytes& t, MinutiaSet& set) { return readTemplate(std::span(t), set, kKeys); }

TEST(ReadTemplate, EveryOutcome) {
  const auto iso = isoRecord(300, 400, spreadEntries(12, 300, 400));
  const auto ansi = ansiRecord(300, 400, spreadEntries(12, 300, 400));
  const auto compact = compactTemplate(spreadCompactEntries(20));
  auto compactA = compact, compactC = compact;
  scrambleCompact(std::span<std::uint8_t, kCompactBytes>(compactA.data(), kCompactBytes), kKeys.a);
  scrambleCompact(std::span<std::uint8_t, kCompactBytes>(compactC.data(), kCompactBytes), kKeys.c);
  auto isoBadLayout = iso;
  isoBadLayout[kIsoYResolutionLow] = 196;
  auto neitherLayout = ansi;
  neitherLayout[kAnsiYResolutionLow] = 198;

  struct Case {
    const char* name;
    Bytes bytes;
    ReaderOutcome expected;
    int count;
  };
  const Case cases[] = {
      {"ISO plain", iso, ReaderOutcome::isoPlain, 12},
      {"ISO key A", scrambledBlock(iso, kIsoBlockOffset, kKeys.a), ReaderOutcome::isoKeyA, 12},
      {"ISO key B", scrambledBlock(iso, kIsoBlockOffset, kKeys.b), ReaderOutcome::isoKeyB, 12},
      {"ANSI plain", ansi, ReaderOutcome::ansiPlain, 12},
      {"ANSI key A", scrambledBlock(ansi, kAnsiBlockOffset, kKeys.a), ReaderOutcome::ansiKeyA, 12},
      {"ANSI key B", scrambledBlock(ansi, kAnsiBlockOffset, kKeys.b), ReaderOutcome::ansiKeyB, 12},
      {"compact plain", compact, ReaderOutcome::compactKeyA, 20},
      {"compact key A", compactA, ReaderOutcome::compactKeyA, 20},
      {"compact key C", compactC, ReaderOutcome::compactKeyC, 20},
      {"ISO, 197 then 196: no ANSI try", isoBadLayout, ReaderOutcome::unknownLayout, -77},
      {"FMR, neither layout", neitherLayout, ReaderOutcome::unknownLayout, -77},
      {"256 zero bytes", Bytes(kCompactBytes, 0), ReaderOutcome::notATemplate, -77},
      {"FMX record", [&] { auto b = iso; b[2] = 'X'; b.resize(kCompactBytes, 0); return b; }(),
       ReaderOutcome::notATemplate, -77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MinutiaSet set = sentinelSet();
    EXPECT_EQ(read(c.bytes, set), c.expected);
    EXPECT_EQ(set.count, c.count);
    // Every block here passes the check of the try that took it.
    EXPECT_EQ(set.damaged, !isAccepted(c.expected));
    if (!isAccepted(c.expected)) {
      EXPECT_TRUE(sameSet(set, sentinelSet()));
    }
  }
}

TEST(ReadTemplate, DecodesStandardEntries) {
  // Angle bytes: ISO a gives -trunc(360a/256); ANSI a gives -2a (bytes above 179 reduced by a
  // full turn of 180 units).
  const std::vector<Entry> entries = {
      {0, 0, 0, 0}, {300, 400, 255, 1}, {17, 5, 1, 2}, {299, 3, 128, 3}, {5, 6, 181, 1}};
  MinutiaSet set;
  const auto iso = isoRecord(300, 400, entries);
  ASSERT_EQ(read(iso, set), ReaderOutcome::isoPlain);
  EXPECT_EQ(set.width, 300);
  EXPECT_EQ(set.height, 400);
  const std::int16_t isoAngles[] = {0, -358, -1, -180, -254};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(set.x[i], entries[i].x);
    EXPECT_EQ(set.y[i], entries[i].y);
    EXPECT_EQ(set.kind[i], entries[i].type);
    EXPECT_EQ(set.angle[i], isoAngles[i]);
  }
  ASSERT_EQ(read(ansiRecord(300, 400, entries), set), ReaderOutcome::ansiPlain);
  const std::int16_t ansiAngles[] = {0, -150, -2, -256, -2};
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(set.angle[i], ansiAngles[i]) << i;
}

TEST(ReadTemplate, RecognitionOrderFollowsByte19) {
  // An ANSI record whose height has the low byte 197 is read as ISO, its byte 21 (the ANSI
  // horizontal resolution) being 197 as well; the ISO count byte 27 is the ANSI view byte.
  for (std::uint16_t height : {std::uint16_t{197}, std::uint16_t{453}}) {
    SCOPED_TRACE(height);
    auto ansi = ansiRecord(300, height, spreadEntries(3, 300, 197));
    MinutiaSet set;
    EXPECT_EQ(read(ansi, set), ReaderOutcome::isoPlain);
    EXPECT_EQ(set.count, 0);
    EXPECT_EQ(set.width, 0);  // ISO bytes 14..15 are the ANSI capture equipment
    ansi[kAnsiXResolutionLow] = 196;
    EXPECT_EQ(read(ansi, set), ReaderOutcome::unknownLayout);
  }
  // Only the low bytes of the resolutions are compared.
  MinutiaSet set;
  EXPECT_EQ(read(isoRecord(300, 400, spreadEntries(3, 300, 400), 0x01C5, 0x02C5), set),
            ReaderOutcome::isoPlain);
}

TEST(ReadTemplate, BoundsCheckOfTheEntries) {
  struct Case {
    const char* name;
    std::uint16_t width, height, x, y;
    bool passes;
  };
  const Case cases[] = {
      {"x = width", 300, 400, 300, 10, true},
      {"x = width + 1", 300, 400, 301, 10, false},
      {"y = height", 300, 400, 10, 400, true},
      {"y = height + 1", 300, 400, 10, 401, false},
      {"x = y = 0", 300, 400, 0, 0, true},
      {"reserved bit 15 set", 300, 400, 10, 0x8000 | 10, false},
      {"bit 14 set, small height", 300, 400, 10, 0x4000 | 10, false},
      {"bit 14 set, height 16384", 300, 16384, 10, 0x4000, true},
      {"width above 32767 is negative", 0x8000, 400, 10, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = spreadEntries(4, 100, 100);
    entries.push_back({c.x, c.y, 7, 1});
    MinutiaSet set;
    const ReaderOutcome o = read(isoRecord(c.width, c.height, entries), set);
    if (c.passes) {
      EXPECT_EQ(o, ReaderOutcome::isoPlain);
      EXPECT_EQ(set.x[4], static_cast<std::int16_t>(c.x));
      EXPECT_EQ(set.y[4], static_cast<std::int16_t>(c.y));
    } else {
      EXPECT_NE(o, ReaderOutcome::isoPlain);
    }
  }
}

TEST(ReadTemplate, ZeroMinutiae) {
  MinutiaSet set = sentinelSet();
  EXPECT_EQ(read(isoRecord(300, 400, {}), set), ReaderOutcome::isoPlain);
  EXPECT_EQ(set.count, 0);
  EXPECT_EQ(set.width, 300);
  EXPECT_EQ(set.height, 400);
}

TEST(ReadTemplate, KeyARestoresThePlainEntries) {
  const auto plain = isoRecord(320, 360, spreadEntries(15, 320, 360));
  MinutiaSet expected, set;
  ASSERT_EQ(read(plain, expected), ReaderOutcome::isoPlain);
  ASSERT_EQ(read(scrambledBlock(plain, kIsoBlockOffset, kKeys.a), set), ReaderOutcome::isoKeyA);
  EXPECT_TRUE(sameSet(set, expected));
}

TEST(ReadTemplate, BlockFailingEveryCheckKeepsOnlyTheKeyBEntriesRead) {
  // A key-B block whose entry `failing` lies outside the frame: the plain and key-A tries fail
  // too, and the set holds only the entries before it, the rest zero whatever the failed tries
  // (or an earlier read) left there.
  struct Case {
    const char* name;
    bool ansi;
    std::size_t entries, failing;
    int count;
  };
  const Case cases[] = {
      {"ISO, entry 3 of 6", false, 6, 3, 3},   {"ANSI, entry 3 of 6", true, 6, 3, 3},
      {"ISO, entry 0: empty", false, 6, 0, 0}, {"ANSI, entry 0: empty", true, 6, 0, 0},
      {"ISO, last entry", false, 40, 39, 39},  {"ISO, entry 100 of 120: the first 90", false, 120, 100, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = spreadEntries(c.entries, 100, 100);
    entries[c.failing].y = 101;
    const Bytes plain = c.ansi ? ansiRecord(100, 100, entries) : isoRecord(100, 100, entries);
    const std::size_t offset = c.ansi ? kAnsiBlockOffset : kIsoBlockOffset;
    MinutiaSet set = sentinelSet();
    ASSERT_EQ(read(scrambledBlock(plain, offset, kKeys.b), set),
              c.ansi ? ReaderOutcome::ansiKeyB : ReaderOutcome::isoKeyB);
    EXPECT_TRUE(set.damaged);
    EXPECT_EQ(set.count, c.count);
    EXPECT_EQ(set.width, 100);
    const auto n = static_cast<std::size_t>(c.count);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(set.x[i], entries[i].x) << i;
      EXPECT_EQ(set.y[i], entries[i].y) << i;
    }
    for (std::size_t i = n; i < kMinutiaSetCapacity; ++i) {
      ASSERT_EQ(set.x[i], 0) << i;
      ASSERT_EQ(set.y[i], 0) << i;
      ASSERT_EQ(set.angle[i], 0) << i;
      ASSERT_EQ(set.kind[i], 0) << i;
      ASSERT_EQ(set.quality[i], 0) << i;
    }
    // The same set read again from a sound record loses the flag.
    ASSERT_EQ(read(isoRecord(100, 100, spreadEntries(5, 100, 100)), set), ReaderOutcome::isoPlain);
    EXPECT_FALSE(set.damaged);
  }
}

TEST(ReadTemplate, QualitiesOfEachForm) {
  // Each entry's quality byte, from whichever block the reader took; none in a compact template.
  std::vector<Entry> entries = spreadEntries(6, 100, 100);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].quality = static_cast<std::uint8_t>(i == 5 ? 255 : 17 * i);
  for (const bool ansi : {false, true}) {
    const Bytes plain = ansi ? ansiRecord(100, 100, entries) : isoRecord(100, 100, entries);
    const std::size_t offset = ansi ? kAnsiBlockOffset : kIsoBlockOffset;
    for (const Bytes& t : {plain, scrambledBlock(plain, offset, kKeys.a), scrambledBlock(plain, offset, kKeys.b)}) {
      MinutiaSet set = sentinelSet();
      ASSERT_TRUE(isAccepted(read(t, set)));
      ASSERT_EQ(set.count, 6);
      for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(set.quality[i], entries[i].quality) << ansi << i;
    }
  }
  MinutiaSet set = sentinelSet();
  ASSERT_EQ(read(compactTemplate({{10, 20, 30}, {40, 50, 60}}), set), ReaderOutcome::compactKeyA);
  EXPECT_EQ(set.quality[0], kNoQuality);
  EXPECT_EQ(set.quality[1], kNoQuality);
}

TEST(ReadTemplate, MoreMinutiaeThanTheSetHolds) {
  // All entries are checked; the first 90 are kept.
  const auto entries = spreadEntries(120, 300, 400);
  MinutiaSet set;
  ASSERT_EQ(read(isoRecord(300, 400, entries), set), ReaderOutcome::isoPlain);
  EXPECT_EQ(set.count, 90);
  EXPECT_EQ(set.x[89], entries[89].x);
  auto bad = entries;
  bad[119].x = 301;  // only the entry past the set fails: the plain block is not taken
  EXPECT_NE(read(isoRecord(300, 400, bad), set), ReaderOutcome::isoPlain);
}

TEST(ReadTemplate, CompactLayouts) {
  MinutiaSet set;
  const auto empty = compactTemplate({});
  EXPECT_EQ(std::string(empty.begin() + 1, empty.begin() + 8), "Vormesk");
  EXPECT_EQ(read(empty, set), ReaderOutcome::compactKeyA);
  EXPECT_EQ(set.count, 0);
  EXPECT_EQ(set.width, 256);
  EXPECT_EQ(set.height, 256);

  const auto full = compactTemplate(spreadCompactEntries(50));
  EXPECT_EQ(std::string(full.begin() + 151, full.begin() + 158), "Vormesk");
  ASSERT_EQ(read(full, set), ReaderOutcome::compactKeyA);
  EXPECT_EQ(set.count, 50);
  EXPECT_EQ(set.x[49], full[148]);
  EXPECT_EQ(set.y[49], full[149]);
  EXPECT_EQ(set.kind[49], 0);

  auto tooMany = compactTemplate(spreadCompactEntries(51));
  EXPECT_EQ(read(tooMany, set), ReaderOutcome::notATemplate);
  auto broken = full;
  broken[154] = 0;  // a 0 byte inside the signature ends the text
  EXPECT_EQ(read(broken, set), ReaderOutcome::notATemplate);
}

TEST(ReadTemplate, SixteenDirectionCodes) {
  MinutiaSet set;
  ASSERT_EQ(read(compactTemplate({{10, 10, 1}, {20, 20, 4}, {30, 30, 0}, {40, 40, 15}}), set),
            ReaderOutcome::compactKeyA);
  EXPECT_EQ(set.angle[0], -337);  // 1 -> 240 units
  EXPECT_EQ(set.angle[1], -270);  // 4 -> 192
  EXPECT_EQ(set.angle[2], 0);
  EXPECT_EQ(set.angle[3], -22);   // 15 -> 16 units
  ASSERT_EQ(read(compactTemplate({{10, 10, 1}, {20, 20, 16}}), set), ReaderOutcome::compactKeyA);
  EXPECT_EQ(set.angle[0], -1);
  EXPECT_EQ(set.angle[1], -22);
}

TEST(ReadTemplate, CompactDescramblingRefusals) {
  // A descrambled minutia at x or y 0 or 255 is refused, and the bytes as received are then no
  // template; the same bytes unscrambled are read as they stand.
  struct Case {
    const char* name;
    CompactEntry entry;
  };
  const Case cases[] = {{"x = 0", {0, 9, 30}},
                        {"x = 255", {255, 9, 30}},
                        {"y = 0", {9, 0, 30}},
                        {"y = 255", {9, 255, 30}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = spreadCompactEntries(5);
    entries.push_back(c.entry);
    const auto plain = compactTemplate(entries);
    MinutiaSet set;
    EXPECT_EQ(read(plain, set), ReaderOutcome::compactKeyA);
    auto scrambled = plain;
    scrambleCompact(std::span<std::uint8_t, kCompactBytes>(scrambled.data(), kCompactBytes),
                    kKeys.a);
    EXPECT_EQ(read(scrambled, set), ReaderOutcome::notATemplate);
  }
}

TEST(ReadTemplate, SizedFormRefusesTemplatesCutShort) {
  // Each prefix is copied into a buffer of exactly its size, so that a read past it is caught
  // by AddressSanitizer.
  struct Case {
    const char* name;
    Bytes full;
    std::size_t needed;  // bytes the reader must have
  };
  const Case cases[] = {
      {"ISO", isoRecord(300, 400, spreadEntries(7, 300, 400)), kIsoBlockOffset + 6 * 7},
      {"ISO key B", scrambledBlock(isoRecord(90, 90, spreadEntries(7, 300, 400)), kIsoBlockOffset,
                                   kKeys.b), kIsoBlockOffset + 6 * 7},
      {"ANSI", ansiRecord(300, 400, spreadEntries(7, 300, 400)), kAnsiBlockOffset + 6 * 7},
      {"compact", compactTemplate(spreadCompactEntries(9)), kCompactBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t size = 0; size < c.needed; ++size) {
      const Bytes cut(c.full.begin(), c.full.begin() + static_cast<std::ptrdiff_t>(size));
      MinutiaSet set = sentinelSet();
      ASSERT_EQ(read(cut, set), ReaderOutcome::truncated) << size;
      ASSERT_TRUE(sameSet(set, sentinelSet())) << size;
    }
    const Bytes exact(c.full.begin(), c.full.begin() + static_cast<std::ptrdiff_t>(c.needed));
    MinutiaSet set;
    EXPECT_TRUE(isAccepted(read(exact, set)));
  }
  // Refusals that need fewer bytes than a whole template come before the size check.
  auto bad = isoRecord(300, 400, spreadEntries(7, 300, 400));
  bad[kIsoYResolutionLow] = 0;
  MinutiaSet set;
  EXPECT_EQ(read(Bytes(bad.begin(), bad.begin() + 22), set), ReaderOutcome::unknownLayout);
}

TEST(ReadTemplate, CustomKeySet) {
  const ScrambleKeys other{0x01020304, 0x11223344, 0x21324354};
  const auto plain = isoRecord(300, 400, spreadEntries(10, 300, 400));
  const auto scrambled = scrambledBlock(plain, kIsoBlockOffset, other.a);
  MinutiaSet withOther, withPlain;
  EXPECT_EQ(readTemplate(std::span(scrambled), withOther, other), ReaderOutcome::isoKeyA);
  ASSERT_EQ(read(plain, withPlain), ReaderOutcome::isoPlain);
  EXPECT_TRUE(sameSet(withOther, withPlain));
  EXPECT_NE(read(scrambled, withOther), ReaderOutcome::isoKeyA);
}

}  // namespace
}  // namespace tavro::templates
