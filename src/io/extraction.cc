#include "io/extraction.h"

#include "api/capture.h"
#include "enhance/enhance.h"
#include "extract/extract.h"
#include "templates/templates.h"

namespace tavro::io {
namespace {

// Room for the largest record an extraction writes.
constexpr std::size_t kRecordRoom = templates::isoRecordBytes(templates::kIsoRecordMaxMinutiae);

}  // namespace

ExtractedRecord extractRecord(const GreyImage& img, StageObserver* observer) {
  ExtractedRecord out;
  out.record.assign(kRecordRoom, 0);
  out.code = extract::extractIsoTemplate(capture::kConnected, img.pixels.data(), img.width, img.height,
                                         out.record.data(), observer);
  if (out.code == extract::kExtracted) {
    out.record.resize(templates::isoRecordBytes(out.record[templates::kIsoCountOffset]));
  } else {
    out.record.clear();
  }
  return out;
}

std::string extractionError(std::int32_t code) {
  if (code == extract::kUnsupportedImageSize) return "image size not supported";
  if (code == extract::kNoFinger) return "no finger (too little ridge texture or contrast in the image)";
  if (code == extract::kExtractionOutOfMemory) return "out of memory";
  return "extraction failed with code " + std::to_string(code) + " (too few minutiae?)";
}

std::string extractionErrorDetailed(std::int32_t code, int width, int height) {
  if (code == extract::kUnsupportedImageSize)
    return "image size not supported: " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels (at least " + std::to_string(enhance::kMinImageSide) + " each way, and the padded image within " +
           std::to_string(enhance::kMaxPaddedSide) + " pixels a side and " + std::to_string(enhance::kMaxBlocks) +
           " blocks)";
  if (code == extract::kExtractionOutOfMemory) return "out of memory";
  if (code == extract::kNoFinger) return "no finger: too little ridge texture or contrast in the image";
  return "extraction failed with code " + std::to_string(code) + " (too few minutiae)";
}

}  // namespace tavro::io
