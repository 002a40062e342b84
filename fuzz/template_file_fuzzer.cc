// Fuzz target of the template files and of the tool's reading of them: the input is a file's
// contents (after one selector byte), loaded through the checked C++ form and the exports with
// buffers of exactly the declared length, saved back (refused outside the length bounds, the
// previous file then kept), and read and shown as `tavro inspect` reads and shows it.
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

#include "tavro/tavro.h"
#include "fuzz_support.h"

namespace {

using tavro::RecordKind;
using tavro::Status;
using tavro::fuzz::ExactBytes;
namespace fs = std::filesystem;

constexpr std::uint8_t kUntouched = 0xA5;
constexpr std::int32_t kHandle = TAVRO_CONNECTION_HANDLE;

// This process's two scratch files, removed at exit.
struct ScratchFiles {
  tavro::fuzz::ScratchFolder folder{"tavro-fuzz-"};
  std::string in = folder.path("in.rec");
  std::string out = folder.path("out.rec");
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

  // The load's documented outcome: the header needs 12 bytes, the declared length must lie
  // within the bounds, then it must be in the file and in the buffer.
  const bool headerThere = file.size() >= tavro::kTemplateFileHeaderBytes;
  const std::size_t declared =
      headerThere ? tavro::declaredRecordLength(kind, file.data()) : 0;
  const bool inBounds = headerThere && tavro::checkTemplateFileLength(static_cast<std::uint32_t>(declared)) ==
                                           tavro::FileRefusal::none;
  const bool inFile = inBounds && declared <= file.size();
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
  // field, and nothing more. The checked form refuses a span that lacks the length field
  // (bufferTooSmall), then a length outside the bounds (failed), then a span shorter than the
  // length (bufferTooSmall). A refused save leaves the previous file as it was, and no save
  // leaves a file of its own beside it.
  const std::vector<std::uint8_t> previous = readAll(files.out);
  const std::size_t fieldEnd = tavro::lengthFieldEnd(kind);
  const bool fieldThere = file.size() >= fieldEnd;
  const std::size_t toWrite = fieldThere ? tavro::declaredRecordLength(kind, file.data()) : 0;
  const bool writable = fieldThere && tavro::checkTemplateFileLength(static_cast<std::uint32_t>(toWrite)) ==
                                          tavro::FileRefusal::none;
  const Status checkedSave = tavro::saveTemplateFile(files.out.c_str(), kind, file);
  if (!fieldThere || (writable && toWrite > file.size())) {
    TAVRO_FUZZ_CHECK(checkedSave == Status::bufferTooSmall);
  } else if (!writable) {
    TAVRO_FUZZ_CHECK(checkedSave == Status::failed);
  } else {
    TAVRO_FUZZ_CHECK(checkedSave == Status::ok);
  }
  const std::vector<std::uint8_t> declaredBytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(
                                                                 checkedSave == Status::ok ? toWrite : 0));
  TAVRO_FUZZ_CHECK(readAll(files.out) == (checkedSave == Status::ok ? declaredBytes : previous));
  if (fieldThere && (!writable || toWrite <= file.size())) {
    // The export reads the record only as far as a save within the bounds writes it.
    const ExactBytes record(file.first(writable ? std::max(toWrite, fieldEnd) : fieldEnd));
    const std::vector<std::uint8_t> before = readAll(files.out);
    const std::int32_t saved = kind == RecordKind::iso
                                   ? FP_SaveISOminutia(kHandle, files.out.c_str(), record.data())
                                   : FP_SaveM1minutia(kHandle, files.out.c_str(), record.data());
    TAVRO_FUZZ_CHECK(saved == (writable ? TAVRO_OK : TAVRO_CANNOT_OPEN));
    TAVRO_FUZZ_CHECK(readAll(files.out) == (writable ? declaredBytes : before));
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(files.folder.dir())) ++entries;
  TAVRO_FUZZ_CHECK(entries <= 2);  // the input and, once a save has worked, the output

  // What `tavro inspect` makes of the file: its bytes as the tool reads them (a standard record
  // refused or cut to its declared length, anything else to a compact template's size), then a
  // report for an accepted template, one entry for each minutia the reader keeps.
  std::vector<std::uint8_t> bytes;
  const tavro::TemplateFileRead read = tavro::readTemplateFile(files.in.c_str(), bytes);
  const bool standard = file.size() >= 3 && std::equal(file.begin(), file.begin() + 3, "FMR");
  if (!standard) {
    TAVRO_FUZZ_CHECK(read.ok());
    TAVRO_FUZZ_CHECK(bytes.size() == std::min(file.size(), tavro::stages::kCompactBytes));
  } else if (read.ok()) {
    TAVRO_FUZZ_CHECK(bytes.size() == read.declared && read.declared >= tavro::kMinTemplateFileBytes &&
                     read.declared <= tavro::kMaxTemplateFileBytes);
  } else {
    TAVRO_FUZZ_CHECK(bytes.empty() && !tavro::describeRefusal(read).empty());
  }
  TAVRO_FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), file.begin()));
  if (!read.ok()) return 0;
  const tavro::TemplateReport report = tavro::inspectTemplate(bytes);
  tavro::MinutiaSet set;
  TAVRO_FUZZ_CHECK(report.outcome == tavro::readTemplate(std::span<const std::uint8_t>(bytes), set));
  if (tavro::isAccepted(report.outcome)) {
    TAVRO_FUZZ_CHECK(report.minutiae.size() == static_cast<std::size_t>(set.count));
    TAVRO_FUZZ_CHECK(!report.header.dump().empty());
  } else {
    TAVRO_FUZZ_CHECK(report.minutiae.is_null() && report.header.is_null());
  }
  return 0;
}
