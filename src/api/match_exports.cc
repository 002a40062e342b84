// The match exports.
#include "tavroapi.h"

#include "api/guard.h"
#include "match/match.h"

namespace {

using tavro::match::kUnknownSize;

// The same operation behind both extended exports: the score is written in every case.
int32_t matchAllOrientations(uint8_t* first, const uint8_t* second, int32_t level,
                             uint32_t* score) {
  *score = 0;
  // If the match throws, the default-built TemplateMatch supplies both the score and the code
  // returned below, so the two outputs come from the same result.
  const auto r = tavro::api::guardValue(
      [&] {
        // The C signature carries no record lengths, hence kUnknownSize for both. The first
        // template is handed on as writable memory, so it must not be const storage.
        return tavro::match::matchTemplatesAllOrientations(first, kUnknownSize, second,
                                                           kUnknownSize, level);
      },
      tavro::match::TemplateMatch{});
  *score = r.score;
  return tavro::toCode(r.code);
}

}  // namespace

extern "C" {

TAVRO_API int32_t TAVRO_CALL FP_CodeMatch(int32_t /*handle*/, const uint8_t* first,
                                          const uint8_t* second, int32_t level) {
  // Only the code leaves this export; the score in the result is dropped. An exception is reported
  // as matcherError, unlike in the extended exports, which fall back to a default result.
  return tavro::toCode(tavro::api::guardValue(
                            [&] {
                              return tavro::match::matchTemplates(first, kUnknownSize, second,
                                                                  kUnknownSize, level);
                            },
                            tavro::match::TemplateMatch{tavro::Status::matcherError})
                            .code);
}

TAVRO_API int32_t TAVRO_CALL FP_CodeMatchEx(int32_t /*handle*/, uint8_t* first,
                                            const uint8_t* second, int32_t level,
                                            uint32_t* score) {
  return matchAllOrientations(first, second, level, score);
}

TAVRO_API int32_t TAVRO_CALL FP_ISOminutiaMatchEx(int32_t /*handle*/, uint8_t* first,
                                                  const uint8_t* second, int32_t level,
                                                  uint32_t* score) {
  // Identical to FP_CodeMatchEx, so a change to the shared helper alters both exports.
  return matchAllOrientations(first, second, level, score);
}

}  // extern "C"
