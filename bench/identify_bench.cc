// 1:N searches over galleries of distinct synthetic fingers (the gallery file TAVRO_BENCH_GALLERY
// names, bench/synthetic_gallery.h; a gallery of N entries is the file's first N): comparisons per
// second of one probe over a gallery read once, split over threads; the library's search
// (tavro::Gallery) of the mated synthetic probes, with the share found at rank 1; and the search
// the library is used for: each shared set's first impression of every finger among the synthetic
// entries, searched by the set's other impressions, top 10, on one thread and on one per core.
// A benchmark whose gallery file is missing, refused or too small says so and is skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared_records.h"
#include "synthetic_gallery.h"
#include "tavro/tavro.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tavro::ReadTemplate;

constexpr std::int64_t kTenThousand = 10'000;
constexpr std::int64_t kHundredThousand = 100'000;
constexpr std::int64_t kMillion = 1'000'000;
// The mated synthetic probes of one iteration of the library's search.
constexpr std::size_t kSearchProbes = 8;
constexpr std::size_t kTop = 10;

const std::int64_t kCores = std::max<std::int64_t>(1, std::thread::hardware_concurrency());

// Why the gallery file cannot give a gallery of `size` entries (empty when it can).
std::string galleryProblem(std::size_t size, bool probes) {
  const bench::SyntheticGallery& g = bench::syntheticGallery();
  if (!g.error.empty()) return g.error;
  if (g.gallery.size() < size)
    return "the gallery file holds " + std::to_string(g.gallery.size()) + " entries, fewer than " +
           std::to_string(size) + " (make one of " + std::to_string(size) + " with scripts/make-gallery.sh)";
  if (probes && g.probes.empty()) return "the gallery file holds no probe (impression 1)";
  return {};
}

// The first `size` gallery entries read for matching (kept for the benchmarks of that size).
const std::vector<ReadTemplate>& readGallery(std::size_t size) {
  static std::map<std::size_t, std::vector<ReadTemplate>> read;
  auto [place, fresh] = read.try_emplace(size);
  if (fresh) {
    const bench::SyntheticGallery& g = bench::syntheticGallery();
    place->second.reserve(size);
    for (std::size_t k = 0; k < size; ++k)
      place->second.push_back(tavro::readForMatching(std::span(g.gallery[k]), false));
  }
  return place->second;
}

// The library's gallery of the first `size` synthetic entries (`extra` first, when given).
tavro::Gallery libraryGallery(std::size_t size, bool compact, const std::vector<ReadTemplate>& extra = {}) {
  const bench::SyntheticGallery& g = bench::syntheticGallery();
  tavro::Gallery library(compact ? tavro::GalleryLayout::compact : tavro::GalleryLayout::fast);
  library.reserve(size + extra.size());
  for (const ReadTemplate& t : extra) library.add(t);
  for (std::size_t k = 0; k < size; ++k) library.add(std::span<const std::uint8_t>(g.gallery[k]));
  library.shrinkToFit();
  return library;
}

// Each iteration searches the library's gallery once with every probe, for its best kTop, on
// `threads` threads. Counters: comparisons per second, the gallery's memory per entry
// (Gallery::memoryBytes, which the Python Gallery.nbytes counts as well, besides the record bytes
// it keeps) and `rank1`, the share of the searches whose first candidate is the probe's mate
// (mates[k], the index of probe k's finger's entry; the gallery's size when it has none).
void searchEach(benchmark::State& state, const tavro::Gallery& library, const std::vector<ReadTemplate>& probes,
                const std::vector<std::size_t>& mates, int threads) {
  tavro::SearchOptions options;
  options.threads = threads;
  std::size_t first = 0, searches = 0;
  for (auto _ : state)
    for (std::size_t k = 0; k < probes.size(); ++k) {
      const std::vector<tavro::Candidate> found = library.identify(probes[k], kTop, options);
      first += !found.empty() && found.front().index == mates[k];
      ++searches;
    }
  state.counters["comparisons/s"] = benchmark::Counter(
      static_cast<double>(library.size() * probes.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["bytes/entry"] = static_cast<double>(library.memoryBytes()) / static_cast<double>(library.size());
  state.counters["rank1"] = static_cast<double>(first) / static_cast<double>(std::max<std::size_t>(searches, 1));
}

// One probe (a synthetic impression 1) over the first state.range(0) entries: each thread matches
// its share; the rate is the comparisons of all threads. The sets read for matching keep their
// pair tables (some 13 KB an entry), so this one stops at 10^5 entries.
void BM_Identify(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  if (const std::string problem = galleryProblem(n, true); !problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  static std::mutex reading;
  const std::vector<ReadTemplate>* sets = nullptr;
  ReadTemplate probe;
  {
    const std::lock_guard<std::mutex> lock(reading);
    sets = &readGallery(n);
    probe = tavro::readForMatching(std::span(bench::syntheticGallery().probes.front()), false);
  }
  const auto thread = static_cast<std::size_t>(state.thread_index());
  const auto threads = static_cast<std::size_t>(state.threads());
  const std::size_t first = n * thread / threads, last = n * (thread + 1) / threads;
  tavro::MatchWorkspace workspace;
  std::uint64_t comparisons = 0, matches = 0;
  for (auto _ : state) {
    for (std::size_t k = first; k < last; ++k)
      matches += tavro::matchRead(probe, (*sets)[k], 4, false, workspace).code == tavro::Status::ok;
    comparisons += last - first;
  }
  benchmark::DoNotOptimize(matches);
  state.counters["comparisons/s"] = benchmark::Counter(static_cast<double>(comparisons), benchmark::Counter::kIsRate);
  state.counters["gallery"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Identify)
    ->ArgName("gallery")
    ->Arg(kTenThousand)
    ->Arg(kHundredThousand)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Threads(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The library's search of the first kSearchProbes mated synthetic probes (impression 1 of the
// first fingers) over the first state.range(0) entries, top 10, on state.range(1) threads;
// state.range(2) chooses the compact layout (counters: searchEach).
void BM_GallerySearch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  if (const std::string problem = galleryProblem(n, true); !problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  const bench::SyntheticGallery& g = bench::syntheticGallery();
  const tavro::Gallery library = libraryGallery(n, state.range(2) != 0);
  std::vector<ReadTemplate> probes;
  std::vector<std::size_t> mates;  // the probe's finger's entry, or n when it is not among the first n
  for (std::size_t k = 0; k < g.probes.size() && probes.size() < kSearchProbes; ++k) {
    const auto end = g.galleryFingers.begin() + static_cast<std::ptrdiff_t>(n);
    const auto at = std::lower_bound(g.galleryFingers.begin(), end, g.probeFingers[k]);
    probes.push_back(tavro::readForMatching(std::span(g.probes[k]), false));
    mates.push_back(at != end && *at == g.probeFingers[k] ? static_cast<std::size_t>(at - g.galleryFingers.begin()) : n);
  }
  searchEach(state, library, probes, mates, static_cast<int>(state.range(1)));
}
BENCHMARK(BM_GallerySearch)
    ->ArgNames({"gallery", "threads", "compact"})
    ->ArgsProduct({{kTenThousand, kHundredThousand, kMillion}, {1, kCores}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A shared set's prints by finger: "101_1.pgm" is impression 1 of finger 101, in name order.
std::map<std::string, std::vector<Bytes>> ownRecordsByFinger(const std::string& set) {
  std::map<std::string, std::vector<Bytes>> out;
  for (const auto& f : bench::filesIn(bench::ownRecordsFolder(set))) {
    const std::string stem = f.stem().string();
    if (f.extension() != ".pgm" || stem.find('_') == std::string::npos) continue;
    if (Bytes r = bench::recordOfPgm(f); !r.empty()) out[stem.substr(0, stem.find('_'))].push_back(std::move(r));
  }
  return out;
}

// The first impression of each of a set's fingers among state.range(0) synthetic entries
// (0: the set's fingers alone, which needs no gallery file), searched by every other impression
// of the set for its best kTop, on state.range(1) threads; state.range(2) chooses the compact
// layout. One iteration is the whole sweep (70 searches for 10 fingers of 8; counters:
// searchEach, and the threads).
void sharedSetSearch(benchmark::State& state, const std::string& set) {
  const auto synthetic = static_cast<std::size_t>(state.range(0));
  const std::map<std::string, std::vector<Bytes>> fingers = ownRecordsByFinger(set);
  if (fingers.empty()) {
    state.SkipWithError(("no records in " + bench::ownRecordsFolder(set)).c_str());
    return;
  }
  if (synthetic > 0)
    if (const std::string problem = galleryProblem(synthetic, false); !problem.empty()) {
      state.SkipWithError(problem.c_str());
      return;
    }
  std::vector<ReadTemplate> mates, probes;
  std::vector<std::size_t> mateOf;  // each probe's finger's entry
  for (const auto& [finger, records] : fingers) {
    for (std::size_t k = 1; k < records.size(); ++k) {
      probes.push_back(tavro::readForMatching(std::span(records[k]), false));
      mateOf.push_back(mates.size());
    }
    mates.push_back(tavro::readForMatching(std::span(records.front()), false));
  }
  const tavro::Gallery library = libraryGallery(synthetic, state.range(2) != 0, mates);
  searchEach(state, library, probes, mateOf, static_cast<int>(state.range(1)));
  state.counters["threads"] = static_cast<double>(state.range(1));
}

const bool kSharedSetSearchRegistered = [] {
  for (const char* set : bench::kSharedSets)
    benchmark::RegisterBenchmark((std::string("BM_SharedSetSearch/") + set).c_str(),
                                 [set](benchmark::State& state) { sharedSetSearch(state, set); })
        ->ArgNames({"synthetic", "threads", "compact"})
        ->ArgsProduct({{0, kTenThousand}, {1, kCores}, {0, 1}})
        // 70 searches of 10^5 or 10^6 entries: on every core only.
        ->ArgsProduct({{kHundredThousand, kMillion}, {kCores}, {0, 1}})
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
