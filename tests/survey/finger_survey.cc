// The finger test's survey: the shared prints under the capture maps, the images without a
// finger and the quarter prints. `table` (the default) prints, per map, how many prints the test
// refuses, how many extract, and how many genuine and impostor pairs of one set match at level 4,
// then the images without a finger that pass and the margins on both sides of the test. `stats`
// writes each image's blocks that the stretched segmentation takes for foreground (flat before
// the stretch, and textured), its grey tails and the histogram of its block deviations (one line
// an image, tab-separated), to study a rule with.
#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "enhance/constants.h"
#include "enhance/kernels.h"
#include "extract/extract.h"
#include "support/grey_maps.h"
#include "support/pgm.h"
#include "tavroapi.h"

namespace {

namespace fs = std::filesystem;
using tavro::testing::Greys;

// `set` is the data directory the print came from and `name` its file stem. sameFinger splits the
// stem at the first underscore, so renaming files changes which pairs count as genuine.
struct Print {
  std::string set, name;
  int width = 0, height = 0;
  Greys pixels;
};

// The order of the prints is fixed: fvc2002-db1b first, then fvc2004-db1b, each sorted by path,
// because a directory iterator promises no order. The output lines and the pair indices follow it.
// A file that readPgm cannot read is left out without a message, so the totals cover readable
// prints only; a missing directory throws.
std::vector<Print> sharedPrints() {
  std::vector<Print> prints;
  for (const char* set : {"fvc2002-db1b", "fvc2004-db1b"}) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(fs::path(TAVRO_DATA_DIR) / set / "pgm")) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      auto pgm = tavro::testing::readPgm(f.string());
      if (pgm) prints.push_back({set, f.stem().string(), pgm->width, pgm->height, std::move(pgm->pixels)});
    }
  }
  return prints;
}

// Deviations of 63 and more share the last bin, so the counts of a line always add up to its
// number of blocks.
constexpr int kHistogram = 64;

// Returns one finished line, or an empty string when the enhancement cannot be prepared; stats
// then prints nothing for that image. Readers split by position, so a new column moves the ones
// after it.
std::string statsLine(const std::string& kind, const std::string& map, const std::string& name, const Greys& pixels,
                      int w, int h) {
  tavro::extract::EnhancementImages im;
  if (tavro::extract::prepareEnhancement(pixels.data(), w, h, im) != tavro::Status::ok) return {};
  const auto padded = im.padded.view();
  const auto tails = tavro::enhance::greyTails(padded, tavro::enhance::kTailFraction);
  std::array<int, kHistogram> hist{};
  int blocks = 0;
  const int nbx = padded.width / 8, nby = padded.height / 8;
  // The outermost ring of 8 x 8 blocks is skipped, and the integer division drops a partial block
  // at the right or bottom. A padded image of 400 x 384 has 50 x 48 blocks, of which 48 x 46 =
  // 2208 are counted.
  for (int by = 1; by < nby - 1; ++by)
    for (int bx = 1; bx < nbx - 1; ++bx) {
      ++blocks;
      ++hist[static_cast<std::size_t>(std::min(tavro::enhance::blockDeviationPlain(padded, bx * 8, by * 8), kHistogram - 1))];
    }
  // The blocks the segmentation takes for foreground after the stretch, with a deviation of 0
  // (a single grey step at most) and of 1 or more before it.
  tavro::Image<std::uint8_t> stretched = tavro::Image<std::uint8_t>::allocate(padded.width, padded.height);
  // The stretch works on a copy, since the loop below still needs each block's deviation before
  // the stretch. Rows are copied one by one through the views.
  for (int y = 0; y < padded.height; ++y) std::copy_n(padded.row(y), padded.width, stretched.view().row(y));
  tavro::enhance::normaliseGrey(stretched.view(), tails, tavro::enhance::kMinimumRange);
  int flatForeground = 0, texturedForeground = 0;
  // Same blocks as the histogram. One that stays below kDeviationThreshold after the stretch is
  // counted in neither number, so the two sums together are the foreground, not all blocks.
  for (int by = 1; by < nby - 1; ++by)
    for (int bx = 1; bx < nbx - 1; ++bx)
      if (tavro::enhance::blockDeviationPlain(stretched.view(), bx * 8, by * 8) >= tavro::enhance::kDeviationThreshold)
        ++(tavro::enhance::blockDeviationPlain(padded, bx * 8, by * 8) == 0 ? flatForeground : texturedForeground);
  // Columns: flat foreground, textured foreground, kind, map, name, dark tail, bright tail,
  // blocks, then the 64 histogram bins.
  std::string line = std::to_string(flatForeground) + "\t" + std::to_string(texturedForeground) + "\t" + kind + "\t" + map + "\t" + name + "\t" + std::to_string(tails.dark) + "\t" +
                     std::to_string(tails.bright) + "\t" + std::to_string(blocks);
  for (int c : hist) line += "\t" + std::to_string(c);
  return line + "\n";
}

// Runs job(i) for each i below count on four threads and returns when all are done. The jobs run
// at the same time in no fixed order, so each may write only to its own slot. An exception leaving
// a job would end the process.
template <typename Job>
void parallel(std::size_t count, Job job) {
  constexpr unsigned kThreads = 4;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Thread t takes every fourth index from t on: with a count of 10, thread 0 does 0, 4 and 8,
      // and thread 3 does 3 and 7. Slow maps, which lie next to each other in the index, are thus
      // spread over the threads.
      for (std::size_t i = t; i < count; i += kThreads) job(i);
    });
  // The threads hold references to `job` and `count`, so they must end before this function
  // returns.
  for (auto& th : threads) th.join();
}

void stats() {
  const auto prints = sharedPrints();
  std::vector<tavro::testing::GreyMap> maps = tavro::testing::captureMaps();
  // The unchanged print goes through the same path as the mapped ones, as the first map.
  maps.insert(maps.begin(), {"as captured", [](const Greys& p, int) { return p; }, 0});
  // One slot for each map and print, map by map: with 160 prints, index 325 is map 2, print 5.
  // Without prints there are no slots, so the division by prints.size() is never reached.
  std::vector<std::string> lines(maps.size() * prints.size());
  parallel(lines.size(), [&](std::size_t i) {
    const auto& m = maps[i / prints.size()];
    const auto& p = prints[i % prints.size()];
    lines[i] = statsLine("print", m.name, p.set + "/" + p.name, m.apply(p.pixels, m.offset), p.width, p.height);
  });
  // Printing waits until the threads have joined, which keeps the order of the lines the same on
  // every run.
  for (const auto& l : lines) std::fputs(l.c_str(), stdout);
  const auto blank = tavro::testing::fingerlessImages(3);
  lines.assign(blank.size(), {});
  parallel(blank.size(), [&](std::size_t i) {
    lines[i] = statsLine("fingerless", blank[i].family, blank[i].name, blank[i].pixels, blank[i].width, blank[i].height);
  });
  for (const auto& l : lines) std::fputs(l.c_str(), stdout);
  lines.assign(prints.size(), {});
  parallel(prints.size(), [&](std::size_t i) {
    const auto& p = prints[i];
    lines[i] = statsLine("quarter", "top-left quarter", p.set + "/" + p.name,
                         tavro::testing::topLeftQuarter(p.pixels, p.width, p.height), p.width, p.height);
  });
  for (const auto& l : lines) std::fputs(l.c_str(), stdout);
}

// One image's finger test and record (empty when the extraction fails).
struct Outcome {
  tavro::enhance::FingerPresence presence;
  int code = 0;
  Greys record;
};

// The presence is measured by a call of its own, because the API call yields only a code and a
// record. Its status is dropped; the code alone decides whether a record is kept.
Outcome outcome(const Greys& pixels, int w, int h) {
  Outcome o;
  (void)tavro::extract::measureImageFingerPresence(pixels.data(), w, h, o.presence);
  Greys record(510);
  o.code = FP_GetISOminutiaEx(1, pixels.data(), w, h, record.data());
  if (o.code == TAVRO_OK) {
    // Byte 27 holds the number of six-byte entries after the first 30 bytes, so 40 entries leave
    // 270 bytes. The 510 bytes given to the call have room for 80.
    record.resize(30 + 6 * static_cast<std::size_t>(record[27]));
    o.record = std::move(record);
  }
  return o;
}

// How far an image's shares lie above the threshold of the route it passes by, in percentage
// points (negative when it passes by neither); the first route counts only with its tails apart.
double margin(const tavro::enhance::FingerPresence& p) {
  const double faint = p.faintPercent() - tavro::enhance::kMinFaintPercent;
  // With the tails too close, only the faint share counts. An image 3 points under the faint
  // threshold and 5 over the textured one has a margin of 5 with its tails apart, but -3 without.
  if (p.tails.bright - p.tails.dark < tavro::enhance::kMinTailSpread) return faint;
  return std::max(faint, p.texturedPercent() - tavro::enhance::kMinTexturedPercent);
}

// The table's heading spells out level 4 as text, so it has to change together with this value.
constexpr int kLevel = 4;
constexpr int kPrintsPerFinger = 8;

// Stems such as 101_3 and 101_7 are one finger, as both begin with 101. The set is compared too,
// since both sets may use the same numbers for different fingers.
bool sameFinger(const Print& a, const Print& b) {
  return a.set == b.set && a.name.substr(0, a.name.find('_')) == b.name.substr(0, b.name.find('_'));
}

struct PairCounts {
  int genuineMatched = 0, genuinePairs = 0, impostorMatched = 0, impostorPairs = 0;
};

// Pairs i < j of one set, both records made: genuine (one finger) and impostor pairs matched
// at level 4.
PairCounts matchPairs(const std::vector<Print>& prints, const std::vector<Outcome>& outcomes) {
  PairCounts c;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // The pairs are listed first so that one index can be shared out over the threads. A set of 80
  // prints, 8 a finger, gives 3160 pairs, of which 280 are genuine.
  for (std::size_t i = 0; i < prints.size(); ++i)
    for (std::size_t j = i + 1; j < prints.size(); ++j)
      if (prints[i].set == prints[j].set) pairs.emplace_back(i, j);
  // Integers rather than bool: std::vector<bool> packs neighbours into one word, which threads
  // could not write at the same time.
  std::vector<int> matched(pairs.size());
  parallel(pairs.size(), [&](std::size_t k) {
    const auto& a = outcomes[pairs[k].first].record;
    const auto& b = outcomes[pairs[k].second].record;
    // A missing record is never handed to the matcher; its pair counts as unmatched but stays in
    // the totals, so refused prints lower the genuine share.
    matched[k] = !a.empty() && !b.empty() && FP_CodeMatch(1, a.data(), b.data(), kLevel) == TAVRO_OK;
  });
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const bool genuine = sameFinger(prints[pairs[k].first], prints[pairs[k].second]);
    (genuine ? c.genuinePairs : c.impostorPairs) += 1;
    (genuine ? c.genuineMatched : c.impostorMatched) += matched[k];
  }
  return c;
}

void table() {
  const auto prints = sharedPrints();
  std::vector<tavro::testing::GreyMap> maps = tavro::testing::captureMaps();
  maps.insert(maps.begin(), {"as captured", [](const Greys& p, int) { return p; }, 0});
  // Starts at the top of the percentage scale and falls to the smallest margin over all maps, not
  // per map.
  double leastMargin = 100.0;
  std::string least;
  std::printf("| map | refused | extracted | genuine pairs at level 4 | impostor pairs at level 4 |\n|---|---|---|---|---|\n");
  for (const auto& m : maps) {
    std::vector<Outcome> outcomes(prints.size());
    parallel(prints.size(), [&](std::size_t i) {
      outcomes[i] = outcome(m.apply(prints[i].pixels, m.offset), prints[i].width, prints[i].height);
    });
    int refused = 0, extracted = 0;
    for (const auto& o : outcomes) {
      // A print that fails with another code is in neither count, so refused and extracted need
      // not add up to the number of prints.
      refused += o.code == TAVRO_NO_FINGER;
      extracted += !o.record.empty();
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i)
      if (margin(outcomes[i].presence) < leastMargin) {
        leastMargin = margin(outcomes[i].presence);
        const auto& p = outcomes[i].presence;
        least = m.name + ", " + prints[i].set + "/" + prints[i].name + ": " + std::to_string(p.texturedPercent()) +
                " % textured, " + std::to_string(p.faintPercent()) + " % faint, tails " + std::to_string(p.tails.dark) +
                ".." + std::to_string(p.tails.bright);
      }
    const PairCounts c = matchPairs(prints, outcomes);
    std::printf("| %s | %d | %d | %d of %d | %d of %d |\n", m.name.c_str(), refused, extracted, c.genuineMatched,
                c.genuinePairs, c.impostorMatched, c.impostorPairs);
    // Each map takes a while; flushing shows its row at once even when the output goes to a file.
    std::fflush(stdout);
  }
  std::vector<Outcome> outcomes(prints.size());
  parallel(prints.size(), [&](std::size_t i) {
    const auto& p = prints[i];
    outcomes[i] = outcome(tavro::testing::topLeftQuarter(p.pixels, p.width, p.height), p.width, p.height);
  });
  int refused = 0, extracted = 0;
  for (const auto& o : outcomes) {
    refused += o.code == TAVRO_NO_FINGER;
    extracted += !o.record.empty();
  }
  const PairCounts c = matchPairs(prints, outcomes);
  std::printf("| top-left quarter | %d | %d | %d of %d | %d of %d |\n", refused, extracted, c.genuineMatched,
              c.genuinePairs, c.impostorMatched, c.impostorPairs);
  const auto blank = tavro::testing::fingerlessImages(1);
  std::vector<Outcome> blanks(blank.size());
  parallel(blank.size(), [&](std::size_t i) { blanks[i] = outcome(blank[i].pixels, blank[i].width, blank[i].height); });
  // Any code but TAVRO_NO_FINGER is listed, so an image that failed for some other reason shows up
  // here too.
  for (std::size_t i = 0; i < blank.size(); ++i)
    if (blanks[i].code != TAVRO_NO_FINGER)
      std::printf("not refused: %s, %s (code %d)\n", blank[i].family.c_str(), blank[i].name.c_str(), blanks[i].code);
  double mostFaint = 0.0, mostTextured = 0.0, mostFaintQuarter = 0.0;
  double mostMargin = -100.0;
  // The textured share is taken only from images whose tails are far enough apart, as margin does,
  // because elsewhere that route cannot let an image pass.
  for (const auto& o : blanks) {
    mostMargin = std::max(mostMargin, margin(o.presence));
    mostFaint = std::max(mostFaint, o.presence.faintPercent());
    if (o.presence.tails.bright - o.presence.tails.dark >= tavro::enhance::kMinTailSpread)
      mostTextured = std::max(mostTextured, o.presence.texturedPercent());
  }
  // Quarter prints that pass are left out: only the refused ones tell how close a refusal came to
  // the thresholds.
  for (const auto& o : outcomes)
    if (!o.presence.present()) {
      mostFaintQuarter = std::max(mostFaintQuarter, o.presence.faintPercent());
      mostMargin = std::max(mostMargin, margin(o.presence));
    }
  std::printf("%zu images without a finger\n", blank.size());
  // A positive first number and a negative second one mean that the thresholds separate the prints
  // from the refused images.
  std::printf("margin (percentage points above the nearer share threshold): at least %.2f in a print, at most %.2f "
              "in a refused image\n", leastMargin, mostMargin);
  std::printf("the least margin: %s\n", least.c_str());
  std::printf("faint texture: at most %.2f %% of the blocks without a finger, %.2f %% in a refused quarter print\n",
              mostFaint, mostFaintQuarter);
  std::printf("texture before the stretch, tails 10 or more apart, without a finger: at most %.2f %%\n", mostTextured);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "table";
  if (mode == "stats") {
    stats();
    return 0;
  }
  if (mode == "table") {
    table();
    return 0;
  }
  std::fprintf(stderr, "usage: %s stats|table\n", argv[0]);
  return 2;
}
