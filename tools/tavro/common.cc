/*
 * Turns command-line arguments into readable files, templates and messages for the subcommands,
 * reporting a failure either on standard error or through an error string. An input goes through
 * inputPath, which hands a path back unchanged or copies standard input into a temporary file,
 * then through loadTemplate and readableTemplate before the reader sees it. The reader gets the
 * converted bytes, while refusalReason gets the bytes as they came in. The state shared between
 * calls is the standard input copy, a static object that deletes its file at exit, so the path it
 * gives out is good only until then.
 */
#include "common.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "store/store.h"

namespace tavro::cli {

namespace fs = std::filesystem;

namespace {

// The most standard input may hold: beyond any image of a size the extraction takes (a padded
// image of at most 32767 blocks is about 2 million pixels, 17 megabytes even as 16-bit RGBA) and
// any template file, so that an endless stream is refused instead of filling the disk.
constexpr std::size_t kStandardInputLimit = std::size_t{64} << 20;
constexpr std::size_t kCopyChunk = std::size_t{64} << 10;

constexpr unsigned char kDelete = 0x7F;
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr int kJsonIndent = 2;

// Always two digits, high half first, so 0x07 gives \x07. The parameter is unsigned because a
// negative char shifted right would index outside kHexDigits.
void appendByteEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

// Standard input copied into a temporary file, which the tool's commands then read like any
// other (more than once, as an image is: its header, then its pixels). The file is removed when
// the tool ends.
class StandardInputCopy {
 public:
  StandardInputCopy() = default;
  // A copied object would delete the same file a second time.
  StandardInputCopy(const StandardInputCopy&) = delete;
  StandardInputCopy& operator=(const StandardInputCopy&) = delete;
  ~StandardInputCopy() {
    // The path is empty when no temporary file was made. The error_code form of remove keeps a
    // failure from throwing out of the destructor.
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }

  // Safe from several threads at once (a gallery's entries are read on threads).
  bool take(std::string& path, std::string& error) {
    // Held through the whole copy, so a second thread asking meanwhile waits and is then refused.
    const std::lock_guard<std::mutex> lock(lock_);
    if (taken_) {
      error = "standard input stands for one input only";
      return false;
    }
    // Set before anything can fail: a failed attempt may have consumed part of the stream, so a
    // later call is refused rather than given the rest.
    taken_ = true;
    // Without this test the read below would sit waiting for someone to type.
    if (::isatty(STDIN_FILENO) == 1) {
      error = "standard input is a terminal: redirect a file into it or pipe one";
      return false;
    }
    if (!copy(error)) return false;
    path = path_;
    return true;
  }

 private:
  bool copy(std::string& error) {
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    // mkstemp needs the six X at the end and overwrites them in place, so after the call the
    // string holds the real path.
    std::string name = ((ec ? fs::path("/tmp") : folder) / "tavro-stdin-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
      error = std::string("cannot make a temporary copy of standard input: ") + std::strerror(errno);
      return false;
    }
    // Recorded as soon as the file exists, so the destructor removes it whichever later step
    // fails.
    path_ = name;
    // Once fdopen succeeds the stream owns the descriptor and closes it on every early return;
    // when it fails, the descriptor has to be closed by hand.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(::fdopen(fd, "wb"), std::fclose);
    if (!out) {
      ::close(fd);
      error = std::string("cannot make a temporary copy of standard input: ") + std::strerror(errno);
      return false;
    }
    std::vector<char> chunk(kCopyChunk);
    std::size_t total = 0;
    for (;;) {
      const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), stdin);
      if (n == 0) break;
      total += n;
      // Tested before the write, so the file never grows past the limit. Exactly 64 MiB is
      // accepted and one byte more is refused.
      if (total > kStandardInputLimit) {
        error = "standard input holds more than " + std::to_string(kStandardInputLimit >> 20) +
                " MiB, more than any image or template the tool reads";
        return false;
      }
      if (std::fwrite(chunk.data(), 1, n, out.get()) != n) {
        error = std::string("cannot copy standard input into a temporary file: ") + std::strerror(errno);
        return false;
      }
    }
    // fread returns 0 at the end of input and on an error alike; without this test a copy cut
    // short would pass for the whole input.
    if (std::ferror(stdin)) {
      error = std::string("cannot read standard input: ") + std::strerror(errno);
      return false;
    }
    // release() keeps the deleter from closing the stream twice. Buffered bytes may reach the disk
    // only here, so a full disk can show first in this result, and the file must be complete
    // before it is read by its path.
    if (std::fclose(out.release()) != 0) {
      error = std::string("cannot copy standard input into a temporary file: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  std::mutex lock_;
  std::string path_;
  bool taken_ = false;
};

StandardInputCopy& standardInput() {
  static StandardInputCopy copy;
  return copy;
}

}  // namespace

// Takes one UTF-8 character at a time. A byte that starts no valid character is escaped alone and
// the scan resumes at the next byte, so a lone 0xFF gives \xff, while U+0085, stored as C2 85,
// gives \xc2\x85.
std::string shown(std::string_view name) {
  constexpr std::uint32_t kFirstC1 = 0x80, kLastC1 = 0x9F, kSpace = 0x20;
  std::string out;
  out.reserve(name.size());
  std::size_t k = 0;
  while (k < name.size()) {
    std::uint32_t code = 0;
    const std::size_t length = store::utf8Character(name.substr(k), code);
    if (length == 0) {  // a byte of no character
      appendByteEscape(out, static_cast<unsigned char>(name[k++]));
      continue;
    }
    // The backslash is doubled so that a name holding a real backslash followed by n cannot be
    // confused with one holding a newline.
    if (code == '\\') out += "\\\\";
    else if (code == '\n') out += "\\n";
    else if (code == '\r') out += "\\r";
    else if (code == '\t') out += "\\t";
    else if (code < kSpace || code == kDelete || (code >= kFirstC1 && code <= kLastC1))
      for (std::size_t m = 0; m < length; ++m) appendByteEscape(out, static_cast<unsigned char>(name[k + m]));
    else out.append(name.substr(k, length));
    k += length;
  }
  return out;
}

std::string jsonText(const nlohmann::json& document) {
  return document.dump(kJsonIndent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string inputName(const std::string& arg) { return isStandardStream(arg) ? "standard input" : arg; }

std::string outputName(const std::string& arg) { return isStandardStream(arg) ? "standard output" : arg; }

bool inputPath(const std::string& arg, std::string& path, std::string& error) {
  if (!isStandardStream(arg)) {
    path = arg;
    return true;
  }
  return standardInput().take(path, error);
}

bool makeFolder(const char* command, const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // If this fails with ec still clear, the path exists but is not a folder, which is why the
  // message below has its own words for that case.
  if (!ec && fs::is_directory(dir, ec)) return true;
  std::fprintf(stderr, "%s: %s: cannot create the folder: %s\n", command, shown(dir).c_str(),
               ec ? ec.message().c_str() : "a file of that name exists");
  return false;
}

bool writeBytes(const std::string& path, const std::uint8_t* bytes, std::size_t size, std::string& error) {
  if (!isStandardStream(path)) return writeFile(path, bytes, size, error);
  // Flushed at once so that a failed write is reported here, while the command can still change
  // its exit status.
  if (std::fwrite(bytes, 1, size, stdout) != size || std::fflush(stdout) != 0) {
    error = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool writeOutput(const char* command, const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::string error;
  if (writeBytes(path, bytes.data(), bytes.size(), error)) return true;
  std::fprintf(stderr, "%s: %s: %s\n", command, shown(outputName(path)).c_str(), shown(error).c_str());
  return false;
}

// Failing to get the input comes back as a LoadedTemplate too, so callers have one kind of result
// to test.
LoadedTemplate loadInput(const std::string& arg) {
  std::string path, error;
  if (!inputPath(arg, path, error)) {
    LoadedTemplate failed;
    failed.failure = LoadedTemplate::Failure::path;
    failed.error = error;
    return failed;
  }
  return loadTemplate(path);
}

bool readSetFrom(const char* command, const std::string& arg, MinutiaSet& set, ReaderOutcome& outcome,
                 std::string* convertedFrom, int view) {
  const LoadedTemplate loaded = loadInput(arg);
  const std::string name = inputName(arg);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s: %s: %s\n", command, shown(name).c_str(), shown(loaded.error).c_str());
    return false;
  }
  const ReadableTemplate readable = readableTemplate(loaded.bytes, view);
  if (!readable.ok()) {
    std::fprintf(stderr, "%s: %s: %s\n", command, shown(name).c_str(), readable.error.c_str());
    return false;
  }
  // Filled before the reader runs, so it is set even when the reader then refuses the record; a
  // failed load or conversion leaves it untouched.
  if (convertedFrom != nullptr) *convertedFrom = readable.convertedFrom ? editionName(*readable.convertedFrom) : "";
  outcome = readTemplate(std::span<const std::uint8_t>(readable.bytes), set);
  if (!isAccepted(outcome)) {
    std::fprintf(stderr, "%s: %s: %s: %s\n", command, shown(name).c_str(), outcomeWithNumber(outcome).c_str(),
                 refusalReason(outcome, loaded.bytes).c_str());
    return false;
  }
  return true;
}

// True means only that the bytes could be loaded and converted, so callers must still look at
// t.outcome. On false, t and the notes are left as they were.
bool loadForMatching(const std::string& arg, bool withTurns, ReadTemplate& t, std::string& error,
                     LoadedTemplate* loadedOut, ReadingNotes* notes) {
  LoadedTemplate loaded = loadInput(arg);
  if (!loaded.ok()) {
    error = loaded.error;
    if (loadedOut != nullptr) *loadedOut = std::move(loaded);
    return false;
  }
  const ReadableTemplate readable = readableTemplate(loaded.bytes);
  if (readable.ok()) {
    t = readForMatching(std::span<const std::uint8_t>(readable.bytes), withTurns);
    if (notes != nullptr) {
      notes->convertedFrom = readable.convertedFrom ? editionName(*readable.convertedFrom) : "";
      notes->refusal = isAccepted(t.outcome) ? "" : refusalReason(t.outcome, loaded.bytes);
    }
  } else {
    error = readable.error;
  }
  if (loadedOut != nullptr) {
    // Dropped only now, because the read and refusalReason above work from these bytes.
    loaded.bytes.clear();
    *loadedOut = std::move(loaded);
  }
  return readable.ok();
}

// The refusal text starts with the outcome and its number when the reader refuses, but is the bare
// reason when the conversion fails; in that case the set is not touched.
ReaderOutcome readBytes(std::span<const std::uint8_t> bytes, MinutiaSet& set, std::string& refusal) {
  const ReadableTemplate readable = readableTemplate(bytes);
  if (!readable.ok()) {
    refusal = readable.error;
    return ReaderOutcome::unknownLayout;
  }
  const ReaderOutcome outcome = readTemplate(std::span<const std::uint8_t>(readable.bytes), set);
  refusal = isAccepted(outcome) ? "" : outcomeWithNumber(outcome) + ": " + refusalReason(outcome, bytes);
  return outcome;
}

// There is no separate failure result: a failed conversion shows only in t.outcome, and in the
// notes if they were asked for.
ReadTemplate readBytesForMatching(std::span<const std::uint8_t> bytes, bool withTurns, ReadingNotes* notes) {
  const ReadableTemplate readable = readableTemplate(bytes);
  ReadTemplate t;
  if (readable.ok()) t = readForMatching(std::span<const std::uint8_t>(readable.bytes), withTurns);
  else t.outcome = ReaderOutcome::unknownLayout;
  if (notes != nullptr) {
    notes->convertedFrom = readable.convertedFrom ? editionName(*readable.convertedFrom) : "";
    notes->refusal = !readable.ok()                ? readable.error
                     : isAccepted(t.outcome) ? ""
                                             : refusalReason(t.outcome, bytes);
  }
  return t;
}

void expandGallery(const std::string& arg, std::vector<std::string>& files, std::vector<LeftOut>& leftOut) {
  std::error_code ec;
  // A path that does not exist is not a folder either, so it is passed on as a file and its error
  // appears when it is loaded.
  if (isStandardStream(arg) || !fs::is_directory(arg, ec)) {
    files.push_back(arg);
    return;
  }
  std::vector<std::string> inDir;
  std::vector<LeftOut> unreadable;
  fs::directory_iterator it(arg, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    // Follows symbolic links, so a link to a file counts as a file. Subfolders and other kinds of
    // entry are skipped without a note.
    if (it->is_regular_file(typeError)) {
      inDir.push_back(it->path().string());
    } else if (typeError) {
      unreadable.push_back({it->path().string(), typeError.message()});
    }
  }
  std::sort(unreadable.begin(), unreadable.end(), [](const LeftOut& a, const LeftOut& b) { return a.name < b.name; });
  leftOut.insert(leftOut.end(), unreadable.begin(), unreadable.end());
  // Files found before a listing error are still added below. A folder holding only subfolders
  // counts as one without files.
  if (ec) leftOut.push_back({arg, "cannot list the folder: " + ec.message()});
  else if (inDir.empty() && unreadable.empty()) leftOut.push_back({arg, "a folder without files"});
  // Directory order is unspecified; sorting makes the order of the gallery repeatable.
  std::sort(inDir.begin(), inDir.end());
  files.insert(files.end(), inDir.begin(), inDir.end());
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void ProgressLine::step() {
  if (!on_) return;
  // Counted outside the lock, so a thread holding 5 may get the lock after the one holding 6; the
  // test below then drops the 5.
  const std::size_t count = ++finished_;
  const std::lock_guard<std::mutex> lock(print_);
  if (count <= shown_) return;  // a later count is on the line already
  shown_ = count;
  std::fprintf(stderr, "\r%zu / %zu %s", count, total_, what_);
}

void ProgressLine::finish() {
  const std::lock_guard<std::mutex> lock(print_);
  // With nothing shown there is no line to end, and a newline would leave a blank one.
  if (on_ && shown_ > 0) std::fputc('\n', stderr);
}

bool showsProgress(bool quiet, bool json, std::size_t inputs) {
  return !quiet && !json && inputs > 1 && ::isatty(STDERR_FILENO) == 1;
}

}  // namespace tavro::cli
