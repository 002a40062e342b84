// Fuzz target of the synthetic ground truth's reader: the input is a file's text. The reader
// must refuse it with a reason or read it; what it reads writes text that reads back to the same
// values and writes the same text again.
#include <string>

#include "tavro/tavro.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tavro::synth::Impression imp;
  std::string error;
  if (!tavro::readTruthText(text, imp, error)) {
    TAVRO_FUZZ_CHECK(!error.empty());
    return 0;
  }
  TAVRO_FUZZ_CHECK(imp.image.empty());
  TAVRO_FUZZ_CHECK(imp.masterMinutiae.empty() || imp.masterMinutiae.size() == imp.minutiae.size());
  const std::string written = tavro::truthText(imp);
  tavro::synth::Impression back;
  TAVRO_FUZZ_CHECK(tavro::readTruthText(written, back, error));
  TAVRO_FUZZ_CHECK(tavro::truthText(back) == written);
  return 0;
}
