// Worker threads: how many a run asks for, and a pool that runs one task on each.
#pragma once

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace tavro {

// `requested` threads, or one per core (at least one) for 0 or less: per core the process may
// run on, where the system tells (a run confined to some cores, by taskset or a container's CPU
// set, gets as many threads as it has cores instead of one per core of the machine).
[[nodiscard]] inline int threadCount(int requested) {
  if (requested > 0) return requested;
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
#endif
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Runs `work` on `threads` new threads (at least one) and waits for them all. The threads share
// their work through whatever `work` captures. When a thread cannot be started, those already
// running are waited for and the failure is thrown on.
template <class Work>
void runOnThreads(int threads, const Work& work) {
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(std::max(threads, 1)));
  std::exception_ptr failure;
  try {
    for (int t = 0; t < std::max(threads, 1); ++t) pool.emplace_back(work);
  } catch (...) {
    failure = std::current_exception();
  }
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tavro
