// Small templates built in code for the template-format tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "templates/templates.h"

namespace tavro::templates::testing {

using Bytes = std::vector<std::uint8_t>;

// Builds minutiae templates in memory: ISO and ANSI records, compact templates and repeatable
// entry lists to fill them. The record builders size a zeroed buffer, write the header fields and
// let putEntry encode the entries one after another; compactTemplate lays out its three-byte
// entries itself. scrambledBlock works on a finished record and reads the count from the byte
// before the block. Counts are cast to one byte, so a list must hold at most 255 entries for the
// stored count to be right.
struct Entry {
  std::uint16_t x = 0;
  std::uint16_t y = 0;  // written whole into bytes 2..3, reserved bits included
  std::uint8_t angle = 0;
  std::uint8_t type = 0;  // the two type bits as 0..3
  std::uint8_t quality = 100;
};

// Byte 0 is shared: the type goes above kTypeShift and the high bits of x under kXHighMask, so
// bits of x beyond the mask are lost. Writes e[0] to e[5]; the caller provides the room.
inline void putEntry(std::uint8_t* e, const Entry& m) {
  e[0] = static_cast<std::uint8_t>((m.type << kTypeShift) | ((m.x >> 8) & kXHighMask));
  e[1] = static_cast<std::uint8_t>(m.x);
  writeBe16(e + 2, m.y);
  e[4] = m.angle;
  e[5] = m.quality;
}

// An ISO record as the record builder lays it out, resolutions given whole.
inline Bytes isoRecord(std::uint16_t width, std::uint16_t height, const std::vector<Entry>& entries,
                       std::uint16_t xResolution = kStandardResolution,
                       std::uint16_t yResolution = kStandardResolution) {
  const std::size_t n = entries.size();
  Bytes r(isoRecordBytes(n), 0);
  std::memcpy(r.data(), "FMR\0 20\0", 8);
  writeBe32(r.data() + 8, static_cast<std::uint32_t>(r.size()));
  writeBe16(r.data() + kIsoWidthOffset, width);
  writeBe16(r.data() + kIsoHeightOffset, height);
  writeBe16(r.data() + 18, xResolution);
  writeBe16(r.data() + 20, yResolution);
  r[22] = 1;
  r[26] = 100;
  r[kIsoCountOffset] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) putEntry(&r[kIsoBlockOffset + kMinutiaEntryBytes * i], entries[i]);
  return r;
}

// An ANSI INCITS 378 record with one finger view.
inline Bytes ansiRecord(std::uint16_t width, std::uint16_t height,
                        const std::vector<Entry>& entries,
                        std::uint16_t xResolution = kStandardResolution,
                        std::uint16_t yResolution = kStandardResolution) {
  const std::size_t n = entries.size();
  Bytes r(kAnsiBlockOffset + kMinutiaEntryBytes * n + 2, 0);
  std::memcpy(r.data(), "FMR\0 20\0", 8);
  // The total length takes two bytes here against four in isoRecord, and it includes the two zero
  // bytes after the entries.
  writeBe16(r.data() + 8, static_cast<std::uint16_t>(r.size()));
  writeBe16(r.data() + kAnsiWidthOffset, width);
  writeBe16(r.data() + kAnsiHeightOffset, height);
  writeBe16(r.data() + 20, xResolution);
  writeBe16(r.data() + 22, yResolution);
  r[24] = 1;
  r[28] = 100;
  r[kAnsiCountOffset] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i)
    putEntry(&r[kAnsiBlockOffset + kMinutiaEntryBytes * i], entries[i]);
  return r;
}

struct CompactEntry {
  std::uint8_t x, y, angle;
};

// A plain compact template: m, the entries, the signature, zeros after.
inline Bytes compactTemplate(const std::vector<CompactEntry>& entries) {
  Bytes t(kCompactBytes, 0);
  t[0] = static_cast<std::uint8_t>(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    t[1 + 3 * i] = entries[i].x;
    t[2 + 3 * i] = entries[i].y;
    t[3 + 3 * i] = entries[i].angle;
  }
  // The signature follows the last entry directly: with two entries it starts at byte 1 + 3 * 2 =
  // 7.
  std::memcpy(&t[1 + 3 * entries.size()], kCompactSignature, kCompactSignatureBytes);
  return t;
}

// `count` entries spread over a width x height frame, all inside it.
inline std::vector<Entry> spreadEntries(std::size_t count, std::uint16_t width, std::uint16_t height) {
  std::vector<Entry> v;
  // The remainder by width + 1 lets a coordinate reach the width itself but not pass it. In a
  // frame of at least 9 x 9, entry 0 is x 5, y 9, angle 3, type 1; quality keeps its default.
  for (std::size_t i = 0; i < count; ++i)
    v.push_back({static_cast<std::uint16_t>((i * 37 + 5) % (width + 1u)),
                 static_cast<std::uint16_t>((i * 53 + 9) % (height + 1u)),
                 static_cast<std::uint8_t>(i * 29 + 3), static_cast<std::uint8_t>(1 + i % 2)});
  return v;
}

inline std::vector<CompactEntry> spreadCompactEntries(std::size_t count) {
  std::vector<CompactEntry> v;
  // The remainder is 0 to 253, so coordinates run from 1 to 254: entry 7 gets x = 1 + 259 % 254 =
  // 6.
  for (std::size_t i = 0; i < count; ++i)
    v.push_back({static_cast<std::uint8_t>(1 + (i * 37) % 254),
                 static_cast<std::uint8_t>(1 + (i * 53) % 254), static_cast<std::uint8_t>(i * 29 + 20)});
  return v;
}

// Takes the record by value, so the caller's copy stays as it was and can be compared with the
// result.
inline Bytes scrambledBlock(Bytes record, std::size_t blockOffset, std::uint32_t key) {
  const auto n = static_cast<std::int16_t>(record[blockOffset - 1]);
  scrambleMinutiae(record.data() + blockOffset, key, n);
  return record;
}

}  // namespace tavro::templates::testing
