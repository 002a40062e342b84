// Result codes of the core and the macro that propagates them.
#pragma once

#include <cstdint>

namespace tavro {

// The codes a core operation reports. The named values are the library's public result codes;
// a stage may also report its own 16-bit failure code, which travels in a Status unchanged
// (see fromStageCode) and leaves the library sign-extended.
enum class [[nodiscard]] Status : std::int32_t {
  ok = 0,
  failed = -1,          // file cannot be opened or read; templates do not match; handle 0
  outOfMemory = -3,     // a working buffer cannot be allocated
  badSecurityLevel = -24,
  matcherError = 1,
  // Reported only by the checked C++ interface, never by an export: a buffer handed in as a span
  // is shorter than the data it must hold or provide.
  bufferTooSmall = -32768,
};

[[nodiscard]] constexpr std::int32_t toCode(Status s) { return static_cast<std::int32_t>(s); }

// A stage's 16-bit code, sign-extended.
[[nodiscard]] constexpr Status fromStageCode(std::int16_t code) {
  return static_cast<Status>(static_cast<std::int32_t>(code));
}

}  // namespace tavro

// Returns from the enclosing function when `expr` does not give Status::ok.
#define TAVRO_TRY(expr)                                              \
  do {                                                               \
    if (const ::tavro::Status tavro_try_status_ = (expr);            \
        tavro_try_status_ != ::tavro::Status::ok)                    \
      return tavro_try_status_;                                      \
  } while (0)
