#include "api/template_files.h"

#include <cstdio>
#include <memory>

#include "base/bytes.h"

namespace tavro {
namespace {

// The header read on load: three 4-byte words, the length field among them.
constexpr std::size_t kHeaderWord = 4;
constexpr std::size_t kHeaderWords = 3;
constexpr std::size_t kHeaderBytes = kHeaderWord * kHeaderWords;
constexpr std::size_t kLengthFieldOffset = 8;

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Bytes from the current position to the end of the file, the position kept; -1 if unknown.
long remainingBytes(std::FILE* f) {
  const long here = std::ftell(f);
  if (here < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(f);
  if (std::fseek(f, here, SEEK_SET) != 0 || end < here) return -1;
  return end - here;
}

}  // namespace

std::uint32_t declaredRecordLength(RecordKind kind, const std::uint8_t* header) {
  const std::uint8_t* field = header + kLengthFieldOffset;
  return kind == RecordKind::iso ? readBe32(field) : readBe16(field);
}

Status saveTemplateFile(const char* path, RecordKind kind, const std::uint8_t* record) {
  const std::size_t length = declaredRecordLength(kind, record);  // before anything is opened
  File file{std::fopen(path, "wb")};
  if (!file) return Status::failed;
  const std::size_t written = std::fwrite(record, 1, length, file.get());
  // The close flushes the last bytes; a failure there loses them just as a short write does.
  const int closed = std::fclose(file.release());
  return written == length && closed == 0 ? Status::ok : Status::failed;
}

Status saveTemplateFile(const char* path, RecordKind kind, std::span<const std::uint8_t> record) {
  if (record.size() < lengthFieldEnd(kind) ||
      record.size() < declaredRecordLength(kind, record.data()))
    return Status::bufferTooSmall;
  return saveTemplateFile(path, kind, record.data());
}

Status loadTemplateFile(const char* path, RecordKind kind, std::uint8_t* buffer,
                        std::size_t capacity, std::uint32_t* length) {
  File file{std::fopen(path, "rb")};
  if (!file) return Status::failed;

  std::uint8_t header[kHeaderBytes] = {};
  std::size_t got = 0;
  for (std::size_t word = 0; word < kHeaderWords; ++word)
    got += std::fread(header + word * kHeaderWord, 1, kHeaderWord, file.get());
  if (got < kHeaderBytes) return Status::failed;  // length field incomplete: no record here

  const std::uint32_t declared = declaredRecordLength(kind, header);
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) return Status::failed;
  // A file that ends before the declared length holds a cut-off record: refuse it before the
  // caller's buffer is touched.
  const long available = remainingBytes(file.get());
  if (available < 0 || static_cast<unsigned long>(available) < declared) return Status::failed;
  if (declared > capacity) return Status::bufferTooSmall;

  if (std::fread(buffer, 1, declared, file.get()) != declared) return Status::failed;
  if (length != nullptr) *length = declared;
  return Status::ok;
}

}  // namespace tavro
