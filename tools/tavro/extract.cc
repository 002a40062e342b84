// tavro extract: images into their records, on a pool of threads, with overlay pictures and
// stage dumps on request.
#include <unistd.h>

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
      : image_(std::move(image)), stages_(stages), print_(print) {}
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
    std::fprintf(stderr, "tavro extract: %s: %d region queue overflows\n", image_.c_str(), d.queueOverflows());
  }

 private:
  std::string image_;
  StageObserver* stages_;
  std::mutex& print_;
};

std::string stem(const std::string& path) { return fs::path(path).stem().string(); }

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
    std::fprintf(stderr, "tavro extract: %s and %s would both write the %s %s\n", images[at->second].c_str(),
                 images[k].c_str(), what, outputs[k].c_str());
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

}  // namespace

int extractCommand(const ExtractOptions& o) {
  constexpr const char* kCommand = "tavro extract";
  keepFreedMemoryForReuse();
  std::error_code ec;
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
    records[k] = intoFile ? o.output
                 : o.output.empty() ? fs::path(image).replace_extension(".iso").string()
                                    : (fs::path(o.output) / (stem(image) + ".iso")).string();
    if (!overlays.empty()) overlays[k] = (fs::path(o.overlays) / (stem(image) + ".png")).string();
  }
  const bool recordsClash = outputsClash(o.images, records, "record");
  if (outputsClash(o.images, overlays, "picture") || recordsClash) return 1;
  if (!o.output.empty() && !intoFile && !makeFolder(kCommand, o.output)) return 1;
  if (!o.overlays.empty() && !makeFolder(kCommand, o.overlays)) return 1;
  if (!o.dumps.empty() && !makeFolder(kCommand, o.dumps)) return 1;
  struct Result {
    std::string image, record, error;
    Status code = Status::ok;
    int minutiae = 0;
    double ms = 0;
    bool ok = false;
  };
  std::vector<Result> results(o.images.size());
  std::atomic<std::size_t> next{0}, done{0};
  std::mutex print;
  const bool progress = !o.json && isatty(STDERR_FILENO) && o.images.size() > 1;
  // One image into its record (and picture); what fails is left in the result.
  auto extractOne = [&](std::size_t k, Result& r) {
    GreyImage img;
    if (!readImage(r.image, img, r.error)) return;
    if (img.dpi && std::abs(*img.dpi - kRecordDpi) > kDpiTolerance) {
      const std::lock_guard<std::mutex> lock(print);
      std::fprintf(stderr, "tavro extract: %s: warning: the file declares %.0f dpi; records declare 500 dpi\n",
                   r.image.c_str(), *img.dpi);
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
    r.record = records[k];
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
  // The largest files first (a file's size stands for its pixels), so that the threads run out
  // of work at about the same time instead of one finishing a large image after the others are
  // done; the results keep the order of the command line.
  std::vector<std::size_t> order(o.images.size());
  {
    std::vector<std::uintmax_t> bytes(o.images.size());
    for (std::size_t k = 0; k < o.images.size(); ++k) {
      order[k] = k;
      std::error_code sizeError;
      const std::uintmax_t size = fs::file_size(o.images[k], sizeError);
      bytes[k] = sizeError ? 0 : size;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return bytes[a] > bytes[b]; });
  }
  auto work = [&] {
    for (std::size_t n = next++; n < o.images.size(); n = next++) {
      const std::size_t k = order[n];
      Result& r = results[k];
      r.image = o.images[k];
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
  runOnThreads(std::min<int>(threadCount(o.threads), static_cast<int>(std::max<std::size_t>(1, o.images.size()))),
               work);
  if (progress) std::fputc('\n', stderr);

  int failed = 0;
  json out = json::array();
  for (const Result& r : results) {
    if (!r.ok) ++failed;
    if (o.json) {
      out.push_back({{"image", r.image}, {"ok", r.ok}, {"code", toCode(r.code)}, {"minutiae", r.minutiae},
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

}  // namespace tavro::cli
