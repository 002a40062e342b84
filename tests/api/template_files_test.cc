// Template files through the exports (and the checked C++ forms of the core).
#include "tavroapi.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "templates/template_files.h"
#include "base/bytes.h"
#include "templates/templates.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Saves and loads ISO and ANSI template records through the exports and the checked C++ functions,
// in a temporary folder made for each test. A helper builds records whose length field may declare
// more or less than the buffer holds, and the tests compare whole files, whole buffers and folder
// listings with what they expect. Two rules run through them: a load refused by the exports leaves
// the caller's buffer as it was, and a refused or failed save leaves the old file and no extra
// one. Buffers start filled with the sentinel so that untouched bytes can be recognised.
constexpr std::int32_t kAnyHandle = 12345;  // the file functions ignore the handle
constexpr std::uint8_t kSentinel = 0xEE;

// A buffer of `size` bytes whose length field declares `declared`; every other byte differs
// from its neighbours so that a shifted or partial copy shows.
Bytes recordBytes(RecordKind kind, std::uint32_t declared, std::size_t size) {
  Bytes r(size);
  // The bytes run 11, 48, 85 and so on. As 37 is odd, the pattern repeats only after 256 bytes, so
  // a copy shifted by less than that differs at every byte.
  for (std::size_t i = 0; i < size; ++i) r[i] = static_cast<std::uint8_t>(i * 37 + 11);
  if (kind == RecordKind::iso) {
    // ISO keeps its length in four big-endian bytes, 8 to 11: 270 is stored as 00 00 01 0E. The
    // buffer therefore needs at least 12 bytes.
    writeBe32(r.data() + 8, declared);
  } else {
    // ANSI has only bytes 8 and 9 for the length; the cast drops higher bits, so a case must not
    // declare more than 65535.
    writeBe16(r.data() + 8, static_cast<std::uint16_t>(declared));
  }
  return r;
}

Bytes readFile(const fs::path& p) {
  // A file that cannot be opened reads as empty, so a missing file shows up as a failed
  // comparison.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& p, const Bytes& bytes) {
  // Opening truncates an existing file, and the stream is flushed and closed on return, so a load
  // straight afterwards sees all the bytes.
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::int32_t save(RecordKind kind, const fs::path& p, const Bytes& record) {
  return kind == RecordKind::iso ? FP_SaveISOminutia(kAnyHandle, p.c_str(), record.data())
                                 : FP_SaveM1minutia(kAnyHandle, p.c_str(), record.data());
}

// The export receives only a pointer, so the buffer must already be large enough for whatever
// length the file can validly declare.
std::int32_t load(RecordKind kind, const fs::path& p, Bytes& buffer) {
  return kind == RecordKind::iso ? FP_LoadISOminutia(kAnyHandle, p.c_str(), buffer.data())
                                 : FP_LoadM1minutia(kAnyHandle, p.c_str(), buffer.data());
}

const char* kindName(RecordKind kind) { return kind == RecordKind::iso ? "ISO" : "ANSI"; }

// The names in a folder, to show that a save leaves no file of its own behind.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order; sorting lets a test compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

// Limits the size of files this process may write, for the life of the object: a write beyond
// it fails (with the signal it would raise ignored).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // By default this signal ends the process. Ignored, it turns a write past the limit into an
    // ordinary error that the save can report. It is set before the limit is lowered, so there is
    // no moment when the default could strike.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    // Only the soft limit is lowered. The hard limit stays as it was, which lets the destructor
    // raise the soft one again without privileges.
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    // The limit goes back first, while the signal is still ignored. The limit and the handler
    // belong to the whole process, so other threads feel them as well.
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  // A copy would restore the limit and the handler a second time, possibly while another object
  // still relies on them.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previousHandler_)(int) = nullptr;
};

// Gives each test an empty folder of its own, so an exact listing of names proves that nothing
// else was left there.
class TemplateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavro-files-XXXXXX").string();
    // A fatal failure here skips the test body, which would otherwise run with an empty folder
    // path and write into the working directory.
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
  // Buffers mostly exceed the declared length, so a save that wrote the whole buffer would show.
  // In the ANSI case declaring 0x0102, bytes 10 and 11 are 7D A2 from the pattern: a length read
  // from four bytes would be 16940450 instead of 258.
  const Case cases[] = {
      {"ISO 0x0000010E", RecordKind::iso, 270, 300},
      {"ISO, no minutiae", RecordKind::iso, kMinTemplateFileBytes, 40},
      {"ISO, the largest record", RecordKind::iso, kMaxTemplateFileBytes, kMaxTemplateFileBytes},
      {"ANSI 0x001E, no minutiae", RecordKind::ansi, 30, 64},
      {"ANSI uses only bytes 8..9", RecordKind::ansi, 0x0102, 0x0200},
      {"ANSI 0xFFFF", RecordKind::ansi, 0xFFFF, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes record = recordBytes(c.kind, c.declared, c.bufferSize);
    // The path is reused: the 30-byte case follows the 270-byte one, so a tail left over from the
    // longer file would show.
    const fs::path p = dir_ / "saved.bin";
    ASSERT_EQ(save(c.kind, p, record), TAVRO_OK);
    const Bytes file = readFile(p);
    EXPECT_EQ(file, Bytes(record.begin(), record.begin() + c.declared));
  }
}

TEST_F(TemplateFiles, LoadRefusesLengthsOutsideTheBoundsAndKeepsThePreviousRecord) {
  // The buffer holds the record of an earlier load: a refused file must not leave it looking
  // like a fresh load of that record, nor any part of it overwritten.
  struct Case {
    const char* name;
    RecordKind kind;
    std::uint32_t declared;
    std::size_t fileSize;
  };
  // The bounds are 30 and 67095 bytes. The files that declare too much really hold that many
  // bytes, so the upper bound has to refuse them and not a short read. ANSI needs no such case,
  // since its field ends at 65535.
  const Case cases[] = {
      {"ISO length 0", RecordKind::iso, 0, 64},
      {"ISO length 11", RecordKind::iso, 11, 64},
      {"ISO length 12, the header alone", RecordKind::iso, 12, 64},
      {"ISO length 29", RecordKind::iso, 29, 64},
      {"ISO one past the largest record, all in the file", RecordKind::iso,
       kMaxTemplateFileBytes + 1, kMaxTemplateFileBytes + 1},
      {"ISO 100000, all in the file", RecordKind::iso, 100000, 100000},
      {"ANSI length 0 (the long length form)", RecordKind::ansi, 0, 64},
      {"ANSI length 11", RecordKind::ansi, 11, 64},
      {"ANSI length 29", RecordKind::ansi, 29, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes previous = recordBytes(c.kind, 270, 270);
    const fs::path earlier = dir_ / "earlier.bin";
    writeFile(earlier, previous);
    Bytes buffer(c.fileSize + previous.size(), kSentinel);  // room for whatever a load might copy
    ASSERT_EQ(load(c.kind, earlier, buffer), TAVRO_OK);
    const Bytes before = buffer;

    const fs::path p = dir_ / "bad-length.bin";
    Bytes contents = recordBytes(c.kind, c.declared, c.fileSize);
    // Both records come from the same pattern, so their first eight bytes would be equal and a
    // partial copy of them invisible. The flip turns byte 0 from 11 into 244.
    contents[0] = previous[0] ^ 0xFF;  // differs from the earlier record where a copy would start
    writeFile(p, contents);
    EXPECT_EQ(load(c.kind, p, buffer), TAVRO_CANNOT_OPEN);
    EXPECT_EQ(buffer, before);
  }
}

TEST_F(TemplateFiles, LoadTakesTheBoundsThemselves) {
  for (RecordKind kind : {RecordKind::iso, RecordKind::ansi}) {
    // For ANSI the largest length is what two bytes can hold, which lies below the ISO bound.
    const std::uint32_t largest = kind == RecordKind::iso ? kMaxTemplateFileBytes : 0xFFFF;
    for (std::uint32_t declared : {kMinTemplateFileBytes, largest}) {
      SCOPED_TRACE(std::string(kindName(kind)) + " " + std::to_string(declared));
      const Bytes contents = recordBytes(kind, declared, declared);
      const fs::path p = dir_ / "bound.bin";
      writeFile(p, contents);
      // The buffer has exactly the declared size, so the comparison covers the record to its last
      // byte.
      Bytes buffer(declared, kSentinel);
      ASSERT_EQ(load(kind, p, buffer), TAVRO_OK);
      EXPECT_EQ(buffer, contents);
    }
  }
}

TEST_F(TemplateFiles, SaveRefusesLengthsOutsideTheBoundsBeforeOpening) {
  struct Case {
    const char* name;
    RecordKind kind;
    std::uint32_t declared;
  };
  const Case cases[] = {
      {"ISO length 0", RecordKind::iso, 0},
      {"ISO length 29", RecordKind::iso, 29},
      {"ISO 100000 on a 510-byte record", RecordKind::iso, 100000},
      {"ISO one past the largest record", RecordKind::iso, kMaxTemplateFileBytes + 1},
      {"ANSI length 0", RecordKind::ansi, 0},
      {"ANSI length 11", RecordKind::ansi, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is 510 bytes whatever it declares: a save must not read past them.
    const Bytes record = recordBytes(c.kind, c.declared, 510);
    const fs::path fresh = dir_ / "fresh.bin";
    // The length has to be checked before the file is created, or an empty file would remain at
    // this path.
    EXPECT_EQ(save(c.kind, fresh, record), TAVRO_CANNOT_OPEN);
    EXPECT_FALSE(fs::exists(fresh));

    const fs::path existing = dir_ / "existing.bin";
    const Bytes previous = recordBytes(c.kind, 54, 54);
    writeFile(existing, previous);
    EXPECT_EQ(save(c.kind, existing, record), TAVRO_CANNOT_OPEN);
    EXPECT_EQ(readFile(existing), previous);
    // The listing also catches a temporary file left beside the target, which comparing the target
    // alone would miss.
    EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"existing.bin"});
    fs::remove(existing);
  }
}

TEST_F(TemplateFiles, FailedSaveKeepsThePreviousFileAndLeavesNothingBehind) {
  const Bytes previous = recordBytes(RecordKind::iso, 54, 54);
  const Bytes record = recordBytes(RecordKind::iso, 510, 510);
  const fs::path target = dir_ / "finger.iso";
  writeFile(target, previous);

  {
    // The new file is made, then its bytes do not all reach the disk.
    const FileSizeLimit limit(100);
    // Of the 510 bytes only the first 100 can be written, so the failure comes midway. A save that
    // wrote straight into the target would by then have destroyed the old 54-byte record.
    EXPECT_EQ(FP_SaveISOminutia(kAnyHandle, target.c_str(), record.data()), TAVRO_CANNOT_OPEN);
  }
  EXPECT_EQ(readFile(target), previous);
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"finger.iso"});

  // A folder that cannot be written: the new file cannot be made beside the target.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  const bool writable = ::access(dir_.c_str(), W_OK) == 0;  // as the superuser it still is
  if (!writable) {
    EXPECT_EQ(FP_SaveISOminutia(kAnyHandle, target.c_str(), record.data()), TAVRO_CANNOT_OPEN);
    EXPECT_EQ(readFile(target), previous);
  }
  // Write permission must return before the saves below and before TearDown, which cannot remove
  // entries from a folder it may not write. The expectations above do not leave the test when they
  // fail, so this line is still reached.
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"finger.iso"});

  // Then a save that works replaces the file whole, a longer one with a shorter one too, and the
  // file keeps its permissions.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(FP_SaveISOminutia(kAnyHandle, target.c_str(), record.data()), TAVRO_OK);
  EXPECT_EQ(readFile(target), record);
  // A replacement file starts with a mode of its own, so the save has to carry over the old one;
  // here owner-only access must not widen.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(FP_SaveISOminutia(kAnyHandle, target.c_str(), previous.data()), TAVRO_OK);
  EXPECT_EQ(readFile(target), previous);
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"finger.iso"});
}

// A save through a symbolic link replaces the file it points to, in that file's folder, and
// keeps the link, as writing through the link did; a dangling link is written through.
TEST_F(TemplateFiles, SaveThroughALinkReplacesTheLinkedFile) {
  const Bytes previous = recordBytes(RecordKind::iso, 54, 54);
  const Bytes record = recordBytes(RecordKind::iso, 510, 510);
  fs::create_directory(dir_ / "store");
  writeFile(dir_ / "store" / "finger.iso", previous);
  fs::create_symlink(dir_ / "store" / "finger.iso", dir_ / "link.iso");
  // The relative target is resolved against the folder of the link, not the working directory. The
  // save thus follows two links, chain.iso to link.iso to store/finger.iso.
  fs::create_symlink("link.iso", dir_ / "chain.iso");

  ASSERT_EQ(FP_SaveISOminutia(kAnyHandle, (dir_ / "chain.iso").c_str(), record.data()), TAVRO_OK);
  EXPECT_TRUE(fs::is_symlink(dir_ / "chain.iso"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.iso"));
  EXPECT_EQ(readFile(dir_ / "store" / "finger.iso"), record);
  EXPECT_EQ(namesIn(dir_ / "store"), std::vector<std::string>{"finger.iso"});

  // A link can be made before its target exists; the save has to create new.iso in the store
  // folder and leave the link in place.
  fs::create_symlink(dir_ / "store" / "new.iso", dir_ / "dangling.iso");
  ASSERT_EQ(FP_SaveISOminutia(kAnyHandle, (dir_ / "dangling.iso").c_str(), previous.data()), TAVRO_OK);
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.iso"));
  EXPECT_EQ(readFile(dir_ / "store" / "new.iso"), previous);
}

TEST_F(TemplateFiles, ConcurrentSavesIntoOneFolderEachLeaveAWholeRecord) {
  // Threads save, at once and repeatedly, each to its own file and all to one shared file: every
  // save succeeds, and the shared file is always one record whole, never a mixture.
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::vector<Bytes> records;
  for (int t = 0; t < kThreads; ++t) {
    // The lengths are 60, 66 and so on up to 90, one for each thread, so a file that mixes two
    // records has the wrong length or mixed contents.
    Bytes r = recordBytes(RecordKind::iso, static_cast<std::uint32_t>(60 + 6 * t), 60 + 6 * t);
    // The fill starts at byte 12 to spare the length field in bytes 8 to 11, which the save reads.
    std::fill(r.begin() + 12, r.end(), static_cast<std::uint8_t>(t));
    records.push_back(r);
  }
  const fs::path shared = dir_ / "shared.iso";
  // Each thread counts in its own element, so no lock is needed; the counts are read only after
  // the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads
    // run. Everything else is captured by reference and outlives the joins.
    threads.emplace_back([&, t] {
      const fs::path own = dir_ / ("own-" + std::to_string(t) + ".iso");
      for (int round = 0; round < kRounds; ++round) {
        if (FP_SaveISOminutia(kAnyHandle, shared.c_str(), records[t].data()) != TAVRO_OK) ++failures[t];
        if (FP_SaveISOminutia(kAnyHandle, own.c_str(), records[t].data()) != TAVRO_OK) ++failures[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // Which thread saves last is not fixed, so any one of the records is accepted, provided it is
  // whole.
  EXPECT_NE(std::find(records.begin(), records.end(), readFile(shared)), records.end());
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(readFile(dir_ / ("own-" + std::to_string(t) + ".iso")), records[t]);
  // Six own files and the shared one make seven.
  EXPECT_EQ(namesIn(dir_).size(), static_cast<std::size_t>(kThreads + 1)) << "a temporary file is left";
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
    // Trailing bytes in the file are no error, but they must not reach the caller: bytes 52 to 79
    // of the buffer keep the sentinel.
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
    // A linear congruential generator with a fixed start gives the same bytes on every run; the
    // unsigned product wraps at 32 bits by definition.
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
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
    // A length of 30 is valid for both kinds, so only the missing folder can make this save fail.
    EXPECT_EQ(save(kind, missing, recordBytes(kind, 30, 30)), TAVRO_CANNOT_OPEN);
    EXPECT_FALSE(fs::exists(missing.parent_path()));
    EXPECT_TRUE(namesIn(dir_).empty());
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
  // With 11 bytes the ISO length field lacks its last byte. The ANSI field is complete at that
  // point, yet the file is refused too, because both kinds need a 12-byte header. The files of 39
  // bytes declare 40 and test the other edge.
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
  // On Linux a directory can be opened for reading and only the read fails, so checking the open
  // alone would not catch this. The export gives the same code for both failures.
  EXPECT_EQ(load(RecordKind::iso, dir_, buffer), TAVRO_CANNOT_OPEN) << "a directory";
  EXPECT_EQ(buffer, Bytes(64, kSentinel));
}

TEST_F(TemplateFiles, WriteFailureIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  // /dev/full opens, then fails every write with "no space left".
  for (RecordKind kind : {RecordKind::iso, RecordKind::ansi}) {
    SCOPED_TRACE(kindName(kind));
    // With buffered output, 30 bytes would fail only at the flush or close, so a save that checked
    // nothing but the write call would report success.
    EXPECT_EQ(save(kind, "/dev/full", recordBytes(kind, 30, 30)), TAVRO_CANNOT_OPEN);
  }
}

// A file holding a standard record of the kind, with the letters and resolution bytes by which
// the template reader recognises its layout.
Bytes standardFile(RecordKind kind, std::uint32_t declared, std::size_t size) {
  Bytes r = recordBytes(kind, declared, size);
  std::copy(std::begin(templates::kFormatLetters), std::end(templates::kFormatLetters), r.begin());
  if (kind == RecordKind::iso) {
    r[templates::kIsoXResolutionLow] = r[templates::kIsoYResolutionLow] = templates::kStandardResolution;
  } else {
    // The pattern must not happen to leave the standard resolution at the ISO position, or the
    // file could be taken for an ISO record.
    r[templates::kIsoXResolutionLow] = 0;
    r[templates::kAnsiXResolutionLow] = r[templates::kAnsiYResolutionLow] = templates::kStandardResolution;
  }
  return r;
}

TEST_F(TemplateFiles, AnyTemplateFileIsReadAndRefusedAsTheLoadsDo) {
  struct Case {
    const char* name;
    Bytes contents;
    FileRefusal refusal;
    Bytes expected;  // the bytes read
  };
  const Bytes iso = standardFile(RecordKind::iso, 54, 80);
  // Read as an ISO length, bytes 8 to 11 would be 00 40 7D A2, or 4226466, far past the upper
  // bound. Accepting this file with 64 bytes shows that the layout was recognised before the
  // length was read.
  const Bytes ansi = standardFile(RecordKind::ansi, 64, 90);  // bytes 10..11 would make ISO huge
  Bytes compact(300);
  // Starting with 1, 2, 3, these bytes carry no format letters, so the file counts as compact.
  // That form declares no length: at most 256 bytes are read, and a shorter file is accepted as it
  // is.
  for (std::size_t i = 0; i < compact.size(); ++i) compact[i] = static_cast<std::uint8_t>(i + 1);
  // An empty file is not refused here, although the load exports refuse one: it gives zero bytes
  // and leaves the judgement to the caller.
  const Case cases[] = {
      {"ISO with trailing bytes", iso, FileRefusal::none, Bytes(iso.begin(), iso.begin() + 54)},
      {"ANSI with trailing bytes", ansi, FileRefusal::none, Bytes(ansi.begin(), ansi.begin() + 64)},
      {"compact, longer than 256", compact, FileRefusal::none, Bytes(compact.begin(), compact.begin() + 256)},
      {"compact, cut short", Bytes(compact.begin(), compact.begin() + 100), FileRefusal::none,
       Bytes(compact.begin(), compact.begin() + 100)},
      {"empty", {}, FileRefusal::none, {}},
      {"standard, 11 bytes", Bytes(iso.begin(), iso.begin() + 11), FileRefusal::lengthFieldCut, {}},
      {"ISO declaring 11", standardFile(RecordKind::iso, 11, 80), FileRefusal::lengthTooSmall, {}},
      {"ANSI declaring 0", standardFile(RecordKind::ansi, 0, 80), FileRefusal::lengthTooSmall, {}},
      {"ISO declaring one past the largest", standardFile(RecordKind::iso, kMaxTemplateFileBytes + 1, 80),
       FileRefusal::lengthTooLarge, {}},
      {"ISO declaring 100, 80 in the file", standardFile(RecordKind::iso, 100, 80), FileRefusal::cutOff, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / "any.bin";
    writeFile(p, c.contents);
    // The old contents must go in every case. After a refusal the vector is empty, unlike the
    // buffer of a refused load, which keeps its bytes.
    Bytes bytes(3, kSentinel);
    const TemplateFileRead read = readTemplateFile(p.c_str(), bytes);
    EXPECT_EQ(read.refusal, c.refusal);
    EXPECT_EQ(bytes, c.expected);
  }

  Bytes bytes;
  // Failing to open and failing to read are told apart here, where the exports return one code for
  // both.
  EXPECT_EQ(readTemplateFile((dir_ / "none").c_str(), bytes).refusal, FileRefusal::cannotOpen);
  EXPECT_EQ(readTemplateFile(dir_.c_str(), bytes).refusal, FileRefusal::cannotRead) << "a folder";
  if (fs::exists("/dev/zero")) {
    // Endless input: read no further than a compact template.
    EXPECT_EQ(readTemplateFile("/dev/zero", bytes).refusal, FileRefusal::none);
    EXPECT_EQ(bytes, Bytes(templates::kCompactBytes, 0));
  }
}

TEST(TemplateFileRefusals, SayWhatIsWrongWithTheNumbers) {
  // The second value is the length the file declared, which the text repeats. A cut length field
  // has no such number, so its 0 does not appear. The bounds are spelled out in the expected text,
  // so changing either constant means changing it here too.
  EXPECT_EQ(describeRefusal({FileRefusal::lengthTooSmall, 11}),
            "declares 11 bytes, fewer than the 30 of the smallest record");
  EXPECT_EQ(describeRefusal({FileRefusal::lengthTooLarge, 100000}),
            "declares 100000 bytes, more than the 67095 of the largest record");
  EXPECT_EQ(describeRefusal({FileRefusal::cutOff, 540}), "declares 540 bytes but ends before them");
  EXPECT_EQ(describeRefusal({FileRefusal::lengthFieldCut, 0}),
            "shorter than 12 bytes: its length field is incomplete");
}

TEST_F(TemplateFiles, CheckedFormsRefuseShortSpans) {
  const fs::path p = dir_ / "checked.iso";
  const Bytes record = recordBytes(RecordKind::iso, 40, 40);

  // The span carries its size, so this form can refuse a record that declares 40 bytes but has 39,
  // which the exports cannot see from a bare pointer.
  EXPECT_EQ(saveTemplateFile(p.c_str(), RecordKind::iso, std::span(record).first(39)),
            Status::bufferTooSmall);
  // Here the length field itself is incomplete, so the size has to be checked before the length is
  // read.
  EXPECT_EQ(saveTemplateFile(p.c_str(), RecordKind::iso, std::span(record).first(11)),
            Status::bufferTooSmall);
  EXPECT_FALSE(fs::exists(p));
  ASSERT_EQ(saveTemplateFile(p.c_str(), RecordKind::iso, std::span(record)), Status::ok);

  Bytes small(39, kSentinel);
  // The file is whole and only the caller's buffer is one byte short, hence a status of its own;
  // nothing may be copied before that check.
  EXPECT_EQ(loadTemplateFile(p.c_str(), RecordKind::iso, std::span(small)), Status::bufferTooSmall);
  EXPECT_EQ(small, Bytes(39, kSentinel));

  Bytes exact(40, kSentinel);
  std::uint32_t length = 0;
  // The length pointer is optional, as the call above leaves it out; when given, it receives the
  // number of bytes loaded.
  ASSERT_EQ(loadTemplateFile(p.c_str(), RecordKind::iso, std::span(exact), &length), Status::ok);
  EXPECT_EQ(length, 40u);
  EXPECT_EQ(exact, record);
}

}  // namespace
}  // namespace tavro
