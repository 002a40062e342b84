// Standard records of every edition where the tool and the Python package take templates: a
// record the template reader would refuse or misread is converted on reading into the 500-dpi
// ISO 2005 record of one of its views; the views shown; a template written in any edition.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "templates/templates.h"

namespace tavro::io {

struct ReadableTemplate {
  std::vector<std::uint8_t> bytes;                   // what the template reader is given
  std::optional<templates::Edition> convertedFrom;   // set when `bytes` is a conversion
  std::string error;  // why the chosen view cannot be converted (bytes then hold the input)
  [[nodiscard]] bool ok() const { return error.empty(); }
};

// The template the reader reads rightly. The input itself when it is not a standard record that
// the decoder reads (a compact template, a scrambled or damaged record: the reader judges those
// as before), or when the reader already reads it as the decoder does: view 0 of an ISO 2005 or
// ANSI 2004 record of 197 pixels per centimetre both ways, which the reader takes for its own
// edition. Otherwise the view's 500-dpi ISO 2005 record (templates::matcherRecord). A view other
// than 0 is always converted.
[[nodiscard]] ReadableTemplate readableTemplate(std::span<const std::uint8_t> bytes, int view = 0);

// The template in an edition: every view (view < 0) or one. A standard record is converted from
// what it holds; any other template the reader accepts (a compact template, a scrambled record)
// from the minutiae the reader gives, as a 500-dpi ISO 2005 record first. Refused with the reason
// as the error.
[[nodiscard]] templates::StandardEncode convertTemplate(std::span<const std::uint8_t> bytes,
                                                        templates::Edition to, int view = -1);

// The record's edition, standard and views as `tavro inspect --json` shows them: per view the
// position, view number, impression type, quality (or ISO 2011 quality blocks), size and
// resolutions, the minutiae (x, y, the angle field in the edition's units and in degrees, kind,
// quality) and the extended data blocks (type and size).
[[nodiscard]] nlohmann::json describeStandardRecord(const templates::StandardRecord& record);

}  // namespace tavro::io
