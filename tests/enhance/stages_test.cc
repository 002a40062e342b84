// The first enhancement stages on small rasters built in code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "enhance/constants.h"
#include "enhance/enhance.h"
#include "enhance/kernels.h"
#include "support/data.h"
#include "support/pgm.h"

namespace tavro::enhance {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the first enhancement stages, from the scaled size of a print to the refined block
// orientation, on rasters small enough to work out by hand. Stages are called directly on byte
// vectors wrapped in views; many work in place, so tests keep a copy of the input or prefill
// outputs with a value that betrays an unwritten cell. Stages with several kernel levels are also
// run on repeatable pseudo-random data and must match the plain loops exactly. With fault
// injection built in, a last test makes scratch allocations fail and checks the reported status.
ImageView<std::uint8_t> view(Bytes& b, int w, int h) { return {b.data(), w, h}; }

// A block map from rows of text-free numbers.
Bytes map(std::initializer_list<std::initializer_list<int>> rows) {
  Bytes m;
  for (const auto& r : rows)
    for (int v : r) m.push_back(static_cast<std::uint8_t>(v));
  return m;
}

TEST(ExtractionSizes, Examples) {
  struct Case {
    int w, h, scaledW, scaledH, paddedW, paddedH, nbx, nby;
  };
  // The expected sizes follow from a factor of 1.2 rounded down to a multiple of 8, plus a margin
  // of 8 on both sides, in blocks of 8. For 388 x 374 that is 465.6 and 448.8, so 464 x 448, then
  // 480 x 464 and 60 x 58 blocks. A side of 3 scales to 3.6 and rounds to 0, which leaves just the
  // margin.
  const Case cases[] = {{260, 300, 312, 360, 328, 376, 41, 47},
                        {256, 256, 304, 304, 320, 320, 40, 40},
                        {388, 374, 464, 448, 480, 464, 60, 58},
                        {640, 480, 768, 576, 784, 592, 98, 74},
                        {3, 3, 0, 0, 16, 16, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    const ExtractionSizes s = extractionSizes(c.w, c.h);
    EXPECT_EQ(s.scaledWidth, c.scaledW);
    EXPECT_EQ(s.scaledHeight, c.scaledH);
    EXPECT_EQ(s.paddedWidth, c.paddedW);
    EXPECT_EQ(s.paddedHeight, c.paddedH);
    EXPECT_EQ(s.grid.nbx, c.nbx);
    EXPECT_EQ(s.grid.nby, c.nby);
  }
}

TEST(ResampleBicubic, CopiedRowsAndUniformGrey) {
  // A source whose every pixel is distinct along a row and down a column.
  const int w = 20, h = 15;
  Bytes src(w * h);
  // The largest value is 19 * 11 + 14 * 3 = 251, so nothing wraps and a wrong source column or row
  // shows in the result.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) src[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>(x * 11 + y * 3);
  const int outW = 24, outH = 16;
  Bytes dst(outW * outH, 7);
  ASSERT_EQ(resampleBicubic(ImageView<const std::uint8_t>(src.data(), w, h), view(dst, outW, outH)),
            Status::ok);
  // The first two rows and the last one are not interpolated but take the nearest source pixel
  // down and left.
  for (int r : {0, 1, outH - 1})
    for (int c = 0; c < outW; ++c) {
      const int ix = static_cast<int>(static_cast<double>(w) / outW * c);
      // Row 1 maps to 0.9375 and row 15 to 14.06, so they copy source rows 0 and 14.
      const int iy = static_cast<int>(static_cast<double>(h) / outH * r);
      EXPECT_EQ(dst[static_cast<std::size_t>(r * outW + c)], src[static_cast<std::size_t>(iy * w + ix)])
          << r << "," << c;
    }

  // Uniform grey: copied rows exact; interpolated ones g, or g - 1 where the double sum of the
  // weights falls just below 1.
  for (int g : {0, 1, 128, 255}) {
    Bytes uniform(w * h, static_cast<std::uint8_t>(g));
    ASSERT_EQ(resampleBicubic(ImageView<const std::uint8_t>(uniform.data(), w, h),
                              view(dst, outW, outH)),
              Status::ok);
    for (int r = 0; r < outH; ++r)
      for (int c = 0; c < outW; ++c) {
        const int v = dst[static_cast<std::size_t>(r * outW + c)];
        if (r < 2 || r == outH - 1) {
          EXPECT_EQ(v, g);
        } else {
          EXPECT_TRUE(v == g || v == g - 1) << g << " at " << r << "," << c << ": " << v;
        }
      }
  }
}

TEST(ResampleBicubic, EveryLevelEqualsPlainLoops) {
  const std::pair<int, int> sizes[] = {{1, 1}, {3, 5}, {20, 15}, {260, 300}, {57, 33}};
  std::uint32_t state = 5;
  for (auto [w, h] : sizes) {
    Bytes src(static_cast<std::size_t>(w * h));
    // A fixed seed makes the pixels the same on each run. The top byte of the state is used
    // because the low bits of such a generator repeat with short periods.
    for (auto& v : src) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<std::uint8_t>(state >> 24);
    }
    const ExtractionSizes s = extractionSizes(w, h);
    // The second target has a width that need not be a multiple of 8, which leaves a remainder for
    // loops that take several pixels at once.
    for (auto [outW, outH] : {std::pair{s.scaledWidth, s.scaledHeight}, std::pair{w + 3, h + 2}}) {
      // The scaled sizes of 1 x 1 and 3 x 5 round down to 0, so those sources are tested with the
      // second target alone.
      if (outW <= 0 || outH <= 0) continue;
      Bytes plain(static_cast<std::size_t>(outW * outH));
      ImageView<const std::uint8_t> in(src.data(), w, h);
      ASSERT_EQ(enhanceKernels(KernelLevel::plain).resampleBicubic(in, view(plain, outW, outH)),
                Status::ok);
      for (KernelLevel level : kKernelLevels) {
        Bytes other(plain.size());
        ASSERT_EQ(enhanceKernels(level).resampleBicubic(in, view(other, outW, outH)), Status::ok);
        EXPECT_EQ(other, plain) << w << "x" << h << " to " << outW << "x" << outH << " level "
                                << static_cast<int>(level);
      }
    }
  }
}

TEST(CentreOnCanvas, EightPixelMargin) {
  Bytes image(4 * 3, 9);
  // Filled with 0 so that the white margin has to come from the function.
  Bytes canvas(20 * 19, 0);
  centreOnCanvas(ImageView<const std::uint8_t>(image.data(), 4, 3), view(canvas, 20, 19));
  for (int y = 0; y < 19; ++y)
    for (int x = 0; x < 20; ++x) {
      // The spare 16 pixels of width and of height split evenly, so the image starts at (8, 8).
      const bool inside = x >= 8 && x < 12 && y >= 8 && y < 11;
      EXPECT_EQ(canvas[static_cast<std::size_t>(y * 20 + x)], inside ? 9 : 255) << x << "," << y;
    }
}

TEST(NormaliseGrey, TailsAndStretch) {
  // 100 pixels: ten at 50 (the dark tail), ten at 150 (the bright one), the rest between.
  Bytes img;
  for (int k = 0; k < 10; ++k) img.push_back(50);
  for (int k = 0; k < 10; ++k) img.push_back(150);
  // These values stay strictly between the tails, so the lowest and highest ten pixels are exactly
  // the 50s and the 150s.
  const std::uint8_t between[] = {100, 149, 51, 99};
  for (int k = 0; k < 80; ++k) img.push_back(between[k % 4]);
  // A tenth of 100 pixels is 10, reached at grey 50 from below and at 150 from above. The tails
  // are 100 apart, less than the limit of 150, so the image is stretched by 256 / 100 and
  // truncated: 149 gives 99 * 2.56 = 253.44, so 253.
  normaliseGrey(view(img, 10, 10), 0.1, 150);
  EXPECT_EQ(img[0], 0);      // 50
  EXPECT_EQ(img[10], 255);   // 150: 256 clamped
  EXPECT_EQ(img[20], 128);   // 100
  EXPECT_EQ(img[21], 253);   // 149
  EXPECT_EQ(img[22], 2);     // 51
  EXPECT_EQ(img[23], 125);   // 99

  struct Case {
    const char* name;
    Bytes pixels;
    int w, h;
    bool unchanged;
  };
  Bytes wide(100, 128);
  std::fill(wide.begin(), wide.begin() + 10, 20);
  std::fill(wide.end() - 10, wide.end(), 170);
  // A tenth of 9 pixels truncates to 0, so there is no tail to measure. In the wide image the
  // tails sit at 20 and 170, exactly 150 apart, which already counts as enough contrast.
  const Case cases[] = {{"target 0 (9 pixels)", Bytes{10, 20, 30, 40, 50, 60, 70, 80, 90}, 3, 3, true},
                        {"tails 150 apart", wide, 10, 10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = c.pixels;
    normaliseGrey(view(p, c.w, c.h), 0.1, 150);
    EXPECT_EQ(p, c.pixels);
  }
  // Both tails fall on the same grey, so there is no range to stretch and the expected image is
  // black.
  Bytes uniform(64, 77);
  normaliseGrey(view(uniform, 8, 8), 0.1, 150);
  EXPECT_EQ(uniform, Bytes(64, 0));
}

// The plain definition of the clipped box mean, to check the running sums against.
Bytes naiveBoxMean(const Bytes& in, int w, int h, int r) {
  Bytes out(in.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int sum = 0, n = 0;
      // The window is cut at the borders and n counts what remains, so border pixels are divided
      // by fewer than (2r + 1) squared.
      for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
        for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) {
          sum += in[static_cast<std::size_t>(yy * w + xx)];
          ++n;
        }
      // Integer division truncates. The kernels have to round the same way, since they are
      // compared for equality.
      out[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>(sum / n);
    }
  return out;
}

TEST(BoxMean, DivisorsAtCornerEdgeAndInside) {
  Bytes img(5 * 5, 0);
  // A single bright pixel makes each mean 252 over the window size. 252 divides evenly by 4, 6 and
  // 9, which are the corner, edge and inner windows of radius 1.
  img[0] = 252;
  Bytes r1 = img;
  ASSERT_EQ(boxMean(view(r1, 5, 5), 1), Status::ok);
  EXPECT_EQ(r1[0], 252 / 4);
  EXPECT_EQ(r1[1], 252 / 6);
  EXPECT_EQ(r1[6], 252 / 9);
  Bytes r2 = img;
  ASSERT_EQ(boxMean(view(r2, 5, 5), 2), Status::ok);
  EXPECT_EQ(r2[0], 252 / 9);
  // The centre is the one pixel whose radius 2 window covers the whole 5 x 5 image: 252 / 25
  // truncates to 10.
  EXPECT_EQ(r2[12], 252 / 25);
  // Radii outside 1 to 5 return ok and leave the image alone. The image size is not the reason for
  // 6, because the next test averages with radius 5 on an image 2 pixels wide.
  for (int radius : {0, 6, -1}) {
    Bytes same = img;
    ASSERT_EQ(boxMean(view(same, 5, 5), radius), Status::ok);
    EXPECT_EQ(same, img);
  }
}

TEST(BoxMean, EveryLevelEqualsTheDefinition) {
  // Several sides are shorter than the widest window of 11, so the window is cut on both sides at
  // once; the larger sizes exercise long rows with a remainder.
  const std::pair<int, int> sizes[] = {{1, 1}, {2, 7}, {7, 2}, {31, 17}, {60, 58}, {11, 3}, {203, 41}};
  std::uint32_t state = 99;
  for (auto [w, h] : sizes)
    for (int radius = 1; radius <= 5; ++radius) {
      Bytes img(static_cast<std::size_t>(w * h));
      for (auto& v : img) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<std::uint8_t>(state >> 24);
      }
      // The extremes of the sums: white everywhere in the last rows.
      std::fill(img.end() - std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(img.size()), 3 * w), img.end(), 255);
      const Bytes expected = naiveBoxMean(img, w, h, radius);
      for (KernelLevel level : kKernelLevels) {
        // boxMean overwrites its input, so each level gets a fresh copy.
        Bytes other = img;
        ASSERT_EQ(enhanceKernels(level).boxMean(view(other, w, h), radius), Status::ok);
        EXPECT_EQ(other, expected) << w << "x" << h << " r" << radius << " level " << static_cast<int>(level);
      }
    }
}

TEST(LabelRegions, OrderConnectivityAndOverflow) {
  Bytes labels(5 * 4);
  Bytes m = map({{255, 255, 255, 255, 255},
                 {255, 7, 7, 3, 255},
                 {255, 3, 3, 3, 255},
                 {255, 255, 255, 255, 255}});
  // Regions are numbered from 0 in the order a row by row scan meets them. The 7s touch the 3s but
  // hold another code, so they form their own region, and background keeps 255 in the label map.
  EXPECT_EQ(labelRegions(view(m, 5, 4), view(labels, 5, 4)), 2);
  EXPECT_EQ(labels, map({{255, 255, 255, 255, 255},
                         {255, 0, 0, 1, 255},
                         {255, 1, 1, 1, 255},
                         {255, 255, 255, 255, 255}}));

  Bytes corner = map({{255, 255, 255, 255, 255},
                      {255, 4, 255, 255, 255},
                      {255, 255, 4, 9, 255},
                      {255, 255, 255, 255, 255}});
  EXPECT_EQ(labelRegions(view(corner, 5, 4), view(labels, 5, 4)), 2);  // 4s touch at a corner
  EXPECT_EQ(labels[6], labels[12]);
  // Blocks 12 and 13 are direct neighbours, yet codes 4 and 9 keep them apart.
  EXPECT_NE(labels[12], labels[13]);

  Bytes empty(5 * 4, 255);
  EXPECT_EQ(labelRegions(view(empty, 5, 4), view(labels, 5, 4)), 0);
  // The labels of the previous map are still in the vector, so this also shows that the label map
  // is rewritten when no region exists.
  EXPECT_EQ(labels, Bytes(20, 255));

  // One region of 80 x 75 = 6000 blocks overflows the 5000-entry queue.
  const int w = 82, h = 77;
  Bytes big(static_cast<std::size_t>(w * h), 255), bigLabels(big.size());
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) big[static_cast<std::size_t>(y * w + x)] = 30;
  // Each overflow is a note for the diagnostics, and nothing reaches standard output.
  struct Notes final : StageObserver {
    void onStage(StageId, const StageData&) override {}
    // The view may point at text that does not outlast the call, so the message is stored as an
    // owned string.
    void onDiagnostic(std::string_view message) override { messages.emplace_back(message); }
    std::vector<std::string> messages;
  } notes;
  Diagnostics diagnostics(&notes);
  ::testing::internal::CaptureStdout();
  // Standard output is captured around the call, because a message printed there would otherwise
  // go unnoticed.
  const int count = labelRegions(view(big, w, h), view(bigLabels, w, h), &diagnostics);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_GE(diagnostics.queueOverflows(), 1);
  EXPECT_EQ(notes.messages, std::vector<std::string>(static_cast<std::size_t>(diagnostics.queueOverflows()), "queue full"));
  // The number of regions under overflow is left open. What is fixed is that the first interior
  // block starts region 0 and that a second run gives the same labels.
  EXPECT_GE(count, 1);
  EXPECT_EQ(bigLabels[static_cast<std::size_t>(w + 1)], 0);
  // Without diagnostics the overflow is silent and the labels are the same.
  Bytes quietLabels(big.size());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(labelRegions(view(big, w, h), view(quietLabels, w, h)), count);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(quietLabels, bigLabels);
}

TEST(SegmentBlocks, DeviationThreshold) {
  // 5 x 5 blocks; every interior block has the same pattern, deviation d around 100.
  for (int d : {12, 11}) {
    SCOPED_TRACE(d);
    Bytes img(40 * 40, 100);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x)
        img[static_cast<std::size_t>(y * 40 + x)] = static_cast<std::uint8_t>((x + y) % 2 ? 100 + d : 100 - d);
    Bytes mask(25, kForeground);
    segmentBlocks(ImageView<const std::uint8_t>(img.data(), 40, 40), view(mask, 5, 5), 12);
    // The limit is inclusive: a deviation of 12 is foreground and 11 is not.
    EXPECT_EQ(mask[12], d >= 12 ? kForeground : kBackground);
    // Corners and edge blocks hold the same pattern as the centre, so they are background because
    // of their place. The mask starts as foreground, which means the function has to clear them.
    for (int k : {0, 4, 20, 24, 2, 10}) EXPECT_EQ(mask[static_cast<std::size_t>(k)], kBackground);
  }
  // Two blocks of width leave no interior, so the whole map becomes background.
  Bytes thin(16 * 40, 0), mask(2 * 5, kForeground);
  segmentBlocks(ImageView<const std::uint8_t>(thin.data(), 16, 40), view(mask, 2, 5), 12);
  EXPECT_EQ(mask, Bytes(10, kBackground));
}

TEST(BlockDeviation, EveryLevelEqualsPlainLoops) {
  // Random blocks, blocks of two greys far apart (the largest deviations) and uniform blocks.
  const int w = 8 * 40, h = 8 * 3;
  Bytes img(static_cast<std::size_t>(w * h));
  std::uint32_t state = 3;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      state = state * 1664525u + 1013904223u;
      const int block = x / 8;
      // Three bands of blocks: random greys, a checkerboard of white against 0 to 39, and one flat
      // grey per block up to 39 * 6 = 234.
      img[static_cast<std::size_t>(y * w + x)] =
          y < 8 ? static_cast<std::uint8_t>(state >> 24)
          : y < 16 ? static_cast<std::uint8_t>((x + y) % 2 ? 255 : block)
                   : static_cast<std::uint8_t>(block * 6);
    }
  const ImageView<const std::uint8_t> v(img.data(), w, h);
  for (KernelLevel level : kKernelLevels)
    for (int by = 0; by < 3; ++by)
      for (int bx = 0; bx < 40; ++bx)
        EXPECT_EQ(enhanceKernels(level).blockDeviation(v, 8 * bx, 8 * by),
                  enhanceKernels(KernelLevel::plain).blockDeviation(v, 8 * bx, 8 * by))
            << bx << "," << by << " level " << static_cast<int>(level);
}

TEST(CleanMask, OppositePairsAndFilling) {
  struct Case {
    const char* name;
    Bytes before;
    Bytes after;
    int w, h;
  };
  const int B = 255, F = 30, G = 128;
  const Case cases[] = {
      {"row filling: 255 30 255 255 30 255",
       map({{B, F, B, B, F, B}, {B, B, B, B, B, B}, {B, B, B, B, B, B}}),
       map({{B, F, G, G, F, B}, {B, B, B, B, B, B}, {B, B, B, B, B, B}}), 6, 3},
      {"a single 30 in a row fills nothing",
       map({{B, B, F, B, B, B}, {B, B, B, B, B, B}, {B, B, B, B, B, B}}),
       map({{B, B, F, B, B, B}, {B, B, B, B, B, B}, {B, B, B, B, B, B}}), 6, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes m = c.before;
    // In the first case the gap between the outermost 30s of the row is filled with 128, a value
    // that tells filled blocks from segmented ones. The 30s themselves lie in the top row and keep
    // their value.
    cleanMask(view(m, c.w, c.h));
    EXPECT_EQ(m, c.after);
  }
  // A background block between foreground north and south becomes foreground: rows 1-2 and
  // 4-5 are foreground, row 3 background (its blocks see the updated row above).
  Bytes bands(49, B);
  for (int y : {1, 2, 4, 5})
    for (int x = 1; x <= 5; ++x) bands[static_cast<std::size_t>(y * 7 + x)] = F;
  // Row 3 lies between the two bands, so its inner blocks have foreground above and below.
  cleanMask(view(bands, 7, 7));
  EXPECT_EQ(bands[3 * 7 + 3], F);

  // West and east are no pair: at (3, 3) both hold foreground when it is visited, and no other
  // pair does, so it stays background (and no filling reaches it).
  Bytes westEast = map({{B, B, B, B, B, B, B},
                        {B, B, B, F, F, B, B},
                        {B, B, F, F, F, F, B},
                        {B, F, B, B, F, B, B},
                        {B, F, B, B, B, B, B},
                        {B, F, B, B, B, B, B},
                        {B, B, B, B, B, B, B}});
  // The west block (2, 3) starts as background. In the map as given its one opposite foreground
  // pair is the diagonal (3, 2) and (1, 4), which turns it before (3, 3) is visited.
  cleanMask(view(westEast, 7, 7));
  EXPECT_EQ(westEast[3 * 7 + 3], B);

  // A foreground block with background above and below goes, although west and east hold it.
  Bytes m = map({{B, B, B, B, B, B, B},
                 {B, B, B, B, B, B, B},
                 {B, F, F, F, F, F, B},
                 {B, B, B, B, B, B, B},
                 {B, B, B, B, B, B, B}});
  cleanMask(view(m, 7, 5));
  EXPECT_EQ(m, Bytes(35, B));
}

TEST(KeepLargestRegion, LargestAndFirstAmongEquals) {
  // Both patches are filled row by row until the requested number of blocks is placed, so 40 on
  // the left means four rows of 9 and 4 more. Columns 10 to 12 stay background and keep the
  // patches from touching. A count of 0 leaves a patch out, which is how the expected maps are
  // built.
  auto patches = [](int first, int second) {
    // Two square-ish patches in a 24 x 12 map, the first left, the second right.
    Bytes m(24 * 12, 255);
    int placed = 0;
    for (int y = 1; y < 11 && placed < first; ++y)
      for (int x = 1; x < 10 && placed < first; ++x, ++placed) m[static_cast<std::size_t>(y * 24 + x)] = 30;
    placed = 0;
    for (int y = 1; y < 11 && placed < second; ++y)
      for (int x = 13; x < 23 && placed < second; ++x, ++placed) m[static_cast<std::size_t>(y * 24 + x)] = 30;
    return m;
  };
  struct Case {
    int first, second;
    bool keepsFirst;
  };
  // With 30 blocks each the left patch wins, since the scan meets it first and an equal size does
  // not replace it.
  for (const Case& c : {Case{40, 25, true}, Case{25, 40, false}, Case{30, 30, true}}) {
    SCOPED_TRACE(::testing::Message() << c.first << " " << c.second);
    Bytes m = patches(c.first, c.second);
    ASSERT_EQ(keepLargestRegion(view(m, 24, 12)), Status::ok);
    const Bytes kept = c.keepsFirst ? patches(c.first, 0) : patches(0, c.second);
    EXPECT_EQ(m, kept);
  }
  // A map without foreground is no error and comes back unchanged.
  Bytes none(24 * 12, 255);
  ASSERT_EQ(keepLargestRegion(view(none, 24, 12)), Status::ok);
  EXPECT_EQ(none, Bytes(24 * 12, 255));
}

TEST(MaskByStrength, FloatAgainstDouble) {
  const float justBelow = std::nextafter(static_cast<float>(0.15), 0.0f);
  // The float nearest 0.15 is above the double 0.15.
  const std::vector<float> strengths = {0.15f, justBelow, 0.9f, 0.9f};
  // The third block shows that a filled 128 with enough strength becomes 30. The last one shows
  // that background stays background however strong it is.
  const Bytes segments = {30, 30, 128, 255};
  Bytes mask(4, 0);
  maskByStrength(ImageView<const std::uint8_t>(segments.data(), 4, 1),
                 ImageView<const float>(strengths.data(), 4, 1), view(mask, 4, 1));
  EXPECT_EQ(mask, (Bytes{30, 255, 30, 255}));
}

TEST(QuantiseAngle32, Bounds) {
  struct Case {
    double a;
    int code;
  };
  // Code k covers 5.625 degrees centred on 5.625 * k, lower bound included. Code 0 is split in
  // two: below 2.8125, and from 177.1875 up to and including 180. Angles outside 0 to 180, and
  // NaN, which fails every comparison, give 255.
  const Case cases[] = {{0, 0},          {2.8124, 0},     {2.8125, 1},      {8.4375, 2},
                        {90, 16},        {177.1874, 31},  {177.1875, 0},    {180, 0},
                        {180.001, 255},  {-0.001, 255},   {44.99997, 8},
                        {std::numeric_limits<double>::quiet_NaN(), 255}};
  for (const Case& c : cases) EXPECT_EQ(quantiseAngle32(c.a), c.code) << c.a;
  // Every bound is exact: just below it gives the lower code.
  for (int k = 1; k < 32; ++k) {
    // 5.625 and 2.8125 are multiples of 1/16, so the bound has no rounding error and its next
    // lower double really lies below it.
    const double bound = 5.625 * k - 2.8125;
    EXPECT_EQ(quantiseAngle32(bound), k);
    EXPECT_EQ(quantiseAngle32(std::nextafter(bound, 0.0)), k - 1);
  }
}

TEST(Direction8Code, Table) {
  struct Case {
    double a;
    int code;
  };
  // Sectors are 22.5 degrees wide with the lower bound included, but the codes do not follow the
  // angle: going up from 0 they read 0, 5, 1, 4, 2, 7, 3, 6 and back to 0 at 168.75.
  const Case cases[] = {{0, 0},     {11.2499, 0}, {11.25, 5}, {33.75, 1}, {56.25, 4},
                        {78.75, 2}, {101.25, 7},  {123.75, 3}, {146.25, 6}, {168.75, 0},
                        {180, 0},   {180.0001, 255}, {-1, 255}};
  for (const Case& c : cases) EXPECT_EQ(direction8Code(c.a), c.code) << c.a;
}

struct Gradients {
  // gy takes its size from gx, so gx has to stay declared first: members are initialised in
  // declaration order.
  Gradients(int w, int h) : gx(static_cast<std::size_t>(w * h), 0), gy(gx.size(), 0), w(w), h(h) {}
  ImageView<const std::int32_t> x() const { return {gx.data(), w, h}; }
  ImageView<const std::int32_t> y() const { return {gy.data(), w, h}; }
  std::vector<std::int32_t> gx, gy;
  int w, h;
};

TEST(BlockOrientation, GradientFreeBlocks) {
  Gradients g(40, 40);
  Bytes orientation(25, 255), direction(25, 0), reliability(25, 7), singular(25, 255);
  std::vector<float> strength(25, 0.0f);
  estimateBlockOrientation(g.x(), g.y(), {strength.data(), 5, 5}, view(direction, 5, 5),
                           view(orientation, 5, 5));
  // Without gradients there is no angle to measure, and the estimate falls back to 45 degrees,
  // which is code 8 of 32 and direction 1.
  EXPECT_EQ(orientation[12], 8);
  EXPECT_EQ(direction[12], 1);
  EXPECT_EQ(strength[12], 0.0f);
  EXPECT_EQ(orientation[0], 255);  // the frame is left alone
  refineOrientation(g.x(), g.y(), view(orientation, 5, 5), {strength.data(), 5, 5},
                    view(reliability, 5, 5), ImageView<const std::uint8_t>(singular.data(), 5, 5));
  // The refinement has a different fallback, 90 degrees or code 16. It reaches this block because
  // singular is 255 throughout.
  EXPECT_EQ(orientation[12], 16);
  EXPECT_EQ(reliability, Bytes(25, 0));  // every strength 0
}

TEST(BlockOrientation, RidgesAndTheAngleJustAbove180) {
  // Gradients purely along x: vertical ridges.
  Gradients vertical(40, 40);
  std::fill(vertical.gx.begin(), vertical.gx.end(), 50);
  Bytes orientation(25, 255), direction(25, 0);
  std::vector<float> strength(25, 0.0f);
  estimateBlockOrientation(vertical.x(), vertical.y(), {strength.data(), 5, 5},
                           view(direction, 5, 5), view(orientation, 5, 5));
  // Gradients across the ridge point along x, so the ridge runs at 90 degrees: code 16, direction
  // 2. They agree perfectly, hence a strength close to 1.
  EXPECT_EQ(orientation[12], 16);
  EXPECT_EQ(direction[12], 2);
  EXPECT_NEAR(strength[12], 1.0f, 1e-3f);

  // Gradients along y with one pixel of a tiny negative Gx * Gy: phi just above -pi, A just
  // above 180, no code.
  Gradients g(40, 40);
  std::fill(g.gy.begin(), g.gy.end(), 100);
  // Pixel (16, 16) is the first one of block (2, 2), index 12 of the map. It holds the only
  // nonzero product of the raster, -1 * 1, which is enough to tip the sign of the angle.
  g.gx[static_cast<std::size_t>(16 * 40 + 16)] = -1;
  g.gy[static_cast<std::size_t>(16 * 40 + 16)] = 1;
  estimateBlockOrientation(g.x(), g.y(), {strength.data(), 5, 5}, view(direction, 5, 5),
                           view(orientation, 5, 5));
  EXPECT_EQ(orientation[12], 255);
  EXPECT_EQ(direction[12], 255);
}

TEST(BlockOrientation, EveryLevelEqualsPlainLoops) {
  const std::pair<int, int> sizes[] = {{24, 24}, {40, 40}, {61, 43}, {120, 97}};
  std::uint32_t state = 7;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    // The top 12 bits give 0 to 4095, shifted to -2048 to 2047; the callers halve that to -1024 to
    // 1023.
    return static_cast<std::int32_t>(state >> 20) - 2048;
  };
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    Gradients g(w, h);
    for (auto& v : g.gx) v = next() / 2;
    for (auto& v : g.gy) v = next() / 2;
    // Pixels past the last whole block belong to none: 61 x 43 gives 7 x 5 blocks, with 5 columns
    // and 3 rows left over.
    const int nbx = w / 8, nby = h / 8;
    struct Maps {
      Bytes orientation, direction;
      std::vector<float> strength;
    };
    auto run = [&](const EnhanceKernels& kernels) {
      // Orientation starts as 255 because the estimator leaves the frame blocks alone, as the
      // gradient-free test shows.
      Maps m{Bytes(static_cast<std::size_t>(nbx * nby), 255),
             Bytes(static_cast<std::size_t>(nbx * nby), 0),
             std::vector<float>(static_cast<std::size_t>(nbx * nby), 0.0f)};
      kernels.estimateBlockOrientation(g.x(), g.y(), {m.strength.data(), nbx, nby},
                                       view(m.direction, nbx, nby), view(m.orientation, nbx, nby));
      return m;
    };
    const Maps plain = run(enhanceKernels(KernelLevel::plain));
    for (KernelLevel level : kKernelLevels) {
      SCOPED_TRACE(static_cast<int>(level));
      const Maps other = run(enhanceKernels(level));
      EXPECT_EQ(other.orientation, plain.orientation);
      EXPECT_EQ(other.direction, plain.direction);
      EXPECT_EQ(other.strength, plain.strength);
    }
  }
}

// The gradient cells of every level against the gradient rasters: the same cells as the plain
// form, and the same orientation, direction and strength maps as the estimators that read the
// rasters (margin edges cleared), on random images of awkward sizes and on the shared prints as
// the pipeline smooths them.
TEST(GradientCells, EveryLevelEqualsTheGradientRasters) {
  std::vector<std::pair<std::string, Bytes>> images;
  std::vector<std::pair<int, int>> sizes;
  std::uint32_t state = 11;
  // The first sizes have no whole block, so the maps are empty while the cell functions still have
  // to accept the image.
  for (auto [w, h] : {std::pair{1, 1}, {2, 5}, {3, 3}, {17, 13}, {40, 40}, {61, 43}, {120, 97},
                      {203, 166}}) {
    Bytes img(static_cast<std::size_t>(w * h));
    for (auto& v : img) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<std::uint8_t>(state >> 24);
    }
    images.emplace_back(std::to_string(w) + "x" + std::to_string(h), std::move(img));
    sizes.emplace_back(w, h);
  }
  for (const char* print : {"fvc2002-db1b/pgm/101_1.pgm", "fvc2004-db1b/pgm/102_1.pgm"}) {
    const auto pgm = testing::readPgm(std::string(TAVRO_DATA_DIR) + "/" + print);
    if (!pgm) {
      // A missing print fails the test but the loop goes on, so the other images are still
      // compared.
      ADD_FAILURE() << tavro::testdata::missing(std::string(TAVRO_DATA_DIR) + "/" + print);
      continue;
    }
    const ExtractionSizes s = extractionSizes(pgm->width, pgm->height);
    Bytes scaled(static_cast<std::size_t>(s.scaledWidth * s.scaledHeight));
    Bytes padded(static_cast<std::size_t>(s.paddedWidth * s.paddedHeight));
    // The same order as in the pipeline: scale, place on the white canvas, stretch the greys, then
    // smooth with radius 1. Every step reads the result of the one before.
    ASSERT_EQ(resampleBicubic({pgm->pixels.data(), pgm->width, pgm->height},
                              view(scaled, s.scaledWidth, s.scaledHeight)),
              Status::ok);
    centreOnCanvas(view(scaled, s.scaledWidth, s.scaledHeight), view(padded, s.paddedWidth, s.paddedHeight));
    normaliseGrey(view(padded, s.paddedWidth, s.paddedHeight), 0.1, 150);
    ASSERT_EQ(boxMean(view(padded, s.paddedWidth, s.paddedHeight), 1), Status::ok);
    images.emplace_back(print, std::move(padded));
    sizes.emplace_back(s.paddedWidth, s.paddedHeight);
  }
  // Bit for bit, empty arrays included.
  auto sameBits = [](const auto& a, const auto& b) {
    // memcmp also tells 0.0 from -0.0, which == would not. The check for empty keeps null pointers
    // from empty vectors out of memcmp.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), sizeof(a[0]) * a.size()) == 0);
  };
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto [w, h] = sizes[i];
    SCOPED_TRACE(images[i].first);
    const ImageView<const std::uint8_t> img(images[i].second.data(), w, h);
    const int nbx = w / 8, nby = h / 8;
    const auto nb = static_cast<std::size_t>(nbx * nby);
    struct Maps {
      Bytes orientation, direction, reliability;
      std::vector<float> strength;
    };
    const Bytes singular(nb, 255);  // every interior block refined
    auto fresh = [&] { return Maps{Bytes(nb, 255), Bytes(nb, 0), Bytes(nb, 0), std::vector<float>(nb, 0.0f)}; };
    // The oracle: the rasters, cleared along the margin, read by the plain estimators.
    std::vector<std::int32_t> gx(static_cast<std::size_t>(w * h)), gy(gx.size());
    sobelGradients(img, {gx.data(), w, h}, {gy.data(), w, h});
    // Runs after the gradients are computed and before they are read, so the cells under test have
    // to leave out the same margin edges on their own.
    clearMarginEdges({gx.data(), w, h}, {gy.data(), w, h});
    Maps planes = fresh(), refinedPlanes;
    enhanceKernels(KernelLevel::plain).estimateBlockOrientation(
        {gx.data(), w, h}, {gy.data(), w, h}, {planes.strength.data(), nbx, nby},
        view(planes.direction, nbx, nby), view(planes.orientation, nbx, nby));
    // A copy, because the refinement changes orientation and strength in place and the unrefined
    // maps are still needed for the first comparison.
    refinedPlanes = planes;
    refineOrientation({gx.data(), w, h}, {gy.data(), w, h}, view(refinedPlanes.orientation, nbx, nby),
                      {refinedPlanes.strength.data(), nbx, nby}, view(refinedPlanes.reliability, nbx, nby),
                      {singular.data(), nbx, nby});

    const GradientCellGrid grid = GradientCellGrid::of(w, h);
    const auto cellCount = static_cast<std::size_t>(grid.columns * grid.rows);
    std::vector<double> plainX(cellCount), plainY(cellCount);
    for (KernelLevel level : kKernelLevels) {
      SCOPED_TRACE(static_cast<int>(level));
      // Filled with -1 so that a cell one level leaves unwritten stands out against the value of
      // the plain form.
      std::vector<double> cx(cellCount, -1.0), cy(cellCount, -1.0);
      const GradientCells cells{{cx.data(), grid.columns, grid.rows}, {cy.data(), grid.columns, grid.rows}};
      ASSERT_EQ(enhanceKernels(level).sobelGradientCells(img, cells), Status::ok);
      // Plain has to come first in kKernelLevels: a level before it would be compared with the
      // initial zeros.
      if (level == KernelLevel::plain) {
        plainX = cx;
        plainY = cy;
      }
      EXPECT_TRUE(sameBits(cx, plainX));
      EXPECT_TRUE(sameBits(cy, plainY));
      // Fresh maps for each level, since both estimators write into them and the refinement
      // continues from the estimate.
      Maps m = fresh();
      estimateBlockOrientation(cells, {m.strength.data(), nbx, nby}, view(m.direction, nbx, nby),
                               view(m.orientation, nbx, nby));
      EXPECT_EQ(m.orientation, planes.orientation);
      EXPECT_EQ(m.direction, planes.direction);
      EXPECT_TRUE(sameBits(m.strength, planes.strength));
      refineOrientation(cells, view(m.orientation, nbx, nby), {m.strength.data(), nbx, nby},
                        view(m.reliability, nbx, nby), {singular.data(), nbx, nby});
      EXPECT_EQ(m.orientation, refinedPlanes.orientation);
      EXPECT_EQ(m.reliability, refinedPlanes.reliability);
      EXPECT_TRUE(sameBits(m.strength, refinedPlanes.strength));
    }
  }
}

TEST(RefineOrientation, OnlySingularBlocksAndTheReliabilityScale) {
  Gradients g(40, 40);
  std::fill(g.gx.begin(), g.gx.end(), 50);
  // Code 3 does not match the vertical ridges, so a block that was refined by mistake would change
  // visibly.
  Bytes orientation(25, 3), reliability(25, 0), singular(25, 0);
  singular[12] = 255;
  std::vector<float> strength(25, 0.0f);
  strength[6] = 0.5f;
  refineOrientation(g.x(), g.y(), view(orientation, 5, 5), {strength.data(), 5, 5},
                    view(reliability, 5, 5), ImageView<const std::uint8_t>(singular.data(), 5, 5));
  EXPECT_EQ(orientation[12], 16);
  EXPECT_EQ(orientation[13], 3);
  // 16 * 0.0625 is 1, so the expected strength is 40000 / 40001, about 0.999975.
  EXPECT_NEAR(strength[12], 16 * (40000.0 / 40001) * 0.0625, 1e-6);
  // This block has the largest strength and sets the scale of 255 / strength. Multiplying back may
  // land just under 255, and truncation then gives 254.
  EXPECT_TRUE(reliability[12] == 255 || reliability[12] == 254);
  EXPECT_EQ(reliability[0], 0);
  // The scale applies to blocks that were not refined too: 0.5 * 255 / 0.999975 is about 127.5,
  // which truncates to 127.
  EXPECT_EQ(reliability[6], static_cast<std::uint8_t>(static_cast<int>(0.5 * (255.0 / strength[12]))));
}

}  // namespace
}  // namespace tavro::enhance

#if TAVRO_FAULT_INJECTION
namespace tavro::enhance {
namespace {

// Stages with scratch memory of their own report its absence and leave their raster as it was.
TEST(ScratchMemory, FailuresLeaveRastersUnchanged) {
  Bytes raster(24 * 12, 30);
  // One odd pixel makes the raster uneven, so a box mean that went ahead would alter it and the
  // comparison would notice.
  raster[30] = 200;
  for (KernelLevel level : kKernelLevels)
    for (std::size_t n = 1; n <= 2; ++n) {
      memory::testing::armAllocationFailure(n);
      // Made while the failure is armed. The vector must not draw on the counted allocations, or n
      // = 1 would be spent here.
      Bytes copy = raster;
      EXPECT_EQ(enhanceKernels(level).boxMean(view(copy, 24, 12), 2), Status::outOfMemory);
      // Disarmed before the comparison so that the failure cannot reach a later step.
      memory::testing::armAllocationFailure(0);
      EXPECT_EQ(copy, raster);
    }
  Bytes mask(24 * 12, 255);
  mask[30] = 30;
  memory::testing::armAllocationFailure(1);
  Bytes copy = mask;
  EXPECT_EQ(keepLargestRegion(view(copy, 24, 12)), Status::outOfMemory);
  memory::testing::armAllocationFailure(0);
  EXPECT_EQ(copy, mask);
  Bytes dst(10 * 10, 3);
  memory::testing::armAllocationFailure(1);
  // For the resampler the status alone is checked, not the content of the destination.
  EXPECT_EQ(resampleBicubic(ImageView<const std::uint8_t>(raster.data(), 24, 12), view(dst, 10, 10)),
            Status::outOfMemory);
  memory::testing::armAllocationFailure(0);
}

}  // namespace
}  // namespace tavro::enhance
#endif
