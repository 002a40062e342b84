#include "templates/template_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/file_platform.h"
#include "base/bytes.h"
#include "templates/layouts.h"
#include "templates/standard_records.h"

namespace tavro {
namespace {

// The header read on load: three 4-byte words, the length field among them.
constexpr std::size_t kHeaderWord = 4;
constexpr std::size_t kHeaderWords = 3;
static_assert(kHeaderWord * kHeaderWords == kTemplateFileHeaderBytes);
constexpr std::size_t kLengthFieldOffset = 8;

// The bytes a standard record's layout is recognised by: up to the low byte of the ANSI
// vertical resolution (offset 23).
constexpr std::size_t kRecognitionBytes = templates::kAnsiYResolutionLow + 1;

// Attempts at a temporary name before a save gives up (a name is taken only by a leftover of a
// process that had this one's number, or by another copy of the library in this process).
constexpr int kTemporaryNameAttempts = 16;

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads the file's first 12 bytes into `header`; the number read.
std::size_t readHeader(std::FILE* f, std::uint8_t* header) {
  std::size_t got = 0;
  for (std::size_t word = 0; word < kHeaderWords; ++word)
    got += std::fread(header + word * kHeaderWord, 1, kHeaderWord, f);
  return got;
}

// The rest of a record whose first bytes, `head` (at least its length field, less than the
// smallest record), are already read: `bytes` receives the whole record, or nothing.
TemplateFileRead readRecordBody(std::FILE* f, RecordKind kind, std::span<const std::uint8_t> head,
                                std::vector<std::uint8_t>& bytes) {
  TemplateFileRead read{FileRefusal::none, declaredRecordLength(kind, head.data())};
  read.refusal = checkTemplateFileLength(read.declared);
  if (!read.ok()) return read;
  static_assert(kRecognitionBytes < kMinTemplateFileBytes, "the head is part of every record");
  bytes.assign(head.begin(), head.end());
  bytes.resize(read.declared);
  const std::size_t rest = read.declared - head.size();
  if (std::fread(bytes.data() + head.size(), 1, rest, f) != rest) {
    read.refusal = std::ferror(f) != 0 ? FileRefusal::cannotRead : FileRefusal::cutOff;
    bytes.clear();
  }
  return read;
}

// The refusal of a file whose header read gave `got` bytes, or none when the header is whole.
FileRefusal headerRefusal(std::FILE* f, std::size_t got) {
  if (got == kTemplateFileHeaderBytes) return FileRefusal::none;
  return std::ferror(f) != 0 ? FileRefusal::cannotRead : FileRefusal::lengthFieldCut;
}

// A standard record's kind as the template reader recognises its layout; ISO when the head is
// too short to tell (such a record is cut off anyway).
RecordKind standardKind(std::span<const std::uint8_t> head) {
  if (head.size() < kRecognitionBytes || head[templates::kIsoXResolutionLow] == templates::kStandardResolution)
    return RecordKind::iso;
  const bool ansi = head[templates::kAnsiXResolutionLow] == templates::kStandardResolution &&
                    head[templates::kAnsiYResolutionLow] == templates::kStandardResolution;
  return ansi ? RecordKind::ansi : RecordKind::iso;
}

bool isStandardRecord(std::span<const std::uint8_t> head) {
  constexpr std::size_t letters = sizeof templates::kFormatLetters;
  return head.size() >= letters && std::equal(head.begin(), head.begin() + letters, templates::kFormatLetters);
}

// A name for a save's temporary file: the target's name with a suffix that no other thread or
// process saving at the same moment uses (this process's number and a count of its saves).
std::string temporaryName(const char* path) {
  static std::atomic<unsigned long long> saves{0};
  std::string name(path);
  name.append(".tavro-")
      .append(std::to_string(files::processId()))
      .append("-")
      .append(std::to_string(saves.fetch_add(1, std::memory_order_relaxed)))
      .append(".tmp");
  return name;
}

// Opens a new temporary file beside `path`, its name in `name`; null when none can be made.
File createTemporary(const char* path, std::string& name) {
#if defined(_WIN32)
  constexpr const char* kNewFileMode = "wb";  // the Windows C runtime has no exclusive mode
#else
  constexpr const char* kNewFileMode = "wbx";  // fails rather than reuse an existing file
#endif
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    name = temporaryName(path);
    errno = 0;
    if (File file{std::fopen(name.c_str(), kNewFileMode)}) return file;
    if (errno != EEXIST) break;
  }
  return nullptr;
}

// Writes all `length` bytes and closes the file; false when any of them does not reach it.
bool writeAndClose(File file, const std::uint8_t* bytes, std::size_t length) {
  const bool written = std::fwrite(bytes, 1, length, file.get()) == length;
  const bool flushed = std::fflush(file.get()) == 0;
  // The close can still fail to hand the last bytes on; that loses them just as a short write.
  const bool closed = std::fclose(file.release()) == 0;
  return written && flushed && closed;
}

}  // namespace

std::uint32_t declaredRecordLength(RecordKind kind, const std::uint8_t* header) {
  const std::uint8_t* field = header + kLengthFieldOffset;
  return kind == RecordKind::iso ? readBe32(field) : readBe16(field);
}

std::string describeRefusal(const TemplateFileRead& read) {
  // Built by appending to one string (a literal + a temporary string trips a false overlap
  // warning in some compilers).
  std::string declares("declares ");
  declares.append(std::to_string(read.declared)).append(" bytes");
  std::string text;
  switch (read.refusal) {
    case FileRefusal::none: return "accepted";
    case FileRefusal::cannotOpen: return "cannot be opened";
    case FileRefusal::cannotRead: return "cannot be read";
    case FileRefusal::lengthFieldCut:
      return text.append("shorter than ")
          .append(std::to_string(kTemplateFileHeaderBytes))
          .append(" bytes: its length field is incomplete");
    case FileRefusal::lengthTooSmall:
      return declares.append(", fewer than the ")
          .append(std::to_string(kMinTemplateFileBytes))
          .append(" of the smallest record");
    case FileRefusal::lengthTooLarge:
      return declares.append(", more than the ")
          .append(std::to_string(kMaxTemplateFileBytes))
          .append(" of the largest record");
    case FileRefusal::cutOff: return declares.append(" but ends before them");
  }
  return "refused";
}

Status saveTemplateFile(const char* path, RecordKind kind, const std::uint8_t* record) {
  if (path == nullptr) return Status::failed;
  const std::uint32_t length = declaredRecordLength(kind, record);  // before anything is opened
  if (checkTemplateFileLength(length) != FileRefusal::none) return Status::failed;

  const std::string target = files::saveTarget(path);
  if (target.empty() || files::isSpecialFile(target.c_str())) {
    File file{std::fopen(path, "wb")};
    return file && writeAndClose(std::move(file), record, length) ? Status::ok : Status::failed;
  }
  std::string temporary;
  File file = createTemporary(target.c_str(), temporary);
  if (!file) return Status::failed;
  files::copyPermissions(target.c_str(), temporary.c_str());  // before any byte is in it
  if (writeAndClose(std::move(file), record, length) &&
      files::replaceFile(temporary.c_str(), target.c_str()))
    return Status::ok;
  std::remove(temporary.c_str());
  return Status::failed;
}

Status saveTemplateFile(const char* path, RecordKind kind, std::span<const std::uint8_t> record) {
  if (record.size() < lengthFieldEnd(kind)) return Status::bufferTooSmall;
  const std::uint32_t length = declaredRecordLength(kind, record.data());
  if (checkTemplateFileLength(length) != FileRefusal::none) return Status::failed;
  if (record.size() < length) return Status::bufferTooSmall;
  return saveTemplateFile(path, kind, record.data());
}

Status loadTemplateFile(const char* path, RecordKind kind, std::uint8_t* buffer,
                        std::size_t capacity, std::uint32_t* length) {
  if (path == nullptr) return Status::failed;
  File file{std::fopen(path, "rb")};
  if (!file) return Status::failed;

  std::uint8_t header[kTemplateFileHeaderBytes] = {};
  if (headerRefusal(file.get(), readHeader(file.get(), header)) != FileRefusal::none)
    return Status::failed;
  // The whole record is read before the caller's buffer is touched, so that a refused or
  // cut-off file leaves it as it was.
  std::vector<std::uint8_t> bytes;
  const TemplateFileRead read = readRecordBody(file.get(), kind, header, bytes);
  if (!read.ok()) return Status::failed;
  if (read.declared > capacity) return Status::bufferTooSmall;

  std::copy(bytes.begin(), bytes.end(), buffer);
  if (length != nullptr) *length = read.declared;
  return Status::ok;
}

TemplateFileRead readTemplateFile(const char* path, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  if (path == nullptr) return {FileRefusal::cannotOpen, 0};
  File file{std::fopen(path, "rb")};
  if (!file) return {FileRefusal::cannotOpen, 0};

  std::uint8_t head[kRecognitionBytes] = {};
  const std::size_t got = readHeader(file.get(), head);
  if (std::ferror(file.get()) != 0) return {FileRefusal::cannotRead, 0};
  if (!isStandardRecord(std::span(head, got))) {
    // A compact template has no length field: its fixed size is all there is to read.
    bytes.assign(head, head + got);
    bytes.resize(templates::kCompactBytes);
    const std::size_t rest = std::fread(bytes.data() + got, 1, bytes.size() - got, file.get());
    if (std::ferror(file.get()) != 0) {
      bytes.clear();
      return {FileRefusal::cannotRead, 0};
    }
    bytes.resize(got + rest);
    return {};
  }
  if (const FileRefusal refusal = headerRefusal(file.get(), got); refusal != FileRefusal::none)
    return {refusal, 0};
  const std::size_t more = std::fread(head + got, 1, kRecognitionBytes - got, file.get());
  const std::span<const std::uint8_t> known(head, got + more);
  const RecordKind kind = standardKind(known);
  const TemplateFileRead judged{checkTemplateFileLength(declaredRecordLength(kind, known.data())),
                                declaredRecordLength(kind, known.data())};
  if (judged.ok()) return readRecordBody(file.get(), kind, known, bytes);
  // The resolution bytes do not tell the kind of a record of another resolution or edition (an
  // ANSI INCITS 378 record at 1000 dpi, for one): where the other kind's length field declares a
  // possible length, and the bytes it gives are a whole standard record of some edition, the
  // record is the other kind's. Otherwise the refusal is the judged kind's.
  const RecordKind other = kind == RecordKind::iso ? RecordKind::ansi : RecordKind::iso;
  if (checkTemplateFileLength(declaredRecordLength(other, known.data())) == FileRefusal::none) {
    const TemplateFileRead read = readRecordBody(file.get(), other, known, bytes);
    if (read.ok() && templates::decodeStandardRecord(bytes).ok()) return read;
    bytes.clear();
  }
  return judged;
}

}  // namespace tavro
