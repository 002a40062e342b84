// Template files: a 510-byte ISO record (80 minutiae) written and read back.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tavro/tavro.h"

namespace {

// A record has 28 bytes before its first minutia, 6 bytes for each minutia and a 2-byte extended
// data length: 28 + 6 * 80 + 2 = 510.
constexpr std::uint32_t kLargestRecord = 510;

void BM_SaveLoadIsoFile(benchmark::State& state) {
  const std::string path =
      (std::filesystem::temp_directory_path() / "tavro-bench-record.iso").string();
  std::vector<std::uint8_t> record(kLargestRecord, 0x5A);
  // Neither file call is given a size, so the record must state its own length, big-endian in the
  // four bytes from offset 8.
  tavro::writeBe32(record.data() + 8, kLargestRecord);
  std::vector<std::uint8_t> back(kLargestRecord);
  for (auto _ : state) {
    if (tavro::saveTemplateFile(path.c_str(), tavro::RecordKind::iso, record.data()) !=
            tavro::Status::ok ||
        tavro::loadTemplateFile(path.c_str(), tavro::RecordKind::iso, back.data()) !=
            tavro::Status::ok) {
      state.SkipWithError("template file could not be written or read");
      break;
    }
    benchmark::DoNotOptimize(back.data());
  }
  // A failed iteration leaves the loop by break, so the file is removed then too.
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveLoadIsoFile);

}  // namespace
