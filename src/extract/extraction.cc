// The extraction driver: a grey image into an ISO/IEC 19794-2 record.
#include <cstring>

#include "extract/extract.h"

#include "enhance/enhance.h"
#include "ridges/ridges.h"
#include "templates/templates.h"

namespace tavro::extract {
namespace {

using enhance::ExtractionSizes;


// Scales the caller's image into `scratch` (of the scaled size or larger) and centres it on the
// padded canvas.
Status padImage(const std::uint8_t* image, std::int32_t width, std::int32_t height,
                const ExtractionSizes& s, std::uint8_t* scratch, ImageView<std::uint8_t> padded) {
  const ImageView<std::uint8_t> scaled(scratch, s.scaledWidth, s.scaledHeight);
  TAVRO_TRY(enhance::resampleBicubic(ImageView<const std::uint8_t>(image, width, height), scaled));
  enhance::centreOnCanvas(scaled, padded);
  return Status::ok;
}

}  // namespace

enhance::EnhanceBuffers EnhancementImages::buffers() {
  return {output.view(),   work.view(),     {orientation.data(), blockMap.width(), blockMap.height()},
          blockMap.view(), strength.view(), singular.view(),
          reliability.view()};
}

Status prepareEnhancement(const std::uint8_t* image, std::int32_t width, std::int32_t height,
                          EnhancementImages& im) {
  const ExtractionSizes s = enhance::extractionSizes(width, height);
  const int W = s.paddedWidth, H = s.paddedHeight, nbx = s.grid.nbx, nby = s.grid.nby;
  im.padded = Image<std::uint8_t>::allocate(W, H);
  im.output = Image<std::uint8_t>::allocate(W, H);
  im.work = Image<std::uint8_t>::allocate(W, H);
  if (!im.padded || !im.output || !im.work) return Status::outOfMemory;
  // The resampled image lands at the start of the output image, then on the canvas.
  TAVRO_TRY(padImage(image, width, height, s, im.output.data(), im.padded.view()));

  im.blockMap = Image<std::uint8_t>::allocate(nbx, nby);
  im.orientation = Image<std::uint8_t>::allocate(nbx, 2 * nby);
  im.strength = Image<float>::allocate(nbx, nby);
  im.singular = Image<std::uint8_t>::allocate(nbx, nby);
  im.reliability = Image<std::uint8_t>::allocate(nbx, nby);
  if (!im.blockMap || !im.orientation || !im.strength || !im.singular || !im.reliability)
    return Status::outOfMemory;
  return Status::ok;
}

Status measureImageFingerPresence(const std::uint8_t* image, std::int32_t width,
                                  std::int32_t height, enhance::FingerPresence& presence) {
  if (!enhance::extractionSizeSupported(width, height)) return Status::badImageSize;
  const ExtractionSizes s = enhance::extractionSizes(width, height);
  Image<std::uint8_t> padded = Image<std::uint8_t>::allocate(s.paddedWidth, s.paddedHeight);
  Image<std::uint8_t> scaled = Image<std::uint8_t>::allocate(s.scaledWidth, s.scaledHeight);
  if (!padded || !scaled) return Status::outOfMemory;
  TAVRO_TRY(padImage(image, width, height, s, scaled.data(), padded.view()));
  presence = enhance::measureFingerPresence(padded.view());
  return Status::ok;
}

Status extractIsoTemplate(std::int32_t handle, const std::uint8_t* image, std::int32_t width,
                          std::int32_t height, std::uint8_t* record, StageObserver* observer) {
  if (handle == 0) return Status::noConnection;
  if (!enhance::extractionSizeSupported(width, height)) return Status::badImageSize;
  const ExtractionSizes s = enhance::extractionSizes(width, height);
  const int W = s.paddedWidth, H = s.paddedHeight;

  EnhancementImages im;
  TAVRO_TRY(prepareEnhancement(image, width, height, im));
  // A capture without a finger would be stretched into structure that the ridge stages take for
  // minutiae, and such records match each other.
  const enhance::FingerPresence presence = enhance::measureFingerPresence(im.padded.view());
  if (!presence.present()) return Status::noFinger;
  // The finger test measured the padded image's grey tails; the normalisation reuses them.
  TAVRO_TRY(enhance::enhanceImage(im.padded.view(), im.buffers(), observer, &presence.tails));

  WorkBuffer<std::int16_t> xs = WorkBuffer<std::int16_t>::allocate(ridges::kDetectionArrayRoom);
  WorkBuffer<std::int16_t> ys = WorkBuffer<std::int16_t>::allocate(ridges::kDetectionArrayRoom);
  WorkBuffer<std::uint8_t> codes = WorkBuffer<std::uint8_t>::allocate(ridges::kDetectionCodeRoom);
  if (!xs || !ys || !codes) return Status::outOfMemory;
  std::int16_t count = 0;
  TAVRO_TRY(ridges::minutiaeDetection(im.work.view(), im.output.view(), im.blockMap.view(), count,
                                      xs.data(), ys.data(), codes.data(), im.strength.view(),
                                      im.singular.view(), observer));
  im.work.reset();
  im.blockMap.reset();
  im.orientation.reset();
  im.strength.reset();
  im.singular.reset();
  im.reliability.reset();

  const std::span<std::uint8_t> out(record, templates::isoRecordBytes(static_cast<std::size_t>(count)));
  // Neither can fail here: the detection gives 4..80 minutiae and `out` holds their record.
  (void)buildIsoRecord(out, W, H, im.output.data(), count, xs.data(), ys.data(), codes.data());
  (void)rescaleIsoRecord(out, s.scaledWidth, s.scaledHeight, width, height);
  reportStage(observer, StageId::record, [&] { return binaryData(out); });
  return Status::ok;
}

}  // namespace tavro::extract
