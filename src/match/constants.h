// Constants of the matcher.
#pragma once

#include <array>
#include <cstdint>

#include "base/angles.h"

namespace tavro::match {

// Table capacities: a set holds at most this many minutiae.
inline constexpr int kMaxSetMinutiae = 100;

// Per-match settings.
inline constexpr std::int16_t kDenseAngleTolerance = 15;
inline constexpr std::int16_t kSparseAngleTolerance = 35;
inline constexpr std::int16_t kDirectionTolerance = 60;
inline constexpr int kDenseMaxGap = 20;
inline constexpr int kNoGap = 999;

inline constexpr int kMinCandidateMinutiae = 3;

// Angles.
inline constexpr int kFullTurn = kFullTurnDegrees;
inline constexpr int kHalfTurn = kHalfTurnDegrees;

// Rotation voting: nine bins of 15 degrees from -60 to +60, and a tenth slot that only takes
// the secondary vote of a rotation of exactly +60.
inline constexpr int kRotationBins = 9;
inline constexpr int kBinSlots = 10;
inline constexpr int kBinStep = 15;
inline constexpr int kMaxRotation = 60;
inline constexpr int kMinBinTally = 3;

// Pair comparison.
inline constexpr int kShortPair = 70;       // below this length the length difference is halved
inline constexpr int kMaxLengthDifference = 11;
inline constexpr int kMaxAlignedDistance = 999;
inline constexpr int kAlignmentRotationTolerance = 15;
inline constexpr int kNoDifference = 100;

// Vote weights by the smallest length difference 0..11, and their scaling by pair length.
inline constexpr std::array<int, kMaxLengthDifference + 1> kDistanceWeights = {
    100, 83, 69, 56, 47, 40, 32, 27, 23, 20, 18, 0};
inline constexpr int kBoostedPairMin = 41, kBoostedPairMax = 79;   // weight x 2.5
inline constexpr int kDampedPairMin = 126, kDampedPairMax = 134;   // weight x 0.5

// Seeds of the anchor choice.
inline constexpr int kSeeds = 4;

// Pruning against the anchor.
inline constexpr int kLongAnchorPair = 140;
inline constexpr int kLengthToleranceDivisor = 17;
inline constexpr int kShortLengthTolerance = 14;
inline constexpr int kAnchorRotationTolerance = 30;

// Alignment refinement.
inline constexpr int kInlierSquaredResidual = 100;  // within 10 pixels
inline constexpr int kNeighbourhoodHalfSide = 50;
inline constexpr int kMinInliers = 3;
inline constexpr int kScoreCountCap = 90;
inline constexpr double kScoreFactor = 90.0;
inline constexpr int kOverlapMinExtent = 250;
inline constexpr int kBoxMinStart = 999;

}  // namespace tavro::match
