/* The public header alone, compiled as C99: every declaration and constant must be valid C. */
#include "tavroapi.h"

/* The exports are only named, never called, so nothing needs to link. */
static const int kDeclared = sizeof(&FP_CodeMatch) + sizeof(&FP_CodeMatchEx) +
                             sizeof(&FP_ConnectCaptureDriver) + sizeof(&FP_DisconnectCaptureDriver) +
                             sizeof(&FP_GetISOminutiaEx) + sizeof(&FP_SaveISOminutia) +
                             sizeof(&FP_ISOminutiaMatchEx) + sizeof(&FP_LoadISOminutia) +
                             sizeof(&FP_SaveM1minutia) + sizeof(&FP_LoadM1minutia);

int tavro_header_check(void);
int tavro_header_check(void) {
  return kDeclared + TAVRO_OK + TAVRO_NO_MATCH + TAVRO_CANNOT_OPEN + TAVRO_BAD_HANDLE +
         TAVRO_OUT_OF_MEMORY + TAVRO_BAD_SECURITY_LEVEL + TAVRO_MATCHER_ERROR +
         TAVRO_CONNECTION_HANDLE + TAVRO_BAD_IMAGE_SIZE + TAVRO_NO_FINGER + TAVRO_SECURITY_LEVEL_MIN + TAVRO_SECURITY_LEVEL_MAX;
}
