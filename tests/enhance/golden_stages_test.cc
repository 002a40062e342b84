// The first enhancement stages on the shared prints, dump by dump against the cross-check
// implementation's stage dumps: padded image, normalisation, segments, box mean, block
// orientation (codes, directions, strengths) and the refined mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
using testing::Pgm;

const fs::path kData = TAVRO_DATA_DIR;
const fs::path kGolden = TAVRO_GOLDEN_DIR;

// Positions where two rasters differ, for a readable failure.
int differences(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // A size mismatch gives -1, which can never pass for the 0 that callers expect.
  if (a.size() != b.size()) return -1;
  int n = 0;
  for (std::size_t k = 0; k < a.size(); ++k) n += a[k] != b[k] ? 1 : 0;
  return n;
}

// Flattens a view row by row into width * height bytes, the order in which the dumps' pixels are
// compared. Each value is narrowed to a byte.
template <class T>
std::vector<std::uint8_t> bytes(ImageView<T> v) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < v.height; ++y)
    for (int x = 0; x < v.width; ++x) out.push_back(static_cast<std::uint8_t>(v.at(x, y)));
  return out;
}

// A missing dump ends only this helper, because ASSERT returns from the function it is in. The
// test carries on and still compares the later stages.
void expectDump(const fs::path& dir, const char* name, const std::vector<std::uint8_t>& mine) {
  const auto other = testing::readPgm((dir / name).string());
  ASSERT_TRUE(other) << name;
  EXPECT_EQ(differences(mine, other->pixels), 0) << name;
}

class GoldenStages : public ::testing::TestWithParam<const char*> {};

TEST_P(GoldenStages, FirstStagesMatchTheDumps) {
  const std::string id = GetParam();  // SET-IMAGE
  // The split is at the last hyphen because set names contain one themselves: "fvc2002-db1b-101_1"
  // gives set "fvc2002-db1b" and image "101_1".
  const std::string set = id.substr(0, id.rfind('-')), image = id.substr(id.rfind('-') + 1);
  const fs::path dumps = kGolden / "stages" / id;
  const auto source = testing::readPgm((kData / set / "pgm" / (image + ".pgm")).string());
  if (!fs::is_directory(dumps)) FAIL() << tavro::testdata::missing(dumps);
  if (!source) FAIL() << tavro::testdata::missing(kData / set / "pgm" / (image + ".pgm"));

  const ExtractionSizes s = extractionSizes(source->width, source->height);
  const int W = s.paddedWidth, H = s.paddedHeight, nbx = s.grid.nbx, nby = s.grid.nby;
  auto padded = Image<std::uint8_t>::allocate(W, H);
  auto output = Image<std::uint8_t>::allocate(W, H);
  auto work = Image<std::uint8_t>::allocate(W, H);
  ImageView<const std::uint8_t> in(source->pixels.data(), source->width, source->height);
  // The output raster is allocated at the padded size but used here as a packed scaledWidth by
  // scaledHeight image. The comparison and centreOnCanvas below must read it with those same
  // dimensions, or the rows would shear.
  ASSERT_EQ(resampleBicubic(in, {output.data(), s.scaledWidth, s.scaledHeight}), Status::ok);
  for (KernelLevel level : kKernelLevels) {  // every form gives the bytes checked below
    std::vector<std::uint8_t> other(static_cast<std::size_t>(s.scaledWidth) * s.scaledHeight);
    ASSERT_EQ(enhanceKernels(level).resampleBicubic(in, {other.data(), s.scaledWidth, s.scaledHeight}),
              Status::ok);
    EXPECT_TRUE(std::equal(other.begin(), other.end(), output.data()))
        << "level " << static_cast<int>(level);
  }
  centreOnCanvas(ImageView<const std::uint8_t>(output.data(), s.scaledWidth, s.scaledHeight),
                 padded.view());
  expectDump(dumps, "00-padded.pgm", bytes(padded.view()));

  std::memcpy(work.data(), padded.data(), static_cast<std::size_t>(W) * H);
  normaliseGrey(work.view(), 0.1, 150);
  expectDump(dumps, "01-normalised.pgm", bytes(work.view()));

  // Segmentation gets its own copy of the normalised image, since work goes on to be smoothed in
  // place.
  std::memcpy(output.data(), work.data(), static_cast<std::size_t>(W) * H);
  auto orientation = Image<std::uint8_t>::allocate(nbx, nby);
  // Every block starts as foreground before segmentation runs. The same raster then carries the
  // segment codes into the orientation estimate, which turns them into orientation codes.
  std::memset(orientation.data(), kForeground, static_cast<std::size_t>(nbx) * nby);
  segmentBlocks(output.view(), orientation.view(), 12);
  expectDump(dumps, "02-segments.pgm", bytes(orientation.view()));
  // Keeps the segment codes, because the mask step further down needs them after the orientation
  // raster has been rewritten.
  auto segments = Image<std::uint8_t>::allocate(nbx, nby);
  std::memcpy(segments.data(), orientation.data(), static_cast<std::size_t>(nbx) * nby);

  ASSERT_EQ(boxMean(work.view(), 1), Status::ok);
  expectDump(dumps, "03-smoothed.pgm", bytes(work.view()));

  auto gx = Image<std::int32_t>::allocate(W, H), gy = Image<std::int32_t>::allocate(W, H);
  sobelGradients(work.view(), gx.view(), gy.view());
  // The cleared lines mirror each other: with H = 100 they are rows 6 to 9 and 90 to 93. Rows are
  // cleared in gy only and columns in gx only, and this must precede the orientation estimate,
  // which reads both.
  for (int row : {6, 7, 8, 9, H - 10, H - 9, H - 8, H - 7})
    std::memset(gy.view().row(row), 0, sizeof(std::int32_t) * static_cast<std::size_t>(W));
  for (int y = 0; y < H; ++y)
    for (int col : {6, 7, 8, 9, W - 10, W - 9, W - 8, W - 7}) gx.view().at(col, y) = 0;
  auto direction = Image<std::uint8_t>::allocate(nbx, nby);
  auto strength = Image<float>::allocate(nbx, nby);
  // The estimate works on these maps in place, so their contents are saved first. Each kernel
  // level then starts from identical input, and blocks a kernel leaves untouched compare equal
  // too.
  const auto codesBefore = bytes(orientation.view()), directionBefore = bytes(direction.view());
  const std::vector<float> strengthBefore(strength.data(), strength.data() + nbx * nby);
  estimateBlockOrientation(gx.view(), gy.view(), strength.view(), direction.view(),
                           orientation.view());
  for (KernelLevel level : kKernelLevels) {  // every form gives the maps checked below
    auto otherOrientation = Image<std::uint8_t>::allocate(nbx, nby);
    std::memcpy(otherOrientation.data(), codesBefore.data(), codesBefore.size());
    auto otherDirection = Image<std::uint8_t>::allocate(nbx, nby);
    auto otherStrength = Image<float>::allocate(nbx, nby);
    std::memcpy(otherDirection.data(), directionBefore.data(), directionBefore.size());
    std::memcpy(otherStrength.data(), strengthBefore.data(), sizeof(float) * strengthBefore.size());
    enhanceKernels(level).estimateBlockOrientation(gx.view(), gy.view(), otherStrength.view(),
                                                   otherDirection.view(), otherOrientation.view());
    SCOPED_TRACE(static_cast<int>(level));
    EXPECT_EQ(bytes(otherOrientation.view()), bytes(orientation.view()));
    EXPECT_EQ(bytes(otherDirection.view()), bytes(direction.view()));
    // Comparing raw bytes is stricter than comparing floats: 0.0 and -0.0 would count as
    // different.
    EXPECT_EQ(0, std::memcmp(otherStrength.data(), strength.data(), sizeof(float) * nbx * nby));
  }
  expectDump(dumps, "04-orientation.pgm", bytes(orientation.view()));
  expectDump(dumps, "04-direction8.pgm", bytes(direction.view()));
  const auto lines = testing::readLines((dumps / "04-strength.txt").string());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(nbx) * nby);
  int strengthDifferences = 0;
  for (int k = 0; k < nbx * nby; ++k) {
    char text[32];
    // Nine significant digits are enough to tell any two floats apart, so equal text means an
    // equal value, provided the dump was written in the same format.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(strength.data()[k]));
    strengthDifferences += lines[static_cast<std::size_t>(k)] != text ? 1 : 0;
  }
  EXPECT_EQ(strengthDifferences, 0);

  auto refined = Image<std::uint8_t>::allocate(nbx, nby);
  // Built from the saved segments and the strengths as first estimated; refinement changes the
  // strengths later. The next two calls edit the mask in place, and only the final result is
  // compared.
  maskByStrength(segments.view(), strength.view(), refined.view());
  ASSERT_EQ(keepLargestRegion(refined.view()), Status::ok);
  cleanMask(refined.view());
  expectDump(dumps, "05-mask.pgm", bytes(refined.view()));

  // Steps 13 to 21 of the pipeline: the foreground restriction, singular points and regions,
  // refinement, smoothing and the ridge periods.
  auto blockMap = Image<std::uint8_t>::allocate(nbx, nby);
  // The block map starts as a copy of the mask and is rewritten by the smoothing step below.
  std::memcpy(blockMap.data(), refined.data(), static_cast<std::size_t>(nbx) * nby);
  // Blocks outside the mask are cleared in both maps before singular points are sought in the
  // direction map. The strengths keep their values there.
  for (int k = 0; k < nbx * nby; ++k)
    if (refined.data()[k] == kBackground) orientation.data()[k] = direction.data()[k] = kBackground;
  SingularPoints points;
  EXPECT_EQ(detectSingularPoints(direction.view(), points), Status::ok);
  // Cores are listed before deltas, each in the order found. Comparing whole vectors therefore
  // checks the number, order and position of the points together.
  std::vector<std::string> found;
  for (int i = 0; i < points.coreCount; ++i)
    found.push_back("core " + std::to_string(points.coreX[i]) + " " + std::to_string(points.coreY[i]));
  for (int i = 0; i < points.deltaCount; ++i)
    found.push_back("delta " + std::to_string(points.deltaX[i]) + " " + std::to_string(points.deltaY[i]));
  EXPECT_EQ(found, testing::readLines((dumps / "06-singular-points.txt").string()));

  auto singular = Image<std::uint8_t>::allocate(nbx, nby);
  // The flags and the regions around singular points build up in one raster, so the first dump
  // must be compared before the regions are added. Refinement and smoothing both read the combined
  // result.
  flagDiscontinuities(singular.view(), orientation.view());
  expectDump(dumps, "07-discontinuities.pgm", bytes(singular.view()));
  ASSERT_EQ(markSingularRegions(singular.view(), points), Status::ok);
  expectDump(dumps, "08-singular-regions.pgm", bytes(singular.view()));

  auto reliability = Image<std::uint8_t>::allocate(nbx, nby);
  // Orientation and strength are updated in place, which is why their earlier dumps are compared
  // before this call. The gradients are still the ones with cleared border lines.
  refineOrientation(gx.view(), gy.view(), orientation.view(), strength.view(),
                    reliability.view(), singular.view());
  expectDump(dumps, "09-orientation-refined.pgm", bytes(orientation.view()));
  expectDump(dumps, "09-reliability.pgm", bytes(reliability.view()));
  const auto refinedLines = testing::readLines((dumps / "09-strength-refined.txt").string());
  ASSERT_EQ(refinedLines.size(), static_cast<std::size_t>(nbx) * nby);
  int refinedDifferences = 0;
  for (int k = 0; k < nbx * nby; ++k) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(strength.data()[k]));
    refinedDifferences += refinedLines[static_cast<std::size_t>(k)] != text ? 1 : 0;
  }
  EXPECT_EQ(refinedDifferences, 0);

  ASSERT_EQ(smoothOrientation(orientation.view(), blockMap.view(), singular.view()), Status::ok);
  expectDump(dumps, "10-orientation-smoothed.pgm", bytes(orientation.view()));
  // Smoothing must leave the block map, which went in as the mask, equal to the smoothed
  // orientation. The period estimate then reads it in that form.
  EXPECT_EQ(bytes(blockMap.view()), bytes(orientation.view()));

  auto periods = Image<std::uint8_t>::allocate(nbx, nby);
  // The image read here is the normalised one after its box mean; nothing has written to it since.
  ridges::estimateRidgePeriod(work.view(), blockMap.view(), periods.view());
  expectDump(dumps, "11-ridge-period.pgm", bytes(periods.view()));
  // The mean is applied twice in place, and the dump holds the result of the second pass.
  ASSERT_EQ(boxMean(periods.view(), 2), Status::ok);
  ASSERT_EQ(boxMean(periods.view(), 2), Status::ok);
  expectDump(dumps, "11-ridge-period-smoothed.pgm", bytes(periods.view()));
}

// Each id runs as a test of its own and needs both a source print and a stage dump directory of
// that name.
INSTANTIATE_TEST_SUITE_P(SharedPrints, GoldenStages,
                         ::testing::Values("fvc2002-db1b-101_1", "fvc2004-db1b-102_1"));

}  // namespace
}  // namespace tavro::enhance
