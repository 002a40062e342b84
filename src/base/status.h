// The one vocabulary of results of every stage and entry point, and the macro that propagates a
// failure. Each value is the code the library's exports give for it (the C exports map a Status
// to its code in one place, toCode); several results share a code where the exports do.
#pragma once

#include <cstdint>

namespace tavro {

enum class [[nodiscard]] Status : std::int32_t {
  ok = 0,

  // Shared failures.
  failed = -1,       // a template file cannot be opened, read or written
  outOfMemory = -3,  // a working buffer cannot be allocated

  // Extraction.
  noConnection = -1,          // the connection handle is 0
  gradientsUnavailable = -1,  // the enhancement's two gradient arrays cannot be allocated
  badImageSize = -10,         // a width or height the stages cannot take
  noFinger = -11,             // too little ridge texture or contrast: no finger in the image
  tooManyDirectionRegions = -1,  // singular points: more than 255 direction regions

  // Minutiae detection: the thousands digit tells an input check (1) from an output check (2),
  // the tens digit names the stage.
  spurCountOutOfRange = -1061,
  spurCoordinateOutOfRange = -1062,
  classifyCountOnEntry = -1231,
  classifyCoordinateOnEntry = -1232,
  classifyCountLeft = -2231,
  classifyCoordinateLeft = -2232,
  classifyCodeTooHigh = -2233,
  classifyCodeRemoved = -2234,
  facingCountOnEntry = -1211,
  facingCoordinateOnEntry = -1212,
  facingCountLeft = -2211,
  facingCoordinateLeft = -2212,
  facingCodeTooHigh = -2213,
  facingCodeRemoved = -2214,
  limitCountOnEntry = -1221,
  limitCoordinateOnEntry = -1222,
  limitCodeTooHighOnEntry = -1223,
  limitCodeRemovedOnEntry = -1224,
  limitCountLeft = -2221,
  limitCoordinateLeft = -2222,
  limitCodeTooHighLeft = -2223,
  limitCodeRemovedLeft = -2224,

  // Matching.
  noMatch = -1,            // the templates do not match
  badSecurityLevel = -24,  // a security level outside 1..8
  matcherError = 1,        // the matcher core failed (FP_CodeMatch's code)
  tooFewCandidates = -2,   // core: fewer than 3 minutiae of the smaller set have a candidate
  setTooLarge = -4,        // core: a set holds more minutiae than the tables (above 100)

  // Reported only by the checked C++ interface, never by an export: a buffer handed in as a span
  // is shorter than the data it must hold or provide.
  bufferTooSmall = -32768,
};

// The code an export gives for a result.
[[nodiscard]] constexpr std::int32_t toCode(Status s) { return static_cast<std::int32_t>(s); }

}  // namespace tavro

// Returns from the enclosing function when `expr` does not give Status::ok.
#define TAVRO_TRY(expr)                                              \
  do {                                                               \
    if (const ::tavro::Status tavro_try_status_ = (expr);            \
        tavro_try_status_ != ::tavro::Status::ok)                    \
      return tavro_try_status_;                                      \
  } while (0)
