// One image into its ISO record, as the tool and the Python bindings extract it: through the
// extraction the exports run, with the connection handle they hand out, into a buffer of the
// largest record, cut to the record's length; and what each failure is called.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/stage_observer.h"
#include "base/status.h"
#include "io/image_io.h"

namespace tavro::io {

struct ExtractedRecord {
  Status code = Status::ok;          // the extraction's result: ok, or why it failed
  std::vector<std::uint8_t> record;  // the record when the code is ok, else empty
};

// The record of a grey image; the observer (if any) sees the stages and the notes.
[[nodiscard]] ExtractedRecord extractRecord(const GreyImage& img, StageObserver* observer = nullptr);

// Why an extraction failed, as the tool prints it after the image's name.
[[nodiscard]] std::string extractionError(Status code);

// Why an extraction of a width x height image failed, as the Python package raises it: the
// supported sizes spelled out.
[[nodiscard]] std::string extractionErrorDetailed(Status code, int width, int height);

}  // namespace tavro::io
