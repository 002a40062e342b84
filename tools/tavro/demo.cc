// tavro demo: the sample prints extracted, drawn and matched.
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "tavro/tavro.h"

namespace tavro::cli {

namespace fs = std::filesystem;

namespace {

// The demo's pairs are decided at the default level of match and identify.
constexpr int kDemoLevel = 4;
// The top of the matcher's score scale (a score is 0 to this).
constexpr unsigned kHighestScore = 100000;

}  // namespace

// Runs three sample images through extraction, then matches the resulting records in pairs. The
// first loop reads each image, extracts its record, writes the record and an overlay picture to
// the output folder, and keeps the record in memory. The second loop compares those kept records,
// so it needs the first to have finished for all three. The first failure ends the command with 1
// and leaves the files already written in place.
int demoCommand(const std::string& examples, const std::string& output) {
  const char* names[3] = {"101_1", "101_2", "102_1"};
  std::vector<std::uint8_t> records[3];
  if (!makeFolder("tavro demo", output)) return 1;
  for (int k = 0; k < 3; ++k) {
    const std::string path = examples + "/" + names[k] + ".pgm";
    GreyImage img;
    std::string error;
    if (!readImage(path, img, error)) {
      std::fprintf(stderr, "tavro demo: %s: %s\n", shown(path).c_str(), shown(error).c_str());
      return 1;
    }
    ExtractedRecord extracted = extractRecord(img);
    if (extracted.code != Status::ok) {
      std::fprintf(stderr, "tavro demo: %s: %s\n", shown(path).c_str(), extractionError(extracted.code).c_str());
      return 1;
    }
    // The record is moved, not copied, so from here on `records[k]` is the one to use;
    // `extracted.record` no longer holds it.
    records[k] = std::move(extracted.record);
    const std::string iso = (fs::path(output) / (std::string(names[k]) + ".iso")).string();
    const std::string png = (fs::path(output) / (std::string(names[k]) + ".png")).string();
    if (!writeOutput("tavro demo", iso, records[k])) return 1;
    if (std::string reason; !writeOverlay(png, img, records[k], reason)) {
      std::fprintf(stderr, "tavro demo: %s: %s\n", shown(png).c_str(), shown(reason).c_str());
      return 1;
    }
    // The minutia count is read straight from its byte in the record, which is there because a
    // failed extraction has already returned above.
    std::printf("%-10s %d x %d pixels: %s, record of %zu bytes, overlay %s\n", names[k], img.width, img.height,
                plural(records[k][kIsoCountOffset], "minutia", "minutiae").c_str(), records[k].size(), shown(png).c_str());
  }
  std::printf("In the pictures each minutia is a square with a tick along its direction: red a ridge ending, "
              "blue a bifurcation, green one of another kind.\n");
  std::printf("A score runs from 0 to %u and grows with the likeness of the two prints; at security level %d a pair "
              "matches from a score of %d (level %d, the strictest, asks %d; level %d, the most lenient, %d).\n",
              kHighestScore, kDemoLevel, securityThreshold(kDemoLevel), kStrictestSecurityLevel,
              securityThreshold(kStrictestSecurityLevel), kMostLenientSecurityLevel,
              securityThreshold(kMostLenientSecurityLevel));
  // `a` and `b` index both `names` and `records`: {0, 2} compares 101_1 with 102_1. The three
  // pairs take each combination of the prints once.
  struct Pair {
    int a, b;
    const char* kind;
  };
  for (const Pair& p : {Pair{0, 1, "same finger"}, Pair{0, 2, "different fingers"}, Pair{1, 2, "different fingers"}}) {
    // The spans only view the bytes in `records`, which outlives the loop. A pair that does not
    // match is a printed result and leaves the exit code at 0.
    const TemplateMatch m = matchTemplatesAllOrientations(
        std::span<const std::uint8_t>(records[p.a]), std::span<const std::uint8_t>(records[p.b]), kDemoLevel);
    std::printf("%s vs %s (%s): score %u, %s at security level %d\n", names[p.a], names[p.b], p.kind, m.score,
                m.code == Status::ok ? "match" : "no match", kDemoLevel);
  }
  return 0;
}

}  // namespace tavro::cli
