/*
 * Turns each reported stage into one file in the dump folder. The stage id indexes kStages, whose
 * entry gives the file name, and the first filled part of the data picks the format. A failed open
 * or write leaves ok_ false from then on, yet later stages are still attempted.
 */
#include "base/stage_observer.h"

#include <cstdio>
#include <memory>
#include <string>

namespace tavro {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

}  // namespace

const StageInfo* stageInfo(StageId id) {
  const auto k = static_cast<std::size_t>(id);
  return k < std::size(kStages) ? &kStages[k] : nullptr;
}

std::string stageFileName(StageId id) {
  const StageInfo* info = stageInfo(id);
  if (info == nullptr) return "unknown";
  // The step keeps equal names apart: 15-candidates.txt and 17-candidates.txt.
  char step[8];
  std::snprintf(step, sizeof step, "%02d-", info->step);
  return std::string(step) + info->name + "." + info->extension;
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
    // An empty record also lands here; with no lines either, the file stays empty and counts as
    // written.
    for (const std::string& line : data.lines)
      written = written && std::fprintf(f.get(), "%s\n", line.c_str()) >= 0;
  }
  // Closing flushes buffered bytes, so its failure counts as a failed write; release() keeps the
  // deleter from closing the file twice.
  if (std::fclose(f.release()) != 0 || !written) ok_ = false;
}

}  // namespace tavro
