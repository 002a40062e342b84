/*
 * Reads an 8-bit grey image from a P5 file into the caller's GreyFile. readPgm checks the two
 * magic bytes, then calls headerNumber for width, height and maxval, the position in the shared
 * stream carrying the state from call to call. The image is not touched until the header has
 * passed its tests, and the pixels then come in one read.
 */
#include "pgm.h"

#include <cctype>
#include <fstream>
#include <limits>

namespace tavro::cli {
namespace {

// The next header number, skipping white space and comments; -1 when there is none.
long long headerNumber(std::istream& in) {
  for (;;) {
    const int c = in.peek();
    if (c == '#') {
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    } else if (c != EOF && std::isspace(c)) {
      in.get();
    } else {
      break;
    }
  }
  long long v = 0;
  int digits = 0;
  // Stopping at ten digits keeps v well inside long long. An eleventh digit gives -1, so
  // 12345678901 is refused instead of being cut to 1234567890.
  while (in.peek() != EOF && std::isdigit(in.peek()) && digits < 10) {
    v = v * 10 + (in.get() - '0');
    ++digits;
  }
  return digits == 0 || (in.peek() != EOF && std::isdigit(in.peek())) ? -1 : v;
}

}  // namespace

bool readPgm(const std::string& path, GreyFile& image, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open the file";
    return false;
  }
  char magic[2] = {};
  in.read(magic, 2);
  if (in.gcount() != 2 || magic[0] != 'P' || magic[1] != '5') {
    error = "not a binary PGM (P5) file";
    return false;
  }
  const long long w = headerNumber(in), h = headerNumber(in), maxval = headerNumber(in);
  if (w <= 0 || h <= 0 || maxval < 0) {
    error = "malformed PGM header";
    return false;
  }
  if (maxval != 255) {
    error = "only 8-bit PGM (maxval 255) is supported";
    return false;
  }
  constexpr long long kMaxPixels = 1LL << 30;
  // Dividing avoids forming w * h before it is known to fit: with h = 32768 the quotient is 32768,
  // so that width passes and 32769 fails. Passing also means both sides fit an int.
  if (w > kMaxPixels / h) {
    error = "image too large";
    return false;
  }
  // Exactly one white-space byte is taken, because a first pixel of value 10 or 32 would look like
  // more of it.
  if (!std::isspace(in.get())) {
    error = "malformed PGM header";
    return false;
  }
  image.width = static_cast<int>(w);
  image.height = static_cast<int>(h);
  image.pixels.resize(static_cast<std::size_t>(w * h));
  in.read(reinterpret_cast<char*>(image.pixels.data()), static_cast<std::streamsize>(w * h));
  if (in.gcount() != static_cast<std::streamsize>(w * h)) {
    error = "the file ends before the pixels do";
    return false;
  }
  return true;
}

}  // namespace tavro::cli
