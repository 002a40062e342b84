// 1:N comparisons per second with the gallery already read: a gallery of a few thousand
// templates made from the shared records by the four orientations and small shifts, searched by
// one probe on one thread and on many; and the library's own search (tavro::Gallery) on that
// gallery and on its upright part alone, where every comparison goes through all the stages;
// and the search the library is used for: each shared set's 80 records, 50 entries of each, searched
// by the 80 records, top 10, on one thread and on one per core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "shared_records.h"
#include "tavro/tavro.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using tavro::ReadTemplate;

constexpr int kShiftStep = 4;
constexpr int kShiftReach = 12;

// Moves every minutia of an ISO record by (dx, dy), kept inside the declared size.
void shift(Bytes& r, int dx, int dy) {
  const int w = tavro::readBe16(&r[14]), h = tavro::readBe16(&r[16]);
  for (std::size_t k = 0; k < r[27]; ++k) {
    std::uint8_t* e = &r[28 + 6 * k];
    const int x = std::clamp((((e[0] & 0x3F) << 8) | e[1]) + dx, 0, w);
    const int y = std::clamp(tavro::readBe16(e + 2) + dy, 0, h);
    e[0] = static_cast<std::uint8_t>((e[0] & 0xC0) | (x >> 8));
    e[1] = static_cast<std::uint8_t>(x);
    tavro::writeBe16(e + 2, static_cast<std::uint16_t>(y));
  }
}

struct Gallery {
  std::vector<ReadTemplate> sets;
  std::vector<bool> upright;  // not turned
  ReadTemplate probe;
};

const Gallery& gallery() {
  static const Gallery g = [] {
    Gallery out;
    for (const Bytes& original : bench::realSet().records) {
      if (out.sets.empty()) out.probe = tavro::readForMatching(std::span(original), false);
      Bytes turned = original;
      for (int quarter = 0; quarter < 4; ++quarter) {
        for (int dx = -kShiftReach; dx <= kShiftReach; dx += kShiftStep)
          for (int dy = -kShiftReach; dy <= kShiftReach; dy += kShiftStep) {
            Bytes moved = turned;
            shift(moved, dx, dy);
            out.sets.push_back(tavro::readForMatching(std::span<const std::uint8_t>(moved), false));
            out.upright.push_back(quarter == 0);
          }
        tavro::stages::rotateQuarterTurn(turned.data(), turned.size());
      }
    }
    return out;
  }();
  return g;
}

// Each thread searches its share of the gallery; the rate is the comparisons of all threads.
void BM_Identify(benchmark::State& state) {
  const Gallery& g = gallery();
  if (g.sets.empty()) {
    state.SkipWithError(("no records in " + bench::realSet().source).c_str());
    return;
  }
  const std::size_t n = g.sets.size();
  const std::size_t first = n * static_cast<std::size_t>(state.thread_index()) / static_cast<std::size_t>(state.threads());
  const std::size_t last = n * static_cast<std::size_t>(state.thread_index() + 1) / static_cast<std::size_t>(state.threads());
  tavro::MatchWorkspace workspace;
  std::uint64_t comparisons = 0, matches = 0;
  for (auto _ : state) {
    for (std::size_t k = first; k < last; ++k)
      matches += tavro::matchRead(g.probe, g.sets[k], 4, false, workspace).code == tavro::Status::ok;
    comparisons += last - first;
  }
  benchmark::DoNotOptimize(matches);
  state.counters["comparisons/s"] = benchmark::Counter(static_cast<double>(comparisons), benchmark::Counter::kIsRate);
  state.counters["gallery"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Identify)->Threads(1)->Threads(4)->Threads(8)->Threads(15)->UseRealTime()->Unit(benchmark::kMillisecond);

// The library's search: one call on the calling thread and state.range(0) - 1 more.
void BM_GallerySearch(benchmark::State& state) {
  const Gallery& g = gallery();
  const bool uprightOnly = state.range(1) != 0;
  tavro::Gallery library;
  for (std::size_t k = 0; k < g.sets.size(); ++k)
    if (!uprightOnly || g.upright[k]) library.add(g.sets[k]);
  if (library.empty()) {
    state.SkipWithError(("no records in " + bench::realSet().source).c_str());
    return;
  }
  tavro::SearchOptions options;
  options.threads = static_cast<int>(state.range(0));
  std::size_t found = 0;
  for (auto _ : state) found += library.identify(g.probe, 10, options).size();
  benchmark::DoNotOptimize(found);
  state.counters["comparisons/s"] = benchmark::Counter(
      static_cast<double>(library.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["gallery"] = static_cast<double>(library.size());
}
BENCHMARK(BM_GallerySearch)
    ->ArgNames({"threads", "upright"})
    ->ArgsProduct({{1, 15}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A gallery of kCopies entries of each of a set's records (4,000 for 80), searched by every
// record in turn for its best kTop; on state.range(0) threads (1, and one per core). One iteration is the
// whole sweep of 80 searches. Counters: comparisons per second and the gallery's memory per entry
// (Gallery::memoryBytes, which the Python Gallery.nbytes counts as well, besides the record bytes
// it keeps); state.range(1) chooses the compact layout.
constexpr int kCopies = 50;
constexpr std::size_t kTop = 10;

void sharedSetSearch(benchmark::State& state, const std::string& set) {
  const std::vector<Bytes>& records = bench::ownRecords(set);
  if (records.empty()) {
    state.SkipWithError(("no records in " + bench::ownRecordsFolder(set)).c_str());
    return;
  }
  std::vector<ReadTemplate> probes;
  tavro::Gallery library(state.range(1) != 0 ? tavro::GalleryLayout::compact
                                              : tavro::GalleryLayout::fast);
  library.reserve(records.size() * kCopies);
  for (const Bytes& r : records) probes.push_back(tavro::readForMatching(std::span(r), false));
  for (int copy = 0; copy < kCopies; ++copy)
    for (const ReadTemplate& probe : probes) library.add(probe);
  library.shrinkToFit();
  tavro::SearchOptions options;
  options.threads = static_cast<int>(state.range(0));
  std::size_t found = 0;
  for (auto _ : state)
    for (const ReadTemplate& probe : probes) found += library.identify(probe, kTop, options).size();
  benchmark::DoNotOptimize(found);
  state.counters["comparisons/s"] = benchmark::Counter(
      static_cast<double>(library.size() * probes.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["bytes/entry"] =
      static_cast<double>(library.memoryBytes()) / static_cast<double>(library.size());
  state.counters["threads"] = options.threads;
}

const bool kSharedSetSearchRegistered = [] {
  for (const char* set : bench::kSharedSets)
    benchmark::RegisterBenchmark((std::string("BM_SharedSetSearch/") + set).c_str(),
                                 [set](benchmark::State& state) { sharedSetSearch(state, set); })
        ->ArgNames({"threads", "compact"})
        ->ArgsProduct({{1, static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()))},
                       {0, 1}})
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
