// What the tool's subcommands share: folders made, templates loaded (an image in place of a
// template is extracted first), standard input and output for "-", plurals.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/tavro.h"

namespace tavro::cli {

// The file name that stands for standard input (where an input is read) or standard output
// (where one output file is written).
inline constexpr const char* kStandardStream = "-";

[[nodiscard]] inline bool isStandardStream(const std::string& path) { return path == kStandardStream; }

// The name a command-line input is shown by: itself, or "standard input" for "-".
[[nodiscard]] std::string inputName(const std::string& arg);

// The name an output is shown by: itself, or "standard output" for "-".
[[nodiscard]] std::string outputName(const std::string& arg);

// A name (a file name, an entry's id) as text output shows it, so that what reaches a terminal
// is the name and nothing else: UTF-8 characters as they are, except that a backslash is written
// \\, a newline \n, a carriage return \r, a tab \t, and every other control character (U+0000 to
// U+001F, U+007F, U+0080 to U+009F) and every byte that is not part of a valid UTF-8 character is
// written \xHH, one escape per byte (a C1 control character as the two bytes of its UTF-8 form).
// Reading each escape back as its byte gives the name's bytes exactly.
[[nodiscard]] std::string shown(std::string_view name);

// A JSON document as the tool writes it: indented by two spaces, with the bytes of a string that
// are not UTF-8 (a file name, an id read from a store) replaced by U+FFFD, so that the output
// is always valid JSON.
[[nodiscard]] std::string jsonText(const nlohmann::json& document);

// The file to read for a command-line input: the path itself, or for "-" a copy of standard
// input in a temporary file (made on first use and removed when the tool ends). Standard input
// stands for one input of a run only. False with the reason when it cannot be had.
bool inputPath(const std::string& arg, std::string& path, std::string& error);

// Creates the folder (and its parents); false with the reason reported when it cannot be had.
bool makeFolder(const char* command, const std::string& dir);

// Writes the bytes as the whole file, or onto standard output for "-"; false with the system's
// reason in `error`.
bool writeBytes(const std::string& path, const std::uint8_t* bytes, std::size_t size, std::string& error);

// The same, the failure printed as "COMMAND: PATH: reason".
bool writeOutput(const char* command, const std::string& path, const std::vector<std::uint8_t>& bytes);

// The template a command-line input gives, as loadTemplate loads it ("-": standard input).
[[nodiscard]] LoadedTemplate loadInput(const std::string& arg);

// The minutiae of a template file (or image) and the reader's outcome, for the subcommands that
// need the set alone; false, with the reason printed after "COMMAND: NAME: ", when it cannot be
// loaded or the reader refuses it.
// A standard record of an edition or resolution the reader would refuse or misread is converted
// first (readableTemplate, of finger view `view`); `convertedFrom` (when given) receives the
// edition it was converted from, or is emptied.
bool readSetFrom(const char* command, const std::string& arg, MinutiaSet& set, ReaderOutcome& outcome,
                 std::string* convertedFrom = nullptr, int view = 0);

// What loadForMatching found besides the read: the edition a record was converted from (empty
// when it was read as it stands), and why the reader refused it (empty when accepted).
struct ReadingNotes {
  std::string convertedFrom;
  std::string refusal;
};

// A template file (or image) read once into a match-ready set, converted first as readSetFrom
// converts; false when it cannot be loaded or converted. A template the reader refuses still
// comes back, with its outcome. `loaded` keeps what the load found (the extraction's time, for
// one), without the bytes.
bool loadForMatching(const std::string& arg, bool withTurns, ReadTemplate& t, std::string& error,
                     LoadedTemplate* loaded = nullptr, ReadingNotes* notes = nullptr);

// Template bytes held in memory (a store's entry), read as the two functions above read a
// file's, converted first as they convert: into the minutiae and the reader's outcome, with the
// reason for a refusal (empty when the reader accepts them), or into a match-ready set (`notes`,
// when given, receiving the edition converted from and the reason for a refusal). A record whose
// view cannot be converted is refused as unknownLayout, the reason saying why.
ReaderOutcome readBytes(std::span<const std::uint8_t> bytes, MinutiaSet& set, std::string& refusal);
[[nodiscard]] ReadTemplate readBytesForMatching(std::span<const std::uint8_t> bytes, bool withTurns,
                                                ReadingNotes* notes = nullptr);

// An entry that is not taken (searched, enrolled), and why.
struct LeftOut {
  std::string name, reason;
};

// The files a gallery argument names: itself, or a folder's regular files in name order (its
// subfolders are not walked). An entry whose type cannot be told, a symbolic link loop for one,
// and a folder with no files are left out with the reason.
void expandGallery(const std::string& arg, std::vector<std::string>& files, std::vector<LeftOut>& leftOut);

// The line "N / TOTAL WHAT" on standard error, rewritten in place as the threads finish their
// inputs. Each finished input counts once; the line is written only when its count grows, so it
// never goes back however the threads' writes interleave. Off, it counts and writes nothing.
class ProgressLine {
 public:
  // `print` is the lock under which the tool writes standard error from its threads.
  ProgressLine(bool on, std::size_t total, const char* what, std::mutex& print)
      : on_(on), total_(total), what_(what), print_(print) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool on() const { return on_; }
  // One more input finished (safe from any thread).
  void step();
  // Ends the line (a newline after it) once the work is done, where there was one.
  void finish();

 private:
  bool on_;
  std::size_t total_;
  const char* what_;
  std::mutex& print_;
  std::atomic<std::size_t> finished_{0};
  std::size_t shown_ = 0;  // under print_
};

// Whether a command shows its progress line: standard error a terminal, more than one input,
// and neither --quiet nor --json given.
[[nodiscard]] bool showsProgress(bool quiet, bool json, std::size_t inputs);

// "1 image", "2 images": the count and the noun in its number.
[[nodiscard]] std::string plural(std::size_t n, const char* one, const char* many);

}  // namespace tavro::cli
