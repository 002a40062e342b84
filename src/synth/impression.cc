// Impressions of a master fingerprint, as a sensor captures them.
//
// Three frames: the master's canvas (m), the sensor's surface expressed in master coordinates
// before the skin slides (p), and the image (q).
//  - q <-> p is the rigid pose: a rotation about the image's centre and a displacement, p being
//    the master point that lands on the image's centre plus the rotated offset.
//  - p -> m is the plastic distortion of the skin: inside the region held firmly on the sensor
//    (the close-contact region, an ellipse) the skin moves rigidly with the finger; beyond a
//    transition band the free skin is moved by a small rigid slip of its own (a turn about the
//    close-contact centre and a shift); across the band the two are blended with a raised
//    cosine of the distance outside the ellipse.
//  - The contact region, where the finger touches the sensor at all, is an ellipse with a
//    wavy boundary placed on the finger (partial contact: its size, tilt and position vary);
//    only the part of the finger inside it and inside the silhouette is printed.
// The image is made by pulling: each pixel q goes to p and to m, where the master's smoothed
// ridge profile is sampled and thresholded at a level set by the pressure (ridge thickness),
// thinned towards the contact region's edge, broken by dryness, then grey levels, background and
// noise are applied. The ground truth goes the other way: a master point m is pushed to p by
// solving the distortion for it (a fixed-point iteration, the slip being small and smooth), then
// to q; a minutia's angle is the direction of the image of a short step along it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "synth/det_math.h"
#include "synth/random.h"
#include "synth/synth.h"

namespace tavro::synth {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRadiansPerDegree = kPi / 180;
constexpr double kFullTurn = 360;

// One random stream per purpose (the master's streams have an impression number of their own).
constexpr std::uint32_t kStreamPose = 0x101;     // rotation, displacement
constexpr std::uint32_t kStreamContact = 0x102;  // the contact region's size, tilt, place, boundary
constexpr std::uint32_t kStreamDistortion = 0x103;  // close-contact region, band, slip
constexpr std::uint32_t kStreamSkin = 0x104;        // pressure, dryness, grey levels, noise level
constexpr std::uint32_t kStreamDryness = 0x105;     // the field of dry patches
constexpr std::uint32_t kStreamNoise = 0x106;       // per-pixel noise
constexpr std::uint32_t kStreamPressure = 0x107;    // the field of uneven pressure
constexpr std::uint32_t kStreamInking = 0x108;      // the field of uneven inking

// Accepted settings and masters.
constexpr int kMinImageSide = 16;
constexpr int kMaxImageSide = 4096;
constexpr int kMaxMasterSide = 8192;
constexpr double kMaxRotationLimit = 180;
constexpr double kMaxDisplacementLimit = 2000;
constexpr double kMaxSlipLimit = 20;
constexpr double kMaxSlipTurnLimit = 5;

// The contact region, relative to the silhouette's own ellipse (semi-axes of twice its standard
// deviations in x and y): scale of each semi-axis, shift of the centre as a fraction of them,
// tilt, and the waviness of the boundary (relative radius changes of orders 2, 3 and 4).
constexpr double kContactScaleXMin = 0.6;
constexpr double kContactScaleXMax = 0.85;
constexpr double kContactScaleYMin = 0.45;
constexpr double kContactScaleYMax = 0.72;
constexpr double kContactShift = 0.06;
constexpr double kContactTiltDegrees = 20;
constexpr int kContactHarmonics = 3;
constexpr double kContactWaviness = 0.06;
// Ridges and valleys fade into the background over the outer part of the contact region
// (relative radius from this value to 1).
constexpr double kContactFadeStart = 0.92;

// The finger is placed by its pattern's centre: the silhouette's centre moved this share of the
// way towards the mean of the singular points (all the way: between a loop's core and delta), so
// that a loop's core and delta both lie on the print and clear of its edge, where the
// singular-point detection finds them (a finger is pressed with its pattern, not its outline, on
// the sensor). The contact region is centred there too, moving little: a smaller contact region
// holds fewer minutiae, so that fewer impostor pairs find enough alike, but only one that keeps
// the singular points keeps the class.
constexpr double kPatternPull = 1.0;

// The close-contact region, relative to the contact region, and the transition band (pixels).
constexpr double kCloseScaleMin = 0.25;
constexpr double kCloseScaleMax = 0.45;
constexpr double kCloseShift = 0.1;
constexpr double kTransitionMin = 60;
constexpr double kTransitionMax = 120;
// The band is at least this many times as wide as the most the skin slips across it, so that
// the stretch stays below about a half: the skin never folds, and pushing a master point through
// the distortion converges.
constexpr double kBandPerSlip = kPi;

// Pushing a master point through the distortion.
constexpr int kPushIterations = 64;
constexpr double kPushTolerance = 1e-9;
// The step along a minutia whose image gives its mapped angle, pixels.
constexpr double kAngleStep = 1;

// The master's ridge profile is smoothed by a 5-tap binomial filter in x and in y (integer
// weights summing to 16 each way), so that a threshold moves the ridge edges smoothly.
constexpr std::array<int, 5> kSmoothTaps = {1, 4, 6, 4, 1};
constexpr int kSmoothRadius = 2;
static_assert(kSmoothTaps.size() == 2 * kSmoothRadius + 1);
constexpr int kSmoothScale = 16 * 16;
constexpr double kGreyMax = 255;

// Skin: the threshold of the smoothed profile (0 ridge .. 255 valley) below which skin is ridge.
// Pressure and moisture move it by up to kThicknessSwing either way (thick, merging ridges of a
// heavy or wet finger; thin ones of a light or dry finger), and the pressure falls towards the
// contact region's edge, thinning the ridges there by up to kEdgeThinning. The ridge's edge is a
// ramp kInkSoftness grey levels of the profile wide.
constexpr double kThresholdMid = 127.5;
constexpr double kThicknessSwing = 55;
constexpr double kEdgeThinning = 50;
constexpr double kEdgeThinningStart = 0.75;  // relative radius where the pressure starts to fall
constexpr double kInkSoftness = 96;
// The finger's own edge: the ridges thin over the last kSideThinning pixels inside the
// silhouette, as at the contact region's edge, and fade out over the last kSideFade pixels. The
// depth inside the silhouette is a chamfer distance (3 a step across, 4 a diagonal step).
constexpr double kSideThinning = 28;
constexpr double kSideFade = 10;
constexpr int kChamferStraight = 3;
constexpr int kChamferDiagonal = 4;
// The pressure is uneven over the finger: a smooth random field on cells of kPressureCell
// pixels of the image moves the threshold by up to kPressureUnevenness either way.
constexpr int kPressureCell = 40;
constexpr double kPressureUnevenness = 25;
// Dryness breaks ridges: a smooth random field on cells of kDryCell pixels of the image; where
// it exceeds 1 - dryness * kDryCoverage the ridge is lifted, over a ramp of kDryRamp.
constexpr int kDryCell = 5;
constexpr double kDryCoverage = 0.6;
constexpr double kDryRamp = 0.25;
// Uneven inking: a smooth random field on cells of kInkingCell pixels lightens the ridges
// towards the valleys by up to the impression's unevenness (at most kInkingUnevenness).
constexpr int kInkingCell = 56;
constexpr double kInkingUnevenness = 0.35;
// Grey levels: ridges, the background (with a linear gradient of up to kBackgroundGradient
// across the image) and the valleys a little darker than the background.
constexpr double kRidgeGreyMin = 10;
constexpr double kRidgeGreyMax = 60;
constexpr double kBackgroundGreyMin = 248;
constexpr double kBackgroundGreyMax = 255;
constexpr double kBackgroundGradient = 6;
constexpr double kValleyDropMin = 0;
constexpr double kValleyDropMax = 4;
// Pixel noise: near-Gaussian (a sum of four uniforms scaled to unit variance), of a standard
// deviation drawn per impression for the background, and a larger one on the ridges (the skin's
// texture and the sensor's grain on the ink).
constexpr double kNoiseSigmaMin = 0.5;
constexpr double kNoiseSigmaMax = 3;
constexpr double kRidgeNoiseSigmaMin = 2;
constexpr double kRidgeNoiseSigmaMax = 8;
constexpr int kNoiseTerms = 4;
constexpr double kNoiseTermBits = 65536;                   // each term: 16 bits of one 64-bit draw
constexpr double kUnitVarianceScale = 1.7320508075688772;  // sqrt(12 / kNoiseTerms)

struct Point {
  double x = 0;
  double y = 0;
};

[[nodiscard]] double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }
[[nodiscard]] double smoothstep(double v) {
  const double t = clamp01(v);
  return t * t * (3 - 2 * t);
}

// An ellipse with a tilt, and for the contact region a wavy boundary.
struct Region {
  Point centre;
  double cosTilt = 1;
  double sinTilt = 0;
  double invA = 1;  // 1 / semi-axis along the tilt
  double invB = 1;
  std::array<double, kContactHarmonics> waveCos{};  // amplitude * cos(phase)
  std::array<double, kContactHarmonics> waveSin{};  // amplitude * sin(phase)
  // No point inside lies farther from the centre.
  double reach = 0;

  // The point relative to the centre, in pixels (dx, dy) and in the ellipse's own frame scaled
  // by its semi-axes (u, v: the ellipse is u^2 + v^2 = 1).
  struct Local {
    double dx = 0, dy = 0, u = 0, v = 0;
  };
  [[nodiscard]] Local local(Point p) const {
    Local l;
    l.dx = p.x - centre.x;
    l.dy = p.y - centre.y;
    l.u = (cosTilt * l.dx + sinTilt * l.dy) * invA;
    l.v = (-sinTilt * l.dx + cosTilt * l.dy) * invB;
    return l;
  }

  // The point's relative radius: below 1 inside, 1 on the boundary.
  [[nodiscard]] double radius(Point p) const {
    const auto [dx, dy, u, v] = local(p);
    const double rho = std::sqrt(u * u + v * v);
    if (rho == 0) return 0;
    // cos and sin of the point's angle around the centre, and of its multiples by recurrence.
    const double c1 = u / rho;
    const double s1 = v / rho;
    double ck = c1 * c1 - s1 * s1;
    double sk = 2 * c1 * s1;
    double boundary = 1;
    for (int k = 0; k < kContactHarmonics; ++k) {
      boundary +=
          waveCos[static_cast<std::size_t>(k)] * ck - waveSin[static_cast<std::size_t>(k)] * sk;
      const double cn = ck * c1 - sk * s1;
      sk = sk * c1 + ck * s1;
      ck = cn;
    }
    return rho / boundary;
  }

  // Roughly how far outside the ellipse the point lies, pixels (0 inside): the radial distance
  // to the boundary.
  [[nodiscard]] double distanceOutside(Point p) const {
    const auto [dx, dy, u, v] = local(p);
    const double rho = std::sqrt(u * u + v * v);
    if (rho <= 1) return 0;
    return std::sqrt(dx * dx + dy * dy) * (1 - 1 / rho);
  }
};

// Everything drawn for one impression that places the finger.
struct Geometry {
  // Pose.
  double rotation = 0;  // degrees
  double cosRot = 1;
  double sinRot = 0;
  Point masterCentre;  // the master point at the image's centre
  Point imageCentre;
  // Contact and distortion.
  Region contact;
  Region close;
  double transition = 1;
  double slipTurn = 0;  // radians
  double cosSlip = 1;
  double sinSlip = 0;
  Point slipShift;

  // Image to sensor surface: the rotation is counter-clockwise as seen on the image, whose y
  // grows downwards, so a vector (x, y) turns into (x cos + y sin, -x sin + y cos); this undoes it.
  [[nodiscard]] Point toSurface(Point q) const {
    const double dx = q.x - imageCentre.x;
    const double dy = q.y - imageCentre.y;
    return {masterCentre.x + cosRot * dx - sinRot * dy, masterCentre.y + sinRot * dx + cosRot * dy};
  }
  [[nodiscard]] Point toImage(Point p) const {
    const double dx = p.x - masterCentre.x;
    const double dy = p.y - masterCentre.y;
    return {imageCentre.x + cosRot * dx + sinRot * dy, imageCentre.y - sinRot * dx + cosRot * dy};
  }

  // How far the skin at surface point p has slid from where the master has it.
  [[nodiscard]] Point slip(Point p) const {
    const double d = close.distanceOutside(p);
    if (d <= 0) return {};
    const double brake = d >= transition ? 1 : (1 - det::cos(kPi * d / transition)) / 2;
    const double dx = p.x - close.centre.x;
    const double dy = p.y - close.centre.y;
    const double tx = close.centre.x + cosSlip * dx - sinSlip * dy + slipShift.x - p.x;
    const double ty = close.centre.y + sinSlip * dx + cosSlip * dy + slipShift.y - p.y;
    return {brake * tx, brake * ty};
  }
  // The master point printed at surface point p.
  [[nodiscard]] Point toMaster(Point p) const {
    const Point s = slip(p);
    return {p.x - s.x, p.y - s.y};
  }
  // The surface point where master point m is printed: p with p - slip(p) = m.
  [[nodiscard]] Point toSurfaceFromMaster(Point m) const {
    Point p = m;
    for (int i = 0; i < kPushIterations; ++i) {
      const Point s = slip(p);
      const Point next{m.x + s.x, m.y + s.y};
      const double change = std::max(std::abs(next.x - p.x), std::abs(next.y - p.y));
      p = next;
      if (change < kPushTolerance) break;
    }
    return p;
  }
};

void checkSettings(const MasterFingerprint& master, const ImpressionSettings& settings) {
  if (settings.width < kMinImageSide || settings.width > kMaxImageSide ||
      settings.height < kMinImageSide || settings.height > kMaxImageSide)
    throw std::invalid_argument("impression size out of range");
  if (!(settings.maxRotation >= 0 && settings.maxRotation <= kMaxRotationLimit))
    throw std::invalid_argument("impression rotation range out of range");
  if (!(settings.maxDisplacement >= 0 && settings.maxDisplacement <= kMaxDisplacementLimit))
    throw std::invalid_argument("impression displacement range out of range");
  if (!(settings.maxSlip >= 0 && settings.maxSlip <= kMaxSlipLimit))
    throw std::invalid_argument("impression slip range out of range");
  if (!(settings.maxSlipTurn >= 0 && settings.maxSlipTurn <= kMaxSlipTurnLimit))
    throw std::invalid_argument("impression slip turn range out of range");
  if (master.width <= 0 || master.height <= 0 || master.width > kMaxMasterSide ||
      master.height > kMaxMasterSide)
    throw std::invalid_argument("master size out of range");
  const std::size_t pixels =
      static_cast<std::size_t>(master.width) * static_cast<std::size_t>(master.height);
  if (master.ridges.size() != pixels || master.silhouette.size() != pixels)
    throw std::invalid_argument("master pixels do not match its size");
}

// The silhouette's centre and the semi-axes of the axis-aligned ellipse of the same second
// moments (a uniform ellipse's semi-axis is twice its standard deviation). Sums of integers:
// exact, whatever the order.
struct Shape {
  Point centre;
  double semiX = 0;
  double semiY = 0;
  Point pattern;  // where the finger is placed from
};
Shape silhouetteShape(const MasterFingerprint& master) {
  std::uint64_t n = 0, sx = 0, sy = 0, sxx = 0, syy = 0;
  for (int y = 0; y < master.height; ++y) {
    const std::uint8_t* row = master.silhouette.data() + static_cast<std::size_t>(y) * master.width;
    for (int x = 0; x < master.width; ++x) {
      if (!row[x]) continue;
      const auto ux = static_cast<std::uint64_t>(x);
      const auto uy = static_cast<std::uint64_t>(y);
      ++n;
      sx += ux;
      sy += uy;
      sxx += ux * ux;
      syy += uy * uy;
    }
  }
  if (n == 0) throw std::invalid_argument("master silhouette is empty");
  const double count = static_cast<double>(n);
  Shape shape;
  shape.centre = {static_cast<double>(sx) / count, static_cast<double>(sy) / count};
  const double varX = static_cast<double>(sxx) / count - shape.centre.x * shape.centre.x;
  const double varY = static_cast<double>(syy) / count - shape.centre.y * shape.centre.y;
  // A single pixel still gets a region of a pixel or so.
  shape.semiX = 2 * std::sqrt(std::max(varX, 0.0)) + 1;
  shape.semiY = 2 * std::sqrt(std::max(varY, 0.0)) + 1;
  shape.pattern = shape.centre;
  Point sum;
  int points = 0;
  for (const SingularPoint& p : master.singularPoints) {
    if (!(std::abs(p.x) <= kMaxMasterSide && std::abs(p.y) <= kMaxMasterSide)) continue;
    sum.x += p.x;
    sum.y += p.y;
    ++points;
  }
  if (points > 0) {
    shape.pattern.x += kPatternPull * (sum.x / points - shape.centre.x);
    shape.pattern.y += kPatternPull * (sum.y / points - shape.centre.y);
  }
  return shape;
}

void setTilt(Region& r, double degrees) {
  r.cosTilt = det::cos(degrees * kRadiansPerDegree);
  r.sinTilt = det::sin(degrees * kRadiansPerDegree);
}

Geometry drawGeometry(const MasterFingerprint& master, std::uint32_t impression,
                      const ImpressionSettings& settings, const Shape& shape) {
  Geometry g;
  RandomStream pose(master.seed, master.finger, impression, kStreamPose);
  // Rotation: the sum of two uniforms, so that small turns are the most common.
  g.rotation = settings.maxRotation * (pose.uniform() + pose.uniform() - 1);
  g.cosRot = det::cos(g.rotation * kRadiansPerDegree);
  g.sinRot = det::sin(g.rotation * kRadiansPerDegree);
  g.masterCentre.x =
      shape.pattern.x + pose.uniform(-settings.maxDisplacement, settings.maxDisplacement);
  g.masterCentre.y =
      shape.pattern.y + pose.uniform(-settings.maxDisplacement, settings.maxDisplacement);
  g.imageCentre = {(settings.width - 1) / 2.0, (settings.height - 1) / 2.0};

  RandomStream contact(master.seed, master.finger, impression, kStreamContact);
  const double semiA = shape.semiX * contact.uniform(kContactScaleXMin, kContactScaleXMax);
  const double semiB = shape.semiY * contact.uniform(kContactScaleYMin, kContactScaleYMax);
  g.contact.invA = 1 / semiA;
  g.contact.invB = 1 / semiB;
  g.contact.centre.x =
      shape.pattern.x + shape.semiX * contact.uniform(-kContactShift, kContactShift);
  g.contact.centre.y =
      shape.pattern.y + shape.semiY * contact.uniform(-kContactShift, kContactShift);
  const double tilt = contact.uniform(-kContactTiltDegrees, kContactTiltDegrees);
  setTilt(g.contact, tilt);
  g.contact.reach = std::max(semiA, semiB);
  for (std::size_t k = 0; k < kContactHarmonics; ++k) {
    const double amplitude = contact.uniform(0, kContactWaviness);
    g.contact.reach += std::max(semiA, semiB) * amplitude;
    const double phase = contact.uniform(0, 2 * kPi);
    g.contact.waveCos[k] = amplitude * det::cos(phase);
    g.contact.waveSin[k] = amplitude * det::sin(phase);
  }

  RandomStream distortion(master.seed, master.finger, impression, kStreamDistortion);
  const double closeScale = distortion.uniform(kCloseScaleMin, kCloseScaleMax);
  g.close.invA = 1 / (semiA * closeScale);
  g.close.invB = 1 / (semiB * closeScale);
  g.close.centre.x = g.contact.centre.x + semiA * distortion.uniform(-kCloseShift, kCloseShift);
  g.close.centre.y = g.contact.centre.y + semiB * distortion.uniform(-kCloseShift, kCloseShift);
  setTilt(g.close, tilt);
  g.transition = distortion.uniform(kTransitionMin, kTransitionMax);
  g.slipTurn = distortion.uniform(-settings.maxSlipTurn, settings.maxSlipTurn) * kRadiansPerDegree;
  g.cosSlip = det::cos(g.slipTurn);
  g.sinSlip = det::sin(g.slipTurn);
  g.slipShift.x = distortion.uniform(-settings.maxSlip, settings.maxSlip);
  g.slipShift.y = distortion.uniform(-settings.maxSlip, settings.maxSlip);
  const double mostSlip =
      std::sqrt(g.slipShift.x * g.slipShift.x + g.slipShift.y * g.slipShift.y) +
      std::abs(g.slipTurn) * g.contact.reach;
  g.transition = std::max(g.transition, kBandPerSlip * mostSlip);
  return g;
}

// Bilinear sample at m of a raster read through value(x, y); `outside` beyond its pixels, and the
// last row and column, and points less than half a pixel off the raster, by the nearest pixel.
template <class Value>
double sample(int w, int h, Point m, double outside, const Value& value) {
  const double fx = std::floor(m.x);
  const double fy = std::floor(m.y);
  if (!(fx >= 0 && fy >= 0 && fx < w - 1 && fy < h - 1)) {
    const double rx = std::floor(m.x + 0.5);
    const double ry = std::floor(m.y + 0.5);
    if (!(rx >= 0 && ry >= 0 && rx < w && ry < h)) return outside;
    return value(static_cast<int>(rx), static_cast<int>(ry));
  }
  const int x0 = static_cast<int>(fx);
  const int y0 = static_cast<int>(fy);
  const double tx = m.x - fx;
  const double ty = m.y - fy;
  const double v00 = value(x0, y0);
  const double v10 = value(x0 + 1, y0);
  const double v01 = value(x0, y0 + 1);
  const double v11 = value(x0 + 1, y0 + 1);
  const double top = v00 + (v10 - v00) * tx;
  const double bottom = v01 + (v11 - v01) * tx;
  return top + (bottom - top) * ty;
}

template <class T>
double sample(const std::vector<T>& pixels, int w, int h, Point m, double outside) {
  return sample(w, h, m, outside, [&pixels, w](int x, int y) -> double {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                  static_cast<std::size_t>(x)];
  });
}

// The master's ridge profile smoothed by the binomial filter, scaled by kSmoothScale (the
// canvas's edge pixels repeated). Integer arithmetic: exact. Computed once over the window of
// the canvas that the impression reaches, and pixel by pixel (the same values) anywhere else.
class Profile {
 public:
  Profile(const MasterFingerprint& master, int x0, int y0, int x1, int y1)
      : master_(master),
        x0_(std::max(x0, 0)),
        y0_(std::max(y0, 0)),
        x1_(std::min(x1, master.width - 1)),
        y1_(std::min(y1, master.height - 1)) {
    if (x1_ < x0_ || y1_ < y0_) return;
    const auto w = static_cast<std::size_t>(x1_ - x0_ + 1);
    const int h = y1_ - y0_ + 1;
    // Smoothed across, over the window's rows and kSmoothRadius rows either side.
    const int rows = h + 2 * kSmoothRadius;
    std::vector<std::uint16_t> across(w * static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      const int y = std::clamp(y0_ + r - kSmoothRadius, 0, master.height - 1);
      std::uint16_t* out = across.data() + static_cast<std::size_t>(r) * w;
      for (std::size_t x = 0; x < w; ++x)
        out[x] = static_cast<std::uint16_t>(smoothAcross(x0_ + static_cast<int>(x), y));
    }
    values_.resize(w * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) {
      std::uint16_t* out = values_.data() + static_cast<std::size_t>(y) * w;
      for (std::size_t x = 0; x < w; ++x) {
        int sum = 0;
        for (std::size_t t = 0; t < kSmoothTaps.size(); ++t)
          sum += kSmoothTaps[t] * across[(static_cast<std::size_t>(y) + t) * w + x];
        out[x] = static_cast<std::uint16_t>(sum);
      }
    }
  }

  [[nodiscard]] double at(int x, int y) const {
    if (x >= x0_ && x <= x1_ && y >= y0_ && y <= y1_)
      return values_[static_cast<std::size_t>(y - y0_) * static_cast<std::size_t>(x1_ - x0_ + 1) +
                     static_cast<std::size_t>(x - x0_)];
    int sum = 0;
    for (int t = -kSmoothRadius; t <= kSmoothRadius; ++t)
      sum += kSmoothTaps[static_cast<std::size_t>(t + kSmoothRadius)] *
             smoothAcross(x, std::clamp(y + t, 0, master_.height - 1));
    return sum;
  }

 private:
  [[nodiscard]] int smoothAcross(int x, int y) const {
    const std::uint8_t* row = master_.ridges.data() + static_cast<std::size_t>(y) * master_.width;
    int sum = 0;
    for (int t = -kSmoothRadius; t <= kSmoothRadius; ++t)
      sum += kSmoothTaps[static_cast<std::size_t>(t + kSmoothRadius)] *
             row[std::clamp(x + t, 0, master_.width - 1)];
    return sum;
  }

  const MasterFingerprint& master_;
  int x0_, y0_, x1_, y1_;
  std::vector<std::uint16_t> values_;
};

// How deep inside the silhouette each master pixel lies, in chamfer units (0 outside; beyond the
// canvas counts as outside). Two raster passes of integers: exact.
std::vector<std::uint16_t> silhouetteDepth(const MasterFingerprint& master) {
  const int w = master.width;
  const int h = master.height;
  std::vector<std::uint16_t> depth(master.silhouette.size());
  const auto at = [&](int x, int y) -> int {
    if (x < 0 || y < 0 || x >= w || y >= h) return 0;
    return depth[static_cast<std::size_t>(y) * w + x];
  };
  const auto set = [&](int x, int y, int candidates) {
    depth[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint16_t>(candidates);
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (!master.silhouette[static_cast<std::size_t>(y) * w + x]) continue;
      set(x, y,
          std::min({at(x - 1, y) + kChamferStraight, at(x, y - 1) + kChamferStraight,
                    at(x - 1, y - 1) + kChamferDiagonal, at(x + 1, y - 1) + kChamferDiagonal}));
    }
  for (int y = h - 1; y >= 0; --y)
    for (int x = w - 1; x >= 0; --x) {
      if (!master.silhouette[static_cast<std::size_t>(y) * w + x]) continue;
      set(x, y,
          std::min({at(x, y), at(x + 1, y) + kChamferStraight, at(x, y + 1) + kChamferStraight,
                    at(x + 1, y + 1) + kChamferDiagonal, at(x - 1, y + 1) + kChamferDiagonal}));
    }
  return depth;
}

// The skin's look for one impression.
struct Skin {
  double threshold = kThresholdMid;
  double dryness = 0;
  double ridgeGrey = 0;
  double backgroundGrey = 0;
  double gradientX = 0;
  double gradientY = 0;
  double valleyDrop = 0;
  double noiseSigma = 0;
  double ridgeNoiseSigma = 0;
  double inkingUnevenness = 0;
};

Skin drawSkin(const MasterFingerprint& master, std::uint32_t impression) {
  RandomStream r(master.seed, master.finger, impression, kStreamSkin);
  Skin s;
  s.threshold = kThresholdMid + kThicknessSwing * r.uniform(-1, 1);
  s.dryness = r.uniform();
  s.ridgeGrey = r.uniform(kRidgeGreyMin, kRidgeGreyMax);
  s.backgroundGrey = r.uniform(kBackgroundGreyMin, kBackgroundGreyMax);
  s.gradientX = r.uniform(-kBackgroundGradient, kBackgroundGradient);
  s.gradientY = r.uniform(-kBackgroundGradient, kBackgroundGradient);
  s.valleyDrop = r.uniform(kValleyDropMin, kValleyDropMax);
  s.noiseSigma = r.uniform(kNoiseSigmaMin, kNoiseSigmaMax);
  s.ridgeNoiseSigma = r.uniform(kRidgeNoiseSigmaMin, kRidgeNoiseSigmaMax);
  s.inkingUnevenness = r.uniform(0, kInkingUnevenness);
  return s;
}

// A smooth random field over the image: one uniform value per corner of cells of `cell`
// pixels, sampled bilinearly.
struct Field {
  int cell = 1;
  int cornersX = 0;
  int cornersY = 0;
  std::vector<double> values;

  Field(const MasterFingerprint& master, std::uint32_t impression, std::uint32_t purpose,
        int cellSize, int width, int height)
      : cell(cellSize),
        cornersX(width / cellSize + 2),
        cornersY(height / cellSize + 2),
        values(static_cast<std::size_t>(cornersX) * static_cast<std::size_t>(cornersY)) {
    RandomStream r(master.seed, master.finger, impression, purpose);
    for (double& v : values) v = r.uniform();
  }
  [[nodiscard]] double at(int x, int y) const {
    return sample(values, cornersX, cornersY,
                  {static_cast<double>(x) / cell, static_cast<double>(y) / cell}, 0);
  }
};

// Near-Gaussian noise of unit variance from one 64-bit draw.
double unitNoise(RandomStream& r) {
  std::uint64_t bits = r.next();
  double sum = 0;
  for (int k = 0; k < kNoiseTerms; ++k) {
    sum += static_cast<double>(bits & 0xFFFF) / kNoiseTermBits;
    bits >>= 16;
  }
  return (sum - kNoiseTerms / 2.0) * kUnitVarianceScale;
}

// Where a master point lands, if it is printed: inside the image, the contact region and the
// silhouette.
struct Landing {
  bool printed = false;
  Point image;
};
Landing land(const Geometry& g, const MasterFingerprint& master, int width, int height, Point m) {
  Landing l;
  const Point p = g.toSurfaceFromMaster(m);
  l.image = g.toImage(p);
  l.printed = l.image.x >= 0 && l.image.y >= 0 && l.image.x <= width - 1 &&
              l.image.y <= height - 1 && g.contact.radius(p) <= 1 &&
              sample(master.silhouette, master.width, master.height, m, 0) >= 0.5;
  return l;
}

double normaliseDegrees(double a) {
  a -= kFullTurn * std::floor(a / kFullTurn);
  return a >= kFullTurn ? 0 : a;
}

void mapGroundTruth(const Geometry& g, const MasterFingerprint& master, Impression& out) {
  for (const SingularPoint& s : master.singularPoints) {
    const Landing l = land(g, master, out.width, out.height, {s.x, s.y});
    if (!l.printed) continue;
    SingularPoint mapped = s;
    mapped.x = l.image.x;
    mapped.y = l.image.y;
    out.singularPoints.push_back(mapped);
  }
  for (std::size_t i = 0; i < master.minutiae.size(); ++i) {
    const TrueMinutia& t = master.minutiae[i];
    const Landing l = land(g, master, out.width, out.height, {t.x, t.y});
    if (!l.printed) continue;
    // A step along the minutia (angles count counter-clockwise with y downwards).
    const double a = t.angle * kRadiansPerDegree;
    const Point ahead{t.x + kAngleStep * det::cos(a), t.y - kAngleStep * det::sin(a)};
    const Point q = g.toImage(g.toSurfaceFromMaster(ahead));
    TrueMinutia mapped = t;
    mapped.x = l.image.x;
    mapped.y = l.image.y;
    mapped.angle =
        normaliseDegrees(det::atan2(-(q.y - l.image.y), q.x - l.image.x) / kRadiansPerDegree);
    if (std::isnan(mapped.angle)) continue;  // a master minutia without a direction
    out.minutiae.push_back(mapped);
    out.masterMinutiae.push_back(static_cast<std::uint32_t>(i));
  }
}

// The smoothed profile over the master pixels that the image's printed pixels can reach: the
// surface under the image and inside the contact region, widened by the most the skin slips
// there, and by a pixel for the bilinear sampling.
Profile reachedProfile(const Geometry& g, const MasterFingerprint& master, int width, int height) {
  double lowX = g.contact.centre.x - g.contact.reach, highX = g.contact.centre.x + g.contact.reach;
  double lowY = g.contact.centre.y - g.contact.reach, highY = g.contact.centre.y + g.contact.reach;
  double cornerLowX = std::numeric_limits<double>::max(), cornerHighX = -cornerLowX;
  double cornerLowY = cornerLowX, cornerHighY = -cornerLowX;
  for (const Point q : {Point{0, 0}, Point{width - 1.0, 0}, Point{0, height - 1.0},
                        Point{width - 1.0, height - 1.0}}) {
    const Point p = g.toSurface(q);
    cornerLowX = std::min(cornerLowX, p.x);
    cornerHighX = std::max(cornerHighX, p.x);
    cornerLowY = std::min(cornerLowY, p.y);
    cornerHighY = std::max(cornerHighY, p.y);
  }
  lowX = std::max(lowX, cornerLowX);
  highX = std::min(highX, cornerHighX);
  lowY = std::max(lowY, cornerLowY);
  highY = std::min(highY, cornerHighY);
  if (lowX > highX || lowY > highY) return Profile(master, 0, 0, -1, -1);
  const double farX =
      std::max(std::abs(lowX - g.close.centre.x), std::abs(highX - g.close.centre.x));
  const double farY =
      std::max(std::abs(lowY - g.close.centre.y), std::abs(highY - g.close.centre.y));
  const double slip =
      std::abs(g.slipShift.x) + std::abs(g.slipShift.y) + std::abs(g.slipTurn) * (farX + farY) + 2;
  const auto bound = [](double v) {
    constexpr double kLow = -1;
    constexpr double kHigh = kMaxMasterSide + 1;
    return static_cast<int>(!(v > kLow) ? kLow : (v > kHigh ? kHigh : v));
  };
  return Profile(master, bound(std::floor(lowX - slip)), bound(std::floor(lowY - slip)),
                 bound(std::ceil(highX + slip)), bound(std::ceil(highY + slip)));
}

void render(const Geometry& g, const Skin& skin, const MasterFingerprint& master,
            std::uint32_t impression, Impression& out) {
  const Profile profile = reachedProfile(g, master, out.width, out.height);
  const std::vector<std::uint16_t> depth = silhouetteDepth(master);
  const Field dry(master, impression, kStreamDryness, kDryCell, out.width, out.height);
  const Field pressure(master, impression, kStreamPressure, kPressureCell, out.width, out.height);
  const Field inking(master, impression, kStreamInking, kInkingCell, out.width, out.height);
  RandomStream noise(master.seed, master.finger, impression, kStreamNoise);
  const double dryLevel = 1 - skin.dryness * kDryCoverage;
  const double spanX = out.width > 1 ? out.width - 1 : 1;
  const double spanY = out.height > 1 ? out.height - 1 : 1;
  const std::size_t w = static_cast<std::size_t>(out.width), h = static_cast<std::size_t>(out.height);
  out.image.assign(w * h, 0);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const double background = skin.backgroundGrey + skin.gradientX * (x / spanX - 0.5) +
                                skin.gradientY * (y / spanY - 0.5);
      double value = background;
      double noiseSigma = skin.noiseSigma;
      const Point p = g.toSurface({static_cast<double>(x), static_cast<double>(y)});
      const double rho = g.contact.radius(p);
      if (rho <= 1) {
        const Point m = g.toMaster(p);
        const double inside =
            sample(depth, master.width, master.height, m, 0) / kChamferStraight;  // pixels
        if (inside > 0) {
          const double level = sample(master.width, master.height, m, kGreyMax * kSmoothScale,
                                      [&profile](int px, int py) { return profile.at(px, py); }) /
                               kSmoothScale;
          const double edge =
              std::max(smoothstep((rho - kEdgeThinningStart) / (1 - kEdgeThinningStart)),
                       1 - smoothstep(inside / kSideThinning));
          const double threshold =
              skin.threshold + kPressureUnevenness * (2 * pressure.at(x, y) - 1) -
              kEdgeThinning * edge;
          double ink = smoothstep((threshold - level) / kInkSoftness + 0.5);
          if (skin.dryness > 0) ink *= 1 - smoothstep((dry.at(x, y) - dryLevel) / kDryRamp);
          const double valley = background - skin.valleyDrop;
          const double ridge =
              skin.ridgeGrey + (valley - skin.ridgeGrey) * skin.inkingUnevenness * inking.at(x, y);
          const double print = valley + (ridge - valley) * ink;
          const double contact =
              smoothstep(inside / kSideFade) *
              (1 - smoothstep((rho - kContactFadeStart) / (1 - kContactFadeStart)));
          value = background + (print - background) * contact;
          noiseSigma += (skin.ridgeNoiseSigma - skin.noiseSigma) * ink * contact;
        }
      }
      // The print's grey and noise level are kept to single precision, as the images' bytes
      // were made with them; the sensor's noise is drawn pixel by pixel in raster order.
      const float grey = static_cast<float>(value), sigma = static_cast<float>(noiseSigma);
      const double rounded = std::floor(grey + sigma * unitNoise(noise) + 0.5);
      out.image[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] =
          static_cast<std::uint8_t>(std::clamp(rounded, 0.0, kGreyMax));
    }
  }
}

}  // namespace

Impression makeImpression(const MasterFingerprint& master, std::uint32_t impression,
                          const ImpressionSettings& settings) {
  checkSettings(master, settings);
  const Shape shape = silhouetteShape(master);
  const Geometry g = drawGeometry(master, impression, settings, shape);
  const Skin skin = drawSkin(master, impression);

  Impression out;
  out.seed = master.seed;
  out.finger = master.finger;
  out.impression = impression;
  out.fingerClass = master.fingerClass;
  out.width = settings.width;
  out.height = settings.height;
  out.rotation = g.rotation;
  out.centreX = g.masterCentre.x;
  out.centreY = g.masterCentre.y;
  render(g, skin, master, impression, out);
  mapGroundTruth(g, master, out);
  return out;
}

}  // namespace tavro::synth
