// Matches per second of the match exports on realistic pairs: genuine (the same minutiae turned,
// shifted, jittered and partly lost) and impostor (independent minutiae), 20, 40 and 80 minutiae
// in an image-sized frame; every pair of the shared prints' records, the library's own and other
// extractors'; and the time of one match of the sets whose pair relations repeat most.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tavro/tavro.h"
#include "tavroapi.h"
#include "shared_records.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Rng {
  std::uint32_t state;
  std::uint32_t next() { return state = state * 1664525u + 1013904223u; }
  int below(int n) { return static_cast<int>((next() >> 8) % static_cast<std::uint32_t>(n)); }
};

struct Point {
  int x, y, angle;  // angle in 360/256 units
};

Bytes isoRecord(const std::vector<Point>& points, int width, int height) {
  Bytes r(30 + 6 * points.size(), 0);
  const char header[] = "FMR\0 20";
  for (int k = 0; k < 8; ++k) r[k] = static_cast<std::uint8_t>(header[k]);
  tavro::writeBe32(&r[8], static_cast<std::uint32_t>(r.size()));
  tavro::writeBe16(&r[14], static_cast<std::uint16_t>(width));
  tavro::writeBe16(&r[16], static_cast<std::uint16_t>(height));
  r[19] = r[21] = 197;
  r[22] = 1;
  r[26] = 100;
  r[27] = static_cast<std::uint8_t>(points.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    std::uint8_t* e = &r[28 + 6 * k];
    e[0] = static_cast<std::uint8_t>(0x40 | (points[k].x >> 8));
    e[1] = static_cast<std::uint8_t>(points[k].x);
    tavro::writeBe16(e + 2, static_cast<std::uint16_t>(points[k].y));
    e[4] = static_cast<std::uint8_t>(points[k].angle);
    e[5] = 100;
  }
  return r;
}

constexpr int kWidth = 404, kHeight = 390;

std::vector<Point> randomPoints(int n, Rng& rng) {
  std::vector<Point> v;
  for (int k = 0; k < n; ++k)
    v.push_back({40 + rng.below(kWidth - 80), 40 + rng.below(kHeight - 80), rng.below(256)});
  return v;
}

// The same finger again: turned by a few degrees, shifted, jittered, a tenth lost.
std::vector<Point> impressionOf(const std::vector<Point>& base, Rng& rng) {
  const double phi = (rng.below(21) - 10) * 3.14159265358979 / 180.0;
  const int sx = rng.below(31) - 15, sy = rng.below(31) - 15;
  std::vector<Point> v;
  for (const Point& p : base) {
    if (rng.below(10) == 0) continue;
    const double dx = p.x - kWidth / 2.0, dy = p.y - kHeight / 2.0;
    const int x = static_cast<int>(kWidth / 2.0 + dx * std::cos(phi) - dy * std::sin(phi)) + sx +
                  rng.below(5) - 2;
    const int y = static_cast<int>(kHeight / 2.0 + dx * std::sin(phi) + dy * std::cos(phi)) + sy +
                  rng.below(5) - 2;
    if (x < 0 || y < 0 || x > kWidth || y > kHeight) continue;
    v.push_back({x, y, (p.angle + rng.below(5) - 2 + 256) % 256});
  }
  return v;
}

struct Pair {
  Bytes first, second;
};

Pair makePair(int n, bool genuine) {
  Rng rng{static_cast<std::uint32_t>(n * 7919 + (genuine ? 1 : 2))};
  const auto a = randomPoints(n, rng);
  const auto b = genuine ? impressionOf(a, rng) : randomPoints(n, rng);
  return {isoRecord(a, kWidth, kHeight), isoRecord(b, kWidth, kHeight)};
}

void BM_CodeMatch(benchmark::State& state) {
  const Pair p = makePair(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state)
    benchmark::DoNotOptimize(FP_CodeMatch(0, p.first.data(), p.second.data(), 4));
  state.SetItemsProcessed(state.iterations());
}

void BM_CodeMatchEx(benchmark::State& state) {
  Pair p = makePair(static_cast<int>(state.range(0)), state.range(1) != 0);
  std::uint32_t score = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(FP_CodeMatchEx(0, p.first.data(), p.second.data(), 4, &score));
  state.SetItemsProcessed(state.iterations());
}

void pairs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"minutiae", "genuine"});
  for (int n : {20, 40, 80})
    for (int genuine : {1, 0}) b->Args({n, genuine});
}

// Every ordered pair of the small real set (eleven real prints, 16 to 55 minutiae).
void BM_CodeMatchRealRecords(benchmark::State& state) {
  const bench::RealSet& set = bench::realSet();
  const std::vector<Bytes>& records = set.records;
  if (records.empty()) {
    state.SkipWithError(("no records in " + set.source).c_str());
    return;
  }
  std::size_t k = 0;
  for (auto _ : state) {
    const Bytes& a = records[k % records.size()];
    const Bytes& b = records[(k / records.size()) % records.size()];
    benchmark::DoNotOptimize(FP_CodeMatch(0, a.data(), b.data(), 4));
    ++k;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CodeMatchRealRecords);

// The matcher core alone on the same pairs, read once, with one workspace reused throughout (as
// a 1:N search runs it).
void BM_CoreRealRecordsReusedWorkspace(benchmark::State& state) {
  const bench::RealSet& real = bench::realSet();
  std::vector<tavro::MinutiaSet> sets;
  for (const Bytes& r : real.records) {
    tavro::MinutiaSet set;
    if (tavro::isAccepted(tavro::readTemplate(std::span(r), set))) sets.push_back(set);
  }
  if (sets.empty()) {
    state.SkipWithError(("no records in " + real.source).c_str());
    return;
  }
  tavro::MatchWorkspace workspace;
  std::size_t k = 0;
  for (auto _ : state) {
    const auto& a = sets[k % sets.size()];
    const auto& b = sets[(k / sets.size()) % sets.size()];
    benchmark::DoNotOptimize(tavro::stages::matchMinutiaSets(
        a, b, std::max(a.width, b.width), std::max(a.height, b.height), workspace));
    ++k;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoreRealRecordsReusedWorkspace);

// FP_CodeMatch at level 4 on every pair i < j of one set's records (3,160 pairs for 80 records);
// items/s are pairs/s.
void codeMatchAllPairs(benchmark::State& state, const std::vector<Bytes>& records,
                       const std::string& folder) {
  if (records.size() < 2) {
    state.SkipWithError(("no records in " + folder).c_str());
    return;
  }
  std::int64_t matches = 0;
  for (auto _ : state)
    for (std::size_t i = 0; i < records.size(); ++i)
      for (std::size_t j = i + 1; j < records.size(); ++j)
        matches += FP_CodeMatch(0, records[i].data(), records[j].data(), 4) == TAVRO_OK;
  benchmark::DoNotOptimize(matches);
  const auto n = static_cast<std::int64_t>(records.size());
  state.SetItemsProcessed(state.iterations() * (n * (n - 1) / 2));
  state.counters["records"] = static_cast<double>(n);
}

// The same pairs in an order where no record comes back within kUnrepeatedCalls calls, so that
// each call reads both templates afresh (no template the entry points read recently recurs).
constexpr std::size_t kUnrepeatedCalls = 8;
std::vector<std::pair<std::size_t, std::size_t>> unrepeatedPairOrder(std::size_t n) {
  std::vector<std::pair<std::size_t, std::size_t>> left, order;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) left.emplace_back(i, j);
  std::vector<std::size_t> lastCall(n, 0);  // call number + 1 of each record's last use
  while (!left.empty()) {
    const std::size_t call = order.size() + 1;
    auto fresh = [&](std::size_t r) { return lastCall[r] == 0 || call - lastCall[r] > kUnrepeatedCalls; };
    auto pick = std::find_if(left.begin(), left.end(),
                             [&](const auto& p) { return fresh(p.first) && fresh(p.second); });
    if (pick == left.end()) pick = left.begin();  // the last few pairs, where no order avoids it
    lastCall[pick->first] = lastCall[pick->second] = call;
    order.push_back(*pick);
    left.erase(pick);
  }
  return order;
}

void codeMatchPairsUnrepeated(benchmark::State& state, const std::vector<Bytes>& records,
                              const std::string& folder) {
  if (records.size() < 2) {
    state.SkipWithError(("no records in " + folder).c_str());
    return;
  }
  const auto order = unrepeatedPairOrder(records.size());
  std::int64_t matches = 0;
  for (auto _ : state)
    for (const auto& [i, j] : order)
      matches += FP_CodeMatch(0, records[i].data(), records[j].data(), 4) == TAVRO_OK;
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(order.size()));
  state.counters["records"] = static_cast<double>(records.size());
}

const bool kAllPairsRegistered = [] {
  for (const char* set : bench::kSharedSets) {
    benchmark::RegisterBenchmark(
        (std::string("BM_CodeMatchAllPairs/own/") + set).c_str(),
        [set](benchmark::State& state) {
          codeMatchAllPairs(state, bench::ownRecords(set), bench::ownRecordsFolder(set));
        })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        (std::string("BM_CodeMatchAllPairsUnrepeated/own/") + set).c_str(),
        [set](benchmark::State& state) {
          codeMatchPairsUnrepeated(state, bench::ownRecords(set), bench::ownRecordsFolder(set));
        })
        ->Unit(benchmark::kMillisecond);
    for (const char* extractor : bench::kInteropExtractors)
      benchmark::RegisterBenchmark(
          (std::string("BM_CodeMatchAllPairs/") + extractor + "/" + set).c_str(),
          [set, extractor](benchmark::State& state) {
            codeMatchAllPairs(state, bench::interopRecords(extractor, set),
                              bench::interopFolder(extractor, set));
          })
          ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

// Sets whose pair relations repeat: 90 minutiae of one direction on one point, on a line 3 pixels
// apart, on a 10 x 9 grid 30 pixels apart and on one 1 pixel apart (a cluster of distinct
// minutiae whose relations all pass each other's tests); 90 zero-filled entries (x, y, angle, type and quality
// 0, what a block that failed its checks leaves behind), and a real record's minutiae followed by
// zero-filled entries up to 90.
enum class Degenerate { point, line, grid, cluster, packed10, packed30, zeros, realThenZeros };
constexpr int kDegenerateCount = 90;
constexpr std::size_t kIsoEntryOffset = 28, kIsoEntryBytes = 6, kIsoTrailerBytes = 2;

// A record holding the given one's minutiae and then zero-filled entries up to kDegenerateCount.
Bytes withZeroEntries(Bytes record) {
  const std::size_t n = record[27];
  const auto extended = record.begin() + static_cast<std::ptrdiff_t>(kIsoEntryOffset + kIsoEntryBytes * n);
  record.insert(extended, kIsoEntryBytes * (kDegenerateCount - n), 0);
  record[27] = static_cast<std::uint8_t>(kDegenerateCount);
  tavro::writeBe32(&record[8], static_cast<std::uint32_t>(record.size()));
  return record;
}

Bytes degenerateRecord(Degenerate kind, const Bytes& real) {
  constexpr int kAngle = 64, kLineStep = 3, kGridColumns = 10, kGridStep = 30, kOrigin = 60;
  // Packed sets: random positions in a small square and angles within 40 degrees (28 units), so
  // that neither the relations nor the set-1 entries repeat.
  constexpr int kPackedAngles = 28;
  Rng rng{12345};
  auto packed = [&](int side) {
    return Point{kWidth / 2 + rng.below(side), kHeight / 2 + rng.below(side), kAngle + rng.below(kPackedAngles)};
  };
  std::vector<Point> points;
  for (int k = 0; k < kDegenerateCount; ++k) {
    switch (kind) {
      case Degenerate::point: points.push_back({kWidth / 2, kHeight / 2, kAngle}); break;
      case Degenerate::line: points.push_back({kOrigin + kLineStep * k, kHeight / 2, kAngle}); break;
      case Degenerate::grid:
        points.push_back({kOrigin + kGridStep * (k % kGridColumns), kOrigin + kGridStep * (k / kGridColumns), kAngle});
        break;
      case Degenerate::cluster:
        points.push_back({kWidth / 2 + k % kGridColumns, kHeight / 2 + k / kGridColumns, kAngle});
        break;
      case Degenerate::packed10: points.push_back(packed(10)); break;
      case Degenerate::packed30: points.push_back(packed(30)); break;
      case Degenerate::zeros:
      case Degenerate::realThenZeros: break;
    }
  }
  if (kind == Degenerate::zeros) return withZeroEntries(isoRecord({}, kWidth, kHeight));
  if (kind == Degenerate::realThenZeros) return withZeroEntries(real);
  return isoRecord(points, kWidth, kHeight);
}

// One FP_CodeMatch of a degenerate set against itself (second = 0) or against the library's
// record of the first FVC2002 print (second = 1).
void BM_CodeMatchDegenerate(benchmark::State& state, Degenerate kind) {
  const auto& own = bench::ownRecords(bench::kSharedSets[0]);
  if (own.empty()) {
    state.SkipWithError(("no records in " + bench::ownRecordsFolder(bench::kSharedSets[0])).c_str());
    return;
  }
  const Bytes first = degenerateRecord(kind, own[0]);
  const Bytes& second = state.range(0) == 0 ? first : own[0];
  for (auto _ : state) benchmark::DoNotOptimize(FP_CodeMatch(0, first.data(), second.data(), 4));
  state.SetItemsProcessed(state.iterations());
}
void againstSelfAndReal(benchmark::internal::Benchmark* b) {
  b->ArgName("real")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_CodeMatchDegenerate, point, Degenerate::point)->Apply(againstSelfAndReal);
BENCHMARK_CAPTURE(BM_CodeMatchDegenerate, line, Degenerate::line)->Apply(againstSelfAndReal);
BENCHMARK_CAPTURE(BM_CodeMatchDegenerate, grid, Degenerate::grid)->Apply(againstSelfAndReal);
BENCHMARK_CAPTURE(BM_CodeMatchDegenerate, cluster, Degenerate::cluster)->Apply(againstSelfAndReal);
BENCHMARK_CAPTURE(BM_CodeMatchDegenerate, packed10, Degenerate::packed10)->Apply(againstSelfAndReal);
BENCHMARK_CAPTURE(BM_CodeMatchDegenerate, packed30, Degenerate::packed30)->Apply(againstSelfAndReal);
BENCHMARK_CAPTURE(BM_CodeMatchDegenerate, zeros, Degenerate::zeros)->Apply(againstSelfAndReal);
BENCHMARK_CAPTURE(BM_CodeMatchDegenerate, realThenZeros, Degenerate::realThenZeros)->Apply(againstSelfAndReal);

BENCHMARK(BM_CodeMatch)->Apply(pairs);
BENCHMARK(BM_CodeMatch)->Apply(pairs)->ThreadPerCpu()->UseRealTime();
BENCHMARK(BM_CodeMatchEx)->Apply(pairs);
BENCHMARK(BM_CodeMatchEx)->Apply(pairs)->ThreadPerCpu()->UseRealTime();

}  // namespace
