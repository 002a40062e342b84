// Standard records of every edition against records written and decoded by an independent
// library (data/interop/formats): decoding, re-encoding, conversion, and the refusal of records
// whose lengths and counts do not agree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "match/match.h"
#include "support/data.h"
#include "templates/templates.h"

namespace tavro::templates {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using json = nlohmann::json;

const fs::path kFormats = fs::path(TAVRO_DATA_DIR) / "interop" / "formats";
constexpr std::int32_t kLenientLevel = 8;

Bytes readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Edition editionOfFolder(const std::string& file) {
  const std::string folder = file.substr(0, file.find('/'));
  if (folder == "iso2011") return Edition::iso2011;
  if (folder == "ansi2004") return Edition::ansi2004;
  if (folder == "ansi2009") return Edition::ansi2009;
  return Edition::iso2005;  // iso2005, iso2005-1000dpi, iso2005-twoviews
}

const json& fixtures() {
  static const json all = [] {
    std::ifstream in(kFormats / "minutiae.json");
    return in ? json::parse(in) : json();
  }();
  return all;
}

#define REQUIRE_FIXTURES()                                                     \
  do {                                                                         \
    if (!fs::exists(kFormats / "minutiae.json")) TAVRO_DATA_MISSING(kFormats); \
  } while (false)

std::uint32_t score(const Bytes& a, const Bytes& b) {
  const match::TemplateMatch m = match::matchTemplates(std::span(a), std::span(b), kLenientLevel);
  EXPECT_TRUE(isAccepted(m.first) && isAccepted(m.second));
  return m.score;
}

TEST(StandardRecords, EveryFixtureDecodesToTheIndependentReadingAndReencodesToItsBytes) {
  REQUIRE_FIXTURES();
  const std::map<std::string, std::uint8_t> impressions = {{"LIVE_PLAIN", 0}};
  std::size_t files = 0;
  for (const json& f : fixtures()["files"]) {
    const std::string name = f["file"];
    SCOPED_TRACE(name);
    const Bytes bytes = readBytes(kFormats / name);
    ASSERT_EQ(bytes.size(), f["bytes"].get<std::size_t>());
    const StandardDecode d = decodeStandardRecord(bytes);
    ASSERT_TRUE(d.ok()) << d.reason;
    const StandardRecord& r = d.record;
    EXPECT_EQ(r.edition, editionOfFolder(name));
    // The reading of the other edition that shares the identifier is refused.
    const EditionReading& other = d.readings[d.readings[0].edition == r.edition ? 1 : 0];
    EXPECT_NE(other.fault, RecordFault::none);
    if (f.contains("vendor_id")) {
      EXPECT_EQ(r.productOwner, f["vendor_id"].get<int>());
      EXPECT_EQ(r.productType, f["subformat"].get<int>());
    }
    if (f.contains("sensor_id")) {
      EXPECT_EQ(r.captureEquipment, f["sensor_id"].get<int>());
    }
    ASSERT_EQ(r.views.size(), f["views"].size());
    for (std::size_t i = 0; i < r.views.size(); ++i) {
      const FingerView& v = r.views[i];
      const json& jv = f["views"][i];
      EXPECT_EQ(v.position, jv["finger_position"].get<int>());
      EXPECT_EQ(v.viewNumber, jv["view_number"].get<int>());
      EXPECT_EQ(v.impression, impressions.at(jv["impression_type"]));
      EXPECT_EQ(v.width, jv["width"].get<int>());
      EXPECT_EQ(v.height, jv["height"].get<int>());
      EXPECT_EQ(v.xResolution, jv["resolution_x"].get<int>());
      EXPECT_EQ(v.yResolution, jv["resolution_y"].get<int>());
      if (jv.contains("finger_quality")) {
        EXPECT_EQ(v.quality, jv["finger_quality"].get<int>());
      }
      if (jv.contains("quality_vendor")) {
        EXPECT_EQ(v.qualityVendor, jv["quality_vendor"].get<int>());
        EXPECT_EQ(v.qualityAlgorithm, jv["quality_algorithm"].get<int>());
      }
      if (jv.contains("quality_blocks")) {
        ASSERT_EQ(v.qualityBlocks.size(), jv["quality_blocks"].size());
        for (std::size_t q = 0; q < v.qualityBlocks.size(); ++q) {
          EXPECT_EQ(v.qualityBlocks[q].score, jv["quality_blocks"][q]["score"].get<int>());
          EXPECT_EQ(v.qualityBlocks[q].vendor, jv["quality_blocks"][q]["vendor"].get<int>());
          EXPECT_EQ(v.qualityBlocks[q].algorithm, jv["quality_blocks"][q]["algorithm"].get<int>());
        }
        EXPECT_EQ(v.certificationBlocks.size(), jv["certification_blocks"].get<std::size_t>());
        EXPECT_EQ(v.minutiaBytes, jv["minutia_record_bytes"].get<int>());
        EXPECT_EQ(v.endingType, 0);  // valley skeleton bifurcation
      }
      ASSERT_EQ(v.minutiae.size(), jv["minutiae"].size());
      for (std::size_t k = 0; k < v.minutiae.size(); ++k) {
        const json& m = jv["minutiae"][k];
        EXPECT_EQ(v.minutiae[k].x, m["x"].get<int>());
        EXPECT_EQ(v.minutiae[k].y, m["y"].get<int>());
        EXPECT_EQ(v.minutiae[k].angle, m["angle"].get<int>());
        EXPECT_EQ(v.minutiae[k].kind, m["type_code"].get<int>());
        EXPECT_EQ(v.minutiae[k].quality, m["quality"].get<int>());
      }
    }
    const StandardEncode again = encodeStandardRecord(r);
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_EQ(again.bytes, bytes);
    ++files;
  }
  EXPECT_EQ(files, fixtures()["file_count"].get<std::size_t>());
}

// The source records written in each edition give the independent library's bytes: the same
// fields, the same angle rounding.
TEST(StandardRecords, SourcesConvertedToEachEditionGiveTheIndependentBytes) {
  REQUIRE_FIXTURES();
  for (const json& f : fixtures()["files"]) {
    const std::string name = f["file"];
    const Edition e = editionOfFolder(name);
    if (name.rfind("iso2005", 0) == 0) continue;
    SCOPED_TRACE(name);
    const StandardDecode source = decodeStandardRecord(readBytes(kFormats / "iso2005" / f["source"][0].get<std::string>()));
    ASSERT_TRUE(source.ok());
    const StandardConversion c = convertEdition(source.record, e);
    ASSERT_TRUE(c.ok()) << c.error;
    EXPECT_EQ(encodeStandardRecord(c.record).bytes, readBytes(kFormats / name));
  }
}

// The record the reader reads, made from each fixture's view, matched against every record of
// the same finger at level 8: where nothing had to be rounded it is the source record itself (its
// finger position aside) and scores exactly as the source. Where ANSI angles had to be turned
// back into 360/256 units (one unit off for about 3 minutiae in 10, 1.4 degrees), the score stays
// within kAnsiScoreBound (a quarter of the score scale) of the source's.
TEST(StandardRecords, MatcherRecordOfEachViewScoresAsItsSource) {
  REQUIRE_FIXTURES();
  constexpr std::int64_t kAnsiScoreBound = 25000;
  std::int64_t worst = 0;
  for (const json& f : fixtures()["files"]) {
    const std::string name = f["file"];
    SCOPED_TRACE(name);
    const StandardDecode d = decodeStandardRecord(readBytes(kFormats / name));
    ASSERT_TRUE(d.ok());
    for (std::size_t i = 0; i < d.record.views.size(); ++i) {
      const std::string sourceName = f["source"][i];
      const Bytes source = readBytes(kFormats / "iso2005" / sourceName);
      const StandardEncode m = matcherRecord(d.record, static_cast<int>(i));
      ASSERT_TRUE(m.ok()) << m.error;
      if (isIsoEdition(d.record.edition)) {
        Bytes expected = source;
        expected[24] = d.record.views[i].position;
        EXPECT_EQ(m.bytes, expected);
      }
      for (const fs::directory_entry& other : fs::directory_iterator(kFormats / "iso2005")) {
        const std::string otherName = other.path().filename().string();
        if (otherName.substr(0, 4) != sourceName.substr(0, 4)) continue;  // the same finger
        const Bytes partner = readBytes(other.path());
        const std::int64_t expected = score(source, partner), converted = score(m.bytes, partner);
        if (isIsoEdition(d.record.edition) || m.bytes == source) {
          EXPECT_EQ(converted, expected) << otherName;
        } else {
          EXPECT_LE(std::abs(converted - expected), kAnsiScoreBound) << otherName;
          worst = std::max(worst, std::abs(converted - expected));
        }
      }
    }
  }
  EXPECT_GT(worst, 0);  // some ANSI records do round, and the bound is met by them
}

TEST(StandardRecords, TwoViewRecordsGiveBothSources) {
  REQUIRE_FIXTURES();
  for (int k = 1; k <= 5; ++k) {
    const std::string name = "101_" + std::to_string(k) + ".iso";
    SCOPED_TRACE(name);
    const StandardDecode two = decodeStandardRecord(readBytes(kFormats / "iso2005-twoviews" / name));
    ASSERT_TRUE(two.ok());
    ASSERT_EQ(two.record.views.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const StandardDecode one = decodeStandardRecord(
          readBytes(kFormats / "iso2005" / ("101_" + std::to_string(k + i) + ".iso")));
      ASSERT_TRUE(one.ok());
      const FingerView& v = two.record.views[static_cast<std::size_t>(i)];
      const FingerView& s = one.record.views.front();
      EXPECT_EQ(v.position, 2 + i);
      EXPECT_EQ(v.minutiae.size(), s.minutiae.size());
      for (std::size_t m = 0; m < v.minutiae.size() && m < s.minutiae.size(); ++m) {
        EXPECT_EQ(v.minutiae[m].x, s.minutiae[m].x);
        EXPECT_EQ(v.minutiae[m].y, s.minutiae[m].y);
        EXPECT_EQ(v.minutiae[m].angle, s.minutiae[m].angle);
        EXPECT_EQ(v.minutiae[m].kind, s.minutiae[m].kind);
      }
      // One view alone in the same edition is a record of one view.
      const StandardConversion alone = convertEdition(two.record, Edition::iso2005, i);
      ASSERT_TRUE(alone.ok());
      EXPECT_EQ(alone.record.views.size(), 1u);
    }
    EXPECT_FALSE(matcherRecord(two.record, 2).ok());
  }
}

TEST(StandardRecords, AngleRulesRoundToTheNearestStepHalvesUp) {
  const struct {
    std::uint8_t iso, ansi;
  } toAnsi[] = {{0, 0}, {1, 1}, {32, 23}, {96, 68}, {160, 113}, {224, 158}, {255, 179}, {109, 77}};
  for (const auto& c : toAnsi) EXPECT_EQ(isoToAnsiAngle(c.iso), c.ansi) << int(c.iso);
  const struct {
    std::uint8_t ansi, iso;
  } toIso[] = {{0, 0}, {1, 1}, {45, 64}, {77, 110}, {179, 255}, {180, 0}, {225, 64}};
  for (const auto& c : toIso) EXPECT_EQ(ansiToIsoAngle(c.ansi), c.iso) << int(c.ansi);
  // A coordinate keeps the corner of its pixel; halves round up.
  EXPECT_EQ(rescaleTo500Dpi(437, 394), 219u);
  EXPECT_EQ(rescaleTo500Dpi(100, 197), 100u);
  EXPECT_EQ(rescaleTo500Dpi(3, 394), 2u);   // 1.5 -> 2
  EXPECT_EQ(rescaleTo500Dpi(10, 100), 20u); // 19.7 -> 20
}

// Writes a big-endian field of `width` bytes.
void put(Bytes& b, std::size_t at, std::uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v >>= 8) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
}

TEST(StandardRecords, RecordsWhoseLengthsOrCountsDisagreeAreRefusedWithTheReason) {
  REQUIRE_FIXTURES();
  // Offsets in the first fixture of each folder (23 minutiae, one view).
  struct Case {
    const char* file;
    const char* change;
    void (*apply)(Bytes&);
    RecordFault fault;  // of the reading as the record's own edition
  };
  const Case cases[] = {
      {"iso2005/101_1.iso", "length one more", [](Bytes& b) { put(b, 8, static_cast<std::uint32_t>(b.size() + 1), 4); }, RecordFault::lengthMismatch},
      {"iso2005/101_1.iso", "length one less", [](Bytes& b) { put(b, 8, static_cast<std::uint32_t>(b.size() - 1), 4); }, RecordFault::extendedCut},
      {"iso2005/101_1.iso", "cut inside the header", [](Bytes& b) { b.resize(20); }, RecordFault::headerCut},
      {"iso2005/101_1.iso", "no view", [](Bytes& b) { b[22] = 0; }, RecordFault::noViews},
      {"iso2005/101_1.iso", "two views", [](Bytes& b) { b[22] = 2; }, RecordFault::viewCut},
      {"iso2005/101_1.iso", "255 minutiae", [](Bytes& b) { b[27] = 255; }, RecordFault::minutiaeCut},
      {"iso2005/101_1.iso", "a byte after the views", [](Bytes& b) { b.push_back(0); put(b, 8, static_cast<std::uint32_t>(b.size()), 4); }, RecordFault::trailingBytes},
      {"iso2005/101_1.iso", "extended data past the end", [](Bytes& b) { put(b, b.size() - 2, 9, 2); }, RecordFault::extendedCut},
      {"iso2005/101_1.iso", "an extended block shorter than its header",
       [](Bytes& b) { put(b, b.size() - 2, 4, 2); for (std::uint8_t x : {0, 1, 0, 3}) b.push_back(x); put(b, 8, static_cast<std::uint32_t>(b.size()), 4); },
       RecordFault::extendedBlock},
      {"ansi2004/101_1.ansi", "length one more", [](Bytes& b) { put(b, 8, static_cast<std::uint32_t>(b.size() + 1), 2); }, RecordFault::lengthMismatch},
      {"ansi2004/101_1.ansi", "no view", [](Bytes& b) { b[24] = 0; }, RecordFault::noViews},
      {"ansi2004/101_1.ansi", "two views", [](Bytes& b) { b[24] = 2; }, RecordFault::viewCut},
      {"ansi2004/101_1.ansi", "255 minutiae", [](Bytes& b) { b[29] = 255; }, RecordFault::minutiaeCut},
      {"ansi2004/101_1.ansi", "extended data past the end", [](Bytes& b) { put(b, b.size() - 2, 1, 2); }, RecordFault::extendedCut},
      {"ansi2009/101_1.ansi", "length one more", [](Bytes& b) { put(b, 8, static_cast<std::uint32_t>(b.size() + 1), 4); }, RecordFault::lengthMismatch},
      {"ansi2009/101_1.ansi", "no view", [](Bytes& b) { b[19] = 0; }, RecordFault::noViews},
      {"ansi2009/101_1.ansi", "two views", [](Bytes& b) { b[19] = 2; }, RecordFault::viewCut},
      {"ansi2009/101_1.ansi", "255 minutiae", [](Bytes& b) { b[37] = 255; }, RecordFault::minutiaeCut},
      {"ansi2009/101_1.ansi", "extended data past the end", [](Bytes& b) { put(b, b.size() - 2, 1, 2); }, RecordFault::extendedCut},
      {"iso2011/101_1.iso", "length one more", [](Bytes& b) { put(b, 8, static_cast<std::uint32_t>(b.size() + 1), 4); }, RecordFault::lengthMismatch},
      {"iso2011/101_1.iso", "no view", [](Bytes& b) { put(b, 12, 0, 2); }, RecordFault::noViews},
      {"iso2011/101_1.iso", "two views", [](Bytes& b) { put(b, 12, 2, 2); }, RecordFault::viewCut},
      {"iso2011/101_1.iso", "certification flag 2", [](Bytes& b) { b[14] = 2; }, RecordFault::certificationFlag},
      {"iso2011/101_1.iso", "view length one more", [](Bytes& b) { put(b, 15, static_cast<std::uint32_t>(b.size() - 14), 4); }, RecordFault::representationLength},
      {"iso2011/101_1.iso", "view length one less", [](Bytes& b) { put(b, 15, static_cast<std::uint32_t>(b.size() - 16), 4); }, RecordFault::extendedCut},
      {"iso2011/101_1.iso", "record and view ending inside the finger fields",
       [](Bytes& b) { b.resize(51); put(b, 8, 51, 4); put(b, 15, 36, 4); }, RecordFault::viewCut},
      {"iso2011/101_1.iso", "minutia size 7", [](Bytes& b) { b[51] = 0x70; }, RecordFault::minutiaSize},
      {"iso2011/101_1.iso", "255 minutiae", [](Bytes& b) { b[52] = 255; }, RecordFault::minutiaeCut},
      {"iso2011/101_1.iso", "255 quality blocks", [](Bytes& b) { b[33] = 255; }, RecordFault::viewCut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.change);
    Bytes b = readBytes(kFormats / c.file);
    ASSERT_FALSE(b.empty());
    c.apply(b);
    b.shrink_to_fit();  // so that a read past the end is one past the allocation
    const StandardDecode d = decodeStandardRecord(b);
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.reason.find(describeFault(c.fault)), std::string::npos) << d.reason;
    const Edition own = editionOfFolder(c.file);
    const EditionReading& reading = d.readings[d.readings[0].edition == own ? 0 : 1];
    EXPECT_EQ(reading.edition, own);
    EXPECT_EQ(reading.fault, c.fault) << d.reason;
  }
}

TEST(StandardRecords, EveryCutOfARecordAndOtherIdentifiersAreRefused) {
  REQUIRE_FIXTURES();
  for (const char* file : {"iso2005-twoviews/101_1.iso", "ansi2004/101_1.ansi", "ansi2009/101_1.ansi", "iso2011/101_1.iso"}) {
    const Bytes whole = readBytes(kFormats / file);
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(decodeStandardRecord(cut).ok()) << file << " cut to " << n;
    }
  }
  Bytes other = readBytes(kFormats / "iso2005/101_1.iso");
  other[5] = '1';
  EXPECT_EQ(decodeStandardRecord(other).fault, RecordFault::unknownVersion);
  other[0] = 'X';
  EXPECT_EQ(decodeStandardRecord(other).fault, RecordFault::notStandard);
}

// A 49-byte record laid out to fit both readings of "FMR\0030\0": as ISO 2011, one view of no
// minutiae; as ANSI 2009, one view of no minutiae whose extended data is one 9-byte block lying
// over the ISO view's finger fields.
TEST(StandardRecords, ARecordFittingBothReadingsIsRefusedAsAmbiguous) {
  Bytes b(49, 0);
  std::memcpy(b.data(), "FMR\0" "030\0", 8);
  put(b, 8, 49, 4);   // both: the record length
  put(b, 12, 1, 2);   // ISO: one view; ANSI: product owner
  put(b, 15, 34, 4);  // ISO: the view's length; ANSI: product type, certification, device
  b[19] = 1;          // ISO: capture time; ANSI: one view
  put(b, 38, 9, 2);   // ISO: vertical resolution; ANSI: extended data length
  put(b, 42, 9, 2);   // ISO: width and height; ANSI: the block's length
  b[45] = 0x60;       // ISO: 6-byte minutiae; ANSI: block data
  const StandardDecode d = decodeStandardRecord(b);
  EXPECT_EQ(d.fault, RecordFault::ambiguous);
  EXPECT_EQ(d.readings[0].fault, RecordFault::none);
  EXPECT_EQ(d.readings[1].fault, RecordFault::none);
  EXPECT_NE(d.reason.find("fits both"), std::string::npos) << d.reason;
  // A block a byte shorter no longer adds up for ANSI 2009; ISO 2011 still fits.
  put(b, 42, 8, 2);
  const StandardDecode iso = decodeStandardRecord(b);
  ASSERT_TRUE(iso.ok()) << iso.reason;
  EXPECT_EQ(iso.record.edition, Edition::iso2011);
}

TEST(StandardRecords, EncodersRefuseWhatTheEditionCannotHold) {
  StandardRecord r;
  EXPECT_FALSE(encodeStandardRecord(r).ok());  // no view
  r.views.resize(2);
  r.views[1].width = 10;
  for (const Edition e : {Edition::iso2005, Edition::ansi2004}) {
    r.edition = e;
    EXPECT_NE(encodeStandardRecord(r).error.find("one view at a time"), std::string::npos);
  }
  for (const Edition e : {Edition::iso2011, Edition::ansi2009}) {
    r.edition = e;
    EXPECT_TRUE(encodeStandardRecord(r).ok());
  }
  r.views.resize(1);
  r.views[0].viewNumber = 16;
  r.edition = Edition::iso2005;
  EXPECT_FALSE(encodeStandardRecord(r).ok());
  r.views[0].viewNumber = 0;
  r.views[0].minutiae.resize(256);
  EXPECT_FALSE(encodeStandardRecord(r).ok());
  // A resolution of 0 cannot be brought to 500 dpi.
  r.views[0].minutiae.resize(1);
  EXPECT_NE(matcherRecord(r).error.find("resolution of 0"), std::string::npos);
}

// Records of more than 65535 bytes use the ANSI 2004 long length form, and read back.
TEST(StandardRecords, LongAnsi2004RecordsUseTheLongLength) {
  StandardRecord r;
  r.edition = Edition::ansi2004;
  r.views.resize(1);
  r.views[0].xResolution = r.views[0].yResolution = 197;
  r.views[0].extended.push_back({kRidgeCountBlock, Bytes(65000, 7)});
  r.views[0].minutiae.resize(200);
  const StandardEncode e = encodeStandardRecord(r);
  ASSERT_TRUE(e.ok());
  ASSERT_GT(e.bytes.size(), 65535u);
  EXPECT_EQ(e.bytes[8], 0);
  EXPECT_EQ(e.bytes[9], 0);
  const StandardDecode d = decodeStandardRecord(e.bytes);
  ASSERT_TRUE(d.ok()) << d.reason;
  EXPECT_EQ(d.record.edition, Edition::ansi2004);
  ASSERT_EQ(d.record.views[0].extended.size(), 1u);
  EXPECT_EQ(d.record.views[0].extended[0].data.size(), 65000u);
  EXPECT_EQ(encodeStandardRecord(d.record).bytes, e.bytes);
}

}  // namespace
}  // namespace tavro::templates
