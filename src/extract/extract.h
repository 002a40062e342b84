// The extraction driver: a caller's grey image into an ISO/IEC 19794-2 record, through the
// enhancement, the minutiae detection and the record builder. This header lists what the C
// exports, the tools and the bindings may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/image.h"
#include "base/stage_observer.h"
#include "enhance/enhance.h"

namespace tavro::extract {

// The images of one extraction up to the detection: the padded image and the enhancement's
// buffers, all owned here.
struct EnhancementImages {
  Image<std::uint8_t> padded, output, work;
  Image<std::uint8_t> blockMap, orientation;
  Image<float> strength;
  Image<std::uint8_t> singular, reliability;
  [[nodiscard]] enhance::EnhanceBuffers buffers();
};

// Scales a grey image of a supported size (enhance::extractionSizeSupported) by 1.2 and centres it on the
// white canvas, and allocates the enhancement's buffers. Returns Status::ok, or
// Status::outOfMemory when working memory cannot be had.
[[nodiscard]] Status prepareEnhancement(const std::uint8_t* image, std::int32_t width,
                                              std::int32_t height, EnhancementImages& images);

// Finger presence of a caller's grey image of a supported size, measured on the image padded as
// the extraction pads it. Returns Status::ok with `presence` set, Status::badImageSize or
// Status::outOfMemory.
[[nodiscard]] Status measureImageFingerPresence(const std::uint8_t* image, std::int32_t width,
                                                      std::int32_t height,
                                                      enhance::FingerPresence& presence);

// One extraction: the ISO record (30 + 6 n bytes, n = 4..80) of a grey image of width x height
// bytes. Returns Status::ok with the record written, noConnection for a handle of 0 (nothing
// read or written), badImageSize (nothing allocated), outOfMemory or gradientsUnavailable when
// working memory cannot be had, noFinger when the padded image shows no finger (before the
// enhancement runs), or the failing detection stage's code; the record is written only on
// success.
[[nodiscard]] Status extractIsoTemplate(std::int32_t handle, const std::uint8_t* image,
                                              std::int32_t width, std::int32_t height,
                                              std::uint8_t* record,
                                              StageObserver* observer = nullptr);

// Writes the ISO record of `count` (0..80) minutiae found on the skeleton (width x height, a
// ridge pixel has its lowest bit set): angles from the direction estimator, kinds from each
// minutia's neighbour count; codes[i] receives the angle byte. Returns the record's length, or 0
// (nothing written) when it does not fit or the count is out of range.
std::size_t buildIsoRecord(std::span<std::uint8_t> record, int width, int height,
                           const std::uint8_t* skeleton, int count, const std::int16_t* x,
                           const std::int16_t* y, std::uint8_t* codes);

}  // namespace tavro::extract
