// The subcommands of the tavro tool, one file each (extract.cc, match.cc ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro::cli {

// How long a store command waits for a store that another process is writing.
inline constexpr double kDefaultBusySeconds = 5;

struct ExtractOptions {
  std::vector<std::string> images;  // image files, folders of them, or "-" for standard input
  std::string output;        // a folder, or a file for one image; empty: next to each image
  std::string overlays;      // a folder for the overlay pictures, or empty
  std::string dumps;         // stage dumps of a single image
  int threads = 0;           // 0: one per core
  bool json = false;
  bool verbose = false;      // the extraction's notes on standard error
  bool quiet = false;        // no progress line
  bool recursive = false;    // a folder's subfolders too
};
int extractCommand(const ExtractOptions& o);

struct MatchOptions {
  std::string first, second;
  int level = 4;
  bool rotations = false;
  bool json = false;
};
// The exit status of match, as cmp's and grep's: the decision, or an error.
inline constexpr int kMatchFound = 0;
inline constexpr int kMatchNotFound = 1;
inline constexpr int kMatchError = 2;  // a wrong command line, an input not read or refused, a matcher error
int matchCommand(const MatchOptions& o);

struct IdentifyOptions {
  std::string probe;                 // with --matrix, the first template of the matrix, if any
  std::vector<std::string> gallery;  // files or folders of them
  int top = 10;
  int level = 4;
  int threads = 0;
  bool rotations = false;
  bool json = false;
  bool compact = false;  // the gallery in its compact layout
  bool quiet = false;    // no progress line
  std::string matrix;  // CSV file of the all-against-all scores instead
  std::string store;   // the gallery from this store instead of files
  double busyTimeout = kDefaultBusySeconds;
};
int identifyCommand(const IdentifyOptions& o);

// The enrolment store's commands (store.cc).

struct EnrollOptions {
  std::string store;
  std::vector<std::string> inputs;  // templates or images, or folders of them
  bool idFromName = false;          // the file name without its extension, not the path, as id
  bool replace = false;             // an entry of the same id is replaced instead of refused
  std::optional<int> finger;
  std::optional<std::string> label;
  int threads = 0;
  bool json = false;
  bool quiet = false;  // no progress line
  double busyTimeout = kDefaultBusySeconds;
};
int enrollCommand(const EnrollOptions& o);
// Whether the store can be opened (made when it does not exist) for writing: 0, or with the
// reason printed after "COMMAND: " 2 for a URL that names no store and 1 for a store that
// cannot be opened, as enroll exits.
int checkStore(const char* command, const std::string& url, double busyTimeout);

struct RemoveOptions {
  std::string store;
  std::vector<std::string> ids;
  bool json = false;
  double busyTimeout = kDefaultBusySeconds;
};
int removeCommand(const RemoveOptions& o);

int storeInfoCommand(const std::string& store, bool json, double busyTimeout);

// tavro synth (synth.cc).
struct SynthOptions {
  std::string output;          // the folder of the set
  std::uint32_t fingers = 0;   // how many fingers, numbered first .. first + fingers - 1
  std::uint32_t first = 0;
  std::uint32_t impressions = 8;
  int width = 388;
  int height = 374;
  std::uint64_t seed = 0;
  int threads = 0;
  bool records = false;        // each impression's ISO record too
  std::string store;           // enrol the records in this store (implies records)
  bool quiet = false;
  double busyTimeout = kDefaultBusySeconds;
};
int synthCommand(const SynthOptions& o);
// "WxH" into its two sides; false with the reason for anything else.
bool parseSize(const std::string& text, int& width, int& height, std::string& error);

int inspectCommand(const std::string& path, bool json);
int drawCommand(const std::string& image, const std::string& templ, const std::string& output);
// view: -1 when not given.
int convertCommand(const std::string& input, const std::string& output, const std::string& to, bool scale,
                   int view);
int demoCommand(const std::string& examples, const std::string& output);
int enhanceCommand(const std::string& image, const std::string& dumps, bool detect);

}  // namespace tavro::cli
