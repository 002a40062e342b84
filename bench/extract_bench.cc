// Extraction on the shared prints: the per-image mean over every print of each set on one thread,
// each stage's share of it, and the batch rate on one thread per core, in the library and through
// the `tavro extract` tool, against the rate that perfect scaling of the one-thread rate gives.
//
// Pin the one-thread benchmarks to one core (taskset -c N ... --benchmark_filter='Set|Stage');
// the batch benchmarks use one thread per core (or TAVRO_BATCH_THREADS) and measure their own
// one-thread rate first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tavro/tavro.h"
#include "tavroapi.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kHandle = 665;
constexpr std::size_t kRecordRoom = 510;
constexpr const char* kSets[] = {"fvc2002-db1b", "fvc2004-db1b"};
// The batch rate is met when it reaches this share of the cores times the one-thread rate.
constexpr double kScalingTarget = 0.9;

struct Grey {
  std::string path;
  int w = 0, h = 0;
  std::vector<std::uint8_t> pixels;
};

Grey readPgm(const fs::path& path) {
  Grey g;
  g.path = path.string();
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  if (!(in >> magic >> g.w >> g.h >> maxval) || magic != "P5") return {};
  in.get();
  g.pixels.resize(static_cast<std::size_t>(g.w) * static_cast<std::size_t>(g.h));
  in.read(reinterpret_cast<char*>(g.pixels.data()), static_cast<std::streamsize>(g.pixels.size()));
  return g;
}

// The prints of one shared set in name order, read once.
const std::vector<Grey>& sharedSet(const std::string& set) {
  static std::vector<std::pair<std::string, std::vector<Grey>>> sets;
  for (const auto& [name, images] : sets)
    if (name == set) return images;
  std::vector<fs::path> paths;
  const fs::path dir = fs::path(TAVRO_DATA_DIR) / set / "pgm";
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".pgm") paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  std::vector<Grey> images;
  for (const fs::path& p : paths)
    if (Grey g = readPgm(p); !g.pixels.empty()) images.push_back(std::move(g));
  sets.emplace_back(set, std::move(images));
  return sets.back().second;
}

std::vector<const Grey*> bothSets() {
  std::vector<const Grey*> all;
  for (const char* set : kSets)
    for (const Grey& g : sharedSet(set)) all.push_back(&g);
  return all;
}

void extractAll(const std::vector<const Grey*>& images, std::uint8_t* record) {
  for (const Grey* g : images)
    benchmark::DoNotOptimize(FP_GetISOminutiaEx(kHandle, g->pixels.data(), g->w, g->h, record));
}

// Every print of a set per iteration, one thread; `per_image` is the mean time of one print.
void BM_ExtractSet(benchmark::State& state, const char* set) {
  const std::vector<Grey>& images = sharedSet(set);
  if (images.empty()) {
    state.SkipWithError(("no prints in " + (fs::path(TAVRO_DATA_DIR) / set / "pgm").string()).c_str());
    return;
  }
  std::vector<const Grey*> list;
  for (const Grey& g : images) list.push_back(&g);
  std::vector<std::uint8_t> record(kRecordRoom);
  for (auto _ : state) extractAll(list, record.data());
  const auto n = static_cast<double>(images.size());
  state.counters["images"] = n;
  state.counters["per_image"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_ExtractSet, fvc2002_388x374, "fvc2002-db1b")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExtractSet, fvc2004_640x480, "fvc2004-db1b")->Unit(benchmark::kMillisecond);

// Times the stages of a real extraction: the observer is asked whether it wants each stage at the
// moment the stage has produced its result, notes the time and declines, so no stage data is
// built and the pipeline runs as it does without an observer. The time since the previous stage
// (or the start) is the stage's; the stages of one pipeline step are added up.
class StageClock final : public tavro::StageObserver {
 public:
  static constexpr std::size_t kSteps = 26;

  void start() { last_ = Clock::now(); }
  [[nodiscard]] bool wants(tavro::StageId id) const override {
    const Clock::time_point now = Clock::now();
    const tavro::StageInfo* info = tavro::stageInfo(id);
    if (info != nullptr && info->step >= 0 && static_cast<std::size_t>(info->step) < kSteps)
      seconds_[static_cast<std::size_t>(info->step)] += std::chrono::duration<double>(now - last_).count();
    last_ = now;
    return false;
  }
  void onStage(tavro::StageId, const tavro::StageData&) override {}
  [[nodiscard]] double seconds(std::size_t step) const { return seconds_[step]; }

 private:
  mutable Clock::time_point last_;
  mutable std::array<double, kSteps> seconds_{};
};

// The name of a step's counter: its number and its first stage's name.
std::string stepName(std::size_t step) {
  for (const tavro::StageInfo& s : tavro::kStages)
    if (static_cast<std::size_t>(s.step) == step) {
      char prefix[8];
      std::snprintf(prefix, sizeof prefix, "%02zu-", step);
      return prefix + std::string(s.name);
    }
  return {};
}

// Each step's mean time per print (ms) and share of the extraction (%). Step 00 holds what comes
// before the enhancement: allocation, resampling, centring and the finger test; the resampling
// and the finger test alone are timed apart on the same prints ("resample", "presence").
void BM_StageShares(benchmark::State& state, const char* set) {
  const std::vector<Grey>& images = sharedSet(set);
  if (images.empty()) {
    state.SkipWithError(("no prints in " + (fs::path(TAVRO_DATA_DIR) / set / "pgm").string()).c_str());
    return;
  }
  StageClock clock;
  std::vector<std::uint8_t> record(kRecordRoom);
  double total = 0, resample = 0, presence = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    for (const Grey& g : images) {
      const Clock::time_point begin = Clock::now();
      clock.start();
      benchmark::DoNotOptimize(tavro::stages::extractIsoTemplate(kHandle, g.pixels.data(), g.w, g.h,
                                                                 record.data(), &clock));
      total += std::chrono::duration<double>(Clock::now() - begin).count();
      state.PauseTiming();
      const tavro::stages::ExtractionSizes s = tavro::stages::extractionSizes(g.w, g.h);
      auto scaled = tavro::Image<std::uint8_t>::allocate(s.scaledWidth, s.scaledHeight);
      auto padded = tavro::Image<std::uint8_t>::allocate(s.paddedWidth, s.paddedHeight);
      const Clock::time_point r0 = Clock::now();
      benchmark::DoNotOptimize(tavro::stages::resampleBicubic(
          tavro::ImageView<const std::uint8_t>(g.pixels.data(), g.w, g.h), scaled.view()));
      const Clock::time_point r1 = Clock::now();
      tavro::stages::centreOnCanvas(scaled.view(), padded.view());
      const Clock::time_point p0 = Clock::now();
      benchmark::DoNotOptimize(tavro::stages::measureFingerPresence(padded.view()));
      const Clock::time_point p1 = Clock::now();
      resample += std::chrono::duration<double>(r1 - r0).count();
      presence += std::chrono::duration<double>(p1 - p0).count();
      state.ResumeTiming();
      ++runs;
    }
  }
  if (runs == 0) return;
  const double ms = 1e3 / static_cast<double>(runs);
  state.counters["per_image_ms"] = total * ms;
  state.counters["resample_ms"] = resample * ms;
  state.counters["presence_ms"] = presence * ms;
  for (std::size_t step = 0; step < StageClock::kSteps; ++step) {
    const std::string name = stepName(step);
    if (name.empty()) continue;
    state.counters[name + "_ms"] = clock.seconds(step) * ms;
    state.counters[name + "_%"] = total > 0 ? 100.0 * clock.seconds(step) / total : 0.0;
  }
}
BENCHMARK_CAPTURE(BM_StageShares, fvc2002_388x374, "fvc2002-db1b")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_StageShares, fvc2004_640x480, "fvc2004-db1b")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The batch benchmarks' thread count: TAVRO_BATCH_THREADS when set to a positive number (to
// measure on the cores a run is pinned to, e.g. taskset -c 11-14 with 4), else one per core.
unsigned batchThreads() {
  if (const char* set = std::getenv("TAVRO_BATCH_THREADS"); set != nullptr && std::atoi(set) > 0)
    return static_cast<unsigned>(std::atoi(set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The rate (prints per second) of one thread over both sets, the best of `passes`.
double oneThreadRate(const std::vector<const Grey*>& images, int passes) {
  std::vector<std::uint8_t> record(kRecordRoom);
  double best = 0;
  for (int p = 0; p < passes; ++p) {
    const Clock::time_point begin = Clock::now();
    extractAll(images, record.data());
    const double s = std::chrono::duration<double>(Clock::now() - begin).count();
    best = std::max(best, static_cast<double>(images.size()) / s);
  }
  return best;
}

// The rate counters of a batch: the rate, the one-thread rate, the target (0.9 x cores x the
// one-thread rate) and the scaling (rate / (cores x one-thread rate); the target is met at 0.9).
void batchCounters(benchmark::State& state, double seconds, std::size_t prints, double single) {
  const double rate = seconds > 0 ? static_cast<double>(prints) / seconds : 0.0;
  const double threads = batchThreads();
  state.counters["threads"] = threads;
  state.counters["prints_per_s"] = rate;
  state.counters["one_thread_per_s"] = single;
  state.counters["target_per_s"] = kScalingTarget * threads * single;
  state.counters["scaling"] = single > 0 ? rate / (threads * single) : 0.0;
}

// Both sets per iteration, split over one thread per core in the library (pixels in memory).
void BM_BatchLibrary(benchmark::State& state) {
  const std::vector<const Grey*> images = bothSets();
  if (images.empty()) {
    state.SkipWithError(("no prints in " + std::string(TAVRO_DATA_DIR)).c_str());
    return;
  }
  const double single = oneThreadRate(images, 2);
  double seconds = 0;
  std::size_t prints = 0;
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < batchThreads(); ++t)
      pool.emplace_back([&] {
        std::vector<std::uint8_t> record(kRecordRoom);
        for (std::size_t k = next++; k < images.size(); k = next++)
          benchmark::DoNotOptimize(FP_GetISOminutiaEx(kHandle, images[k]->pixels.data(), images[k]->w,
                                                      images[k]->h, record.data()));
      });
    for (auto& t : pool) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - begin).count();
    prints += images.size();
  }
  batchCounters(state, seconds, prints, single);
}
BENCHMARK(BM_BatchLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Runs the program with the arguments, its standard output thrown away, and waits for it; true
// when it exits with 0. Started directly, not through a shell, so that only the program is timed.
bool runQuietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The time of one run of the tool over both sets on `threads` threads, in seconds (0 on failure).
double toolRun(std::vector<std::string> args, unsigned threads) {
  args[3] = std::to_string(threads);
  const Clock::time_point begin = Clock::now();
  if (!runQuietly(args)) return 0;
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Both sets per iteration through `tavro extract` (files read, records written into the folder
// of the previous iteration's, on the batch's threads), the process started and waited for. The
// tool is TAVRO_BATCH_TOOL when set (another build's, to compare), else this build's. Besides
// the counters of the library batch: the tool's own one-thread rate (the best of two runs with
// --threads 1) and `own_scaling`, the rate against the batch's threads times that rate.
void BM_BatchTool(benchmark::State& state) {
  const std::vector<const Grey*> images = bothSets();
  const char* chosen = std::getenv("TAVRO_BATCH_TOOL");
  const fs::path tool = chosen != nullptr && *chosen != '\0' ? fs::path(chosen) : fs::path(TAVRO_TOOL_PATH);
  if (images.empty() || !fs::exists(tool)) {
    state.SkipWithError((images.empty() ? "no prints in " + std::string(TAVRO_DATA_DIR) : "no tool at " + tool.string()).c_str());
    return;
  }
  // The two sets share their file names: the tool reads them through links named by set, so
  // that one run writes all the records into one folder.
  const fs::path base = fs::temp_directory_path() / ("tavro-batch-" + std::to_string(::getpid()));
  const fs::path in = base / "in", out = base / "out";
  std::error_code ec;
  fs::create_directories(in, ec);
  std::vector<std::string> args{tool.string(), "extract", "--threads", "", "-o", out.string()};
  for (const Grey* g : images) {
    const fs::path source(g->path);
    const fs::path link = in / (source.parent_path().parent_path().filename().string() + "_" +
                                source.filename().string());
    fs::create_symlink(source, link, ec);
    args.push_back(link.string());
  }
  const double single = oneThreadRate(images, 2);
  double ownSingle = 0;
  for (int pass = 0; pass < 2; ++pass)
    if (const double s = toolRun(args, 1); s > 0)
      ownSingle = std::max(ownSingle, static_cast<double>(images.size()) / s);
  double seconds = 0;
  std::size_t prints = 0;
  for (auto _ : state) {
    const double s = toolRun(args, batchThreads());
    if (s <= 0) {
      state.SkipWithError("tavro extract failed");
      break;
    }
    seconds += s;
    prints += images.size();
  }
  fs::remove_all(base, ec);
  batchCounters(state, seconds, prints, single);
  state.counters["own_one_thread_per_s"] = ownSingle;
  state.counters["own_scaling"] =
      ownSingle > 0 && seconds > 0 ? static_cast<double>(prints) / seconds / (batchThreads() * ownSingle) : 0.0;
}
BENCHMARK(BM_BatchTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
