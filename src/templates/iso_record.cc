// The unpacked ISO record and its exact inverse, for records of the record builder's shape; the
// angle byte and the rescaling of a built record; and the record of a set read from any template.
#include <algorithm>
#include <cmath>

#include "base/bytes.h"
#include "templates/encode.h"
#include "templates/iso_record.h"

namespace tavro::templates {
namespace {

// Converts between the bytes of a single-view ISO record and the unpacked IsoRecordFields, and
// builds such a record straight from a MinutiaSet. Packing and encoding share writeIsoHeader and
// writeIsoEntry, so both produce the same layout, while unpacking reads the fields back from the
// same offsets. The struct holds 80 minutiae but a set holds 90, so encodeIso uses the struct for
// the header alone and writes entries directly to its output. Scrambling is a last step over the
// finished record. No state is kept between calls.
constexpr double kAngleUnitsPerDegree = 256.0 / 360.0;
// Together with the width, height and count offsets in layouts.h, these cover bytes 0 to 27
// without a gap.
constexpr std::size_t kFormatOffset = 0;
constexpr std::size_t kVersionOffset = 4;
constexpr std::size_t kLengthOffset = 8;
constexpr std::size_t kEquipmentOffset = 12;
constexpr std::size_t kXResolutionOffset = 18;
constexpr std::size_t kYResolutionOffset = 20;
constexpr std::size_t kViewCountOffset = 22;
constexpr std::size_t kReservedOffset = 23;
constexpr std::size_t kFingerPositionOffset = 24;
constexpr std::size_t kViewImpressionOffset = 25;
constexpr std::size_t kFingerQualityOffset = 26;

// What encodeIso writes besides the set.
constexpr std::uint8_t kFormatAndVersion[8] = {'F', 'M', 'R', 0, ' ', '2', '0', 0};
constexpr std::uint8_t kOneView = 1;
constexpr std::uint8_t kWrittenQuality = 100;
constexpr std::size_t kMaxEncodedMinutiae = 255;  // the count is one byte

constexpr int kFullTurnDegrees = 360;
constexpr int kAngleUnitsPerTurn = 256;
constexpr int kMaxAngleByte = 255;

// The length comes from the array's type, so the struct alone fixes each field's width; the caller
// must already know that N bytes are there.
template <std::size_t N>
void copyOut(const std::uint8_t* from, std::array<std::uint8_t, N>& to) {
  std::copy(from, from + N, to.begin());
}

template <std::size_t N>
void copyIn(const std::array<std::uint8_t, N>& from, std::uint8_t* to) {
  std::copy(from.begin(), from.end(), to);
}

// Any kind but 1 and 2, including 3, gives 0.
std::uint8_t typeBits(int kind) {
  if (kind == kKindRidgeEnding) return kTypeRidgeEnding;
  if (kind == kKindBifurcation) return kTypeBifurcation;
  return 0;
}

// The fields of a single-view record up to its minutia count, as they stand.
void writeIsoHeader(const IsoRecordFields& f, std::uint8_t* r) {
  copyIn(f.formatIdentifier, r + kFormatOffset);
  copyIn(f.version, r + kVersionOffset);
  copyIn(f.recordLength, r + kLengthOffset);
  copyIn(f.captureEquipment, r + kEquipmentOffset);
  writeBe16(r + kIsoWidthOffset, f.width);
  writeBe16(r + kIsoHeightOffset, f.height);
  writeBe16(r + kXResolutionOffset, f.xResolution);
  writeBe16(r + kYResolutionOffset, f.yResolution);
  r[kViewCountOffset] = f.viewCount;
  r[kReservedOffset] = f.reserved;
  r[kFingerPositionOffset] = f.fingerPosition;
  r[kViewImpressionOffset] = f.viewAndImpression;
  r[kFingerQualityOffset] = f.fingerQuality;
  r[kIsoCountOffset] = f.minutiaCount;
}

// One minutia entry: type bits and x, y, angle, quality.
void writeIsoEntry(std::uint8_t* e, int x, int y, int kind, std::uint8_t angle, std::uint8_t quality) {
  // The mask keeps x to 14 bits so that it cannot spill into the type bits: x = 300 (0x012C) with
  // kind 1 gives bytes 0x41, 0x2C.
  e[0] = static_cast<std::uint8_t>(((x >> 8) & kXHighMask) | typeBits(kind));
  e[1] = static_cast<std::uint8_t>(x);
  writeBe16(e + 2, static_cast<std::uint16_t>(y));
  e[4] = angle;
  e[5] = quality;
}

}  // namespace

bool unpackIsoRecord(std::span<const std::uint8_t> record, IsoRecordFields& f) {
  if (record.size() < kIsoBlockOffset) return false;
  const std::uint8_t* r = record.data();
  const std::size_t n = r[kIsoCountOffset];
  // The first test keeps the loop below inside f.minutiae; the second covers the entries and the
  // two length bytes read next, so n = 2 needs 28 + 12 + 2 = 42 bytes. Longer spans pass and their
  // tail is ignored.
  if (n > kIsoRecordMaxMinutiae || record.size() < isoRecordBytes(n)) return false;
  const std::uint8_t* ext = r + kIsoBlockOffset + kMinutiaEntryBytes * n;
  if (readBe16(ext) != 0) return false;

  copyOut(r + kFormatOffset, f.formatIdentifier);
  copyOut(r + kVersionOffset, f.version);
  copyOut(r + kLengthOffset, f.recordLength);
  copyOut(r + kEquipmentOffset, f.captureEquipment);
  f.width = readBe16(r + kIsoWidthOffset);
  f.height = readBe16(r + kIsoHeightOffset);
  f.xResolution = readBe16(r + kXResolutionOffset);
  f.yResolution = readBe16(r + kYResolutionOffset);
  f.viewCount = r[kViewCountOffset];
  f.reserved = r[kReservedOffset];
  f.fingerPosition = r[kFingerPositionOffset];
  f.viewAndImpression = r[kViewImpressionOffset];
  f.fingerQuality = r[kFingerQualityOffset];
  f.minutiaCount = static_cast<std::uint8_t>(n);
  // Entries of f.minutiae from n on keep whatever they held, so minutiaCount alone tells which are
  // valid.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* e = r + kIsoBlockOffset + kMinutiaEntryBytes * i;
    IsoMinutia& m = f.minutiae[i];
    m.x = static_cast<std::uint16_t>(((e[0] & kXHighMask) << 8) | e[1]);
    m.y = readBe16(e + 2);
    m.angle = e[4];
    m.quality = e[5];
    m.kind = static_cast<std::uint8_t>(e[0] >> kTypeShift);
  }
  f.extendedDataLength = 0;
  return true;
}

std::size_t packIsoRecord(const IsoRecordFields& f, std::span<std::uint8_t> record) {
  const std::size_t n = f.minutiaCount;
  // Everything is checked before the first write. A return of 0 cannot be mistaken for a length,
  // since even an empty record takes 30 bytes.
  if (n > kIsoRecordMaxMinutiae || f.extendedDataLength != 0 || record.size() < isoRecordBytes(n))
    return 0;
  std::uint8_t* r = record.data();
  // recordLength is copied as it stands, so a caller that changes minutiaCount must update it too.
  writeIsoHeader(f, r);
  for (std::size_t i = 0; i < n; ++i) {
    const IsoMinutia& m = f.minutiae[i];
    writeIsoEntry(r + kIsoBlockOffset + kMinutiaEntryBytes * i, m.x, m.y, m.kind, m.angle, m.quality);
  }
  writeBe16(r + kIsoBlockOffset + kMinutiaEntryBytes * n, f.extendedDataLength);
  return isoRecordBytes(n);
}

// Only one turn is added or taken away, so the input should lie within a turn of 0 .. 360. For
// example, -100 becomes 260, then 184.89 units, and the byte is 184.
std::uint8_t isoAngleByte(double degrees) {
  if (degrees < 0) {
    degrees += 360.0;
  } else if (degrees >= 360.0) {
    degrees -= 360.0;
  }
  // A direction just below 0 comes out of the correction as 360 after rounding, and its units as
  // 256: the byte of a full turn is 0. The units are truncated to an integer first and the byte
  // keeps their low eight bits (a direct conversion of 256.0 to a byte is undefined).
  const int units = static_cast<int>(degrees * kAngleUnitsPerDegree);
  return static_cast<std::uint8_t>(units & 0xFF);
}

std::uint8_t encodeAngle(std::int16_t setAngle) {
  const double degrees = -setAngle;
  // The reader truncates 360 * a / 256, so the smallest unit at or above the angle is the one that
  // can read back as it. Multiplying before dividing keeps whole results exact: 90 degrees gives
  // 64, which ceil must not push to 65.
  int a = static_cast<int>(std::ceil(degrees * kAngleUnitsPerTurn / kFullTurnDegrees));
  // A unit spans 1.4 degrees, so some whole degrees have no byte. For 3, ceil gives 3 units, which
  // read back as 4; rounding 2.13 picks 2 instead, which reads back as 2.
  if (kFullTurnDegrees * a / kAngleUnitsPerTurn != static_cast<int>(degrees))
    a = static_cast<int>(std::lround(degrees * kAngleUnitsPerTurn / kFullTurnDegrees));
  // A full 360 degrees passes the test above as 256 units and is held at 255; a positive set angle
  // ends at 0.
  return static_cast<std::uint8_t>(std::clamp(a, 0, kMaxAngleByte));
}

std::vector<std::uint8_t> encodeIso(const MinutiaSet& set) {
  // A negative count is taken as 0. The loop below indexes the set's arrays up to n, so the count
  // must not exceed kMinutiaSetCapacity, a bound the reader keeps.
  const std::size_t n = std::min(static_cast<std::size_t>(std::max<int>(set.count, 0)), kMaxEncodedMinutiae);
  std::vector<std::uint8_t> out(isoRecordBytes(n), 0);  // no extended data: its length is 0
  IsoRecordFields f;
  std::copy(kFormatAndVersion, kFormatAndVersion + f.formatIdentifier.size(), f.formatIdentifier.begin());
  std::copy(kFormatAndVersion + f.formatIdentifier.size(), std::end(kFormatAndVersion), f.version.begin());
  // The length counts the whole record, header included: 40 minutiae give 28 + 240 + 2 = 270.
  writeBe32(f.recordLength.data(), static_cast<std::uint32_t>(out.size()));
  f.width = static_cast<std::uint16_t>(set.width);
  f.height = static_cast<std::uint16_t>(set.height);
  // The value fits the low byte of each field, which is where the reader looks to recognise the
  // ISO layout.
  f.xResolution = f.yResolution = kStandardResolution;
  f.viewCount = kOneView;
  f.fingerQuality = kWrittenQuality;
  f.minutiaCount = static_cast<std::uint8_t>(n);
  writeIsoHeader(f, out.data());
  for (std::size_t i = 0; i < n; ++i)
    writeIsoEntry(&out[kIsoBlockOffset + kMinutiaEntryBytes * i], set.x[i], set.y[i], set.kind[i],
                  encodeAngle(set.angle[i]), kWrittenQuality);
  return out;
}

std::vector<std::uint8_t> encodeIsoScrambled(const MinutiaSet& set, std::uint32_t key) {
  std::vector<std::uint8_t> out = encodeIso(set);
  // The count is taken from the record because encodeIso may have bounded it. Header and count
  // stay plain, so the reader can still find the block, and unscrambleMinutiae with the same key
  // restores it, the XOR being its own inverse.
  scrambleMinutiae(&out[kIsoBlockOffset], key, static_cast<std::int16_t>(out[kIsoCountOffset]));
  return out;
}

}  // namespace tavro::templates
