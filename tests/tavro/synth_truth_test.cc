// The synthetic set's ground truth as JSON (read back bit for bit, bad documents refused), grey
// PNG, and extracted minutiae paired with true ones on cases whose answers are known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tavro/tavro.h"

namespace {

using tavro::synth::FingerClass;
using tavro::synth::Impression;
using tavro::synth::SingularPoint;
using tavro::synth::TrueMinutia;

// Values a lossy writer would change: a third, a tenth, the largest seed, an angle just below
// 360, negative and tiny coordinates.
Impression awkwardImpression() {
  Impression imp;
  // 18446744073709551615 is far above 2^53, so a writer or reader that passes the seed through a
  // double would round it.
  imp.seed = std::numeric_limits<std::uint64_t>::max();
  // Above 2147483647, so a signed 32-bit step on the way would turn it negative.
  imp.finger = 4000000000u;
  imp.impression = 7;
  imp.fingerClass = FingerClass::tentedArch;
  imp.width = 640;
  imp.height = 480;
  // The double next to -15: it takes 17 significant digits to write, and with 15 it would come
  // back as -15.
  imp.rotation = -14.999999999999998;
  imp.centreX = 1.0 / 3.0;
  // Below the 480-row image: a centre outside the picture is legal and must be read back, not
  // refused.
  imp.centreY = 612.1;
  imp.singularPoints = {{SingularPoint::Kind::core, 0.1, 200.25}, {SingularPoint::Kind::delta, -3.5e-9, 479.99}};
  // The largest double under 360. Rounded up in the text it would become 360, which the reader
  // refuses as an angle.
  imp.minutiae = {{TrueMinutia::Kind::ending, 10.5, 20.75, 359.99999999999994},
                  {TrueMinutia::Kind::bifurcation, 639.0, 0.0, 0.0}};
  // Runs parallel to minutiae, one master index for each entry: the ending comes from 3, the
  // bifurcation from 41.
  imp.masterMinutiae = {3, 41};
  return imp;
}

// Compares with exact equality, since a tolerance would hide the lost last digit this is meant to
// catch. The pixels are not compared. An ASSERT here leaves this helper but not the calling test.
void expectSameTruth(const Impression& a, const Impression& b) {
  EXPECT_EQ(a.seed, b.seed);
  EXPECT_EQ(a.finger, b.finger);
  EXPECT_EQ(a.impression, b.impression);
  EXPECT_EQ(a.fingerClass, b.fingerClass);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.rotation, b.rotation);
  EXPECT_EQ(a.centreX, b.centreX);
  EXPECT_EQ(a.centreY, b.centreY);
  // The sizes must agree before the loop, which indexes b by the length of a.
  ASSERT_EQ(a.singularPoints.size(), b.singularPoints.size());
  for (std::size_t i = 0; i < a.singularPoints.size(); ++i) {
    EXPECT_EQ(a.singularPoints[i].kind, b.singularPoints[i].kind);
    EXPECT_EQ(a.singularPoints[i].x, b.singularPoints[i].x);
    EXPECT_EQ(a.singularPoints[i].y, b.singularPoints[i].y);
  }
  ASSERT_EQ(a.minutiae.size(), b.minutiae.size());
  for (std::size_t i = 0; i < a.minutiae.size(); ++i) {
    EXPECT_EQ(a.minutiae[i].kind, b.minutiae[i].kind);
    EXPECT_EQ(a.minutiae[i].x, b.minutiae[i].x);
    EXPECT_EQ(a.minutiae[i].y, b.minutiae[i].y);
    EXPECT_EQ(a.minutiae[i].angle, b.minutiae[i].angle);
  }
  EXPECT_EQ(a.masterMinutiae, b.masterMinutiae);
}

// Takes one hand-made truth with difficult values and one from the generator, whose coordinates
// nobody picked to be easy.
TEST(SynthTruth, ReadsBackBitForBit) {
  const Impression generated = tavro::synth::makeImpression(tavro::synth::makeMaster(11, 2), 1);
  for (const Impression& original : {awkwardImpression(), generated}) {
    const std::string text = tavro::truthText(original);
    Impression back;
    std::string error;
    ASSERT_TRUE(tavro::readTruthText(text, back, error)) << error;
    expectSameTruth(original, back);
    // The text carries the truth without the pixels, so an impression read from it has no image.
    EXPECT_TRUE(back.image.empty());
    // Writing the copy again must give the same text, which also covers anything written that
    // expectSameTruth does not compare.
    EXPECT_EQ(tavro::truthText(back), text);
  }
  // The names and spellings are pinned here because a round trip would still pass if writer and
  // reader changed them together.
  const nlohmann::json d = tavro::truthJson(awkwardImpression());
  EXPECT_EQ(d["class"], "tented_arch");
  EXPECT_EQ(d["resolution_dpi"], 500);
  EXPECT_EQ(d["minutiae"][1]["kind"], "bifurcation");
  EXPECT_EQ(d["minutiae"][1]["master_index"], 41);
  EXPECT_EQ(d["singular_points"][1]["kind"], "delta");
}

// Each case takes a document that reads well and spoils one thing, so the refusal can be put down
// to that change.
TEST(SynthTruth, RefusesWhatIsNotAGroundTruthOfThisVersion) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*spoil)(nlohmann::json&);
    // A part of the expected message, not the whole: enough to show that the refusal names the
    // right field or value, while the wording around it stays free.
    const char* reason;
  };
  const Case cases[] = {
      {"another format", [](nlohmann::json& d) { d["format"] = "other"; }, "not a ground truth"},
      {"a later version", [](nlohmann::json& d) { d["version"] = 2; }, "version 2"},
      {"a negative seed", [](nlohmann::json& d) { d["seed"] = -1; }, "seed"},
      {"an unknown class", [](nlohmann::json& d) { d["class"] = "double_loop"; }, "double_loop"},
      {"no transform", [](nlohmann::json& d) { d.erase("transform"); }, "transform"},
      {"an angle of 360", [](nlohmann::json& d) { d["minutiae"][0]["angle"] = 360.0; }, "minutiae[0].angle"},
      {"an angle as text", [](nlohmann::json& d) { d["minutiae"][1]["angle"] = "90"; }, "minutiae[1].angle"},
      {"an unknown minutia kind", [](nlohmann::json& d) { d["minutiae"][0]["kind"] = "dot"; }, "dot"},
      {"an unknown point kind", [](nlohmann::json& d) { d["singular_points"][0]["kind"] = "whorl"; }, "core"},
      {"a size beyond any sensor", [](nlohmann::json& d) { d["width"] = 100000; }, "width"},
      {"minutiae as an object", [](nlohmann::json& d) { d["minutiae"] = nlohmann::json::object(); }, "list"},
      {"a master index on some minutiae only", [](nlohmann::json& d) { d["minutiae"][1].erase("master_index"); },
       "master_index"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that one case's damage does not carry over into the next.
    nlohmann::json d = tavro::truthJson(awkwardImpression());
    c.spoil(d);
    Impression kept;
    // A marker unlike the document's own finger, 4000000000: if the reader filled the output
    // before finding the fault, 99 would be gone.
    kept.finger = 99;
    std::string error;
    EXPECT_FALSE(tavro::readTruth(d, kept, error)) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(kept.finger, 99u) << c.what;
  }
  Impression kept;
  std::string error;
  // Text that does not parse fails before there is a document to check, and has a fixed message of
  // its own.
  EXPECT_FALSE(tavro::readTruthText("{\"format\": ", kept, error));
  EXPECT_EQ(error, "not JSON");
}

TEST(GreyPng, DecodesToThePixelsAndRefusesAWrongSize) {
  std::vector<std::uint8_t> pixels(37 * 23);
  // Each row is the one above plus 3 modulo 256 (37 * 7 = 259), so a shifted or repeated row would
  // change the picture.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 % 256);
  const std::vector<std::uint8_t> png = tavro::encodeGreyPng(37, 23, pixels);
  ASSERT_FALSE(png.empty());
  // The same pixels must give the same bytes, so the encoding may not depend on anything like the
  // time.
  EXPECT_EQ(tavro::encodeGreyPng(37, 23, pixels), png);
  // 37 * 22 asks for 814 pixels and 851 are given: a surplus is refused too, not cut off. An empty
  // result is the sign of refusal.
  EXPECT_TRUE(tavro::encodeGreyPng(37, 22, pixels).empty());
  // Here the buffer does match 0 * 0, so comparing the lengths is not enough: an empty picture
  // needs its own refusal.
  EXPECT_TRUE(tavro::encodeGreyPng(0, 0, {}).empty());
  // The image reader takes only sizes the extraction takes: a larger picture shows the pixels.
  std::vector<std::uint8_t> large(388 * 374);
  // Values run from 0 to 250 and each row is 24 further on than the last modulo 251 (388 * 13 =
  // 5044), so mixed-up rows would show.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 13 % 251);
  const std::vector<std::uint8_t> file = tavro::encodeGreyPng(388, 374, large);
  const std::string path = ::testing::TempDir() + "grey_png_test.png";
  ASSERT_TRUE(tavro::writeFile(path, file.data(), file.size()));
  tavro::GreyImage back;
  std::string error;
  ASSERT_TRUE(tavro::readImage(path, back, error)) << error;
  EXPECT_EQ(back.width, 388);
  EXPECT_EQ(back.height, 374);
  EXPECT_EQ(back.pixels, large);
}

TEST(CompareMinutiae, KnownPairings) {
  using M = tavro::PlacedMinutia;
  struct Case {
    const char* what;
    // Each entry is x, y, angle in degrees, kind.
    std::vector<M> truth, found;
    std::size_t paired, sameKind;
    // Index in truth, then index in found, in the order the pairs are made.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
  };
  // With the default tolerance a distance of exactly 12 still pairs and 12.01 does not; 350 and 15
  // degrees are 25 apart across 0 and pair, 31 apart do not. In "nearest first" the distances are
  // 9 and 5 from the first true minutia, 1 and 15 from the second: the pair at 1 is made first,
  // leaving the one at 5, whose kinds differ, hence two pairs and one of the same kind.
  const std::vector<Case> cases = {
      {"nothing either side", {}, {}, 0, 0, {}},
      {"nothing found", {{10, 10, 0, 1}}, {}, 0, 0, {}},
      {"exact", {{10, 10, 45, 1}}, {{10, 10, 45, 1}}, 1, 1, {{0, 0}}},
      {"at the distance", {{10, 10, 0, 1}}, {{22, 10, 0, 1}}, 1, 1, {{0, 0}}},
      {"beyond the distance", {{10, 10, 0, 1}}, {{22.01, 10, 0, 1}}, 0, 0, {}},
      {"angle across 0", {{10, 10, 350, 1}}, {{11, 11, 15, 1}}, 1, 1, {{0, 0}}},
      {"angle beyond", {{10, 10, 0, 1}}, {{10, 10, 31, 1}}, 0, 0, {}},
      {"opposite direction", {{10, 10, 90, 1}}, {{10, 10, 270, 1}}, 0, 0, {}},
      {"the kind may differ", {{10, 10, 0, 1}}, {{10, 10, 0, 2}}, 1, 0, {{0, 0}}},
      // Two extracted near one true minutia: the nearer is paired, the other is a false one.
      {"one to one", {{10, 10, 0, 1}}, {{15, 10, 0, 1}, {12, 10, 0, 1}}, 1, 1, {{0, 1}}},
      // The nearest pair first, though the first true minutia would also reach the other.
      {"nearest first",
       {{0, 0, 0, 1}, {10, 0, 0, 1}},
       {{9, 0, 0, 1}, {-5, 0, 0, 2}},
       2,
       1,
       {{1, 0}, {0, 1}}},
  };
  for (const Case& c : cases) {
    const tavro::MinutiaAgreement a = tavro::compareMinutiae(c.truth, c.found);
    EXPECT_EQ(a.truth, c.truth.size()) << c.what;
    EXPECT_EQ(a.found, c.found.size()) << c.what;
    EXPECT_EQ(a.paired, c.paired) << c.what;
    EXPECT_EQ(a.sameKind, c.sameKind) << c.what;
    // Vector equality includes the order, which is what shows that the nearest pair was made
    // first.
    EXPECT_EQ(a.pairs, c.pairs) << c.what;
  }
  // Precision and recall of 4 true and 5 extracted minutiae, 3 of them right.
  const std::vector<M> truth = {{50, 50, 10, 1}, {100, 50, 100, 2}, {150, 80, 200, 1}, {200, 200, 300, 2}};
  // In order: 2.2 pixels and 4 degrees off, 3.2 and 5, the right place but 90 degrees off, 5 and
  // 20, and one near nothing. The third is refused for its angle alone, which leaves three pairs.
  const std::vector<M> found = {
      {52, 49, 14, 1}, {99, 53, 95, 2}, {150, 80, 110, 1}, {203, 196, 320, 1}, {20, 300, 0, 1}};
  const tavro::MinutiaAgreement a = tavro::compareMinutiae(truth, found);
  EXPECT_EQ(a.paired, 3u);
  EXPECT_DOUBLE_EQ(a.precision(), 3.0 / 5.0);
  EXPECT_DOUBLE_EQ(a.recall(), 3.0 / 4.0);
  // A tighter tolerance drops the one 5 pixels and 20 degrees off.
  EXPECT_EQ(tavro::compareMinutiae(truth, found, {4, 30}).paired, 2u);
  // The tolerance is distance, then angle. The check above loses the last pair by distance (5 >
  // 4), this one by angle (20 > 10); the other two fit both.
  EXPECT_EQ(tavro::compareMinutiae(truth, found, {12, 10}).paired, 2u);
}

TEST(RecordMinutiae, AnglesInDegreesInEveryEdition) {
  // Runs over the library's own list, so an edition added there is tested here as well.
  for (const tavro::Edition edition : tavro::kEditions) {
    tavro::StandardRecord r;
    r.edition = edition;
    tavro::FingerView v;
    v.width = 388;
    v.height = 374;
    v.xResolution = v.yResolution = 197;
    // The stored angle byte has a different unit in each family: 64 * 360 / 256 = 90 for ISO, 45 *
    // 2 = 90 for ANSI. Read with the wrong one, 64 would come out as 128 degrees.
    const bool iso = tavro::templates::isIsoEdition(edition);
    // 90 degrees: 64 ISO units, 45 ANSI ones.
    v.minutiae = {{1, 120, 300, static_cast<std::uint8_t>(iso ? 64 : 45), 60},
                  {2, 7, 9, 0, 60}};
    r.views.push_back(v);
    const tavro::StandardEncode e = tavro::encodeStandardRecord(r);
    ASSERT_TRUE(e.ok()) << e.error;
    std::vector<tavro::PlacedMinutia> found;
    std::string error;
    ASSERT_TRUE(tavro::recordMinutiae(e.bytes, found, error)) << tavro::editionName(edition) << ": " << error;
    // Must stop the test on failure, as the entries are indexed next.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].x, 120);
    EXPECT_EQ(found[0].y, 300);
    EXPECT_EQ(found[0].angle, 90) << tavro::editionName(edition);
    EXPECT_EQ(found[0].kind, 1);
    EXPECT_EQ(found[1].kind, 2);
  }
  std::vector<tavro::PlacedMinutia> found;
  std::string error;
  // Differs in its third letter from the "FMR" that opens a minutiae record.
  const std::vector<std::uint8_t> notARecord = {'F', 'M', 'X', 0};
  EXPECT_FALSE(tavro::recordMinutiae(notARecord, found, error));
  EXPECT_FALSE(error.empty());
}

}  // namespace

namespace {

TEST(ClassOfSingularPoints, CountsAndPlaces) {
  using K = tavro::synth::SingularPoint::Kind;
  // y grows downwards, so a delta at y 180 lies below this core and one at y 20 above it.
  const tavro::synth::SingularPoint core{K::core, 100, 100};
  const struct {
    const char* what;
    std::vector<tavro::synth::SingularPoint> points;
    // Empty means that the points fit no class. That is not the same as having no points, which is
    // the arch.
    std::optional<FingerClass> found;
  } cases[] = {
      {"none", {}, FingerClass::arch},
      {"delta below on the right", {core, {K::delta, 160, 180}}, FingerClass::leftLoop},
      {"delta below on the left", {core, {K::delta, 40, 180}}, FingerClass::rightLoop},
      {"delta straight below", {core, {K::delta, 110, 180}}, FingerClass::tentedArch},
      {"delta above", {core, {K::delta, 160, 20}}, std::nullopt},
      {"two cores", {core, {K::core, 120, 110}}, FingerClass::whorl},
      {"two deltas", {{K::delta, 40, 180}, {K::delta, 160, 180}}, FingerClass::whorl},
      {"a core alone", {core}, std::nullopt},
      {"a delta alone", {{K::delta, 40, 180}}, std::nullopt},
  };
  // Sideways offsets of 60 to either side give the loops and 10 the tented arch, all 80 below the
  // core; where between 10 and 60 the change comes is left open here.
  for (const auto& c : cases) EXPECT_EQ(tavro::classOfSingularPoints(c.points), c.found) << c.what;
}

// A loop shows its class only when the detection finds both its core and its delta: the delta
// must lie on the captured finger, clear of the print's edge. Impressions of the first loops of
// a set, each extracted: nearly all must show the class they were made with. The fingers print
// without the skin's wear, which breaks the ridges' flow on some of them and is measured in the
// realism report: this checks where the generator puts the singular points.
TEST(ClassOfSingularPoints, LoopImpressionsShowTheirClass) {
  constexpr int kLoops = 10;
  constexpr std::uint32_t kImpressions = 4;
  // 32 of 40, so up to eight impressions may miss their class.
  constexpr int kAtLeastFound = 32;  // of kLoops * kImpressions
  int loops = 0, found = 0;
  std::string missed;
  // Counts loops, not fingers: f runs on past the other classes until ten loops have come up, so
  // the test relies on makeMaster to go on producing them.
  for (std::uint32_t f = 0; loops < kLoops; ++f) {
    const tavro::synth::MasterFingerprint master =
        tavro::synth::makeMaster(1, f, tavro::synth::MasterSettings{.wear = false});
    if (master.fingerClass != FingerClass::leftLoop && master.fingerClass != FingerClass::rightLoop)
      continue;
    ++loops;
    for (std::uint32_t k = 0; k < kImpressions; ++k) {
      const Impression imp = tavro::synth::makeImpression(master, k);
      const tavro::DetectedSingularPoints d =
          tavro::detectSingularPoints(tavro::impressionImage(imp));
      // An empty optional equals no class, so an impression whose points fit none counts as a
      // miss.
      const bool same = tavro::classOfSingularPoints(d.points) == imp.fingerClass;
      found += same ? 1 : 0;
      // Finger 3, impression 2 is noted as " 3_2", enough to make the same impression again from
      // set 1.
      if (!same) missed.append(" ").append(std::to_string(f)).append("_").append(std::to_string(k));
    }
  }
  EXPECT_GE(found, kAtLeastFound) << "class not found on (finger_impression):" << missed;
}

}  // namespace
