// Image enhancement: from the caller's grey image to the normalised image and its block maps.
// This header lists what the other subsystems may call.
#pragma once

#include <cstdint>

#include "base/image.h"
#include "base/kernel_level.h"
#include "base/stage_observer.h"
#include "base/status.h"

namespace tavro::enhance {

// Sizes of one extraction, from the caller's width w and height h.
struct ExtractionSizes {
  int scaledWidth = 0;   // W' = trunc(trunc(w x 1.2) / 4) x 4
  int scaledHeight = 0;  // H'
  int paddedWidth = 0;   // Wp = W' + 16
  int paddedHeight = 0;  // Hp = H' + 16
  BlockGrid grid;        // of the padded image
};
[[nodiscard]] ExtractionSizes extractionSizes(int width, int height);

// Caller image sizes the stages support: a scaled size of at least 4 pixels each way, and a
// padded image and block grid within the stages' 16-bit sizes and block indices.
inline constexpr int kMinImageSide = 4;
inline constexpr int kMaxPaddedSide = 32767;
inline constexpr int kMaxBlocks = 32767;
[[nodiscard]] bool extractionSizeSupported(int width, int height);

// Cubic-convolution resampling (kernel parameter -1) of `source` into `destination`, whose size
// is the target size; rows 0, 1 and the last are nearest neighbour. Taps outside the source read
// the nearest edge pixel. Status::outOfMemory when its column table cannot be had.
[[nodiscard]] Status resampleBicubic(ImageView<const std::uint8_t> source, ImageView<std::uint8_t> destination);

// Fills the canvas with 255 and copies the image into its middle.
void centreOnCanvas(ImageView<const std::uint8_t> image, ImageView<std::uint8_t> canvas);

// The mean grey of the darkest and of the brightest `tailFraction` of the pixels (each tail
// takes whole histogram bins until it holds its share; bin 255 is never dark, bin 0 never bright).
struct GreyTails {
  int dark = 0;
  int bright = 255;
};
[[nodiscard]] GreyTails greyTails(ImageView<const std::uint8_t> image, double tailFraction);

// Contrast stretch when the dark and bright tails lie less than `minimumRange` apart.
void normaliseGrey(ImageView<std::uint8_t> image, double tailFraction, int minimumRange);
// The same with the image's tails already measured (greyTails of this image and fraction).
void normaliseGrey(ImageView<std::uint8_t> image, const GreyTails& tails, int minimumRange);

// Clipped box mean of radius 1..5, in place from the unfiltered values; any other radius leaves
// the raster unchanged. Status::outOfMemory, with the raster unchanged, when its scratch row
// ring cannot be had.
[[nodiscard]] Status boxMean(ImageView<std::uint8_t> raster, int radius);

// 8-connected regions of equal value (255 belongs to none) in raster order of their first
// block; labels are the low 8 bits of the region number, 255 unlabelled. Returns the region
// count (not limited to 255). Each time a region overflows its queue, "queue full" goes to the
// diagnostics, when given. Both rasters are contiguous (stride = width) and of one size; frame
// blocks are never labelled.
int labelRegions(ImageView<const std::uint8_t> map, ImageView<std::uint8_t> labels,
                 Diagnostics* diagnostics = nullptr);

// The blocks inside the frame of an image's 8 x 8 grid, and those of them with ridge texture.
struct RidgeTexture {
  int texturedBlocks = 0;
  int blocks = 0;
};

// Ridge texture of a faint capture: a block deviation (before any stretch) that the
// normalisation's stretch of an image with these tails brings to the segmentation's threshold,
// at least 2 greys (a single grey step, such as the resampling's grid in white parts, deviates by
// 0) and at most 3 times the tail spread (more is a few dark marks on a blank ground, whose
// darkest tenth is mostly blank).
[[nodiscard]] bool faintRidgeTexture(int deviation, int tailSpread);

// Whether a padded image shows a finger. Either enough blocks with ridge texture before any
// stretch (`texture`: a mean absolute deviation of at least the segmentation's threshold), with
// grey tails far enough apart that the normalisation's stretch cannot turn a single grey step
// into ridges; or, for captures of any contrast, enough blocks with faint ridge texture
// (`faintTexture`, faintRidgeTexture with these tails).
struct FingerPresence {
  RidgeTexture texture;
  GreyTails tails;
  RidgeTexture faintTexture;
  // The shares of textured and of faint-textured blocks in percent, 0 for an image without
  // blocks inside its frame.
  [[nodiscard]] double texturedPercent() const;
  [[nodiscard]] double faintPercent() const;
  [[nodiscard]] bool present() const;
};
[[nodiscard]] FingerPresence measureFingerPresence(ImageView<const std::uint8_t> padded);

// Foreground segmentation by the mean absolute deviation of each block, then cleanMask.
void segmentBlocks(ImageView<const std::uint8_t> image,
                   ImageView<std::uint8_t> mask, int threshold);

// Opposite-pair smoothing, row filling and column filling of a block mask, in place.
void cleanMask(ImageView<std::uint8_t> mask);

// 30 where the SegmentMap is not background and the strength is at least 0.15, else 255.
void maskByStrength(ImageView<const std::uint8_t> segments, ImageView<const float> strength,
                    ImageView<std::uint8_t> mask);

// Keeps the largest 8-connected foreground region (the first met among equals).
// Status::outOfMemory, with the mask unchanged, when the scratch label map cannot be had.
[[nodiscard]] Status keepLargestRegion(ImageView<std::uint8_t> mask,
                                       Diagnostics* diagnostics = nullptr);

// Sobel gradients of the image's interior pixels; 0 elsewhere.
void sobelGradients(ImageView<const std::uint8_t> image, ImageView<std::int32_t> gx,
                    ImageView<std::int32_t> gy);

// Orientation code, 8-level direction code and strength of every interior block, from the
// gradients over a 28 x 28 window; frame blocks are left as they are.
void estimateBlockOrientation(ImageView<const std::int32_t> gx, ImageView<const std::int32_t> gy, ImageView<float> strength,
                              ImageView<std::uint8_t> direction8,
                              ImageView<std::uint8_t> orientation);

// Clears the gradients along the edges of the white margin: rows 6..9 and H - 10 .. H - 7 of
// Gy over the full width, columns 6..9 and W - 10 .. W - 7 of Gx in every row.
void clearMarginEdges(ImageView<std::int32_t> gx, ImageView<std::int32_t> gy);

// The gradients as both orientation estimates read them. Every window of both estimators is
// made of sub-blocks on one grid of 4 x 4 pixel cells (the windows start at multiples of 4), so
// each cell's part is computed once: with Sxx, Syy and Sxy the cell's gradient sums and
// r = 1 / (Sxx + Syy + 1), x = (Sxx - Syy) r and y = 2 (Sxy r), exactly as a window adds them.
// A cell that the image covers in part sums the pixels it covers.
struct GradientCellGrid {
  int columns = 0;
  int rows = 0;
  [[nodiscard]] static GradientCellGrid of(int width, int height);
};
struct GradientCells {
  ImageView<double> x;  // a GradientCellGrid of the image
  ImageView<double> y;
};

// The cells of the Sobel gradients of the image with the margin edges cleared (sobelGradients,
// then clearMarginEdges, then each cell's part), without the gradient rasters.
// Status::gradientsUnavailable when the plain form's gradient rasters cannot be had.
[[nodiscard]] Status sobelGradientCells(ImageView<const std::uint8_t> image, const GradientCells& cells);

// The block orientation and the refinement from the cells: the same maps as from the gradients.
void estimateBlockOrientation(const GradientCells& cells, ImageView<float> strength,
                              ImageView<std::uint8_t> direction8,
                              ImageView<std::uint8_t> orientation);

// The forms of the stages above: the plain loops (every destination pixel's 16 taps, every
// window's pixels, the gradient rasters of the cells made whole) and the fast forms (each
// source row interpolated across once, each 4 x 4 cell's sums made once, the cells summed from
// the image directly). The stage functions call the table of the best level.
struct EnhanceKernels {
  Status (*resampleBicubic)(ImageView<const std::uint8_t> source,
                            ImageView<std::uint8_t> destination);
  void (*estimateBlockOrientation)(ImageView<const std::int32_t> gx,
                                   ImageView<const std::int32_t> gy,
                                   ImageView<float> strength, ImageView<std::uint8_t> direction8,
                                   ImageView<std::uint8_t> orientation);
  Status (*sobelGradientCells)(ImageView<const std::uint8_t> image, const GradientCells& cells);
  Status (*boxMean)(ImageView<std::uint8_t> raster, int radius);
  // The mean absolute deviation of the 8 x 8 block at (x0, y0), both means truncating.
  int (*blockDeviation)(ImageView<const std::uint8_t> image, int x0, int y0);
};
[[nodiscard]] EnhanceKernels enhanceKernels(KernelLevel level);
[[nodiscard]] const EnhanceKernels& enhanceKernels();  // the best level's, made once

// A new code and strength over a 16 x 16 window for interior blocks marked 255 in the singular
// region map, then the reliability map of all strengths.
void refineOrientation(ImageView<const std::int32_t> gx, ImageView<const std::int32_t> gy, ImageView<std::uint8_t> orientation,
                       ImageView<float> strength, ImageView<std::uint8_t> reliability,
                       ImageView<const std::uint8_t> singularRegions);
void refineOrientation(const GradientCells& cells, ImageView<std::uint8_t> orientation,
                       ImageView<float> strength, ImageView<std::uint8_t> reliability,
                       ImageView<const std::uint8_t> singularRegions);

// Up to two cores and two deltas, at the top-left pixel of their blocks.
struct SingularPoints {
  static constexpr int kMaxEach = 2;
  std::uint8_t coreCount = 0;
  std::uint16_t coreX[kMaxEach] = {};
  std::uint16_t coreY[kMaxEach] = {};
  std::uint8_t deltaCount = 0;
  std::uint16_t deltaX[kMaxEach] = {};
  std::uint16_t deltaY[kMaxEach] = {};
};

// Cores and deltas of the 8-level direction field (Poincare index of each block, 2 x 2 groups,
// ranked by the large regions around them, verified). Returns Status::ok, or
// Status::tooManyDirectionRegions with zero counts; Status::outOfMemory, zero counts, when its
// scratch memory cannot be had.
[[nodiscard]] Status detectSingularPoints(ImageView<const std::uint8_t> direction8,
                         SingularPoints& points, Diagnostics* diagnostics = nullptr);

// Flags blocks whose code differs by 45 degrees or more from a neighbour's, and background
// blocks around which the codes turn (255 flagged, 0 otherwise).
void flagDiscontinuities(ImageView<std::uint8_t> singularRegions,
                         ImageView<const std::uint8_t> orientation);

// Keeps only the flagged regions that hold a core or a delta (cores first, then deltas).
// Status::outOfMemory, with the map unchanged, when its scratch label map cannot be had.
[[nodiscard]] Status markSingularRegions(ImageView<std::uint8_t> singularRegions,
                                         const SingularPoints& points,
                                         Diagnostics* diagnostics = nullptr);

// Averages each foreground block's orientation with its foreground neighbours' (doubled-angle
// unit vectors; 3 x 3 in singular regions, 5 x 5 elsewhere), from the input codes only; the
// result goes to both maps. Needs no scratch memory: always Status::ok.
[[nodiscard]] Status smoothOrientation(ImageView<std::uint8_t> orientation,
                                       ImageView<std::uint8_t> second,
                                       ImageView<const std::uint8_t> singularRegions);

// The caller's buffers of one enhancement: images of the padded size, block maps of its grid,
// zero-filled by the caller (strength, singular regions and reliability must start at zero).
struct EnhanceBuffers {
  ImageView<std::uint8_t> output;       // the filtered image on return
  ImageView<std::uint8_t> work;         // the ridge image (0/1) on return
  ImageView<std::uint8_t> orientation;  // smoothed codes, 255 outside the foreground
  ImageView<std::uint8_t> blockMap;     // the orientation map handed to the detection
  ImageView<float> strength;
  ImageView<std::uint8_t> singularRegions;
  ImageView<std::uint8_t> reliability;
};

// The enhancement pipeline: from the padded grey image to the ridge image and the block maps
// that the minutiae detection reads. Every working buffer is released on every path. Each stage
// reports its result to the observer, when there is one.
// `sourceTails`, when given, are greyTails(source, kTailFraction), measured by the caller
// (the finger test reads the same histogram), so the normalisation need not count again.
[[nodiscard]] Status enhanceImage(ImageView<const std::uint8_t> source,
                                        const EnhanceBuffers& buffers,
                                        StageObserver* observer = nullptr,
                                        const GreyTails* sourceTails = nullptr);

// An angle in degrees to the nearest of 32 codes of 5.625 degrees (half-way up, 180 onto 0);
// 255 outside 0..180 or for not a number.
[[nodiscard]] std::uint8_t quantiseAngle32(double degrees);

// The 8-level direction code of an angle 0..180 (not in angular order); 255 outside.
[[nodiscard]] std::uint8_t direction8Code(double degrees);

}  // namespace tavro::enhance
