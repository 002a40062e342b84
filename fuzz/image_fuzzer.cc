// Fuzz target of the image files the tool and the Python package read: the input is a file's
// contents, read through the same path as theirs (the format told from the first bytes, the
// declared size checked before decoding, truncated pixel data refused, then stb or libtiff).
// Whatever the bytes, the read must end with an image of a size the extraction takes and exactly
// its pixels, or with a reason; never a crash, a hang or an allocation beyond the size rule.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tavro/tavro.h"
#include "fuzz_support.h"

namespace {

// This process's scratch file, removed at exit.
const std::string& scratchPath() {
  static const tavro::fuzz::ScratchFolder folder("tavro-fuzz-image-");
  static const std::string path = folder.path("in.img");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = scratchPath();
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    TAVRO_FUZZ_CHECK(f.good());
  }
  tavro::GreyImage image;
  std::string error;
  const bool read = tavro::readImage(path, image, error);
  if (read) {
    TAVRO_FUZZ_CHECK(tavro::extractionSizeSupported(image.width, image.height));
    TAVRO_FUZZ_CHECK(image.pixels.size() == static_cast<std::size_t>(image.width) * image.height);
    TAVRO_FUZZ_CHECK(tavro::looksLikeImage(path));
  } else {
    TAVRO_FUZZ_CHECK(!error.empty());
  }
  return 0;
}
