// The records the matcher benchmarks run on: the library's own records of the 80 prints of each
// shared set, made once at benchmark start with FP_GetISOminutiaEx, and the ISO records other
// extractors made of the same prints; and a small set of eleven of those records (the real pairs
// of the single-match and 1:N benchmarks), made from the repository's prints or read from a
// folder named by TAVRO_BENCH_RECORDS. Files are taken in name order, so every run sees the same
// records in the same order.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tavroapi.h"

namespace bench {

using Bytes = std::vector<std::uint8_t>;

inline const char* const kSharedSets[] = {"fvc2002-db1b", "fvc2004-db1b"};
inline const char* const kInteropExtractors[] = {"fingerjetfx", "sourceafis", "mindtct"};

// The handle FP_GetISOminutiaEx takes (any but 0).
inline constexpr std::int32_t kHandle = 665;
// The largest record the extraction writes (80 minutiae).
inline constexpr std::size_t kMaxRecordBytes = 510;

inline std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  if (std::filesystem::is_directory(dir, error))
    for (const auto& e : std::filesystem::directory_iterator(dir, error))
      if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

inline Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The record of a binary PGM print, or an empty one when the file is not one or does not
// extract.
inline Bytes recordOfPgm(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, maxval = 0;
  if (!(in >> magic >> w >> h >> maxval) || magic != "P5" || w <= 0 || h <= 0) return {};
  in.get();
  Bytes pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  if (!in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size())))
    return {};
  Bytes record(kMaxRecordBytes);
  if (FP_GetISOminutiaEx(kHandle, pixels.data(), w, h, record.data()) != TAVRO_OK) return {};
  // Kept for the length its header declares (bytes 8..11, big-endian).
  record.resize(static_cast<std::size_t>(record[8]) << 24 | static_cast<std::size_t>(record[9]) << 16 |
                static_cast<std::size_t>(record[10]) << 8 | record[11]);
  return record;
}

// The folder a benchmark reads, for its error message when it holds no records.
inline std::string ownRecordsFolder(const std::string& set) {
  return (std::filesystem::path(TAVRO_DATA_DIR) / set / "pgm").string();
}
inline std::string interopFolder(const std::string& extractor, const std::string& set) {
  return (std::filesystem::path(TAVRO_DATA_DIR) / "interop" / extractor / set).string();
}

// The library's own records of a shared set's prints (made on first use, then kept).
inline const std::vector<Bytes>& ownRecords(const std::string& set) {
  static std::map<std::string, std::vector<Bytes>> made;
  auto [place, fresh] = made.try_emplace(set);
  if (fresh)
    for (const auto& f : filesIn(ownRecordsFolder(set)))
      if (f.extension() == ".pgm")
        if (Bytes r = recordOfPgm(f); !r.empty()) place->second.push_back(std::move(r));
  return place->second;
}

// Another extractor's ISO records of a shared set's prints.
inline const std::vector<Bytes>& interopRecords(const std::string& extractor, const std::string& set) {
  static std::map<std::string, std::vector<Bytes>> read;
  auto [place, fresh] = read.try_emplace(extractor + "/" + set);
  if (fresh)
    for (const auto& f : filesIn(interopFolder(extractor, set)))
      if (Bytes r = readFile(f); r.size() >= TAVRO_TEMPLATE_FILE_MIN_BYTES) place->second.push_back(std::move(r));
  return place->second;
}

// The eleven prints of the small real set, "<set>-<image>": pairs of one finger side by side.
inline constexpr std::array<std::string_view, 11> kRealSetPrints = {
    "fvc2002-db1b-101_1", "fvc2002-db1b-101_2", "fvc2002-db1b-101_3", "fvc2002-db1b-102_1",
    "fvc2002-db1b-102_2", "fvc2002-db1b-105_1", "fvc2004-db1b-101_1", "fvc2004-db1b-102_1",
    "fvc2004-db1b-102_2", "fvc2004-db1b-102_3", "fvc2004-db1b-103_1"};

// The small real set and where it came from (for a benchmark's error message when it is empty).
struct RealSet {
  std::vector<Bytes> records;
  std::string source;
};

// The library's own records of kRealSetPrints, made once from the prints in TAVRO_DATA_DIR; or,
// when the environment variable TAVRO_BENCH_RECORDS names a folder, the records in it (the
// cross-check records of these prints, for one, which are the same bytes). Empty when a print is
// missing or does not extract, so that a benchmark never runs on part of the set.
inline const RealSet& realSet() {
  static const RealSet set = [] {
    RealSet out;
    if (const char* folder = std::getenv("TAVRO_BENCH_RECORDS"); folder != nullptr && *folder != 0) {
      out.source = folder;
      for (const auto& f : filesIn(folder))
        if (Bytes r = readFile(f); r.size() >= TAVRO_TEMPLATE_FILE_MIN_BYTES) out.records.push_back(std::move(r));
      return out;
    }
    const std::filesystem::path data(TAVRO_DATA_DIR);
    out.source = (data / "<set>" / "pgm").string() + " (the prints of " +
                 std::string(kRealSetPrints.front()) + " ... " + std::string(kRealSetPrints.back()) + ")";
    for (std::string_view name : kRealSetPrints) {
      const std::string n(name);
      const std::size_t dash = n.rfind('-');
      Bytes r = recordOfPgm(data / n.substr(0, dash) / "pgm" / (n.substr(dash + 1) + ".pgm"));
      if (r.empty()) {
        out.records.clear();
        out.source = (data / n.substr(0, dash) / "pgm" / (n.substr(dash + 1) + ".pgm")).string();
        break;
      }
      out.records.push_back(std::move(r));
    }
    return out;
  }();
  return set;
}

}  // namespace bench
