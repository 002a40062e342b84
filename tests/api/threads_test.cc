// Extraction and matching on every core at once give exactly what they give one at a time: the
// library keeps no state between calls. The tsan preset runs these under ThreadSanitizer
// (scripts/test-threads.sh), which also reports any data race, on every shared print; other
// builds take every eighth print, to keep the suite quick.
#include "tavroapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "match/match.h"
#include "support/data.h"
#include "support/records.h"
#include "support/pgm.h"
#include "templates/templates.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
const fs::path kData = TAVRO_DATA_DIR;

#if TAVRO_ALL_PRINTS
constexpr std::size_t kPrintStep = 1;
#else
constexpr std::size_t kPrintStep = 8;
#endif

std::vector<testing::Pgm> sharedPrints() {
  std::vector<fs::path> paths;
  for (const char* set : {"fvc2002-db1b", "fvc2004-db1b"}) {
    const fs::path dir = kData / set / "pgm";
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".pgm") paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<testing::Pgm> prints;
  for (std::size_t i = 0; i < paths.size(); i += kPrintStep)
    if (auto p = testing::readPgm(paths[i].string())) prints.push_back(std::move(*p));
  return prints;
}

// Runs work(i) for i = 0 .. count - 1 on one thread per core (at least four), each thread taking
// the next index as it finishes one.
template <class Work>
void onAllCores(std::size_t count, Work work) {
  const unsigned threads = std::max(4u, std::thread::hardware_concurrency());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) work(i);
    });
  for (std::thread& t : pool) t.join();
}

struct Extraction {
  int code = 1;
  Bytes record;
  bool operator==(const Extraction&) const = default;
};

Extraction extract(const testing::Pgm& p) {
  Extraction e;
  e.record.assign(510, 0);
  e.code = FP_GetISOminutiaEx(TAVRO_CONNECTION_HANDLE, p.pixels.data(), p.width, p.height, e.record.data());
  return e;
}

TEST(Threads, ExtractionOnAllCoresEqualsOneAtATime) {
  const std::vector<testing::Pgm> prints = sharedPrints();
  if (prints.empty()) TAVRO_DATA_MISSING(kData);
  std::vector<Extraction> serial(prints.size()), parallel(prints.size());
  for (std::size_t i = 0; i < prints.size(); ++i) serial[i] = extract(prints[i]);
  onAllCores(prints.size(), [&](std::size_t i) { parallel[i] = extract(prints[i]); });
  for (std::size_t i = 0; i < prints.size(); ++i) EXPECT_EQ(parallel[i], serial[i]) << i;
  EXPECT_GT(std::count_if(serial.begin(), serial.end(), [](const Extraction& e) { return e.code == TAVRO_OK; }),
            static_cast<std::ptrdiff_t>(prints.size() * 3 / 4));
}

struct Scores {
  int code = 2, codeEx = 2, codeOnce = 2;
  std::uint32_t score = 1, scoreOnce = 1;
  bool operator==(const Scores&) const = default;
};

TEST(Threads, MatchingOnAllCoresEqualsOneAtATime) {
  // Every shared record against every one, plain and scrambled with key A: FP_CodeMatch,
  // FP_CodeMatchEx and the read-once path of 1:N searches, every thread reading the same buffers
  // and the same read templates.
  std::vector<Bytes> firsts = tavro::testdata::sharedRecords();
  if (firsts.empty()) TAVRO_DATA_MISSING(tavro::testdata::sharedRecordsMissing());
  std::vector<Bytes> seconds = firsts;
  for (const Bytes& r : firsts) {
    Bytes s = r;
    templates::scrambleMinutiae(s.data() + templates::kIsoBlockOffset, templates::kBuiltInScrambleKeys.a,
                                static_cast<std::int16_t>(s[templates::kIsoCountOffset]));
    seconds.push_back(std::move(s));
  }
  std::vector<match::ReadTemplate> readFirsts, readSeconds;
  for (const Bytes& f : firsts) readFirsts.push_back(match::readForMatching(f, true));
  for (const Bytes& r : seconds) readSeconds.push_back(match::readForMatching(r, false));

  std::vector<std::size_t> pairs;
  for (std::size_t k = 0; k < firsts.size() * seconds.size(); k += kPrintStep) pairs.push_back(k);
  auto scores = [&](std::size_t k) {
    const std::size_t i = k / seconds.size(), j = k % seconds.size();
    Scores s;
    s.code = FP_CodeMatch(TAVRO_CONNECTION_HANDLE, firsts[i].data(), seconds[j].data(), 4);
    s.codeEx = FP_CodeMatchEx(TAVRO_CONNECTION_HANDLE, firsts[i].data(), seconds[j].data(), 4, &s.score);
    match::MatchWorkspace workspace;
    const match::TemplateMatch once = match::matchRead(readFirsts[i], readSeconds[j], 4, true, workspace);
    s.codeOnce = toCode(once.code);
    s.scoreOnce = once.score;
    return s;
  };
  std::vector<Scores> serial(pairs.size()), parallel(pairs.size());
  for (std::size_t n = 0; n < pairs.size(); ++n) serial[n] = scores(pairs[n]);
  onAllCores(pairs.size(), [&](std::size_t n) { parallel[n] = scores(pairs[n]); });
  for (std::size_t n = 0; n < pairs.size(); ++n) {
    EXPECT_EQ(parallel[n], serial[n]) << pairs[n];
    EXPECT_EQ(serial[n].score, serial[n].scoreOnce) << pairs[n];
  }
  EXPECT_GE(firsts.size(), 11u);
}

}  // namespace
}  // namespace tavro
