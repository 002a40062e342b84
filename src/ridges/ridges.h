// Ridge filtering and minutiae detection. This header lists what the other subsystems may call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/image.h"
#include "base/kernel_level.h"
#include "base/stage_observer.h"
#include "base/status.h"

namespace tavro::ridges {

// One bilinear sample of an oriented window: the four pixel offsets around the sample's position
// and the weights of the four pixels, in millionths.
struct SamplingEntry {
  std::int32_t x0, y0, x1, y1;
  std::int32_t w00, w10, w01, w11;
};

inline constexpr int kOrientationCodes = 32;
inline constexpr std::int32_t kWeightScale = 1000000;

// The entry of a sample at u across and v along the ridges, for orientation code `code`
// (code x 5.625 degrees): the position x = v cos + u sin, y = u cos - v sin with each product
// rounded to four decimals on its own, and the weights exact in millionths.
[[nodiscard]] SamplingEntry samplingEntry(int code, double u, double v);

// Period sampling: for each code, 32 positions t across the ridges x 16 positions j along them,
// sample 16 t + j at u = t - 16, v = j - 8. Built once, shared by every call and thread.
inline constexpr int kSignatureLength = 32;
inline constexpr int kSignatureDepth = 16;
inline constexpr int kPeriodSamples = kSignatureLength * kSignatureDepth;
using PeriodTable = std::array<std::array<SamplingEntry, kPeriodSamples>, kOrientationCodes>;
[[nodiscard]] const PeriodTable& periodSamplingTable();

// The bilinear sample of an entry at linear pixel index `centre` of an image of `width`: pixels
// are addressed by linear index only, so an offset past a row's end continues on the next row.
[[nodiscard]] inline int interpolatedSample(const std::uint8_t* pixels, std::ptrdiff_t centre,
                                            std::ptrdiff_t width, const SamplingEntry& e) {
  const std::ptrdiff_t r0 = centre + e.y0 * width, r1 = centre + e.y1 * width;
  return (pixels[r0 + e.x0] * e.w00 + pixels[r0 + e.x1] * e.w10 + pixels[r1 + e.x0] * e.w01 +
          pixels[r1 + e.x1] * e.w11) /
         kWeightScale;
}

// Directional filter and binarisation tables: per code, taps at u across (u sin, u cos) or along
// (u cos, -u sin) the ridges.
inline constexpr int kFilterTaps = 21;       // u = -10 .. 10
inline constexpr int kBinAlongTaps = 5;      // u = -2 .. 2
inline constexpr int kBinAcrossTaps = 11;    // u = -5 .. 5
template <int Taps>
using TapTable = std::array<std::array<SamplingEntry, Taps>, kOrientationCodes>;
[[nodiscard]] const TapTable<kFilterTaps>& acrossRidgeTable();
[[nodiscard]] const TapTable<kFilterTaps>& alongRidgeTable();
[[nodiscard]] const TapTable<kBinAlongTaps>& binariseAlongTable();
[[nodiscard]] const TapTable<kBinAcrossTaps>& binariseAcrossTable();

// The band-pass kernel c_p(u), u = -10 .. 10, of periods 6 .. 14, and the along-ridge kernels.
inline constexpr int kMinFilterPeriod = 6, kMaxFilterPeriod = 14, kMaxSmoothingPeriod = 12;
using Kernel = std::array<std::int32_t, kFilterTaps>;
[[nodiscard]] const Kernel& bandPassKernel(int period);
[[nodiscard]] const Kernel& alongRidgeKernel(bool singular);

// Band-pass filter across the ridges of every interior foreground block (source to
// destination), tuned to the block's period, which is first clamped to 6..14 in place.
[[nodiscard]] Status filterAcrossRidges(ImageView<const std::uint8_t> source, ImageView<std::uint8_t> destination,
                       ImageView<const std::uint8_t> orientation, ImageView<std::uint8_t> periods);

// Gaussian smoothing along the ridges (a narrower kernel in singular regions); the period map is
// clamped to 6..12 in place.
[[nodiscard]] Status smoothAlongRidges(ImageView<const std::uint8_t> source, ImageView<std::uint8_t> destination,
                      ImageView<const std::uint8_t> orientation, ImageView<std::uint8_t> periods, ImageView<const std::uint8_t> singularRegions);

// The ridge image (1 ridge, 0 elsewhere) of interior foreground blocks: P + 2 S5 < S11; the frame
// of the orientation map becomes 255.
[[nodiscard]] Status binariseRidges(ImageView<const std::uint8_t> source, ImageView<std::uint8_t> destination,
                   ImageView<std::uint8_t> orientation);

struct CandidateList;  // ridges/skeleton.h

// The forms of the ridge stages: plain, and faster forms with the same bytes (AVX2 for the
// filters' blocks of eight pixels, the period sampling, ...). The stage functions call the table
// of the best level.
struct RidgeKernels {
  Status (*filterAcrossRidges)(ImageView<const std::uint8_t> source,
                            ImageView<std::uint8_t> destination,
                            ImageView<const std::uint8_t> orientation,
                            ImageView<std::uint8_t> periods);
  Status (*smoothAlongRidges)(ImageView<const std::uint8_t> source,
                           ImageView<std::uint8_t> destination,
                           ImageView<const std::uint8_t> orientation,
                           ImageView<std::uint8_t> periods,
                           ImageView<const std::uint8_t> singularRegions);
  Status (*binariseRidges)(ImageView<const std::uint8_t> source, ImageView<std::uint8_t> destination,
                        ImageView<std::uint8_t> orientation);
  void (*estimateRidgePeriod)(ImageView<const std::uint8_t> image,
                              ImageView<const std::uint8_t> orientation,
                              ImageView<std::uint8_t> periods);
  Status (*thinRidges)(ImageView<std::uint8_t> ridges, ImageView<std::uint8_t> skeleton);
  void (*breakDiagonalPairs)(ImageView<std::uint8_t> ridges);
  void (*findCandidates)(ImageView<std::uint8_t> skeleton, CandidateList& list);
};
[[nodiscard]] RidgeKernels ridgeKernels(KernelLevel level);
[[nodiscard]] const RidgeKernels& ridgeKernels();  // the best level's, made once

// Removes both pixels of every pair that touches only at a corner, in place.
void breakDiagonalPairs(ImageView<std::uint8_t> ridges);

inline constexpr std::uint8_t kDefaultPeriod = 12;

// ---------------------------------------------------------------------------------------------
// Minutiae detection

// The detection stages report Status::ok, outOfMemory or one of their checks' codes (-1xxx input
// checks, -2xxx output checks, the tens digit the stage: 6 spurs, 3 classification, 1 facing
// endings, 2 limit).

inline constexpr int kTraceLimit = 9;
inline constexpr int kMaxMinutiae = 80;

// Thins the ridge image (0/1, used as scratch) into the skeleton; Status::outOfMemory when the
// survivor list cannot be had.
[[nodiscard]] Status thinRidges(ImageView<std::uint8_t> ridges, ImageView<std::uint8_t> skeleton);
void findCandidates(ImageView<std::uint8_t> skeleton, CandidateList& list);
[[nodiscard]] Status removeSpurs(int traceLimit, const CandidateList& list,
                                       ImageView<std::uint8_t> skeleton);
void removeBorderBlockCandidates(ImageView<const std::uint8_t> orientation,
                                 CandidateList& list);
void repairMinutiae(ImageView<std::uint8_t> skeleton, CandidateList& list);
[[nodiscard]] Status classifyMinutiae(int traceLimit, CandidateList& list,
                                            ImageView<std::uint8_t> skeleton);
[[nodiscard]] Status removeFacingEndings(CandidateList& list, int width, int height);
void removeWeakBlockMinutiae(ImageView<const float> strength, ImageView<const std::uint8_t> singular,
                             CandidateList& list, int width);
void keepStrongest(CandidateList& list, ImageView<const float> strength, int width,
                   int limit);
[[nodiscard]] Status limitByDistance(CandidateList& list, int limit, int width, int height);

// The detection's three arrays, 2000 bytes each: the x and the y of up to 1000 minutiae (16 bits
// each) and a direction-code byte for up to 2000. minutiaeDetection uses at most
// kDetectionArrayRoom entries of each.
inline constexpr std::size_t kDetectionArrayBytes = 2000;
inline constexpr std::size_t kDetectionArrayRoom = kDetectionArrayBytes / sizeof(std::int16_t);
inline constexpr std::size_t kDetectionCodeRoom = kDetectionArrayBytes;

// The minutiae of a ridge image: thinning, candidates, repair, classification and selection.
// On success writes `count` (4..80) and the x, y and direction-code arrays (room for
// kDetectionArrayRoom each); on failure returns the first failing stage's code and leaves `count` unwritten. The
// skeleton image holds the final skeleton (0/1).
[[nodiscard]] Status minutiaeDetection(ImageView<std::uint8_t> ridges,
                                             ImageView<std::uint8_t> skeleton,
                                             ImageView<const std::uint8_t> orientation,
                                             std::int16_t& count, std::int16_t* x, std::int16_t* y,
                                             std::uint8_t* codes, ImageView<const float> strength,
                                             ImageView<const std::uint8_t> singular,
                                             StageObserver* observer = nullptr);

// The ridge period of every block: measured in foreground blocks (codes 0..31), 12 where no
// estimate is made.
void estimateRidgePeriod(ImageView<const std::uint8_t> image,
                         ImageView<const std::uint8_t> orientation,
                         ImageView<std::uint8_t> periods);

// One block's period from its oriented signature; 0 with the period written, or -1 (nothing
// written) when the code is no orientation or the signature has fewer than two extrema.
int blockRidgePeriod(ImageView<const std::uint8_t> image, std::ptrdiff_t centre, int code, std::uint8_t& period, int blockIndex);

}  // namespace tavro::ridges
