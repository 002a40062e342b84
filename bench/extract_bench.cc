// FP_GetISOminutiaEx on the shared prints: one 388 x 374 and one 640 x 480 image on one thread,
// and every image of both sets with one thread per core.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tavroapi.h"

namespace {

struct Grey {
  int w = 0, h = 0;
  std::vector<std::uint8_t> pixels;
};

Grey readPgm(const std::string& path) {
  Grey g;
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  if (!(in >> magic >> g.w >> g.h >> maxval) || magic != "P5") return {};
  in.get();
  g.pixels.resize(static_cast<std::size_t>(g.w * g.h));
  in.read(reinterpret_cast<char*>(g.pixels.data()), static_cast<std::streamsize>(g.pixels.size()));
  return g;
}

void BM_GetIsoMinutiaEx(benchmark::State& state, const char* relative) {
  const Grey g = readPgm(std::string(TAVRO_SHARED_DIR) + relative);
  if (g.pixels.empty()) {
    state.SkipWithError("no shared print");
    return;
  }
  std::vector<std::uint8_t> record(510);
  for (auto _ : state)
    benchmark::DoNotOptimize(FP_GetISOminutiaEx(665, g.pixels.data(), g.w, g.h, record.data()));
}
BENCHMARK_CAPTURE(BM_GetIsoMinutiaEx, fvc2002_388x374, "/data/fvc2002-db1b/pgm/101_1.pgm")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GetIsoMinutiaEx, fvc2004_640x480, "/data/fvc2004-db1b/pgm/102_1.pgm")
    ->Unit(benchmark::kMillisecond);

// All 160 shared prints per iteration, split over one thread per core.
void BM_GetIsoMinutiaExWholeSets(benchmark::State& state) {
  std::vector<Grey> images;
  for (const char* set : {"fvc2002-db1b", "fvc2004-db1b"}) {
    const auto dir = std::filesystem::path(TAVRO_SHARED_DIR) / "data" / set / "pgm";
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir)) images.push_back(readPgm(e.path().string()));
  }
  if (images.empty()) {
    state.SkipWithError("no shared prints");
    return;
  }
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : state) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        std::vector<std::uint8_t> record(510);
        for (std::size_t k = next++; k < images.size(); k = next++)
          benchmark::DoNotOptimize(FP_GetISOminutiaEx(665, images[k].pixels.data(), images[k].w,
                                                      images[k].h, record.data()));
      });
    for (auto& t : pool) t.join();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(images.size()));
  state.counters["threads"] = threads;
}
BENCHMARK(BM_GetIsoMinutiaExWholeSets)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
