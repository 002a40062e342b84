// tavro: the command-line tool of the library.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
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
    "Templates: ISO/IEC 19794-2 (2005 and 2011) and ANSI INCITS 378 (2004 and 2009) records of any "
    "resolution and any number of finger views (minutiae plain or scrambled) and 256-byte compact "
    "templates; an image given in place of a template is extracted first. A record that the "
    "matcher's reader would refuse or misread (another edition, another resolution) is converted "
    "on reading into the 500-dpi ISO 2005 record of its first finger view.";

constexpr const char* kStandardStreams =
    "A file name of - stands for standard input where one input is read, and for standard output "
    "where one output file is written.";

// The name a subcommand's messages begin with: "tavro extract", or "tavro" outside them.
std::string commandName(const CLI::App& app) {
  const std::vector<const CLI::App*> chosen = app.get_subcommands([](const CLI::App*) { return true; });
  for (const CLI::App* sub : chosen)
    if (sub->parsed()) return "tavro " + sub->get_name();
  return "tavro";
}

// A first argument that is neither an option nor a subcommand, named with the subcommands there
// are; empty when the first argument is fine.
std::string unknownSubcommand(const CLI::App& app, int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return "";
  const std::string given = argv[1];
  std::string names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == given) return "";
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  return "unknown subcommand \"" + given + "\" (the subcommands: " + names + ")";
}

// At least one: a count of candidates to print.
const CLI::Validator kAtLeastOne(
    [](std::string& value) -> std::string {
      try {
        std::size_t used = 0;
        const long long n = std::stoll(value, &used);
        if (used == value.size() && n >= 1) return "";
      } catch (const std::exception&) {
      }
      return "must be a whole number of at least 1, not " + value;
    },
    "INT >= 1");

constexpr const char* kStoreUrls =
    "A store is an SQLite file, named by its path or sqlite:///PATH (sqlite:////abs/path.db for an absolute "
    "path; made with mode 0600 on the first enrolment), or a PostgreSQL database, "
    "postgresql://user:password@host:port/dbname (postgres:// too); a password is shown as ***.";

void busyTimeoutOption(CLI::App* app, double& seconds) {
  app->add_option("--busy-timeout", seconds,
                  "Seconds to wait for a store that another process is writing before giving up with "
                  "\"store is busy\"")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
}

void quietOption(CLI::App* app, bool& quiet) {
  app->add_flag("-q,--quiet", quiet, "No progress line on standard error (shown only when it is a terminal)");
}

constexpr const char* kMatchExitStatus =
    "Exit status: 0 when the templates match at the level, 1 when they do not, 2 for a wrong "
    "command line, an input that cannot be read or is refused, or a matcher error (as cmp and "
    "grep: a script may test the decision alone).";

// `tavro help [SUBCOMMAND]`: the help that --help prints, of the tool or of one subcommand.
int helpCommand(const CLI::App& app, const std::string& topic) {
  if (topic.empty()) {
    // The formatter directly: App::help() would show the help of the chosen subcommand, this one.
    std::fputs(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal).c_str(), stdout);
    return 0;
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() != topic) continue;
    std::fputs(sub->get_formatter()->make_help(sub, app.get_name() + " " + topic, CLI::AppFormatMode::Normal).c_str(),
               stdout);
    return 0;
  }
  std::string names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    names += (names.empty() ? "" : ", ") + sub->get_name();
  std::fprintf(stderr, "tavro help: unknown subcommand \"%s\" (the subcommands: %s)\n", topic.c_str(), names.c_str());
  return 2;
}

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
  app.set_version_flag("-V,--version", std::string("tavro ") + tavro::kLibraryVersion,
                       "Print the library version and exit");
  app.require_subcommand(1);
  app.footer(std::string(kImageFormats) + "\n\n" + kTemplateFormats + "\n\n" + kStandardStreams + "\n\n" + kStoreUrls);

  ExtractOptions extract;
  CLI::App* extractApp = app.add_subcommand(
      "extract", "Extract the ISO/IEC 19794-2 record of each image (500 dpi declared)");
  extractApp->add_option("images", extract.images,
                         "Image files, or folders whose images (told by their contents) are taken in "
                         "name order; - reads one image from standard input")
      ->required();
  extractApp->add_option("-o,--output", extract.output,
                         "Folder for the records (NAME.iso; an image found in a subfolder keeps its "
                         "place below it), or the record file for one image (- for standard output); "
                         "by default each record is written next to its image");
  extractApp->add_flag("-r,--recursive", extract.recursive, "Take the images in the folders' subfolders too");
  extractApp->add_option("--threads", extract.threads, "Worker threads (0: one per core)")
      ->check(CLI::NonNegativeNumber);
  extractApp->add_flag("--json", extract.json, "One JSON document on standard output");
  extractApp->add_flag("-v,--verbose", extract.verbose,
                       "Print the extraction's notes (\"queue full\" when a region overflows its "
                       "labelling queue) on standard error");
  quietOption(extractApp, extract.quiet);
  extractApp->add_option("--overlay", extract.overlays,
                         "Folder for pictures of each image with its minutiae drawn on it");
  extractApp->add_option("--dump-stages", extract.dumps,
                         "Folder for the intermediate stages of a single image");
  extractApp->footer(std::string(kImageFormats) + "\n" + kStandardStreams);

  MatchOptions match;
  CLI::App* matchApp = app.add_subcommand("match", "Match two templates");
  matchApp->add_option("first", match.first, "First template (or image; - for standard input)")->required();
  matchApp->add_option("second", match.second, "Second template (or image; - for standard input)")->required();
  levelOption(matchApp, match.level);
  matchApp->add_flag("--rotations", match.rotations,
                     "Also try the first template turned by 90, 180 and 270 degrees");
  matchApp->add_flag("--json", match.json, "One JSON document on standard output");
  matchApp->footer(std::string(kMatchExitStatus) + "\n" + kTemplateFormats);

  IdentifyOptions identify;
  CLI::App* identifyApp = app.add_subcommand(
      "identify", "Search a gallery of templates for a probe (1:N), or score all against all");
  identifyApp->add_option("probe", identify.probe,
                          "Probe template (or image; - for standard input); with --matrix, the first "
                          "template of the matrix, or one more gallery folder");
  identifyApp->add_option("gallery", identify.gallery,
                          "Template files (or images) or folders of them, whose files are taken in name order");
  identifyApp->add_option("--top", identify.top, "Candidates to print (at least 1)")
      ->check(kAtLeastOne)
      ->capture_default_str();
  levelOption(identifyApp, identify.level);
  identifyApp->add_option("--threads", identify.threads, "Worker threads (0: one per core)")
      ->check(CLI::NonNegativeNumber);
  identifyApp->add_flag("--rotations", identify.rotations,
                        "Also try the probe turned by 90, 180 and 270 degrees");
  identifyApp->add_flag("--json", identify.json, "One JSON document on standard output");
  identifyApp->add_flag("--compact", identify.compact,
                        "Keep the gallery's minutiae only: less memory, slower, the same scores");
  quietOption(identifyApp, identify.quiet);
  identifyApp->add_option("--matrix", identify.matrix,
                          "Write the all-against-all score matrix of the templates given (the gallery "
                          "alone, or the probe first) as CSV into this file (- for standard output) "
                          "instead of searching");
  identifyApp->add_option("--store", identify.store,
                          "Search the entries of this enrolment store (ids as names) instead of gallery files");
  busyTimeoutOption(identifyApp, identify.busyTimeout);
  identifyApp->footer(std::string(kTemplateFormats) + "\n" + kStoreUrls);

  EnrollOptions enroll;
  CLI::App* enrollApp = app.add_subcommand(
      "enroll", "Store templates (images extracted first) in an enrolment store, all in one transaction");
  enrollApp->add_option("store", enroll.store, "The store (a file path, sqlite:///PATH or postgresql://...)")
      ->required();
  enrollApp->add_option("inputs", enroll.inputs,
                        "Template files or images, or folders whose files are taken in name order")
      ->required();
  enrollApp->add_flag("--id-from-name", enroll.idFromName,
                      "Each entry's id is its file name without the extension (by default, the path as given)");
  enrollApp->add_flag("--replace", enroll.replace, "Replace an entry of the same id (by default it is refused)");
  enrollApp->add_option("--finger", enroll.finger, "Finger position of every entry (0 to 10)")
      ->check(CLI::Range(0, 10));
  enrollApp->add_option("--label", enroll.label, "A free-form label of every entry");
  enrollApp->add_option("--threads", enroll.threads, "Worker threads (0: one per core)")
      ->check(CLI::NonNegativeNumber);
  enrollApp->add_flag("--json", enroll.json, "One JSON document on standard output");
  quietOption(enrollApp, enroll.quiet);
  busyTimeoutOption(enrollApp, enroll.busyTimeout);
  enrollApp->footer(std::string(kTemplateFormats) + "\n" + kStoreUrls);

  RemoveOptions remove;
  CLI::App* removeApp = app.add_subcommand("remove", "Remove entries from an enrolment store by id");
  removeApp->add_option("store", remove.store, "The store")->required();
  removeApp->add_option("ids", remove.ids, "Ids of the entries to remove")->required();
  removeApp->add_flag("--json", remove.json, "One JSON document on standard output");
  busyTimeoutOption(removeApp, remove.busyTimeout);
  removeApp->footer(kStoreUrls);

  std::string infoStore;
  bool infoJson = false;
  double infoBusy = kDefaultBusySeconds;
  CLI::App* infoApp = app.add_subcommand(
      "store-info", "Show an enrolment store's entries (count, formats), template bytes, size and schema version");
  infoApp->add_option("store", infoStore, "The store")->required();
  infoApp->add_flag("--json", infoJson, "One JSON document on standard output");
  busyTimeoutOption(infoApp, infoBusy);
  infoApp->footer(kStoreUrls);

  std::string inspectPath;
  bool inspectJson = false;
  CLI::App* inspectApp = app.add_subcommand(
      "inspect", "Show a template's format, reader outcome, header fields and minutiae");
  inspectApp->add_option("template", inspectPath,
                         "Template file (or image, extracted first; - for standard input)")
      ->required();
  inspectApp->add_flag("--json", inspectJson, "One JSON document on standard output");
  inspectApp->footer(kTemplateFormats);

  std::string drawImage, drawTemplate, drawOutput;
  CLI::App* drawApp = app.add_subcommand("draw", "Draw a template's minutiae on its image");
  drawApp->add_option("image", drawImage, "Image file (- for standard input)")->required();
  drawApp->add_option("template", drawTemplate, "Template file of the image (- for standard input)")->required();
  drawApp->add_option("-o,--output", drawOutput,
                      std::string("Picture file to write, in the format its extension names (") +
                          tavro::kPictureExtensions + "); - writes PNG on standard output")
      ->required();
  drawApp->footer(kImageFormats);

  std::string convertInput, convertOutput, convertTo;
  bool convertScale = false;
  int convertView = -1;
  CLI::App* convertApp = app.add_subcommand("convert", "Write a template in another form");
  convertApp->add_option("template", convertInput, "Template file (or image; - for standard input)")->required();
  convertApp->add_option("output", convertOutput, "File to write (- for standard output)")->required();
  convertApp->add_option("--to", convertTo,
                         "iso: plain ISO record of the minutiae the reader takes; scrambled: that "
                         "record with its minutiae scrambled (key A); compact: 256-byte compact "
                         "template; iso2005, iso2011, ansi2004, ansi2009: the record in that edition "
                         "of the standards, every finger view and field it holds kept (angles "
                         "turned into the edition's units, to the nearest step)")
      ->required()
      ->check(CLI::IsMember({"iso", "scrambled", "compact", "iso2005", "iso2011", "ansi2004", "ansi2009"}));
  convertApp->add_option("--view", convertView,
                         "iso2005 .. ansi2009: write this finger view alone (0 is the first); "
                         "without it every view is written. iso, scrambled, compact: the view "
                         "whose minutiae are taken (default 0)")
      ->check(CLI::NonNegativeNumber);
  convertApp->add_flag("--scale", convertScale,
                       "compact: when the minutiae spread wider or higher than the 253 pixels a "
                       "compact template holds (coordinates 1 to 254), scale their coordinates down to fit instead of "
                       "refusing. Scaling shortens every distance between minutiae, so the template "
                       "no longer matches the print at its true size: its scores against the print's "
                       "other templates (its own source too) fall to those of a different finger");
  convertApp->footer(kTemplateFormats);

  std::string demoExamples = defaultExamplesFolder(argv[0]), demoOutput = "tavro-demo";
  CLI::App* demoApp = app.add_subcommand(
      "demo", "Extract and match the sample prints, and draw their minutiae");
  // The default is told in words: it depends on where the tool is, and the man page is written
  // from this help in the build tree.
  demoApp->add_option("--examples", demoExamples,
                      std::string("Folder of the sample prints; by default ") + TAVRO_EXAMPLES_FROM_TOOL +
                          " from the tool's own folder (PREFIX/share/tavroapi/examples for the tool installed "
                          "as PREFIX/bin/tavro)");
  demoApp->add_option("-o,--output", demoOutput, "Folder for the records and pictures")
      ->capture_default_str();
  demoApp->footer("");  // it reads no file it is given

  SynthOptions synthOpts;
  std::string synthSize = "388x374";
  CLI::App* synthApp = app.add_subcommand(
      "synth", "Make a set of synthetic fingerprints with their ground truth (FVC layout)");
  synthApp->add_option("folder", synthOpts.output,
                       "Folder for the set: FINGER_IMPRESSION.png (both counted from 1) and "
                       "FINGER_IMPRESSION.truth.json beside each image")
      ->required();
  synthApp->add_option("--fingers", synthOpts.fingers, "How many fingers")->required()->check(kAtLeastOne);
  synthApp->add_option("--impressions", synthOpts.impressions, "Impressions of each finger")
      ->check(kAtLeastOne)
      ->capture_default_str();
  synthApp->add_option("--first", synthOpts.first,
                       "The generator's number of the first finger (counted from 0; its files are named "
                       "from FIRST+1), so that a finger can be made again alone")
      ->capture_default_str();
  synthApp->add_option("--size", synthSize, "Image size WIDTHxHEIGHT in pixels at 500 dpi")->capture_default_str();
  synthApp->add_option("--seed", synthOpts.seed, "The set's seed: the same seed, the same fingers")
      ->capture_default_str();
  synthApp->add_option("--threads", synthOpts.threads, "Worker threads (0: one per core)")
      ->check(CLI::NonNegativeNumber);
  synthApp->add_flag("--records", synthOpts.records,
                     "Extract each impression's ISO/IEC 19794-2 record into records/FINGER_IMPRESSION.iso");
  synthApp->add_option("--store", synthOpts.store,
                       "Enrol the records (implies --records) in this store, each by its name FINGER_IMPRESSION");
  quietOption(synthApp, synthOpts.quiet);
  busyTimeoutOption(synthApp, synthOpts.busyTimeout);
  synthApp->footer(
      "The files are a function of the seed, the finger and the impression alone: the same bytes on every "
      "run and with any number of threads.\n" + std::string(kStoreUrls));

  std::string enhanceImage, enhanceDumps;
  CLI::App* enhanceApp = app.add_subcommand(
      "enhance", "Scale and pad an image as extraction does and run the enhancement (debugging)");
  enhanceApp->add_option("image", enhanceImage, "Image file (- for standard input)")->required();
  enhanceApp->add_option("--dump-stages", enhanceDumps, "Folder for every intermediate stage");
  enhanceApp->footer(std::string(kImageFormats) + "\n" + kStandardStreams);
  std::string detectImage, detectDumps;
  CLI::App* detectApp = app.add_subcommand(
      "detect", "The enhancement, then the minutiae detection (debugging)");
  detectApp->add_option("image", detectImage, "Image file (- for standard input)")->required();
  detectApp->add_option("--dump-stages", detectDumps, "Folder for every intermediate stage");
  detectApp->footer(std::string(kImageFormats) + "\n" + kStandardStreams);

  std::string helpTopic;
  CLI::App* helpApp = app.add_subcommand("help", "Show the help of the tool, or of one subcommand (as --help)");
  helpApp->add_option("subcommand", helpTopic, "The subcommand whose help to show");
  helpApp->footer("");

  if (const std::string unknown = unknownSubcommand(app, argc, argv); !unknown.empty()) {
    std::fprintf(stderr, "tavro: %s\nRun 'tavro --help' for more information.\n", tavro::cli::shown(unknown).c_str());
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help (exit code 0) is printed as CLI11 prints it; an error is printed with the name of the
    // subcommand whose command line it is in.
    if (e.get_exit_code() == 0) return app.exit(e);
    const std::string name = commandName(app);
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for more information.\n", name.c_str(), tavro::cli::shown(e.what()).c_str(), name.c_str());
    return 2;
  }

  // The commands report file errors themselves; anything else that escapes them (out of memory,
  // for one) ends the run with its message instead of an abort.
  try {
    if (extractApp->parsed()) return extractCommand(extract);
    if (helpApp->parsed()) return helpCommand(app, helpTopic);
    if (matchApp->parsed()) return matchCommand(match);
    if (identifyApp->parsed()) return identifyCommand(identify);
    if (enrollApp->parsed()) return enrollCommand(enroll);
    if (removeApp->parsed()) return removeCommand(remove);
    if (infoApp->parsed()) return storeInfoCommand(infoStore, infoJson, infoBusy);
    if (inspectApp->parsed()) return inspectCommand(inspectPath, inspectJson);
    if (drawApp->parsed()) return drawCommand(drawImage, drawTemplate, drawOutput);
    if (convertApp->parsed()) return convertCommand(convertInput, convertOutput, convertTo, convertScale, convertView);
    if (demoApp->parsed()) return demoCommand(demoExamples, demoOutput);
    if (synthApp->parsed()) {
      std::string error;
      if (!parseSize(synthSize, synthOpts.width, synthOpts.height, error)) {
        std::fprintf(stderr, "tavro synth: %s\n", error.c_str());
        return 2;
      }
      return synthCommand(synthOpts);
    }
    if (enhanceApp->parsed()) return enhanceCommand(enhanceImage, enhanceDumps, false);
    if (detectApp->parsed()) return enhanceCommand(detectImage, detectDumps, true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", commandName(app).c_str(), tavro::cli::shown(e.what()).c_str());
    return matchApp->parsed() ? kMatchError : 1;  // match keeps 1 for "no match"
  }
  return 2;
}
