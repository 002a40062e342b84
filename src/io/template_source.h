// A template from a path, as the tool and the Python package take one: a template file's bytes,
// or an image given in its place, extracted on the fly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "templates/template_files.h"

namespace tavro::io {

// Which files are looked at for an image before they are read as template files.
enum class ImageProbe : std::uint8_t {
  everyFile,     // every file that is not a folder (the tool)
  regularFiles,  // regular files only: a pipe or a device is read as a template file (Python)
};

struct LoadedTemplate {
  // Where the load stopped.
  enum class Failure : std::uint8_t {
    none,
    noFile,        // the path names nothing
    folder,        // the path names a folder
    path,          // the path cannot be followed (a symbolic link loop, a folder not searchable)
    image,         // the file is an image that cannot be read
    extraction,    // the image was read but its extraction failed
    templateFile,  // the template file is refused
  };

  Failure failure = Failure::none;
  std::vector<std::uint8_t> bytes;  // the template, when the load succeeds
  std::string error;                // why it failed, as the tool prints it after the path
  bool fromImage = false;           // the path names an image (read, or refused as one)
  Status extractionCode = Status::ok;  // the extraction's result, for an image that was read
  int imageWidth = 0;               // the size of the image read
  int imageHeight = 0;
  double extractionSeconds = 0;     // the time the extraction of an image took
  TemplateFileRead fileRead;  // what the read of a template file found

  [[nodiscard]] bool ok() const { return failure == Failure::none; }
};

// The template a path gives. An image (told by its contents) is read and extracted into its ISO
// record; any other file is read as readTemplateFile reads it. Never throws for a file that
// cannot be had: the failure and its reason come back.
[[nodiscard]] LoadedTemplate loadTemplate(const std::string& path,
                                          ImageProbe probe = ImageProbe::everyFile);

}  // namespace tavro::io
