// The extraction driver: a grey image into an ISO/IEC 19794-2 record.
#include <cstring>

#include "enhance/enhance.h"
#include "ridges/ridges.h"
#include "templates/templates.h"

namespace tavro::enhance {
namespace {

// Entries in each coordinate array; the code array gets twice as many bytes, 2000. The detection
// receives bare pointers without a capacity, so this must not fall below the number of minutiae it
// can store.
constexpr int kMinutiaArray = 1000;

}  // namespace

// Scales the image and centres it on a white canvas, enhances that, detects minutiae on the ridge
// image and writes them as a record in the caller's coordinates. The first failing step ends the
// run with its own code, and `record` is not touched until detection has succeeded.
std::int32_t extractIsoTemplate(std::int32_t handle, const std::uint8_t* image, std::int32_t width,
                                std::int32_t height, std::uint8_t* record,
                                StageObserver* observer) {
  if (handle == 0) return kNoConnection;
  if (!extractionSizeSupported(width, height)) return kUnsupportedImageSize;
  // A width of 256 scales to 307, is cut to 304, and becomes 320 with the margin.
  const ExtractionSizes s = extractionSizes(width, height);
  const int W = s.paddedWidth, H = s.paddedHeight, nbx = s.grid.nbx, nby = s.grid.nby;

  Image<std::uint8_t> padded = Image<std::uint8_t>::allocate(W, H);
  Image<std::uint8_t> output = Image<std::uint8_t>::allocate(W, H);
  Image<std::uint8_t> work = Image<std::uint8_t>::allocate(W, H);
  if (!padded || !output || !work) return kExtractionOutOfMemory;
  // The resampled image lands at the start of the output image, then on the canvas.
  const ImageView<std::uint8_t> scaled(output.data(), s.scaledWidth, s.scaledHeight);
  // The scaled view is packed at its own width, not at W. It fits because both its sides are 16
  // smaller than those of `output`, and once centreOnCanvas has copied it the enhancement may
  // overwrite `output`.
  if (resampleBicubic(ImageView<const std::uint8_t>(image, width, height), scaled) != Status::ok)
    return kExtractionOutOfMemory;
  centreOnCanvas(scaled, padded.view());

  Image<std::uint8_t> blockMap = Image<std::uint8_t>::allocate(nbx, nby);
  Image<std::uint8_t> orientation = Image<std::uint8_t>::allocate(nbx, 2 * nby);
  Image<float> strength = Image<float>::allocate(nbx, nby);
  Image<std::uint8_t> singular = Image<std::uint8_t>::allocate(nbx, nby);
  Image<std::uint8_t> reliability = Image<std::uint8_t>::allocate(nbx, nby);
  if (!blockMap || !orientation || !strength || !singular || !reliability)
    return kExtractionOutOfMemory;
  const EnhanceBuffers buffers{output.view(),   work.view(),      {orientation.data(), nbx, nby},
                               blockMap.view(), strength.view(), singular.view(),
                               reliability.view()};
  if (const std::int16_t r = enhanceImage(padded.view(), buffers, observer); r != kEnhanced) return r;

  WorkBuffer<std::int16_t> xs = WorkBuffer<std::int16_t>::allocate(kMinutiaArray);
  WorkBuffer<std::int16_t> ys = WorkBuffer<std::int16_t>::allocate(kMinutiaArray);
  WorkBuffer<std::uint8_t> codes = WorkBuffer<std::uint8_t>::allocate(2 * kMinutiaArray);
  if (!xs || !ys || !codes) return kExtractionOutOfMemory;
  std::int16_t count = 0;
  if (const std::int16_t r = ridges::minutiaeDetection(work.view(), output.view(), blockMap.view(),
                                                       count, xs.data(), ys.data(), codes.data(),
                                                       strength.view(), singular.view(), observer);
      r != ridges::kDetected)
    return r;
  // The detection was the last reader of these. `output` has to stay, since the record builder
  // still reads its pixels.
  work.reset();
  blockMap.reset();
  orientation.reset();
  strength.reset();
  singular.reset();
  reliability.reset();

  // `record` comes without a length, so the caller must provide room for the count found. The
  // record is built at the padded size, then rescaled in place from the scaled size to the
  // caller's.
  const std::span<std::uint8_t> out(record, templates::isoRecordBytes(static_cast<std::size_t>(count)));
  (void)templates::buildIsoRecord(out, W, H, output.data(), count, xs.data(), ys.data(), codes.data());
  (void)templates::rescaleIsoRecord(out, s.scaledWidth, s.scaledHeight, width, height);
  reportStage(observer, StageId::record, [&] { return binaryData(out); });
  return kExtracted;
}

}  // namespace tavro::enhance
