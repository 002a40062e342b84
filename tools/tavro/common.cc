#include "common.h"

#include <cstdio>
#include <filesystem>
#include <span>

namespace tavro::cli {

namespace fs = std::filesystem;

bool makeFolder(const char* command, const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && fs::is_directory(dir, ec)) return true;
  std::fprintf(stderr, "%s: %s: cannot create the folder: %s\n", command, dir.c_str(),
               ec ? ec.message().c_str() : "a file of that name exists");
  return false;
}

bool readTemplateBytes(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
  const TemplateFileRead read = readTemplateFile(path.c_str(), bytes);
  if (!read.ok()) error = describeRefusal(read);
  return read.ok();
}

bool readSetFrom(const char* command, const std::string& path, MinutiaSet& set,
                 ReaderOutcome& outcome) {
  const LoadedTemplate loaded = loadTemplate(path);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s: %s: %s\n", command, path.c_str(), loaded.error.c_str());
    return false;
  }
  outcome = readTemplate(std::span<const std::uint8_t>(loaded.bytes), set);
  if (!isAccepted(outcome)) {
    std::fprintf(stderr, "%s: %s: refused: %s\n", command, path.c_str(), refusalReason(outcome).c_str());
    return false;
  }
  return true;
}

bool loadForMatching(const std::string& path, bool withTurns, ReadTemplate& t, std::string& error) {
  const LoadedTemplate loaded = loadTemplate(path);
  if (!loaded.ok()) {
    error = loaded.error;
    return false;
  }
  t = readForMatching(std::span<const std::uint8_t>(loaded.bytes), withTurns);
  return true;
}

}  // namespace tavro::cli
