// tavro: the command-line tool of the library.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "enhance/enhance.h"
#include "match/match.h"
#include "pgm.h"
#include "ridges/ridges.h"

namespace {

using namespace tavro;

constexpr std::int32_t TAVRO_CONNECTION_HANDLE_VALUE = 665;

void usage(std::FILE* out) {
  std::fputs(
      "usage: tavro enhance IMAGE.pgm [--dump-stages DIR]\n"
      "       tavro detect IMAGE.pgm [--dump-stages DIR]\n"
      "       tavro extract IMAGE.pgm OUT.iso [--dump-stages DIR]\n"
      "       tavro demo [--examples DIR] [-o OUTDIR]\n"
      "\n"
      "  enhance   scale and pad the image as extraction does, run the enhancement pipeline and\n"
      "            print its result code; with --dump-stages, write every intermediate stage\n"
      "            into DIR (created when missing)\n"
      "  detect    the same, then the minutiae detection: prints its result code and the number\n"
      "            of minutiae (dumps 00 to 24)\n"
      "  extract   IMAGE.pgm OUT.iso [--dump-stages DIR]: the ISO/IEC 19794-2 record of the image\n"
      "            (dumps 00 to 25)\n"
      "  demo      [--examples DIR] [-o OUTDIR]: extracts the sample prints (two impressions of one\n"
      "            finger, one of another), matches them and prints scores and decisions\n",
      out);
}

int runEnhance(const std::vector<std::string>& args, bool detect) {
  const char* name = detect ? "tavro detect" : "tavro enhance";
  std::string image, dumps;
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (args[k] == "--dump-stages" && k + 1 < args.size()) {
      dumps = args[++k];
    } else if (args[k] == "-h" || args[k] == "--help") {
      usage(stdout);
      return 0;
    } else if (!args[k].empty() && args[k][0] == '-') {
      std::fprintf(stderr, "%s: unknown option %s\n", name, args[k].c_str());
      return 2;
    } else if (image.empty()) {
      image = args[k];
    } else {
      std::fprintf(stderr, "%s: more than one image given\n", name);
      return 2;
    }
  }
  if (image.empty()) {
    usage(stderr);
    return 2;
  }
  cli::GreyFile file;
  std::string error;
  if (!cli::readPgm(image, file, error)) {
    std::fprintf(stderr, "%s: %s: %s\n", name, image.c_str(), error.c_str());
    return 1;
  }
  if (!enhance::extractionSizeSupported(file.width, file.height)) {
    std::fprintf(stderr, "%s: %s: %d x %d pixels is too small or too large\n",
                 name, image.c_str(), file.width, file.height);
    return 1;
  }
  const enhance::ExtractionSizes s = enhance::extractionSizes(file.width, file.height);
  auto scaled = Image<std::uint8_t>::allocate(s.scaledWidth, s.scaledHeight);
  auto padded = Image<std::uint8_t>::allocate(s.paddedWidth, s.paddedHeight);
  auto output = Image<std::uint8_t>::allocate(s.paddedWidth, s.paddedHeight);
  auto work = Image<std::uint8_t>::allocate(s.paddedWidth, s.paddedHeight);
  auto orientation = Image<std::uint8_t>::allocate(s.grid.nbx, 2 * s.grid.nby);
  auto blockMap = Image<std::uint8_t>::allocate(s.grid.nbx, s.grid.nby);
  auto strength = Image<float>::allocate(s.grid.nbx, s.grid.nby);
  auto singular = Image<std::uint8_t>::allocate(s.grid.nbx, s.grid.nby);
  auto reliability = Image<std::uint8_t>::allocate(s.grid.nbx, s.grid.nby);
  if (!scaled || !padded || !output || !work || !orientation || !blockMap || !strength ||
      !singular || !reliability ||
      enhance::resampleBicubic(ImageView<const std::uint8_t>(file.pixels.data(), file.width,
                                                             file.height),
                               scaled.view()) != Status::ok) {
    std::fprintf(stderr, "%s: out of memory\n", name);
    return 1;
  }
  enhance::centreOnCanvas(scaled.view(), padded.view());

  std::unique_ptr<StageDumpWriter> writer;
  if (!dumps.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dumps, ec);
    if (ec) {
      std::fprintf(stderr, "%s: %s: %s\n", name, dumps.c_str(), ec.message().c_str());
      return 1;
    }
    writer = std::make_unique<StageDumpWriter>(dumps);
  }
  const enhance::EnhanceBuffers buffers{output.view(), work.view(),
                                        {orientation.data(), s.grid.nbx, s.grid.nby},
                                        blockMap.view(), strength.view(), singular.view(),
                                        reliability.view()};
  const std::int16_t code = enhance::enhanceImage(padded.view(), buffers, writer.get());
  std::printf("%s: enhancement result %d\n", image.c_str(), code);
  int exitCode = code == enhance::kEnhanced ? 0 : 1;
  if (detect && code == enhance::kEnhanced) {
    std::vector<std::int16_t> xs(1000), ys(1000);
    std::vector<std::uint8_t> codes(1000);
    std::int16_t count = 0;
    const std::int16_t result = ridges::minutiaeDetection(
        work.view(), output.view(), blockMap.view(), count, xs.data(), ys.data(), codes.data(),
        strength.view(), singular.view(), writer.get());
    if (result == ridges::kDetected) {
      std::printf("%s: detection result 0, %d minutiae\n", image.c_str(), count);
    } else {
      std::printf("%s: detection result %d\n", image.c_str(), result);
      exitCode = 1;
    }
  }
  if (writer && !writer->ok()) {
    std::fprintf(stderr, "%s: some stage dumps could not be written into %s\n", name,
                 dumps.c_str());
    return 1;
  }
  return exitCode;
}

int runExtract(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  std::string dumps;
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (args[k] == "--dump-stages" && k + 1 < args.size()) {
      dumps = args[++k];
    } else if (!args[k].empty() && args[k][0] == '-') {
      std::fprintf(stderr, "tavro extract: unknown option %s\n", args[k].c_str());
      return 2;
    } else {
      files.push_back(args[k]);
    }
  }
  if (files.size() != 2) {
    usage(stderr);
    return 2;
  }
  cli::GreyFile file;
  std::string error;
  if (!cli::readPgm(files[0], file, error)) {
    std::fprintf(stderr, "tavro extract: %s: %s\n", files[0].c_str(), error.c_str());
    return 1;
  }
  std::unique_ptr<StageDumpWriter> writer;
  if (!dumps.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dumps, ec);
    if (ec) {
      std::fprintf(stderr, "tavro extract: %s: %s\n", dumps.c_str(), ec.message().c_str());
      return 1;
    }
    writer = std::make_unique<StageDumpWriter>(dumps);
  }
  std::vector<std::uint8_t> record(510);
  const std::int32_t code = enhance::extractIsoTemplate(TAVRO_CONNECTION_HANDLE_VALUE, file.pixels.data(),
                                                        file.width, file.height, record.data(),
                                                        writer.get());
  if (code != enhance::kExtracted) {
    std::fprintf(stderr, "tavro extract: %s: extraction failed with code %d%s\n", files[0].c_str(),
                 code, code == enhance::kUnsupportedImageSize ? " (image size not supported)" : "");
    return 1;
  }
  const std::size_t length = 30 + 6 * static_cast<std::size_t>(record[27]);
  std::FILE* out = std::fopen(files[1].c_str(), "wb");
  const bool written = out != nullptr && std::fwrite(record.data(), 1, length, out) == length;
  if (out != nullptr && std::fclose(out) != 0) error = "cannot be written";
  if (!written) {
    std::fprintf(stderr, "tavro extract: %s: cannot be written\n", files[1].c_str());
    return 1;
  }
  std::printf("%s: result 0, %d minutiae, %zu bytes\n", files[0].c_str(), record[27], length);
  if (writer && !writer->ok()) {
    std::fprintf(stderr, "tavro extract: some stage dumps could not be written into %s\n", dumps.c_str());
    return 1;
  }
  return 0;
}

int runDemo(const std::vector<std::string>& args) {
  std::string examples = TAVRO_EXAMPLES_DIR, out;
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (args[k] == "--examples" && k + 1 < args.size()) {
      examples = args[++k];
    } else if (args[k] == "-o" && k + 1 < args.size()) {
      out = args[++k];
    } else {
      std::fprintf(stderr, "tavro demo: unknown argument %s\n", args[k].c_str());
      return 2;
    }
  }
  const char* names[3] = {"101_1", "101_2", "102_1"};
  std::vector<std::uint8_t> records[3];
  for (int k = 0; k < 3; ++k) {
    const std::string path = examples + "/" + names[k] + ".pgm";
    cli::GreyFile file;
    std::string error;
    if (!cli::readPgm(path, file, error)) {
      std::fprintf(stderr, "tavro demo: %s: %s\n", path.c_str(), error.c_str());
      return 1;
    }
    records[k].assign(510, 0);
    const std::int32_t code = enhance::extractIsoTemplate(TAVRO_CONNECTION_HANDLE_VALUE, file.pixels.data(),
                                                          file.width, file.height, records[k].data());
    if (code != enhance::kExtracted) {
      std::fprintf(stderr, "tavro demo: %s: extraction failed with code %d\n", path.c_str(), code);
      return 1;
    }
    records[k].resize(30 + 6 * static_cast<std::size_t>(records[k][27]));
    std::printf("%-10s %d x %d pixels: %d minutiae, record of %zu bytes\n", names[k], file.width,
                file.height, records[k][27], records[k].size());
    if (!out.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(out, ec);
      const std::string iso = out + "/" + names[k] + ".iso";
      std::FILE* f = std::fopen(iso.c_str(), "wb");
      if (f == nullptr || std::fwrite(records[k].data(), 1, records[k].size(), f) != records[k].size()) {
        std::fprintf(stderr, "tavro demo: %s: cannot be written\n", iso.c_str());
        if (f != nullptr) std::fclose(f);
        return 1;
      }
      std::fclose(f);
    }
  }
  struct Pair {
    int a, b;
    const char* kind;
  };
  for (const Pair& p : {Pair{0, 1, "same finger"}, Pair{0, 2, "different fingers"},
                        Pair{1, 2, "different fingers"}}) {
    const match::TemplateMatch m = match::matchTemplatesAllOrientations(
        std::span<const std::uint8_t>(records[p.a]), std::span<const std::uint8_t>(records[p.b]), 4);
    std::printf("%s vs %s (%s): score %u, %s at security level 4\n", names[p.a], names[p.b], p.kind,
                m.score, m.code == match::kMatch ? "match" : "no match");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "enhance") return runEnhance(args, false);
  if (command == "detect") return runEnhance(args, true);
  if (command == "extract") return runExtract(args);
  if (command == "demo") return runDemo(args);
  if (command == "-h" || command == "--help" || command == "help") {
    usage(stdout);
    return 0;
  }
  std::fprintf(stderr, "tavro: unknown command %s\n", command.c_str());
  usage(stderr);
  return 2;
}
