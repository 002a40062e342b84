// Binary PGM (P5) files: the image format the tool reads for now.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavro::cli {

struct GreyFile {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Reads a binary PGM with maxval 255 (comments allowed in the header). On failure returns false
// and sets `error` to the reason.
bool readPgm(const std::string& path, GreyFile& image, std::string& error);

}  // namespace tavro::cli
