// The subcommands of the tavro tool, one file each (extract.cc, match.cc ...).
#pragma once

#include <string>
#include <vector>

namespace tavro::cli {

struct ExtractOptions {
  std::vector<std::string> images;  // image files, folders of them, or "-" for standard input
  std::string output;        // a folder, or a file for one image; empty: next to each image
  std::string overlays;      // a folder for the overlay pictures, or empty
  std::string dumps;         // stage dumps of a single image
  int threads = 0;           // 0: one per core
  bool json = false;
  bool verbose = false;      // the extraction's notes on standard error
  bool recursive = false;    // a folder's subfolders too
};
int extractCommand(const ExtractOptions& o);

struct MatchOptions {
  std::string first, second;
  int level = 4;
  bool rotations = false;
  bool json = false;
};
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
  std::string matrix;  // CSV file of the all-against-all scores instead
};
int identifyCommand(const IdentifyOptions& o);

int inspectCommand(const std::string& path, bool json);
int drawCommand(const std::string& image, const std::string& templ, const std::string& output);
// view: -1 when not given.
int convertCommand(const std::string& input, const std::string& output, const std::string& to, bool scale,
                   int view);
int demoCommand(const std::string& examples, const std::string& output);
int enhanceCommand(const std::string& image, const std::string& dumps, bool detect);

}  // namespace tavro::cli
