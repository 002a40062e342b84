/*
 * Carries out the tool's subcommands, from extracting records out of fingerprint images to
 * matching, searching, inspecting, drawing and converting templates. Match, identify, draw and
 * convert load their input through one path, loadTemplate, so an image can stand wherever they
 * take a template: it is extracted in memory first. Bytes then go through the library's reader,
 * and a command checks the reader's outcome before it relies on the minutiae. Results go to
 * standard output, problems to standard error. The commands return 0 on success, 1 when input,
 * output or processing fails and 2 when an option cannot be used. Only extraction runs its own
 * threads here; searches hand a thread count to the gallery.
 */
#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "templates/template_files.h"
#include "base/bytes.h"
#include "enhance/enhance.h"
#include "extract/extract.h"
#include "image_io.h"
#include "inspect.h"
#include "match/identify.h"
#include "match/match.h"
#include "ridges/ridges.h"
#include "template_views.h"
#include "templates/templates.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using templates::ReaderOutcome;

constexpr std::int32_t kHandle = 665;
// Room handed to the extractor before the number of minutiae is known; extractRecord cuts the
// buffer to its real length afterwards.
constexpr std::size_t kRecordRoom = 510;
constexpr double kRecordDpi = 500.0;
// The comparison is strict, so 450 to 550 dpi pass silently and 551 draws a warning.
constexpr double kDpiTolerance = 50.0;

// A request of zero or less means one thread per hardware thread. hardware_concurrency may return
// 0 when it cannot tell, hence the floor of 1.
int threadCount(int requested) {
  if (requested > 0) return requested;
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Passes the stages on to a dump writer, when there is one, and prints the extraction's notes on
// standard error, each with the image's name.
class NotePrinter final : public StageObserver {
 public:
  // Borrows the dump writer and the mutex, so both must outlive this object. The writer may be
  // null; the mutex is the one shared by all workers of the command.
  NotePrinter(std::string image, StageObserver* stages, std::mutex& print)
      : image_(std::move(image)), stages_(stages), print_(print) {}
  // Answers false when there is no dump writer. onStage uses the pointer without testing it, so it
  // may be called only for a stage accepted here.
  [[nodiscard]] bool wants(StageId id) const override { return stages_ != nullptr && stages_->wants(id); }
  void onStage(StageId id, const StageData& data) override { stages_->onStage(id, data); }
  void onDiagnostic(std::string_view message) override {
    const std::lock_guard<std::mutex> lock(print_);
    // A string_view need not end in a zero byte, so the length is passed to the format explicitly.
    std::fprintf(stderr, "tavro extract: %s: %.*s\n", image_.c_str(), static_cast<int>(message.size()),
                 message.data());
  }
  void onDiagnostics(const Diagnostics& d) override {
    // A run without overflows prints nothing.
    if (d.queueOverflows() == 0) return;
    const std::lock_guard<std::mutex> lock(print_);
    std::fprintf(stderr, "tavro extract: %s: %d region queue overflows\n", image_.c_str(), d.queueOverflows());
  }

 private:
  std::string image_;
  StageObserver* stages_;
  std::mutex& print_;
};

// The record of an image, or the failure code.
std::int32_t extractRecord(const GreyImage& img, std::vector<std::uint8_t>& record,
                           StageObserver* observer = nullptr) {
  // The buffer has its full size and is zeroed before the extractor writes through the raw
  // pointer. On failure it keeps this size, so callers must look at the code before using the
  // record.
  record.assign(kRecordRoom, 0);
  const std::int32_t code = extract::extractIsoTemplate(kHandle, img.pixels.data(), img.width,
                                                        img.height, record.data(), observer);
  // The record's own count byte gives its true length; without this cut, writeFile would store the
  // unused room as well.
  if (code == extract::kExtracted) record.resize(templates::isoRecordBytes(record[templates::kIsoCountOffset]));
  return code;
}

// Meant for codes other than kExtracted. Codes without a wording of their own are shown by number.
std::string extractionError(std::int32_t code) {
  if (code == extract::kUnsupportedImageSize) return "image size not supported";
  if (code == extract::kNoFinger) return "no finger (too little ridge texture or contrast in the image)";
  if (code == extract::kExtractionOutOfMemory) return "out of memory";
  return "extraction failed with code " + std::to_string(code) + " (too few minutiae?)";
}

// Why the path names no file to read, or empty when it names one. Never throws: a symbolic
// link loop or an unreadable folder is a reason like any other.
std::string fileProblem(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Tested before the error code, because a missing file may set that too and would then get the
  // system's wording instead of this one.
  if (status.type() == fs::file_type::not_found) return "no such file";
  if (ec) return ec.message();
  if (fs::is_directory(status)) return "a folder, not a file";
  return "";
}

// Creates the folder (and its parents); false with the reason reported when it cannot be had.
bool makeFolder(const char* command, const std::string& dir) {
  std::error_code ec;
  // The return value is not used: it is also false when the folder already exists. What counts is
  // that no error was set and that the path is a folder afterwards.
  fs::create_directories(dir, ec);
  if (!ec && fs::is_directory(dir, ec)) return true;
  std::fprintf(stderr, "%s: %s: cannot create the folder: %s\n", command, dir.c_str(),
               ec ? ec.message().c_str() : "a file of that name exists");
  return false;
}

// A template file's bytes, read and refused as the library's loads read and refuse it.
bool readTemplateBytes(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
  const TemplateFileRead read = readTemplateFile(path.c_str(), bytes);
  // The error text is touched only on a refusal; after a success it keeps whatever it held.
  if (!read.ok()) error = describeRefusal(read);
  return read.ok();
}

// A template file, or an image extracted on the fly.
bool loadTemplate(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
  // The assignment also empties an error left by an earlier call when the path is fine, so callers
  // can reuse one string for many files.
  if (error = fileProblem(path); !error.empty()) return false;
  if (looksLikeImage(path)) {
    GreyImage img;
    if (!readImage(path, img, error)) return false;
    // No observer is passed, so an image given in place of a template is extracted without notes
    // or stage dumps.
    const std::int32_t code = extractRecord(img, bytes);
    if (code != extract::kExtracted) {
      error = extractionError(code);
      return false;
    }
    return true;
  }
  return readTemplateBytes(path, bytes, error);
}

// A template file (or image) read once into a match-ready set; false when it cannot be loaded.
// A template the reader refuses still comes back, with its outcome.
bool loadForMatching(const std::string& path, bool withTurns, match::ReadTemplate& t, std::string& error) {
  std::vector<std::uint8_t> bytes;
  if (!loadTemplate(path, bytes, error)) return false;
  // The outcome is not judged here: matchCommand stops on a refused template, while
  // identifyCommand keeps refused gallery entries.
  t = match::readForMatching(std::span<const std::uint8_t>(bytes), withTurns);
  return true;
}

bool writeOverlay(const std::string& path, const GreyImage& img, const std::vector<std::uint8_t>& record) {
  templates::MinutiaSet set;
  // The picture is drawn from the finished record read back, not from the extractor's working
  // data, so it shows what a reader of the file would get. A refused record and a failed write
  // both return false.
  if (!templates::isAccepted(templates::readTemplate(std::span<const std::uint8_t>(record), set))) return false;
  return writePng(path, img.width, img.height, drawMinutiae(img, set));
}

// Drops folder and last extension: `a/x.pgm` gives `x`. So does `b/x.png`, which is how two images
// can come to share an output name.
std::string stem(const std::string& path) { return fs::path(path).stem().string(); }

// Whether two of the images would write the same output file (one name in two folders, or one
// image given twice); each clash is reported with both images. Paths compare made absolute and
// normalised, so `a/x.pgm` and `./a/x.pgm` are one.
bool outputsClash(const std::vector<std::string>& images, const std::vector<std::string>& outputs,
                  const char* what) {
  // Maps each normalised output path to the index of the first image that claims it. The two lists
  // run in parallel; an empty output list, as when no pictures are wanted, has no clash.
  std::map<std::string, std::size_t> first;
  bool clash = false;
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    std::error_code ec;
    fs::path key = fs::absolute(outputs[k], ec);
    // When no absolute path can be formed, the path is compared as given.
    if (ec) key = outputs[k];
    // emplace leaves an existing entry alone, so later claimants are reported against the first:
    // if images 0, 2 and 5 share a path, the messages name 0 with 2 and 0 with 5.
    const auto [at, inserted] = first.emplace(key.lexically_normal().string(), k);
    if (inserted) continue;
    std::fprintf(stderr, "tavro extract: %s and %s would both write the %s %s\n", images[at->second].c_str(),
                 images[k].c_str(), what, outputs[k].c_str());
    clash = true;
  }
  return clash;
}

}  // namespace

// Works in three phases: plan the output paths and create folders, let a pool of threads extract
// the images, then report in the order the images were given. One failed image does not stop the
// others but makes the command return 1.
int extractCommand(const ExtractOptions& o) {
  constexpr const char* kCommand = "tavro extract";
  std::error_code ec;
  // The output names a file only for a single image, when it has an extension and is not an
  // existing folder. So `r.iso` is a file and `out` is a folder to be created; with two images,
  // `r.iso` is taken as a folder too.
  const bool intoFile = o.images.size() == 1 && !o.output.empty() && !fs::is_directory(o.output, ec) &&
                        fs::path(o.output).has_extension();
  if (!o.dumps.empty() && o.images.size() != 1) {
    std::fprintf(stderr, "tavro extract: --dump-stages takes a single image\n");
    return 2;
  }
  // Every output file is known before any work starts: images that would overwrite each other's
  // record or picture are refused, and nothing is written.
  std::vector<std::string> records(o.images.size()), overlays(o.overlays.empty() ? 0 : o.images.size());
  for (std::size_t k = 0; k < o.images.size(); ++k) {
    const std::string& image = o.images[k];
    // For the image `a/x.pgm`: the output `r.iso` is used as it stands, no output gives `a/x.iso`
    // beside the image, and the folder `out` gives `out/x.iso`.
    records[k] = intoFile ? o.output
                 : o.output.empty() ? fs::path(image).replace_extension(".iso").string()
                                    : (fs::path(o.output) / (stem(image) + ".iso")).string();
    if (!overlays.empty()) overlays[k] = (fs::path(o.overlays) / (stem(image) + ".png")).string();
  }
  // Evaluated into a variable first, so the picture check below still runs and clashes of both
  // kinds are reported in one go.
  const bool recordsClash = outputsClash(o.images, records, "record");
  if (outputsClash(o.images, overlays, "picture") || recordsClash) return 1;
  // Folders are made only after the clash checks, so a refused run leaves none behind.
  if (!o.output.empty() && !intoFile && !makeFolder(kCommand, o.output)) return 1;
  if (!o.overlays.empty() && !makeFolder(kCommand, o.overlays)) return 1;
  if (!o.dumps.empty() && !makeFolder(kCommand, o.dumps)) return 1;
  // What one worker leaves for the final report. The code stays 0 when an image cannot even be
  // read, so `ok` is what tells success. The record path is set once extraction succeeds, before
  // the write is tried.
  struct Result {
    std::string image, record, error;
    std::int32_t code = 0;
    int minutiae = 0;
    double ms = 0;
    bool ok = false;
  };
  // Sized before the threads start and never resized while they run. Each worker writes only the
  // element whose index it drew, so the results need no lock.
  std::vector<Result> results(o.images.size());
  // `next` hands out image indexes; `done` counts finished images, failed ones included, for the
  // progress line.
  std::atomic<std::size_t> next{0}, done{0};
  std::mutex print;
  // The counter redraws its line with a carriage return, which suits a terminal only; it is left
  // out for JSON output and for a single image.
  const bool progress = !o.json && isatty(STDERR_FILENO) && o.images.size() > 1;
  // One image into its record (and picture); what fails is left in the result.
  auto extractOne = [&](std::size_t k, Result& r) {
    GreyImage img;
    if (!readImage(r.image, img, r.error)) return;
    // An image that declares no resolution passes without a warning. The warning changes nothing
    // else: the pixels go to the extractor as they were read.
    if (img.dpi && std::abs(*img.dpi - kRecordDpi) > kDpiTolerance) {
      const std::lock_guard<std::mutex> lock(print);
      std::fprintf(stderr, "tavro extract: %s: warning: the file declares %.0f dpi; records declare 500 dpi\n",
                   r.image.c_str(), *img.dpi);
    }
    std::unique_ptr<StageDumpWriter> writer;
    if (!o.dumps.empty()) writer = std::make_unique<StageDumpWriter>(o.dumps);
    // Refers to the writer and the mutex above, and so is declared after them and destroyed first.
    NotePrinter notes(r.image, writer.get(), print);
    std::vector<std::uint8_t> record;
    const auto start = std::chrono::steady_clock::now();
    // Verbose runs go through the note printer, which forwards stages to the writer; otherwise the
    // writer, possibly null, observes directly. The cast gives the two branches a common pointer
    // type.
    r.code = extractRecord(img, record, o.verbose ? &notes : static_cast<StageObserver*>(writer.get()));
    // Covers the extraction alone, not reading the image or writing the files.
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (r.code != extract::kExtracted) {
      r.error = extractionError(r.code);
      return;
    }
    r.minutiae = record[templates::kIsoCountOffset];
    r.record = records[k];
    // The record is written before the picture, so when only the picture fails the record stays on
    // disk although the image counts as failed.
    if (!writeFile(r.record, record.data(), record.size())) {
      r.error = "cannot write " + r.record;
      return;
    }
    if (!overlays.empty() && !writeOverlay(overlays[k], img, record)) {
      r.error = "cannot write the overlay picture " + overlays[k];
      return;
    }
    r.ok = true;
  };
  auto work = [&] {
    // The atomic increment gives each index to exactly one worker. Every worker ends when it draws
    // an index past the last image, so slow images do not hold up a fixed share of the others.
    for (std::size_t k = next++; k < o.images.size(); k = next++) {
      Result& r = results[k];
      r.image = o.images[k];
      // An exception leaving a thread's function would end the whole program, so it has to be
      // caught inside the worker.
      try {
        extractOne(k, r);
      } catch (const std::exception& e) {
        // Out of memory, for one: this image fails, the others go on.
        r.ok = false;
        r.error = e.what();
      }
      const std::size_t finished = ++done;
      if (progress) {
        const std::lock_guard<std::mutex> lock(print);
        std::fprintf(stderr, "\r%zu / %zu images", finished, o.images.size());
      }
    }
  };
  std::vector<std::thread> pool;
  // No more threads than images, and at least one: a request for 8 with 3 images starts 3.
  const int threads = std::min<int>(threadCount(o.threads), static_cast<int>(std::max<std::size_t>(1, o.images.size())));
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  // The workers hold references to local variables of this function, and the results may be read
  // only once all of them have finished.
  for (auto& t : pool) t.join();
  if (progress) std::fputc('\n', stderr);

  int failed = 0;
  json out = json::array();
  for (const Result& r : results) {
    if (!r.ok) ++failed;
    if (o.json) {
      out.push_back({{"image", r.image}, {"ok", r.ok}, {"code", r.code}, {"minutiae", r.minutiae},
                     {"milliseconds", r.ms}, {"record", r.record}, {"error", r.error}});
    } else if (r.ok) {
      std::printf("%s: result 0, %d minutiae, %.1f ms -> %s\n", r.image.c_str(), r.minutiae, r.ms, r.record.c_str());
    } else {
      std::fprintf(stderr, "tavro extract: %s: %s\n", r.image.c_str(), r.error.c_str());
    }
  }
  if (o.json) {
    std::printf("%s\n", json{{"results", out}, {"images", results.size()}, {"failed", failed}}.dump(2).c_str());
  } else {
    std::printf("%zu images, %zu extracted, %d failed\n", results.size(), results.size() - failed, failed);
  }
  return failed == 0 ? 0 : 1;
}

// Returns 0 for a match and for no match alike; scripts must read the printed decision. 1 means
// that a template was unusable or the matcher failed.
int matchCommand(const MatchOptions& o) {
  match::ReadTemplate a, b;
  std::string error;
  // Only the first template is read with the turns, and only when rotations are asked for; the
  // second is compared as it stands.
  for (const auto& [name, t, turns] : {std::tuple{&o.first, &a, o.rotations}, std::tuple{&o.second, &b, false}}) {
    if (!loadForMatching(*name, turns, *t, error)) {
      std::fprintf(stderr, "tavro match: %s: %s\n", name->c_str(), error.c_str());
      return 1;
    }
    if (!templates::isAccepted(t->outcome)) {
      std::fprintf(stderr, "tavro match: %s: refused (reader outcome %d): %s\n", name->c_str(),
                   static_cast<int>(t->outcome), refusalReason(t->outcome).c_str());
      return 1;
    }
  }
  match::MatchWorkspace workspace;
  const match::TemplateMatch m = match::matchRead(a, b, o.level, o.rotations, workspace);
  // The level is judged by the matcher itself, so a bad level shows up only after both templates
  // have loaded and been accepted.
  if (m.code == match::kBadSecurityLevel) {
    std::fprintf(stderr, "tavro match: security level %d is outside 1..8\n", o.level);
    return 2;
  }
  const char* decision = m.code == match::kMatch ? "match" : m.code == match::kNoMatch ? "no match" : "matcher error";
  if (o.json) {
    std::printf("%s\n", json{{"first", o.first}, {"second", o.second}, {"level", o.level},
                             {"rotations", o.rotations}, {"code", m.code}, {"decision", decision},
                             {"score", m.score}, {"first_outcome", static_cast<int>(m.first)},
                             {"second_outcome", static_cast<int>(m.second)}}
                            .dump(2)
                            .c_str());
  } else {
    std::printf("%s at security level %d, score %u\n", decision, o.level, m.score);
    std::printf("  %s: %s (reader outcome %d)\n", o.first.c_str(), outcomeName(m.first, a.set.damaged), static_cast<int>(m.first));
    std::printf("  %s: %s (reader outcome %d)\n", o.second.c_str(), outcomeName(m.second, b.set.damaged), static_cast<int>(m.second));
  }
  return m.code == match::kCoreFailed ? 1 : 0;
}

// Compares one probe with a gallery or, when a matrix file is named, every loaded template with
// all of them. Files that cannot be loaded are left out and counted: the search still runs, but
// the command returns 1.
int identifyCommand(const IdentifyOptions& o) {
  // Checked before any file is read, so a bad level does not cost the loading of a large gallery.
  if (match::securityThreshold(o.level) == match::kBadSecurityLevel) {
    std::fprintf(stderr, "tavro identify: security level %d is outside 1..8\n", o.level);
    return 2;
  }
  // The gallery, read once into match-ready sets. A folder's regular files are taken in name
  // order (its subfolders are not walked); an entry whose type cannot be told, a symbolic link
  // loop for one, is reported and left out like a file that cannot be read.
  std::vector<std::string> files;
  int unreadable = 0;
  auto leaveOut = [&](const std::string& name, const std::string& reason) {
    std::fprintf(stderr, "tavro identify: %s: %s (left out)\n", name.c_str(), reason.c_str());
    ++unreadable;
  };
  for (const std::string& g : o.gallery) {
    std::error_code ec;
    // A path that is not a folder is taken without further checks; if it does not exist,
    // loadForMatching finds out later and it is left out there.
    if (!fs::is_directory(g, ec)) {
      files.push_back(g);
      continue;
    }
    std::vector<std::string> inDir;
    fs::directory_iterator it(g, ec);
    // The overloads with an error code do not throw. An error while listing ends the loop, and the
    // names gathered until then are kept.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code typeError;
      if (it->is_regular_file(typeError)) {
        inDir.push_back(it->path().string());
      } else if (typeError) {
        leaveOut(it->path().string(), typeError.message());
      }
    }
    if (ec) leaveOut(g, "cannot list the folder: " + ec.message());
    // Folders are listed in no defined order; sorting keeps the gallery indexes, and with them the
    // matrix rows, the same from run to run. Each folder is sorted by itself, and the arguments
    // keep the order given.
    std::sort(inDir.begin(), inDir.end());
    files.insert(files.end(), inDir.begin(), inDir.end());
  }
  // The probe first: the first template of every pair, so it carries the turns.
  match::ReadTemplate probe;
  std::string error;
  if (!loadForMatching(o.probe, o.rotations, probe, error)) {
    std::fprintf(stderr, "tavro identify: %s: %s\n", o.probe.c_str(), error.c_str());
    return 1;
  }
  const bool matrix = !o.matrix.empty();
  // A plain search is pointless with a refused probe, but the matrix keeps it as an entry so that
  // it still has a row and a column.
  if (!matrix && !templates::isAccepted(probe.outcome)) {
    std::fprintf(stderr, "tavro identify: %s: refused: %s\n", o.probe.c_str(), refusalReason(probe.outcome).c_str());
    return 1;
  }
  // In the matrix every template is also a first one: the probe is the gallery's first entry.
  std::vector<std::string> names;
  // Runs in step with `names`: entry i of the gallery is called names[i]. Each add must therefore
  // go with one push_back, in the same order.
  match::Gallery gallery;
  if (matrix) {
    names.push_back(o.probe);
    // The probe is moved from here, which is fine because the matrix branch returns before the
    // search below would use it.
    gallery.add(std::move(probe));
  }
  for (const std::string& f : files) {
    match::ReadTemplate t;
    // Turns are prepared for gallery entries only in the matrix, where each one also takes its
    // turn as the first template.
    if (!loadForMatching(f, matrix && o.rotations, t, error)) {
      leaveOut(f, error);
      continue;
    }
    if (!templates::isAccepted(t.outcome))
      std::fprintf(stderr, "tavro identify: %s: refused: %s\n", f.c_str(), refusalReason(t.outcome).c_str());
    // A refused template is reported but still added, and it does not count as left out, so it
    // leaves the exit code alone.
    names.push_back(f);
    gallery.add(std::move(t));
  }
  const int threads = threadCount(o.threads);
  const match::SearchOptions search{o.level, o.rotations, threads};

  if (matrix) {
    const std::size_t n = gallery.size();
    std::ofstream csv(o.matrix);
    csv << "template";
    for (const std::string& name : names) csv << ',' << name;
    csv << '\n';
    for (std::size_t i = 0; i < n; ++i) {
      csv << names[i];
      // Row i has entry i as the first template against the whole gallery. The scores must come in
      // gallery order to stand under the names of the header.
      for (const match::TemplateMatch& m : gallery.matchAll(gallery[i], search)) csv << ',' << m.score;
      csv << '\n';
    }
    // A stream that failed to open stays in its failed state through all the writes, so one test
    // after the loop catches that too.
    if (!csv) {
      std::fprintf(stderr, "tavro identify: %s: cannot be written\n", o.matrix.c_str());
      return 1;
    }
    std::printf("%zu x %zu scores -> %s\n", n, n, o.matrix.c_str());
    return unreadable == 0 ? 0 : 1;
  }

  // Times the search alone; loading the gallery is not included.
  const auto start = std::chrono::steady_clock::now();
  // Every entry ranked by the library (score, then gallery index); equal scores then go by name.
  std::vector<match::Candidate> ranked = gallery.identify(probe, gallery.size(), search);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The order is fixed over the full ranking before it is cut to the requested length, so ties at
  // the cut are settled by name too. Scores b 80, a 80 and c 95 come out as c, a, b; entries equal
  // in both keep the library's order.
  std::stable_sort(ranked.begin(), ranked.end(), [&](const match::Candidate& a, const match::Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return names[a.index] < names[b.index];
  });
  // A negative request shows no candidates, and one larger than the gallery shows them all.
  const std::size_t shown = std::min<std::size_t>(static_cast<std::size_t>(std::max(0, o.top)), ranked.size());
  json candidates = json::array();
  for (std::size_t r = 0; r < shown; ++r) {
    const match::Candidate& c = ranked[r];
    const bool matched = c.code == match::kMatch;
    if (o.json) {
      candidates.push_back({{"rank", r + 1}, {"template", names[c.index]}, {"score", c.score}, {"match", matched}});
    } else {
      std::printf("%3zu  %-50s %6u  %s\n", r + 1, names[c.index].c_str(), c.score, matched ? "match" : "no match");
    }
  }
  if (o.json) {
    std::printf("%s\n", json{{"probe", o.probe}, {"level", o.level}, {"gallery", gallery.size()},
                             {"left_out", unreadable}, {"candidates", candidates},
                             {"seconds", seconds}}
                            .dump(2)
                            .c_str());
  } else {
    std::printf("%zu comparisons in %.3f s on %d thread%s\n", gallery.size(), seconds, threads, threads == 1 ? "" : "s");
  }
  // Whether anyone matched does not affect the exit code; only entries left out do.
  return unreadable == 0 ? 0 : 1;
}

// Reads template files only: unlike the other commands it bypasses loadTemplate, so an image is
// not extracted here. The flag's trailing underscore keeps it from hiding the `json` type used
// below.
int inspectCommand(const std::string& path, bool json_) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!readTemplateBytes(path, bytes, error)) {
    std::fprintf(stderr, "tavro inspect: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  const TemplateReport report = inspectTemplate(bytes);
  const ReaderOutcome o = report.outcome;
  if (!templates::isAccepted(o)) {
    std::fprintf(stderr, "tavro inspect: %s: refused (reader outcome %d): %s\n", path.c_str(),
                 static_cast<int>(o), refusalReason(o).c_str());
    return 1;
  }
  if (json_) {
    std::printf("%s\n", json{{"file", path}, {"format", outcomeName(o, report.damaged)},
                             {"reader_outcome", static_cast<int>(o)}, {"damaged", report.damaged},
                             {"header", report.header}, {"minutiae", report.minutiae}}
                            .dump(2)
                            .c_str());
    return 0;
  }
  std::printf("%s: %s (reader outcome %d)\n", path.c_str(), outcomeName(o, report.damaged), static_cast<int>(o));
  // Values are printed as JSON text, so strings appear in quotes.
  for (const auto& [key, value] : report.header.items()) std::printf("  %s: %s\n", key.c_str(), value.dump().c_str());
  if (report.damaged)
    std::printf("  only the %zu minutiae before the first one outside the frame are taken\n", report.minutiae.size());
  std::printf("  %-6s %-6s %-6s %-12s %s\n", "x", "y", "angle", "kind", "quality");
  for (const auto& m : report.minutiae)
    std::printf("  %-6d %-6d %-6d %-12s %d\n", m["x"].get<int>(), m["y"].get<int>(), m["angle"].get<int>(),
                m["kind"].get<std::string>().c_str(), m["quality"].get<int>());
  return 0;
}

int drawCommand(const std::string& imagePath, const std::string& templ, const std::string& output) {
  GreyImage img;
  std::string error;
  if (!readImage(imagePath, img, error)) {
    std::fprintf(stderr, "tavro draw: %s: %s\n", imagePath.c_str(), error.c_str());
    return 1;
  }
  std::vector<std::uint8_t> bytes;
  // The template may itself be an image, the same one included, in which case its minutiae are
  // extracted before being drawn.
  if (!loadTemplate(templ, bytes, error)) {
    std::fprintf(stderr, "tavro draw: %s: %s\n", templ.c_str(), error.c_str());
    return 1;
  }
  templates::MinutiaSet set;
  const ReaderOutcome o = templates::readTemplate(std::span<const std::uint8_t>(bytes), set);
  if (!templates::isAccepted(o)) {
    std::fprintf(stderr, "tavro draw: %s: refused: %s\n", templ.c_str(), refusalReason(o).c_str());
    return 1;
  }
  if (!writePng(output, img.width, img.height, drawMinutiae(img, set))) {
    std::fprintf(stderr, "tavro draw: %s: cannot be written\n", output.c_str());
    return 1;
  }
  std::printf("%d minutiae drawn -> %s\n", set.count, output.c_str());
  return 0;
}

// Reads the input into a minutia set and builds the wanted format from that set alone, so header
// details of the input that the set does not hold are not carried over. The file is written only
// after the whole output has been built in memory.
int convertCommand(const std::string& input, const std::string& output, const std::string& to) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!loadTemplate(input, bytes, error)) {
    std::fprintf(stderr, "tavro convert: %s: %s\n", input.c_str(), error.c_str());
    return 1;
  }
  templates::MinutiaSet set;
  const ReaderOutcome o = templates::readTemplate(std::span<const std::uint8_t>(bytes), set);
  if (!templates::isAccepted(o)) {
    std::fprintf(stderr, "tavro convert: %s: refused: %s\n", input.c_str(), refusalReason(o).c_str());
    return 1;
  }
  // The angle byte whose reading gives back the set's angle (360/256 units), or the nearest.
  auto angleByte = [](int reversed) {
    // The set holds angles as zero or negative degrees, so the sign is turned first: -90 becomes
    // 90.
    const double degrees = -reversed;
    // Reading a byte back cuts the fraction off, so rounding up is tried first. For 1 degree the
    // quotient is 0.71, which gives byte 1, and 360 * 1 / 256 reads back as 1.
    int a = static_cast<int>(std::ceil(degrees * 256.0 / 360.0));
    // Some degrees have no byte that reads back exactly. For 3 the quotient is 2.13: byte 3 reads
    // back as 4, so the nearest byte, 2, is taken, which reads as 2.
    if (360 * a / 256 != static_cast<int>(degrees)) a = static_cast<int>(std::lround(degrees * 256.0 / 360.0));
    // Keeps the result within one byte: 360 degrees would give 256 and ends up as 255.
    return static_cast<std::uint8_t>(std::clamp(a, 0, 255));
  };
  std::vector<std::uint8_t> out;
  if (to == "iso" || to == "scrambled") {
    // The count is stored in a single byte, so minutiae after the 255th are dropped.
    const int n = std::min<int>(set.count, 255);
    // Zeroed, so header bytes not set below are 0.
    out.assign(templates::isoRecordBytes(static_cast<std::size_t>(n)), 0);
    // The text contains zero bytes, so it is copied by length; a string copy would stop after the
    // third letter.
    std::memcpy(out.data(), "FMR\0 20\0", 8);
    writeBe32(&out[8], static_cast<std::uint32_t>(out.size()));
    writeBe16(&out[templates::kIsoWidthOffset], static_cast<std::uint16_t>(set.width));
    writeBe16(&out[templates::kIsoHeightOffset], static_cast<std::uint16_t>(set.height));
    // Only these two bytes are set; bytes 18 and 20 keep the zero from the fill above.
    out[19] = out[21] = templates::kStandardResolution;
    out[22] = 1;
    out[26] = 100;
    out[templates::kIsoCountOffset] = static_cast<std::uint8_t>(n);
    for (int i = 0; i < n; ++i) {
      std::uint8_t* e = &out[templates::kIsoBlockOffset + 6 * static_cast<std::size_t>(i)];
      // Kinds other than 1 and 2 are written with type bits of 0.
      const std::uint8_t type = set.kind[i] == 1 ? templates::kTypeRidgeEnding : set.kind[i] == 2 ? templates::kTypeBifurcation : 0;
      // The first byte is shared between the type and the high bits of x; the mask keeps x out of
      // the type bits. An x of 300 puts 1 here and 44 in the next byte.
      e[0] = static_cast<std::uint8_t>(type | ((set.x[i] >> 8) & templates::kXHighMask));
      e[1] = static_cast<std::uint8_t>(set.x[i]);
      writeBe16(e + 2, static_cast<std::uint16_t>(set.y[i]));
      e[4] = angleByte(set.angle[i]);
      e[5] = 100;
    }
    // Done in place once all entries are written, and on the minutiae block only; the header stays
    // readable.
    if (to == "scrambled")
      templates::scrambleMinutiae(&out[templates::kIsoBlockOffset], templates::kBuiltInScrambleKeys.a,
                                  static_cast<std::int16_t>(n));
  } else if (to == "compact") {
    // Into the 256 x 256 frame (coordinates 1..254): kept where they fit, else shifted when their
    // spread fits (a shift keeps every distance), else scaled to the frame.
    int minX = 1 << 16, minY = 1 << 16, maxX = -1, maxY = -1;
    // The bounds cover the whole set, including minutiae beyond the number a compact template can
    // hold.
    for (int i = 0; i < set.count; ++i) {
      minX = std::min<int>(minX, set.x[i]);
      maxX = std::max<int>(maxX, set.x[i]);
      minY = std::min<int>(minY, set.y[i]);
      maxY = std::max<int>(maxY, set.y[i]);
    }
    // An empty set has no real bounds, since they keep their starting values, and so is declared
    // to fit.
    const bool fits = set.count == 0 || (minX >= 1 && maxX <= 254 && minY >= 1 && maxY <= 254);
    // Positions 1 to 254 span 253 steps, and both axes must stay within that.
    const bool shifts = !fits && maxX - minX <= 253 && maxY - minY <= 253;
    // Moves the smallest coordinate of each axis to 1. An x range of 100 to 353 gets dx = -99 and
    // becomes 1 to 254.
    const int dx = fits ? 0 : 1 - minX, dy = fits ? 0 : 1 - minY;
    const int extent = std::max(maxX - minX, maxY - minY);
    // One factor, from the wider axis, serves both, so the pattern keeps its proportions. A spread
    // of 506 gives 0.5: with minX 10, an x of 516 becomes 1 + 506 * 0.5 = 254.
    const double scale = fits || shifts || extent <= 0 ? 1.0 : 253.0 / extent;
    const int n = std::min<int>(set.count, templates::kCompactMaxMinutiae);
    out.assign(templates::kCompactBytes, 0);
    out[0] = static_cast<std::uint8_t>(n);
    for (int i = 0; i < n; ++i) {
      // Scaling is done from the corner at 1, not from 0. With no shift and a scale of 1.0 the
      // formula gives back the coordinate unchanged.
      out[1 + 3 * static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::clamp<long>(std::lround(1 + (set.x[i] + dx - 1) * scale), 1, 254));
      out[2 + 3 * static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::clamp<long>(std::lround(1 + (set.y[i] + dy - 1) * scale), 1, 254));
      out[3 + 3 * static_cast<std::size_t>(i)] = angleByte(set.angle[i]);
    }
    // The signature follows directly after the last minutia used, so its position depends on the
    // count.
    std::memcpy(&out[1 + 3 * static_cast<std::size_t>(n)], templates::kCompactSignature, templates::kCompactSignatureBytes);
    // Must come last: it runs over the finished template, count and signature included.
    templates::scrambleCompact(std::span<std::uint8_t, templates::kCompactBytes>(out.data(), templates::kCompactBytes),
                               templates::kBuiltInScrambleKeys.a);
    if (set.count > n) std::fprintf(stderr, "tavro convert: %s: only the first 50 of %d minutiae fit a compact template\n", input.c_str(), set.count);
    if (shifts) std::fprintf(stderr, "tavro convert: %s: minutiae shifted into the 256 x 256 frame\n", input.c_str());
    if (!fits && !shifts) std::fprintf(stderr, "tavro convert: %s: coordinates scaled into the 256 x 256 frame\n", input.c_str());
  } else {
    // An unknown format is noticed only here, after the input has been read, but before anything
    // is written.
    std::fprintf(stderr, "tavro convert: --to takes iso, scrambled or compact\n");
    return 2;
  }
  if (!writeFile(output, out.data(), out.size())) {
    std::fprintf(stderr, "tavro convert: %s: cannot be written\n", output.c_str());
    return 1;
  }
  std::printf("%s (%s) -> %s (%s, %zu bytes)\n", input.c_str(), outcomeName(o, set.damaged), output.c_str(), to.c_str(), out.size());
  return 0;
}

// Runs the full path on three example images: extract each, write record and picture, then compare
// the three pairs. It stops at the first image that fails; the scores do not affect the exit code.
int demoCommand(const std::string& examples, const std::string& output) {
  const char* names[3] = {"101_1", "101_2", "102_1"};
  std::vector<std::uint8_t> records[3];
  if (!makeFolder("tavro demo", output)) return 1;
  for (int k = 0; k < 3; ++k) {
    const std::string path = examples + "/" + names[k] + ".pgm";
    GreyImage img;
    std::string error;
    if (!readImage(path, img, error)) {
      std::fprintf(stderr, "tavro demo: %s: %s\n", path.c_str(), error.c_str());
      return 1;
    }
    const std::int32_t code = extractRecord(img, records[k]);
    if (code != extract::kExtracted) {
      std::fprintf(stderr, "tavro demo: %s: %s\n", path.c_str(), extractionError(code).c_str());
      return 1;
    }
    const std::string iso = (fs::path(output) / (std::string(names[k]) + ".iso")).string();
    const std::string png = (fs::path(output) / (std::string(names[k]) + ".png")).string();
    if (!writeFile(iso, records[k].data(), records[k].size()) || !writeOverlay(png, img, records[k])) {
      std::fprintf(stderr, "tavro demo: cannot write into %s\n", output.c_str());
      return 1;
    }
    std::printf("%-10s %d x %d pixels: %d minutiae, record of %zu bytes, overlay %s\n", names[k], img.width,
                img.height, records[k][templates::kIsoCountOffset], records[k].size(), png.c_str());
  }
  struct Pair {
    int a, b;
    const char* kind;
  };
  // The numbers index `names` and `records`, so the labels hold only as long as the order of the
  // names above is kept.
  for (const Pair& p : {Pair{0, 1, "same finger"}, Pair{0, 2, "different fingers"}, Pair{1, 2, "different fingers"}}) {
    const match::TemplateMatch m = match::matchTemplatesAllOrientations(
        std::span<const std::uint8_t>(records[p.a]), std::span<const std::uint8_t>(records[p.b]), 4);
    std::printf("%s vs %s (%s): score %u, %s at security level 4\n", names[p.a], names[p.b], p.kind,
                m.score, m.code == match::kMatch ? "match" : "no match");
  }
  return 0;
}

// Serves two commands: enhancement alone, or enhancement followed by minutiae detection when
// `detect` is set. The flag also picks the command name used in messages.
int enhanceCommand(const std::string& imagePath, const std::string& dumps, bool detect) {
  const char* name = detect ? "tavro detect" : "tavro enhance";
  GreyImage file;
  std::string error;
  if (!readImage(imagePath, file, error)) {
    std::fprintf(stderr, "%s: %s: %s\n", name, imagePath.c_str(), error.c_str());
    return 1;
  }
  extract::EnhancementImages im;
  if (extract::prepareEnhancement(file.pixels.data(), file.width, file.height, im) != extract::kExtracted) {
    std::fprintf(stderr, "%s: out of memory\n", name);
    return 1;
  }
  std::unique_ptr<StageDumpWriter> writer;
  if (!dumps.empty()) {
    if (!makeFolder(name, dumps)) return 1;
    writer = std::make_unique<StageDumpWriter>(dumps);
  }
  // The writer is null when no dumps were asked for. The images in `im` are shared by both stages,
  // which is why detection below runs only after this step reports success.
  const std::int16_t code = enhance::enhanceImage(im.padded.view(), im.buffers(), writer.get());
  std::printf("%s: enhancement result %d\n", imagePath.c_str(), code);
  int exitCode = code == enhance::kEnhanced ? 0 : 1;
  if (detect && code == enhance::kEnhanced) {
    // The arrays are given their full room beforehand, since detection gets bare pointers; `count`
    // tells how many entries were found.
    std::vector<std::int16_t> xs(ridges::kDetectionArrayRoom), ys(ridges::kDetectionArrayRoom);
    std::vector<std::uint8_t> codes(ridges::kDetectionArrayRoom);
    std::int16_t count = 0;
    const std::int16_t result = ridges::minutiaeDetection(im.work.view(), im.output.view(), im.blockMap.view(),
                                                          count, xs.data(), ys.data(), codes.data(),
                                                          im.strength.view(), im.singular.view(), writer.get());
    if (result == ridges::kDetected) {
      std::printf("%s: detection result 0, %d minutiae\n", imagePath.c_str(), count);
    } else {
      std::printf("%s: detection result %d\n", imagePath.c_str(), result);
      exitCode = 1;
    }
  }
  // Dump failures are looked at after both stages, so the results are still printed, but they turn
  // an otherwise good run into exit code 1.
  if (writer && !writer->ok()) {
    std::fprintf(stderr, "%s: some stage dumps could not be written into %s\n", name, dumps.c_str());
    return 1;
  }
  return exitCode;
}

}  // namespace tavro::cli
