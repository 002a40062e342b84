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

// How a gallery keeps its entries, all in one arena: each entry's count, size, reader outcome
// and minutiae (x, y, angle) as 16-bit fields, and in the fast layout also the line directions
// of its pairs, from which a comparison makes the entry's pair table again without an arc
// tangent. The compact layout keeps the minutiae alone and makes the whole table per
// comparison: about a tenth of the memory of the fast layout, for a slower search.
enum class GalleryLayout : std::uint8_t { fast, compact };

class Gallery {
 public:
  explicit Gallery(GalleryLayout layout = GalleryLayout::fast) : layout_(layout) {}

  void reserve(std::size_t n) { entries_.reserve(n); }
  // Gives back the room the arena and the entry list grew by beyond what they hold (once the
  // gallery is complete: a later add grows them again).
  void shrinkToFit() {
    entries_.shrink_to_fit();
    arena_.shrink_to_fit();
  }

  // Reads a template and appends it (without turns: gallery templates are always the second of
  // a pair); returns its reader outcome. A template the reader refuses is kept as an empty set,
  // which scores 0 with Status::matcherError, as the exports treat it.
  ReaderOutcome add(std::span<const std::uint8_t> bytes,
                    const templates::ScrambleKeys& keys = templates::kBuiltInScrambleKeys);

  // Appends a template already read (its turns, if any, are not kept).
  void add(const ReadTemplate& read);

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] GalleryLayout layout() const { return layout_; }

  // Entry k as a read template (its set holds what matching reads: count, x, y, angle, width
  // and height), made again from the arena.
  [[nodiscard]] ReadTemplate operator[](std::size_t k) const;

  // The memory the gallery occupies: the arena, the entries' places in it and the object.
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

  // An entry made ready for matching in a worker's own buffers.
  class Unpacked;

 private:
  struct Entry {
    std::size_t at = 0;  // first field in the arena
    std::int16_t count = 0, width = 0, height = 0;
    ReaderOutcome outcome = ReaderOutcome::notATemplate;
    bool directions = false;  // the pair directions follow the minutiae
  };
  void unpack(std::size_t k, Unpacked& into) const;
  // Entry k's pair table (of count x count entries) for its set as unpacked.
  void pairTableOf(std::size_t k, const MinutiaSet& set, PairEntry* entries) const;

  GalleryLayout layout_;
  std::vector<Entry> entries_;
  std::vector<std::int16_t> arena_;
};

// The worker threads a search of n comparisons runs on: `requested` (0: one per core), at most
// one per comparison and at least one.
[[nodiscard]] int searchThreads(int requested, std::size_t n);

}  // namespace tavro::match
