// Standard finger minutiae records of every edition: decoding by structure, encoding, and the
// conversions between editions and into the record the reader reads.
#include "templates/standard_records.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "templates/layouts.h"

namespace tavro::templates {
namespace {

// Reads, writes and converts fingerprint minutiae records in four editions, two of which share
// each version string. Decoding picks a pair of editions by version, runs both readers over the
// same bytes through a bounded cursor, and accepts the record when exactly one reader consumes its
// declared length without a fault. Encoding first tests the record against the limits of its
// edition and then writes it unchecked, so the writers rely on that test. Conversion goes through
// the edition-neutral record, changing angle units and filling fields the source lacks. The
// matcher path chains these steps: convert to ISO 2005, rescale to one resolution, encode.
constexpr std::uint8_t kIdentifier[4] = {'F', 'M', 'R', 0};
constexpr std::uint8_t kVersion20[4] = {' ', '2', '0', 0};
constexpr std::uint8_t kVersion30[4] = {'0', '3', '0', 0};
constexpr std::size_t kIdentifierBytes = 8;  // format identifier and version
constexpr std::size_t kLengthOffset = 8;

// Record headers.
constexpr std::size_t kIso2005HeaderBytes = 24;
// 8 bytes of identifier and version, 2 of length, 4 of product owner and type, then the 12 bytes
// shared with ISO 2005: equipment, width, height, two resolutions, view count and reserved byte.
constexpr std::size_t kAnsi2004HeaderBytes = 26;  // with the 16-bit length
constexpr std::size_t kAnsi2004LongLengthExtra = 4;  // 0 in 16 bits, then the length in 32
constexpr std::uint32_t kAnsi2004ShortLengthLimit = 0xFFFF;
constexpr std::size_t kAnsi2009HeaderBytes = 21;
constexpr std::size_t kIso2011HeaderBytes = 15;

// Finger view headers, up to and including the minutia count.
constexpr std::size_t kIso2005ViewBytes = 4;
// Counts the minutia count byte, which readMinutiae checks and reads itself; the readers therefore
// test for one byte less before the fixed fields.
constexpr std::size_t kAnsi2009ViewBytes = 17;
// The length that opens each ISO 2011 finger view; its value includes these 4 bytes.
constexpr std::size_t kIso2011LengthBytes = 4;
constexpr std::size_t kIso2011CaptureTimeBytes = 9;
constexpr std::size_t kIso2011DeviceBytes = 5;
constexpr std::size_t kIso2011QualityBlockBytes = 5;
constexpr std::size_t kIso2011CertificationBlockBytes = 3;
constexpr std::size_t kIso2011FingerBytes = 13;  // position .. minutia count
// A 5-byte entry ends after the angle; a 6-byte entry adds the minutia quality. Code that asks
// whether an entry carries quality compares its size with this constant.
constexpr std::uint8_t kIso2011ShortMinutia = 5;
constexpr std::uint8_t kIso2011LongMinutia = 6;

constexpr std::size_t kExtendedLengthBytes = 2;
constexpr std::size_t kExtendedBlockHeaderBytes = 4;  // type, then length counting this header
constexpr std::size_t kMaxCount = 255;                // views and minutiae are counted in a byte
constexpr std::uint8_t kNibble = 0x0F;
constexpr unsigned kNibbleShift = 4;
// The low 14 bits of an entry's first 16-bit field are x; the two bits above them hold the minutia
// kind.
constexpr std::uint16_t kXMask = 0x3FFF;
// The top two bits of the y field. Reading and writing carry them along inside y, so arithmetic on
// the coordinate has to mask them off first.
constexpr std::uint16_t kYReservedBits = 0xC000;

// The "unknown" registrations a converted record is given where its source has none.
constexpr std::uint16_t kUnknownVendor = 0x0103;
constexpr std::uint16_t kUnknownAlgorithm = 0x0001;
constexpr std::uint8_t kIso2011Certified = 1;
constexpr std::uint8_t kMaxFingerQuality = 100;

// One ISO angle unit is 360 / 256 = 1.40625 degrees and one ANSI unit is 2 degrees, so the same
// byte means different directions in the two families.
constexpr int kIsoUnitsPerTurn = 256;
constexpr int kAnsiUnitsPerTurn = 180;
constexpr int kFullTurnDegrees = 360;

constexpr std::uint16_t kMatcherResolution = kStandardResolution;

// Reads fields of a record up to a limit; every read checks that it stays below the limit.
class Cursor {
 public:
  Cursor(const std::uint8_t* bytes, std::size_t end) : bytes_(bytes), end_(end) {}
  // Must succeed for n bytes before u8, u16, u32 or take consumes them, because those advance
  // without a test of their own. Subtracting after the pos_ <= end_ test keeps the unsigned
  // difference from wrapping.
  [[nodiscard]] bool has(std::size_t n) const { return pos_ <= end_ && end_ - pos_ >= n; }
  [[nodiscard]] std::size_t pos() const { return pos_; }
  // Needs pos() at or below the limit, since the subtraction is unsigned; the readers ensure it by
  // checking has() before they consume.
  [[nodiscard]] std::size_t left() const { return end_ - pos_; }
  // Moves the end without moving the position. The readers narrow it from the buffer size to the
  // declared length, and the ISO 2011 reader narrows it again for each view and then widens it
  // back.
  void limit(std::size_t end) { end_ = end; }
  std::uint8_t u8() { return bytes_[pos_++]; }
  std::uint16_t u16() {
    const std::uint16_t v = readBe16(bytes_ + pos_);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    const std::uint32_t v = readBe32(bytes_ + pos_);
    pos_ += 4;
    return v;
  }
  const std::uint8_t* take(std::size_t n) {
    const std::uint8_t* p = bytes_ + pos_;
    pos_ += n;
    return p;
  }

 private:
  const std::uint8_t* bytes_;
  std::size_t end_;
  std::size_t pos_ = 0;
};

// Reads the count byte and then that many entries of entryBytes each, checking the whole block
// once so the loop needs no further checks. A count of 0 is valid and leaves no minutiae. On a
// fault the cursor stays where reading stopped, and the callers report that position.
RecordFault readMinutiae(Cursor& c, FingerView& v, std::size_t entryBytes) {
  if (!c.has(1)) return RecordFault::viewCut;
  const std::size_t n = c.u8();
  if (!c.has(n * entryBytes)) return RecordFault::minutiaeCut;
  v.minutiae.resize(n);
  for (StandardMinutia& m : v.minutiae) {
    const std::uint8_t* e = c.take(entryBytes);
    m.kind = static_cast<std::uint8_t>(e[0] >> kTypeShift);
    // The mask removes the kind bits: a field of 0x412C gives x = 0x012C = 300.
    m.x = static_cast<std::uint16_t>(readBe16(e) & kXMask);
    m.y = readBe16(e + 2);
    m.angle = e[4];
    // Five-byte entries have no sixth byte to read, so the quality gets the marker for an absent
    // value.
    m.quality = entryBytes > kIso2011ShortMinutia ? e[5] : kAbsentMinutiaQuality;
  }
  return RecordFault::none;
}

// Reads the 16-bit total and splits that many bytes into typed blocks. A total of 0 means no
// extended data. Because the total is checked against the limit first and each block against what
// remains of the total, the reads inside the loop stay within the record.
RecordFault readExtended(Cursor& c, FingerView& v) {
  if (!c.has(kExtendedLengthBytes)) return RecordFault::extendedCut;
  std::size_t length = c.u16();
  if (!c.has(length)) return RecordFault::extendedCut;
  while (length > 0) {
    // Fewer than 4 bytes remaining cannot hold a block header, so the blocks do not add up to the
    // total.
    if (length < kExtendedBlockHeaderBytes) return RecordFault::extendedBlock;
    ExtendedBlock block;
    block.type = c.u16();
    const std::size_t blockBytes = c.u16();
    // A block length counts its own header: 10 means 6 data bytes. Refusing values below 4 keeps
    // the next subtraction from wrapping and guarantees that the loop makes progress.
    if (blockBytes < kExtendedBlockHeaderBytes || blockBytes > length) return RecordFault::extendedBlock;
    const std::size_t data = blockBytes - kExtendedBlockHeaderBytes;
    const std::uint8_t* p = c.take(data);
    block.data.assign(p, p + data);
    v.extended.push_back(std::move(block));
    length -= blockBytes;
  }
  return RecordFault::none;
}

// The declared length checked against the bytes; `headerBytes` must lie within it.
RecordFault checkLength(std::uint32_t declared, std::size_t size, std::size_t headerBytes) {
  // A buffer longer than the declared length passes, and the callers then limit the cursor to the
  // declared length, leaving the surplus unread. The lower bound lets them read the fixed header
  // fields without further checks.
  if (declared > size || declared < headerBytes) return RecordFault::lengthMismatch;
  return RecordFault::none;
}

struct Reading {
  StandardRecord record;
  EditionReading result;
};

// ISO 2005 and ANSI 2004: geometry once in the header, then views of 4-byte headers.
Reading readHeaderGeometry(std::span<const std::uint8_t> b, Edition e) {
  Reading r;
  r.record.edition = e;
  r.result.edition = e;
  // Stores the fault with the byte offset where it was noticed and moves the reading out, so r
  // must not be used afterwards. The offset matters beyond the message: decodeStandardRecord
  // compares it between the two readings.
  auto fail = [&r](RecordFault f, std::size_t at) {
    r.result.fault = f;
    r.result.offset = at;
    return std::move(r);
  };
  const bool ansi = e == Edition::ansi2004;
  std::size_t header = ansi ? kAnsi2004HeaderBytes : kIso2005HeaderBytes;
  if (b.size() < header) return fail(RecordFault::headerCut, b.size());
  Cursor c(b.data(), b.size());
  c.take(kLengthOffset);
  std::uint32_t declared = 0;
  if (ansi) {
    declared = c.u16();
    // A 16-bit length of 0 announces a 32-bit length, which makes the header 30 bytes and calls
    // for a second size check. An ISO 2005 record of 300 bytes, 00 00 01 2C, also takes this path
    // when read as ANSI; the next four bytes then start with 01 2C and give at least 19660800,
    // which checkLength refuses for any smaller buffer.
    if (declared == 0) {
      header += kAnsi2004LongLengthExtra;
      if (b.size() < header) return fail(RecordFault::headerCut, b.size());
      declared = c.u32();
    }
    r.record.productOwner = c.u16();
    r.record.productType = c.u16();
  } else {
    declared = c.u32();
  }
  if (const RecordFault f = checkLength(declared, b.size(), header); f != RecordFault::none)
    return fail(f, kLengthOffset);
  // From here on, running out of bytes means passing the declared length, not the end of the
  // buffer.
  c.limit(declared);
  r.record.captureEquipment = c.u16();
  // The size and resolution appear once in this header; each view starts as a copy of them, so
  // later code can treat the editions alike.
  FingerView geometry;
  geometry.width = c.u16();
  geometry.height = c.u16();
  geometry.xResolution = c.u16();
  geometry.yResolution = c.u16();
  const std::size_t views = c.u8();
  r.record.reserved = c.u8();
  // The count and the reserved byte have both been read, so two bytes back is the count itself.
  if (views == 0) return fail(RecordFault::noViews, c.pos() - 2);
  for (std::size_t i = 0; i < views; ++i) {
    FingerView v = geometry;
    if (!c.has(kIso2005ViewBytes)) return fail(RecordFault::viewCut, c.pos());
    v.position = c.u8();
    // View number in the high four bits, impression type in the low four: 0x21 is view 2,
    // impression 1.
    const std::uint8_t packed = c.u8();
    v.viewNumber = static_cast<std::uint8_t>(packed >> kNibbleShift);
    v.impression = static_cast<std::uint8_t>(packed & kNibble);
    v.quality = c.u8();
    if (const RecordFault f = readMinutiae(c, v, kMinutiaEntryBytes); f != RecordFault::none)
      return fail(f, c.pos());
    if (const RecordFault f = readExtended(c, v); f != RecordFault::none) return fail(f, c.pos());
    r.record.views.push_back(std::move(v));
  }
  // The views must end exactly at the declared length. This exactness helps tell apart two
  // editions that share a version string.
  if (c.left() != 0) return fail(RecordFault::trailingBytes, c.pos());
  return r;
}

// Same course as readHeaderGeometry, but the length is always 32 bits and each view carries its
// own size, resolution and quality registration, so nothing is copied from the header into the
// views.
Reading readAnsi2009(std::span<const std::uint8_t> b) {
  Reading r;
  r.record.edition = r.result.edition = Edition::ansi2009;
  auto fail = [&r](RecordFault f, std::size_t at) {
    r.result.fault = f;
    r.result.offset = at;
    return std::move(r);
  };
  if (b.size() < kAnsi2009HeaderBytes) return fail(RecordFault::headerCut, b.size());
  Cursor c(b.data(), b.size());
  c.take(kLengthOffset);
  const std::uint32_t declared = c.u32();
  if (const RecordFault f = checkLength(declared, b.size(), kAnsi2009HeaderBytes); f != RecordFault::none)
    return fail(f, kLengthOffset);
  c.limit(declared);
  r.record.productOwner = c.u16();
  r.record.productType = c.u16();
  r.record.certification = c.u8();
  r.record.captureEquipment = c.u16();
  const std::size_t views = c.u8();
  r.record.reserved = c.u8();
  if (views == 0) return fail(RecordFault::noViews, c.pos() - 2);
  for (std::size_t i = 0; i < views; ++i) {
    FingerView v;
    // Covers the 16 fixed bytes before the minutia count; readMinutiae checks for the count.
    if (!c.has(kAnsi2009ViewBytes - 1)) return fail(RecordFault::viewCut, c.pos());
    v.position = c.u8();
    v.viewNumber = c.u8();
    v.impression = c.u8();
    v.quality = c.u8();
    v.qualityVendor = c.u16();
    v.qualityAlgorithm = c.u16();
    v.width = c.u16();
    v.height = c.u16();
    v.xResolution = c.u16();
    v.yResolution = c.u16();
    if (const RecordFault f = readMinutiae(c, v, kMinutiaEntryBytes); f != RecordFault::none)
      return fail(f, c.pos());
    if (const RecordFault f = readExtended(c, v); f != RecordFault::none) return fail(f, c.pos());
    r.record.views.push_back(std::move(v));
  }
  if (c.left() != 0) return fail(RecordFault::trailingBytes, c.pos());
  return r;
}

// Each view is a block with its own length, and the cursor limit is narrowed to it while the view
// is read. A variable-length part that overruns its view is thus caught even when more views
// follow.
Reading readIso2011(std::span<const std::uint8_t> b) {
  Reading r;
  r.record.edition = r.result.edition = Edition::iso2011;
  auto fail = [&r](RecordFault f, std::size_t at) {
    r.result.fault = f;
    r.result.offset = at;
    return std::move(r);
  };
  if (b.size() < kIso2011HeaderBytes) return fail(RecordFault::headerCut, b.size());
  Cursor c(b.data(), b.size());
  c.take(kLengthOffset);
  const std::uint32_t declared = c.u32();
  if (const RecordFault f = checkLength(declared, b.size(), kIso2011HeaderBytes); f != RecordFault::none)
    return fail(f, kLengthOffset);
  c.limit(declared);
  const std::size_t views = c.u16();
  r.record.certification = c.u8();
  // Checked before any view is read, because the flag decides whether the views contain a
  // certification count at all.
  if (r.record.certification > kIso2011Certified) return fail(RecordFault::certificationFlag, c.pos() - 1);
  // The 16-bit count and the flag byte have been read, so the count starts three bytes back.
  if (views == 0) return fail(RecordFault::noViews, c.pos() - 3);
  for (std::size_t i = 0; i < views; ++i) {
    FingerView v;
    const std::size_t start = c.pos();
    if (!c.has(kIso2011LengthBytes)) return fail(RecordFault::viewCut, c.pos());
    const std::uint32_t length = c.u32();
    // The length counts from its own first byte, so it must be at least 4 and may reach at most to
    // the declared end. The subtraction cannot wrap, since start lies within the declared length.
    if (length < kIso2011LengthBytes || length > declared - start)
      return fail(RecordFault::representationLength, start);
    c.limit(start + length);
    // The capture time, the device fields and the quality block count are checked together: 9 + 5
    // + 1 bytes.
    if (!c.has(kIso2011CaptureTimeBytes + kIso2011DeviceBytes + 1)) return fail(RecordFault::viewCut, c.pos());
    const std::uint8_t* time = c.take(kIso2011CaptureTimeBytes);
    std::copy(time, time + kIso2011CaptureTimeBytes, v.captureTime.begin());
    v.deviceTechnology = c.u8();
    v.deviceVendor = c.u16();
    v.deviceType = c.u16();
    const std::size_t qualities = c.u8();
    if (!c.has(qualities * kIso2011QualityBlockBytes)) return fail(RecordFault::viewCut, c.pos());
    for (std::size_t q = 0; q < qualities; ++q) {
      QualityBlock block;
      block.score = c.u8();
      block.vendor = c.u16();
      block.algorithm = c.u16();
      v.qualityBlocks.push_back(block);
    }
    // With the flag at 0 the count byte is absent too, so reading it regardless would shift the
    // remaining fields by one byte.
    if (r.record.certification == kIso2011Certified) {
      if (!c.has(1)) return fail(RecordFault::viewCut, c.pos());
      const std::size_t certifications = c.u8();
      if (!c.has(certifications * kIso2011CertificationBlockBytes)) return fail(RecordFault::viewCut, c.pos());
      for (std::size_t k = 0; k < certifications; ++k) {
        CertificationBlock block;
        block.authority = c.u16();
        block.scheme = c.u8();
        v.certificationBlocks.push_back(block);
      }
    }
    // The 12 fixed bytes up to the size and ending byte; the minutia count after them is left to
    // readMinutiae.
    if (!c.has(kIso2011FingerBytes - 1)) return fail(RecordFault::viewCut, c.pos());
    v.position = c.u8();
    v.viewNumber = c.u8();
    v.xResolution = c.u16();
    v.yResolution = c.u16();
    v.impression = c.u8();
    v.width = c.u16();
    v.height = c.u16();
    // Two four-bit values in one byte: 0x61 means 6-byte minutiae and ending type 1. The size must
    // be known before the minutiae can be read, so other sizes are refused here.
    const std::uint8_t sizeAndEnding = c.u8();
    v.minutiaBytes = static_cast<std::uint8_t>(sizeAndEnding >> kNibbleShift);
    v.endingType = static_cast<std::uint8_t>(sizeAndEnding & kNibble);
    if (v.minutiaBytes != kIso2011ShortMinutia && v.minutiaBytes != kIso2011LongMinutia)
      return fail(RecordFault::minutiaSize, c.pos() - 1);
    if (const RecordFault f = readMinutiae(c, v, v.minutiaBytes); f != RecordFault::none)
      return fail(f, c.pos());
    if (const RecordFault f = readExtended(c, v); f != RecordFault::none) return fail(f, c.pos());
    // Bytes left inside the view mean its length is larger than its contents; the fault points at
    // the view's start, where that length stands.
    if (c.left() != 0) return fail(RecordFault::representationLength, start);
    // Restores the record's limit so that the next view's length can be read beyond this view's
    // end.
    c.limit(declared);
    r.record.views.push_back(std::move(v));
  }
  if (c.left() != 0) return fail(RecordFault::trailingBytes, c.pos());
  return r;
}

Reading readAs(std::span<const std::uint8_t> b, Edition e) {
  switch (e) {
    case Edition::iso2005:
    case Edition::ansi2004: return readHeaderGeometry(b, e);
    case Edition::ansi2009: return readAnsi2009(b);
    case Edition::iso2011: return readIso2011(b);
  }
  return readHeaderGeometry(b, e);
}

// Gives, for example, "as ISO/IEC 19794-2:2005, the finger view count is 0 (at byte 22)".
std::string readingText(const EditionReading& r) {
  std::string text("as ");
  text.append(standardName(r.edition)).append(", ").append(describeFault(r.fault));
  text.append(" (at byte ").append(std::to_string(r.offset)).append(")");
  return text;
}

// Writes fields into a growing record.
class Writer {
 public:
  // Keeps the low 8 bits and drops the rest, which is why u16 and u32 can pass shifted values
  // without masking. Values too large for their field would be cut silently, so encodeProblem
  // tests the counts and lengths beforehand.
  void u8(std::uint32_t v) { bytes.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u32(std::uint32_t v) {
    u16(v >> 16);
    u16(v);
  }
  void raw(const std::uint8_t* p, std::size_t n) { bytes.insert(bytes.end(), p, p + n); }
  // Overwrites four bytes already written, most significant first. The encoders write a 0
  // placeholder and patch it once the length is known.
  void patch32(std::size_t at, std::uint32_t v) { writeBe32(bytes.data() + at, v); }
  std::vector<std::uint8_t> bytes;
};

// The counterpart of readMinutiae. It expects at most 255 minutiae, since the count is one byte,
// and entryBytes must match the size that the edition or the view declares.
void writeMinutiae(Writer& w, const FingerView& v, std::size_t entryBytes) {
  w.u8(static_cast<std::uint32_t>(v.minutiae.size()));
  for (const StandardMinutia& m : v.minutiae) {
    // Puts the kind above the 14-bit x: kind 1 with x = 300 gives 0x4000 | 0x012C = 0x412C.
    w.u16(static_cast<std::uint32_t>((m.kind & 3u) << 14) | (m.x & kXMask));
    w.u16(m.y);
    w.u8(m.angle);
    if (entryBytes > kIso2011ShortMinutia) w.u8(m.quality);
  }
}

// Sums the blocks with their 4-byte headers but without the 2-byte total in front of them, which
// is the value that total must hold. The size check and writeExtended both use it.
std::size_t extendedBytes(const FingerView& v) {
  std::size_t total = 0;
  for (const ExtendedBlock& block : v.extended) total += kExtendedBlockHeaderBytes + block.data.size();
  return total;
}

void writeExtended(Writer& w, const FingerView& v) {
  w.u16(static_cast<std::uint32_t>(extendedBytes(v)));
  for (const ExtendedBlock& block : v.extended) {
    w.u16(block.type);
    w.u16(static_cast<std::uint32_t>(kExtendedBlockHeaderBytes + block.data.size()));
    w.raw(block.data.data(), block.data.size());
  }
}

// Why the record cannot be written in its edition, or empty.
std::string encodeProblem(const StandardRecord& r) {
  // Comes first because the geometry comparison below needs a front view to refer to.
  if (r.views.empty()) return "the record has no finger view";
  if (r.views.size() > (r.edition == Edition::iso2011 ? 0xFFFFu : kMaxCount))
    return "more finger views than the edition counts";
  const FingerView& first = r.views.front();
  for (std::size_t i = 0; i < r.views.size(); ++i) {
    const FingerView& v = r.views[i];
    const std::string which = "finger view " + std::to_string(i);
    if (v.minutiae.size() > kMaxCount) return which + " holds more than 255 minutiae";
    if (extendedBytes(v) > 0xFFFF) return which + " holds more than 65535 bytes of extended data";
    for (const ExtendedBlock& block : v.extended)
      if (block.data.size() > 0xFFFF - kExtendedBlockHeaderBytes) return which + " has an extended block too long";
    if (hasHeaderGeometry(r.edition)) {
      // These editions pack both values into one byte, so a number above 15 would spill into the
      // other half or be lost.
      if (v.viewNumber > kNibble || v.impression > kNibble)
        return which + ": view number and impression type must be 0 .. 15 in this edition";
      if (v.width != first.width || v.height != first.height || v.xResolution != first.xResolution ||
          v.yResolution != first.yResolution)
        return which + " differs from view 0 in size or resolution, and this edition keeps one for the "
                       "whole record: write one view at a time";
    }
    if (r.edition == Edition::iso2011) {
      if (v.minutiaBytes != kIso2011ShortMinutia && v.minutiaBytes != kIso2011LongMinutia)
        return which + ": the minutia size must be 5 or 6 bytes";
      if (v.qualityBlocks.size() > kMaxCount || v.certificationBlocks.size() > kMaxCount)
        return which + " holds more than 255 quality or certification blocks";
      // With the flag at 0 the encoder writes no certification part, so the blocks would vanish
      // without notice.
      if (r.certification != kIso2011Certified && !v.certificationBlocks.empty())
        return which + " has certification blocks but the record's certification flag is 0";
      if (r.certification > kIso2011Certified) return "the certification flag must be 0 or 1";
    }
  }
  return "";
}

// Writes the part that ISO 2005 and ANSI 2004 have in common, from the capture equipment to the
// last view. Size and resolution come from view 0 and stand for the whole record, which holds
// because encodeProblem has refused views that differ.
void writeHeaderGeometry(Writer& w, const StandardRecord& r) {
  const FingerView& g = r.views.front();
  w.u16(r.captureEquipment);
  w.u16(g.width);
  w.u16(g.height);
  w.u16(g.xResolution);
  w.u16(g.yResolution);
  w.u8(static_cast<std::uint32_t>(r.views.size()));
  w.u8(r.reserved);
  for (const FingerView& v : r.views) {
    w.u8(v.position);
    // The impression is not masked here; encodeProblem has already limited both values to 15.
    w.u8(static_cast<std::uint32_t>(v.viewNumber << kNibbleShift) | v.impression);
    w.u8(v.quality);
    writeMinutiae(w, v, kMinutiaEntryBytes);
    writeExtended(w, v);
  }
}

std::vector<std::uint8_t> encodeIso2005(const StandardRecord& r) {
  Writer w;
  w.raw(kIdentifier, 4);
  w.raw(kVersion20, 4);
  // Placeholder for the record length, patched when the last view has been written.
  w.u32(0);
  writeHeaderGeometry(w, r);
  w.patch32(kLengthOffset, static_cast<std::uint32_t>(w.bytes.size()));
  return std::move(w.bytes);
}

// The width of the length field depends on the total size, so the body is built first and the
// header is written in front of it.
std::vector<std::uint8_t> encodeAnsi2004(const StandardRecord& r) {
  Writer body;
  writeHeaderGeometry(body, r);
  // Identifier and version, a 16-bit length, product owner and type, and the body. Up to 65535
  // this is the length written; a body of 70000 bytes gives 70014, so the field becomes 0 followed
  // by 70018, which includes the 4 extra bytes.
  const std::size_t shortTotal = kIdentifierBytes + 2 + 4 + body.bytes.size();
  Writer w;
  w.raw(kIdentifier, 4);
  w.raw(kVersion20, 4);
  if (shortTotal <= kAnsi2004ShortLengthLimit) {
    w.u16(static_cast<std::uint32_t>(shortTotal));
  } else {
    w.u16(0);
    w.u32(static_cast<std::uint32_t>(shortTotal + kAnsi2004LongLengthExtra));
  }
  w.u16(r.productOwner);
  w.u16(r.productType);
  w.raw(body.bytes.data(), body.bytes.size());
  return std::move(w.bytes);
}

std::vector<std::uint8_t> encodeAnsi2009(const StandardRecord& r) {
  Writer w;
  w.raw(kIdentifier, 4);
  w.raw(kVersion30, 4);
  w.u32(0);
  w.u16(r.productOwner);
  w.u16(r.productType);
  w.u8(r.certification);
  w.u16(r.captureEquipment);
  w.u8(static_cast<std::uint32_t>(r.views.size()));
  w.u8(r.reserved);
  for (const FingerView& v : r.views) {
    w.u8(v.position);
    w.u8(v.viewNumber);
    w.u8(v.impression);
    w.u8(v.quality);
    w.u16(v.qualityVendor);
    w.u16(v.qualityAlgorithm);
    w.u16(v.width);
    w.u16(v.height);
    w.u16(v.xResolution);
    w.u16(v.yResolution);
    writeMinutiae(w, v, kMinutiaEntryBytes);
    writeExtended(w, v);
  }
  w.patch32(kLengthOffset, static_cast<std::uint32_t>(w.bytes.size()));
  return std::move(w.bytes);
}

// Holds two kinds of length open at once: one per view, patched as soon as the view is complete,
// and the record's own, patched at the end. Both count their own four bytes, as readIso2011
// expects.
std::vector<std::uint8_t> encodeIso2011(const StandardRecord& r) {
  Writer w;
  w.raw(kIdentifier, 4);
  w.raw(kVersion30, 4);
  w.u32(0);
  w.u16(static_cast<std::uint32_t>(r.views.size()));
  w.u8(r.certification);
  for (const FingerView& v : r.views) {
    const std::size_t start = w.bytes.size();
    w.u32(0);
    w.raw(v.captureTime.data(), v.captureTime.size());
    w.u8(v.deviceTechnology);
    w.u16(v.deviceVendor);
    w.u16(v.deviceType);
    w.u8(static_cast<std::uint32_t>(v.qualityBlocks.size()));
    for (const QualityBlock& q : v.qualityBlocks) {
      w.u8(q.score);
      w.u16(q.vendor);
      w.u16(q.algorithm);
    }
    if (r.certification == kIso2011Certified) {
      w.u8(static_cast<std::uint32_t>(v.certificationBlocks.size()));
      for (const CertificationBlock& k : v.certificationBlocks) {
        w.u16(k.authority);
        w.u8(k.scheme);
      }
    }
    w.u8(v.position);
    w.u8(v.viewNumber);
    w.u16(v.xResolution);
    w.u16(v.yResolution);
    w.u8(v.impression);
    w.u16(v.width);
    w.u16(v.height);
    // The declared entry size and the size passed to writeMinutiae come from the same field, so
    // the entries match what the reader is told.
    w.u8(static_cast<std::uint32_t>(v.minutiaBytes << kNibbleShift) | (v.endingType & kNibble));
    writeMinutiae(w, v, v.minutiaBytes);
    writeExtended(w, v);
    w.patch32(start, static_cast<std::uint32_t>(w.bytes.size() - start));
  }
  w.patch32(kLengthOffset, static_cast<std::uint32_t>(w.bytes.size()));
  return std::move(w.bytes);
}

// The finger quality of a view as a single score: the byte where the edition has one, else the
// first quality block's score where it is 0 .. 100, else 0 ("not reported").
std::uint8_t fingerQuality(const StandardRecord& r, const FingerView& v) {
  if (r.edition != Edition::iso2011) return v.quality;
  if (v.qualityBlocks.empty() || v.qualityBlocks.front().score > kMaxFingerQuality) return 0;
  return v.qualityBlocks.front().score;
}

}  // namespace

const char* editionName(Edition e) {
  switch (e) {
    case Edition::iso2005: return "iso2005";
    case Edition::iso2011: return "iso2011";
    case Edition::ansi2004: return "ansi2004";
    case Edition::ansi2009: return "ansi2009";
  }
  return "iso2005";
}

const char* standardName(Edition e) {
  switch (e) {
    case Edition::iso2005: return "ISO/IEC 19794-2:2005";
    case Edition::iso2011: return "ISO/IEC 19794-2:2011";
    case Edition::ansi2004: return "ANSI INCITS 378-2004";
    case Edition::ansi2009: return "ANSI INCITS 378-2009";
  }
  return "ISO/IEC 19794-2:2005";
}

// Matches the exact, case-sensitive short names from editionName. On failure e keeps its previous
// value.
bool editionFromName(const std::string& name, Edition& e) {
  for (const Edition candidate : kEditions)
    if (name == editionName(candidate)) {
      e = candidate;
      return true;
    }
  return false;
}

const char* describeFault(RecordFault f) {
  switch (f) {
    case RecordFault::none: return "fits";
    case RecordFault::notStandard: return "it does not begin with \"FMR\" and a 0 byte";
    case RecordFault::unknownVersion: return "its version is neither \" 20\" nor \"030\"";
    case RecordFault::headerCut: return "the bytes end inside the record header";
    case RecordFault::lengthMismatch: return "the declared record length is not what the bytes hold";
    case RecordFault::noViews: return "the finger view count is 0";
    case RecordFault::viewCut: return "a finger view header runs past the record's end";
    case RecordFault::minutiaeCut: return "the minutiae run past the record's end";
    case RecordFault::extendedCut: return "the extended data runs past the record's end";
    case RecordFault::extendedBlock: return "the extended data blocks do not add up to its length";
    case RecordFault::representationLength: return "a finger view's own length disagrees with its contents";
    case RecordFault::minutiaSize: return "the minutia size is neither 5 nor 6 bytes";
    case RecordFault::certificationFlag: return "the certification flag is neither 0 nor 1";
    case RecordFault::trailingBytes: return "the finger views end before the declared record length";
    case RecordFault::ambiguous: return "both readings fit";
  }
  return "refused";
}

// The version string narrows the choice to an ISO and an ANSI edition, and both readings are tried
// in full. One fit yields the record; two fits are refused as ambiguous rather than guessed. When
// neither fits, the fault at the larger offset is reported, the ISO one on a tie. Both readings'
// results are kept in the answer, also on success.
StandardDecode decodeStandardRecord(std::span<const std::uint8_t> b) {
  StandardDecode d;
  // The size test also covers the version bytes, so the comparisons at offset 4 stay within the
  // input.
  if (b.size() < kIdentifierBytes || std::memcmp(b.data(), kIdentifier, sizeof kIdentifier) != 0) {
    d.fault = RecordFault::notStandard;
    d.reason = describeFault(d.fault);
    return d;
  }
  std::array<Edition, 2> pair{};
  if (std::memcmp(b.data() + 4, kVersion20, sizeof kVersion20) == 0) {
    pair = {Edition::iso2005, Edition::ansi2004};
  } else if (std::memcmp(b.data() + 4, kVersion30, sizeof kVersion30) == 0) {
    pair = {Edition::iso2011, Edition::ansi2009};
  } else {
    d.fault = RecordFault::unknownVersion;
    d.reason = describeFault(d.fault);
    return d;
  }
  std::array<Reading, 2> readings = {readAs(b, pair[0]), readAs(b, pair[1])};
  for (std::size_t i = 0; i < 2; ++i) d.readings[i] = readings[i].result;
  const bool first = readings[0].result.fault == RecordFault::none;
  const bool second = readings[1].result.fault == RecordFault::none;
  if (first != second) {
    d.record = std::move(readings[first ? 0 : 1].record);
    return d;
  }
  if (first) {
    d.fault = RecordFault::ambiguous;
    d.reason = std::string("it fits both ") + standardName(pair[0]) + " and " + standardName(pair[1]);
    return d;
  }
  // Neither fits: the fault that stopped the reading further on is the closer one.
  d.fault = readings[0].result.offset >= readings[1].result.offset ? readings[0].result.fault
                                                                    : readings[1].result.fault;
  d.reason = "it fits neither reading: " + readingText(readings[0].result) + "; " + readingText(readings[1].result);
  return d;
}

// The checks run before any byte is written, so a refused record comes back with an error and no
// partial bytes.
StandardEncode encodeStandardRecord(const StandardRecord& r) {
  StandardEncode out;
  out.error = encodeProblem(r);
  if (!out.ok()) return out;
  switch (r.edition) {
    case Edition::iso2005: out.bytes = encodeIso2005(r); break;
    case Edition::ansi2004: out.bytes = encodeAnsi2004(r); break;
    case Edition::ansi2009: out.bytes = encodeAnsi2009(r); break;
    case Edition::iso2011: out.bytes = encodeIso2011(r); break;
  }
  return out;
}

// Converts to 2-degree units, rounding to the nearest: 64 (90 degrees) gives (23040 + 256) / 512 =
// 45. With 256 steps mapped to 180 some merge, as 1 and 2 both give 1, so converting back need not
// restore the original.
std::uint8_t isoToAnsiAngle(std::uint8_t iso) {
  return static_cast<std::uint8_t>(((kFullTurnDegrees * iso + kIsoUnitsPerTurn) / (2 * kIsoUnitsPerTurn)) %
                                   kAnsiUnitsPerTurn);
}

// The inverse scaling, rounded to the nearest: 45 gives (23040 + 180) / 360 = 64. Values of 180
// and above are first reduced by whole turns, so 200 is treated as 20 and gives 28.
std::uint8_t ansiToIsoAngle(std::uint8_t ansi) {
  const int a = ansi % kAnsiUnitsPerTurn;
  return static_cast<std::uint8_t>(((2 * kIsoUnitsPerTurn * a + kAnsiUnitsPerTurn) / kFullTurnDegrees) %
                                   kIsoUnitsPerTurn);
}

// A negative view converts every view; otherwise the result holds just the chosen one, and an
// index past the end is an error. The result is not checked against the target edition's limits
// here; encodeStandardRecord does that when it is written.
StandardConversion convertEdition(const StandardRecord& from, Edition to, int view) {
  StandardConversion out;
  if (view >= 0 && static_cast<std::size_t>(view) >= from.views.size()) {
    out.error = "the record has " + std::to_string(from.views.size()) + " finger view" +
                (from.views.size() == 1 ? "" : "s") + ", no view " + std::to_string(view);
    return out;
  }
  StandardRecord& r = out.record;
  r.edition = to;
  const bool sameEdition = from.edition == to;
  // Within one edition the record is copied whole, so fields such as the reserved byte and
  // certification blocks survive; only the choice of views is applied.
  if (sameEdition) {
    r = from;
    r.views.clear();
  } else {
    // The capture equipment is one 16-bit field in the 2005, 2004 and 2009 headers; ISO 2011
    // keeps its device fields per view instead.
    r.captureEquipment = to == Edition::iso2011 || from.edition == Edition::iso2011 ? 0 : from.captureEquipment;
    // Product owner and type are read from the ANSI headers alone, so an ISO source gets the
    // unknown owner and type 0.
    const bool ansiSource = !isIsoEdition(from.edition);
    r.productOwner = ansiSource ? from.productOwner : kUnknownVendor;
    r.productType = ansiSource ? from.productType : 0;
    // An ISO 2011 result gets flag 1 while its converted views receive no certification blocks, so
    // each is encoded with a certification count of 0.
    r.certification = to == Edition::iso2011 ? kIso2011Certified : 0;
    if (to == Edition::ansi2009 && from.edition != Edition::iso2011) r.certification = from.certification;
    if (to == Edition::iso2011 && from.edition == Edition::iso2011) r.certification = from.certification;
    r.reserved = 0;
  }
  for (std::size_t i = 0; i < from.views.size(); ++i) {
    if (view >= 0 && i != static_cast<std::size_t>(view)) continue;
    const FingerView& s = from.views[i];
    if (sameEdition) {
      r.views.push_back(s);
      continue;
    }
    FingerView v;
    v.position = s.position;
    v.viewNumber = s.viewNumber;
    v.impression = s.impression;
    v.width = s.width;
    v.height = s.height;
    v.xResolution = s.xResolution;
    v.yResolution = s.yResolution;
    v.extended = s.extended;
    // Brings the two quality forms, a single byte or a list of blocks, to one score before the
    // target's form is filled in.
    const std::uint8_t quality = fingerQuality(from, s);
    if (to == Edition::iso2011) {
      if (from.edition == Edition::ansi2009)
        v.qualityBlocks.push_back({quality, s.qualityVendor, s.qualityAlgorithm});
      else
        v.qualityBlocks.push_back({quality, kUnknownVendor, kUnknownAlgorithm});
      v.captureTime.fill(0xFF);  // no capture time recorded
      // The 6-byte form keeps the per-minutia quality, which 5-byte entries would drop.
      v.minutiaBytes = kIso2011LongMinutia;
    } else {
      v.quality = quality;
    }
    if (to == Edition::ansi2009) {
      // The registration belongs to the first quality block, the same one fingerQuality takes the
      // score from; without a block the unknown registration is used.
      const bool blocks = from.edition == Edition::iso2011 && !s.qualityBlocks.empty();
      v.qualityVendor = blocks ? s.qualityBlocks.front().vendor : kUnknownVendor;
      v.qualityAlgorithm = blocks ? s.qualityBlocks.front().algorithm : kUnknownAlgorithm;
    }
    v.minutiae = s.minutiae;
    const bool fromIso = isIsoEdition(from.edition), toIso = isIsoEdition(to);
    for (StandardMinutia& m : v.minutiae) {
      // Angles change only between families; ISO to ISO and ANSI to ANSI keep the byte as it is.
      if (fromIso && !toIso) m.angle = isoToAnsiAngle(m.angle);
      if (!fromIso && toIso) m.angle = ansiToIsoAngle(m.angle);
      // Five-byte source entries were read with the absent-quality marker, which is replaced by 0
      // here because the target's entries have a quality byte.
      if (from.edition == Edition::iso2011 && s.minutiaBytes == kIso2011ShortMinutia) m.quality = 0;
    }
    r.views.push_back(std::move(v));
  }
  return out;
}

// Scales by matcher resolution over source resolution, rounding halves up: at twice the matcher's
// resolution 301 becomes 150.5 and so 151. The resolution must not be 0, which matcherRecord
// checks first. The 64-bit product keeps the doubled value from overflowing.
std::uint32_t rescaleTo500Dpi(std::uint32_t value, std::uint16_t resolution) {
  if (resolution == kMatcherResolution) return value;
  const std::uint64_t r = resolution;
  return static_cast<std::uint32_t>((2 * std::uint64_t{value} * kMatcherResolution + r) / (2 * r));
}

// Produces an ISO 2005 record at the matcher's resolution. convertEdition settles angles and
// qualities first, then sizes and coordinates are rescaled here, each axis by its own resolution.
// Failures of any step come back in the error field.
StandardEncode matcherRecord(const StandardRecord& record, int view) {
  StandardEncode out;
  StandardConversion single = convertEdition(record, Edition::iso2005, view);
  if (!single.ok()) {
    out.error = single.error;
    return out;
  }
  StandardRecord& r = single.record;
  FingerView& v = r.views.front();
  if (v.xResolution == 0 || v.yResolution == 0) {
    out.error = "the finger view declares a resolution of 0";
    return out;
  }
  // Copied before the view's resolutions are overwritten below, so the minutiae are scaled by the
  // source values.
  const std::uint16_t rx = v.xResolution, ry = v.yResolution;
  const std::uint32_t width = rescaleTo500Dpi(v.width, rx), height = rescaleTo500Dpi(v.height, ry);
  // A source below the matcher's resolution makes numbers grow, so a size that fitted its 16-bit
  // field may no longer do so.
  if (width > 0xFFFF || height > 0xFFFF) {
    out.error = "the image size exceeds 16 bits once brought to 500 dpi";
    return out;
  }
  for (StandardMinutia& m : v.minutiae) {
    const std::uint32_t x = rescaleTo500Dpi(m.x, rx);
    // The two top bits of y are kept out of the scaling and put back afterwards. At half the
    // matcher's resolution 0x8064 has the coordinate 100, which becomes 200, and the result is
    // 0x80C8.
    const std::uint32_t y = rescaleTo500Dpi(m.y & kXMask, ry);
    if (x > kXMask || y > kXMask) {
      out.error = "a minutia lies beyond the 14-bit coordinates once brought to 500 dpi";
      return out;
    }
    m.x = static_cast<std::uint16_t>(x);
    m.y = static_cast<std::uint16_t>((m.y & kYReservedBits) | y);
  }
  v.width = static_cast<std::uint16_t>(width);
  v.height = static_cast<std::uint16_t>(height);
  v.xResolution = v.yResolution = kMatcherResolution;
  // The editions with byte-wide view numbers allow more than 15, which encodeProblem would refuse;
  // the low four bits are kept, so view 17 becomes 1.
  v.viewNumber &= kNibble;
  v.impression &= kNibble;
  v.extended.clear();
  // A source that is already ISO 2005 was copied with its reserved byte, so it is cleared here to
  // give the same value for all sources.
  r.reserved = 0;
  return encodeStandardRecord(r);
}

}  // namespace tavro::templates
