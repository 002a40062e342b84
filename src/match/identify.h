// 1:N search: one probe matched against a gallery of templates read once, on a pool of threads.
//
// A Gallery is built once (each template read into its match-ready set and pair table) and then
// only read: its searches are const and keep their working tables per thread, so any number of
// searches, from any number of threads, may run on one gallery at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "match/match.h"

namespace tavro::match {

// One gallery entry's place in a search result.
struct Candidate {
  std::size_t index = 0;  // in the gallery
  std::uint32_t score = 0;
  Status code = Status::noMatch;  // as matchRead gives it: ok, noMatch or matcherError
};

struct SearchOptions {
  std::int32_t level = 4;
  bool rotations = false;  // also try the probe turned by 180, 270 and 90 degrees
  int threads = 0;         // 0: one per core
};

class Gallery {
 public:
  Gallery() = default;

  void reserve(std::size_t n) { entries_.reserve(n); }

  // Reads a template and appends it (without turns: gallery templates are always the second of
  // a pair); returns its reader outcome. A template the reader refuses is kept as an empty set,
  // which scores 0 with Status::matcherError, as the exports treat it.
  ReaderOutcome add(std::span<const std::uint8_t> bytes,
                    const templates::ScrambleKeys& keys = templates::kBuiltInScrambleKeys);

  // Appends a template already read. One read with turns may also serve as a probe against the
  // gallery it belongs to (an all-against-all matrix).
  void add(ReadTemplate read);

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] const ReadTemplate& operator[](std::size_t i) const { return entries_[i]; }

  // The memory the gallery occupies: its entries, their match-ready sets and pair tables.
  [[nodiscard]] std::size_t memoryBytes() const;

  // The probe (as the first template) matched with every entry, in gallery order: entry k's
  // result is matchRead(probe, gallery[k], level, rotations). A bad level gives every result the
  // code Status::badSecurityLevel and score 0.
  [[nodiscard]] std::vector<TemplateMatch> matchAll(const ReadTemplate& probe,
                                                    const SearchOptions& options) const;

  // The best `top` entries (all when the gallery is smaller): highest score first, equal scores
  // by gallery index.
  [[nodiscard]] std::vector<Candidate> identify(const ReadTemplate& probe, std::size_t top,
                                                const SearchOptions& options) const;

 private:
  std::vector<ReadTemplate> entries_;
};

// The worker threads a search of n comparisons runs on: `requested` (0: one per core), at most
// one per comparison and at least one.
[[nodiscard]] int searchThreads(int requested, std::size_t n);

}  // namespace tavro::match
