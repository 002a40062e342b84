// A gallery file of distinct synthetic fingers (python -m tavro.gallery_file, built once by
// scripts/make-gallery.sh), named by the environment variable TAVRO_BENCH_GALLERY: the ISO
// records of impression 0 of the first N fingers that extract (the gallery) and of impression 1
// of the first fingers (their mated probes). The layout, every number big-endian: "TAVROGAL",
// version (4 bytes, 2), the generator's output version (4), seed (8), width (2), height (2),
// entry count E (4), then E entries of finger (4), impression (4) and an ISO record whose own
// length field (bytes 8..11) gives its size. The file is read whole and checked (each
// impression's fingers in increasing order): anything else is refused with a message naming the
// file, the byte and what is wrong, as is a file of version 1 or one made by another version of
// the generator than the one built here (its fingers are not today's: it is to be made again).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "synth/synth.h"

namespace bench {

struct SyntheticGallery {
  std::vector<std::vector<std::uint8_t>> gallery;  // impression 0, in finger order
  std::vector<std::uint32_t> galleryFingers;
  std::vector<std::vector<std::uint8_t>> probes;   // impression 1
  std::vector<std::uint32_t> probeFingers;
  std::uint64_t seed = 0;
  int width = 0, height = 0;
  std::string error;  // why there is no gallery (empty when it was read)
};

inline constexpr char kGalleryMagic[] = "TAVROGAL";
inline constexpr std::size_t kGalleryMagicBytes = 8;
inline constexpr std::uint32_t kGalleryVersion = 2;
inline constexpr std::size_t kGalleryStartBytes = 12;  // the magic and version, in every version
inline constexpr std::size_t kGalleryHeaderBytes = 32;
inline constexpr std::size_t kGalleryEntryNumbers = 8;  // finger and impression
inline constexpr std::size_t kGalleryRecordLengthEnd = 12;
// A record's bounds, as the library's template files take them.
inline constexpr std::uint32_t kGalleryMinRecord = 30;
inline constexpr std::uint32_t kGalleryMaxRecord = 24 + 4 + 255 * 6 + 2 + 65535;
inline constexpr std::uint32_t kGalleryImpression = 0;
inline constexpr std::uint32_t kProbeImpression = 1;
inline constexpr const char* kGalleryVariable = "TAVRO_BENCH_GALLERY";

inline std::uint64_t readBigEndian(const std::uint8_t* p, std::size_t bytes) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < bytes; ++k) v = v << 8 | p[k];
  return v;
}

// Reads a gallery file; on any fault `error` says what and the lists are empty.
inline SyntheticGallery readSyntheticGallery(const std::string& path) {
  SyntheticGallery out;
  const auto refuse = [&](std::size_t at, const std::string& why) {
    out = SyntheticGallery{};
    out.error = path + ": not a gallery file: " + why + " (at byte " + std::to_string(at) + ")";
    return out;
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.error = path + ": cannot open the gallery file (make one with scripts/make-gallery.sh N)";
    return out;
  }
  const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    out.error = path + ": cannot read the gallery file";
    return out;
  }
  const std::string rebuild = ": make it again (scripts/make-gallery.sh N)";
  const auto shortHeader = [&] {
    return refuse(0, std::to_string(data.size()) + " bytes, fewer than the header's " +
                         std::to_string(kGalleryHeaderBytes));
  };
  if (data.size() < kGalleryStartBytes) return shortHeader();
  if (!std::equal(data.begin(), data.begin() + kGalleryMagicBytes, kGalleryMagic))
    return refuse(0, "it does not start with TAVROGAL");
  if (const auto version = readBigEndian(&data[8], 4); version != kGalleryVersion)
    return refuse(8, "version " + std::to_string(version) + ", not " + std::to_string(kGalleryVersion) +
                         (version < kGalleryVersion ? rebuild : ""));
  if (data.size() < kGalleryHeaderBytes) return shortHeader();
  if (const auto generator = readBigEndian(&data[12], 4); generator != tavro::synth::kOutputVersion)
    return refuse(12, "made by version " + std::to_string(generator) + " of the generator's output, not " +
                          std::to_string(tavro::synth::kOutputVersion) + rebuild);
  out.seed = readBigEndian(&data[16], 8);
  out.width = static_cast<int>(readBigEndian(&data[24], 2));
  out.height = static_cast<int>(readBigEndian(&data[26], 2));
  const std::uint64_t count = readBigEndian(&data[28], 4);
  if (count > (data.size() - kGalleryHeaderBytes) / (kGalleryEntryNumbers + kGalleryMinRecord))
    return refuse(28, std::to_string(count) + " entries declared, more than the file can hold");
  std::size_t at = kGalleryHeaderBytes;
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::string entry = "entry " + std::to_string(k);
    if (data.size() - at < kGalleryEntryNumbers + kGalleryRecordLengthEnd) return refuse(at, entry + " is cut off");
    const auto finger = static_cast<std::uint32_t>(readBigEndian(&data[at], 4));
    const auto impression = static_cast<std::uint32_t>(readBigEndian(&data[at + 4], 4));
    const std::size_t start = at + kGalleryEntryNumbers;
    if (data[start] != 'F' || data[start + 1] != 'M' || data[start + 2] != 'R' || data[start + 3] != 0)
      return refuse(start, entry + " does not hold an ISO record");
    const auto length = static_cast<std::uint32_t>(readBigEndian(&data[start + 8], 4));
    if (length < kGalleryMinRecord || length > kGalleryMaxRecord)
      return refuse(start + 8, entry + " declares a record of " + std::to_string(length) + " bytes");
    if (data.size() - start < length) return refuse(start, entry + "'s record is cut off");
    std::vector<std::uint8_t> record(data.begin() + static_cast<std::ptrdiff_t>(start),
                                     data.begin() + static_cast<std::ptrdiff_t>(start + length));
    std::vector<std::uint32_t>& numbers = impression == kGalleryImpression ? out.galleryFingers : out.probeFingers;
    if ((impression == kGalleryImpression || impression == kProbeImpression) && !numbers.empty() &&
        finger <= numbers.back())
      return refuse(at, entry + "'s finger " + std::to_string(finger) + " is not above the one before");
    if (impression == kGalleryImpression) {
      out.gallery.push_back(std::move(record));
      out.galleryFingers.push_back(finger);
    } else if (impression == kProbeImpression) {
      out.probes.push_back(std::move(record));
      out.probeFingers.push_back(finger);
    }
    at = start + length;
  }
  if (at != data.size())
    return refuse(at, std::to_string(data.size() - at) + " bytes after the last entry");
  if (out.gallery.empty()) return refuse(at, "no gallery entry (impression 0)");
  return out;
}

// The gallery file TAVRO_BENCH_GALLERY names, read on first use.
inline const SyntheticGallery& syntheticGallery() {
  static const SyntheticGallery g = [] {
    const char* path = std::getenv(kGalleryVariable);
    if (path == nullptr || *path == 0) {
      SyntheticGallery none;
      none.error = std::string("no synthetic gallery: set ") + kGalleryVariable +
                   " to a gallery file (scripts/make-gallery.sh N prints its path)";
      return none;
    }
    return readSyntheticGallery(path);
  }();
  return g;
}

}  // namespace bench
