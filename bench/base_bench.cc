// Working-memory costs: one zero-filled block of the sizes extraction asks for.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "tavro/tavro.h"

namespace {

void BM_WorkBufferAllocate(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    tavro::WorkBuffer<std::uint8_t> buf = tavro::WorkBuffer<std::uint8_t>::allocate(bytes);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
// A block map, a 388 x 374 image scaled by 1.2 and padded, and a 640 x 480 one.
BENCHMARK(BM_WorkBufferAllocate)->Arg(3000)->Arg(480 * 464)->Arg(784 * 592);

}  // namespace
