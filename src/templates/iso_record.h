// The unpacked ISO record, as the record builder writes it; the angle byte and the rescaling of
// a built record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "templates/layouts.h"

namespace tavro::templates {

inline constexpr std::size_t kIsoRecordMaxMinutiae = 80;

struct IsoMinutia {
  std::uint16_t x = 0;  // the 14-bit value
  std::uint16_t y = 0;  // all 16 bits of bytes 2 and 3
  std::uint8_t angle = 0;
  std::uint8_t quality = 0;
  std::uint8_t kind = 0;  // the two type bits as 0..3
};

struct IsoRecordFields {
  std::array<std::uint8_t, 4> formatIdentifier{};
  std::array<std::uint8_t, 4> version{};
  std::array<std::uint8_t, 4> recordLength{};  // as it stands, not converted
  std::array<std::uint8_t, 2> captureEquipment{};
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t xResolution = 0;
  std::uint16_t yResolution = 0;
  std::uint8_t viewCount = 0;
  std::uint8_t reserved = 0;
  std::uint8_t fingerPosition = 0;
  std::uint8_t viewAndImpression = 0;
  std::uint8_t fingerQuality = 0;
  std::uint8_t minutiaCount = 0;
  std::array<IsoMinutia, kIsoRecordMaxMinutiae> minutiae{};
  std::uint16_t extendedDataLength = 0;
};

// Bytes a record of n minutiae and no extended data occupies.
[[nodiscard]] constexpr std::size_t isoRecordBytes(std::size_t n) {
  return kIsoBlockOffset + kMinutiaEntryBytes * n + kIsoExtendedLengthBytes;
}

// Unpacks a record of the record builder's shape. Refuses (false, fields unspecified) a record
// the span does not hold, one with more than 80 minutiae, and one carrying extended data, which
// the fields could not give back.
[[nodiscard]] bool unpackIsoRecord(std::span<const std::uint8_t> record, IsoRecordFields& fields);

// Packs the fields into `record`; returns the bytes written (isoRecordBytes(count)), or 0, with
// nothing written, when the fields hold more than 80 minutiae or extended data, or `record` is
// too short.
[[nodiscard]] std::size_t packIsoRecord(const IsoRecordFields& fields,
                                        std::span<std::uint8_t> record);

// The record's angle byte of a direction in degrees: one correction into 0 .. 360, then
// trunc(degrees x 256 / 360).
[[nodiscard]] std::uint8_t isoAngleByte(double degrees);

}  // namespace tavro::templates
