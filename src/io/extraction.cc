/*
 * Runs the extraction on a grey image and words its failures. A failed run comes back as a status
 * code beside an empty record, and callers pass that code to one of the two message functions.
 * Both test the same three codes and give the rest a numbered fallback.
 */
#include "io/extraction.h"

#include "tavroapi.h"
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
  // The extraction receives a bare pointer without a size, so the full room must exist before the
  // call.
  out.record.assign(kRecordRoom, 0);
  out.code = extract::extractIsoTemplate(TAVRO_CONNECTION_HANDLE, img.pixels.data(), img.width, img.height,
                                         out.record.data(), observer);
  if (out.code == Status::ok) {
    // The count byte is read only after success; a count of 40 keeps isoRecordBytes(40) bytes.
    out.record.resize(templates::isoRecordBytes(out.record[templates::kIsoCountOffset]));
  } else {
    out.record.clear();
  }
  return out;
}

// For failures only: Status::ok would get the fallback text too.
std::string extractionError(Status code) {
  if (code == Status::badImageSize) return "image size not supported";
  if (code == Status::noFinger) return "no finger (too little ridge texture or contrast in the image)";
  if (code == Status::outOfMemory) return "out of memory";
  return "extraction failed with code " + std::to_string(toCode(code)) + " (too few minutiae?)";
}

std::string extractionErrorDetailed(Status code, int width, int height) {
  if (code == Status::badImageSize)
    return "image size not supported: " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels (at least " + std::to_string(enhance::kMinImageSide) + " each way, and the padded image within " +
           std::to_string(enhance::kMaxPaddedSide) + " pixels a side and " + std::to_string(enhance::kMaxBlocks) +
           " blocks)";
  if (code == Status::outOfMemory) return "out of memory";
  if (code == Status::noFinger) return "no finger: too little ridge texture or contrast in the image";
  return "extraction failed with code " + std::to_string(toCode(code)) + " (too few minutiae)";
}

}  // namespace tavro::io
