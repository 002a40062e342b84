// The boundary between the C exports and the C++ core: nothing is raised across it.
#pragma once

#include <cstdint>
#include <new>

#include "base/status.h"

namespace tavro::api {

// Runs a core operation and returns its result. The core reports failures as values; an
// exception that escapes it anyway becomes `onError`, so no exception ever reaches the caller
// of an export.
template <class Operation, class Result>
Result guardValue(Operation&& operation, Result onError) noexcept {
  try {
    return operation();
  } catch (...) {
    return onError;
  }
}

// As guardValue for operations that report a Status: std::bad_alloc becomes out-of-memory.
template <class Operation>
std::int32_t guard(Operation&& operation, Status onError) noexcept {
  try {
    return toCode(operation());
  } catch (const std::bad_alloc&) {
    return toCode(Status::outOfMemory);
  } catch (...) {
    return toCode(onError);
  }
}

}  // namespace tavro::api
