#include "common.h"

#include <cstdio>
#include <filesystem>
#include <span>

#include "templates/template_files.h"
#include "enhance/enhance.h"
#include "extract/extract.h"
#include "io/extraction.h"
#include "io/image_io.h"

namespace tavro::cli {

namespace fs = std::filesystem;

std::string fileProblem(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return "no such file";
  if (ec) return ec.message();
  if (fs::is_directory(status)) return "a folder, not a file";
  return "";
}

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

bool loadTemplate(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
  if (error = fileProblem(path); !error.empty()) return false;
  if (io::looksLikeImage(path)) {
    io::GreyImage img;
    if (!io::readImage(path, img, error)) return false;
    io::ExtractedRecord extracted = io::extractRecord(img);
    if (extracted.code != Status::ok) {
      error = io::extractionError(extracted.code);
      return false;
    }
    bytes = std::move(extracted.record);
    return true;
  }
  return readTemplateBytes(path, bytes, error);
}

bool loadForMatching(const std::string& path, bool withTurns, match::ReadTemplate& t, std::string& error) {
  std::vector<std::uint8_t> bytes;
  if (!loadTemplate(path, bytes, error)) return false;
  t = match::readForMatching(std::span<const std::uint8_t>(bytes), withTurns);
  return true;
}

}  // namespace tavro::cli
