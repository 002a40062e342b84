// Parallel thinning in two alternating subiterations.
#include <array>
#include <cstring>

#include "base/memory.h"
#include "ridges/ridges.h"
#include "ridges/skeleton.h"

namespace tavro::ridges {
namespace {

// Patterns whose pixel each subiteration deletes.
constexpr int kDeleteFirst[47] = {0,   3,   5,   6,   7,   12,  14,  15,  20,  24,  28,  30,
                                  31,  48,  56,  60,  62,  63,  65,  67,  80,  88,  96,  97,
                                  99,  112, 120, 124, 126, 129, 131, 135, 143, 159, 191, 192,
                                  193, 195, 208, 216, 224, 225, 227, 240, 248, 252, 254};
constexpr int kDeleteSecond[47] = {0,   3,   5,   6,   7,   12,  13,  14,  15,  20,  22,  24,
                                   28,  30,  48,  52,  54,  56,  60,  62,  65,  80,  96,  112,
                                   120, 129, 131, 133, 135, 141, 143, 192, 193, 195, 199, 207,
                                   224, 225, 227, 231, 239, 240, 241, 243, 248, 249, 251};

using KeepTable = std::array<bool, 256>;

constexpr KeepTable makeKeepTable(const int (&deleted)[47]) {
  KeepTable t{};
  for (auto& v : t) v = true;
  for (int p : deleted) t[static_cast<std::size_t>(p)] = false;
  return t;
}
constexpr KeepTable kKeepFirst = makeKeepTable(kDeleteFirst);
constexpr KeepTable kKeepSecond = makeKeepTable(kDeleteSecond);
static_assert(!kKeepFirst[254] && !kKeepFirst[191] && !kKeepSecond[251] && !kKeepSecond[239]);

void clearRing(ImageView<std::uint8_t> img) {
  const int w = img.width, h = img.height;
  if (w <= 0 || h <= 0) return;
  std::memset(img.row(0), 0, static_cast<std::size_t>(w));
  std::memset(img.row(h - 1), 0, static_cast<std::size_t>(w));
  for (int y = 0; y < h; ++y) {
    img.at(0, y) = 0;
    img.at(w - 1, y) = 0;
  }
}

// One subiteration over the survivor list: keeps, in order, the pixels the table keeps.
bool subiterateList(const std::uint8_t* src, std::uint8_t* dst, int w, std::size_t pixels,
                    const KeepTable& keep, std::int32_t* list, std::size_t& count) {
  std::memset(dst, 0, pixels);
  const SkeletonView s{src, w, static_cast<int>(pixels / static_cast<std::size_t>(w))};
  std::size_t kept = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::int32_t i = list[k];
    if (!keep[static_cast<std::size_t>(s.interiorPattern(i))]) continue;
    dst[i] = 1;
    list[kept++] = i;
  }
  const bool deleted = kept != count;
  count = kept;
  return deleted;
}

}  // namespace

Status thinRidges(ImageView<std::uint8_t> ridges, ImageView<std::uint8_t> skeleton) {
  const int w = ridges.width, h = ridges.height;
  const auto pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::memset(skeleton.data, 0, pixels);
  if (w < 3 || h < 3) {
    std::memset(ridges.data, 0, pixels);
    return Status::ok;
  }
  HeapBuffer<std::int32_t> list = HeapBuffer<std::int32_t>::allocate(pixels);
  if (!list) return Status::outOfMemory;
  clearRing(ridges);

  // The first subiteration scans the whole image.
  const Skeleton source{ridges.data, w, h};
  std::size_t count = 0;
  bool deleted = false;
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      if (source.at(x, y) != 1) continue;
      if (!kKeepFirst[static_cast<std::size_t>(source.interiorPattern(static_cast<std::ptrdiff_t>(y) * w + x))]) {
        deleted = true;
        continue;
      }
      skeleton.at(x, y) = 1;
      list[count++] = y * w + x;
    }
  // Then the two subiterations alternate over the survivors until one deletes nothing.
  while (deleted) {
    deleted = subiterateList(skeleton.data, ridges.data, w, pixels, kKeepSecond, list.data(), count);
    if (!deleted) {
      std::memcpy(skeleton.data, ridges.data, pixels);
      break;
    }
    deleted = subiterateList(ridges.data, skeleton.data, w, pixels, kKeepFirst, list.data(), count);
  }
  clearRing(skeleton);
  return Status::ok;
}

}  // namespace tavro::ridges
