// Template files through the exports (and the checked C++ forms of the core).
#include "tavroapi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/template_files.h"
#include "base/bytes.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kAnyHandle = 12345;  // the file functions ignore the handle
constexpr std::uint8_t kSentinel = 0xEE;

// A buffer of `size` bytes whose length field declares `declared`; every other byte differs
// from its neighbours so that a shifted or partial copy shows.
Bytes recordBytes(RecordKind kind, std::uint32_t declared, std::size_t size) {
  Bytes r(size);
  for (std::size_t i = 0; i < size; ++i) r[i] = static_cast<std::uint8_t>(i * 37 + 11);
  if (kind == RecordKind::iso) {
    writeBe32(r.data() + 8, declared);
  } else {
    writeBe16(r.data() + 8, static_cast<std::uint16_t>(declared));
  }
  return r;
}

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::int32_t save(RecordKind kind, const fs::path& p, const Bytes& record) {
  return kind == RecordKind::iso ? FP_SaveISOminutia(kAnyHandle, p.c_str(), record.data())
                                 : FP_SaveM1minutia(kAnyHandle, p.c_str(), record.data());
}

std::int32_t load(RecordKind kind, const fs::path& p, Bytes& buffer) {
  return kind == RecordKind::iso ? FP_LoadISOminutia(kAnyHandle, p.c_str(), buffer.data())
                                 : FP_LoadM1minutia(kAnyHandle, p.c_str(), buffer.data());
}

const char* kindName(RecordKind kind) { return kind == RecordKind::iso ? "ISO" : "ANSI"; }

class TemplateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavro-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(TemplateFiles, SaveWritesExactlyTheDeclaredLength) {
  struct Case {
    const char* name;
    RecordKind kind;
    std::uint32_t declared;
    std::size_t bufferSize;
  };
  const Case cases[] = {
      {"ISO 0x0000010E", RecordKind::iso, 270, 300},
      {"ISO header only", RecordKind::iso, 12, 40},
      {"ANSI 0x001E, no minutiae", RecordKind::ansi, 30, 64},
      {"ANSI uses only bytes 8..9", RecordKind::ansi, 0x0102, 0x0200},
      {"ANSI length 0", RecordKind::ansi, 0, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes record = recordBytes(c.kind, c.declared, c.bufferSize);
    const fs::path p = dir_ / "saved.bin";
    ASSERT_EQ(save(c.kind, p, record), TAVRO_OK);
    const Bytes file = readFile(p);
    EXPECT_EQ(file, Bytes(record.begin(), record.begin() + c.declared));
  }
}

TEST_F(TemplateFiles, LoadReadsTheDeclaredLengthAndLeavesTheRest) {
  for (RecordKind kind : {RecordKind::iso, RecordKind::ansi}) {
    SCOPED_TRACE(kindName(kind));
    const std::uint32_t declared = 52;
    const Bytes contents = recordBytes(kind, declared, 80);  // 28 trailing bytes in the file
    const fs::path p = dir_ / "long.bin";
    writeFile(p, contents);

    Bytes buffer(contents.size(), kSentinel);
    ASSERT_EQ(load(kind, p, buffer), TAVRO_OK);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + declared),
              Bytes(contents.begin(), contents.begin() + declared));
    EXPECT_EQ(Bytes(buffer.begin() + declared, buffer.end()),
              Bytes(contents.size() - declared, kSentinel));
    EXPECT_EQ(readFile(p), contents);
  }
}

TEST_F(TemplateFiles, ArbitraryRecordRoundTripsByteForByte) {
  // A scrambled minutia block is random-looking bytes, and the format identifier is not looked at.
  Bytes record = recordBytes(RecordKind::iso, 28 + 6 * 40, 28 + 6 * 40);
  std::uint32_t state = 0x2545F491;
  for (std::size_t i = 28; i < record.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    record[i] = static_cast<std::uint8_t>(state >> 24);
  }
  record[0] = 'X';
  const fs::path p = dir_ / "scrambled.iso";
  ASSERT_EQ(FP_SaveISOminutia(kAnyHandle, p.c_str(), record.data()), TAVRO_OK);
  Bytes back(record.size(), kSentinel);
  ASSERT_EQ(FP_LoadISOminutia(kAnyHandle, p.c_str(), back.data()), TAVRO_OK);
  EXPECT_EQ(back, record);
}

TEST_F(TemplateFiles, UnopenablePathsFailAndTouchNothing) {
  const fs::path missing = dir_ / "no-such-dir" / "t.iso";
  for (RecordKind kind : {RecordKind::iso, RecordKind::ansi}) {
    SCOPED_TRACE(kindName(kind));
    EXPECT_EQ(save(kind, missing, recordBytes(kind, 30, 30)), TAVRO_CANNOT_OPEN);
    EXPECT_FALSE(fs::exists(missing.parent_path()));
    Bytes buffer(64, kSentinel);
    EXPECT_EQ(load(kind, missing, buffer), TAVRO_CANNOT_OPEN);
    EXPECT_EQ(buffer, Bytes(64, kSentinel));
  }
}

TEST_F(TemplateFiles, FilesWithoutAWholeRecordAreRefusedUntouched) {
  struct Case {
    const char* name;
    RecordKind kind;
    Bytes contents;
  };
  const Bytes iso40 = recordBytes(RecordKind::iso, 40, 40);
  const Bytes ansi40 = recordBytes(RecordKind::ansi, 40, 40);
  const Case cases[] = {
      {"empty", RecordKind::iso, {}},
      {"one byte", RecordKind::iso, {0x46}},
      {"ISO, 11 bytes: length field cut", RecordKind::iso, Bytes(iso40.begin(), iso40.begin() + 11)},
      {"ANSI, 11 bytes: header cut", RecordKind::ansi, Bytes(ansi40.begin(), ansi40.begin() + 11)},
      {"ISO, one byte short of the length", RecordKind::iso, Bytes(iso40.begin(), iso40.end() - 1)},
      {"ANSI, one byte short of the length", RecordKind::ansi, Bytes(ansi40.begin(), ansi40.end() - 1)},
      {"ISO declaring 4 GB", RecordKind::iso, recordBytes(RecordKind::iso, 0xFFFFFFFF, 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / "short.bin";
    writeFile(p, c.contents);
    Bytes buffer(64, kSentinel);
    EXPECT_EQ(load(c.kind, p, buffer), TAVRO_CANNOT_OPEN);
    EXPECT_EQ(buffer, Bytes(64, kSentinel));
  }
  Bytes buffer(64, kSentinel);
  EXPECT_EQ(load(RecordKind::iso, dir_, buffer), TAVRO_CANNOT_OPEN) << "a directory";
  EXPECT_EQ(buffer, Bytes(64, kSentinel));
}

TEST_F(TemplateFiles, WriteFailureIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  // /dev/full opens, then fails every write with "no space left".
  for (RecordKind kind : {RecordKind::iso, RecordKind::ansi}) {
    SCOPED_TRACE(kindName(kind));
    EXPECT_EQ(save(kind, "/dev/full", recordBytes(kind, 30, 30)), TAVRO_CANNOT_OPEN);
  }
}

TEST_F(TemplateFiles, CheckedFormsRefuseShortSpans) {
  const fs::path p = dir_ / "checked.iso";
  const Bytes record = recordBytes(RecordKind::iso, 40, 40);

  EXPECT_EQ(saveTemplateFile(p.c_str(), RecordKind::iso, std::span(record).first(39)),
            Status::bufferTooSmall);
  EXPECT_EQ(saveTemplateFile(p.c_str(), RecordKind::iso, std::span(record).first(11)),
            Status::bufferTooSmall);
  EXPECT_FALSE(fs::exists(p));
  ASSERT_EQ(saveTemplateFile(p.c_str(), RecordKind::iso, std::span(record)), Status::ok);

  Bytes small(39, kSentinel);
  EXPECT_EQ(loadTemplateFile(p.c_str(), RecordKind::iso, std::span(small)), Status::bufferTooSmall);
  EXPECT_EQ(small, Bytes(39, kSentinel));

  Bytes exact(40, kSentinel);
  std::uint32_t length = 0;
  ASSERT_EQ(loadTemplateFile(p.c_str(), RecordKind::iso, std::span(exact), &length), Status::ok);
  EXPECT_EQ(length, 40u);
  EXPECT_EQ(exact, record);
}

}  // namespace
}  // namespace tavro
