// Fuzz target of the extraction: a grey image of a size from the input's header, its pixels the
// rest of the input, through the C++ entry point, with the image and the 510-byte record buffer
// each of exactly its size.
//
// Input: byte 0 chooses how the size is made from bytes 1..4: below 0xC0 a small image (4..256
// a side), from 0xC0 a large one (width 4..1024, height up to 1024 and 320,000 pixels), from 0xF0
// an entry of kEdgeSizes, the sizes just inside and just outside the accepted limits. The rest are
// the pixels, repeated to fill the image (all white when there are none). An extraction's time
// grows with the pixels, so most inputs are small images, and the fuzzer runs many.
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "tavro/tavro.h"
#include "fuzz_support.h"

namespace {

using tavro::Status;
using tavro::fuzz::ExactBytes;
namespace stages = tavro::stages;

constexpr int kMaxSmallSide = 256;
constexpr int kMaxSide = 1024;
constexpr long kMaxPixels = 320000;
constexpr std::size_t kRecordRoom = 510;
constexpr std::uint8_t kUntouched = 0xEE;
constexpr std::uint8_t kLargeFrom = 0xC0;
constexpr std::uint8_t kEdgeSizesFrom = 0xF0;

// The smallest accepted sides and images, the widest and tallest accepted strips and the largest
// accepted square, each beside its first refused neighbour, and sizes no image has.
constexpr std::pair<int, int> kEdgeSizes[] = {
    {4, 4},       {3, 4},      {4, 3},       {5, 4},       {4, 5},      {7, 9},
    {27293, 4},   {27294, 4},  {4, 27293},   {4, 27294},   {27293, 46}, {27293, 47},
    {46, 27293},  {1199, 1199}, {1200, 1199}, {1199, 1200}, {0, 0},     {-4, 100},
    {100, -2147483647 - 1},    {2147483647, 2147483647}};

// The codes an extraction of an accepted size may end with when memory is plentiful: success,
// an image without a finger, or a detection stage's refusal of what it found.
constexpr std::array<Status, 24> kDetectionCodes = {
    Status::noFinger,
    Status::spurCountOutOfRange,     Status::spurCoordinateOutOfRange,
    Status::classifyCountOnEntry,    Status::classifyCoordinateOnEntry,
    Status::classifyCountLeft,       Status::classifyCoordinateLeft,
    Status::classifyCodeTooHigh,     Status::classifyCodeRemoved,
    Status::facingCountOnEntry,      Status::facingCoordinateOnEntry,
    Status::facingCountLeft,         Status::facingCoordinateLeft,
    Status::facingCodeTooHigh,       Status::facingCodeRemoved,
    Status::limitCountOnEntry,       Status::limitCoordinateOnEntry,
    Status::limitCodeTooHighOnEntry, Status::limitCodeRemovedOnEntry,
    Status::limitCountLeft,          Status::limitCoordinateLeft,
    Status::limitCodeTooHighLeft,    Status::limitCodeRemovedLeft,
    Status::ok};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavro::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::uint16_t widthSelector = in.u16();
  const std::uint16_t heightSelector = in.u16();
  int width = 0, height = 0;
  if (mode < kLargeFrom) {
    width = tavro::kMinImageSide + widthSelector % (kMaxSmallSide - tavro::kMinImageSide + 1);
    height = tavro::kMinImageSide + heightSelector % (kMaxSmallSide - tavro::kMinImageSide + 1);
  } else if (mode < kEdgeSizesFrom) {
    width = tavro::kMinImageSide + widthSelector % (kMaxSide - tavro::kMinImageSide + 1);
    const int tallest = static_cast<int>(std::min<long>(kMaxSide, kMaxPixels / width));
    height = tavro::kMinImageSide + heightSelector % (tallest - tavro::kMinImageSide + 1);
  } else {
    const auto& edge = kEdgeSizes[(mode - kEdgeSizesFrom + widthSelector) % std::size(kEdgeSizes)];
    width = edge.first;
    height = edge.second;
  }
  const std::span<const std::uint8_t> pixels = in.rest();
  const bool supported = tavro::extractionSizeSupported(width, height);

  // A refused size is refused before a pixel is read: the image handed over is the input alone.
  std::vector<std::uint8_t> filled;
  if (supported) {
    filled.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 255);
    if (!pixels.empty())
      for (std::size_t k = 0; k < filled.size(); ++k) filled[k] = pixels[k % pixels.size()];
  }
  const ExactBytes image(supported ? std::span<const std::uint8_t>(filled) : pixels);
  ExactBytes record(kRecordRoom, kUntouched);

  const Status code = stages::extractIsoTemplate(1, image.data(), width, height, record.data());
  TAVRO_FUZZ_CHECK(image.equals(supported ? std::span<const std::uint8_t>(filled) : pixels));
  if (!supported) {
    TAVRO_FUZZ_CHECK(code == Status::badImageSize);
    TAVRO_FUZZ_CHECK(record.allEqualTo(kUntouched));
    return 0;
  }
  TAVRO_FUZZ_CHECK(std::find(kDetectionCodes.begin(), kDetectionCodes.end(), code) !=
                   kDetectionCodes.end());
  // The finger test on its own gives the same answer as inside the extraction.
  tavro::FingerPresence presence;
  TAVRO_FUZZ_CHECK(tavro::measureImageFingerPresence(image.data(), width, height, presence) ==
                   Status::ok);
  TAVRO_FUZZ_CHECK((code == Status::noFinger) == !presence.present());
  if (code != Status::ok) {
    TAVRO_FUZZ_CHECK(record.allEqualTo(kUntouched));
    return 0;
  }

  // The record: 4..80 minutiae, its length field right, the declared size the caller's plus the
  // margin, nothing written past its end, and the reader takes it as a plain ISO record.
  const std::size_t n = record.data()[tavro::kIsoCountOffset];
  TAVRO_FUZZ_CHECK(n >= 4 && n <= stages::kIsoRecordMaxMinutiae);
  const std::size_t length = tavro::isoRecordBytes(n);
  TAVRO_FUZZ_CHECK(tavro::readBe32(record.data() + 8) == length);
  TAVRO_FUZZ_CHECK(tavro::readBe16(record.data() + stages::kIsoWidthOffset) == width + 16);
  TAVRO_FUZZ_CHECK(tavro::readBe16(record.data() + stages::kIsoHeightOffset) == height + 16);
  TAVRO_FUZZ_CHECK(std::all_of(record.data() + length, record.data() + kRecordRoom,
                               [](std::uint8_t b) { return b == kUntouched; }));
  tavro::MinutiaSet set;
  TAVRO_FUZZ_CHECK(tavro::readTemplate(record.span().first(length), set) ==
                   tavro::ReaderOutcome::isoPlain);
  return 0;
}
