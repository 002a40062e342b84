// Grey maps that imitate captures of other contrast (faint, dark, light, noisy) and images that
// show no finger, for the finger test's tests and its survey. Integer arithmetic except for the
// noise, which comes from a fixed-seed Mersenne twister.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tavro::testing {

using Greys = std::vector<std::uint8_t>;

// A map of one image's greys into another image of the same size.
struct GreyMap {
  std::string name;
  Greys (*apply)(const Greys& pixels, int offset);
  int offset = 0;
};

// The integer square root (the largest r with r * r <= n).
inline int integerSqrt(int n) {
  int r = 0;
  while ((r + 1) * (r + 1) <= n) ++r;
  return r;
}

inline Greys mapEach(const Greys& pixels, const std::array<std::uint8_t, 256>& table) {
  Greys out(pixels.size());
  std::transform(pixels.begin(), pixels.end(), out.begin(), [&](std::uint8_t v) { return table[v]; });
  return out;
}

// 0..255 linearly into `levels` greys from `offset` on.
inline Greys linearInto(const Greys& pixels, int offset, int levels) {
  std::array<std::uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) table[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(offset + v * levels / 256);
  return mapEach(pixels, table);
}
inline Greys linear20(const Greys& p, int offset) { return linearInto(p, offset, 20); }
inline Greys linear41(const Greys& p, int offset) { return linearInto(p, offset, 41); }

// Gamma 0.5 (255 sqrt(v / 255)) and 2.0 (255 (v / 255)^2), each truncated.
inline Greys gammaHalf(const Greys& p, int) {
  std::array<std::uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) table[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(integerSqrt(255 * v));
  return mapEach(p, table);
}
inline Greys gammaTwo(const Greys& p, int) {
  std::array<std::uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) table[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v * v / 255);
  return mapEach(p, table);
}

// Every grey halfway to the image's mean grey.
inline Greys contrastHalved(const Greys& p, int) {
  long long sum = 0;
  for (std::uint8_t v : p) sum += v;
  const int mean = p.empty() ? 0 : static_cast<int>(sum / static_cast<long long>(p.size()));
  std::array<std::uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) table[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(mean + (v - mean) / 2);
  return mapEach(p, table);
}

// Gaussian noise of standard deviation `sigma` grey levels per pixel, rounded and clamped to
// 0..255 (Box-Muller on a fixed-seed Mersenne twister).
inline Greys noisy(const Greys& p, int sigma) {
  std::mt19937 random(20270104u);
  constexpr double kTwoPi = 6.283185307179586;
  constexpr double kWords = 4294967296.0;  // 2^32
  auto uniform = [&] { return (static_cast<double>(random()) + 0.5) / kWords; };  // in (0, 1)
  Greys out(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    const double z = std::sqrt(-2.0 * std::log(uniform())) * std::cos(kTwoPi * uniform());
    out[i] = static_cast<std::uint8_t>(std::clamp(p[i] + static_cast<int>(std::lround(sigma * z)), 0, 255));
  }
  return out;
}

// The capture maps: a 20-level range at five offsets from 0 to 236, the dark 0..40 and the
// light 215..255, gamma 0.5 and 2, the contrast halved about the mean, and noise of sigma 5.
inline std::vector<GreyMap> captureMaps() {
  std::vector<GreyMap> maps;
  for (int offset : {0, 59, 118, 177, 236}) maps.push_back({"20 levels from " + std::to_string(offset), linear20, offset});
  maps.push_back({"0..40", linear41, 0});
  maps.push_back({"215..255", linear41, 215});
  maps.push_back({"gamma 0.5", gammaHalf, 0});
  maps.push_back({"gamma 2", gammaTwo, 0});
  maps.push_back({"contrast halved", contrastHalved, 0});
  maps.push_back({"noise sigma 5", noisy, 5});
  return maps;
}

// An image without a finger, and the family it belongs to.
struct FingerlessImage {
  std::string family, name;
  int width = 0, height = 0;
  Greys pixels;
};

template <typename Grey>
FingerlessImage drawn(std::string family, std::string name, int w, int h, Grey grey) {
  FingerlessImage image{std::move(family), std::move(name), w, h, Greys(static_cast<std::size_t>(w) * static_cast<std::size_t>(h))};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(grey(x, y));
  return image;
}

// Captures without a finger, 300 x 300 unless named otherwise: uniform greys; white with a dark
// blot; shallow gradients; white at sizes from 4 x 4 to 1199 x 1199; white and grey with noise
// of one to three grey levels; a white image with a sparse patch of dark dots. `sizeStep`
// thins out the sizes of white (1 takes every size from 4 to 40, every tenth to 1190, and 1199).
inline std::vector<FingerlessImage> fingerlessImages(int sizeStep = 1) {
  constexpr int w = 300, h = 300;
  std::vector<FingerlessImage> images;
  for (int g : {0, 1, 64, 128, 200, 230, 250, 254, 255})
    images.push_back(drawn("uniform", "grey " + std::to_string(g), w, h, [=](int, int) { return g; }));
  for (int r : {1, 2, 5, 10, 20, 30, 39, 50, 80})
    for (int grey : {0, 60, 200})
      images.push_back(drawn("blot", "radius " + std::to_string(r) + ", grey " + std::to_string(grey), w, h, [=](int x, int y) {
        return (x - 150) * (x - 150) + (y - 150) * (y - 150) <= r * r ? grey : 255;
      }));
  for (int low : {200, 230, 240, 250, 253, 254}) {
    const int span = 256 - low;
    images.push_back(drawn("gradient", std::to_string(low) + " to 255 across", w, h, [=](int x, int) { return low + x * span / w; }));
    images.push_back(drawn("gradient", std::to_string(low) + " to 255 down", w, h, [=](int, int y) { return low + y * span / h; }));
    images.push_back(drawn("gradient", std::to_string(low) + " to 255 diagonal", w, h, [=](int x, int y) { return low + (x + y) * span / (w + h); }));
  }
  constexpr int kLargestSquare = 1199;
  for (int size = 4; size < kLargestSquare; size += size < 40 ? sizeStep : 10 * sizeStep)
    images.push_back(drawn("white", std::to_string(size) + " x " + std::to_string(size), size, size, [](int, int) { return 255; }));
  images.push_back(drawn("white", "largest square", kLargestSquare, kLargestSquare, [](int, int) { return 255; }));
  for (int size : {33, 47, 120, 301, 640})
    images.push_back(drawn("white", std::to_string(size) + " x 200", size, 200, [](int, int) { return 255; }));
  std::mt19937 random(7u);
  for (int amplitude : {1, 2, 3})
    for (int base : {255, 250, 128}) {
      images.push_back(drawn("noise", "amplitude " + std::to_string(amplitude) + " below " + std::to_string(base), w, h, [&](int, int) {
        return base - static_cast<int>(random() % static_cast<unsigned>(amplitude + 1));
      }));
    }
  images.push_back(drawn("sparse patch", "dots in a white corner", w, h, [](int x, int y) {
    return x < 90 && y < 90 && (7 * x + 3 * y) % 10 == 0 ? 105 : 255;
  }));
  return images;
}

// A print with only its top-left quarter kept and the rest white.
inline Greys topLeftQuarter(const Greys& pixels, int w, int h) {
  Greys out(pixels.size(), 255);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) out[static_cast<std::size_t>(y * w + x)] = pixels[static_cast<std::size_t>(y * w + x)];
  return out;
}

}  // namespace tavro::testing
