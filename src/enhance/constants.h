// Constants of the image enhancement stages.
#pragma once

#include <cstdint>

namespace tavro::enhance {

// Block map values.
inline constexpr std::uint8_t kBackground = 255;
inline constexpr std::uint8_t kForeground = 30;
inline constexpr std::uint8_t kFilledGap = 128;
inline constexpr std::uint8_t kNoCode = 255;

// Extraction sizes: the caller's image scaled by 1.2, sizes truncated to multiples of 4, centred
// with an 8-pixel margin.
inline constexpr double kScale = 1.2;
inline constexpr int kSizeMultiple = 4;
inline constexpr int kPadding = 16;
inline constexpr std::uint8_t kCanvasGrey = 255;

// Region labelling.
inline constexpr int kRegionQueueSize = 5000;
inline constexpr std::uint8_t kUnlabelled = 255;

// Box mean.
inline constexpr int kMinBoxRadius = 1;
inline constexpr int kMaxBoxRadius = 5;

// Grey normalisation: the share of the pixels in each tail, and the tail distance below which
// the greys are stretched.
inline constexpr double kTailFraction = 0.1;
inline constexpr int kMinimumRange = 150;

// Segmentation.
inline constexpr int kDeviationThreshold = 12;
inline constexpr double kMinStrength = 0.15;

// Finger presence, tested on the padded image before the enhancement. An image of a finger has
// ridge texture in at least this share of its blocks: at least 8 % in every print as captured,
// at most 3.75 % in blank, graded or blotted captures.
inline constexpr int kMinTexturedPercent = 5;
// The normalisation stretches tails closer than this by more than 25 times: a single grey step,
// such as the one the resampling leaves in white parts, then reaches the segmentation's
// deviation threshold and is taken for ridges. The closest tails of a print as captured: 12.
inline constexpr int kMinTailSpread = 10;
// Captures of any contrast (faint, dark, light) pass on faint ridge texture instead, in at least
// this share of the blocks: a deviation that the normalisation's stretch brings to the
// segmentation's threshold, of at least kMinFaintDeviation greys (a single grey step deviates by
// 0 whatever the stretch; noise spanning up to 8 greys by less than 2) and at most
// kMaxDeviationPerSpread times the tail spread (more is dark marks on a mostly blank ground, whose
// darkest tenth is blank too). Every print measured under twelve grey maps passes one of the two
// tests by 0.77 points or more (the least: 7.77 % of faint texture); the partial captures whose
// blank parts the stretch would make ridges of have at most 6.22 %, the blank, graded, blotted
// and faintly noisy captures at most 3.75 %.
inline constexpr int kMinFaintPercent = 7;
inline constexpr int kMinFaintDeviation = 2;
inline constexpr int kMaxDeviationPerSpread = 3;
// The grey range the normalisation stretches the tails' distance to.
inline constexpr int kStretchedRange = 256;

// Orientation field.
// Gradient rows (Gy) and columns (Gx) cleared along the edges of the white margin, before the
// estimate, counted from the near side and back from the far side.
inline constexpr int kMarginEdgesBefore[] = {6, 7, 8, 9};
inline constexpr int kMarginEdgesAfter[] = {10, 9, 8, 7};
inline constexpr int kSubBlock = 4;
inline constexpr int kEstimateSubBlocks = 7;     // 28 x 28 pixels
inline constexpr int kEstimateReachBefore = 12;  // pixels before the block
inline constexpr int kRefineSubBlocks = 4;       // 16 x 16 pixels
inline constexpr int kRefineReachBefore = 4;
inline constexpr double kHalfPiRounded = 1.570796;   // phi when X is 0 (estimate)
inline constexpr double kDoubledToDegrees = 28.647915;
inline constexpr float kInverse49 = 0.020408163f;  // the single-precision 1/49
inline constexpr double kInverse16 = 0.0625;
inline constexpr float kReliabilityMinStart = 1.5f;
inline constexpr float kReliabilityMaxStart = -1.0f;
inline constexpr double kReliabilityTop = 255.0;

// quantiseAngle32: 32 codes of 5.625 degrees.
inline constexpr double kCodeStep = 5.625;
inline constexpr double kHalfCodeStep = 2.8125;
inline constexpr int kCodes = 32;

}  // namespace tavro::enhance
