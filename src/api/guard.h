// The boundary between the C exports and the C++ core: nothing is raised across it.
#pragma once

#include <cstdint>
#include <new>

#include "base/status.h"

namespace tavro::api {

// Runs a core operation and returns its result code. The core reports failures as codes; an
// exception that escapes it anyway becomes `onError` (out-of-memory for std::bad_alloc), so no
// exception ever reaches the caller of an export.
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
