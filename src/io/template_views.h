// What the tool and the Python bindings show of a template: the names of the reader outcomes
// and the reasons for a refusal.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "templates/templates.h"

namespace tavro::io {

// The format (and scrambling) a reader outcome names, or "refused". With `damaged` (the set's
// flag), outcomes 8 and 10 name a block that failed every check: damaged, or scrambled with
// another key.
const char* outcomeName(templates::ReaderOutcome o, bool damaged = false);

// A reader outcome with its number, as the tool prints it: "ISO/IEC 19794-2 record (reader
// outcome 1)", or for a refusal "refused (reader outcome -1: not a template)".
std::string outcomeWithNumber(templates::ReaderOutcome o, bool damaged = false);

// Why the reader refuses a template (empty for an accepted one).
std::string refusalReason(templates::ReaderOutcome o);

// The same for the template's bytes: for a standard record, also why no edition's reading fits
// it.
std::string refusalReason(templates::ReaderOutcome o, std::span<const std::uint8_t> bytes);

}  // namespace tavro::io
