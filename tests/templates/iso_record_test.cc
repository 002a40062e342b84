/*
 * Checks the writing side of the ISO record from two directions. Field-level tests unpack bytes
 * into IsoRecordFields and pack them again, comparing whole records byte for byte. Set-level tests
 * go through readTemplate first, then encode the resulting MinutiaSet and read it back, so they
 * depend on the reader as well as the encoders. Expected bytes come from the fixture builder
 * isoRecord, which must therefore agree with both paths.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "templates/template_fixtures.h"
#include "templates/templates.h"

namespace tavro::templates {
namespace {

using namespace tavro::templates::testing;

TEST(IsoRecordFields, UnpackThenPackGivesTheSameBytes) {
  for (std::size_t n : {std::size_t{0}, std::size_t{4}, std::size_t{80}}) {
    SCOPED_TRACE(n);
    auto entries = spreadEntries(n, 404, 390);
    // Bit 14 lies above the 14-bit coordinate, so these y values far exceed the height of 390;
    // unpacking must neither mask the bit nor refuse the entry.
    for (std::size_t i = 0; i < n; ++i) entries[i].y |= (i % 3 == 0) ? 0x4000 : 0;  // bits kept
    const Bytes record = isoRecord(404, 390, entries);
    IsoRecordFields f;
    ASSERT_TRUE(unpackIsoRecord(record, f));
    EXPECT_EQ(f.minutiaCount, n);
    EXPECT_EQ(f.width, 404);
    // The four spare 0xEE bytes reveal a write past the record's end.
    Bytes packed(record.size() + 4, 0xEE);
    ASSERT_EQ(packIsoRecord(f, packed), record.size());
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(record.size())),
              record);
    EXPECT_EQ(packed[record.size()], 0xEE);
  }
  // Size is 30 + 6n: 30 + 24 = 54 and 30 + 480 = 510. The length field holds the same total, 54 =
  // 0x36, with the high byte first.
  EXPECT_EQ(isoRecordBytes(4), 54u);
  EXPECT_EQ(isoRecordBytes(80), 510u);
  const Bytes four = isoRecord(404, 390, spreadEntries(4, 404, 390));
  EXPECT_EQ(Bytes(four.begin() + 8, four.begin() + 12), (Bytes{0, 0, 0, 0x36}));
}

TEST(IsoRecordFields, KindToTypeBits) {
  IsoRecordFields f;
  f.minutiaCount = 4;
  const std::uint8_t kinds[] = {0, 1, 2, 3};
  const std::uint8_t typeBits[] = {0x00, 0x40, 0x80, 0x00};
  // An x of 0x3FFF sets all 14 coordinate bits, so the type bits must share the first byte with
  // 0x3F without disturbing it. Kind 3 has no type bits of its own and is written as 0.
  for (std::size_t i = 0; i < 4; ++i) f.minutiae[i] = {0x3FFF, 7, 1, 100, kinds[i]};
  Bytes r(isoRecordBytes(4));
  ASSERT_EQ(packIsoRecord(f, r), r.size());
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::uint8_t* e = &r[kIsoBlockOffset + 6 * i];
    EXPECT_EQ(e[0], typeBits[i] | 0x3F);
    EXPECT_EQ(e[1], 0xFF);
  }
}

TEST(IsoRecordFields, RefusesRecordsItCannotGiveBack) {
  IsoRecordFields f;
  // One entry more than the 80 that the round trip above accepts.
  Bytes tooMany = isoRecord(300, 300, spreadEntries(81, 300, 300));
  EXPECT_FALSE(unpackIsoRecord(tooMany, f));
  Bytes extended = isoRecord(300, 300, spreadEntries(5, 300, 300));
  // The record ends with the length of its extended data, so a non-zero last byte announces data
  // that the fields have no place for.
  extended[extended.size() - 1] = 3;
  EXPECT_FALSE(unpackIsoRecord(extended, f));
  const Bytes record = isoRecord(300, 300, spreadEntries(5, 300, 300));
  EXPECT_FALSE(unpackIsoRecord(std::span(record).first(record.size() - 1), f));

  // Refills f after the refusals. A buffer one byte short must give 0 and stay untouched, with no
  // partial record.
  ASSERT_TRUE(unpackIsoRecord(record, f));
  Bytes small(record.size() - 1, 0xEE);
  EXPECT_EQ(packIsoRecord(f, small), 0u);
  EXPECT_EQ(small, Bytes(record.size() - 1, 0xEE));
}

}  // namespace
}  // namespace tavro::templates

namespace tavro::templates {
namespace {

using namespace tavro::templates::testing;

// A set read from a record of the given entries.
MinutiaSet setOf(const Bytes& record) {
  // An accepted read may still be marked damaged, so entries passed here should lie within the
  // frame.
  MinutiaSet set;
  EXPECT_TRUE(isAccepted(readTemplate(record, set)));
  return set;
}

TEST(EncodeAngle, EveryAngleReadBackUnchanged) {
  // Every ISO angle byte, and every ANSI one (2-degree units), read and written again.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const MinutiaSet iso = setOf(isoRecord(300, 300, {{10, 10, static_cast<std::uint8_t>(b), 1}}));
    const MinutiaSet again = setOf(isoRecord(300, 300, {{10, 10, encodeAngle(iso.angle[0]), 1}}));
    EXPECT_EQ(again.angle[0], iso.angle[0]);
    if (b < 180) {
      const MinutiaSet ansi = setOf(ansiRecord(300, 300, {{10, 10, static_cast<std::uint8_t>(b), 1}}));
      const MinutiaSet near = setOf(isoRecord(300, 300, {{10, 10, encodeAngle(ansi.angle[0]), 1}}));
      // ISO steps are about 1.4 degrees, so some even ANSI angles have no exact match: byte 3
      // reads as -6, while ISO bytes 4 and 5 read as -5 and -7.
      EXPECT_LE(std::abs(near.angle[0] - ansi.angle[0]), 1);
    }
  }
}

TEST(EncodeIso, WritesTheSetAsAPlainOrScrambledRecord) {
  // The width of 5000 lets x = 4000 pass the reader's bounds check and use the high coordinate
  // byte; y = 390 sits exactly on the height limit.
  const std::vector<Entry> entries = {{404, 0, 0, 1, 7}, {0, 390, 255, 2, 9}, {4000, 300, 64, 0, 1},
                                      {17, 23, 128, 3, 0}};
  const MinutiaSet set = setOf(isoRecord(5000, 390, entries));
  for (const bool scrambled : {false, true}) {
    SCOPED_TRACE(scrambled);
    const Bytes out = scrambled ? encodeIsoScrambled(set, kBuiltInScrambleKeys.a) : encodeIso(set);
    ASSERT_EQ(out.size(), isoRecordBytes(entries.size()));
    MinutiaSet back;
    ASSERT_EQ(readTemplate(out, back), scrambled ? ReaderOutcome::isoKeyA : ReaderOutcome::isoPlain);
    EXPECT_EQ(back.count, set.count);
    EXPECT_EQ(back.width, 5000);
    EXPECT_EQ(back.height, 390);
    for (int i = 0; i < set.count; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(back.x[i], set.x[i]);
      EXPECT_EQ(back.y[i], set.y[i]);
      EXPECT_EQ(back.angle[i], set.angle[i]);
      // Type 3 survives reading but not encoding, so the last entry comes back as kind 0.
      EXPECT_EQ(back.kind[i], set.kind[i] == kKindBifurcation || set.kind[i] == kKindRidgeEnding ? set.kind[i] : 0);
    }
  }
  // The header and qualities are those of the record builder's records, whatever was read.
  std::vector<Entry> written = entries;
  // The encoder writes quality 100 in place of the 7, 9, 1 and 0 that were read, so the expected
  // entries are adjusted before the byte comparison.
  for (Entry& e : written) {
    e.quality = 100;
    if (e.type == 3) e.type = 0;
  }
  EXPECT_EQ(encodeIso(set), isoRecord(5000, 390, written));
  EXPECT_EQ(encodeIso(MinutiaSet{}), isoRecord(0, 0, {}));
}

}  // namespace
}  // namespace tavro::templates
