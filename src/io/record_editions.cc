#include "io/record_editions.h"

#include <cstring>

namespace tavro::io {

using json = nlohmann::json;
using templates::Edition;
using templates::ReaderOutcome;

namespace {

constexpr double kIsoDegreesPerUnit = 360.0 / 256.0;
constexpr double kAnsiDegreesPerUnit = 2.0;

bool readAsIso(ReaderOutcome o) {
  return o == ReaderOutcome::isoPlain || o == ReaderOutcome::isoKeyA || o == ReaderOutcome::isoKeyB;
}

bool readAsAnsi(ReaderOutcome o) {
  return o == ReaderOutcome::ansiPlain || o == ReaderOutcome::ansiKeyA || o == ReaderOutcome::ansiKeyB;
}

// Whether the reader takes view 0 of the record as the decoder reads it.
bool readerReadsRightly(std::span<const std::uint8_t> bytes, const templates::StandardRecord& r) {
  const templates::FingerView& v = r.views.front();
  if (v.xResolution != templates::kStandardResolution || v.yResolution != templates::kStandardResolution)
    return false;
  templates::MinutiaSet set;
  const ReaderOutcome o = templates::readTemplate(bytes, set);
  if (r.edition == Edition::iso2005) return readAsIso(o);
  if (r.edition == Edition::ansi2004) return readAsAnsi(o);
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
