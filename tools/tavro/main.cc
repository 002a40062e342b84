// tavro: the command-line tool of the library.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "tavro/tavro.h"

namespace {

// The sample prints lie at a fixed place relative to the tool's own folder, in the build tree as
// in an installed copy (share/tavroapi/examples beside bin/), so the default follows the tool.
std::string defaultExamplesFolder(const char* argv0) {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) self = std::filesystem::absolute(argv0, error);
  return (self.parent_path() / TAVRO_EXAMPLES_FROM_TOOL).lexically_normal().string();
}

constexpr const char* kImageFormats =
    "Images: PNG, BMP, JPEG, PGM/PPM (binary) and TIFF; other formats are refused, and so are "
    "images of a size the extraction does not take (told from the header, before decoding) and "
    "files whose pixel data end early. They are read as 8-bit grey: colour is turned into grey "
    "by the luma weights 0.299 R + 0.587 G + 0.114 B, 16-bit samples are scaled to 8 bits, an alpha "
    "channel is dropped, and of a multi-page TIFF only the first page is read.";

constexpr const char* kTemplateFormats =
    "Templates: ISO/IEC 19794-2 and ANSI INCITS 378 records (minutiae plain or scrambled) and "
    "256-byte compact templates; an image given in place of a template is extracted first.";

void levelOption(CLI::App* app, int& level) {
  app->add_option("--level", level,
                  "Security level: 1 (strictest: a score of 2500 or more, the fewest false matches) "
                  "to 8 (most lenient: 230 or more, the most false matches)")
      ->check(CLI::Range(tavro::kStrictestSecurityLevel, tavro::kMostLenientSecurityLevel))
      ->capture_default_str();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavro::cli;
  CLI::App app{"tavro: fingerprint templates from images, matching and identification"};
  app.set_version_flag("--version", std::string("tavro ") + tavro::kLibraryVersion,
                       "Print the library version and exit");
  app.require_subcommand(1);
  app.footer(std::string(kImageFormats) + "\n" + kTemplateFormats);

  ExtractOptions extract;
  CLI::App* extractApp = app.add_subcommand(
      "extract", "Extract the ISO/IEC 19794-2 record of each image (500 dpi declared)");
  extractApp->add_option("images", extract.images, "Image files")->required();
  extractApp->add_option("-o,--output", extract.output,
                         "Folder for the records (NAME.iso), or the record file for one image; "
                         "by default each record is written next to its image");
  extractApp->add_option("--threads", extract.threads, "Worker threads (0: one per core)")
      ->check(CLI::NonNegativeNumber);
  extractApp->add_flag("--json", extract.json, "One JSON document on standard output");
  extractApp->add_flag("-v,--verbose", extract.verbose,
                       "Print the extraction's notes (\"queue full\" when a region overflows its "
                       "labelling queue) on standard error");
  extractApp->add_option("--overlay", extract.overlays,
                         "Folder for pictures of each image with its minutiae drawn on it");
  extractApp->add_option("--dump-stages", extract.dumps,
                         "Folder for the intermediate stages of a single image");
  extractApp->footer(kImageFormats);

  MatchOptions match;
  CLI::App* matchApp = app.add_subcommand("match", "Match two templates");
  matchApp->add_option("first", match.first, "First template (or image)")->required();
  matchApp->add_option("second", match.second, "Second template (or image)")->required();
  levelOption(matchApp, match.level);
  matchApp->add_flag("--rotations", match.rotations,
                     "Also try the first template turned by 90, 180 and 270 degrees");
  matchApp->add_flag("--json", match.json, "One JSON document on standard output");
  matchApp->footer(kTemplateFormats);

  IdentifyOptions identify;
  CLI::App* identifyApp = app.add_subcommand(
      "identify", "Search a gallery of templates for a probe (1:N), or score all against all");
  identifyApp->add_option("probe", identify.probe, "Probe template (or image)");
  identifyApp->add_option("gallery", identify.gallery, "Template files or folders of them")->required();
  identifyApp->add_option("--top", identify.top, "Candidates to print")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  levelOption(identifyApp, identify.level);
  identifyApp->add_option("--threads", identify.threads, "Worker threads (0: one per core)")
      ->check(CLI::NonNegativeNumber);
  identifyApp->add_flag("--rotations", identify.rotations,
                        "Also try the probe turned by 90, 180 and 270 degrees");
  identifyApp->add_flag("--json", identify.json, "One JSON document on standard output");
  identifyApp->add_flag("--compact", identify.compact,
                        "Keep the gallery's minutiae only: less memory, slower, the same scores");
  identifyApp->add_option("--matrix", identify.matrix,
                          "Write the all-against-all score matrix of the probe and the gallery "
                          "as CSV into this file instead of searching");
  identifyApp->footer(kTemplateFormats);

  std::string inspectPath;
  bool inspectJson = false;
  CLI::App* inspectApp = app.add_subcommand(
      "inspect", "Show a template's format, reader outcome, header fields and minutiae");
  inspectApp->add_option("template", inspectPath, "Template file")->required();
  inspectApp->add_flag("--json", inspectJson, "One JSON document on standard output");

  std::string drawImage, drawTemplate, drawOutput;
  CLI::App* drawApp = app.add_subcommand("draw", "Draw a template's minutiae on its image");
  drawApp->add_option("image", drawImage, "Image file")->required();
  drawApp->add_option("template", drawTemplate, "Template file of the image")->required();
  drawApp->add_option("-o,--output", drawOutput, "PNG file to write")->required();
  drawApp->footer(kImageFormats);

  std::string convertInput, convertOutput, convertTo;
  CLI::App* convertApp = app.add_subcommand("convert", "Write a template in another form");
  convertApp->add_option("template", convertInput, "Template file (or image)")->required();
  convertApp->add_option("output", convertOutput, "File to write")->required();
  convertApp->add_option("--to", convertTo,
                         "iso: plain ISO record; scrambled: ISO record with its minutiae "
                         "scrambled (key A); compact: 256-byte compact template")
      ->required()
      ->check(CLI::IsMember({"iso", "scrambled", "compact"}));

  std::string demoExamples = defaultExamplesFolder(argv[0]), demoOutput = "tavro-demo";
  CLI::App* demoApp = app.add_subcommand(
      "demo", "Extract and match the sample prints, and draw their minutiae");
  demoApp->add_option("--examples", demoExamples, "Folder of the sample prints")->capture_default_str();
  demoApp->add_option("-o,--output", demoOutput, "Folder for the records and pictures")
      ->capture_default_str();

  std::string enhanceImage, enhanceDumps;
  CLI::App* enhanceApp = app.add_subcommand(
      "enhance", "Scale and pad an image as extraction does and run the enhancement (debugging)");
  enhanceApp->add_option("image", enhanceImage, "Image file")->required();
  enhanceApp->add_option("--dump-stages", enhanceDumps, "Folder for every intermediate stage");
  std::string detectImage, detectDumps;
  CLI::App* detectApp = app.add_subcommand(
      "detect", "The enhancement, then the minutiae detection (debugging)");
  detectApp->add_option("image", detectImage, "Image file")->required();
  detectApp->add_option("--dump-stages", detectDumps, "Folder for every intermediate stage");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  // The commands report file errors themselves; anything else that escapes them (out of memory,
  // for one) ends the run with its message instead of an abort.
  try {
    if (extractApp->parsed()) return extractCommand(extract);
    if (matchApp->parsed()) return matchCommand(match);
    if (identifyApp->parsed()) {
      // With --matrix the probe is simply the first of the templates.
      if (identify.probe.empty()) {
        std::fprintf(stderr, "tavro identify: a probe and a gallery are needed\n");
        return 2;
      }
      return identifyCommand(identify);
    }
    if (inspectApp->parsed()) return inspectCommand(inspectPath, inspectJson);
    if (drawApp->parsed()) return drawCommand(drawImage, drawTemplate, drawOutput);
    if (convertApp->parsed()) return convertCommand(convertInput, convertOutput, convertTo);
    if (demoApp->parsed()) return demoCommand(demoExamples, demoOutput);
    if (enhanceApp->parsed()) return enhanceCommand(enhanceImage, enhanceDumps, false);
    if (detectApp->parsed()) return enhanceCommand(detectImage, detectDumps, true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavro: %s\n", e.what());
    return 1;
  }
  return 2;
}
