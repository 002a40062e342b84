// Scores of records extracted by an independent implementation, pair by pair: the decision, the
// match score and the core's raw score bit for bit, through the exports.
#include "tavroapi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "match/matcher.h"
#include "support/data.h"

namespace tavro::match {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const fs::path kGolden = fs::path(TAVRO_GOLDEN_DIR) / "match";

// A file that cannot be opened gives an empty vector, not an error, so a record missing from disk
// goes on to the matcher as zero bytes.
Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The core's raw score as matchTemplates computes it, with the kernels of one level.
double rawScore(const Bytes& first, const Bytes& second, const MatchKernels& kernels) {
  MinutiaSet a, b;
  const auto o1 = templates::readTemplate(std::span(first), a);
  const auto o2 = templates::readTemplate(std::span(second), b);
  // The tolerances are the larger width and the larger height of the two sets: widths 300 and 388
  // give xt = 388.
  std::int16_t xt = std::max(a.width, b.width), yt = std::max(a.height, b.height);
  // The order matters: only key C first against key A second replaces both tolerances with 200; A
  // against C keeps the frame maxima.
  if (o1 == ReaderOutcome::compactKeyC && o2 == ReaderOutcome::compactKeyA) xt = yt = 200;
  MatchWorkspace workspace;
  return matchMinutiaSets(a, b, xt, yt, workspace, kernels).rawScore;
}

TEST(GoldenScores, EveryPairAtLevel4) {
  std::ifstream in(kGolden / "scores.txt");
  if (!in) FAIL() << tavro::testdata::missing(kGolden / "scores.txt");
  std::map<std::string, Bytes> records;
  // Reads each record on first use and keeps it. Inserting into a std::map moves no element, so a
  // reference returned earlier stays valid when a later name is added.
  auto record = [&](const std::string& name) -> Bytes& {
    auto it = records.find(name);
    if (it == records.end()) it = records.emplace(name, readFile(kGolden / name)).first;
    return it->second;
  };
  std::string line;
  int pairs = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string a, b, raw;
    int code = 0, exCode = 0;
    std::uint32_t score = 0, exScore = 0;
    // The raw score is taken as text so that strtod converts it, hexadecimal floats included, for
    // the exact comparison below.
    fields >> a >> b >> code >> score >> raw >> exCode >> exScore;
    SCOPED_TRACE(a + " " + b);
    // A copy, since the exports get a writable pointer to the first template; the cached record
    // stays as read, even when both names are the same.
    Bytes first = record(a);
    const Bytes& second = record(b);
    for (KernelLevel level : kKernelLevels)
      EXPECT_EQ(rawScore(first, second, matchKernels(level)), std::strtod(raw.c_str(), nullptr))
          << raw << " level " << static_cast<int>(level);
    EXPECT_EQ(FP_CodeMatch(TAVRO_CONNECTION_HANDLE, first.data(), second.data(), 4), code);
    // A start value that shows up in the comparison if the export leaves the score unwritten.
    std::uint32_t got = 12345;
    const Bytes before = first;
    EXPECT_EQ(FP_CodeMatchEx(TAVRO_CONNECTION_HANDLE, first.data(), second.data(), 4, &got),
              exCode);
    EXPECT_EQ(got, exScore);
    EXPECT_EQ(first, before);
    ++pairs;
  }
  // Without this, an empty or cut-short list would pass with few or no comparisons made.
  EXPECT_GT(pairs, 100);
}

}  // namespace
}  // namespace tavro::match
