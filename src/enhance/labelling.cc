// Block region labelling: a breadth-first flood fill with a bounded region queue.
#include <array>
#include <cstring>

#include "enhance/constants.h"
#include "enhance/enhance.h"

namespace tavro::enhance {

int labelRegions(ImageView<const std::uint8_t> map, ImageView<std::uint8_t> labels,
                 Diagnostics* diagnostics) {
  const int w = map.width, h = map.height;
  for (int y = 0; y < h; ++y) std::memset(labels.row(y), kUnlabelled, static_cast<std::size_t>(w));
  // Indices are y * w + x over contiguous rows. Every caller's map holds 255 in its frame; frame
  // blocks are never labelled or expanded even if one does not, so that the neighbours of a
  // queued block are always inside the map.
  const std::uint8_t* m = map.data;
  std::uint8_t* l = labels.data;
  const std::ptrdiff_t neighbours[8] = {-w - 1, -w, -w + 1, -1, 1, w - 1, w, w + 1};
  const int dxs[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
  const int dys[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
  // The queue holds block indices; each entry's column and row are kept beside it, so that the
  // frame test of its neighbours needs no division.
  std::array<std::int32_t, kRegionQueueSize> queue;
  std::array<std::int32_t, kRegionQueueSize> queueX, queueY;
  int count = 0;
  for (int y = 1; y < h - 1; ++y) {
    for (int x = 1; x < w - 1; ++x) {
      const std::int32_t seed = y * w + x;
      if (m[seed] == kBackground || l[seed] != kUnlabelled) continue;
      const auto label = static_cast<std::uint8_t>(count);
      l[seed] = label;
      int head = 0, tail = 0;
      auto enqueue = [&](std::int32_t block, int bx, int by) {
        if (tail == kRegionQueueSize) {
          // The block stays labelled but is not expanded: the region ends early.
          if (diagnostics != nullptr) diagnostics->queueFull();
          return;
        }
        queueX[static_cast<std::size_t>(tail)] = bx;
        queueY[static_cast<std::size_t>(tail)] = by;
        queue[static_cast<std::size_t>(tail++)] = block;
      };
      enqueue(seed, x, y);
      while (head != tail) {
        const std::int32_t p = queue[static_cast<std::size_t>(head)];
        const int px = queueX[static_cast<std::size_t>(head)], py = queueY[static_cast<std::size_t>(head)];
        ++head;
        l[p] = label;
        for (int k = 0; k < 8; ++k) {
          const int nx = px + dxs[k], ny = py + dys[k];
          if (nx < 1 || ny < 1 || nx > w - 2 || ny > h - 2) continue;
          const std::ptrdiff_t n = p + neighbours[k];
          if (l[n] == kUnlabelled && m[n] == m[p] && m[p] != kBackground) {
            l[n] = label;
            enqueue(static_cast<std::int32_t>(n), nx, ny);
          }
        }
      }
      ++count;
    }
  }
  return count;
}

}  // namespace tavro::enhance
