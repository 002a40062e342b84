// tavro extract: images into their records, on a pool of threads, with overlay pictures and
// stage dumps on request.
#include <sys/stat.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "commands.h"
#include "common.h"
#include "tavro/tavro.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr double kRecordDpi = 500.0;
constexpr double kDpiTolerance = 50.0;

// Passes the stages on to a dump writer, when there is one, and prints the extraction's notes on
// standard error, each with the image's name.
class NotePrinter final : public StageObserver {
 public:
  NotePrinter(std::string image, StageObserver* stages, std::mutex& print)
      : image_(shown(image)), stages_(stages), print_(print) {}
  [[nodiscard]] bool wants(StageId id) const override { return stages_ != nullptr && stages_->wants(id); }
  void onStage(StageId id, const StageData& data) override { stages_->onStage(id, data); }
  void onDiagnostic(std::string_view message) override {
    const std::lock_guard<std::mutex> lock(print_);
    std::fprintf(stderr, "tavro extract: %s: %.*s\n", image_.c_str(), static_cast<int>(message.size()),
                 message.data());
  }
  void onDiagnostics(const Diagnostics& d) override {
    if (d.queueOverflows() == 0) return;
    const std::lock_guard<std::mutex> lock(print_);
    std::fprintf(stderr, "tavro extract: %s: %s\n", image_.c_str(),
                 plural(static_cast<std::size_t>(d.queueOverflows()), "region queue overflow", "region queue overflows").c_str());
  }

 private:
  std::string image_;
  StageObserver* stages_;
  std::mutex& print_;
};

// Whether two of the images would write the same output file (one name in two folders, or one
// image given twice); each clash is reported with both images. Paths compare made absolute and
// normalised, so `a/x.pgm` and `./a/x.pgm` are one.
bool outputsClash(const std::vector<std::string>& images, const std::vector<std::string>& outputs,
                  const char* what) {
  std::map<std::string, std::size_t> first;
  bool clash = false;
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    std::error_code ec;
    fs::path key = fs::absolute(outputs[k], ec);
    if (ec) key = outputs[k];
    const auto [at, inserted] = first.emplace(key.lexically_normal().string(), k);
    if (inserted) continue;
    std::fprintf(stderr, "tavro extract: %s and %s would both write the %s %s\n", shown(images[at->second]).c_str(),
                 shown(images[k]).c_str(), what, shown(outputs[k]).c_str());
    clash = true;
  }
  return clash;
}

}  // namespace

namespace {

// Every extraction allocates and releases some megabytes of working memory. By default the C
// runtime hands large freed blocks back to the system at once, so that the next image's
// buffers fault their pages in again (and the threads' page faults contend for the process's
// address space). This process keeps what it frees for the next image instead.
void keepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  constexpr int kMmapThreshold = 32 << 20;   // blocks below this come from the heap
  constexpr int kTrimThreshold = 256 << 20;  // the heap gives back only beyond this much free
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

// An image to extract: the name it is shown by, the file read, its place below the output
// folders (its file name, or its path below the folder it was found in), and its size in bytes
// (0 when it is not a regular file), by which the work is ordered.
struct Source {
  std::string name;
  std::string path;
  fs::path place;
  bool standardInput = false;
  std::uintmax_t bytes = 0;
};

// What one look at a path tells: whether it is a folder, and the size of a regular file.
struct PathKind {
  bool folder = false;
  std::uintmax_t bytes = 0;
};

PathKind lookAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {S_ISDIR(st.st_mode), S_ISREG(st.st_mode) ? static_cast<std::uintmax_t>(st.st_size) : 0};
}

// The images of a folder, told by their contents, in name order: the folder's files, or with
// `recursive` those of its subfolders too. What cannot be looked at is reported and counted in
// `problems`; so is a folder without images.
void collectFolder(const std::string& dir, bool recursive, std::vector<Source>& sources, int& problems) {
  constexpr const char* kCommand = "tavro extract";
  std::vector<Source> found;
  bool subfolders = false;
  auto look = [&](const fs::directory_entry& entry) {
    std::error_code typeError;
    if (entry.is_directory(typeError)) {
      subfolders = true;
    } else if (entry.is_regular_file(typeError)) {
      if (looksLikeImage(entry.path().string())) {
        std::error_code sizeError;
        const std::uintmax_t bytes = entry.file_size(sizeError);
        found.push_back({entry.path().string(), entry.path().string(), entry.path().lexically_relative(dir), false,
                         sizeError ? 0 : bytes});
      }
    } else if (typeError) {
      std::fprintf(stderr, "%s: %s: %s\n", kCommand, shown(entry.path().string()).c_str(), typeError.message().c_str());
      ++problems;
    }
  };
  std::error_code ec;
  if (recursive) {
    fs::recursive_directory_iterator it(dir, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) look(*it);
  } else {
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) look(*it);
  }
  if (ec) {
    std::fprintf(stderr, "%s: %s: cannot list the folder: %s\n", kCommand, shown(dir).c_str(), ec.message().c_str());
    ++problems;
  }
  std::sort(found.begin(), found.end(), [](const Source& a, const Source& b) { return a.place < b.place; });
  if (found.empty() && !ec) {
    std::fprintf(stderr, "%s: %s: no images in the folder%s\n", kCommand, shown(dir).c_str(),
                 recursive ? " or its subfolders" : subfolders ? " (its subfolders are taken with --recursive)" : "");
    ++problems;
  }
  sources.insert(sources.end(), found.begin(), found.end());
}

}  // namespace

int extractCommand(const ExtractOptions& o) {
  constexpr const char* kCommand = "tavro extract";
  keepFreedMemoryForReuse();
  // The images: files as given, folders' images in name order, standard input for "-".
  std::vector<Source> sources;
  int problems = 0;
  bool fromFolder = false;
  for (const std::string& arg : o.images) {
    if (isStandardStream(arg)) {
      std::string path, error;
      if (!inputPath(arg, path, error)) {
        std::fprintf(stderr, "%s: %s\n", kCommand, error.c_str());
        ++problems;
        continue;
      }
      sources.push_back({inputName(arg), path, "stdin", true, lookAt(path).bytes});
      continue;
    }
    const PathKind kind = lookAt(arg);
    if (kind.folder) {
      fromFolder = true;
      collectFolder(arg, o.recursive, sources, problems);
    } else {
      sources.push_back({arg, arg, fs::path(arg).filename(), false, kind.bytes});
    }
  }
  const bool toStandardOutput = isStandardStream(o.output);
  std::error_code ec;
  const bool intoFile = o.images.size() == 1 && sources.size() == 1 && !fromFolder && !o.output.empty() &&
                        (toStandardOutput || (!fs::is_directory(o.output, ec) && fs::path(o.output).has_extension()));
  if (toStandardOutput && !intoFile) {
    std::fprintf(stderr, "%s: -o - writes the record of one image on standard output; %s given\n", kCommand,
                 plural(sources.size(), "image is", "images are").c_str());
    return 2;
  }
  if (toStandardOutput && o.json) {
    std::fprintf(stderr, "%s: -o - and --json would both write standard output\n", kCommand);
    return 2;
  }
  if (!o.dumps.empty() && sources.size() != 1) {
    std::fprintf(stderr, "%s: --dump-stages takes a single image\n", kCommand);
    return 2;
  }
  std::vector<std::string> names(sources.size());
  for (std::size_t k = 0; k < sources.size(); ++k) names[k] = sources[k].name;
  // Every output file is known before any work starts: images that would overwrite each other's
  // record or picture are refused, and nothing is written.
  std::vector<std::string> records(sources.size()), overlays(o.overlays.empty() ? 0 : sources.size());
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const Source& source = sources[k];
    if (o.output.empty() && source.standardInput) {
      std::fprintf(stderr, "%s: the record of an image from standard input needs -o (a file, a folder or -)\n",
                   kCommand);
      return 2;
    }
    fs::path place = source.place;
    records[k] = intoFile ? o.output
                 : o.output.empty() ? fs::path(source.path).replace_extension(".iso").string()
                                    : (fs::path(o.output) / place.replace_extension(".iso")).string();
    if (!overlays.empty()) overlays[k] = (fs::path(o.overlays) / place.replace_extension(".png")).string();
  }
  const bool recordsClash = outputsClash(names, records, "record");
  if (outputsClash(names, overlays, "picture") || recordsClash) return 1;
  if (!o.output.empty() && !intoFile && !makeFolder(kCommand, o.output)) return 1;
  if (!o.overlays.empty() && !makeFolder(kCommand, o.overlays)) return 1;
  if (!o.dumps.empty() && !makeFolder(kCommand, o.dumps)) return 1;
  // The subfolders that images found below a folder keep in the output folders.
  for (std::size_t k = 0; k < sources.size(); ++k) {
    if (!sources[k].place.has_parent_path()) continue;
    if (!o.output.empty() && !intoFile && !makeFolder(kCommand, fs::path(records[k]).parent_path().string())) return 1;
    if (!overlays.empty() && !makeFolder(kCommand, fs::path(overlays[k]).parent_path().string())) return 1;
  }
  struct Result {
    std::string image, record, error;
    Status code = Status::ok;
    int minutiae = 0;
    double ms = 0;
    bool ok = false;
  };
  std::vector<Result> results(sources.size());
  std::atomic<std::size_t> next{0};
  std::mutex print;
  ProgressLine progress(showsProgress(o.quiet, o.json, sources.size()), sources.size(), "images", print);
  // One image into its record (and picture); what fails is left in the result.
  auto extractOne = [&](std::size_t k, Result& r) {
    GreyImage img;
    if (!readImage(sources[k].path, img, r.error)) return;
    if (img.dpi && std::abs(*img.dpi - kRecordDpi) > kDpiTolerance) {
      const std::lock_guard<std::mutex> lock(print);
      std::fprintf(stderr, "tavro extract: %s: warning: the file declares %.0f dpi; records declare 500 dpi\n",
                   shown(r.image).c_str(), *img.dpi);
    }
    std::unique_ptr<StageDumpWriter> writer;
    if (!o.dumps.empty()) writer = std::make_unique<StageDumpWriter>(o.dumps);
    NotePrinter notes(r.image, writer.get(), print);
    const auto start = std::chrono::steady_clock::now();
    const ExtractedRecord extracted =
        extractRecord(img, o.verbose ? &notes : static_cast<StageObserver*>(writer.get()));
    r.code = extracted.code;
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (r.code != Status::ok) {
      r.error = extractionError(r.code);
      return;
    }
    const std::vector<std::uint8_t>& record = extracted.record;
    r.minutiae = record[kIsoCountOffset];
    r.record = outputName(records[k]);
    if (std::string error; !writeBytes(records[k], record.data(), record.size(), error)) {
      r.error = r.record + ": " + error;
      return;
    }
    if (std::string error; !overlays.empty() && !writeOverlay(overlays[k], img, record, error)) {
      r.error = overlays[k] + ": " + error;
      return;
    }
    r.ok = true;
  };
  // The largest files first (a file's size stands for its pixels), so that the threads run out
  // of work at about the same time instead of one finishing a large image after the others are
  // done; the results keep the order of the command line.
  std::vector<std::size_t> order(sources.size());
  for (std::size_t k = 0; k < sources.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sources[a].bytes > sources[b].bytes; });
  auto work = [&] {
    for (std::size_t n = next++; n < sources.size(); n = next++) {
      const std::size_t k = order[n];
      Result& r = results[k];
      r.image = sources[k].name;
      try {
        extractOne(k, r);
      } catch (const std::exception& e) {
        // Out of memory, for one: this image fails, the others go on.
        r.ok = false;
        r.error = e.what();
      }
      progress.step();
    }
  };
  runOnThreads(std::min<int>(threadCount(o.threads), static_cast<int>(std::max<std::size_t>(1, sources.size()))),
               work);
  progress.finish();

  int failed = 0;
  json out = json::array();
  for (const Result& r : results) {
    if (!r.ok) ++failed;
    if (o.json) {
      out.push_back({{"image", r.image}, {"ok", r.ok}, {"code", toCode(r.code)}, {"minutiae", r.minutiae},
                     {"milliseconds", r.ms}, {"record", r.record}, {"error", r.error}});
    } else if (!r.ok) {
      std::fprintf(stderr, "%s: %s: %s\n", kCommand, shown(r.image).c_str(), shown(r.error).c_str());
    } else if (!toStandardOutput) {  // standard output then carries the record alone
      std::printf("%s: result 0, %s, %.1f ms -> %s\n", shown(r.image).c_str(),
                  plural(static_cast<std::size_t>(r.minutiae), "minutia", "minutiae").c_str(), r.ms, shown(r.record).c_str());
    }
  }
  if (o.json) {
    std::printf("%s\n", jsonText(json{{"results", out}, {"images", results.size()}, {"failed", failed}}).c_str());
  } else if (!toStandardOutput) {
    std::printf("%s, %zu extracted, %d failed\n", plural(results.size(), "image", "images").c_str(),
                results.size() - failed, failed);
  }
  return failed == 0 && problems == 0 ? 0 : 1;
}

}  // namespace tavro::cli
