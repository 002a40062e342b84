// Template files: a record stored as exactly its own bytes, its length taken from the record's
// total-length field. The record is not otherwise interpreted, so scrambled or unusual records go
// to disk and back unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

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

// Total length a record declares; `header` must hold lengthFieldEnd(kind) bytes.
[[nodiscard]] std::uint32_t declaredRecordLength(RecordKind kind, const std::uint8_t* header);

// A load into a buffer whose size the caller vouches for (the C exports' contract).
inline constexpr std::size_t kUncheckedCapacity = std::numeric_limits<std::size_t>::max();

// Writes the first L bytes of the record, L from its length field. The record must be readable
// for L bytes (and for its length field). Status::failed when the file cannot be opened or
// the bytes do not all reach it.
Status saveTemplateFile(const char* path, RecordKind kind, const std::uint8_t* record);

// Checked form: Status::bufferTooSmall, before anything is opened, when the span does not hold
// the length field or the L bytes it declares.
Status saveTemplateFile(const char* path, RecordKind kind, std::span<const std::uint8_t> record);

// Reads the record stored at path: L from the file's length field, then the file's first L bytes
// into `buffer`. Status::failed, with the buffer untouched, when the file cannot be opened, is
// shorter than 12 bytes (its length field is incomplete) or shorter than L.
// Status::bufferTooSmall, with the buffer untouched, when L exceeds `capacity`. On success
// `*length` (when given) receives L.
Status loadTemplateFile(const char* path, RecordKind kind, std::uint8_t* buffer,
                        std::size_t capacity = kUncheckedCapacity,
                        std::uint32_t* length = nullptr);

// Checked form of the load: the span's size is the capacity.
inline Status loadTemplateFile(const char* path, RecordKind kind, std::span<std::uint8_t> buffer,
                               std::uint32_t* length = nullptr) {
  return loadTemplateFile(path, kind, buffer.data(), buffer.size(), length);
}

}  // namespace tavro
