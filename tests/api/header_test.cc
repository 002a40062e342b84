// The public header alone, compiled as C++: the declarations have the exported signatures.
#include "tavroapi.h"

#include <type_traits>

// Checks at compile time that each export has exactly the expected function pointer type and that
// the public constants keep their values, so a mismatch stops the build before any test runs. The
// exports are named only inside decltype, which evaluates nothing, so no library has to be linked.
template <class Expected, class Actual>
constexpr bool kSame = std::is_same_v<Expected, Actual>;

using MatchFn = int32_t(TAVRO_CALL*)(int32_t, const uint8_t*, const uint8_t*, int32_t);
using MatchExFn = int32_t(TAVRO_CALL*)(int32_t, uint8_t*, const uint8_t*, int32_t, uint32_t*);
using ConnectFn = int32_t(TAVRO_CALL*)(int32_t);
using DisconnectFn = void(TAVRO_CALL*)(int32_t);
using ExtractFn = int32_t(TAVRO_CALL*)(int32_t, const uint8_t*, int32_t, int32_t, uint8_t*);
using SaveFn = int32_t(TAVRO_CALL*)(int32_t, const char*, const uint8_t*);
using LoadFn = int32_t(TAVRO_CALL*)(int32_t, const char*, uint8_t*);

static_assert(kSame<MatchFn, decltype(&FP_CodeMatch)>);
static_assert(kSame<MatchExFn, decltype(&FP_CodeMatchEx)>);
// The comparison is exact: adding const to the first record pointer would already fail it.
static_assert(kSame<MatchExFn, decltype(&FP_ISOminutiaMatchEx)>);
static_assert(kSame<ConnectFn, decltype(&FP_ConnectCaptureDriver)>);
static_assert(kSame<DisconnectFn, decltype(&FP_DisconnectCaptureDriver)>);
static_assert(kSame<ExtractFn, decltype(&FP_GetISOminutiaEx)>);
static_assert(kSame<SaveFn, decltype(&FP_SaveISOminutia)>);
static_assert(kSame<SaveFn, decltype(&FP_SaveM1minutia)>);
static_assert(kSame<LoadFn, decltype(&FP_LoadISOminutia)>);
static_assert(kSame<LoadFn, decltype(&FP_LoadM1minutia)>);

// Three names share -1, so a caller can tell them apart only by knowing which function returned
// it.
static_assert(TAVRO_OK == 0 && TAVRO_NO_MATCH == -1 && TAVRO_CANNOT_OPEN == -1 &&
              TAVRO_BAD_HANDLE == -1 && TAVRO_OUT_OF_MEMORY == -3 &&
              TAVRO_BAD_SECURITY_LEVEL == -24 && TAVRO_MATCHER_ERROR == 1 &&
              TAVRO_CONNECTION_HANDLE == 665 && TAVRO_BAD_IMAGE_SIZE == -10 &&
              TAVRO_NO_FINGER == -11);
