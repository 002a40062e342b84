// Fuzz target of the template files and of the tool's reading of them: the input is a file's
// contents (after one selector byte), loaded through the checked C++ form and the exports with
// buffers of exactly the declared length, saved back where the record is complete, and shown as
// `tavro inspect` shows it.
//
// Input: byte 0 chooses the record kind (bit 0: ISO or ANSI) and the checked load's capacity
// (bits 1..3, see capacityFor); the rest is the file.
#include "tavroapi.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/template_files.h"
#include "fuzz_support.h"
#include "inspect.h"

namespace {

using tavro::RecordKind;
using tavro::Status;
using tavro::fuzz::ExactBytes;
namespace fs = std::filesystem;

constexpr std::uint8_t kUntouched = 0xA5;
constexpr std::int32_t kHandle = TAVRO_CONNECTION_HANDLE;

// This process's two scratch files, removed at exit.
struct ScratchFiles {
  fs::path dir = fs::temp_directory_path() / ("tavro-fuzz-" + std::to_string(getpid()));
  std::string in = (dir / "in.rec").string();
  std::string out = (dir / "out.rec").string();
  ScratchFiles() { fs::create_directories(dir); }
  ~ScratchFiles() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};
const ScratchFiles& scratch() {
  static const ScratchFiles files;
  return files;
}

void writeAll(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  TAVRO_FUZZ_CHECK(f.good());
}

std::vector<std::uint8_t> readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The checked load's capacity: none, exactly the declared length, one byte less or more, the
// extraction's 510 bytes, or the whole file.
std::size_t capacityFor(std::uint8_t choice, std::size_t declared, std::size_t fileSize) {
  switch (choice % 6) {
    case 0: return 0;
    case 1: return declared;
    case 2: return declared == 0 ? 0 : declared - 1;
    case 3: return declared + 1;
    case 4: return 510;
    default: return fileSize;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavro::fuzz::Input in(data, size);
  const std::uint8_t selector = in.byte();
  const RecordKind kind = (selector & 1) != 0 ? RecordKind::ansi : RecordKind::iso;
  const std::span<const std::uint8_t> file = in.rest();
  const ScratchFiles& files = scratch();
  writeAll(files.in, file);

  // The load's documented outcome: the header needs 12 bytes, then the declared length must be
  // in the file and in the buffer.
  const bool headerThere = file.size() >= 12;
  const std::size_t declared =
      headerThere ? tavro::declaredRecordLength(kind, file.data()) : 0;
  const bool inFile = headerThere && declared <= file.size();
  // (Never more than the file and one byte: a declared length beyond the file is refused anyway.)
  const std::size_t capacity =
      std::min(capacityFor(static_cast<std::uint8_t>(selector >> 1), declared, file.size()),
               file.size() + 1);

  ExactBytes buffer(capacity, kUntouched);
  std::uint32_t length = 0xFFFFFFFF;
  const Status loaded = tavro::loadTemplateFile(files.in.c_str(), kind, buffer.data(), capacity, &length);
  if (!inFile) {
    TAVRO_FUZZ_CHECK(loaded == Status::failed);
  } else if (declared > capacity) {
    TAVRO_FUZZ_CHECK(loaded == Status::bufferTooSmall);
  } else {
    TAVRO_FUZZ_CHECK(loaded == Status::ok);
    TAVRO_FUZZ_CHECK(length == declared);
    TAVRO_FUZZ_CHECK(std::equal(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(declared), buffer.data()));
    TAVRO_FUZZ_CHECK(std::all_of(buffer.data() + declared, buffer.data() + capacity,
                                 [](std::uint8_t b) { return b == kUntouched; }));
  }
  if (loaded != Status::ok) {
    TAVRO_FUZZ_CHECK(buffer.allEqualTo(kUntouched));
    TAVRO_FUZZ_CHECK(length == 0xFFFFFFFF);
  }

  // The export, whose buffer holds exactly the declared length (nothing when it is refused).
  ExactBytes exact(inFile ? declared : 0, kUntouched);
  const std::int32_t exported = kind == RecordKind::iso
                                    ? FP_LoadISOminutia(kHandle, files.in.c_str(), exact.data())
                                    : FP_LoadM1minutia(kHandle, files.in.c_str(), exact.data());
  TAVRO_FUZZ_CHECK(exported == (inFile ? TAVRO_OK : TAVRO_CANNOT_OPEN));
  if (inFile) {
    TAVRO_FUZZ_CHECK(exact.equals(file.first(declared)));
  } else {
    TAVRO_FUZZ_CHECK(exact.allEqualTo(kUntouched));
  }

  // A save writes exactly the declared bytes; the record handed over holds those and its length
  // field, and nothing more. The checked form refuses a span that lacks either.
  const std::size_t fieldEnd = tavro::lengthFieldEnd(kind);
  const bool saveable = file.size() >= fieldEnd &&
                        tavro::declaredRecordLength(kind, file.data()) <= file.size();
  TAVRO_FUZZ_CHECK((tavro::saveTemplateFile(files.out.c_str(), kind, file) == Status::bufferTooSmall) ==
                   !saveable);
  if (saveable) {
    const std::size_t toWrite = tavro::declaredRecordLength(kind, file.data());
    TAVRO_FUZZ_CHECK(readAll(files.out) == std::vector<std::uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(toWrite)));
    const ExactBytes record(file.first(std::max(toWrite, fieldEnd)));
    const std::int32_t saved = kind == RecordKind::iso
                                   ? FP_SaveISOminutia(kHandle, files.out.c_str(), record.data())
                                   : FP_SaveM1minutia(kHandle, files.out.c_str(), record.data());
    TAVRO_FUZZ_CHECK(saved == TAVRO_OK);
    TAVRO_FUZZ_CHECK(readAll(files.out) == std::vector<std::uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(toWrite)));
  }

  // What `tavro inspect` makes of the file: a report for an accepted template, one entry for
  // each minutia the reader keeps.
  const tavro::cli::TemplateReport report = tavro::cli::inspectTemplate(file);
  tavro::templates::MinutiaSet set;
  TAVRO_FUZZ_CHECK(report.outcome == tavro::templates::readTemplate(file, set));
  if (tavro::templates::isAccepted(report.outcome)) {
    TAVRO_FUZZ_CHECK(report.minutiae.size() == static_cast<std::size_t>(set.count));
    TAVRO_FUZZ_CHECK(!report.header.dump().empty());
  } else {
    TAVRO_FUZZ_CHECK(report.minutiae.is_null() && report.header.is_null());
  }
  return 0;
}
