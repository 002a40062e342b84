// tavro_regress: the library's own outputs on the repository's prints, regenerated and compared
// byte for byte with the expected outputs kept in tests/expected, or written there with --refresh.
//
//   records       the ISO record of each of the 160 prints (FP_GetISOminutiaEx)
//   dumps         the stage dumps of two prints of each set (what --dump-stages writes)
//   codematch     all-pairs FP_CodeMatch scores of the own and the other extractors' records
//   codematch-ex  all-pairs FP_CodeMatchEx scores of the same record sets
//
// A difference is printed with the file, the print or the pair, and the old and the new value;
// the run then fails. Files of a kind that are no longer produced count as differences too.
#include <stdlib.h>  // mkdtemp

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/stage_observer.h"
#include "extract/extract.h"
#include "match/match.h"
#include "store/sha256.h"
#include "support/pgm.h"
#include "tavroapi.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kSets[] = {"fvc2002-db1b", "fvc2004-db1b"};
// The record sets whose score matrices are kept: this library's own, then the other extractors'
// (data/interop/NAME/SET/*.ist).
constexpr std::string_view kOwnRecords = "own";
constexpr std::string_view kOtherExtractors[] = {"fingerjetfx", "mindtct", "sourceafis"};
// The prints whose stage dumps are kept, two a set: the first of each is the print the
// independent implementation's dumps cover; 108_6 and 110_1 have the most minutiae of their sets
// (110_1 the most a record takes), so the late selection stages have work to do.
constexpr std::string_view kDumpPrints[] = {"fvc2002-db1b-101_1", "fvc2002-db1b-108_6",
                                            "fvc2004-db1b-102_1", "fvc2004-db1b-110_1"};
// The security level of the matrices. Scores do not depend on it (only the decision does).
constexpr std::int32_t kMatrixLevel = 4;
// A dump up to this size is kept as it stands; a larger one (the image-sized rasters, 220 to 460
// KB each) only as its SHA-256 in the folder's SHA256SUMS, which keeps the expected outputs small.
constexpr std::uintmax_t kKeptDumpLimit = 128 * 1024;
constexpr std::string_view kDumpSums = "SHA256SUMS";
// Differences printed per file before the rest are only counted.
constexpr int kReportedPerFile = 8;
// The longest value shown of a differing line, and the leading digits shown of a digest.
constexpr std::size_t kShownChars = 100;
constexpr std::size_t kShownDigits = 16;

// ISO/IEC 19794-2 record layout, as far as a difference report needs it.
constexpr std::size_t kIsoLengthOffset = 8;  // 32-bit big-endian total length
constexpr std::size_t kIsoHeaderBytes = 12;  // magic, version, length
constexpr std::size_t kIsoCountOffset = 27;  // the finger view's minutia count
constexpr std::size_t kIsoMinutiaeOffset = 28;
constexpr std::size_t kIsoMinutiaBytes = 6;
constexpr int kIsoTypeShift = 6;    // a minutia's type: the top two bits of x's first byte
constexpr int kIsoHighBits = 0x3F;  // the high six bits of x and of y
constexpr std::size_t kRecordCapacity = 510;  // 30 + 6 x 80, the most an extraction writes

enum class Kind { records, dumps, codematch, codematchEx };
struct KindInfo {
  Kind kind;
  std::string_view name;
  std::string_view folder;  // below the expected folder
};
constexpr KindInfo kKinds[] = {{Kind::records, "records", "records"},
                               {Kind::dumps, "dumps", "dumps"},
                               {Kind::codematch, "codematch", "scores"},
                               {Kind::codematchEx, "codematch-ex", "scores"}};

struct Options {
  fs::path data, expected;
  std::vector<Kind> kinds;
  std::optional<std::string> set;  // only this set's outputs
  unsigned threads = 4;
  bool refresh = false;
};

// Thrown for data that cannot be read (a missing print, a record shorter than it says): the
// run stops with the message.
struct DataError {
  std::string message;
};

std::optional<Bytes> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const fs::path& path, const std::string& content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out.flush());
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::optional<Bytes> unhex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t k = 0; k < text.size(); k += 2) {
    const int high = digit(text[k]), low = digit(text[k + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

std::uint32_t isoLength(std::span<const std::uint8_t> r) {
  return (std::uint32_t{r[kIsoLengthOffset]} << 24) |
         (std::uint32_t{r[kIsoLengthOffset + 1]} << 16) |
         (std::uint32_t{r[kIsoLengthOffset + 2]} << 8) | r[kIsoLengthOffset + 3];
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

std::string shown(std::string_view s) {
  return s.size() <= kShownChars ? std::string(s) : std::string(s.substr(0, kShownChars)) + "...";
}

// The names of a set's prints (NNN_K), in name order.
std::vector<std::string> printNames(const fs::path& folder, std::string_view extension) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == extension) names.push_back(entry.path().stem().string());
  if (ec || names.empty())
    throw DataError{"no " + std::string(extension) + " files in " + folder.string()};
  std::sort(names.begin(), names.end());
  return names;
}

// Runs work(k) for k = 0 .. n-1 on `threads` threads. work must not throw.
template <class Work>
void forEachIndex(std::size_t n, unsigned threads, Work&& work) {
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t k = next++; k < n; k = next++) work(k);
  };
  std::vector<std::jthread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(run);
  run();
}

// --- Generating ------------------------------------------------------------------------------

// Every output of a run: its path below the expected folder and its bytes.
using Outputs = std::map<std::string, std::string>;

struct RecordSet {
  std::vector<std::string> names;
  std::vector<Bytes> records;  // empty where the extraction failed
  std::vector<std::int32_t> codes;
};

tavro::testing::Pgm readPrint(const fs::path& path) {
  auto image = tavro::testing::readPgm(path.string());
  if (!image) throw DataError{"cannot read the print " + path.string()};
  return std::move(*image);
}

// The library's records of a set's prints, through the export.
RecordSet ownRecords(const Options& o, std::string_view set) {
  RecordSet r;
  const fs::path folder = o.data / set / "pgm";
  r.names = printNames(folder, ".pgm");
  std::vector<tavro::testing::Pgm> prints;
  for (const std::string& name : r.names) prints.push_back(readPrint(folder / (name + ".pgm")));
  r.records.resize(prints.size());
  r.codes.resize(prints.size());
  forEachIndex(prints.size(), o.threads, [&](std::size_t k) {
    Bytes record(kRecordCapacity, 0);
    r.codes[k] = FP_GetISOminutiaEx(TAVRO_CONNECTION_HANDLE, prints[k].pixels.data(),
                                    prints[k].width, prints[k].height, record.data());
    if (r.codes[k] == TAVRO_OK && isoLength(record) <= record.size()) {
      record.resize(isoLength(record));
      r.records[k] = std::move(record);
    }
  });
  return r;
}

// Another extractor's records of a set, as they are stored.
RecordSet otherRecords(const Options& o, std::string_view extractor, std::string_view set) {
  RecordSet r;
  const fs::path folder = o.data / "interop" / extractor / set;
  r.names = printNames(folder, ".ist");
  for (const std::string& name : r.names) {
    const fs::path path = folder / (name + ".ist");
    auto bytes = readFile(path);
    // The exports read a record as far as its header declares.
    if (!bytes || bytes->size() < kIsoHeaderBytes || isoLength(*bytes) > bytes->size())
      throw DataError{"not a whole ISO record: " + path.string()};
    r.records.push_back(std::move(*bytes));
    r.codes.push_back(TAVRO_OK);
  }
  return r;
}

void generateRecords(std::string_view set, const RecordSet& r, Outputs& out) {
  std::string text =
      "# the ISO record FP_GetISOminutiaEx makes of data/" + std::string(set) +
      "/pgm/NAME.pgm: NAME, then the record in hexadecimal (or error and the code)\n";
  for (std::size_t k = 0; k < r.names.size(); ++k)
    text += r.names[k] + " " +
            (r.records[k].empty() ? "error " + std::to_string(r.codes[k]) : hex(r.records[k])) +
            "\n";
  out["records/" + std::string(set) + ".txt"] = std::move(text);
}

std::string matrixFile(std::string_view set, std::string_view source, Kind kind) {
  return "scores/" + std::string(set) + "-" + std::string(source) +
         (kind == Kind::codematch ? ".codematch.txt" : ".codematch-ex.txt");
}

// The all-pairs matrix of one record set: a row for each first template, a column for each
// second, every ordered pair (matching is not symmetric, and FP_CodeMatchEx turns only the first).
void generateMatrix(const Options& o, std::string_view set, std::string_view source,
                    const RecordSet& r, Kind kind, Outputs& out) {
  const std::size_t n = r.names.size();
  constexpr std::int64_t kNoRecord = -1;
  std::vector<std::int64_t> scores(n * n, kNoRecord);
  forEachIndex(n, o.threads, [&](std::size_t i) {
    if (r.records[i].empty()) return;
    Bytes first = r.records[i];  // FP_CodeMatchEx writes to it during the call
    for (std::size_t j = 0; j < n; ++j) {
      if (r.records[j].empty()) continue;
      if (kind == Kind::codematch) {
        // FP_CodeMatch returns only its decision; this is the score it decides with, from the
        // entry point the export wraps, called as the export calls it.
        scores[i * n + j] = tavro::match::matchTemplates(first.data(), tavro::match::kUnknownSize,
                                                         r.records[j].data(),
                                                         tavro::match::kUnknownSize, kMatrixLevel)
                                .score;
      } else {
        std::uint32_t score = 0;
        (void)FP_CodeMatchEx(TAVRO_CONNECTION_HANDLE, first.data(), r.records[j].data(),
                             kMatrixLevel, &score);
        scores[i * n + j] = score;
      }
    }
  });
  std::string text =
      std::string("# ") + (kind == Kind::codematch ? "FP_CodeMatch" : "FP_CodeMatchEx") +
      " scores (0..100000, level " + std::to_string(kMatrixLevel) + ") of the " +
      (source == kOwnRecords ? std::string("library's own") : std::string(source)) +
      " records of " + std::string(set) +
      ": a row for each first template, a column for each second (x: no record)\n# columns";
  for (const std::string& name : r.names) text += " " + name;
  text += "\n";
  for (std::size_t i = 0; i < n; ++i) {
    text += r.names[i];
    for (std::size_t j = 0; j < n; ++j)
      text += " " + (scores[i * n + j] == kNoRecord ? std::string("x")
                                                    : std::to_string(scores[i * n + j]));
    text += "\n";
  }
  out[matrixFile(set, source, kind)] = std::move(text);
}

// A temporary folder, removed with everything in it.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "tavro-regress-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw DataError{"cannot make a temporary folder"};
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The stage dumps of one print as the dump writer writes them; the large ones as digests.
void generateDumps(const Options& o, std::string_view id, Outputs& out) {
  const std::string name(id);
  const std::size_t dash = name.rfind('-');
  const tavro::testing::Pgm print =
      readPrint(o.data / name.substr(0, dash) / "pgm" / (name.substr(dash + 1) + ".pgm"));
  TemporaryFolder folder;
  tavro::StageDumpWriter writer(folder.path().string());
  Bytes record(kRecordCapacity, 0);
  (void)tavro::extract::extractIsoTemplate(TAVRO_CONNECTION_HANDLE, print.pixels.data(),
                                           print.width, print.height, record.data(), &writer);
  if (!writer.ok()) throw DataError{"cannot write the stage dumps in " + folder.path().string()};
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder.path())) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::string sums;
  for (const fs::path& file : files) {
    const auto bytes = readFile(file);
    if (!bytes) throw DataError{"cannot read the dump " + file.string()};
    const std::string dumpName = file.filename().string();
    if (bytes->size() <= kKeptDumpLimit)
      out["dumps/" + name + "/" + dumpName] = std::string(bytes->begin(), bytes->end());
    else
      sums += tavro::store::sha256Hex(*bytes) + "  " + dumpName + "\n";
  }
  out["dumps/" + name + "/" + std::string(kDumpSums)] = std::move(sums);
}

bool wanted(const Options& o, std::string_view set) { return !o.set || *o.set == set; }

// The library's records of each set, extracted once for all the kinds of a run.
using OwnRecordSets = std::map<std::string, RecordSet, std::less<>>;

Outputs generate(const Options& o, Kind kind, OwnRecordSets& own) {
  Outputs out;
  auto ownOf = [&](std::string_view set) -> const RecordSet& {
    auto it = own.find(set);
    if (it == own.end()) it = own.emplace(std::string(set), ownRecords(o, set)).first;
    return it->second;
  };
  for (std::string_view set : kSets) {
    if (!wanted(o, set)) continue;
    switch (kind) {
      case Kind::records:
        generateRecords(set, ownOf(set), out);
        break;
      case Kind::dumps:
        for (std::string_view id : kDumpPrints)
          if (id.starts_with(set)) generateDumps(o, id, out);
        break;
      case Kind::codematch:
      case Kind::codematchEx:
        generateMatrix(o, set, kOwnRecords, ownOf(set), kind, out);
        for (std::string_view extractor : kOtherExtractors)
          generateMatrix(o, set, extractor, otherRecords(o, extractor, set), kind, out);
        break;
    }
  }
  return out;
}

// The expected files of a kind (below its folder, of the sets asked for).
bool owns(const Options& o, Kind kind, const std::string& path) {
  const KindInfo& info = kKinds[static_cast<int>(kind)];
  const std::string prefix = std::string(info.folder) + "/";
  if (!path.starts_with(prefix)) return false;
  const std::string rest = path.substr(prefix.size());
  if (o.set && !rest.starts_with(*o.set)) return false;
  if (kind == Kind::codematch) return rest.ends_with(".codematch.txt");
  if (kind == Kind::codematchEx) return rest.ends_with(".codematch-ex.txt");
  return true;
}

std::vector<std::string> expectedFiles(const Options& o, Kind kind) {
  std::vector<std::string> files;
  const fs::path folder = o.expected / kKinds[static_cast<int>(kind)].folder;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) {
      const std::string path = entry.path().lexically_relative(o.expected).generic_string();
      if (owns(o, kind, path)) files.push_back(path);
    }
  std::sort(files.begin(), files.end());
  return files;
}

// --- Reporting differences -------------------------------------------------------------------

// Collects the differences of one file: the first kReportedPerFile are printed, the rest counted.
class Report {
 public:
  explicit Report(std::string file) : file_(std::move(file)) {}
  ~Report() {
    if (count_ > kReportedPerFile)
      std::printf("%s: ... %d differences in all\n", file_.c_str(), count_);
  }
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  void add(const std::string& what) {
    if (++count_ <= kReportedPerFile) std::printf("%s: %s\n", file_.c_str(), what.c_str());
  }
  [[nodiscard]] int count() const { return count_; }

 private:
  std::string file_;
  int count_ = 0;
};

std::string minutia(std::span<const std::uint8_t> r, std::size_t m) {
  const std::size_t at = kIsoMinutiaeOffset + m * kIsoMinutiaBytes;
  if (at + kIsoMinutiaBytes > r.size()) return "none";
  const int type = r[at] >> kIsoTypeShift, x = ((r[at] & kIsoHighBits) << 8) | r[at + 1];
  const int y = ((r[at + 2] & kIsoHighBits) << 8) | r[at + 3];
  return "type " + std::to_string(type) + " at (" + std::to_string(x) + ", " + std::to_string(y) +
         ") angle " + std::to_string(r[at + 4]) + " quality " + std::to_string(r[at + 5]);
}

// Where two ISO records differ: their lengths and minutia counts, the first differing byte, and
// the first minutia that differs, old and new.
std::string recordDifference(std::span<const std::uint8_t> old, std::span<const std::uint8_t> now) {
  auto firstDifference = [&](std::size_t from) {
    std::size_t k = from;
    while (k < old.size() && k < now.size() && old[k] == now[k]) ++k;
    return k;
  };
  auto count = [](std::span<const std::uint8_t> r) {
    return r.size() > kIsoCountOffset ? std::to_string(r[kIsoCountOffset]) : std::string("no");
  };
  const std::size_t k = firstDifference(0);
  std::string text =
      old.size() == now.size()
          ? std::to_string(now.size()) + " bytes and " + count(now) + " minutiae as before"
          : std::to_string(old.size()) + " -> " + std::to_string(now.size()) + " bytes, " +
                count(old) + " -> " + count(now) + " minutiae";
  text += ", first difference at byte " + std::to_string(k);
  if (k < old.size() && k < now.size())
    text += " (old " + std::to_string(old[k]) + ", new " + std::to_string(now[k]) + ")";
  const std::size_t m = k >= kIsoMinutiaeOffset ? k : firstDifference(kIsoMinutiaeOffset);
  if (m < std::max(old.size(), now.size())) {
    const std::size_t index = (m - kIsoMinutiaeOffset) / kIsoMinutiaBytes;
    text += "; minutia " + std::to_string(index) + ": old " + minutia(old, index) + ", new " +
            minutia(now, index);
  }
  return text;
}

void lineDifferences(const std::vector<std::string>& old, const std::vector<std::string>& now,
                     Report& report) {
  for (std::size_t k = 0; k < std::max(old.size(), now.size()); ++k) {
    const std::string a = k < old.size() ? old[k] : "(none)",
                      b = k < now.size() ? now[k] : "(none)";
    if (a != b)
      report.add("line " + std::to_string(k + 1) + ": old \"" + shown(a) + "\", new \"" + shown(b) +
                 "\"");
  }
}

// Record listings compared print by print (a print added or gone shifts no other), the comment
// lines as lines.
void recordListDifferences(const std::string& old, const std::string& now, Report& report) {
  auto byPrint = [](const std::string& listing) {
    std::map<std::string, std::string> out;  // name -> the rest of its line
    for (const std::string& line : splitLines(listing))
      if (!line.starts_with("#")) {
        const std::size_t space = line.find(' ');
        out[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
      }
    return out;
  };
  auto comments = [](const std::string& listing) {
    std::vector<std::string> out;
    for (const std::string& line : splitLines(listing))
      if (line.starts_with("#")) out.push_back(line);
    return out;
  };
  lineDifferences(comments(old), comments(now), report);
  auto a = byPrint(old), b = byPrint(now);
  std::set<std::string> names;
  for (const auto& [name, rest] : a) names.insert(name);
  for (const auto& [name, rest] : b) names.insert(name);
  for (const std::string& name : names) {
    const auto oldLine = a.find(name), newLine = b.find(name);
    const std::string none = "(none)";
    const std::string& oldText = oldLine == a.end() ? none : oldLine->second;
    const std::string& newText = newLine == b.end() ? none : newLine->second;
    if (oldText == newText) continue;
    const auto oldBytes = unhex(oldText), newBytes = unhex(newText);
    if (oldBytes && newBytes && !oldBytes->empty() && !newBytes->empty())
      report.add("print " + name + ": " + recordDifference(*oldBytes, *newBytes));
    else
      report.add("print " + name + ": old \"" + shown(oldText) + "\", new \"" + shown(newText) +
                 "\"");
  }
}

void matrixDifferences(const std::vector<std::string>& old, const std::vector<std::string>& now,
                       Report& report) {
  std::vector<std::string> columns;
  for (const std::string& line : now)
    if (line.starts_with("# columns")) columns = words(line);  // "#", "columns", names...
  for (std::size_t k = 0; k < std::max(old.size(), now.size()); ++k) {
    const auto a = k < old.size() ? words(old[k]) : std::vector<std::string>{};
    const auto b = k < now.size() ? words(now[k]) : std::vector<std::string>{};
    if (a == b) continue;
    if (a.empty() || b.empty() || a.size() != b.size() || a[0] != b[0] || a[0] == "#") {
      lineDifferences({k < old.size() ? old[k] : "(none)"}, {k < now.size() ? now[k] : "(none)"},
                      report);
      continue;
    }
    for (std::size_t c = 1; c < a.size(); ++c)
      if (a[c] != b[c])
        report.add("pair " + a[0] + " x " +
                   (c + 1 < columns.size() ? columns[c + 1] : "column " + std::to_string(c)) +
                   ": old " + a[c] + ", new " + b[c]);
  }
}

struct Raster {
  int width = 0, height = 0;
  std::string_view pixels;
};

std::optional<Raster> parsePgm(std::string_view file) {
  Raster r;
  int maxval = 0, used = 0;
  if (std::sscanf(std::string(file.substr(0, 32)).c_str(), "P5 %d %d %d%n", &r.width, &r.height,
                  &maxval, &used) != 3)
    return std::nullopt;
  r.pixels = file.substr(static_cast<std::size_t>(used) + 1);
  if (r.pixels.size() != static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height))
    return std::nullopt;
  return r;
}

void rasterDifferences(std::string_view old, std::string_view now, Report& report) {
  const auto a = parsePgm(old), b = parsePgm(now);
  if (!a || !b || a->width != b->width || a->height != b->height) {
    report.add("raster of " +
               (a ? std::to_string(a->width) + " x " + std::to_string(a->height) : "unreadable") +
               " -> " +
               (b ? std::to_string(b->width) + " x " + std::to_string(b->height) : "unreadable"));
    return;
  }
  for (std::size_t k = 0; k < a->pixels.size(); ++k)
    if (a->pixels[k] != b->pixels[k])
      report.add("value at (" + std::to_string(k % static_cast<std::size_t>(a->width)) + ", " +
                 std::to_string(k / static_cast<std::size_t>(a->width)) + "): old " +
                 std::to_string(static_cast<std::uint8_t>(a->pixels[k])) + ", new " +
                 std::to_string(static_cast<std::uint8_t>(b->pixels[k])));
}

// The digests of a SHA256SUMS listing, by dump name.
std::map<std::string, std::string> digests(const std::string& listing) {
  std::map<std::string, std::string> out;
  for (const std::string& line : splitLines(listing))
    if (const auto w = words(line); w.size() == 2) out[w[1]] = w[0];
  return out;
}

// The dumps whose digests differ (or are in one listing only), in name order.
std::vector<std::string> differingDigests(const std::string& old, const std::string& now) {
  auto a = digests(old), b = digests(now);
  std::set<std::string> names;
  for (const auto& [name, digest] : a) names.insert(name);
  for (const auto& [name, digest] : b) names.insert(name);
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (a[name] != b[name]) out.push_back(name);
  return out;
}

void digestDifferences(const std::string& old, const std::string& now, Report& report) {
  auto a = digests(old), b = digests(now);
  auto shownDigest = [](const std::string& d) {
    return d.empty() ? std::string("none") : d.substr(0, kShownDigits) + "...";
  };
  for (const std::string& name : differingDigests(old, now))
    report.add(name + " (kept as its SHA-256 only): old " + shownDigest(a[name]) + ", new " +
               shownDigest(b[name]));
}

// Prints how the expected and the new content of one file differ.
void reportDifferences(const std::string& path, const std::string& old, const std::string& now) {
  Report report(path);
  const fs::path p(path);
  if (path.starts_with("records/")) {
    recordListDifferences(old, now, report);
  } else if (path.starts_with("scores/")) {
    matrixDifferences(splitLines(old), splitLines(now), report);
  } else if (p.filename() == kDumpSums) {
    digestDifferences(old, now, report);
  } else if (p.extension() == ".pgm") {
    rasterDifferences(old, now, report);
  } else if (p.extension() == ".iso") {
    const auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    report.add(recordDifference(bytes(old), bytes(now)));
  } else {
    lineDifferences(splitLines(old), splitLines(now), report);
  }
  if (report.count() == 0) report.add("the bytes differ (line ends or white space)");
}

// --- Comparing and refreshing ------------------------------------------------------------------

// Compares or rewrites the outputs of one kind; returns the number of files that differ (or were
// rewritten).
int runKind(const Options& o, Kind kind, OwnRecordSets& own) {
  const KindInfo& info = kKinds[static_cast<int>(kind)];
  const Outputs produced = generate(o, kind, own);
  int differing = 0;
  // The earliest differing dump of each dump folder: the stage where a change of results starts
  // (the names begin with the pipeline step).
  std::map<std::string, std::string> firstStage;
  auto noteStage = [&](const fs::path& path, const std::string& name) {
    const std::string folder = path.parent_path().generic_string();
    if (const auto it = firstStage.find(folder); it == firstStage.end() || name < it->second)
      firstStage[folder] = name;
  };
  for (const auto& [path, content] : produced) {
    const auto existing = readFile(o.expected / path);
    const std::string old =
        existing ? std::string(existing->begin(), existing->end()) : std::string();
    if (existing && old == content) continue;
    ++differing;
    if (o.refresh) {
      if (!writeFile(o.expected / path, content))
        throw DataError{"cannot write " + (o.expected / path).string()};
      std::printf("%s %s\n", existing ? "updated" : "added", path.c_str());
      continue;
    }
    if (!existing)
      std::printf("%s: missing from the expected outputs\n", path.c_str());
    else
      reportDifferences(path, old, content);
    if (kind == Kind::dumps) {
      const fs::path p(path);
      if (p.filename() == kDumpSums) {
        for (const std::string& name : differingDigests(old, content)) noteStage(p, name);
      } else {
        noteStage(p, p.filename().string());
      }
    }
  }
  for (const std::string& path : expectedFiles(o, kind)) {
    if (produced.count(path) != 0) continue;
    ++differing;
    if (o.refresh) {
      fs::remove(o.expected / path);
      std::printf("removed %s\n", path.c_str());
    } else {
      std::printf("%s: expected, but no longer produced\n", path.c_str());
      if (kind == Kind::dumps) noteStage(fs::path(path), fs::path(path).filename().string());
    }
  }
  for (const auto& [folder, name] : firstStage)
    std::printf("%s: the first stage that differs is %s\n", folder.c_str(), name.c_str());
  std::printf("%s: %zu files made, %d %s\n", std::string(info.name).c_str(), produced.size(),
              differing, o.refresh ? "rewritten" : "differing");
  return differing;
}

constexpr std::string_view kUsage =
    "usage: tavro_regress [--refresh] [--threads N] [--set SET] --data DIR --expected DIR KIND...\n"
    "  KIND: records, dumps, codematch, codematch-ex or all\n"
    "  Makes the outputs of each kind from the prints and records in DIR (the repository's\n"
    "  data/) and compares them byte for byte with the expected outputs; --refresh writes them\n"
    "  instead.\n";

std::optional<Options> parseArguments(int argc, char** argv) {
  Options o;
  for (int k = 1; k < argc; ++k) {
    const std::string_view a = argv[k];
    const bool hasValue = k + 1 < argc;
    if (a == "--refresh") {
      o.refresh = true;
    } else if (a == "--data" && hasValue) {
      o.data = argv[++k];
    } else if (a == "--expected" && hasValue) {
      o.expected = argv[++k];
    } else if (a == "--set" && hasValue) {
      o.set = argv[++k];
      if (std::find(std::begin(kSets), std::end(kSets), *o.set) == std::end(kSets))
        return std::nullopt;
    } else if (a == "--threads" && hasValue) {
      const int n = std::atoi(argv[++k]);
      if (n < 1) return std::nullopt;
      o.threads = static_cast<unsigned>(n);
    } else if (a == "all") {
      for (const KindInfo& info : kKinds) o.kinds.push_back(info.kind);
    } else {
      const auto it = std::find_if(std::begin(kKinds), std::end(kKinds),
                                   [&](const KindInfo& info) { return info.name == a; });
      if (it == std::end(kKinds)) return std::nullopt;
      o.kinds.push_back(it->kind);
    }
  }
  if (o.data.empty() || o.expected.empty() || o.kinds.empty()) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parseArguments(argc, argv);
  if (!options) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  try {
    int differing = 0;
    OwnRecordSets own;
    for (Kind kind : options->kinds) differing += runKind(*options, kind, own);
    if (differing != 0 && !options->refresh) {
      std::printf(
          "the outputs differ from %s; if the change of results is intended, run "
          "scripts/refresh-expected.sh and say in the commit why they changed\n",
          options->expected.string().c_str());
      return 1;
    }
    return 0;
  } catch (const DataError& e) {
    std::fprintf(stderr, "tavro_regress: %s\n", e.message.c_str());
    return 2;
  } catch (const std::exception& e) {  // a folder that cannot be listed or changed
    std::fprintf(stderr, "tavro_regress: %s\n", e.what());
    return 2;
  }
}
