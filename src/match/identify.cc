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
#include "match/matcher.h"

namespace tavro::match {

// Packs match-ready templates into one arena of 16-bit fields and matches a probe against them.
// Adding an entry appends its x, y and angle runs and, in the fast layout, its pair directions; a
// search unpacks each entry into its worker's buffers, makes the pair table again where the
// matcher takes one, and hands both to matchRead. Results land in the slot of their gallery index,
// so thread timing cannot reorder them, and identify ranks them afterwards. Adding takes no lock,
// so it must not overlap a search.
int searchThreads(int requested, std::size_t n) {
  // The floor of 1 lets an empty gallery still get one worker: matchAll divides by this count.
  const auto threads = std::min(static_cast<std::size_t>(threadCount(requested)), std::max<std::size_t>(n, 1));
  return static_cast<int>(threads);
}

// Reused from entry to entry; `table` points into `pairs`, so it holds good only until the next
// unpack.
class Gallery::Unpacked {
 public:
  MinutiaSet set;
  ReaderOutcome outcome = ReaderOutcome::notATemplate;
  HeapBuffer<PairEntry> pairs;
  const PairEntry* table = nullptr;  // the entry's pair table, or null when the matcher makes it
};

namespace {

// Whether the matcher takes a pair table for a set of this many minutiae.
bool takesPairTable(int count) { return count >= 1 && count <= kMaxSetMinutiae; }

// Each unordered pair counts once: 4 minutiae give 4 * 3 / 2 = 6.
std::size_t pairsOf(int count) {
  return static_cast<std::size_t>(count) * static_cast<std::size_t>(count - 1) / 2;
}

}  // namespace

ReaderOutcome Gallery::add(std::span<const std::uint8_t> bytes,
                           const templates::ScrambleKeys& keys) {
  ReadTemplate read;
  read.outcome = templates::readTemplate(bytes.data(), bytes.size(), read.set, keys);
  // Drops whatever a refused read left behind; the empty entry still takes its index, keeping
  // later ones in step with the caller's adds.
  if (!templates::isAccepted(read.outcome)) read.set = MinutiaSet{};
  add(read);
  return read.outcome;
}

void Gallery::add(const ReadTemplate& read) {
  const MinutiaSet& set = read.set;
  Entry e;
  e.at = arena_.size();
  e.count = set.count;
  e.width = set.width;
  e.height = set.height;
  e.outcome = read.outcome;
  e.directions = layout_ == GalleryLayout::fast && takesPairTable(set.count);
  const auto n = static_cast<std::size_t>(std::max<int>(set.count, 0));
  arena_.insert(arena_.end(), set.x.begin(), set.x.begin() + static_cast<std::ptrdiff_t>(n));
  arena_.insert(arena_.end(), set.y.begin(), set.y.begin() + static_cast<std::ptrdiff_t>(n));
  arena_.insert(arena_.end(), set.angle.begin(), set.angle.begin() + static_cast<std::ptrdiff_t>(n));
  if (e.directions) {
    // The resize may move the arena, so the write position is taken after it. With 4 minutiae, 6
    // directions follow 12 fields.
    arena_.resize(arena_.size() + pairsOf(set.count));
    pairDirectionsOf(set, arena_.data() + arena_.size() - pairsOf(set.count));
  }
  // Comes last, so that if growing the arena throws, no entry refers to half-written fields.
  entries_.push_back(e);
}

void Gallery::unpack(std::size_t k, Unpacked& into) const {
  const Entry& e = entries_[k];
  MinutiaSet& set = into.set;
  const auto n = static_cast<std::size_t>(std::max<int>(e.count, 0));
  const std::int16_t* fields = arena_.data() + e.at;
  set.count = e.count;
  set.width = e.width;
  set.height = e.height;
  // Slots past n keep an earlier entry's values, so the set may be read only up to its count.
  std::copy(fields, fields + n, set.x.begin());
  std::copy(fields + n, fields + 2 * n, set.y.begin());
  std::copy(fields + 2 * n, fields + 3 * n, set.angle.begin());
  into.outcome = e.outcome;
  into.table = nullptr;
  // Having no room is not an error: the table stays null and the match makes its own.
  if (!takesPairTable(e.count) || !ensureCapacity(into.pairs, n * n)) return;
  pairTableOf(k, set, into.pairs.data());
  into.table = into.pairs.data();
}

void Gallery::pairTableOf(std::size_t k, const MinutiaSet& set, PairEntry* entries) const {
  const Entry& e = entries_[k];
  PairTable table{entries, e.count};
  if (e.directions) {
    pairTableFromDirections(set, arena_.data() + e.at + 3 * static_cast<std::size_t>(e.count), table);
  } else {
    buildPairTable(set, table);
  }
}

ReadTemplate Gallery::operator[](std::size_t k) const {
  Unpacked u;
  unpack(k, u);
  ReadTemplate t;
  t.set = u.set;
  t.outcome = u.outcome;
  if (u.table != nullptr) {
    t.pairs.resize(static_cast<std::size_t>(u.set.count) * static_cast<std::size_t>(u.set.count));
    pairTableOf(k, t.set, t.pairs.data());
  }
  return t;
}

std::size_t Gallery::memoryBytes() const {
  return sizeof(*this) + entries_.capacity() * sizeof(Entry) +
         arena_.capacity() * sizeof(std::int16_t);
}

std::vector<TemplateMatch> Gallery::matchAll(const ReadTemplate& probe,
                                             const SearchOptions& options) const {
  const std::size_t n = entries_.size();
  std::vector<TemplateMatch> results(n);
  // Workers take the entries a run at a time, so that the shared counter is touched rarely.
  const int threads = searchThreads(options.threads, n);
  // Aims at about 16 runs per worker: 1000 entries on 4 threads give 1000 / 64 = 15, while 100 on
  // 8 give 0, raised to 1.
  const std::size_t run = std::clamp<std::size_t>(n / (static_cast<std::size_t>(threads) * 16), 1, 64);
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failureLock;
  auto work = [&]() noexcept {
    try {
      MatchWorkspace workspace;
      // The workspace is this search's own: the probe's table is the only one it names.
      if (!probe.pairs.empty()) workspace.kept[0] = {probe.pairs.data(), 1};
      Unpacked entry;
      // Each fetch_add claims a separate run, so workers write different slots of `results` and
      // need no lock.
      for (std::size_t first = next.fetch_add(run); first < n; first = next.fetch_add(run)) {
        const std::size_t last = std::min(n, first + run);
        for (std::size_t k = first; k < last; ++k) {
          unpack(k, entry);
          results[k] = matchRead(probe, entry.set, entry.outcome, entry.table, options.level,
                                 options.rotations, workspace);
        }
      }
    } catch (...) {
      // Stop the other workers too; the first failure is raised to the caller.
      next = n;
      // Workers finish the run in hand before they see the moved counter, so several may fail and
      // reach this point together.
      const std::lock_guard<std::mutex> lock(failureLock);
      if (!failure) failure = std::current_exception();
    }
  };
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
  // The workers use this call's locals by reference, so all must end before `failure` is read or
  // the function returns.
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
  // Also keeps partial_sort's middle iterator within the list when `top` exceeds the gallery.
  const std::size_t shown = std::min(top, ranked.size());
  const auto better = [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    // partial_sort is not stable; the index settles ties, so equal scores rank the same every
    // time.
    return a.index < b.index;
  };
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(shown),
                    ranked.end(), better);
  ranked.resize(shown);
  return ranked;
}

}  // namespace tavro::match
