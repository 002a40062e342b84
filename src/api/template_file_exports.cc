// The template-file exports.
#include "tavroapi.h"

#include "api/guard.h"
#include "templates/template_files.h"

using tavro::RecordKind;
using tavro::Status;

// The C header's limits are macros separate from the core's constants; changing one side alone
// stops the build here.
static_assert(TAVRO_TEMPLATE_FILE_MIN_BYTES == tavro::kMinTemplateFileBytes);
static_assert(TAVRO_TEMPLATE_FILE_MAX_BYTES == tavro::kMaxTemplateFileBytes);

extern "C" {

TAVRO_API int32_t TAVRO_CALL FP_SaveISOminutia(int32_t /*handle*/, const char* path,
                                               const uint8_t* record) {
  // The number of bytes written comes from the record itself: the big-endian 32-bit field at
  // offset 8, so 00 00 01 00 there writes 256 bytes.
  return tavro::api::guard([&] { return tavro::saveTemplateFile(path, RecordKind::iso, record); },
                           Status::failed);
}

TAVRO_API int32_t TAVRO_CALL FP_LoadISOminutia(int32_t /*handle*/, const char* path,
                                               uint8_t* buffer) {
  // No capacity is passed, so the caller's buffer must hold the length that the file declares.
  return tavro::api::guard([&] { return tavro::loadTemplateFile(path, RecordKind::iso, buffer); },
                           Status::failed);
}

TAVRO_API int32_t TAVRO_CALL FP_SaveM1minutia(int32_t /*handle*/, const char* path,
                                              const uint8_t* record) {
  // For this kind the length field is only 16 bits wide, so 01 00 at offset 8 means 256 bytes.
  return tavro::api::guard([&] { return tavro::saveTemplateFile(path, RecordKind::ansi, record); },
                           Status::failed);
}

TAVRO_API int32_t TAVRO_CALL FP_LoadM1minutia(int32_t /*handle*/, const char* path,
                                              uint8_t* buffer) {
  return tavro::api::guard([&] { return tavro::loadTemplateFile(path, RecordKind::ansi, buffer); },
                           Status::failed);
}

}  // extern "C"
