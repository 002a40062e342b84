// The functions of the C++ interface itself: the security level check and the template loaded
// from a path.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tavro/tavro.h"

namespace {

namespace fs = std::filesystem;
using Failure = tavro::LoadedTemplate::Failure;

const std::string kExample = std::string(TAVRO_EXAMPLES_DIR) + "/101_1.pgm";

// A folder of its own for one test, removed afterwards.
class Scratch {
 public:
  Scratch()
      : dir_(fs::temp_directory_path() /
             (std::string("tavro-cxx-") + ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] std::string path(const char* name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

std::vector<std::uint8_t> exampleRecord() {
  tavro::GreyImage img;
  std::string error;
  EXPECT_TRUE(tavro::readImage(kExample, img, error)) << error;
  tavro::ExtractedRecord extracted = tavro::extractRecord(img);
  EXPECT_EQ(extracted.code, tavro::Status::ok);
  return extracted.record;
}

TEST(SecurityLevel, OneToEightAreTaken) {
  for (std::int32_t level = tavro::kStrictestSecurityLevel; level <= tavro::kMostLenientSecurityLevel; ++level)
    EXPECT_EQ(tavro::checkSecurityLevel(level), "") << level;
}

TEST(SecurityLevel, OthersAreRefusedWhateverTheirLowBits) {
  EXPECT_EQ(tavro::checkSecurityLevel(0), "security level 0 is outside 1..8");
  EXPECT_EQ(tavro::checkSecurityLevel(9), "security level 9 is outside 1..8");
  EXPECT_EQ(tavro::checkSecurityLevel(-1), "security level -1 is outside 1..8");
  // The matcher reads level 1 in 65537; the check does not.
  ASSERT_NE(tavro::securityThreshold(65537), tavro::kBadSecurityLevel);
  EXPECT_EQ(tavro::checkSecurityLevel(65537), "security level 65537 is outside 1..8");
}

// The file written holds exactly the new bytes, whatever it held before: nothing, more, fewer or
// as many bytes. A folder in its place is refused with the system's reason.
TEST(WriteFile, LeavesExactlyTheNewBytes) {
  const Scratch scratch;
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5, 6};
  const std::string path = scratch.path("out.bin");
  const std::vector<std::vector<std::uint8_t>> before{
      {}, std::vector<std::uint8_t>(5000, 0xEE), {9, 9}, {8, 8, 8, 8, 8, 8}};
  for (std::size_t k = 0; k < before.size(); ++k) {
    std::error_code ec;
    fs::remove(path, ec);
    if (k > 0) {
      ASSERT_TRUE(tavro::writeFile(path, before[k].data(), before[k].size()));
    }
    std::string error;
    ASSERT_TRUE(tavro::writeFile(path, bytes.data(), bytes.size(), error)) << error;
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> held{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(held, bytes) << "before: " << before[k].size() << " bytes";
  }
  std::string error;
  EXPECT_FALSE(tavro::writeFile(scratch.path(""), bytes.data(), bytes.size(), error));
  EXPECT_EQ(error, "cannot write the file: Is a directory");
}

TEST(LoadTemplate, AnImageIsExtracted) {
  const tavro::LoadedTemplate loaded = tavro::loadTemplate(kExample);
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_TRUE(loaded.fromImage);
  EXPECT_EQ(loaded.bytes, exampleRecord());
  EXPECT_GT(loaded.imageWidth, 0);
  EXPECT_GT(loaded.imageHeight, 0);
}

TEST(LoadTemplate, ATemplateFileIsReadAsReadTemplateFileReadsIt) {
  const Scratch scratch;
  std::vector<std::uint8_t> record = exampleRecord();
  const std::string path = scratch.path("record.iso");
  std::vector<std::uint8_t> trailing = record;
  trailing.push_back(0xAB);  // not part of the record: left unread
  ASSERT_TRUE(tavro::writeFile(path, trailing.data(), trailing.size()));
  const tavro::LoadedTemplate loaded = tavro::loadTemplate(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_FALSE(loaded.fromImage);
  EXPECT_EQ(loaded.bytes, record);
}

TEST(LoadTemplate, FailuresSayWhereTheyStopped) {
  const Scratch scratch;
  const tavro::LoadedTemplate missing = tavro::loadTemplate(scratch.path("none.iso"));
  EXPECT_EQ(missing.failure, Failure::noFile);
  EXPECT_EQ(missing.error, "no such file");

  const tavro::LoadedTemplate folder = tavro::loadTemplate(scratch.path(""));
  EXPECT_EQ(folder.failure, Failure::folder);
  EXPECT_EQ(folder.error, "a folder, not a file");

  std::vector<std::uint8_t> cut = exampleRecord();
  cut.resize(cut.size() - 1);
  const std::string cutPath = scratch.path("cut.iso");
  ASSERT_TRUE(tavro::writeFile(cutPath, cut.data(), cut.size()));
  const tavro::LoadedTemplate refused = tavro::loadTemplate(cutPath);
  EXPECT_EQ(refused.failure, Failure::templateFile);
  EXPECT_EQ(refused.fileRead.refusal, tavro::FileRefusal::cutOff);
  EXPECT_EQ(refused.error, tavro::describeRefusal(refused.fileRead));
  EXPECT_TRUE(refused.bytes.empty());

  // A white image: read, then refused by the extraction, which finds no finger.
  const std::string white = scratch.path("white.pgm");
  std::string pgm = "P5\n300 300\n255\n" + std::string(300 * 300, '\xff');
  ASSERT_TRUE(tavro::writeFile(white, reinterpret_cast<const std::uint8_t*>(pgm.data()), pgm.size()));
  const tavro::LoadedTemplate blank = tavro::loadTemplate(white);
  EXPECT_EQ(blank.failure, Failure::extraction);
  EXPECT_TRUE(blank.fromImage);
  EXPECT_EQ(blank.extractionCode, tavro::Status::noFinger);
  EXPECT_EQ(blank.error, tavro::extractionError(tavro::Status::noFinger));
  EXPECT_EQ(blank.imageWidth, 300);
  EXPECT_EQ(blank.imageHeight, 300);
}

}  // namespace

namespace {

// What the library writes passes through the conversion on reading byte for byte, scrambled or
// not; the same record in another edition or resolution is converted back into it.
TEST(ReadableTemplate, TheLibrarysOwnRecordsPassThrough) {
  const std::vector<std::uint8_t> record = exampleRecord();
  tavro::MinutiaSet set;
  ASSERT_EQ(tavro::readTemplate(std::span<const std::uint8_t>(record), set), tavro::ReaderOutcome::isoPlain);
  const std::vector<std::uint8_t> scrambled = tavro::encodeIsoScrambled(set, tavro::kBuiltInScrambleKeys.a);
  for (const auto& bytes : {record, tavro::encodeIso(set), scrambled}) {
    const tavro::ReadableTemplate r = tavro::readableTemplate(bytes);
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.convertedFrom);
    EXPECT_EQ(r.bytes, bytes);
  }
  for (const tavro::Edition e : {tavro::Edition::iso2011, tavro::Edition::ansi2009}) {
    const tavro::StandardEncode other = tavro::convertTemplate(record, e);
    ASSERT_TRUE(other.ok()) << other.error;
    const tavro::ReadableTemplate back = tavro::readableTemplate(other.bytes);
    ASSERT_TRUE(back.ok()) << back.error;
    EXPECT_EQ(back.convertedFrom, e);
    if (e == tavro::Edition::iso2011) {
      EXPECT_EQ(back.bytes, record);  // no value rounded
    }
  }
  // The reader's fixed offsets fit neither an ANSI 2004 record whose height's low byte is 197
  // nor one in the long length form: both are converted.
  tavro::StandardDecode ansi = tavro::decodeStandardRecord(tavro::convertTemplate(record, tavro::Edition::ansi2004).bytes);
  ASSERT_TRUE(ansi.ok());
  EXPECT_FALSE(tavro::readableTemplate(tavro::encodeStandardRecord(ansi.record).bytes).convertedFrom);
  for (const bool tall : {true, false}) {
    tavro::StandardRecord r = ansi.record;
    if (tall) r.views[0].height = 453;  // 0x01C5
    else r.views[0].extended.push_back({tavro::templates::kRidgeCountBlock, std::vector<std::uint8_t>(65500)});
    const tavro::ReadableTemplate read = tavro::readableTemplate(tavro::encodeStandardRecord(r).bytes);
    EXPECT_EQ(read.convertedFrom, tavro::Edition::ansi2004) << tall;
    tavro::MinutiaSet converted;
    EXPECT_EQ(tavro::readTemplate(std::span<const std::uint8_t>(read.bytes), converted), tavro::ReaderOutcome::isoPlain);
    EXPECT_EQ(converted.height, tall ? 453 : set.height);
    EXPECT_EQ(converted.count, set.count);
  }
  // A view that is not there is refused with the reason, the bytes kept.
  const tavro::ReadableTemplate missing = tavro::readableTemplate(record, 1);
  EXPECT_NE(missing.error.find("no view 1"), std::string::npos) << missing.error;
  EXPECT_EQ(missing.bytes, record);
}

}  // namespace
