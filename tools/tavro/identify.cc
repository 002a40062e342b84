// tavro identify: a probe searched for in a gallery of templates (1:N), or the score matrix of
// them all.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands.h"
#include "common.h"
#include "store/sha256.h"
#include "store/store.h"
#include "tavro/tavro.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kCommand = "tavro identify";

// Templates are read (and images extracted) this many at a time on the threads, then added to
// the gallery in order: the templates read but not yet added stay few, however large the gallery.
constexpr std::size_t kLoadBatch = 1024;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One input read for matching.
struct Loaded {
  ReadTemplate t;
  ReadingNotes notes;  // the edition it was converted from, the reader's refusal
  std::string error;  // why it could not be read; empty when it was
  double readingSeconds = 0, extractingSeconds = 0;
};

// Where the time went. Reading and extraction run together on the threads: their wall time is
// shared out in proportion to the threads' time in each.
struct Timing {
  double loadWall = 0, readingThreads = 0, extractingThreads = 0, matching = 0;
  [[nodiscard]] double reading() const { return share(readingThreads); }
  [[nodiscard]] double extracting() const { return share(extractingThreads); }
  [[nodiscard]] double total() const { return loadWall + matching; }

 private:
  [[nodiscard]] double share(double part) const {
    const double all = readingThreads + extractingThreads;
    return all > 0 ? loadWall * part / all : 0.0;
  }
};

// An entry to read: a file (or image) named on the command line, or a store entry's bytes with
// the checksum they were stored with.
struct Input {
  std::string name;                // as the results show it: the path, or the entry's id
  std::string path;                // the file to read (a command-line input)
  bool stored = false;             // a store entry: the bytes below instead of a file
  std::vector<std::uint8_t> bytes;
  std::string sha256;              // of the bytes, as stored
  std::string problem;             // why a store's row holds no entry to search, or empty
};

// Reads the inputs on the threads into `out`, with the progress line (of `total` templates) when
// there is one; adds the time spent to `timing`. A store entry whose bytes no longer give its
// checksum is not read: it comes back with the mismatch as its error.
void loadBatch(const std::vector<Input>& inputs, bool withTurns, int threads, std::vector<Loaded>& out,
               Timing& timing, bool progress, std::size_t& done, std::size_t total) {
  out.assign(inputs.size(), Loaded{});
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  const auto start = Clock::now();
  auto work = [&] {
    double reading = 0, extracting = 0;
    for (std::size_t k = next++; k < inputs.size(); k = next++) {
      const Input& in = inputs[k];
      Loaded& l = out[k];
      const auto begun = Clock::now();
      LoadedTemplate found;
      try {
        if (!in.stored) {
          if (!loadForMatching(in.path, withTurns, l.t, l.error, &found, &l.notes) && l.error.empty())
            l.error = "cannot be read";
        } else if (!in.problem.empty()) {
          l.error = in.problem;
        } else if (store::sha256Hex(in.bytes) != in.sha256) {
          l.error = "checksum mismatch: the stored template is not the one enrolled";
        } else {
          l.t = readBytesForMatching(in.bytes, withTurns, &l.notes);
        }
      } catch (const std::exception& e) {  // out of memory, for one: this entry is left out
        l.error = e.what();
      }
      const double spent = secondsSince(begun);
      extracting += found.extractionSeconds;
      reading += spent - found.extractionSeconds;
      const std::lock_guard<std::mutex> guard(lock);
      ++done;
      if (progress) std::fprintf(stderr, "\r%zu / %zu templates read", done, total);
    }
    const std::lock_guard<std::mutex> guard(lock);
    timing.readingThreads += reading;
    timing.extractingThreads += extracting;
  };
  runOnThreads(std::min<int>(threads, static_cast<int>(inputs.size())), work);
  timing.loadWall += secondsSince(start);
}

std::string timingText(const Timing& t, int threads) {
  char text[256];
  std::snprintf(text, sizeof text, "%.3f s on %d thread%s (reading %.3f s, extracting %.3f s, matching %.3f s)",
                t.total(), threads, threads == 1 ? "" : "s", t.reading(), t.extracting(), t.matching);
  return text;
}

}  // namespace

int identifyCommand(const IdentifyOptions& o) {
  if (const std::string problem = checkSecurityLevel(o.level); !problem.empty()) {
    std::fprintf(stderr, "%s: %s\n", kCommand, problem.c_str());
    return 2;
  }
  const bool matrix = !o.matrix.empty();
  const bool fromStore = !o.store.empty();
  // With --matrix every template given is one of the matrix: the probe is only the first.
  std::vector<std::string> galleryArgs;
  if (matrix && !o.probe.empty()) galleryArgs.push_back(o.probe);
  galleryArgs.insert(galleryArgs.end(), o.gallery.begin(), o.gallery.end());
  if (fromStore && !o.gallery.empty()) {
    std::fprintf(stderr, "%s: --store is the gallery: give no gallery files with it\n", kCommand);
    return 2;
  }
  if ((!fromStore && galleryArgs.empty()) || (!matrix && o.probe.empty())) {
    std::fprintf(stderr, "%s: no gallery: give the templates to search (files or folders of them) after the probe, "
                 "or --store\n", kCommand);
    return 2;
  }
  if (matrix && isStandardStream(o.matrix) && o.json) {
    std::fprintf(stderr, "%s: --matrix - and --json would both write standard output\n", kCommand);
    return 2;
  }
  store::Location where;
  if (std::string error; fromStore && !store::parseLocation(o.store, where, error)) {
    std::fprintf(stderr, "%s: %s\n", kCommand, error.c_str());
    return 2;
  }
  std::vector<std::string> files;
  std::vector<LeftOut> leftOut;
  if (fromStore) {
    if (matrix && !o.probe.empty()) files.push_back(o.probe);
  } else {
    for (const std::string& g : galleryArgs) expandGallery(g, files, leftOut);
  }

  const int threads = threadCount(o.threads);
  // The count grows under the loading lock, so this line never goes back either; its total
  // grows when a store's entries are counted.
  const bool progress = !o.quiet && !o.json && isatty(STDERR_FILENO) == 1;
  Timing timing;
  std::size_t done = 0;
  std::vector<std::string> inputs;
  if (!matrix) inputs.push_back(o.probe);  // the first template of every pair: it carries the turns
  const std::size_t firstEntry = inputs.size();
  inputs.insert(inputs.end(), files.begin(), files.end());
  std::size_t total = inputs.size();

  // The probe, then the gallery batch by batch (the files given, or the store's entries in id
  // order). In the matrix every template is also a first one, so the rows keep their turns; the
  // gallery keeps what matching reads.
  ReadTemplate probe;
  std::vector<std::string> names;
  std::vector<std::string> convertedFrom;  // per entry: the edition it was converted from, or empty
  std::string probeConvertedFrom;
  std::vector<ReadTemplate> rows;
  Gallery gallery(o.compact ? GalleryLayout::compact : GalleryLayout::fast);
  std::vector<Loaded> batch;
  std::size_t read = 0;  // inputs read so far, the probe first
  bool probeFailed = false;
  auto take = [&](const std::vector<Input>& entries) {
    loadBatch(entries, matrix && o.rotations, threads, batch, timing, progress, done, total);
    for (std::size_t k = 0; k < entries.size(); ++k, ++read) {
      Loaded& l = batch[k];
      const std::string& name = entries[k].name;
      if (read < firstEntry) {
        if (progress && (!l.error.empty() || !isAccepted(l.t.outcome))) std::fputc('\n', stderr);
        if (!l.error.empty()) {
          std::fprintf(stderr, "%s: %s: %s\n", kCommand, shown(name).c_str(), shown(l.error).c_str());
          probeFailed = true;
          return;
        }
        if (!isAccepted(l.t.outcome)) {
          std::fprintf(stderr, "%s: %s: %s: %s\n", kCommand, shown(name).c_str(), outcomeWithNumber(l.t.outcome).c_str(),
                       l.notes.refusal.c_str());
          probeFailed = true;
          return;
        }
        probe = std::move(l.t);
        probeConvertedFrom = l.notes.convertedFrom;
        continue;
      }
      if (!l.error.empty()) {
        leftOut.push_back({name, l.error});
      } else if (!isAccepted(l.t.outcome)) {
        leftOut.push_back({name, outcomeWithNumber(l.t.outcome) + ": " + l.notes.refusal});
      } else {
        names.push_back(name);
        convertedFrom.push_back(l.notes.convertedFrom);
        gallery.add(l.t);
        if (matrix) rows.push_back(std::move(l.t));
      }
    }
  };
  std::vector<Input> entries;
  for (std::size_t first = 0; first < inputs.size() && !probeFailed; first += kLoadBatch) {
    const std::size_t last = std::min(inputs.size(), first + kLoadBatch);
    entries.clear();
    for (std::size_t k = first; k < last; ++k) entries.push_back({inputName(inputs[k]), inputs[k], false, {}, {}, {}});
    take(entries);
  }
  if (probeFailed) return 1;
  if (fromStore) {
    entries.clear();
    const double before = timing.loadWall;
    const auto start = Clock::now();
    try {
      const std::unique_ptr<store::Store> s = store::Store::open(where, {false, o.busyTimeout});
      s->scan([&](std::uint64_t count) { total += count; },
              [&](store::Entry&& e) {
                entries.push_back({std::move(e.id), {}, true, std::move(e.templateBytes), std::move(e.sha256),
                                   std::move(e.problem)});
                if (entries.size() < kLoadBatch) return;
                take(entries);
                entries.clear();
              });
    } catch (const store::StoreError& e) {
      if (progress) std::fputc('\n', stderr);
      std::fprintf(stderr, "%s: %s\n", kCommand, shown(e.what()).c_str());
      return 1;
    }
    if (!entries.empty()) take(entries);
    // The store's reading counts with the templates'.
    timing.loadWall = before + secondsSince(start);
  }
  if (progress && total > 0) std::fputc('\n', stderr);
  gallery.shrinkToFit();
  for (const LeftOut& l : leftOut)
    std::fprintf(stderr, "%s: %s: %s (left out)\n", kCommand, shown(l.name).c_str(), shown(l.reason).c_str());
  if (gallery.empty()) {
    std::fprintf(stderr, "%s: the gallery is empty: %s\n", kCommand,
                 !leftOut.empty() ? "none of its entries could be searched"
                 : fromStore      ? (shown(where.shown) + " holds no entries").c_str()
                                  : "no template files given");
    return 1;
  }
  const int exitCode = leftOut.empty() ? 0 : 1;
  const SearchOptions search{o.level, o.rotations, threads};

  if (matrix) {
    const std::size_t n = gallery.size();
    std::ostringstream csv;
    csv << "template";
    for (const std::string& name : names) csv << ',' << shown(name);
    csv << '\n';
    const auto start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      csv << shown(names[i]);
      for (const TemplateMatch& m : gallery.matchAll(rows[i], search)) csv << ',' << m.score;
      csv << '\n';
    }
    timing.matching = secondsSince(start);
    const std::string text = csv.str();
    if (!writeOutput(kCommand, o.matrix, std::vector<std::uint8_t>(text.begin(), text.end()))) return 1;
    // Standard output carries the matrix alone.
    if (!isStandardStream(o.matrix))
      std::printf("%zu x %zu scores -> %s in %s\n", n, n, shown(o.matrix).c_str(), timingText(timing, threads).c_str());
    return exitCode;
  }

  const auto start = Clock::now();
  // Every entry ranked by the library (score, then gallery index); equal scores then go by name.
  std::vector<Candidate> ranked = gallery.identify(probe, gallery.size(), search);
  timing.matching = secondsSince(start);
  std::stable_sort(ranked.begin(), ranked.end(), [&](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return names[a.index] < names[b.index];
  });
  const std::size_t listed = std::min<std::size_t>(static_cast<std::size_t>(std::max(1, o.top)), ranked.size());
  json candidates = json::array();
  for (std::size_t r = 0; r < listed; ++r) {
    const Candidate& c = ranked[r];
    const bool matched = c.code == Status::ok;
    if (o.json) {
      json entry = {{"rank", r + 1}, {"template", names[c.index]}, {"score", c.score}, {"match", matched}};
      if (!convertedFrom[c.index].empty()) entry["converted_from"] = convertedFrom[c.index];
      candidates.push_back(entry);
    } else {
      std::printf("%3zu  %-50s %6u  %s\n", r + 1, shown(names[c.index]).c_str(), c.score, matched ? "match" : "no match");
    }
  }
  if (o.json) {
    json left = json::array();
    for (const LeftOut& l : leftOut) left.push_back({{"template", l.name}, {"reason", l.reason}});
    json doc{{"probe", inputName(o.probe)}, {"level", o.level}, {"rotations", o.rotations},
             {"gallery", gallery.size()}, {"left_out", left}, {"candidates", candidates},
             {"threads", threads}, {"seconds", timing.total()},
             {"reading_seconds", timing.reading()}, {"extracting_seconds", timing.extracting()},
             {"matching_seconds", timing.matching}};
    if (fromStore) doc["store"] = where.shown;
    if (!probeConvertedFrom.empty()) doc["probe_converted_from"] = probeConvertedFrom;
    std::printf("%s\n", jsonText(doc).c_str());
  } else {
    std::printf("%s%s in %s\n", plural(gallery.size(), "comparison", "comparisons").c_str(),
                leftOut.empty() ? "" : (", " + plural(leftOut.size(), "template", "templates") + " left out").c_str(),
                timingText(timing, threads).c_str());
  }
  return exitCode;
}

}  // namespace tavro::cli
