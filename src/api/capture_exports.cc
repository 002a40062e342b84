// The capture-device exports.
#include "tavroapi.h"

#include "api/capture.h"

extern "C" {

TAVRO_API int32_t TAVRO_CALL FP_ConnectCaptureDriver(int32_t /*unused*/) {
  try {
    return tavro::capture::connectCaptureDriver(tavro::capture::systemDevices());
  } catch (...) {
    // An exception from the probe comes after the flag was reset, so this 0 agrees with
    // connectionFlag().
    return 0;
  }
}

TAVRO_API void TAVRO_CALL FP_DisconnectCaptureDriver(int32_t /*unused*/) {
  try {
    // The flag is cleared before the driver's close runs.
    tavro::capture::disconnectCaptureDriver(tavro::capture::systemDriver());
  } catch (...) {
  }
}

}  // extern "C"
