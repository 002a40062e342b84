// Extraction end to end through FP_GetISOminutiaEx, and the record builder's rules.
#include "tavroapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "enhance/enhance.h"
#include "extract/extract.h"
#include "match/match.h"
#include "ridges/ridges.h"
#include "support/data.h"
#include "support/grey_maps.h"
#include "support/pgm.h"
#include "templates/templates.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
const fs::path kData = TAVRO_DATA_DIR;
const fs::path kGolden = TAVRO_GOLDEN_DIR;

TEST(IsoAngleByte, Truncation) {
  EXPECT_EQ(templates::isoAngleByte(90.0), 64);
  EXPECT_EQ(templates::isoAngleByte(-90.0), 192);
  EXPECT_EQ(templates::isoAngleByte(1.40625), 1);
  EXPECT_EQ(templates::isoAngleByte(1.40624), 0);
  EXPECT_EQ(templates::isoAngleByte(0.0), 0);
  EXPECT_EQ(templates::isoAngleByte(359.99), 255);
  EXPECT_EQ(templates::isoAngleByte(-180.0), 128);
  // A direction a hair below 0 becomes 360 in the correction, 256 units: the byte of a full turn.
  EXPECT_EQ(templates::isoAngleByte(-2.8e-14), 0);
  EXPECT_EQ(templates::isoAngleByte(-1e-13), 255);
  EXPECT_EQ(templates::isoAngleByte(360.0), 0);
}

TEST(BuildIsoRecord, KindsAnglesAndLength) {
  // A 40 x 40 skeleton: a line end at (20, 30) whose line runs straight up; a pixel with two
  // neighbours (20, 10) and one with four (10, 20).
  const int w = 40, h = 40;
  Bytes s(w * h, 0);
  auto set = [&](int x, int y) { s[static_cast<std::size_t>(y * w + x)] = 1; };
  for (int y = 14; y <= 30; ++y) set(20, y);
  set(19, 10);
  set(21, 10);
  set(20, 10);
  set(9, 20);
  set(11, 20);
  set(10, 19);
  set(10, 21);
  set(10, 20);
  const std::int16_t xs[] = {20, 20, 10};
  const std::int16_t ys[] = {30, 10, 20};
  std::uint8_t codes[3] = {};
  Bytes record(templates::isoRecordBytes(3), 0xEE);
  ASSERT_EQ(extract::buildIsoRecord(record, w, h, s.data(), 3, xs, ys, codes), 48u);
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 8), (Bytes{'F', 'M', 'R', 0, ' ', '2', '0', 0}));
  EXPECT_EQ(record[11], 48);
  EXPECT_EQ(record[27], 3);
  EXPECT_EQ(record[28] >> 6, 1);   // ending
  EXPECT_EQ(record[28 + 4], 64);   // straight up: 90 degrees
  EXPECT_EQ(codes[0], 64);
  EXPECT_EQ(record[34] >> 6, 0);   // two neighbours: other, angle 0
  EXPECT_EQ(record[34 + 4], 0);
  EXPECT_EQ(record[40] >> 6, 0);   // four neighbours
  EXPECT_EQ(record[40 + 4], 0);
  EXPECT_EQ(record[33], 100);
  // A second build in a row decides every kind afresh.
  std::uint8_t again[3] = {};
  Bytes second(record.size());
  ASSERT_EQ(extract::buildIsoRecord(second, w, h, s.data(), 3, xs, ys, again), 48u);
  EXPECT_EQ(second, record);

  std::vector<std::int16_t> many(80, 20);
  std::vector<std::uint8_t> manyCodes(80);
  Bytes full(510);
  EXPECT_EQ(extract::buildIsoRecord(full, w, h, s.data(), 80, many.data(), many.data(), manyCodes.data()), 510u);
}

TEST(RescaleIsoRecord, DeclaredSizeAndCoordinates) {
  // w = 260, h = 300: W' 312, H' 360, padded 328 x 376, declared 276 x 316; x = 8 becomes 7.
  const enhance::ExtractionSizes s = enhance::extractionSizes(260, 300);
  EXPECT_EQ(s.paddedWidth, 328);
  EXPECT_EQ(s.paddedHeight, 376);
  Bytes skel(328 * 376, 0);
  const std::int16_t xs[] = {8, 327 - 1, 100, 50};
  const std::int16_t ys[] = {8, 375 - 1, 200, 60};
  std::uint8_t codes[4];
  Bytes record(templates::isoRecordBytes(4));
  ASSERT_EQ(extract::buildIsoRecord(record, 328, 376, skel.data(), 4, xs, ys, codes), record.size());
  ASSERT_TRUE(extract::rescaleIsoRecord(record, 312, 360, 260, 300));
  EXPECT_EQ(record[14] * 256 + record[15], 276);
  EXPECT_EQ(record[16] * 256 + record[17], 316);
  EXPECT_EQ(((record[28] & 63) << 8) | record[29], 7);
  EXPECT_EQ(((record[34] & 63) << 8) | record[35], static_cast<int>(326 / 1.2 + 0.5));
}

Bytes greyImage(int w, int h) {
  Bytes img(static_cast<std::size_t>(w * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>(((x + y / 2) / 4) % 2 ? 50 : 200);
  return img;
}

TEST(GetIsoMinutiaEx, HandleAndSizes) {
  Bytes record(510, 0xEE);
  EXPECT_EQ(FP_GetISOminutiaEx(0, nullptr, 300, 300, record.data()), TAVRO_BAD_HANDLE);
  EXPECT_EQ(record, Bytes(510, 0xEE));
  const Bytes img = greyImage(64, 64);
  for (auto [w, h] : {std::pair{0, 64}, std::pair{64, 0}, std::pair{-5, 64}, std::pair{3, 64},
                      std::pair{40000, 2}, std::pair{2000, 2000}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    EXPECT_EQ(FP_GetISOminutiaEx(665, img.data(), w, h, record.data()), TAVRO_BAD_IMAGE_SIZE);
    EXPECT_EQ(record, Bytes(510, 0xEE));
  }
  // Any non-zero handle proceeds, to the same result.
  const Bytes stripes = greyImage(200, 200);
  Bytes a(510, 0xEE), b(510, 0xEE);
  const int ra = FP_GetISOminutiaEx(665, stripes.data(), 200, 200, a.data());
  const int rb = FP_GetISOminutiaEx(-7, stripes.data(), 200, 200, b.data());
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(a, b);
}

// Images no finger made, at the size limits and in between: each gives its documented code
// (docs/limits.md), writes the record only on success, and a record is one the reader takes.
TEST(GetIsoMinutiaEx, OddImagesAtAndBetweenTheLimits) {
  auto uniform = [](int w, int h, std::uint8_t v) { return Bytes(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), v); };
  auto noise = [](int w, int h) {
    std::mt19937 random(static_cast<std::uint32_t>(w * 7919 + h));
    Bytes b(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (std::uint8_t& p : b) p = static_cast<std::uint8_t>(random() & 0xFF);
    return b;
  };
  auto oneRidge = [](int w, int h) {  // a dark line 5 pixels wide across a white image
    Bytes b(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 255);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (std::abs((x - w / 2) + 0.3 * (y - h / 2)) < 3) b[static_cast<std::size_t>(y * w + x)] = 0;
    return b;
  };
  struct Case {
    const char* name;
    int width, height;
    Bytes image;
    int code;
    int minutiae;  // on success
  };
  const Case cases[] = {
      {"smallest, grey", 4, 4, uniform(4, 4, 128), TAVRO_NO_FINGER, 0},
      {"smallest, white", 4, 4, uniform(4, 4, 255), TAVRO_NO_FINGER, 0},
      {"one column too few", 3, 4, uniform(12, 1, 128), TAVRO_BAD_IMAGE_SIZE, 0},
      {"uniform grey", 300, 300, uniform(300, 300, 128), TAVRO_NO_FINGER, 0},
      {"all black", 300, 300, uniform(300, 300, 0), TAVRO_NO_FINGER, 0},
      {"all white", 300, 300, uniform(300, 300, 255), TAVRO_NO_FINGER, 0},
      {"noise", 300, 300, noise(300, 300), toCode(Status::classifyCountOnEntry), 0},
      {"one ridge", 300, 300, oneRidge(300, 300), TAVRO_NO_FINGER, 0},
      {"widest, noise", 27293, 46, noise(27293, 46), TAVRO_OK, 4},
      {"one column wider", 27294, 46, noise(27294, 1), TAVRO_BAD_IMAGE_SIZE, 0},
      {"tallest, noise", 46, 27293, noise(46, 27293), TAVRO_OK, 41},
      {"largest square, white", 1199, 1199, uniform(1199, 1199, 255), TAVRO_NO_FINGER, 0},
      {"one row more than the largest square", 1199, 1200, uniform(1199, 1, 255), TAVRO_BAD_IMAGE_SIZE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes record(510, 0xEE);
    const Bytes image = c.image;
    ASSERT_EQ(FP_GetISOminutiaEx(TAVRO_CONNECTION_HANDLE, image.data(), c.width, c.height, record.data()), c.code);
    EXPECT_EQ(image, c.image);
    if (c.code != TAVRO_OK) {
      EXPECT_EQ(record, Bytes(510, 0xEE));
      continue;
    }
    EXPECT_EQ(record[27], c.minutiae);
    templates::MinutiaSet set;
    EXPECT_EQ(templates::readTemplate(std::span(record).first(templates::isoRecordBytes(record[27])), set),
              templates::ReaderOutcome::isoPlain);
    EXPECT_EQ(set.width, c.width + 16);
    EXPECT_EQ(set.height, c.height + 16);
  }
}

// Captures without a finger: uniform greys, white with a dark blot, shallow gradients, a white
// image with a sparse patch (whose grey tails lie a few levels apart). Each of these extracted a
// record once (the stretch of the normalisation turned the one-level grid that the resampling
// leaves in white areas into full-contrast texture), and blank records matched each other.
TEST(GetIsoMinutiaEx, CapturesWithoutAFingerAreRefused) {
  constexpr int w = 300, h = 300;
  auto image = [&](auto grey) {
    Bytes b(static_cast<std::size_t>(w * h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) b[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>(grey(x, y));
    return b;
  };
  auto blot = [&](int radius) {
    return image([=](int x, int y) { return (x - 150) * (x - 150) + (y - 150) * (y - 150) <= radius * radius ? 60 : 255; });
  };
  struct Case {
    const char* name;
    Bytes pixels;
  };
  const Case cases[] = {
      {"white", image([](int, int) { return 255; })},
      {"grey 250", image([](int, int) { return 250; })},
      {"grey 230", image([](int, int) { return 230; })},
      {"blot of radius 5", blot(5)},
      {"blot of radius 20", blot(20)},
      {"gradient 250 to 255 across", image([](int x, int) { return 250 + x * 6 / w; })},
      {"gradient 250 to 255 down", image([](int, int y) { return 250 + y * 6 / h; })},
      // A patch of sparse dark dots in a corner: enough textured blocks, but grey tails so close
      // that the stretch would make texture of the white around it (a partial capture's fault).
      {"sparse patch", image([](int x, int y) { return x < 90 && y < 90 && (7 * x + 3 * y) % 10 == 0 ? 105 : 255; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes record(510, 0xEE);
    EXPECT_EQ(FP_GetISOminutiaEx(TAVRO_CONNECTION_HANDLE, c.pixels.data(), w, h, record.data()), TAVRO_NO_FINGER);
    EXPECT_EQ(record, Bytes(510, 0xEE));
    enhance::FingerPresence presence;
    ASSERT_EQ(extract::measureImageFingerPresence(c.pixels.data(), w, h, presence), Status::ok);
    EXPECT_FALSE(presence.present());
  }
}

// Every shared print passes the finger test with a margin on both measures (8 % of its blocks
// textured at the least, tails 12 greys apart at the least), so none of their records changes.
TEST(GetIsoMinutiaEx, EverySharedPrintShowsAFinger) {
  int prints = 0;
  for (const char* set : {"fvc2002-db1b", "fvc2004-db1b"}) {
    const fs::path dir = kData / set / "pgm";
    if (!fs::is_directory(dir)) {
      ADD_FAILURE() << tavro::testdata::missing(dir);
      continue;
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
      SCOPED_TRACE(entry.path().string());
      const auto pgm = testing::readPgm(entry.path().string());
      ASSERT_TRUE(pgm);
      enhance::FingerPresence presence;
      ASSERT_EQ(extract::measureImageFingerPresence(pgm->pixels.data(), pgm->width, pgm->height, presence),
                Status::ok);
      EXPECT_TRUE(presence.present());
      EXPECT_GE(presence.texturedPercent(), 8.0);
      EXPECT_GE(presence.tails.bright - presence.tails.dark, 12);
      ++prints;
    }
  }
  EXPECT_EQ(prints, 160);
}

struct SharedPrint {
  std::string name;
  testing::Pgm pgm;
};

std::vector<SharedPrint> sharedPrints() {
  std::vector<SharedPrint> prints;
  for (const char* set : {"fvc2002-db1b", "fvc2004-db1b"}) {
    const fs::path dir = kData / set / "pgm";
    if (!fs::is_directory(dir)) continue;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
      if (auto pgm = testing::readPgm(f.string())) prints.push_back({std::string(set) + "/" + f.stem().string(), std::move(*pgm)});
  }
  return prints;
}

// Faint, dark, light, gamma-bent, flattened and noisy captures of every shared print show a
// finger: the normalisation exists to stretch them. Each of the 20-level maps was refused for
// all 160 prints when texture was measured only in absolute greys.
TEST(GetIsoMinutiaEx, CapturesOfAnyContrastShowAFinger) {
  const auto prints = sharedPrints();
  if (prints.size() != 160) TAVRO_DATA_MISSING(kData / "fvc2002-db1b" / "pgm");
  for (const auto& map : testing::captureMaps()) {
    SCOPED_TRACE(map.name);
    int refused = 0;
    for (const auto& p : prints) {
      const Bytes mapped = map.apply(p.pgm.pixels, map.offset);
      enhance::FingerPresence presence;
      ASSERT_EQ(extract::measureImageFingerPresence(mapped.data(), p.pgm.width, p.pgm.height, presence), Status::ok);
      if (!presence.present()) {
        ++refused;
        ADD_FAILURE() << p.name << ": " << presence.texturedPercent() << " % textured, " << presence.faintPercent()
                      << " % faint-textured, tails " << presence.tails.dark << ".." << presence.tails.bright;
      }
    }
    EXPECT_EQ(refused, 0);
  }
}

// The extraction passes the same gate: the faintest capture of a print extracts a record that
// still matches the print's own at level 4.
TEST(GetIsoMinutiaEx, AFaintCaptureExtractsAndMatchesItsPrint) {
  const fs::path path = kData / "fvc2002-db1b" / "pgm" / "103_4.pgm";
  const auto pgm = testing::readPgm(path.string());
  if (!pgm) TAVRO_DATA_MISSING(path);
  Bytes plain(510), faint(510);
  ASSERT_EQ(FP_GetISOminutiaEx(TAVRO_CONNECTION_HANDLE, pgm->pixels.data(), pgm->width, pgm->height, plain.data()), TAVRO_OK);
  for (int offset : {0, 236}) {
    SCOPED_TRACE(offset);
    const Bytes mapped = testing::linear20(pgm->pixels, offset);
    ASSERT_EQ(FP_GetISOminutiaEx(TAVRO_CONNECTION_HANDLE, mapped.data(), pgm->width, pgm->height, faint.data()), TAVRO_OK);
    EXPECT_EQ(FP_CodeMatch(TAVRO_CONNECTION_HANDLE, plain.data(), faint.data(), 4), TAVRO_OK);
  }
}

// Every family of images without a finger stays refused by the measure and by the extraction:
// uniform greys, blots, gradients, white at every size, noise of a few grey levels, a sparse
// patch of dots.
TEST(GetIsoMinutiaEx, FingerlessFamiliesStayRefused) {
  for (const auto& image : testing::fingerlessImages()) {
    SCOPED_TRACE(image.family + ", " + image.name);
    enhance::FingerPresence presence;
    ASSERT_EQ(extract::measureImageFingerPresence(image.pixels.data(), image.width, image.height, presence), Status::ok);
    EXPECT_FALSE(presence.present());
    Bytes record(510, 0xEE);
    EXPECT_EQ(FP_GetISOminutiaEx(TAVRO_CONNECTION_HANDLE, image.pixels.data(), image.width, image.height, record.data()),
              TAVRO_NO_FINGER);
    EXPECT_EQ(record, Bytes(510, 0xEE));
  }
}

// Partial captures (each print's top-left quarter, the rest white) whose tails lie close
// stretch their blank parts into ridges, and such records matched other fingers. Those the
// extraction lets through match no other finger at level 4.
TEST(GetIsoMinutiaEx, QuarterPrintsMakeNoFalseMatches) {
  const auto prints = sharedPrints();
  if (prints.size() != 160) TAVRO_DATA_MISSING(kData / "fvc2002-db1b" / "pgm");
  std::vector<Bytes> records(prints.size());
  for (std::size_t i = 0; i < prints.size(); ++i) {
    const auto& pgm = prints[i].pgm;
    const Bytes quarter = testing::topLeftQuarter(pgm.pixels, pgm.width, pgm.height);
    Bytes record(510);
    if (FP_GetISOminutiaEx(TAVRO_CONNECTION_HANDLE, quarter.data(), pgm.width, pgm.height, record.data()) == TAVRO_OK)
      records[i] = std::move(record);
  }
  auto finger = [&](std::size_t i) { return prints[i].name.substr(0, prints[i].name.find('_')); };
  auto set = [&](std::size_t i) { return prints[i].name.substr(0, prints[i].name.find('/')); };
  int pairs = 0;
  for (std::size_t i = 0; i < prints.size(); ++i)
    for (std::size_t j = i + 1; j < prints.size(); ++j) {
      if (records[i].empty() || records[j].empty() || set(i) != set(j) || finger(i) == finger(j)) continue;
      ++pairs;
      EXPECT_NE(FP_CodeMatch(TAVRO_CONNECTION_HANDLE, records[i].data(), records[j].data(), 4), TAVRO_OK)
          << prints[i].name << " and " << prints[j].name;
    }
  EXPECT_GT(pairs, 1000);
}

// A region that overflows its labelling queue is a note for the observer: counted per
// extraction, never printed.
TEST(GetIsoMinutiaEx, QueueOverflowsGoToTheObserverNotToStandardOutput) {
  // Straight ridges over a large image: one foreground region of far more than 5000 blocks.
  constexpr int w = 700, h = 700;
  Bytes stripes(static_cast<std::size_t>(w * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      stripes[static_cast<std::size_t>(y * w + x)] =
          static_cast<std::uint8_t>(127.5 + 127.0 * std::sin(2 * M_PI * (0.8 * x + 0.6 * y) / 9));
  struct Notes final : StageObserver {
    [[nodiscard]] bool wants(StageId) const override { return false; }
    void onStage(StageId, const StageData&) override {}
    void onDiagnostic(std::string_view message) override { messages += std::string(message) + "\n"; }
    void onDiagnostics(const Diagnostics& d) override { counts.push_back(d.queueOverflows()); }
    std::string messages;
    std::vector<int> counts;
  };
  Bytes record(510);
  Notes notes;
  ::testing::internal::CaptureStdout();
  const Status code = extract::extractIsoTemplate(TAVRO_CONNECTION_HANDLE, stripes.data(), w, h, record.data(), &notes);
  Notes again;
  EXPECT_EQ(extract::extractIsoTemplate(TAVRO_CONNECTION_HANDLE, stripes.data(), w, h, record.data(), &again), code);
  EXPECT_EQ(FP_GetISOminutiaEx(TAVRO_CONNECTION_HANDLE, stripes.data(), w, h, record.data()), toCode(code));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(notes.counts.size(), 1u);
  EXPECT_GT(notes.counts[0], 0);
  std::string expected;
  for (int k = 0; k < notes.counts[0]; ++k) expected += "queue full\n";
  EXPECT_EQ(notes.messages, expected);
  EXPECT_EQ(again.counts, notes.counts);  // per extraction, not accumulated
}

struct SharedRecord {
  std::string set, image;
};

TEST(GetIsoMinutiaEx, RecordsOfTheSharedPrintsEqualTheCrossCheckRecords) {
  const fs::path dir = kGolden / "match" / "templates";
  if (!fs::is_directory(dir)) TAVRO_DATA_MISSING(dir);
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().stem().string();
    const std::string set = name.substr(0, name.rfind('-')), image = name.substr(name.rfind('-') + 1);
    SCOPED_TRACE(name);
    const auto pgm = testing::readPgm((kData / set / "pgm" / (image + ".pgm")).string());
    ASSERT_TRUE(pgm) << tavro::testdata::missing(kData / set / "pgm" / (image + ".pgm"));
    Bytes record(510, 0);
    ASSERT_EQ(FP_GetISOminutiaEx(TAVRO_CONNECTION_HANDLE, pgm->pixels.data(), pgm->width, pgm->height,
                                 record.data()),
              TAVRO_OK);
    const std::size_t length = 30 + 6 * static_cast<std::size_t>(record[27]);
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(Bytes(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(length)), expected);
    ++compared;
  }
  EXPECT_EQ(compared, 11);
}

TEST(GetIsoMinutiaEx, RealPrintsGiveReadableSelfMatchingRecords) {
  const char* prints[] = {"fvc2002-db1b/pgm/103_4.pgm", "fvc2004-db1b/pgm/107_6.pgm"};
  for (const char* p : prints) {
    const auto pgm = testing::readPgm((kData / p).string());
    if (!pgm) TAVRO_DATA_MISSING(kData / p);
    SCOPED_TRACE(p);
    Bytes first(510, 0), second(510, 0);
    ASSERT_EQ(FP_GetISOminutiaEx(1, pgm->pixels.data(), pgm->width, pgm->height, first.data()), TAVRO_OK);
    ASSERT_EQ(FP_GetISOminutiaEx(1, pgm->pixels.data(), pgm->width, pgm->height, second.data()), TAVRO_OK);
    EXPECT_EQ(first, second);
    const int n = first[27];
    EXPECT_GE(n, 4);
    EXPECT_LE(n, 80);
    const std::size_t length = 30 + 6 * static_cast<std::size_t>(n);
    EXPECT_EQ((first[8] << 24 | first[9] << 16 | first[10] << 8 | first[11]), static_cast<int>(length));
    templates::MinutiaSet set;
    ASSERT_EQ(templates::readTemplate(std::span(first).first(length), set), templates::ReaderOutcome::isoPlain);
    EXPECT_EQ(set.width, pgm->width + 16);
    EXPECT_EQ(set.height, pgm->height + 16);
    std::uint32_t score = 0;
    EXPECT_EQ(FP_CodeMatchEx(0, first.data(), second.data(), 1, &score), TAVRO_OK);
    EXPECT_EQ(score, 100000u);
  }
}

#if TAVRO_FAULT_INJECTION
TEST(ExtractIsoTemplate, EveryAllocationFailingInTurn) {
  // Through the C++ entry point: the shared library keeps a memory layer of its own, which the
  // test switches of this executable do not reach. A clean run counts the allocations; then each
  // of them fails in turn. The enhancement's gradient arrays report -1, every other buffer -3
  // (the codes of the extraction's stages); a fast path that falls back to its plain loop still
  // succeeds, with the same record. Failures leave the record and the image untouched, and no
  // block is left allocated.
  const auto pgm = testing::readPgm((kData / "fvc2002-db1b" / "pgm" / "101_1.pgm").string());
  if (!pgm) TAVRO_DATA_MISSING(kData / "fvc2002-db1b" / "pgm" / "101_1.pgm");
  const Bytes image = pgm->pixels;
  Bytes expected(510, 0xEE);
  const std::size_t live = memory::testing::liveBlockCount();
  memory::testing::armAllocationFailure(0);
  ASSERT_EQ(extract::extractIsoTemplate(1, image.data(), pgm->width, pgm->height, expected.data()), Status::ok);
  const std::size_t allocations = memory::testing::allocationCount();
  ASSERT_GT(allocations, 20u);
  int gradientFailures = 0;
  for (std::size_t n = 1; n <= allocations; ++n) {
    Bytes record(510, 0xEE);
    memory::testing::armAllocationFailure(n);
    const Status code = extract::extractIsoTemplate(1, image.data(), pgm->width, pgm->height, record.data());
    memory::testing::armAllocationFailure(0);
    EXPECT_EQ(memory::testing::liveBlockCount(), live) << n;
    EXPECT_EQ(image, pgm->pixels) << n;
    if (code == Status::ok) {
      EXPECT_EQ(record, expected) << n;
    } else {
      EXPECT_TRUE(code == Status::outOfMemory || code == Status::gradientsUnavailable) << n << ": " << toCode(code);
      gradientFailures += code == Status::gradientsUnavailable;
      EXPECT_EQ(record, Bytes(510, 0xEE)) << n;
    }
  }
  EXPECT_EQ(gradientFailures, 2);  // Gx and Gy
}
#endif

}  // namespace
}  // namespace tavro
