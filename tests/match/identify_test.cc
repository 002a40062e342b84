// The 1:N search over a gallery read once: every result equals the pair's match from its bytes,
// whatever the thread count, and the ranking is by score, then gallery index.
#include "match/identify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/data.h"
#include "support/records.h"

namespace tavro::match {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The shared records, each twice (so that equal scores must rank by index), and one record the
// reader refuses.
std::vector<Bytes> galleryRecords() {
  std::vector<Bytes> out = tavro::testdata::sharedRecords();
  const std::size_t n = out.size();
  for (std::size_t k = 0; k < n; ++k) out.push_back(out[k]);
  if (n > 0) out.insert(out.begin() + 3, Bytes(40, 0x11));
  return out;
}

TEST(GallerySearch, EqualsThePairwiseMatchesOnAnyThreadCount) {
  const std::vector<Bytes> records = galleryRecords();
  if (records.empty()) TAVRO_DATA_MISSING(tavro::testdata::sharedRecordsMissing());
  Gallery fast(GalleryLayout::fast), compact(GalleryLayout::compact);
  for (const Bytes& r : records) {
    fast.add(std::span<const std::uint8_t>(r));
    compact.add(std::span<const std::uint8_t>(r));
  }
  ASSERT_EQ(fast.size(), records.size());
  EXPECT_FALSE(templates::isAccepted(fast[3].outcome));
  // An entry made again from the arena is the set and pair table the records read into.
  for (const std::size_t k : {std::size_t{0}, records.size() - 1}) {
    const ReadTemplate read = readForMatching(std::span<const std::uint8_t>(records[k]), false);
    for (const Gallery* g : {&fast, &compact}) {
      const ReadTemplate entry = (*g)[k];
      EXPECT_EQ(entry.outcome, read.outcome);
      ASSERT_EQ(entry.set.count, read.set.count);
      EXPECT_EQ(entry.set.width, read.set.width);
      EXPECT_EQ(entry.set.height, read.set.height);
      for (int m = 0; m < read.set.count; ++m) {
        EXPECT_EQ(entry.set.x[m], read.set.x[m]);
        EXPECT_EQ(entry.set.y[m], read.set.y[m]);
        EXPECT_EQ(entry.set.angle[m], read.set.angle[m]);
      }
      ASSERT_EQ(entry.pairs.size(), read.pairs.size());
      const auto n = static_cast<std::size_t>(read.set.count);
      for (std::size_t e = 0; e < read.pairs.size(); ++e) {
        if (e / n == e % n) continue;  // the diagonal is never written or read
        EXPECT_EQ(entry.pairs[e].distance, read.pairs[e].distance);
        EXPECT_EQ(entry.pairs[e].direction, read.pairs[e].direction);
        EXPECT_EQ(entry.pairs[e].fromAngle, read.pairs[e].fromAngle);
        EXPECT_EQ(entry.pairs[e].toAngle, read.pairs[e].toAngle);
      }
    }
  }
  // The compact layout keeps a fraction of the fast one's memory; giving back the arena's
  // spare room changes no result (the searches below).
  EXPECT_LT(compact.memoryBytes() * 4, fast.memoryBytes());
  const std::size_t grown = compact.memoryBytes();
  compact.shrinkToFit();
  EXPECT_LE(compact.memoryBytes(), grown);

  struct Case {
    std::size_t probe;
    bool rotations;
    int level;
  };
  for (const Case c : {Case{0, false, 4}, Case{5, true, 4}, Case{9, false, 7}, Case{12, true, 2}}) {
    const Bytes& probeBytes = records[c.probe];
    const ReadTemplate probe = readForMatching(std::span<const std::uint8_t>(probeBytes), c.rotations);
    std::vector<TemplateMatch> expected;
    for (const Bytes& r : records)
      expected.push_back(c.rotations ? matchTemplatesAllOrientations(std::span<const std::uint8_t>(probeBytes),
                                                                     std::span<const std::uint8_t>(r), c.level)
                                     : matchTemplates(std::span<const std::uint8_t>(probeBytes),
                                                      std::span<const std::uint8_t>(r), c.level));
    std::vector<Candidate> reference;
    for (std::size_t k = 0; k < expected.size(); ++k) reference.push_back({k, expected[k].score, expected[k].code});
    std::stable_sort(reference.begin(), reference.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

    for (const int threads : {1, 3, 0})
    for (const Gallery* layout : {&fast, &compact}) {
      const Gallery& gallery = *layout;
      SCOPED_TRACE(::testing::Message() << "probe " << c.probe << " rotations " << c.rotations << " threads " << threads
                                      << " compact " << (layout == &compact));
      const SearchOptions options{c.level, c.rotations, threads};
      const std::vector<TemplateMatch> all = gallery.matchAll(probe, options);
      ASSERT_EQ(all.size(), expected.size());
      for (std::size_t k = 0; k < all.size(); ++k) {
        EXPECT_EQ(all[k].score, expected[k].score) << k;
        EXPECT_EQ(all[k].code, expected[k].code) << k;
        EXPECT_EQ(all[k].first, expected[k].first) << k;
        EXPECT_EQ(all[k].second, expected[k].second) << k;
      }
      const std::vector<Candidate> ranked = gallery.identify(probe, 7, options);
      ASSERT_EQ(ranked.size(), 7u);
      for (std::size_t r = 0; r < ranked.size(); ++r) {
        EXPECT_EQ(ranked[r].index, reference[r].index) << r;
        EXPECT_EQ(ranked[r].score, reference[r].score) << r;
        EXPECT_EQ(ranked[r].code, reference[r].code) << r;
      }
    }
  }
  // The refused entry scores 0 as the matcher's error, as the exports give it.
  const ReadTemplate probe = readForMatching(std::span<const std::uint8_t>(records[0]), false);
  const TemplateMatch refused = compact.matchAll(probe, {})[3];
  EXPECT_EQ(refused.code, Status::matcherError);
  EXPECT_EQ(refused.score, 0u);
}

TEST(GallerySearch, SizesLevelsAndThreadCounts) {
  const std::vector<Bytes> records = galleryRecords();
  if (records.empty()) TAVRO_DATA_MISSING(tavro::testdata::sharedRecordsMissing());
  const ReadTemplate probe = readForMatching(std::span<const std::uint8_t>(records[0]), true);
  const Gallery none;
  EXPECT_TRUE(none.matchAll(probe, {}).empty());
  EXPECT_TRUE(none.identify(probe, 10, {}).empty());

  Gallery gallery;
  for (std::size_t k = 0; k < 4; ++k) gallery.add(std::span<const std::uint8_t>(records[k]));
  EXPECT_TRUE(gallery.identify(probe, 0, {}).empty());
  EXPECT_EQ(gallery.identify(probe, 100, {4, false, 16}).size(), 4u);
  for (const int level : {0, 9, -1}) {
    for (const TemplateMatch& m : gallery.matchAll(probe, {level, true, 2})) {
      EXPECT_EQ(m.code, Status::badSecurityLevel);
      EXPECT_EQ(m.score, 0u);
    }
  }
  // A template read with turns is a probe against the gallery it was added to (the matrix).
  const ReadTemplate turned = readForMatching(std::span<const std::uint8_t>(records[1]), true);
  gallery.add(turned);
  const auto row = gallery.matchAll(turned, {4, true, 2});
  EXPECT_EQ(row[1].score, matchTemplatesAllOrientations(std::span<const std::uint8_t>(records[1]),
                                                        std::span<const std::uint8_t>(records[1]), 4)
                              .score);

  EXPECT_EQ(searchThreads(5, 100), 5);
  EXPECT_EQ(searchThreads(5, 2), 2);
  EXPECT_EQ(searchThreads(3, 0), 1);
  EXPECT_GE(searchThreads(0, 100), 1);
}

}  // namespace
}  // namespace tavro::match
