// Standard finger minutiae records of every edition: ISO/IEC 19794-2 of 2005 and 2011 and ANSI
// INCITS 378 of 2004 and 2009, at any resolution and with any number of finger views. The
// decoder tells the edition from the record's structure; the encoders write each edition; the
// conversions map a record between editions and give a chosen view as the 500-dpi, single-view
// ISO 2005 record that the template reader reads.
//
// The template reader (reader.h) is not changed by any of this: it reads exactly the layouts it
// reads. These are for the callers above it that take records from elsewhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavro::templates {

enum class Edition : std::uint8_t {
  iso2005,   // "FMR\0 20\0", 32-bit length, geometry in the record header
  iso2011,   // "FMR\0030\0", representations with their own lengths and geometry
  ansi2004,  // "FMR\0 20\0", 16-bit length (0 and a 32-bit one beyond 65535), product identifier
  ansi2009,  // "FMR\0030\0", 32-bit length, geometry in each finger view
};

inline constexpr Edition kEditions[] = {Edition::iso2005, Edition::iso2011, Edition::ansi2004,
                                        Edition::ansi2009};

// "iso2005", "iso2011", "ansi2004", "ansi2009": the names the tool and Python take.
[[nodiscard]] const char* editionName(Edition e);
// "ISO/IEC 19794-2:2005" ... "ANSI INCITS 378-2009".
[[nodiscard]] const char* standardName(Edition e);
// The edition of a name as editionName gives it; false for any other name.
[[nodiscard]] bool editionFromName(const std::string& name, Edition& e);
// ISO editions count angles in 360/256-degree units, ANSI ones in 2-degree units.
[[nodiscard]] constexpr bool isIsoEdition(Edition e) { return e == Edition::iso2005 || e == Edition::iso2011; }
// The editions that keep one geometry for the whole record, in its header.
[[nodiscard]] constexpr bool hasHeaderGeometry(Edition e) {
  return e == Edition::iso2005 || e == Edition::ansi2004;
}

struct StandardMinutia {
  std::uint8_t kind = 0;     // the two type bits, 0 .. 3 (1 ending, 2 bifurcation, 0 other)
  std::uint16_t x = 0;       // 14 bits
  std::uint16_t y = 0;       // all 16 bits of the field: the top two are reserved
  std::uint8_t angle = 0;    // in the edition's units
  std::uint8_t quality = 0;  // kAbsentMinutiaQuality for ISO 2011 entries of 5 bytes
};

// What an ISO 2011 minutia of 5 bytes (no quality byte) is given: "not reported".
inline constexpr std::uint8_t kAbsentMinutiaQuality = 254;

struct QualityBlock {
  std::uint8_t score = 0;
  std::uint16_t vendor = 0;
  std::uint16_t algorithm = 0;
};

struct CertificationBlock {
  std::uint16_t authority = 0;
  std::uint8_t scheme = 0;
};

// An extended data block, kept as its bytes (after its 4-byte type and length header).
struct ExtendedBlock {
  std::uint16_t type = 0;  // kRidgeCountBlock, kCoreDeltaBlock, or a vendor's type
  std::vector<std::uint8_t> data;
};
inline constexpr std::uint16_t kRidgeCountBlock = 0x0001;
inline constexpr std::uint16_t kCoreDeltaBlock = 0x0002;

struct FingerView {
  std::uint8_t position = 0;
  std::uint8_t viewNumber = 0;  // 0 .. 15 in the editions that pack it with the impression
  std::uint8_t impression = 0;
  // The finger quality (ISO 2005, ANSI editions); ISO 2011 keeps quality blocks instead.
  std::uint8_t quality = 0;
  std::uint16_t qualityVendor = 0;     // ANSI 2009
  std::uint16_t qualityAlgorithm = 0;  // ANSI 2009
  // The geometry: in the view header (ISO 2011, ANSI 2009) or copied from the record header.
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t xResolution = 0;  // pixels per centimetre
  std::uint16_t yResolution = 0;
  // ISO 2011 only.
  std::array<std::uint8_t, 9> captureTime{};
  std::uint8_t deviceTechnology = 0;
  std::uint16_t deviceVendor = 0;
  std::uint16_t deviceType = 0;
  std::vector<QualityBlock> qualityBlocks;
  std::vector<CertificationBlock> certificationBlocks;
  std::uint8_t endingType = 0;   // low nibble of the size byte
  std::uint8_t minutiaBytes = 6; // 5 or 6
  std::vector<StandardMinutia> minutiae;
  std::vector<ExtendedBlock> extended;
};

struct StandardRecord {
  Edition edition = Edition::iso2005;
  // ISO 2005 capture equipment, ANSI 2004 capture equipment, ANSI 2009 device type.
  std::uint16_t captureEquipment = 0;
  std::uint16_t productOwner = 0;  // ANSI editions
  std::uint16_t productType = 0;
  // ANSI 2009 certification byte; ISO 2011 certification flag (1: each view carries a count of
  // certification blocks).
  std::uint8_t certification = 0;
  std::uint8_t reserved = 0;  // the byte after the view count (not in ISO 2011)
  std::vector<FingerView> views;
};

// Why a reading of a record as one edition does not fit.
enum class RecordFault : std::uint8_t {
  none,
  notStandard,       // not "FMR" and a 0 byte
  unknownVersion,    // neither " 20" nor "030"
  headerCut,         // the bytes end inside the record header
  lengthMismatch,    // the declared length is not what the bytes hold
  noViews,           // the view count is 0
  viewCut,           // a finger view header runs past the record's end
  minutiaeCut,       // the minutiae (their count) run past the end
  extendedCut,       // the extended data length runs past the end
  extendedBlock,     // the extended data blocks do not add up to its length
  representationLength,  // an ISO 2011 view's own length disagrees with its contents
  minutiaSize,       // an ISO 2011 minutia size other than 5 or 6
  certificationFlag, // an ISO 2011 certification flag other than 0 or 1
  trailingBytes,     // the views end before the declared length
  ambiguous,         // both readings of the shared identifier fit
};

// The fault in words ("the view count is 0").
[[nodiscard]] const char* describeFault(RecordFault f);

struct EditionReading {
  Edition edition = Edition::iso2005;
  RecordFault fault = RecordFault::none;
  std::size_t offset = 0;  // where the reading stopped
};

struct StandardDecode {
  StandardRecord record;
  RecordFault fault = RecordFault::none;  // of the whole decode
  // The two readings the identifier allows, each with its fault (none where it fits). Only
  // readings[0] is meaningful for notStandard and unknownVersion.
  std::array<EditionReading, 2> readings{};
  std::string reason;  // why it was refused, in words; empty when it was decoded
  [[nodiscard]] bool ok() const { return fault == RecordFault::none; }
};

// Decodes a standard record of any edition. The identifier selects the pair of editions that
// share it; both are read, and the record is the one whose lengths, view counts and block
// lengths agree with the bytes and end exactly at the declared length. A record that fits
// neither, or both, is refused with each reading's fault. Bytes past the declared length are
// not read; nothing before it is read past `bytes`.
[[nodiscard]] StandardDecode decodeStandardRecord(std::span<const std::uint8_t> bytes);

// The record in its edition. Refused (empty, with the reason) when a field cannot be written in
// it: views of different geometries in an edition with header geometry, more than 255 views or
// minutiae, a view number above 15 where it is packed with the impression, an ISO 2011 minutia
// size other than 5 or 6.
struct StandardEncode {
  std::vector<std::uint8_t> bytes;
  std::string error;
  [[nodiscard]] bool ok() const { return error.empty(); }
};
[[nodiscard]] StandardEncode encodeStandardRecord(const StandardRecord& record);

// The angle conversions between the two units, both rounding to the nearest step, halves up:
//   ISO -> ANSI: (360 a + 256) / 512, modulo 180
//   ANSI -> ISO: (512 a + 180) / 360, modulo 256 (an ANSI byte above 179 reduced modulo 180 first)
[[nodiscard]] std::uint8_t isoToAnsiAngle(std::uint8_t iso);
[[nodiscard]] std::uint8_t ansiToIsoAngle(std::uint8_t ansi);

// The record written in another edition: angles turned into the target's units, finger quality
// and quality blocks mapped, the fields that the target lacks dropped and those it needs but the
// source lacks given the "unknown" values (product owner and quality vendor 0x0103, quality
// algorithm 0x0001, no capture time). Every view, or with `view` >= 0 that view alone.
struct StandardConversion {
  StandardRecord record;
  std::string error;
  [[nodiscard]] bool ok() const { return error.empty(); }
};
[[nodiscard]] StandardConversion convertEdition(const StandardRecord& record, Edition to, int view = -1);

// A coordinate at `resolution` pixels per centimetre at 197 instead: floor(v x 197 / r + 1/2),
// in integers (2 v 197 + r) / (2 r). The corner of a pixel maps to the corner of a pixel.
[[nodiscard]] std::uint32_t rescaleTo500Dpi(std::uint32_t value, std::uint16_t resolution);

// The record the template reader reads for one view: ISO 2005, one view, 197 pixels per
// centimetre both ways, coordinates and size rescaled, ANSI angles turned into ISO units, no
// extended data (it would need rescaling, and the matcher reads none). Refused with the reason
// for a view that does not exist, a resolution of 0, or coordinates beyond 14 bits once
// rescaled.
[[nodiscard]] StandardEncode matcherRecord(const StandardRecord& record, int view = 0);

}  // namespace tavro::templates
