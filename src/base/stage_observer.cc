#include "base/stage_observer.h"

#include <array>
#include <cstdio>
#include <memory>

namespace tavro {
namespace {

constexpr std::array<const char*, static_cast<std::size_t>(StageId::count)> kFileNames = {
    "00-padded.pgm",
    "01-normalised.pgm",
    "02-segments.pgm",
    "03-smoothed.pgm",
    "04-orientation.pgm",
    "04-direction8.pgm",
    "04-strength.txt",
    "05-mask.pgm",
    "06-singular-points.txt",
    "07-discontinuities.pgm",
    "08-singular-regions.pgm",
    "09-orientation-refined.pgm",
    "09-strength-refined.txt",
    "09-reliability.pgm",
    "10-orientation-smoothed.pgm",
    "11-ridge-period.pgm",
    "11-ridge-period-smoothed.pgm",
    "12-filter-1.pgm",
    "12-filter-2.pgm",
    "12-filter-3.pgm",
    "12-filter-4.pgm",
    "13-ridges.pgm",
    "13-ridges-clean.pgm",
    "13-blockmap.pgm",
    "14-skeleton.pgm",
    "15-candidates.txt",
    "16-skeleton-spurs.pgm",
    "17-candidates.txt",
    "18-border-removed.txt",
    "19-repaired.txt",
    "19-skeleton-repaired.pgm",
    "20-classified.txt",
    "20-skeleton-classified.pgm",
    "21-facing-removed.txt",
    "22-weak-removed.txt",
    "23-strongest.txt",
    "24-limited.txt",
    "25-record.iso",
};

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

}  // namespace

const char* stageFileName(StageId id) {
  const auto k = static_cast<std::size_t>(id);
  return k < kFileNames.size() ? kFileNames[k] : "unknown";
}

void StageDumpWriter::onStage(StageId id, const StageData& data) {
  const std::string path = directory_ + "/" + stageFileName(id);
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
  if (!f) {
    ok_ = false;
    return;
  }
  bool written = true;
  if (data.bytes.data != nullptr) {
    written = std::fprintf(f.get(), "P5\n%d %d\n255\n", data.bytes.width, data.bytes.height) > 0;
    for (int y = 0; y < data.bytes.height && written; ++y)
      written = std::fwrite(data.bytes.row(y), 1, static_cast<std::size_t>(data.bytes.width),
                            f.get()) == static_cast<std::size_t>(data.bytes.width);
  } else if (data.floats.data != nullptr) {
    for (int y = 0; y < data.floats.height && written; ++y)
      for (int x = 0; x < data.floats.width && written; ++x)
        written = std::fprintf(f.get(), "%.9g\n", static_cast<double>(data.floats.at(x, y))) > 0;
  } else if (!data.binary.empty()) {
    written = std::fwrite(data.binary.data(), 1, data.binary.size(), f.get()) == data.binary.size();
  } else {
    for (const std::string& line : data.lines)
      written = written && std::fprintf(f.get(), "%s\n", line.c_str()) >= 0;
  }
  if (std::fclose(f.release()) != 0 || !written) ok_ = false;
}

}  // namespace tavro
