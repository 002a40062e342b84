#include "io/record_editions.h"

#include <cstring>

#include "base/bytes.h"

namespace tavro::io {

using json = nlohmann::json;
using templates::Edition;
using templates::ReaderOutcome;

namespace {

constexpr double kIsoDegreesPerUnit = 360.0 / 256.0;
constexpr double kAnsiDegreesPerUnit = 2.0;
constexpr std::size_t kLengthOffset = 8;

// Whether the reader takes view 0 of the record as the decoder reads it: a record of 197 pixels
// per centimetre both ways that the reader's layout recognition (the low bytes of the
// resolutions) takes for its own edition. An ISO 2005 record's are at bytes 19 and 21; an ANSI
// 2004 record's at 21 and 23, but it is taken for an ISO one whenever its byte 19, the low byte
// of its height, is 197 too; and the reader's fixed offsets do not fit the long length form of a
// record over 65535 bytes (16 bits of 0, then 32 bits), which moves every later field.
bool readerReadsRightly(std::span<const std::uint8_t> bytes, const templates::StandardRecord& r) {
  const templates::FingerView& v = r.views.front();
  if (v.xResolution != templates::kStandardResolution || v.yResolution != templates::kStandardResolution)
    return false;
  if (r.edition == Edition::iso2005) return true;
  if (r.edition == Edition::ansi2004)
    return readBe16(bytes.data() + kLengthOffset) != 0 &&
           bytes[templates::kIsoXResolutionLow] != templates::kStandardResolution;
  return false;
}

const char* kindName(unsigned kind) {
  static const char* kKinds[4] = {"other", "ending", "bifurcation", "reserved"};
  return kKinds[kind & 3];
}

}  // namespace

ReadableTemplate readableTemplate(std::span<const std::uint8_t> bytes, int view) {
  ReadableTemplate out;
  const templates::StandardDecode d = templates::decodeStandardRecord(bytes);
  if (!d.ok() || (view == 0 && readerReadsRightly(bytes, d.record))) {
    out.bytes.assign(bytes.begin(), bytes.end());
    return out;
  }
  templates::StandardEncode m = templates::matcherRecord(d.record, view);
  if (!m.ok()) {
    out.bytes.assign(bytes.begin(), bytes.end());
    out.error = m.error;
    return out;
  }
  out.bytes = std::move(m.bytes);
  out.convertedFrom = d.record.edition;
  return out;
}

templates::StandardEncode convertTemplate(std::span<const std::uint8_t> bytes, Edition to, int view) {
  templates::StandardDecode d = templates::decodeStandardRecord(bytes);
  if (!d.ok()) {
    // Not a record the decoder reads: the minutiae as the reader gives them.
    templates::MinutiaSet set;
    const ReaderOutcome o = templates::readTemplate(bytes, set);
    templates::StandardEncode refused;
    if (!templates::isAccepted(o)) {
      refused.error = d.fault == templates::RecordFault::notStandard ? "not a template" : d.reason;
      return refused;
    }
    if (set.damaged) {
      refused.error = "its minutiae are damaged, or scrambled with another key";
      return refused;
    }
    d = templates::decodeStandardRecord(templates::encodeIso(set));
    if (!d.ok()) {
      refused.error = d.reason;
      return refused;
    }
  }
  const templates::StandardConversion c = templates::convertEdition(d.record, to, view);
  if (!c.ok()) {
    templates::StandardEncode refused;
    refused.error = c.error;
    return refused;
  }
  return templates::encodeStandardRecord(c.record);
}

json describeStandardRecord(const templates::StandardRecord& r) {
  const bool iso = templates::isIsoEdition(r.edition);
  const double unit = iso ? kIsoDegreesPerUnit : kAnsiDegreesPerUnit;
  json views = json::array();
  for (const templates::FingerView& v : r.views) {
    json minutiae = json::array();
    for (const templates::StandardMinutia& m : v.minutiae)
      minutiae.push_back({{"x", m.x}, {"y", m.y & 0x3FFF}, {"angle", m.angle}, {"angle_degrees", m.angle * unit},
                          {"kind", kindName(m.kind)}, {"quality", m.quality}});
    json extended = json::array();
    for (const templates::ExtendedBlock& b : v.extended) {
      const char* what = b.type == templates::kRidgeCountBlock  ? "ridge counts"
                         : b.type == templates::kCoreDeltaBlock ? "cores and deltas"
                                                                : "vendor";
      extended.push_back({{"type", b.type}, {"contents", what}, {"bytes", b.data.size()}});
    }
    json view = {{"finger_position", v.position}, {"view_number", v.viewNumber}, {"impression_type", v.impression},
                 {"width", v.width}, {"height", v.height}, {"horizontal_resolution", v.xResolution},
                 {"vertical_resolution", v.yResolution}};
    if (r.edition == Edition::iso2011) {
      json blocks = json::array();
      for (const templates::QualityBlock& q : v.qualityBlocks)
        blocks.push_back({{"score", q.score}, {"vendor", q.vendor}, {"algorithm", q.algorithm}});
      view["quality_blocks"] = blocks;
      view["certification_blocks"] = v.certificationBlocks.size();
      view["minutia_bytes"] = v.minutiaBytes;
      view["ending_type"] = v.endingType;
    } else {
      view["finger_quality"] = v.quality;
    }
    if (r.edition == Edition::ansi2009) {
      view["quality_vendor"] = v.qualityVendor;
      view["quality_algorithm"] = v.qualityAlgorithm;
    }
    view["minutiae"] = minutiae;
    view["extended_data"] = extended;
    views.push_back(view);
  }
  return {{"edition", templates::editionName(r.edition)}, {"standard", templates::standardName(r.edition)},
          {"views", views}};
}

}  // namespace tavro::io
