// What reading a template costs the tool and the Python package: the reader's read for matching
// alone, against the same with the conversion on reading before it (readableTemplate: the
// record decoded by structure, and passed through or converted). Run on the library's own
// records of FVC2002 DB1_B (which pass through) and on the standard records of every edition in
// data/interop/formats (most of which are converted).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "shared_records.h"
#include "tavro/tavro.h"

namespace {

namespace fs = std::filesystem;

// The records of every edition, in name order.
const std::vector<bench::Bytes>& editionRecords() {
  static const std::vector<bench::Bytes> records = [] {
    std::vector<bench::Bytes> out;
    const fs::path formats = fs::path(TAVRO_DATA_DIR) / "interop" / "formats";
    for (const char* folder : {"iso2005", "iso2005-1000dpi", "iso2005-twoviews", "iso2011", "ansi2004", "ansi2009"})
      for (const fs::path& f : bench::filesIn(formats / folder)) out.push_back(bench::readFile(f));
    return out;
  }();
  return records;
}

const std::vector<bench::Bytes>& recordsOf(int which) {
  return which == 0 ? bench::ownRecords("fvc2002-db1b") : editionRecords();
}

void BM_ReadForMatching(benchmark::State& state) {
  const auto& records = recordsOf(static_cast<int>(state.range(0)));
  if (records.empty()) return state.SkipWithError("no records");
  for (auto _ : state)
    for (const bench::Bytes& r : records) benchmark::DoNotOptimize(tavro::readForMatching(std::span(r), false));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
}

void BM_ReadableThenReadForMatching(benchmark::State& state) {
  const auto& records = recordsOf(static_cast<int>(state.range(0)));
  if (records.empty()) return state.SkipWithError("no records");
  for (auto _ : state)
    for (const bench::Bytes& r : records) {
      const tavro::ReadableTemplate readable = tavro::readableTemplate(r);
      benchmark::DoNotOptimize(tavro::readForMatching(std::span<const std::uint8_t>(readable.bytes), false));
    }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
}

void BM_DecodeStandardRecord(benchmark::State& state) {
  const auto& records = recordsOf(static_cast<int>(state.range(0)));
  if (records.empty()) return state.SkipWithError("no records");
  for (auto _ : state)
    for (const bench::Bytes& r : records) benchmark::DoNotOptimize(tavro::decodeStandardRecord(r));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
}

// Argument 0: the library's own records; 1: the records of every edition.
BENCHMARK(BM_ReadForMatching)->Arg(0)->Arg(1);
BENCHMARK(BM_ReadableThenReadForMatching)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeStandardRecord)->Arg(0)->Arg(1);

}  // namespace
