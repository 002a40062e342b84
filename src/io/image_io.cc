#include "io/image_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stb_image.h>
#include <stb_image_write.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string_view>

#include "enhance/enhance.h"

namespace tavro::io {
namespace {

namespace fs = std::filesystem;

// The start of a file read to tell its format and, for BMP, its whole header.
constexpr std::size_t kHeadBytes = 64;

constexpr const char* kSupportedFormats = "PNG, BMP, JPEG, binary PGM/PPM, TIFF";

enum class Format { unknown, png, bmp, jpeg, pnm, tiff };

struct Signature {
  std::string_view magic;
  Format format;
};

// The formats decoded. stb would take several more (GIF, TGA, PSD, HDR, PIC) by trying each of
// its decoders in turn; it is only ever called on a file that starts like one of these, and none
// of those signatures leaves the file to another of its decoders (TGA, which has no signature,
// refuses the second byte of each of them as its colour map type).
constexpr std::array<Signature, 7> kDecoded{{
    {std::string_view("\x89PNG\r\n\x1a\n", 8), Format::png},
    {"BM", Format::bmp},
    {std::string_view("\xff\xd8\xff", 3), Format::jpeg},
    {"P5", Format::pnm},
    {"P6", Format::pnm},
    {std::string_view("II*\0", 4), Format::tiff},
    {std::string_view("MM\0*", 4), Format::tiff},
}};

struct ForeignSignature {
  std::string_view magic;
  const char* name;
};

// Image formats recognised by their signatures but not read, named in the refusal. Only
// signatures of four bytes or more, so that a template is not taken for one of them.
constexpr std::array<ForeignSignature, 6> kForeign{{
    {"GIF87a", "GIF"},
    {"GIF89a", "GIF"},
    {"#?RADIANCE", "Radiance HDR"},
    {"#?RGBE", "Radiance HDR"},
    {"8BPS", "Photoshop (PSD)"},
    {std::string_view("S\x80\xf6\x34", 4), "Softimage PIC"},
}};

bool startsWith(const std::vector<std::uint8_t>& head, std::string_view magic) {
  return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
}

Format formatOf(const std::vector<std::uint8_t>& head) {
  for (const Signature& s : kDecoded)
    if (startsWith(head, s.magic)) return s.format;
  return Format::unknown;
}

const char* foreignFormat(const std::vector<std::uint8_t>& head) {
  for (const ForeignSignature& s : kForeign)
    if (startsWith(head, s.magic)) return s.name;
  return nullptr;
}

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// A regular file opened for reading, and its first bytes; false with the reason when the path
// names none. The checks and the decoder that follow read the same open file from its start
// (std::rewind), so that a file is opened once however many looks it takes.
bool openWithHead(const std::string& path, File& file, std::vector<std::uint8_t>& head, std::string& error) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    error = "cannot open the file: " + (ec ? ec.message() : std::string("no such file"));
    return false;
  }
  if (fs::is_directory(status)) {
    error = "a folder, not an image file";
    return false;
  }
  file = File(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    error = std::string("cannot open the file: ") + std::strerror(errno);
    return false;
  }
  head.assign(kHeadBytes, 0);
  head.resize(std::fread(head.data(), 1, kHeadBytes, file.get()));
  if (head.empty()) {
    error = "the file is empty";
    return false;
  }
  return true;
}

std::string sizeRefusal(long long width, long long height) {
  return "the image is " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels: too small or too large for the extraction";
}

// The size rule of the extraction, applied to the declared size before any pixel is decoded, so
// that a small file declaring a huge image costs nothing.
bool sizeAccepted(long long width, long long height, std::string& error) {
  constexpr long long kIntMax = std::numeric_limits<int>::max();
  if (width <= kIntMax && height <= kIntMax &&
      enhance::extractionSizeSupported(static_cast<int>(width), static_cast<int>(height)))
    return true;
  error = sizeRefusal(width, height);
  return false;
}

std::uint32_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (static_cast<std::uint32_t>(b[at + 1]) << 8);
}
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return le16(b, at) | (le16(b, at + 2) << 16);
}

// The size of an open regular file, or -1.
long long fileSize(std::FILE* file) {
  struct stat st {};
  if (::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

// BMP header fields (file header of 14 bytes, then the info header).
constexpr std::size_t kBmpDataOffset = 10;
constexpr std::size_t kBmpInfoSize = 14;
constexpr std::size_t kBmpCoreWidth = 18;  // the 12-byte core header: 16-bit sides
constexpr std::size_t kBmpCoreBits = 24;
constexpr std::size_t kBmpWidth = 18;
constexpr std::size_t kBmpHeight = 22;
constexpr std::size_t kBmpBits = 28;
constexpr std::size_t kBmpCompression = 30;
constexpr std::uint32_t kBmpCoreHeader = 12;
constexpr std::uint32_t kBmpRle8 = 1;
constexpr std::uint32_t kBmpRle4 = 2;
constexpr std::uint32_t kBmpRowAlignBits = 32;

// Run-length encoded BMPs, whose extent only decoding would tell, are not decoded at all.
bool bmpRunLength(const std::vector<std::uint8_t>& head) {
  if (head.size() < kBmpCompression + 4 || le32(head, kBmpInfoSize) <= kBmpCoreHeader) return false;
  const std::uint32_t compression = le32(head, kBmpCompression);
  return compression == kBmpRle8 || compression == kBmpRle4;
}

// The decoder reads a BMP whose pixel data end early as black rows; such a file is refused here.
// Its pixel data are declared by the header: |height| rows, each padded to 4 bytes, from the data
// offset on (never before the end of the headers).
bool bmpComplete(std::FILE* file, const std::vector<std::uint8_t>& head, std::string& error) {
  if (head.size() < kBmpInfoSize + 4) return true;  // the decoder refuses the header itself
  const std::uint32_t infoSize = le32(head, kBmpInfoSize);
  long long width = 0, height = 0;
  std::uint32_t bits = 0;
  if (infoSize == kBmpCoreHeader && head.size() >= kBmpCoreBits + 2) {
    width = le16(head, kBmpCoreWidth);
    height = le16(head, kBmpCoreWidth + 2);
    bits = le16(head, kBmpCoreBits);
  } else if (infoSize > kBmpCoreHeader && head.size() >= kBmpCompression + 4) {
    width = static_cast<std::int32_t>(le32(head, kBmpWidth));
    height = static_cast<std::int32_t>(le32(head, kBmpHeight));
    bits = le16(head, kBmpBits);
  } else {
    return true;
  }
  const long long rowBytes = (width * bits + kBmpRowAlignBits - 1) / kBmpRowAlignBits * 4;
  const long long dataStart = std::max<long long>(le32(head, kBmpDataOffset), kBmpInfoSize + infoSize);
  const long long needed = dataStart + rowBytes * std::llabs(height);
  const long long size = fileSize(file);
  if (size >= 0 && size < needed) {
    error = "cannot decode the image: the pixel data end before the declared size (" + std::to_string(size) +
            " of " + std::to_string(needed) + " bytes)";
    return false;
  }
  return true;
}

std::uint32_t be32(const std::uint8_t* b) {
  return (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
         (static_cast<std::uint32_t>(b[2]) << 8) | b[3];
}

// PNG layout: the signature, then chunks of a length, a type, the data and a check value.
constexpr std::size_t kPngSignatureBytes = 8;
constexpr std::size_t kPngChunkHeadBytes = 8;
constexpr std::size_t kPngChunkCheckBytes = 4;
constexpr std::size_t kPngHeaderBytes = 13;  // IHDR: width, height, depth, colour type, ...
constexpr std::size_t kPngInflateBuffer = 1 << 16;
// The scanlines' filter bytes and an interlaced image's passes make the inflated data slightly
// larger than the pixels; twice the pixels' bytes and a little more allows for every layout.
constexpr std::uintmax_t kPngInflateSlack = 2;
constexpr std::uintmax_t kPngInflateExtra = 4096;

int pngChannels(std::uint8_t colourType) {
  switch (colourType) {
    case 2: return 3;  // RGB
    case 4: return 2;  // grey and alpha
    case 6: return 4;  // RGBA
    default: return 1;  // grey, palette
  }
}

// The decoder inflates a PNG's image data into a buffer that grows with the data, whatever the
// header declares: a small file of highly compressed data would take gigabytes. The data are
// inflated here first, into a small buffer, counting the bytes; a PNG whose data inflate to more
// than its declared size allows is refused (and so is one whose data cannot be inflated).
bool pngInflatesWithinItsSize(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  std::array<std::uint8_t, kPngChunkHeadBytes> head{};
  in.seekg(static_cast<std::streamoff>(kPngSignatureBytes));
  std::uintmax_t allowed = 0, inflated = 0;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    error = "out of memory";
    return false;
  }
  const std::unique_ptr<z_stream, int (*)(z_stream*)> stream(&z, inflateEnd);
  std::vector<std::uint8_t> chunk, out(kPngInflateBuffer);
  bool ended = false;
  while (!ended && in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()))) {
    const std::uint32_t length = be32(head.data());
    const std::string_view type(reinterpret_cast<const char*>(head.data()) + 4, 4);
    if (type == "IEND") break;
    if (type == "IHDR" && length == kPngHeaderBytes) {
      std::array<std::uint8_t, kPngHeaderBytes> h{};
      if (!in.read(reinterpret_cast<char*>(h.data()), static_cast<std::streamsize>(h.size()))) break;
      const std::uintmax_t rowBytes = (std::uintmax_t{be32(h.data())} * pngChannels(h[9]) * h[8] + 7) / 8 + 1;
      allowed = kPngInflateSlack * rowBytes * be32(h.data() + 4) + kPngInflateExtra;
      in.seekg(static_cast<std::streamoff>(kPngChunkCheckBytes), std::ios::cur);
      continue;
    }
    if (type != "IDAT") {
      in.seekg(static_cast<std::streamoff>(length + kPngChunkCheckBytes), std::ios::cur);
      continue;
    }
    // The chunk in pieces, so that a length beyond the file costs nothing.
    for (std::uint32_t left = length; left > 0 && !ended;) {
      chunk.resize(std::min<std::size_t>(left, kPngInflateBuffer));
      if (!in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()))) {
        chunk.resize(static_cast<std::size_t>(in.gcount()));
        left = static_cast<std::uint32_t>(chunk.size());
        if (chunk.empty()) break;
      }
      left -= static_cast<std::uint32_t>(chunk.size());
      z.next_in = chunk.data();
      z.avail_in = static_cast<uInt>(chunk.size());
      while (z.avail_in > 0 && !ended) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int result = inflate(&z, Z_NO_FLUSH);
        inflated += out.size() - z.avail_out;
        if (inflated > allowed) {
          error = "cannot decode the image: its compressed data inflate beyond the size it declares";
          return false;
        }
        if (result == Z_STREAM_END) ended = true;
        if (result != Z_OK && result != Z_STREAM_END) return true;  // left to the decoder to refuse
      }
    }
    in.seekg(static_cast<std::streamoff>(kPngChunkCheckBytes), std::ios::cur);
  }
  return true;
}

// The decoder fills a binary PGM or PPM whose pixel data end early with zeros; such a file is
// refused here instead. The header is four whitespace-separated tokens (comments from '#' to the
// end of the line) and one whitespace byte before the pixel data.
bool pnmTruncated(std::FILE* file, int width, int height, int channels, bool sixteenBit) {
  std::rewind(file);
  const int p = std::fgetc(file), kind = std::fgetc(file);
  if (p != 'P' || (kind != '5' && kind != '6')) return false;
  int tokens = 1;
  bool inToken = true;
  while (tokens < 4 || inToken) {
    int c = std::fgetc(file);
    if (c == EOF) return true;
    if (c == '#') {
      while ((c = std::fgetc(file)) != EOF && c != '\n') {
      }
      inToken = false;
      continue;
    }
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (!space && !inToken) ++tokens;
    inToken = !space;
  }
  const long long dataStart = std::ftell(file);
  const long long size = fileSize(file);
  const long long needed = static_cast<long long>(width) * height * channels * (sixteenBit ? 2 : 1);
  return size - dataStart < needed;
}

// libtiff's messages, kept for one open file instead of going to standard error; an error means
// the image is incomplete (a short or unreadable strip, a broken compressed stream), even where
// the decoding carries on and reports success.
struct TiffMessages {
  bool failed = false;
  std::string first;
};

int recordTiffError(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* messages = static_cast<TiffMessages*>(user);
  if (!messages->failed) {
    std::array<char, 256> text{};
    std::vsnprintf(text.data(), text.size(), format, args);
    messages->first = text.data();
  }
  messages->failed = true;
  return 1;
}

int ignoreTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

using TiffOptions = std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)>;

// The largest buffer libtiff may allocate for one file. An image of a size the extraction takes
// has at most 1.5 million pixels, whose strips or tiles of four 16-bit samples a pixel stay far
// below this; a header declaring huge strips or tiles is refused instead of costing the memory.
constexpr tmsize_t kTiffMaxAllocation = tmsize_t{64} << 20;

bool readTiff(const std::string& path, GreyImage& image, std::string& error) {
  TiffMessages messages;
  const TiffOptions options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  if (!options) {
    error = "out of memory";
    return false;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), recordTiffError, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignoreTiffWarning, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kTiffMaxAllocation);
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpenExt(path.c_str(), "r", options.get()), TIFFClose);
  if (!tif) {
    error = "not a readable TIFF file" + (messages.first.empty() ? std::string() : ": " + messages.first);
    return false;
  }
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  if (!sizeAccepted(w, h, error)) return false;
  std::vector<std::uint32_t> rgba(static_cast<std::size_t>(w) * h);
  // Stopping at the first error: a strip that cannot be read fails the image.
  constexpr int kStopOnError = 1;
  if (TIFFReadRGBAImageOriented(tif.get(), w, h, rgba.data(), ORIENTATION_TOPLEFT, kStopOnError) == 0 ||
      messages.failed) {
    error = "cannot decode the TIFF image data" + (messages.first.empty() ? std::string() : ": " + messages.first);
    return false;
  }
  image.width = static_cast<int>(w);
  image.height = static_cast<int>(h);
  image.pixels.resize(rgba.size());
  for (std::size_t k = 0; k < rgba.size(); ++k) {
    const std::uint32_t p = rgba[k];
    // The luma weights (ITU-R BT.601), the same as the other formats'.
    image.pixels[k] = static_cast<std::uint8_t>(
        (TIFFGetR(p) * 77u + TIFFGetG(p) * 150u + TIFFGetB(p) * 29u) >> 8);
  }
  float xres = 0;
  std::uint16_t unit = RESUNIT_INCH;
  image.dpi.reset();
  if (TIFFGetField(tif.get(), TIFFTAG_XRESOLUTION, &xres) && xres > 0) {
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_RESOLUTIONUNIT, &unit);
    if (unit == RESUNIT_CENTIMETER) image.dpi = xres * 2.54;
    if (unit == RESUNIT_INCH) image.dpi = xres;
  }
  return true;
}

// The picture formats written, by the extensions that name them.
struct PictureExtension {
  std::string_view extension;
  PictureFormat format;
};
constexpr std::array<PictureExtension, 5> kPictureFormats{{
    {".png", PictureFormat::png},
    {".bmp", PictureFormat::bmp},
    {".jpg", PictureFormat::jpeg},
    {".jpeg", PictureFormat::jpeg},
    {".ppm", PictureFormat::ppm},
}};
constexpr int kRgbChannels = 3;
constexpr int kJpegQuality = 95;  // of 100: small files in which the drawn marks stay sharp

// The encoders' sink: each piece appended to a byte vector.
void appendTo(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

std::string unsupportedFormat(const std::vector<std::uint8_t>& head) {
  if (const char* foreign = foreignFormat(head))
    return std::string(foreign) + " images are not read (supported formats: " + kSupportedFormats + ")";
  return std::string("not an image in a supported format (") + kSupportedFormats + ")";
}

}  // namespace

bool looksLikeImage(const std::string& path) {
  File file(nullptr, std::fclose);
  std::vector<std::uint8_t> h;
  std::string ignored;
  if (!openWithHead(path, file, h, ignored)) return false;
  if (foreignFormat(h) != nullptr) return true;  // refused by readImage with its name
  const Format format = formatOf(h);
  if (format == Format::unknown) return false;
  if (format == Format::tiff) return true;
  int w = 0, hh = 0, c = 0;
  std::rewind(file.get());
  return stbi_info_from_file(file.get(), &w, &hh, &c) != 0;
}

bool readImage(const std::string& path, GreyImage& image, std::string& error) {
  File file(nullptr, std::fclose);
  std::vector<std::uint8_t> h;
  if (!openWithHead(path, file, h, error)) return false;
  const Format format = formatOf(h);
  if (format == Format::unknown) {
    error = unsupportedFormat(h);
    return false;
  }
  if (format == Format::tiff) {
    file.reset();
    return readTiff(path, image, error);
  }
  if (format == Format::bmp && bmpRunLength(h)) {
    error = "run-length encoded BMP files are not read; save the image uncompressed";
    return false;
  }
  int w = 0, hh = 0, channels = 0;
  std::rewind(file.get());
  if (stbi_info_from_file(file.get(), &w, &hh, &channels) == 0) {
    error = std::string("cannot decode the image: ") + stbi_failure_reason();
    return false;
  }
  if (!sizeAccepted(w, hh, error)) return false;
  if (format == Format::bmp && !bmpComplete(file.get(), h, error)) return false;
  if (format == Format::png && !pngInflatesWithinItsSize(path, error)) return false;
  if (format == Format::pnm) {
    std::rewind(file.get());
    const bool sixteenBit = stbi_is_16_bit_from_file(file.get()) != 0;
    if (pnmTruncated(file.get(), w, hh, channels, sixteenBit)) {
      error = "cannot decode the image: the pixel data end before the declared size";
      return false;
    }
  }
  // One grey channel: colour by the luma weights, alpha dropped, 16 bits scaled to 8.
  std::rewind(file.get());
  std::unique_ptr<stbi_uc, void (*)(void*)> data(stbi_load_from_file(file.get(), &w, &hh, &channels, 1),
                                                stbi_image_free);
  if (!data) {
    error = std::string("cannot decode the image: ") + stbi_failure_reason();
    return false;
  }
  image.width = w;
  image.height = hh;
  image.pixels.assign(data.get(), data.get() + static_cast<std::size_t>(w) * hh);
  image.dpi.reset();
  return true;
}

std::optional<PictureFormat> pictureFormatFor(const std::string& path) {
  std::string extension = fs::path(path).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const PictureExtension& e : kPictureFormats)
    if (extension == e.extension) return e.format;
  return std::nullopt;
}

std::vector<std::uint8_t> encodePicture(PictureFormat format, int width, int height,
                                        const std::vector<std::uint8_t>& rgb) {
  std::vector<std::uint8_t> out;
  const int stride = width * kRgbChannels;
  switch (format) {
    case PictureFormat::png:
      stbi_write_png_to_func(appendTo, &out, width, height, kRgbChannels, rgb.data(), stride);
      break;
    case PictureFormat::bmp:
      stbi_write_bmp_to_func(appendTo, &out, width, height, kRgbChannels, rgb.data());
      break;
    case PictureFormat::jpeg:
      stbi_write_jpg_to_func(appendTo, &out, width, height, kRgbChannels, rgb.data(), kJpegQuality);
      break;
    case PictureFormat::ppm: {
      const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
      out.assign(header.begin(), header.end());
      out.insert(out.end(), rgb.begin(), rgb.end());
      break;
    }
  }
  return out;
}

std::vector<std::uint8_t> encodeGreyPng(int width, int height, const std::vector<std::uint8_t>& grey) {
  std::vector<std::uint8_t> out;
  if (width <= 0 || height <= 0 || grey.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
    return out;
  stbi_write_png_to_func(appendTo, &out, width, height, 1, grey.data(), width);
  return out;
}

bool writePng(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb) {
  const std::vector<std::uint8_t> png = encodePicture(PictureFormat::png, width, height, rgb);
  return !png.empty() && writeFile(path, png.data(), png.size());
}

bool writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size) {
  std::string ignored;
  return writeFile(path, bytes, size, ignored);
}

// An existing file is written over in place and then cut to the new length, rather than
// emptied on opening: emptying a file gives its blocks back (which a file system mounted with
// online discard passes on to the disk, waiting for it) and makes the file system write the new
// data out at once on closing, costs that a run writing over a folder of earlier records would
// pay for every file. What the file holds afterwards is the same: exactly the new bytes (on a
// failed write, the bytes written so far, as an emptied file would).
bool writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size, std::string& error) {
  auto failed = [&error](int code) {
    error = std::string("cannot write the file: ") + std::strerror(code);
    return false;
  };
  constexpr mode_t kNewFileMode = 0666;  // less the process's umask, as for any new file
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kNewFileMode);
  if (fd < 0) return failed(errno);
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::size_t written = 0;
  int writeError = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, bytes + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      writeError = n < 0 ? errno : ENOSPC;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // Only a file that held more than was written needs cutting (which costs a journal update
  // even when the length stays).
  const bool longer = regular && st.st_size > static_cast<off_t>(written);
  if (longer && ::ftruncate(fd, static_cast<off_t>(written)) != 0 && writeError == 0) writeError = errno;
  if (::close(fd) != 0 && writeError == 0) writeError = errno;  // where a full disk shows, for one
  if (writeError != 0) return failed(writeError);
  return true;
}

}  // namespace tavro::io
