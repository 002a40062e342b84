// The match entry points: levels, the score mapping, formats and the orientation tries.
#include "tavroapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "match/matcher.h"
#include "support/data.h"
#include "support/records.h"
#include "templates/template_fixtures.h"

namespace tavro::match {
namespace {

namespace fs = std::filesystem;
using templates::testing::Bytes;
using templates::testing::CompactEntry;
using templates::testing::Entry;

// A real record of one of the shared prints ("fvc2002-db1b-101_1.iso").
Bytes sharedRecord(std::string_view name) {
  return tavro::testdata::sharedRecord(name.substr(0, name.rfind('.')));
}

std::uint32_t exScore(Bytes& first, const Bytes& second, int level = 4) {
  std::uint32_t score = 777;
  (void)FP_CodeMatchEx(0, first.data(), second.data(), level, &score);
  return score;
}

TEST(SecurityThreshold, LevelsAndTheLow16Bits) {
  const std::int32_t thresholds[] = {2500, 2000, 1500, 1000, 500, 400, 300, 230};
  for (int level = 1; level <= 8; ++level) EXPECT_EQ(securityThreshold(level), thresholds[level - 1]);
  EXPECT_EQ(securityThreshold(0), kBadSecurityLevel);
  EXPECT_EQ(securityThreshold(9), kBadSecurityLevel);
  EXPECT_EQ(securityThreshold(-1), kBadSecurityLevel);
  EXPECT_EQ(securityThreshold(65537), 2500);
  EXPECT_EQ(securityThreshold(0x10008), 230);
}

TEST(MapMatchScore, Bands) {
  struct Case {
    double raw;
    std::uint32_t score;
  };
  const Case cases[] = {{300, 500},
                        {299.9, 499},
                        {600, 1000},
                        {900, 1500},
                        {1200, 2000},
                        {2499, 2499},
                        {2499.9, 2499},
                        {2500, 2500},
                        {99999.9, 99999},
                        {100000, 100000},
                        {1e12, 100000},
                        {150, 250},
                        {0, 0},
                        {-5, 0},
                        {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const Case& c : cases) EXPECT_EQ(matchScore(c.raw), c.score) << c.raw;
  EXPECT_DOUBLE_EQ(mapMatchScore(299.9), 499.83333333333331);

  // The conversion truncates whatever rounding mode the caller has set.
  const Case truncated[] = {{299.9, 499}, {99999.9, 99999}, {2999.5, 2999}, {1e12, 100000}};
  const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  const int saved = std::fegetround();
  for (int mode : modes) {
    std::fesetround(mode);
    for (const Case& c : truncated) EXPECT_EQ(matchScore(c.raw), c.score) << c.raw << " " << mode;
  }
  std::fesetround(saved);
}

TEST(MatchExports, LevelRefusedWithScoreZero) {
  Bytes a = sharedRecord("fvc2002-db1b-101_1.iso");
  if (a.empty()) TAVRO_DATA_MISSING(tavro::testdata::sharedRecordsMissing());
  for (int level : {0, 9, -24}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(FP_CodeMatch(0, a.data(), a.data(), level), TAVRO_BAD_SECURITY_LEVEL);
    std::uint32_t score = 777;
    EXPECT_EQ(FP_CodeMatchEx(0, a.data(), a.data(), level, &score), TAVRO_BAD_SECURITY_LEVEL);
    EXPECT_EQ(score, 0u);
    score = 777;
    EXPECT_EQ(FP_ISOminutiaMatchEx(0, a.data(), a.data(), level, &score), TAVRO_BAD_SECURITY_LEVEL);
    EXPECT_EQ(score, 0u);
  }
  EXPECT_EQ(FP_CodeMatch(0, a.data(), a.data(), 65537), TAVRO_OK);
}

TEST(MatchExports, ThreeExportsAgree) {
  const char* names[] = {"fvc2002-db1b-101_1.iso", "fvc2002-db1b-101_3.iso",
                         "fvc2002-db1b-102_1.iso"};
  for (const char* na : names)
    for (const char* nb : names) {
      SCOPED_TRACE(std::string(na) + " " + nb);
      Bytes a = sharedRecord(na);
      const Bytes b = sharedRecord(nb);
      if (a.empty() || b.empty()) TAVRO_DATA_MISSING(tavro::testdata::sharedRecordsMissing());
      const Bytes before = a;
      for (int level = 1; level <= 8; ++level) {
        std::uint32_t s1 = 0, s2 = 1;
        const int r1 = FP_CodeMatchEx(0, a.data(), b.data(), level, &s1);
        const int r2 = FP_ISOminutiaMatchEx(0, a.data(), b.data(), level, &s2);
        EXPECT_EQ(r1, r2);
        EXPECT_EQ(s1, s2);
        if (FP_CodeMatch(0, a.data(), b.data(), level) == TAVRO_OK) {
          EXPECT_EQ(r1, TAVRO_OK);
        }
      }
      EXPECT_EQ(a, before);
    }
}

TEST(MatchExports, RefusedTemplates) {
  Bytes good = sharedRecord("fvc2002-db1b-101_1.iso");
  if (good.empty()) TAVRO_DATA_MISSING(tavro::testdata::sharedRecordsMissing());
  Bytes zeros(256, 0);
  Bytes badLayout = good;
  badLayout[21] = 0;
  for (Bytes* bad : {&zeros, &badLayout}) {
    EXPECT_EQ(FP_CodeMatch(0, bad->data(), good.data(), 4), TAVRO_MATCHER_ERROR);
    EXPECT_EQ(FP_CodeMatch(0, good.data(), bad->data(), 4), TAVRO_MATCHER_ERROR);
    const Bytes before = *bad;
    std::uint32_t score = 777;
    EXPECT_EQ(FP_CodeMatchEx(0, bad->data(), good.data(), 4, &score), TAVRO_NO_MATCH);
    EXPECT_EQ(score, 0u);
    EXPECT_EQ(*bad, before);
  }
  // The sized form refuses a template cut short without reading past it.
  const Bytes cut(good.begin(), good.end() - 3);
  EXPECT_EQ(matchTemplates(std::span(cut), std::span(good), 4).code, Status::matcherError);
  EXPECT_EQ(matchTemplates(std::span(cut), std::span(good), 4).first, ReaderOutcome::truncated);
}

// A shared record's minutiae squeezed into a 256 x 256 frame, with angle bytes whose degrees are
// even, so that ISO, ANSI and compact templates can carry exactly the same minutiae.
struct SameMinutiae {
  Bytes iso, ansi, compact;
};

SameMinutiae inAllFormats(const Bytes& record, int spread = 656) {
  MinutiaSet set;
  EXPECT_EQ(templates::readTemplate(std::span(record), set), ReaderOutcome::isoPlain);
  std::vector<Entry> entries;
  std::vector<CompactEntry> compact;
  std::vector<Entry> ansiEntries;
  for (int k = 0; k < set.count && k < 50; ++k) {
    const auto x = static_cast<std::uint16_t>(std::min(254, 1 + set.x[k] * 253 / spread));
    const auto y = static_cast<std::uint16_t>(std::min(254, 1 + set.y[k] * 253 / spread));
    auto a = static_cast<std::uint8_t>(record[28 + 6 * k + 4] | 16);  // keep bytes >= 16
    while ((360 * a / 256) % 2 != 0) ++a;
    entries.push_back({x, y, a, 1});
    ansiEntries.push_back({x, y, static_cast<std::uint8_t>(360 * a / 256 / 2), 1});
    compact.push_back({static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), a});
  }
  return {templates::testing::isoRecord(256, 256, entries),
          templates::testing::ansiRecord(256, 256, ansiEntries),
          templates::testing::compactTemplate(compact)};
}

TEST(MatchExports, SameMinutiaeInEveryFormatScoreAlike) {
  const Bytes r1 = sharedRecord("fvc2004-db1b-102_1.iso");
  const Bytes r2 = sharedRecord("fvc2004-db1b-102_3.iso");
  if (r1.empty() || r2.empty()) TAVRO_DATA_MISSING(tavro::testdata::sharedRecordsMissing());
  const SameMinutiae a = inAllFormats(r1), b = inAllFormats(r2);
  const std::uint32_t expected = matchTemplates(std::span(a.iso), std::span(b.iso), 4).score;
  EXPECT_GT(expected, 0u);
  for (const Bytes* x : {&a.iso, &a.ansi, &a.compact})
    for (const Bytes* y : {&b.iso, &b.ansi, &b.compact}) {
      EXPECT_EQ(matchTemplates(std::span(*x), std::span(*y), 4).score, expected);
      Bytes first = *x;
      EXPECT_EQ(exScore(first, *y), matchTemplatesAllOrientations(std::span(*x), std::span(*y), 4).score);
      EXPECT_EQ(first, *x);
    }
}

TEST(MatchExports, CompactKeyCAgainstKeyAUsesTolerance200) {
  // The same minutiae, the second template's shifted 220 pixels to the right: found under the
  // usual tolerance of 256, out of reach under 200.
  std::vector<CompactEntry> left, right;
  for (int k = 0; k < 14; ++k) {
    const auto x = static_cast<std::uint8_t>(1 + (k * 11) % 30);
    const auto y = static_cast<std::uint8_t>(5 + k * 17);
    const auto angle = static_cast<std::uint8_t>(20 + k * 37);
    left.push_back({x, y, angle});
    right.push_back({static_cast<std::uint8_t>(x + 220), y, angle});
  }
  const auto keys = templates::kBuiltInScrambleKeys;
  auto scrambled = [](std::vector<CompactEntry> entries, std::uint32_t key) {
    Bytes t = templates::testing::compactTemplate(entries);
    templates::scrambleCompact(std::span<std::uint8_t, 256>(t.data(), 256), key);
    return t;
  };
  const Bytes leftC = scrambled(left, keys.c), leftA = scrambled(left, keys.a);
  const Bytes rightA = scrambled(right, keys.a), rightC = scrambled(right, keys.c);
  const TemplateMatch cAgainstA = matchTemplates(std::span(leftC), std::span(rightA), 4);
  EXPECT_EQ(cAgainstA.first, ReaderOutcome::compactKeyC);
  EXPECT_EQ(cAgainstA.second, ReaderOutcome::compactKeyA);
  EXPECT_EQ(cAgainstA.code, Status::matcherError);
  for (const Bytes* first : {&leftA, &leftC})
    for (const Bytes* second : {&rightA, &rightC}) {
      if (first == &leftC && second == &rightA) continue;
      EXPECT_EQ(matchTemplates(std::span(*first), std::span(*second), 4).code, Status::ok);
    }
}

TEST(Rotations, TransformsComeBack) {
  auto entries = templates::testing::spreadEntries(9, 300, 200);
  entries[0].type = 0;
  entries[1].type = 2;
  const Bytes record = templates::testing::isoRecord(301, 201, entries);
  Bytes r = record;
  templates::rotateHalfTurn(r.data(), r.size());
  EXPECT_NE(r, record);
  templates::rotateHalfTurn(r.data(), r.size());
  EXPECT_EQ(r, record);
  for (int k = 0; k < 4; ++k) templates::rotateQuarterTurn(r.data(), r.size());
  EXPECT_EQ(r, record);

  // One quarter turn: width and height swap, (x, y) -> (H - 1 - y, x), angle minus 64 units.
  templates::rotateQuarterTurn(r.data(), r.size());
  EXPECT_EQ(r[14] * 256 + r[15], 201);
  EXPECT_EQ(r[16] * 256 + r[17], 301);
  const std::uint8_t* e = &r[28 + 6 * 2];
  EXPECT_EQ(((e[0] & 63) << 8) | e[1], 200 - entries[2].y);
  EXPECT_EQ((e[2] << 8) | e[3], entries[2].x);
  EXPECT_EQ(e[4], static_cast<std::uint8_t>(entries[2].angle - 64));
  EXPECT_EQ(e[0] >> 6, entries[2].type);

  Bytes typeThree = templates::testing::isoRecord(301, 201, {{5, 6, 7, 3}});
  templates::rotateHalfTurn(typeThree.data(), typeThree.size());
  templates::rotateHalfTurn(typeThree.data(), typeThree.size());
  EXPECT_EQ(typeThree[28] >> 6, 0);
  EXPECT_EQ(((typeThree[28] & 63) << 8) | typeThree[29], 5);
}

TEST(Rotations, TurnedTemplatesAreFound) {
  const Bytes original = sharedRecord("fvc2002-db1b-101_1.iso");
  if (original.empty()) TAVRO_DATA_MISSING(tavro::testdata::sharedRecordsMissing());
  Bytes self = original;
  const std::uint32_t selfScore = exScore(self, original);
  for (int quarterTurns = 1; quarterTurns <= 3; ++quarterTurns) {
    SCOPED_TRACE(quarterTurns);
    Bytes turned = original;
    for (int k = 0; k < quarterTurns; ++k) templates::rotateQuarterTurn(turned.data(), turned.size());
    EXPECT_LT(matchTemplates(std::span(turned), std::span(original), 4).score, 1000u);
    const Bytes before = turned;
    EXPECT_EQ(exScore(turned, original), selfScore);
    EXPECT_EQ(turned, before);
  }
  // An ANSI first template is matched unturned only.
  const SameMinutiae formats = inAllFormats(original);
  Bytes isoTurned = formats.iso;
  templates::rotateQuarterTurn(isoTurned.data(), isoTurned.size());
  std::vector<Entry> turnedEntries;
  for (std::size_t k = 0; k < isoTurned[27]; ++k) {
    const std::uint8_t* e = &isoTurned[28 + 6 * k];
    turnedEntries.push_back({static_cast<std::uint16_t>(((e[0] & 63) << 8) | e[1]),
                             static_cast<std::uint16_t>((e[2] << 8) | e[3]),
                             static_cast<std::uint8_t>(360 * e[4] / 256 / 2), 1});
  }
  Bytes ansiTurned = templates::testing::ansiRecord(256, 256, turnedEntries);
  EXPECT_EQ(matchTemplates(std::span(ansiTurned), std::span(formats.iso), 4).score,
            matchTemplates(std::span(isoTurned), std::span(formats.iso), 4).score);
  const Bytes ansiBefore = ansiTurned;
  EXPECT_EQ(exScore(ansiTurned, formats.iso),
            matchTemplates(std::span(ansiTurned), std::span(formats.iso), 4).score);
  EXPECT_EQ(ansiTurned, ansiBefore);
  EXPECT_GT(exScore(isoTurned, formats.iso), exScore(ansiTurned, formats.iso));
}

TEST(MatchTemplates, SetOrderMakesUnequalCountsSymmetric) {
  const Bytes a = sharedRecord("fvc2002-db1b-101_1.iso");  // 23 minutiae
  const Bytes b = sharedRecord("fvc2002-db1b-101_3.iso");  // 25
  if (a.empty() || b.empty()) TAVRO_DATA_MISSING(tavro::testdata::sharedRecordsMissing());
  MinutiaSet sa, sb;
  ASSERT_TRUE(templates::isAccepted(templates::readTemplate(std::span(a), sa)));
  ASSERT_TRUE(templates::isAccepted(templates::readTemplate(std::span(b), sb)));
  const double ab = matchMinutiaSets(sa, sb, 404, 390).rawScore;
  EXPECT_GT(ab, 0.0);
  EXPECT_EQ(ab, matchMinutiaSets(sb, sa, 404, 390).rawScore);
}

// The shared records, each with its finger ("fvc2002-db1b-101"); empty when any is missing.
std::vector<std::pair<std::string, Bytes>> sharedRecordsByFinger() {
  std::vector<std::pair<std::string, Bytes>> out;
  for (std::string_view name : tavro::testdata::kSharedRecordNames) {
    if (tavro::testdata::sharedRecord(name).empty()) return {};
    out.emplace_back(std::string(name.substr(0, name.rfind('_'))), tavro::testdata::sharedRecord(name));
  }
  return out;
}

// The record with entry k's x set one past the declared width; with `keyB`, its block then
// scrambled with key B, so that the key-B try reads entries 0 .. k - 1 and fails at k.
Bytes withEntryOutsideFrame(Bytes record, std::size_t k, bool keyB) {
  const int x = ((record[templates::kIsoWidthOffset] << 8) | record[templates::kIsoWidthOffset + 1]) + 1;
  std::uint8_t* e = &record[templates::kIsoBlockOffset + templates::kMinutiaEntryBytes * k];
  e[0] = static_cast<std::uint8_t>((e[0] & ~templates::kXHighMask) | ((x >> 8) & templates::kXHighMask));
  e[1] = static_cast<std::uint8_t>(x);
  return keyB ? templates::testing::scrambledBlock(record, templates::kIsoBlockOffset,
                                                   templates::kBuiltInScrambleKeys.b)
              : record;
}

// Records whose minutia block fails every check are read as the key-B entries before the first
// one outside the frame, and no longer match each other on minutiae nobody read: one middle
// entry past the width made most different-finger pairs of real records match, at score 100000.
TEST(DamagedBlocks, RealRecordsKeepOnlyTheEntriesRead) {
  const auto records = sharedRecordsByFinger();
  if (records.empty()) TAVRO_DATA_MISSING(tavro::testdata::sharedRecordsMissing());
  for (const bool keyB : {false, true}) {
    SCOPED_TRACE(keyB ? "key B" : "plain");
    std::vector<Bytes> damaged;
    for (const auto& [finger, record] : records) {
      const std::size_t n = record[templates::kIsoCountOffset];
      MinutiaSet sound, set;
      ASSERT_EQ(templates::readTemplate(std::span(record), sound), ReaderOutcome::isoPlain);
      EXPECT_FALSE(sound.damaged);
      damaged.push_back(withEntryOutsideFrame(record, n / 2, keyB));
      ASSERT_EQ(templates::readTemplate(std::span(damaged.back()), set), ReaderOutcome::isoKeyB) << finger;
      EXPECT_TRUE(set.damaged);
      if (keyB) {
        // The entries before the failing one are the record's own.
        ASSERT_EQ(set.count, static_cast<std::int16_t>(n / 2)) << finger;
        for (int i = 0; i < set.count; ++i) {
          EXPECT_EQ(set.x[i], sound.x[i]);
          EXPECT_EQ(set.y[i], sound.y[i]);
          EXPECT_EQ(set.angle[i], sound.angle[i]);
        }
      } else {
        EXPECT_LT(set.count, static_cast<std::int16_t>(n / 2)) << finger;
      }
    }
    int pairs = 0;
    for (std::size_t i = 0; i < records.size(); ++i)
      for (std::size_t j = 0; j < records.size(); ++j) {
        if (records[i].first == records[j].first) continue;
        SCOPED_TRACE(records[i].first + " " + records[j].first);
        ++pairs;
        EXPECT_NE(FP_CodeMatch(0, damaged[i].data(), damaged[j].data(), 4), TAVRO_OK);
        EXPECT_LT(exScore(damaged[i], damaged[j]), 1000u);
      }
    EXPECT_GT(pairs, 80);
  }
}

// A block failing every check at entry 0 is an empty set: no match, score 0, nothing read.
TEST(DamagedBlocks, NoEntryReadIsAnEmptySet) {
  const Bytes good = sharedRecord("fvc2002-db1b-101_1.iso");
  if (good.empty()) TAVRO_DATA_MISSING(tavro::testdata::sharedRecordsMissing());
  for (const bool keyB : {false, true}) {
    SCOPED_TRACE(keyB ? "key B" : "plain");
    Bytes empty = withEntryOutsideFrame(good, 0, keyB);
    MinutiaSet set;
    ASSERT_EQ(templates::readTemplate(std::span(empty), set), ReaderOutcome::isoKeyB);
    EXPECT_TRUE(set.damaged);
    if (keyB) {
      EXPECT_EQ(set.count, 0);
      EXPECT_TRUE(std::all_of(set.x.begin(), set.x.end(), [](std::int16_t v) { return v == 0; }));
      const Bytes* others[] = {&good, &empty};
      for (const Bytes* other : others) {
        const TemplateMatch m = matchTemplates(std::span(empty), std::span(*other), 4);
        EXPECT_EQ(m.code, Status::matcherError);  // as any empty set
        EXPECT_EQ(m.score, 0u);
        EXPECT_EQ(m.first, ReaderOutcome::isoKeyB);
        EXPECT_EQ(FP_CodeMatch(0, other->data(), empty.data(), 4), TAVRO_MATCHER_ERROR);
        Bytes copy = *other;
        EXPECT_EQ(exScore(empty, *other), 0u);
        EXPECT_EQ(exScore(copy, empty), 0u);
      }
    }
  }
}

#if TAVRO_FAULT_INJECTION
// The C++ entry points of FP_CodeMatch and FP_CodeMatchEx (the shared library's own memory layer
// is out of this executable's reach) on a genuine pair, with each of their allocations failing
// in turn. A table of the core that cannot be had fails the match (code 1, score 0; in the
// orientation tries only that try scores 0); the fast kernels' own buffers fall back to the plain
// loops, with the same result. The templates are never written and no block stays allocated
// once the entry points' tables are given back. Each call starts without them, so that it
// makes every allocation.
TEST(MatchTemplates, EveryAllocationFailingInTurn) {
  const Bytes a = sharedRecord("fvc2002-db1b-101_1.iso"), b = sharedRecord("fvc2002-db1b-101_2.iso");
  if (a.empty() || b.empty()) TAVRO_DATA_MISSING(tavro::testdata::sharedRecordsMissing());
  const Bytes aBefore = a, bBefore = b;
  constexpr int kLevel = 4;
  const std::uint32_t threshold = static_cast<std::uint32_t>(securityThreshold(kLevel));
  for (const bool turns : {false, true}) {
    SCOPED_TRACE(turns ? "all orientations" : "one orientation");
    auto match = [&] {
      return turns ? matchTemplatesAllOrientations(std::span(a), std::span(b), kLevel)
                   : matchTemplates(std::span(a), std::span(b), kLevel);
    };
    releaseIdleMatchTables();
    const std::size_t live = memory::testing::liveBlockCount();
    memory::testing::armAllocationFailure(0);
    const TemplateMatch clean = match();
    const std::size_t allocations = memory::testing::allocationCount();
    releaseIdleMatchTables();
    ASSERT_EQ(clean.code, Status::ok);
    ASSERT_GT(allocations, 3u);
    int failed = 0;
    for (std::size_t n = 1; n <= allocations; ++n) {
      memory::testing::armAllocationFailure(n);
      const TemplateMatch r = match();
      memory::testing::armAllocationFailure(0);
      releaseIdleMatchTables();
      EXPECT_EQ(memory::testing::liveBlockCount(), live) << n;
      EXPECT_EQ(a, aBefore) << n;
      EXPECT_EQ(b, bBefore) << n;
      if (r.score == clean.score && r.code == clean.code) continue;
      ++failed;
      if (turns) {
        EXPECT_LT(r.score, clean.score) << n;
        EXPECT_EQ(r.code, r.score < threshold ? Status::noMatch : Status::ok) << n;
      } else {
        EXPECT_EQ(r.code, Status::matcherError) << n;
        EXPECT_EQ(r.score, 0u) << n;
      }
    }
    EXPECT_GT(failed, 0);
  }
}
#endif

// Templates read once give, pair by pair, the scores of the byte entry points, with and without
// the orientation tries, for refused templates and a refused level too.
TEST(ReadOnce, MatchReadEqualsTheByteEntryPoints) {
  const char* names[] = {"fvc2002-db1b-101_1.iso", "fvc2002-db1b-101_2.iso", "fvc2002-db1b-102_1.iso",
                         "fvc2004-db1b-102_1.iso", "fvc2004-db1b-102_2.iso"};
  std::vector<Bytes> records;
  for (const char* name : names) records.push_back(sharedRecord(name));
  if (records[0].empty()) TAVRO_DATA_MISSING(tavro::testdata::sharedRecordsMissing());
  Bytes turned = records[1];
  templates::rotateQuarterTurn(turned.data(), turned.size());
  records.push_back(turned);
  records.push_back(Bytes(40, 'x'));  // refused
  // Blocks failing every check, read into sets of their own or, in the turns, into the set of
  // the form before.
  records.push_back(withEntryOutsideFrame(records[0], records[0][templates::kIsoCountOffset] / 2, false));
  records.push_back(withEntryOutsideFrame(records[3], records[3][templates::kIsoCountOffset] / 2, true));
  MatchWorkspace workspace;
  for (const bool turns : {false, true}) {
    for (const int level : {4, 8, 9}) {
      for (const Bytes& a : records) {
        const ReadTemplate ra = readForMatching(std::span(a), turns);
        for (const Bytes& b : records) {
          const ReadTemplate rb = readForMatching(std::span(b), false);
          const TemplateMatch expected = turns ? matchTemplatesAllOrientations(std::span(a), std::span(b), level)
                                               : matchTemplates(std::span(a), std::span(b), level);
          const TemplateMatch got = matchRead(ra, rb, level, turns, workspace);
          EXPECT_EQ(got.score, expected.score) << turns << " " << level;
          EXPECT_EQ(got.code, expected.code) << turns << " " << level;
        }
      }
    }
  }
}

// The entry points keep the templates a thread read last. Whatever the order of the calls,
// each result must be that of both templates read afresh.
TemplateMatch freshMatch(const Bytes& a, const Bytes& b, int level, bool turns,
                         const templates::ScrambleKeys& keys = templates::kBuiltInScrambleKeys) {
  MatchWorkspace workspace;
  return matchRead(readForMatching(std::span(a), turns, keys), readForMatching(std::span(b), false, keys),
                   level, turns, workspace);
}

// Through the C++ entry point (sized) and the export (unsized) in turn.
void expectFresh(Bytes& a, const Bytes& b, bool turns, int level = 4) {
  const TemplateMatch want = freshMatch(a, b, level, turns);
  const TemplateMatch got = turns ? matchTemplatesAllOrientations(std::span(a), std::span(b), level)
                                  : matchTemplates(std::span(a), std::span(b), level);
  EXPECT_EQ(got.code, want.code);
  EXPECT_EQ(got.score, want.score);
  if (!turns || want.code != Status::badSecurityLevel) {  // which refuses a level unread
    EXPECT_EQ(got.first, want.first);
    EXPECT_EQ(got.second, want.second);
  }
  if (turns) {
    std::uint32_t score = 777;
    EXPECT_EQ(FP_CodeMatchEx(0, a.data(), b.data(), level, &score), toCode(want.code));
    EXPECT_EQ(score, want.score);
  } else {
    EXPECT_EQ(FP_CodeMatch(0, a.data(), b.data(), level), toCode(want.code));
  }
}

// Real records of both sets (one turned), one's minutiae as ANSI and compact templates, a block
// failing every check, a compact-sized refusal and an unknown layout (refused on its header).
std::vector<Bytes> mixedTemplates() {
  std::vector<Bytes> t;
  for (const char* name : {"fvc2002-db1b-101_1.iso", "fvc2002-db1b-101_2.iso", "fvc2004-db1b-102_1.iso",
                           "fvc2004-db1b-102_2.iso"})
    t.push_back(sharedRecord(name));
  if (t[0].empty()) return {};
  t.push_back(t[1]);
  templates::rotateQuarterTurn(t.back().data(), t.back().size());
  const SameMinutiae same = inAllFormats(t[2]);
  t.push_back(same.ansi);
  t.push_back(same.compact);
  t.push_back(withEntryOutsideFrame(t[0], t[0][templates::kIsoCountOffset] / 2, true));
  t.push_back(Bytes(templates::kCompactBytes, 0));
  t.push_back(t[3]);
  t.back()[templates::kIsoYResolutionLow] = 0;
  return t;
}

TEST(RecentTemplates, EveryOrderOfCallsGivesTheFreshReads) {
  std::vector<Bytes> t = mixedTemplates();
  if (t.empty()) TAVRO_DATA_MISSING(tavro::testdata::sharedRecordsMissing());
  releaseIdleMatchTables();
  // One probe against every template, then every probe against one template (the first
  // template alternating, the second kept).
  for (Bytes& a : t)
    for (const Bytes& b : t) expectFresh(a, b, false);
  for (const Bytes& b : t)
    for (Bytes& a : t) expectFresh(a, b, false);
  // All orientations, then one, on the same bytes, either way round.
  for (Bytes& a : t)
    for (Bytes& b : t) {
      expectFresh(a, b, true);
      expectFresh(a, b, false);
      expectFresh(b, a, false);
    }
  // Level refused after the reads.
  expectFresh(t[0], t[1], false, 9);
  expectFresh(t[0], t[1], true, 9);
}

// A template rewritten between calls at the same address must be read again: another record
// over it, its count cut short, one angle changed, a byte past the block (not read) changed.
TEST(RecentTemplates, BytesChangedInPlaceAreReadAgain) {
  const std::vector<Bytes> t = mixedTemplates();
  if (t.empty()) TAVRO_DATA_MISSING(tavro::testdata::sharedRecordsMissing());
  Bytes probe = t[0];
  probe.reserve(4096);
  const std::uint8_t* const address = probe.data();
  std::vector<std::uint32_t> scores;
  auto check = [&] {
    ASSERT_EQ(probe.data(), address);
    for (const bool turns : {false, true}) {
      expectFresh(probe, t[0], turns);
      Bytes second = t[0];
      expectFresh(second, probe, turns);
    }
    scores.push_back(freshMatch(probe, t[0], 4, true).score);
  };
  check();
  probe.assign(t[1].begin(), t[1].end());
  check();
  probe[templates::kIsoCountOffset] = static_cast<std::uint8_t>(probe[templates::kIsoCountOffset] / 2);
  check();
  probe[templates::kIsoBlockOffset + 4] ^= 0x40;
  check();
  probe[templates::kIsoBlockOffset + templates::kMinutiaEntryBytes * probe[templates::kIsoCountOffset]] ^= 0xFF;
  check();
  EXPECT_NE(scores[0], scores[1]);
  EXPECT_NE(scores[1], scores[2]);
}

// The same bytes read under other scramble keys are another template.
TEST(RecentTemplates, OtherKeysAreAnotherRead) {
  const std::vector<Bytes> t = mixedTemplates();
  if (t.empty()) TAVRO_DATA_MISSING(tavro::testdata::sharedRecordsMissing());
  const templates::ScrambleKeys builtIn = templates::kBuiltInScrambleKeys;
  const templates::ScrambleKeys swapped{builtIn.b, builtIn.a, builtIn.c};
  const Bytes scrambled = templates::testing::scrambledBlock(t[0], templates::kIsoBlockOffset, builtIn.a);
  for (int round = 0; round < 2; ++round)
    for (const auto* keys : {&builtIn, &swapped}) {
      const TemplateMatch want = freshMatch(scrambled, t[1], 4, false, *keys);
      const TemplateMatch got = matchTemplates(std::span(scrambled), std::span(t[1]), 4, *keys);
      EXPECT_EQ(got.first, want.first);
      EXPECT_EQ(got.score, want.score);
      EXPECT_EQ(got.first, keys == &builtIn ? ReaderOutcome::isoKeyA : ReaderOutcome::isoKeyB);
    }
}

// Threads matching at once, each in its own order, get the scores of fresh reads whichever
// call states they are given.
TEST(RecentTemplates, ThreadsAtOnceGiveTheFreshReads) {
  const std::vector<Bytes> t = mixedTemplates();
  if (t.empty()) TAVRO_DATA_MISSING(tavro::testdata::sharedRecordsMissing());
  const std::size_t n = t.size();
  std::vector<std::uint32_t> want(2 * n * n);
  for (std::size_t k = 0; k < want.size(); ++k)
    want[k] = freshMatch(t[k / n % n], t[k % n], 4, k >= n * n).score;
  constexpr int kThreads = 4;
  constexpr std::size_t kStrides[kThreads] = {1, 3, 7, 9};  // each a permutation of 2 n n calls, n = 10
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w)
    threads.emplace_back([&, w] {
      for (std::size_t step = 0; step < want.size(); ++step) {
        const std::size_t k = (step * kStrides[static_cast<std::size_t>(w)] + static_cast<std::size_t>(w)) % want.size();
        Bytes a = t[k / n % n];
        std::uint32_t score = 777;
        if (k >= n * n) {
          (void)FP_CodeMatchEx(0, a.data(), t[k % n].data(), 4, &score);
        } else {
          score = matchTemplates(std::span(a), std::span(t[k % n]), 4).score;
        }
        wrong[static_cast<std::size_t>(w)] += score != want[k];
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace tavro::match
