// Writes the seed corpora of the fuzz targets from the shared prints: records extracted from
// them in every form the reader takes (ISO and ANSI, plain and scrambled with each key, compact
// with either key), paired for the matcher, stored as files, and the prints themselves (whole and
// cropped) for the extraction and as image files (the TIFFs where the data folder holds them, and
// crops as PGM files), and the standard records of every edition of data/interop/formats.
//
//   make_seeds DATA_DIR OUT_DIR      writes OUT_DIR/match, OUT_DIR/extract, OUT_DIR/template_file,
//                                    OUT_DIR/image, OUT_DIR/standard_record
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tavro/tavro.h"
#include "support/pgm.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
namespace stages = tavro::stages;

// A record in each form the reader takes, of one print.
struct Forms {
  std::string finger;
  // ISO plain, key A, key B; ANSI plain, key A, key B; compact A, C; then two ISO records whose
  // middle entry lies past the width, so that the block fails every check: scrambled with key B
  // (the key-B try reads the entries before it), and plain (it reads the key-B garbage).
  std::vector<Bytes> all;
};

Bytes scrambled(Bytes record, std::size_t blockOffset, std::uint32_t key) {
  stages::scrambleMinutiae(record.data() + blockOffset, key,
                              static_cast<std::int16_t>(record[blockOffset - 1]));
  return record;
}

// The ISO record with its middle entry's x one past the declared width.
Bytes withMiddleEntryOutsideFrame(Bytes record) {
  const std::size_t n = record[tavro::kIsoCountOffset];
  if (n == 0) return record;
  const int x = tavro::readBe16(&record[stages::kIsoWidthOffset]) + 1;
  std::uint8_t* e = &record[stages::kIsoBlockOffset + stages::kMinutiaEntryBytes * (n / 2)];
  e[0] = static_cast<std::uint8_t>((e[0] & ~stages::kXHighMask) | ((x >> 8) & stages::kXHighMask));
  e[1] = static_cast<std::uint8_t>(x);
  return record;
}

// The ANSI INCITS 378 record of the same minutiae (angles in 2-degree units).
Bytes ansiOf(const Bytes& iso) {
  const std::size_t n = iso[tavro::kIsoCountOffset];
  Bytes r(stages::kAnsiBlockOffset + stages::kMinutiaEntryBytes * n + 2, 0);
  std::memcpy(r.data(), iso.data(), 8);
  tavro::writeBe16(r.data() + 8, static_cast<std::uint16_t>(r.size()));
  std::memcpy(r.data() + stages::kAnsiWidthOffset, iso.data() + stages::kIsoWidthOffset, 4);
  r[stages::kAnsiXResolutionLow] = stages::kStandardResolution;
  r[stages::kAnsiYResolutionLow] = stages::kStandardResolution;
  r[24] = 1;
  r[stages::kAnsiCountOffset] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* from = &iso[stages::kIsoBlockOffset + 6 * i];
    std::uint8_t* to = &r[stages::kAnsiBlockOffset + 6 * i];
    std::memcpy(to, from, 6);
    to[4] = static_cast<std::uint8_t>(from[4] * 180 / 256);
  }
  return r;
}

// The compact template of the first 50 minutiae, scaled into the frame, scrambled with `key`.
Bytes compactOf(const Bytes& iso, std::uint32_t key) {
  const int w = tavro::readBe16(&iso[stages::kIsoWidthOffset]);
  const int h = tavro::readBe16(&iso[stages::kIsoHeightOffset]);
  const std::size_t n = std::min<std::size_t>(iso[tavro::kIsoCountOffset], stages::kCompactMaxMinutiae);
  Bytes t(stages::kCompactBytes, 0);
  t[0] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* e = &iso[stages::kIsoBlockOffset + 6 * i];
    const int x = ((e[0] & stages::kXHighMask) << 8) | e[1];
    const int y = (e[2] << 8) | e[3];
    t[1 + 3 * i] = static_cast<std::uint8_t>(1 + x * 253 / std::max(w, 1));
    t[2 + 3 * i] = static_cast<std::uint8_t>(1 + y * 253 / std::max(h, 1));
    t[3 + 3 * i] = e[4];
  }
  std::memcpy(&t[1 + 3 * n], stages::kCompactSignature, stages::kCompactSignatureBytes);
  stages::scrambleCompact(std::span<std::uint8_t, stages::kCompactBytes>(t.data(), t.size()), key);
  return t;
}

void write(const fs::path& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An extraction input: mode byte (small or large image), width and height selectors, pixels
// (see extract_fuzzer.cc).
Bytes extractionInput(int w, int h, const std::uint8_t* pixels, int stride) {
  const std::uint8_t mode = w <= 256 && h <= 256 ? 0x00 : 0xC0;
  Bytes in = {mode, static_cast<std::uint8_t>((w - 4) >> 8), static_cast<std::uint8_t>(w - 4),
              static_cast<std::uint8_t>((h - 4) >> 8), static_cast<std::uint8_t>(h - 4)};
  for (int y = 0; y < h; ++y) in.insert(in.end(), pixels + y * stride, pixels + y * stride + w);
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds DATA_DIR OUT_DIR\n");
    return 2;
  }
  const fs::path data = argv[1], out = argv[2];
  for (const char* target : {"match", "extract", "template_file", "image", "standard_record", "synth_truth"})
    fs::create_directories(out / target);
  const auto& keys = tavro::kBuiltInScrambleKeys;

  std::vector<Forms> prints;
  int extractSeeds = 0, imageSeeds = 0;
  bool edgesWritten = false;
  for (const char* set : {"fvc2002-db1b", "fvc2004-db1b"}) {
    for (int finger = 101; finger <= 106; ++finger) {
      for (int impression = 1; impression <= 2; ++impression) {
        const std::string name = std::to_string(finger) + "_" + std::to_string(impression);
        const auto pgm = tavro::testing::readPgm((data / set / "pgm" / (name + ".pgm")).string());
        if (!pgm) continue;
        // Whole prints (the extraction target takes up to 320,000 pixels: taller prints lose their
        // last rows) for the first impressions, and middle crops of 96, 160 and 256 pixels a side.
        if (impression == 1) {
          const int h = std::min(pgm->height, 320000 / pgm->width);
          write(out / "extract" / (std::string(set) + "-" + name),
                extractionInput(pgm->width, h, pgm->pixels.data(), pgm->width));
          ++extractSeeds;
          std::error_code ec;
          fs::copy_file(data / set / (name + ".tif"), out / "image" / (std::string(set) + "-" + name + ".tif"),
                        fs::copy_options::overwrite_existing, ec);
          imageSeeds += ec ? 0 : 1;
        }
        {
          constexpr int kSide = 96;
          const int x0 = pgm->width / 2 - kSide / 2, y0 = pgm->height / 2 - kSide / 2;
          const std::string header = "P5\n" + std::to_string(kSide) + " " + std::to_string(kSide) + "\n255\n";
          Bytes file(header.begin(), header.end());
          for (int y = 0; y < kSide; ++y) {
            const std::uint8_t* row = pgm->pixels.data() + (y0 + y) * pgm->width + x0;
            file.insert(file.end(), row, row + kSide);
          }
          write(out / "image" / (std::string(set) + "-" + name + "-" + std::to_string(kSide) + ".pgm"), file);
          ++imageSeeds;
        }
        for (int side : {96, 160, 256}) {
          const int x0 = pgm->width / 2 - side / 2, y0 = pgm->height / 2 - side / 2;
          write(out / "extract" / (std::string(set) + "-" + name + "-" + std::to_string(side)),
                extractionInput(side, side, pgm->pixels.data() + y0 * pgm->width + x0, pgm->width));
          ++extractSeeds;
        }
        // Each of the 20 edge sizes once, with the first rows of the first print as the pixels.
        if (!edgesWritten) {
          edgesWritten = true;
          for (std::uint8_t edge = 0; edge < 20; ++edge) {
            Bytes in = {0xF0, 0, edge, 0, 0};
            in.insert(in.end(), pgm->pixels.begin(), pgm->pixels.begin() + 4096);
            write(out / "extract" / ("edge-" + std::to_string(edge)), in);
            ++extractSeeds;
          }
        }
        Bytes record(510, 0);
        if (tavro::stages::extractIsoTemplate(1, pgm->pixels.data(), pgm->width, pgm->height,
                                               record.data()) != tavro::Status::ok)
          continue;
        record.resize(tavro::isoRecordBytes(record[tavro::kIsoCountOffset]));
        const Bytes ansi = ansiOf(record);
        const Bytes damaged = withMiddleEntryOutsideFrame(record);
        prints.push_back({std::string(set) + "-" + std::to_string(finger),
                          {record, scrambled(record, stages::kIsoBlockOffset, keys.a),
                           scrambled(record, stages::kIsoBlockOffset, keys.b), ansi,
                           scrambled(ansi, stages::kAnsiBlockOffset, keys.a),
                           scrambled(ansi, stages::kAnsiBlockOffset, keys.b),
                           compactOf(record, keys.a), compactOf(record, keys.c),
                           scrambled(damaged, stages::kIsoBlockOffset, keys.b), damaged}});
      }
    }
  }

  // Template files: every form of every print, as an ISO and as an ANSI load (selector bit 0),
  // with the capacity choices in turn.
  int fileSeeds = 0;
  for (const Forms& p : prints)
    for (std::size_t f = 0; f < p.all.size(); ++f) {
      Bytes in = {static_cast<std::uint8_t>(((fileSeeds % 6) << 1) | (f >= 3 && f < 6 ? 1 : 0))};
      in.insert(in.end(), p.all[f].begin(), p.all[f].end());
      write(out / "template_file" / ("file-" + std::to_string(fileSeeds++)), in);
    }
  // The length bounds: a print's record declaring each length at and around them, the file
  // holding that many bytes (at least its header), loaded as ISO and as ANSI with whole-file
  // capacity (the ANSI field keeps the low 16 bits).
  if (!prints.empty()) {
    const Bytes& record = prints.front().all.front();
    for (const std::uint32_t declared : {0u, 11u, 29u, tavro::kMinTemplateFileBytes, tavro::kMaxTemplateFileBytes,
                                         tavro::kMaxTemplateFileBytes + 1})
      for (const std::uint8_t kind : {0, 1}) {
        Bytes file = record;
        file.resize(std::max<std::size_t>(declared, record.size()), 0);
        if (kind == 0) {
          tavro::writeBe32(&file[8], declared);
        } else {
          tavro::writeBe16(&file[8], static_cast<std::uint16_t>(declared));
        }
        Bytes in = {static_cast<std::uint8_t>((5 << 1) | kind)};
        in.insert(in.end(), file.begin(), file.end());
        write(out / "template_file" / ("file-" + std::to_string(fileSeeds++)), in);
      }
  }

  // Match pairs: each print against the next one (a genuine pair when both are impressions of one
  // finger), in a rotation of form pairs that includes the compact key C / key A pair and the
  // blocks failing every check, each seed with another level and operation.
  const std::pair<int, int> formPairs[] = {{0, 0}, {1, 2}, {3, 0}, {4, 5}, {6, 6}, {7, 6},
                                           {0, 6}, {2, 3}, {5, 7}, {1, 1}, {8, 8}, {9, 8},
                                           {8, 0}};
  int matchSeeds = 0;
  for (std::size_t i = 0; i + 1 < prints.size(); ++i)
    for (const auto& [fa, fb] : formPairs) {
      const Bytes& a = prints[i].all[static_cast<std::size_t>(fa)];
      const Bytes& b = prints[i + 1].all[static_cast<std::size_t>(fb)];
      const auto selector = static_cast<std::uint8_t>((matchSeeds * 37) & 0xF7);
      Bytes in = {selector, static_cast<std::uint8_t>(a.size() >> 8), static_cast<std::uint8_t>(a.size())};
      in.insert(in.end(), a.begin(), a.end());
      in.insert(in.end(), b.begin(), b.end());
      write(out / "match" / ("pair-" + std::to_string(matchSeeds++)), in);
    }
  // The standard records of every edition, as written by an independent library.
  int recordSeeds = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(data / "interop" / "formats", ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() == ".json" || it->path().extension() == ".md") continue;
    std::ifstream f(it->path(), std::ios::binary);
    const Bytes record{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    write(out / "standard_record" / ("record-" + std::to_string(recordSeeds++)), record);
  }
  // Ground truths of synthetic impressions at both sensor sizes.
  constexpr int kTruthSeeds = 4;
  const tavro::synth::MasterFingerprint master = tavro::synth::makeMaster(1, 0);
  for (int k = 0; k < kTruthSeeds; ++k) {
    tavro::synth::ImpressionSettings settings;
    if (k % 2) settings = {.width = 640, .height = 480};
    const std::string text = tavro::truthText(tavro::synth::makeImpression(master, static_cast<std::uint32_t>(k), settings));
    write(out / "synth_truth" / ("truth-" + std::to_string(k)), Bytes(text.begin(), text.end()));
  }
  std::printf("seeds: %d match, %d extract, %d template_file, %d image, %d standard_record, %d synth_truth\n",
              matchSeeds, extractSeeds, fileSeeds, imageSeeds, recordSeeds, kTruthSeeds);
  return prints.empty() ? 1 : 0;
}
