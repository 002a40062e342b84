// Template files: a record stored as exactly its own bytes, its length taken from the record's
// total-length field. The record is not otherwise interpreted, so scrambled or unusual records go
// to disk and back unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "base/status.h"

namespace tavro {

// Which length field a record carries.
enum class RecordKind : std::uint8_t {
  iso,   // ISO/IEC 19794-2: 32 bits at bytes 8..11
  ansi,  // ANSI INCITS 378: 16 bits at bytes 8..9 (a longer length form is not looked at)
};

// Bytes of the header that must be present to read the length field.
[[nodiscard]] constexpr std::size_t lengthFieldEnd(RecordKind kind) {
  return kind == RecordKind::iso ? 12 : 10;
}

// Bytes a load reads before it looks at the length field (three words of 4 bytes).
inline constexpr std::size_t kTemplateFileHeaderBytes = 12;

// The lengths a template file may declare, for both kinds of record.
//
// The smallest record is a header with one finger view and no minutia: 30 bytes (ISO: record
// header 24, finger view header 4, extended-data length 2; ANSI: record header 26, finger view
// header 4). A length below it cannot be a record, and loading it would leave most of the
// caller's buffer holding whatever it held before.
inline constexpr std::uint32_t kMinTemplateFileBytes = 30;
// The largest record of one finger view: ISO header 24, finger view header 4, 255 minutiae of
// 6 bytes, extended-data length 2 and the largest extended-data block, 65535 bytes. It is far
// above what this library writes (30 + 6 x 80 = 510 bytes; 30 + 6 x 90 from the tool's
// conversions) and holds any record of several views short of tens of kilobytes of extended
// data; the ANSI length field, 16 bits, cannot exceed it at all.
inline constexpr std::uint32_t kMaxTemplateFileBytes = 24 + 4 + 255 * 6 + 2 + 65535;
static_assert(kMaxTemplateFileBytes == 67095);

// Why a template file, or a record to be saved, is refused.
enum class FileRefusal : std::uint8_t {
  none,
  cannotOpen,       // the file cannot be opened
  cannotRead,       // the file opens but its bytes cannot be read (a folder, a read error)
  lengthFieldCut,   // the file ends before its 12th byte: the length field is incomplete
  lengthTooSmall,   // the declared length is below kMinTemplateFileBytes
  lengthTooLarge,   // the declared length is above kMaxTemplateFileBytes
  cutOff,           // the file ends before the declared length
};

// What a read of a template file found: the refusal, if any, and the declared length (0 when
// the length field was not reached).
struct TemplateFileRead {
  FileRefusal refusal = FileRefusal::none;
  std::uint32_t declared = 0;
  [[nodiscard]] bool ok() const { return refusal == FileRefusal::none; }
};

// The refusal of a declared length, FileRefusal::none for one within the bounds above.
[[nodiscard]] constexpr FileRefusal checkTemplateFileLength(std::uint32_t declared) {
  if (declared < kMinTemplateFileBytes) return FileRefusal::lengthTooSmall;
  if (declared > kMaxTemplateFileBytes) return FileRefusal::lengthTooLarge;
  return FileRefusal::none;
}

// The reason in words, for a message that names the file before it ("declares 11 bytes, fewer
// than the 30 of the smallest record").
[[nodiscard]] std::string describeRefusal(const TemplateFileRead& read);

// Total length a record declares; `header` must hold lengthFieldEnd(kind) bytes.
[[nodiscard]] std::uint32_t declaredRecordLength(RecordKind kind, const std::uint8_t* header);

// A load into a buffer whose size the caller vouches for (the C exports' contract).
inline constexpr std::size_t kUncheckedCapacity = std::numeric_limits<std::size_t>::max();

// Writes the first L bytes of the record, L from its length field; the record must be readable
// for L bytes (and for its length field). Status::failed, before anything is opened, when L is
// outside kMinTemplateFileBytes..kMaxTemplateFileBytes.
//
// The bytes go to a new file beside the target, which replaces the target only once every byte
// is written and flushed; Status::failed when that file cannot be made, the bytes do not all
// reach it or it cannot replace the target, and then the target is as it was and the new file is
// gone. A target that exists and is not a regular file (a device, a pipe) is written directly.
Status saveTemplateFile(const char* path, RecordKind kind, const std::uint8_t* record);

// Checked form: Status::bufferTooSmall, before anything is opened, when the span does not hold
// the length field or the L bytes it declares (a length outside the bounds gives Status::failed
// first).
Status saveTemplateFile(const char* path, RecordKind kind, std::span<const std::uint8_t> record);

// Reads the record stored at path: L from the file's length field, then the file's first L bytes
// into `buffer`. Status::failed, with the buffer untouched, when the file cannot be opened or
// read, is shorter than 12 bytes (its length field is incomplete), declares an L outside
// kMinTemplateFileBytes..kMaxTemplateFileBytes, or is shorter than L. Status::bufferTooSmall,
// with the buffer untouched, when L exceeds `capacity`. On success `*length` (when given)
// receives L. Bytes after the first L are not read.
Status loadTemplateFile(const char* path, RecordKind kind, std::uint8_t* buffer,
                        std::size_t capacity = kUncheckedCapacity,
                        std::uint32_t* length = nullptr);

// Checked form of the load: the span's size is the capacity.
inline Status loadTemplateFile(const char* path, RecordKind kind, std::span<std::uint8_t> buffer,
                               std::uint32_t* length = nullptr) {
  return loadTemplateFile(path, kind, buffer.data(), buffer.size(), length);
}

// A template file of any format, as the tool and the Python package read one. A file starting
// with the letters "FMR" holds a standard record: its kind is judged as the template reader
// judges it (ISO when byte 19 is 197, else ANSI when bytes 21 and 23 are, else ISO), and it is
// then read and refused exactly as loadTemplateFile reads and refuses it, `bytes` receiving the
// L declared bytes. One exception: when the judged kind's length is outside the bounds, the
// other kind's is within them and its L bytes are a whole standard record of some edition
// (decodeStandardRecord), those bytes are read (an ANSI record at 1000 dpi, for one). Any other file is taken for a compact template: `bytes` receives its first
// 256 bytes (fewer when it is shorter), for the template reader to judge. Nothing past those
// bytes is read. On a refusal `bytes` is empty.
[[nodiscard]] TemplateFileRead readTemplateFile(const char* path, std::vector<std::uint8_t>& bytes);

}  // namespace tavro
