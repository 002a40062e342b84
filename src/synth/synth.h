// Synthetic fingerprints: a master fingerprint per finger (class, singular points, silhouette,
// orientation and ridge-period maps, and the ridge pattern grown from seeds by iterated
// space-variant Gabor filtering), and impressions of a master as a sensor would capture them
// (plastic distortion, displacement, rotation, partial contact, pressure and dryness, noise,
// background, cropping), each with its ground truth.
//
// Every value is a function of (seed, finger, impression) alone: the same bytes on every
// platform, build and thread count. The random numbers come from counter-based streams, and the
// transcendental functions from synth/det_math.h, never from the C library, whose last bits
// differ between platforms. A finger or an impression can be made alone, in any order.
//
// The layer uses only base: it makes images and knows nothing of extraction or matching.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavro::synth {

// The version of the generator's output: raised with every change to the bytes of any master,
// impression or ground truth it makes (whenever the digests of tests/synth change), so that
// files made from its output, such as the 1:N benchmarks' gallery files, name the generator
// that made them and are made again, never read stale, after a change.
inline constexpr std::uint32_t kOutputVersion = 1;

// The five classes, drawn with the natural frequencies of real fingers.
enum class FingerClass : std::uint8_t { arch, tentedArch, leftLoop, rightLoop, whorl };

// "arch", "tented_arch", "left_loop", "right_loop", "whorl".
[[nodiscard]] const char* className(FingerClass c);

struct SingularPoint {
  enum class Kind : std::uint8_t { core, delta };
  Kind kind = Kind::core;
  double x = 0;  // pixels of the image it belongs to (master or impression), x to the right
  double y = 0;  // y downwards
};

// A true minutia: where a ridge of the master ends or forks, found on the master's grown
// pattern. The angle is in degrees, 0 <= angle < 360, counter-clockwise from the positive x axis
// (the image's y grows downwards), in the convention of the records the library writes, so that
// a true minutia and an extracted one can be compared directly.
struct TrueMinutia {
  enum class Kind : std::uint8_t { ending = 1, bifurcation = 2 };
  Kind kind = Kind::ending;
  double x = 0;
  double y = 0;
  double angle = 0;
};

// The master of one finger at 500 dpi, on a canvas large enough for any impression.
struct MasterSettings {
  int width = 560;   // canvas, pixels
  int height = 640;
  // The skin's wear, drawn per finger: over patches of the finger the ridges print broken into
  // fragments, as a dry or worn finger prints them. false: the ridges print whole (the class,
  // singular points, silhouette and true minutiae stay the same).
  bool wear = true;
};

struct MasterFingerprint {
  std::uint64_t seed = 0;
  std::uint32_t finger = 0;
  FingerClass fingerClass = FingerClass::arch;
  std::vector<SingularPoint> singularPoints;
  int width = 0;
  int height = 0;
  // width x height, row-major: the ridge pattern, 0 ridge (black) .. 255 valley (white);
  // 255 outside the silhouette.
  std::vector<std::uint8_t> ridges;
  // width x height: 1 inside the finger's silhouette, 0 outside.
  std::vector<std::uint8_t> silhouette;
  std::vector<TrueMinutia> minutiae;
};

// One impression's capture.
struct ImpressionSettings {
  int width = 388;   // sensor area, pixels at 500 dpi
  int height = 374;
  // The rigid pose: the rotation is drawn in -maxRotation .. maxRotation degrees (most often
  // near 0), and the master point that lands on the image's centre lies within maxDisplacement
  // pixels, in x and in y, of the centre of the finger's pattern: the mean of its singular
  // points (the centre of its silhouette if it has none).
  double maxRotation = 15;
  double maxDisplacement = 40;
  // Plastic distortion: the skin outside the region held firmly on the sensor slides by up to
  // maxSlip pixels in x and in y, and turns by up to maxSlipTurn degrees, relative to it. Both 0:
  // the impression is the master moved rigidly.
  double maxSlip = 16;
  double maxSlipTurn = 4;
};

struct Impression {
  std::uint64_t seed = 0;
  std::uint32_t finger = 0;
  std::uint32_t impression = 0;
  FingerClass fingerClass = FingerClass::arch;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> image;  // width x height grey, 0 black .. 255 white
  // The master's singular points and minutiae mapped into the impression: those that fall on
  // the captured finger (inside the image, the contact region and the silhouette) only, the
  // faint outer rim of the print included; a minutia without a direction (a NaN angle) is left
  // out.
  std::vector<SingularPoint> singularPoints;
  std::vector<TrueMinutia> minutiae;
  // For each of `minutiae`, its index in the master's minutiae: the same true minutia in every
  // impression of the finger (the list keeps the master's order).
  std::vector<std::uint32_t> masterMinutiae;
  // The rigid part of the impression's transform, for the ground truth: rotation in degrees
  // (counter-clockwise as seen on the image), and the master point that lands on the image's
  // centre ((width - 1) / 2, (height - 1) / 2), pixel centres being at whole coordinates. A
  // master point p goes to centre + R (p - (centreX, centreY)) with R = [cos r, sin r; -sin r,
  // cos r]; outside the region held firmly on the sensor the skin's slip (not given here)
  // moves it further, by up to maxSlip pixels in x and y and a turn of up to maxSlipTurn.
  double rotation = 0;
  double centreX = 0;
  double centreY = 0;
};

// The master of finger `finger` of the set made from `seed`. Throws std::bad_alloc when memory
// cannot be had, std::invalid_argument for settings out of range.
[[nodiscard]] MasterFingerprint makeMaster(std::uint64_t seed, std::uint32_t finger,
                                           const MasterSettings& settings = {});

// Impression `impression` of a master. Throws as makeMaster, and std::invalid_argument for a
// master whose pixels do not match its size or whose silhouette is empty.
[[nodiscard]] Impression makeImpression(const MasterFingerprint& master, std::uint32_t impression,
                                        const ImpressionSettings& settings = {});

}  // namespace tavro::synth
