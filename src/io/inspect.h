// What `tavro inspect` shows of a template, from the template's bytes alone: the reader's
// outcome, the header fields and every minutia. The command prints it; the fuzz target of the
// tool's file parsing runs it on arbitrary bytes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>

#include "templates/templates.h"

namespace tavro::io {

struct TemplateReport {
  templates::ReaderOutcome outcome = templates::ReaderOutcome::notATemplate;
  bool damaged = false;     // outcome 8 or 10 whose key-B block failed the check too
  nlohmann::json header;    // the header fields (a compact template: frame and count)
  nlohmann::json minutiae;  // x, y, angle in degrees, kind, quality (-1 where none is stored)
};

// The report of a template; header and minutiae stay empty when the reader refuses it.
TemplateReport inspectTemplate(std::span<const std::uint8_t> bytes);

}  // namespace tavro::io
