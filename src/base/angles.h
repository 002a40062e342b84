// Angles in whole or fractional degrees, as the ridge stages and the matcher use them.
#pragma once

namespace tavro {

inline constexpr int kFullTurnDegrees = 360;
inline constexpr int kHalfTurnDegrees = 180;
// Degrees per radian as the algorithm fixes it (not exactly 180/pi): every angle taken from a
// two-argument arc tangent is scaled by this.
inline constexpr double kDegreesPerRadian = 57.29583;

// The absolute difference of two values on a circle of `period`, folded into 0 .. period / 2.
template <class T>
[[nodiscard]] constexpr T foldedDistance(T a, T b, T period) {
  const T d = a > b ? a - b : b - a;
  return d > period / 2 ? period - d : d;
}

// The absolute difference of two angles in degrees, folded into 0 .. 180.
[[nodiscard]] constexpr int angularDistance(int a, int b) {
  return foldedDistance(a, b, kFullTurnDegrees);
}
[[nodiscard]] constexpr double angularDistance(double a, double b) {
  return foldedDistance(a, b, static_cast<double>(kFullTurnDegrees));
}

// An angle difference brought into -179 .. 180 in one step of a full turn.
[[nodiscard]] constexpr int wrapAngle(int d) {
  if (d > kHalfTurnDegrees) return d - kFullTurnDegrees;
  if (d <= -kHalfTurnDegrees) return d + kFullTurnDegrees;
  return d;
}

}  // namespace tavro
