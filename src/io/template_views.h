// What the tool and the Python bindings show of a template: the names of the reader outcomes
// and the reasons for a refusal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "templates/templates.h"

namespace tavro::io {

// The format (and scrambling) a reader outcome names, or "refused". With `damaged` (the set's
// flag), outcomes 8 and 10 name a block that failed every check: damaged, or scrambled with
// another key.
const char* outcomeName(templates::ReaderOutcome o, bool damaged = false);

// Why the reader refuses a template (empty for an accepted one).
std::string refusalReason(templates::ReaderOutcome o);

// The quality byte of each of the set's minutiae, read from the (unscrambled) minutia block of
// an accepted standard record; -1 for each minutia of a compact template, which carries none.
std::vector<int> minutiaQualities(std::span<const std::uint8_t> bytes, templates::ReaderOutcome o,
                                  const templates::MinutiaSet& set);

}  // namespace tavro::io
