// The extraction export.
#include "tavroapi.h"

#include "api/guard.h"
#include "enhance/enhance.h"
#include "extract/extract.h"

extern "C" {

TAVRO_API int32_t TAVRO_CALL FP_GetISOminutiaEx(int32_t handle, const uint8_t* image, int32_t width,
                                                int32_t height, uint8_t* record) {
  // Both handlers in guard give out-of-memory here: std::bad_alloc by its own branch, any other
  // exception through the fallback passed as the last argument.
  return tavro::api::guard(
      [&] { return tavro::extract::extractIsoTemplate(handle, image, width, height, record); },
      tavro::Status::outOfMemory);
}

}  // extern "C"
