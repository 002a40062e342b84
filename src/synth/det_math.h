// Transcendental functions that give the same bits on every platform: evaluated with the basic
// operations of IEEE double precision only (which are exactly rounded, and the build keeps
// contraction off), with fixed range reductions and polynomials, so that the generator's images
// do not depend on the C library's last bits. Accurate to a few units in the last place, which
// is all the generator needs; the engine keeps its own exact arithmetic and does not use them.
// Two bounds are looser: sin and cos of |x| above about 8e5 are reduced by the double nearest
// 2 pi (still the same bits everywhere, no longer the true sine's), and pow(x, y), computed as
// exp(y log x), is within about 3 + 2 |y log x| units.
#pragma once

namespace tavro::synth::det {

[[nodiscard]] double sin(double x);
[[nodiscard]] double cos(double x);
[[nodiscard]] double exp(double x);
[[nodiscard]] double log(double x);   // x > 0
[[nodiscard]] double atan2(double y, double x);
[[nodiscard]] double pow(double x, double y);  // x > 0

}  // namespace tavro::synth::det
