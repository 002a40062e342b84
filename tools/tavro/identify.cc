// tavro identify: a probe searched for in a gallery of templates (1:N), or the score matrix of
// them all.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands.h"
#include "common.h"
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

// An entry that is not searched, and why.
struct LeftOut {
  std::string name, reason;
};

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

// The files a gallery argument names: itself, or a folder's regular files in name order (its
// subfolders are not walked). An entry whose type cannot be told, a symbolic link loop for one,
// and a folder with no files are left out with the reason.
void expandGallery(const std::string& arg, std::vector<std::string>& files, std::vector<LeftOut>& leftOut) {
  std::error_code ec;
  if (isStandardStream(arg) || !fs::is_directory(arg, ec)) {
    files.push_back(arg);
    return;
  }
  std::vector<std::string> inDir;
  std::vector<LeftOut> unreadable;
  fs::directory_iterator it(arg, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError)) {
      inDir.push_back(it->path().string());
    } else if (typeError) {
      unreadable.push_back({it->path().string(), typeError.message()});
    }
  }
  std::sort(unreadable.begin(), unreadable.end(), [](const LeftOut& a, const LeftOut& b) { return a.name < b.name; });
  leftOut.insert(leftOut.end(), unreadable.begin(), unreadable.end());
  if (ec) leftOut.push_back({arg, "cannot list the folder: " + ec.message()});
  else if (inDir.empty() && unreadable.empty()) leftOut.push_back({arg, "a folder without files"});
  std::sort(inDir.begin(), inDir.end());
  files.insert(files.end(), inDir.begin(), inDir.end());
}

// Reads the inputs [first, last) on the threads into `out`, with the progress line when there is
// one; adds the time spent to `timing`.
void loadBatch(const std::vector<std::string>& inputs, std::size_t first, std::size_t last, bool withTurns,
               int threads, std::vector<Loaded>& out, Timing& timing, bool progress, std::size_t& done) {
  out.assign(last - first, Loaded{});
  std::atomic<std::size_t> next{first};
  std::mutex lock;
  const auto start = Clock::now();
  auto work = [&] {
    double reading = 0, extracting = 0;
    for (std::size_t k = next++; k < last; k = next++) {
      Loaded& l = out[k - first];
      const auto begun = Clock::now();
      LoadedTemplate found;
      try {
        if (!loadForMatching(inputs[k], withTurns, l.t, l.error, &found, &l.notes) && l.error.empty())
          l.error = "cannot be read";
      } catch (const std::exception& e) {  // out of memory, for one: this entry is left out
        l.error = e.what();
      }
      const double spent = secondsSince(begun);
      extracting += found.extractionSeconds;
      reading += spent - found.extractionSeconds;
      const std::lock_guard<std::mutex> guard(lock);
      ++done;
      if (progress) std::fprintf(stderr, "\r%zu / %zu templates read", done, inputs.size());
    }
    const std::lock_guard<std::mutex> guard(lock);
    timing.readingThreads += reading;
    timing.extractingThreads += extracting;
  };
  runOnThreads(std::min<int>(threads, static_cast<int>(last - first)), work);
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
  // With --matrix every template given is one of the matrix: the probe is only the first.
  std::vector<std::string> galleryArgs;
  if (matrix && !o.probe.empty()) galleryArgs.push_back(o.probe);
  galleryArgs.insert(galleryArgs.end(), o.gallery.begin(), o.gallery.end());
  if (galleryArgs.empty() || (!matrix && o.probe.empty())) {
    std::fprintf(stderr, "%s: no gallery: give the templates to search (files or folders of them) after the probe\n",
                 kCommand);
    return 2;
  }
  if (matrix && isStandardStream(o.matrix) && o.json) {
    std::fprintf(stderr, "%s: --matrix - and --json would both write standard output\n", kCommand);
    return 2;
  }
  std::vector<std::string> files;
  std::vector<LeftOut> leftOut;
  for (const std::string& g : galleryArgs) expandGallery(g, files, leftOut);

  const int threads = threadCount(o.threads);
  const bool progress = !o.json && isatty(STDERR_FILENO) == 1;
  Timing timing;
  std::size_t done = 0;
  std::vector<std::string> inputs;
  if (!matrix) inputs.push_back(o.probe);  // the first template of every pair: it carries the turns
  const std::size_t firstEntry = inputs.size();
  inputs.insert(inputs.end(), files.begin(), files.end());

  // The probe, then the gallery batch by batch. In the matrix every template is also a first one,
  // so the rows keep their turns; the gallery keeps what matching reads.
  ReadTemplate probe;
  std::vector<std::string> names;
  std::vector<std::string> convertedFrom;  // per entry: the edition it was converted from, or empty
  std::string probeConvertedFrom;
  std::vector<ReadTemplate> rows;
  Gallery gallery(o.compact ? GalleryLayout::compact : GalleryLayout::fast);
  std::vector<Loaded> batch;
  for (std::size_t first = 0; first < inputs.size(); first += kLoadBatch) {
    const std::size_t last = std::min(inputs.size(), first + kLoadBatch);
    loadBatch(inputs, first, last, matrix && o.rotations, threads, batch, timing, progress, done);
    for (std::size_t k = first; k < last; ++k) {
      Loaded& l = batch[k - first];
      const std::string name = inputName(inputs[k]);
      if (k < firstEntry) {
        if (progress && (!l.error.empty() || !isAccepted(l.t.outcome))) std::fputc('\n', stderr);
        if (!l.error.empty()) {
          std::fprintf(stderr, "%s: %s: %s\n", kCommand, name.c_str(), l.error.c_str());
          return 1;
        }
        if (!isAccepted(l.t.outcome)) {
          std::fprintf(stderr, "%s: %s: %s: %s\n", kCommand, name.c_str(), outcomeWithNumber(l.t.outcome).c_str(),
                       l.notes.refusal.c_str());
          return 1;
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
  }
  if (progress && !inputs.empty()) std::fputc('\n', stderr);
  gallery.shrinkToFit();
  for (const LeftOut& l : leftOut)
    std::fprintf(stderr, "%s: %s: %s (left out)\n", kCommand, l.name.c_str(), l.reason.c_str());
  if (gallery.empty()) {
    std::fprintf(stderr, "%s: the gallery is empty: %s\n", kCommand,
                 leftOut.empty() ? "no template files given" : "none of its entries could be searched");
    return 1;
  }
  const int exitCode = leftOut.empty() ? 0 : 1;
  const SearchOptions search{o.level, o.rotations, threads};

  if (matrix) {
    const std::size_t n = gallery.size();
    std::ostringstream csv;
    csv << "template";
    for (const std::string& name : names) csv << ',' << name;
    csv << '\n';
    const auto start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      csv << names[i];
      for (const TemplateMatch& m : gallery.matchAll(rows[i], search)) csv << ',' << m.score;
      csv << '\n';
    }
    timing.matching = secondsSince(start);
    const std::string text = csv.str();
    if (!writeOutput(kCommand, o.matrix, std::vector<std::uint8_t>(text.begin(), text.end()))) return 1;
    // Standard output carries the matrix alone.
    if (!isStandardStream(o.matrix))
      std::printf("%zu x %zu scores -> %s in %s\n", n, n, o.matrix.c_str(), timingText(timing, threads).c_str());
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
  const std::size_t shown = std::min<std::size_t>(static_cast<std::size_t>(std::max(1, o.top)), ranked.size());
  json candidates = json::array();
  for (std::size_t r = 0; r < shown; ++r) {
    const Candidate& c = ranked[r];
    const bool matched = c.code == Status::ok;
    if (o.json) {
      json entry = {{"rank", r + 1}, {"template", names[c.index]}, {"score", c.score}, {"match", matched}};
      if (!convertedFrom[c.index].empty()) entry["converted_from"] = convertedFrom[c.index];
      candidates.push_back(entry);
    } else {
      std::printf("%3zu  %-50s %6u  %s\n", r + 1, names[c.index].c_str(), c.score, matched ? "match" : "no match");
    }
  }
  if (o.json) {
    json left = json::array();
    for (const LeftOut& l : leftOut) left.push_back({{"template", l.name}, {"reason", l.reason}});
    json report{{"probe", inputName(o.probe)}, {"level", o.level}, {"rotations", o.rotations},
                {"gallery", gallery.size()}, {"left_out", left}, {"candidates", candidates},
                {"threads", threads}, {"seconds", timing.total()},
                {"reading_seconds", timing.reading()}, {"extracting_seconds", timing.extracting()},
                {"matching_seconds", timing.matching}};
    if (!probeConvertedFrom.empty()) report["probe_converted_from"] = probeConvertedFrom;
    std::printf("%s\n", report.dump(2).c_str());
  } else {
    std::printf("%s%s in %s\n", plural(gallery.size(), "comparison", "comparisons").c_str(),
                leftOut.empty() ? "" : (", " + plural(leftOut.size(), "template", "templates") + " left out").c_str(),
                timingText(timing, threads).c_str());
  }
  return exitCode;
}

}  // namespace tavro::cli
