// The enhancement pipeline end to end: every stage dump of the shared prints against the
// cross-check dumps, small and uniform images, and every working buffer failing in turn.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "enhance/constants.h"
#include "enhance/enhance.h"
#include "ridges/ridges.h"
#include "support/data.h"
#include "support/pgm.h"

namespace tavro::enhance {
namespace {

namespace fs = std::filesystem;
// Runs the enhancement pipeline on two shared prints, on small or uniform images and on a
// synthetic ridge pattern. In the first test a print is scaled, centred on the canvas and
// enhanced; the detection then works on the buffers that enhancement filled, so the order of the
// two calls matters. One observer serves both calls and gathers the reported stage names and the
// mismatches, which the test reads afterwards. The last test repeats one enhancement with a later
// allocation failing on each pass and compares successful runs with a baseline.
const fs::path kData = TAVRO_DATA_DIR;
const fs::path kGolden = TAVRO_GOLDEN_DIR;

// The caller's side of one enhancement: the padded image and the zero-filled hand-over buffers.
struct Enhancement {
  Enhancement(int w, int h) : grid(BlockGrid::of(w, h)) {
    output = Image<std::uint8_t>::allocate(w, h);
    work = Image<std::uint8_t>::allocate(w, h);
    // Holds twice the rows of the grid, while buffers() hands over a view of the first nby rows.
    orientation = Image<std::uint8_t>::allocate(grid.nbx, 2 * grid.nby);
    blockMap = Image<std::uint8_t>::allocate(grid.nbx, grid.nby);
    strength = Image<float>::allocate(grid.nbx, grid.nby);
    singular = Image<std::uint8_t>::allocate(grid.nbx, grid.nby);
    reliability = Image<std::uint8_t>::allocate(grid.nbx, grid.nby);
  }
  // The braces fill EnhanceBuffers by position. Several members are byte views of the same type,
  // so two of them swapped would still compile. The views point into this object, which has to
  // outlive their use.
  EnhanceBuffers buffers() {
    return {output.view(),
            work.view(),
            {orientation.data(), grid.nbx, grid.nby},
            blockMap.view(),
            strength.view(),
            singular.view(),
            reliability.view()};
  }
  BlockGrid grid;
  Image<std::uint8_t> output, work, orientation, blockMap, singular, reliability;
  Image<float> strength;
};

// Compares each reported stage with the dump of the same name.
class GoldenComparer final : public StageObserver {
 public:
  explicit GoldenComparer(fs::path dir) : dir_(std::move(dir)) {}
  void onStage(StageId id, const StageData& data) override {
    const std::string name = stageFileName(id);
    // A set, so a stage reported twice counts once when the tests compare the size.
    seen.insert(name);
    const fs::path path = dir_ / name;
    if (data.bytes.data != nullptr) {
      const auto other = testing::readPgm(path.string());
      if (!other || other->width != data.bytes.width || other->height != data.bytes.height) {
        differing.push_back(name + " (missing or size)");
        return;
      }
      // Rows are fetched through row(y), so the reported raster need not be contiguous, while the
      // dump is indexed as one packed block. The first differing row records the name and ends the
      // comparison.
      for (int y = 0; y < data.bytes.height; ++y)
        if (std::memcmp(data.bytes.row(y), &other->pixels[static_cast<std::size_t>(y * other->width)],
                        static_cast<std::size_t>(other->width)) != 0) {
          differing.push_back(name);
          return;
        }
      return;
    }
    // Stages without a byte raster are compared as text: their own lines first, then the floats
    // row by row, one number to a line.
    std::vector<std::string> mine = data.lines;
    if (data.floats.data != nullptr)
      for (int y = 0; y < data.floats.height; ++y)
        for (int x = 0; x < data.floats.width; ++x) {
          char text[32];
          // Nine significant digits tell any two different finite floats apart, so equal text
          // means equal values.
          std::snprintf(text, sizeof text, "%.9g", static_cast<double>(data.floats.at(x, y)));
          mine.push_back(text);
        }
    if (mine != testing::readLines(path.string())) differing.push_back(name);
  }
  std::set<std::string> seen;
  std::vector<std::string> differing;

 private:
  fs::path dir_;
};

class EnhancePipeline : public ::testing::TestWithParam<const char*> {};

TEST_P(EnhancePipeline, EveryDumpEqualsTheCrossCheck) {
  const std::string id = GetParam();
  // The last hyphen splits the id: "fvc2002-db1b-101_1" gives the set "fvc2002-db1b" and the image
  // "101_1".
  const std::string set = id.substr(0, id.rfind('-')), image = id.substr(id.rfind('-') + 1);
  const fs::path dumps = kGolden / "stages" / id;
  const auto source = testing::readPgm((kData / set / "pgm" / (image + ".pgm")).string());
  // FAIL returns from the test body, so the empty source of an unreadable image is not
  // dereferenced further down.
  if (!fs::is_directory(dumps)) FAIL() << tavro::testdata::missing(dumps);
  if (!source) FAIL() << tavro::testdata::missing(kData / set / "pgm" / (image + ".pgm"));
  const ExtractionSizes s = extractionSizes(source->width, source->height);
  auto scaled = Image<std::uint8_t>::allocate(s.scaledWidth, s.scaledHeight);
  auto padded = Image<std::uint8_t>::allocate(s.paddedWidth, s.paddedHeight);
  ASSERT_EQ(resampleBicubic(ImageView<const std::uint8_t>(source->pixels.data(), source->width,
                                                          source->height),
                            scaled.view()),
            Status::ok);
  centreOnCanvas(scaled.view(), padded.view());
  Enhancement run(s.paddedWidth, s.paddedHeight);
  GoldenComparer comparer(dumps);
  ASSERT_EQ(enhanceImage(padded.view(), run.buffers(), &comparer), Status::ok);
  // With stage ids counted from 0, having seen every stage up to blockMap means blockMap + 1
  // distinct names.
  EXPECT_EQ(comparer.seen.size(), static_cast<std::size_t>(StageId::blockMap) + 1);
  // Then the detection on the hand-over buffers, dumps 14 to 24.
  std::vector<std::int16_t> xs(1000), ys(1000);
  std::vector<std::uint8_t> codes(1000);
  std::int16_t count = 0;
  ASSERT_EQ(ridges::minutiaeDetection(run.work.view(), run.output.view(), run.blockMap.view(), count,
                                      xs.data(), ys.data(), codes.data(), run.strength.view(),
                                      run.singular.view(), &comparer),
            Status::ok);
  // The comparer still holds the names from the enhancement, so this size covers both calls.
  EXPECT_EQ(comparer.seen.size(), static_cast<std::size_t>(StageId::limited) + 1);
  EXPECT_TRUE(comparer.differing.empty()) << ::testing::PrintToString(comparer.differing);
  EXPECT_GE(count, 4);
  EXPECT_LE(count, 80);
}

INSTANTIATE_TEST_SUITE_P(SharedPrints, EnhancePipeline,
                         ::testing::Values("fvc2002-db1b-101_1", "fvc2004-db1b-102_1"));

// 40 x 16 pixels make 5 x 2 blocks and 16 x 40 make 2 x 5, so neither grid has a block inside its
// frame. The 12 x 10 grid of the grey image has inner blocks but no contrast. The expected outcome
// is the same: background maps, zero strengths and an empty work image.
TEST(EnhanceImage, SmallAndUniformImages) {
  struct Case {
    const char* name;
    int w, h;
    std::uint8_t grey;
  };
  for (const Case& c : {Case{"two block rows", 40, 16, 90}, Case{"two block columns", 16, 40, 90},
                        Case{"uniform grey", 96, 80, 128}}) {
    SCOPED_TRACE(c.name);
    Image<std::uint8_t> img = Image<std::uint8_t>::allocate(c.w, c.h);
    std::memset(img.data(), c.grey, static_cast<std::size_t>(c.w) * c.h);
    Enhancement run(c.w, c.h);
    ASSERT_EQ(enhanceImage(img.view(), run.buffers()), Status::ok);
    const int nb = run.grid.count();
    for (int k = 0; k < nb; ++k) {
      EXPECT_EQ(run.orientation.data()[k], kBackground) << k;
      EXPECT_EQ(run.blockMap.data()[k], kBackground) << k;
      EXPECT_EQ(run.singular.data()[k], 0) << k;
      EXPECT_EQ(run.reliability.data()[k], 0) << k;
      EXPECT_EQ(run.strength.data()[k], 0.0f) << k;
    }
    // ASSERT stops at the first wrong pixel instead of printing thousands of failures.
    for (int k = 0; k < c.w * c.h; ++k) ASSERT_EQ(run.work.data()[k], 0) << k;
  }
}

#if TAVRO_FAULT_INJECTION
TEST(EnhanceImage, EveryBufferFailingInTurn) {
  // A ridge pattern big enough for every stage to run.
  const int w = 160, h = 160;
  Image<std::uint8_t> img = Image<std::uint8_t>::allocate(w, h);
  // A white margin of 8 pixels surrounds stripes 4 pixels wide that shift by one pixel every three
  // rows. At (12, 8), (12 + 2) / 4 = 3 is odd and gives 40; at (8, 9), (8 + 3) / 4 = 2 is even and
  // gives 210.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.view().at(x, y) = x < 8 || y < 8 || x >= w - 8 || y >= h - 8
                                ? 255
                                : static_cast<std::uint8_t>(((x + y / 3) / 4) % 2 ? 40 : 210);
  Enhancement baseline(w, h);
  ASSERT_EQ(enhanceImage(img.view(), baseline.buffers()), Status::ok);
  // Taken while img and baseline are alive. Each run frees its buffers at the end of its pass, so
  // an unchanged count after the loop means no failure path kept a block.
  const std::size_t live = memory::testing::liveBlockCount();
  bool reachedEnd = false;
  for (std::size_t n = 1; n < 200 && !reachedEnd; ++n) {
    // Built before the failure is armed, so the nth allocation falls inside enhanceImage and not
    // in these buffers.
    Enhancement run(w, h);
    memory::testing::armAllocationFailure(n);
    const Status code = enhanceImage(img.view(), run.buffers());
    // Fewer than n allocations mean the armed one was not reached: every earlier one has had its
    // turn and the loop can end.
    reachedEnd = memory::testing::allocationCount() < n;
    memory::testing::armAllocationFailure(0);
    if (code == Status::ok) {
      // Either nothing failed, or a fast path whose scratch was missing took the plain loops.
      EXPECT_EQ(std::memcmp(run.work.data(), baseline.work.data(), static_cast<std::size_t>(w) * h), 0) << n;
      EXPECT_EQ(std::memcmp(run.blockMap.data(), baseline.blockMap.data(),
                            static_cast<std::size_t>(run.grid.count())), 0) << n;
    } else {
      EXPECT_TRUE(code == Status::outOfMemory || code == Status::gradientsUnavailable) << n << ": " << toCode(code);
    }
  }
  // Without this check, a pipeline needing more allocations than the loop's limit of 199 would
  // pass only partly tested.
  EXPECT_TRUE(reachedEnd) << memory::testing::allocationCount();
  EXPECT_EQ(memory::testing::liveBlockCount(), live);
}
#endif

}  // namespace
}  // namespace tavro::enhance
