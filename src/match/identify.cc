// The 1:N search: a shared counter hands out gallery entries to the worker threads, each with its
// own workspace; the calling thread is one of the workers.
#include "match/identify.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/threads.h"

namespace tavro::match {

int searchThreads(int requested, std::size_t n) {
  const auto threads = std::min(static_cast<std::size_t>(threadCount(requested)), std::max<std::size_t>(n, 1));
  return static_cast<int>(threads);
}

ReaderOutcome Gallery::add(std::span<const std::uint8_t> bytes,
                           const templates::ScrambleKeys& keys) {
  entries_.push_back(readForMatching(bytes, false, keys));
  return entries_.back().outcome;
}

void Gallery::add(ReadTemplate read) { entries_.push_back(std::move(read)); }

std::size_t Gallery::memoryBytes() const {
  std::size_t total = sizeof(*this) + entries_.capacity() * sizeof(ReadTemplate);
  for (const ReadTemplate& t : entries_) {
    total += t.pairs.capacity() * sizeof(PairEntry) + t.turned.capacity() * sizeof(ReadSet);
    for (const ReadSet& turned : t.turned) total += turned.pairs.capacity() * sizeof(PairEntry);
  }
  return total;
}

std::vector<TemplateMatch> Gallery::matchAll(const ReadTemplate& probe,
                                             const SearchOptions& options) const {
  const std::size_t n = entries_.size();
  std::vector<TemplateMatch> results(n);
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failureLock;
  auto work = [&]() noexcept {
    try {
      MatchWorkspace workspace;
      for (std::size_t k = next++; k < n; k = next++)
        results[k] = matchRead(probe, entries_[k], options.level, options.rotations, workspace);
    } catch (...) {
      // Stop the other workers too; the first failure is raised to the caller.
      next = n;
      const std::lock_guard<std::mutex> lock(failureLock);
      if (!failure) failure = std::current_exception();
    }
  };
  const int threads = searchThreads(options.threads, n);
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(threads - 1));
  for (int t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running (and this one) share the work
    }
  }
  work();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return results;
}

std::vector<Candidate> Gallery::identify(const ReadTemplate& probe, std::size_t top,
                                         const SearchOptions& options) const {
  const std::vector<TemplateMatch> results = matchAll(probe, options);
  std::vector<Candidate> ranked(results.size());
  for (std::size_t k = 0; k < results.size(); ++k)
    ranked[k] = Candidate{k, results[k].score, results[k].code};
  const std::size_t shown = std::min(top, ranked.size());
  const auto better = [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.index < b.index;
  };
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(shown),
                    ranked.end(), better);
  ranked.resize(shown);
  return ranked;
}

}  // namespace tavro::match
