// The tavro tool, run as a process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "io/image_io.h"
#include "io/synth_truth.h"
#include "match/match.h"
#include "support/data.h"

namespace {

namespace fs = std::filesystem;

// A result of running one command. exitCode is -1 when the process could not be started or ended
// by a signal instead of an exit, so no check for 0, 1 or 2 passes by accident after a crash.
struct Outcome {
  int exitCode;
  std::string output;  // standard output and error
};

// Chooses which of the two streams reaches Outcome::output; the one not chosen goes to /dev/null.
// Tests that parse JSON take outputOnly, because a message on standard error mixed into the text
// would break the parse.
enum class Streams { both, outputOnly, errorsOnly };

// A command line's standard output (and error, as it redirects them).
Outcome runCommand(const std::string& command) {
  // popen hands the line to /bin/sh, so callers may use pipes, redirections, && and variable
  // assignments in it. Standard error is not captured unless the line itself sends it to standard
  // output.
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  // fgets fills the buffer as a C string, and the append stops at the first zero byte. Text and
  // JSON pass through whole; a test that has the tool write a record or a picture to standard
  // output sends it to a file and reads that instead.
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  // pclose returns a wait status, not an exit code: on Linux an exit with 2 arrives as 512, and
  // WEXITSTATUS turns it back into 2.
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A shell command line, with the tool's standard output and error, or one of them.
Outcome runShell(const std::string& line, Streams streams) {
  // The order within the last redirection matters. " 2>&1 >/dev/null" first points standard error
  // at the captured pipe and then discards standard output; the other way round both would be
  // discarded. The text is put at the end of the line, so in a pipeline it applies to the last
  // command alone.
  const char* redirect = streams == Streams::both ? " 2>&1" : streams == Streams::outputOnly ? " 2>/dev/null" : " 2>&1 >/dev/null";
  return runCommand(line + redirect);
}

// Arguments are pasted into a shell line as they are, with no quoting, so paths given here must be
// free of spaces and characters the shell interprets. The flag true captures both streams, false
// captures standard output alone.
Outcome runTool(const std::string& args, bool withErrors = true) {
  return runShell(std::string(TAVRO_CLI_PATH) + " " + args, withErrors ? Streams::both : Streams::outputOnly);
}

// Streams is an enum class and does not convert to bool, so passing Streams::errorsOnly selects
// this overload and cannot be taken for the withErrors flag of the other one.
Outcome runTool(const std::string& args, Streams streams) {
  return runShell(std::string(TAVRO_CLI_PATH) + " " + args, streams);
}

// As runTool, the tool stopped after `seconds` (exit code 124 then).
Outcome runToolWithinSeconds(int seconds, const std::string& args) {
  // timeout passes on the exit code of a command that ends in time, so callers can check for the
  // tool's own code; a run that was cut short shows up as 124 and fails that check.
  return runCommand("timeout " + std::to_string(seconds) + " " + TAVRO_CLI_PATH + " " + args + " 2>&1");
}

// The tool run with its standard error on a terminal, as a user watching it sees it; standard
// output is thrown away. The output is what the terminal showed.
Outcome runOnTerminal(const std::string& args) {
  // The redirection is part of the line the inner shell runs, so it takes standard output off the
  // terminal and leaves standard error on it. What the parent reads is then standard error alone.
  const std::string line = std::string(TAVRO_CLI_PATH) + " " + args + " >/dev/null";
  int terminal = -1;
  // forkpty opens a pseudo-terminal and forks. The child gets the terminal side as its standard
  // input, output and error, the parent gets the other side in `terminal`. The null pointers leave
  // the terminal's name, modes and size unset.
  const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child < 0) return {-1, ""};
  // The child becomes the shell. If execl returns, it has failed, and _exit leaves at once without
  // running the exit handlers or flushing the buffers copied from the test process, which would
  // otherwise print its pending output twice. 127 is the shell's own code for a command not found.
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The terminal is read to its end before waitpid is called. Its buffer is limited, so a child
  // that filled it would block on writing while the parent waited for it to finish, and neither
  // would go on.
  std::string shown;
  char buffer[4096];
  for (;;) {
    // An interrupted read is tried again. A result of 0 or any other error ends the loop, since on
    // Linux the closing of the child's side is reported as an error and not as an ordinary end of
    // file.
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;  // EIO once the child has closed its side
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(terminal);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown};
}

// The exit code of a command whose input cannot be read or is refused: 1, but 2 for match,
// whose 1 says "no match".
int failureExitCode(const std::string& command) { return command.rfind("match ", 0) == 0 ? 2 : 1; }

// Gives each test a temporary folder of its own, which write() and path() work in and which is
// deleted with its contents afterwards. GoogleTest builds a new fixture object for each test, so
// no file is carried from one test to the next.
class TavroTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place with a name not yet taken and creates the
    // folder. That needs a string that can be written to, and dir_ is taken from it after the
    // call. If it fails, the ASSERT ends SetUp and GoogleTest skips the test body.
    std::string pattern = (fs::temp_directory_path() / "tavro-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Streaming a std::string writes its full size(), zero bytes included, and binary mode keeps
  // line ends as they are. The stream is a temporary that closes at the end of the statement, so
  // the bytes are in the file before the tool starts. A folder within the name has to exist
  // already, as ofstream creates none.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  // Builds the name without touching the disk, so tests also use it for files that are meant not
  // to exist and for outputs still to be written.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// Checks that enhance tells apart a file it cannot open, one of no known format, one that breaks
// off and one of an unusable size. A refused file gives exit code 1; a mistake on the command line
// gives 2.
TEST_F(TavroTool, EnhanceRefusesBadInput) {
  write("garbage.pgm", "not an image at all");
  // The header promises 64 x 64 = 4096 bytes of pixels and 100 follow, so the format is recognised
  // and the decoding fails. small.pgm below has all 3 x 3 = 9 bytes its header promises, which
  // leaves its size as the sole reason to refuse it.
  write("cut.pgm", std::string("P5\n64 64\n255\n") + std::string(100, '\x80'));
  write("small.pgm", std::string("P5\n3 3\n255\n") + std::string(9, '\x80'));
  write("deep.pgm", std::string("P5\n8 8\n65535\n") + std::string(128, '\x80'));
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {{"missing.pgm", "cannot open"},
                        {"garbage.pgm", "not an image in a supported format"},
                        {"cut.pgm", "cannot decode"},
                        {"small.pgm", "too small or too large"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome o = runTool("enhance " + (dir_ / c.file).string());
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_NE(o.output.find(c.message), std::string::npos) << o.output;
  }
  // A required argument left out and an unknown subcommand are both command-line errors, code 2,
  // while asking for help is a success.
  EXPECT_EQ(runTool("enhance").exitCode, 2);
  EXPECT_EQ(runTool("frobnicate").exitCode, 2);
  EXPECT_EQ(runTool("extract --help").exitCode, 0);
}

// Runs enhance twice on one print, into folders a and b, and compares the dumps file by file.
// Anything that varies between runs, such as an uninitialised value or a dependence on timing,
// would show as a difference.
TEST_F(TavroTool, EnhanceWritesEveryDumpTheSameEachRun) {
  const fs::path print = fs::path(TAVRO_DATA_DIR) / "fvc2002-db1b" / "pgm" / "101_1.pgm";
  if (!fs::exists(print)) TAVRO_DATA_MISSING(print);
  for (const char* run : {"a", "b"}) {
    const Outcome o = runTool("enhance " + print.string() + " --dump-stages " + (dir_ / run).string());
    ASSERT_EQ(o.exitCode, 0) << o.output;
    EXPECT_NE(o.output.find("result 0"), std::string::npos);
  }
  // The comparison walks folder a and looks up the same name in b. A file absent from b reads as
  // an empty string and so differs from a dump that has contents. The exact count of 24 catches a
  // stage that is dropped or added in both runs alike.
  int dumps = 0;
  for (const auto& entry : fs::directory_iterator(dir_ / "a")) {
    ++dumps;
    auto bytes = [](const fs::path& p) {
      std::ifstream in(p, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(bytes(entry.path()), bytes(dir_ / "b" / entry.path().filename())) << entry.path();
  }
  EXPECT_EQ(dumps, 24);
}

// Pins the demo's printed scores exactly, so a change to the extraction or the matching that moves
// a score shows up here. 99180 is also the score that the match command has to give for the same
// pair in a later test.
TEST_F(TavroTool, DemoRunsOnTheSamplePrints) {
  const Outcome o = runTool("demo -o " + (dir_ / "records").string());
  ASSERT_EQ(o.exitCode, 0) << o.output;
  EXPECT_NE(o.output.find("101_1 vs 101_2 (same finger): score 99180, match"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("101_1 vs 102_1 (different fingers): score 40, no match"), std::string::npos);
  // It says what the pictures' colours and the scores mean.
  EXPECT_NE(o.output.find("red a ridge ending, blue a bifurcation, green one of another kind"), std::string::npos)
      << o.output;
  EXPECT_NE(o.output.find("A score runs from 0 to 100000"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("at security level 4 a pair matches from a score of 1000"), std::string::npos) << o.output;
  EXPECT_TRUE(fs::exists(dir_ / "records" / "102_1.iso"));
  // The picture is decoded again and not just looked for, so an empty or broken PNG would fail.
  // 388 x 374 is the size of the sample print.
  tavro::io::GreyImage picture;
  std::string error;
  ASSERT_TRUE(tavro::io::readImage((dir_ / "records" / "101_1.png").string(), picture, error)) << error;
  EXPECT_EQ(picture.width, 388);
  EXPECT_EQ(picture.height, 374);
  EXPECT_EQ(runTool("demo --examples " + (dir_ / "nowhere").string()).exitCode, 1);
}

// The folder must hold 37 dumps. Subfolders are not counted, since the loop adds 1 for regular
// files alone. The count of 18 minutiae pins the detector's result on this print.
TEST_F(TavroTool, DetectWritesDumpsToTwentyFour) {
  const fs::path print = fs::path(TAVRO_DATA_DIR) / "fvc2004-db1b" / "pgm" / "102_1.pgm";
  if (!fs::exists(print)) TAVRO_DATA_MISSING(print);
  const Outcome o = runTool("detect " + print.string() + " --dump-stages " + (dir_ / "d").string());
  ASSERT_EQ(o.exitCode, 0) << o.output;
  EXPECT_NE(o.output.find("detection result 0, 18 minutiae"), std::string::npos) << o.output;
  int dumps = 0;
  for (const auto& entry : fs::directory_iterator(dir_ / "d")) dumps += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(dumps, 37);
}

using json = nlohmann::json;

// A file that cannot be opened gives an empty string, not an error. Two absent files would
// therefore compare equal, so a test that compares files should first make sure that one of them
// has contents.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Unsigned bytes are what the matcher takes, and they also make header arithmetic work: a byte of
// 0xC8 stays 200 here, while as a signed char it would widen to -56 and spoil a shift or an OR.
std::vector<std::uint8_t> bytesOf(const fs::path& p) {
  const std::string s = slurp(p);
  return {s.begin(), s.end()};
}

// Uses EXPECT, since GoogleTest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. After a failed read the test is marked as failed but goes on with
// whatever the image holds.
tavro::io::GreyImage samplePrint(const std::string& name) {
  tavro::io::GreyImage img;
  std::string error;
  EXPECT_TRUE(tavro::io::readImage(std::string(TAVRO_EXAMPLES_DIR) + "/" + name + ".pgm", img, error)) << error;
  return img;
}

// A grey TIFF of 8 or 16 bits a sample declaring `dpi`; with `pages` > 1 the later pages are the
// image inverted.
void writeTiff(const std::string& path, const tavro::io::GreyImage& img, int bits, float dpi, int pages = 1) {
  // TIFFClose as the deleter closes the file on each way out, including the early returns hidden
  // in the ASSERT lines, and writes the directory of a page that is still open. The deleter is not
  // called for a null pointer, so a failed TIFFOpen is harmless here.
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "w"), TIFFClose);
  ASSERT_TRUE(tif);
  // The tags are set again for each page because TIFFWriteDirectory finishes the current directory
  // and starts a fresh one with default values.
  for (int page = 0; page < pages; ++page) {
    // TIFFSetField takes variable arguments, so the compiler converts nothing to the type a tag
    // expects. Width and length are read back as 32-bit unsigned values, hence the casts.
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(img.width));
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(img.height));
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif.get(), TIFFTAG_XRESOLUTION, dpi);
    TIFFSetField(tif.get(), TIFFTAG_YRESOLUTION, dpi);
    TIFFSetField(tif.get(), TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<std::uint16_t> row16(static_cast<std::size_t>(img.width));
    for (int y = 0; y < img.height; ++y) {
      // Works on a copy of the row, because the image is const while the row may be inverted and
      // libtiff's write call takes a non-const buffer. Row y starts at y * width, as the rows lie
      // one after another without padding.
      std::vector<std::uint8_t> row(&img.pixels[static_cast<std::size_t>(y) * img.width],
                                    &img.pixels[static_cast<std::size_t>(y) * img.width] + img.width);
      // Inverting the later pages makes them differ from the first. A reader that took the wrong
      // page, or the last one, would then give another record, and the comparison with the plain
      // image would fail.
      if (page > 0)
        for (std::uint8_t& v : row) v = static_cast<std::uint8_t>(255 - v);
      if (bits == 16) {
        // Multiplying by 257 puts the same value in both bytes: 0 stays 0, 128 becomes 32896
        // (0x8080) and 255 becomes 65535. Reducing the sample to its upper byte gives the original
        // back exactly, so the 16-bit file can be held to the same record as the 8-bit one.
        for (int x = 0; x < img.width; ++x) row16[static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(row[static_cast<std::size_t>(x)] * 257);
        ASSERT_EQ(TIFFWriteScanline(tif.get(), row16.data(), static_cast<std::uint32_t>(y), 0), 1);
      } else {
        ASSERT_EQ(TIFFWriteScanline(tif.get(), row.data(), static_cast<std::uint32_t>(y), 0), 1);
      }
    }
    // With several pages each directory is written here, so that the next page starts its own. A
    // single page is left to TIFFClose, which writes it.
    if (pages > 1) {
      ASSERT_EQ(TIFFWriteDirectory(tif.get()), 1);
    }
  }
}

// Every image format gives the record of the same pixels; a truncated file is reported by name and
// the rest of the batch still runs.
TEST_F(TavroTool, ExtractReadsEveryFormatAndSkipsABadFile) {
  // One print is stored in five formats, and a sixth file is broken off halfway. The record from
  // the untouched PGM is the reference, and the records of the lossless copies must equal it byte
  // for byte.
  const tavro::io::GreyImage grey = samplePrint("101_1");
  const std::size_t n = grey.pixels.size();
  // The three colour channels repeat the grey value and alpha is fully opaque, so turning the
  // picture back to grey should give the original pixels.
  std::vector<std::uint8_t> rgba(4 * n), rgb(3 * n);
  for (std::size_t k = 0; k < n; ++k) {
    rgba[4 * k] = rgba[4 * k + 1] = rgba[4 * k + 2] = grey.pixels[k];
    rgba[4 * k + 3] = 255;
    rgb[3 * k] = rgb[3 * k + 1] = rgb[3 * k + 2] = grey.pixels[k];
  }
  ASSERT_TRUE(stbi_write_png(path("colour.png").c_str(), grey.width, grey.height, 4, rgba.data(), grey.width * 4));
  ASSERT_TRUE(stbi_write_bmp(path("grey.bmp").c_str(), grey.width, grey.height, 1, grey.pixels.data()));
  // JPEG loses detail even at quality 95, so this file's record may differ from the reference. The
  // test asks no more than that the record exists.
  ASSERT_TRUE(stbi_write_jpg(path("photo.jpg").c_str(), grey.width, grey.height, 3, rgb.data(), 95));
  writeTiff(path("deep.tif"), grey, 16, 500.0f, 2);
  fs::copy_file(std::string(TAVRO_EXAMPLES_DIR) + "/101_1.pgm", path("plain.pgm"));
  const std::string png = slurp(path("colour.png"));
  // Half of a PNG still begins with its signature and header. The file is recognised as a PNG and
  // fails while its pixel data are decoded, which is the case wanted here.
  write("cut.png", png.substr(0, png.size() / 2));

  const std::string names[] = {"plain.pgm", "colour.png", "grey.bmp", "deep.tif", "photo.jpg", "cut.png"};  // deep.tif: 16 bits, 2 pages
  // All six go into one run on three threads. The output is a folder, and each record takes the
  // stem of its image, so the stems in the list have to differ.
  std::string args = "extract --json --threads 3 -o " + path("out");
  for (const std::string& name : names) args += " " + path(name);
  const Outcome o = runTool(args, false);
  // A single failed image makes the exit code 1, though the five others are extracted and written
  // all the same.
  EXPECT_EQ(o.exitCode, 1);
  const json doc = json::parse(o.output);
  EXPECT_EQ(doc["images"], 6);
  EXPECT_EQ(doc["failed"], 1);
  for (const json& r : doc["results"]) {
    const std::string image = r["image"];
    SCOPED_TRACE(image);
    EXPECT_EQ(r["ok"].get<bool>(), image.find("cut.png") == std::string::npos);
  }
  const std::string reference = slurp(dir_ / "out" / "plain.iso");
  // slurp gives an empty string for an absent file, so without this check the comparisons below
  // would pass if none of the records had been written.
  ASSERT_FALSE(reference.empty());
  for (const char* lossless : {"colour.iso", "grey.iso", "deep.iso"}) {
    SCOPED_TRACE(lossless);
    EXPECT_EQ(slurp(dir_ / "out" / lossless), reference);
  }
  EXPECT_TRUE(fs::exists(dir_ / "out" / "photo.iso"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "cut.iso"));
  // With one image and a name ending in .iso, -o names the record itself and not a folder. The
  // failure has to read the same way outside a batch: the path, a colon and the reason.
  const Outcome cut = runTool("extract " + path("cut.png") + " -o " + path("cut.iso"));
  EXPECT_EQ(cut.exitCode, 1);
  EXPECT_NE(cut.output.find(path("cut.png") + ": cannot decode"), std::string::npos) << cut.output;
}

// Standard output carries the tool's own output only: a large image whose regions overflow the
// labelling queue once printed "queue full" lines into the JSON. With --verbose the notes go to
// standard error. A blank capture is refused as no finger.
TEST_F(TavroTool, ExtractKeepsNotesOffStandardOutputAndRefusesBlankCaptures) {
  constexpr int w = 700, h = 700;
  // A full 700 x 700 image of slanted stripes. The direction (0.8, 0.6) has length 1, so the
  // stripes repeat every 9 pixels measured across them. The values run from 127.5 - 127 = 0.5 to
  // 254.5, which cut down to 0 to 254 and so never wrap around in a byte.
  std::string stripes = "P5\n700 700\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      stripes += static_cast<char>(static_cast<std::uint8_t>(127.5 + 127.0 * std::sin(2 * M_PI * (0.8 * x + 0.6 * y) / 9)));
  write("stripes.pgm", stripes);
  // 300 x 200 white pixels, complete and valid as a file. The refusal must therefore come from
  // looking at the picture, not from a decoding error.
  write("blank.pgm", "P5\n300 200\n255\n" + std::string(300 * 200, '\xFF'));

  // The results keep the order of the arguments, so index 1 below is the blank image. Capturing
  // standard output alone puts whatever was printed there in the parser's way.
  const Outcome o = runTool("extract --json -o " + path("out") + " " + path("stripes.pgm") + " " + path("blank.pgm"), false);
  const json doc = json::parse(o.output);  // throws on anything but the one document
  ASSERT_EQ(doc["results"].size(), 2u);
  EXPECT_EQ(doc["results"][1]["code"], -11);
  EXPECT_NE(doc["results"][1]["error"].get<std::string>().find("no finger"), std::string::npos);

  // Both streams are captured here, so the note has to be absent from each of them. The verbose
  // run after it discards standard output, so finding the note there shows that it went to
  // standard error.
  const Outcome quiet = runTool("extract -o " + path("out") + " " + path("stripes.pgm"));
  EXPECT_EQ(quiet.output.find("queue full"), std::string::npos) << quiet.output;
  const Outcome verbose = runTool("extract --verbose -o " + path("out") + " " + path("stripes.pgm"), Streams::errorsOnly);
  EXPECT_NE(verbose.output.find(path("stripes.pgm") + ": queue full\n"), std::string::npos);
  EXPECT_NE(verbose.output.find("region queue overflows"), std::string::npos);
}

// The file holds the ordinary pixels of 102_1 but declares 1000 dpi. The tool warns about it and
// still extracts with exit code 0, and it puts the overlay under the image's stem in the folder
// named.
TEST_F(TavroTool, ExtractWarnsOfAForeignResolutionAndWritesOverlays) {
  writeTiff(path("fine.tif"), samplePrint("102_1"), 8, 1000.0f);
  const Outcome o = runTool("extract " + path("fine.tif") + " -o " + path("fine.iso") + " --overlay " + path("pics"));
  EXPECT_EQ(o.exitCode, 0) << o.output;
  EXPECT_NE(o.output.find("declares 1000 dpi"), std::string::npos) << o.output;
  // A record is a 28-byte header, 6 bytes for each minutia and 2 closing bytes. The 30 here is the
  // first and last together, so 50 minutiae make 330 bytes.
  EXPECT_EQ(bytesOf(path("fine.iso")).size(), 30u + 6u * 50u);
  EXPECT_TRUE(fs::exists(dir_ / "pics" / "fine.png"));
}

// A TIFF written byte by byte: little-endian, 8-bit grey, uncompressed, one strip declared to hold
// all width x height pixels, of which only the given bytes follow (all of them for a whole file).
std::string stripTiff(std::uint32_t width, std::uint32_t height, const std::string& pixels) {
  // The fields are written out one at a time by put() below and the struct is not copied as
  // memory, so its padding and the byte order of the machine do not reach the file.
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t value;
  };
  constexpr std::uint16_t kShort = 3, kLong = 4;
  // The pixels start right after the 8-byte file header, the 2-byte entry count, nine entries of
  // 12 bytes and the 4-byte offset of a next directory: 8 + 2 + 108 + 4 = 122. Adding an entry
  // means changing kEntries, and the offset then follows.
  constexpr std::uint32_t kEntries = 9, kDataOffset = 8 + 2 + kEntries * 12 + 4;
  // TIFF requires the entries in ascending order of their tags, so a new one has to go in its
  // place and not at the end. The strip's byte count, width * height, must fit 32 bits: the
  // largest use here, 16384 x 16384, gives 268435456.
  const Entry entries[kEntries] = {{256, kLong, width},        {257, kLong, height},     {258, kShort, 8},
                                   {259, kShort, 1},           {262, kShort, 1},         {273, kLong, kDataOffset},
                                   {277, kShort, 1},           {278, kLong, height},     {279, kLong, width * height}};
  // The length is given because the header holds zero bytes; built from the bare literal, the
  // string would end after "II*". The 8 in it is the offset of the directory, which follows at
  // once.
  std::string out("II*\0\x08\0\0\0", 8);
  // Appends the low `bytes` bytes of v, lowest first, as the "II" byte order requires. put(122, 4)
  // gives 7A 00 00 00.
  auto put = [&out](std::uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  put(kEntries, 2);
  for (const Entry& e : entries) {
    put(e.tag, 2);
    put(e.type, 2);
    // Each entry holds one value. Writing all values as four bytes also suits the 2-byte type: in
    // little-endian order 8 becomes 08 00 00 00, and a reader taking the first two bytes finds 8.
    put(1, 4);
    put(e.value, 4);
  }
  // A next-directory offset of 0 says that there is no second page.
  put(0, 4);
  return out + pixels;
}

std::string pixelsOf(const tavro::io::GreyImage& img) { return std::string(img.pixels.begin(), img.pixels.end()); }

// The header of a BMP the decoder takes, declaring another size: 54 bytes and no pixels.
std::string bmpClaiming(const std::string& bmp, std::int32_t width, std::int32_t height) {
  std::string header = bmp.substr(0, 54);
  // A BMP keeps its width at bytes 18 to 21 and its height at 22 to 25, lowest byte first. 16384
  // is 0x4000 and is written 00 40 00 00. The rest of the header stays that of a real file, so the
  // declared size is what the reader has to judge.
  for (int k = 0; k < 4; ++k) {
    header[18 + k] = static_cast<char>((width >> (8 * k)) & 0xFF);
    header[22 + k] = static_cast<char>((height >> (8 * k)) & 0xFF);
  }
  return header;
}

// Files of other image formats, and files of the formats read whose pixel data end early, are
// refused by name with the reason; a refused file writes nothing.
TEST_F(TavroTool, ExtractRefusesOtherFormatsAndTruncatedFiles) {
  // The broken files are derived from a BMP and a TIFF that are themselves read successfully
  // first. That control shows that the edits, and not the way the files are built, cause the
  // refusals.
  const tavro::io::GreyImage grey = samplePrint("101_1");
  ASSERT_TRUE(stbi_write_bmp(path("bmp-whole.bmp").c_str(), grey.width, grey.height, 1, grey.pixels.data()));
  ASSERT_TRUE(stbi_write_tga(path("print.tga").c_str(), grey.width, grey.height, 1, grey.pixels.data()));
  const std::string bmp = slurp(path("bmp-whole.bmp"));
  std::string rle = bmp;
  rle[30] = 1;  // the compression field: 8-bit run-length encoding
  const std::string tiff = stripTiff(static_cast<std::uint32_t>(grey.width), static_cast<std::uint32_t>(grey.height), pixelsOf(grey));
  write("tif-whole.tif", tiff);
  // Half of each file keeps the header with its full declared size, so the pixel data stop early.
  // short.tif does the same for TIFF, where the read error comes from the TIFF decoder.
  write("cut.bmp", bmp.substr(0, bmp.size() / 2));
  write("short.tif", tiff.substr(0, tiff.size() / 2));
  write("rle.bmp", rle);
  // The explicit length of 35 keeps the zero bytes within the literal. The file runs to the
  // closing ';' of a GIF, so it is turned away for its format and not for being cut.
  write("dot.gif", std::string("GIF89a\x01\0\x01\0\x80\0\0\xff\xff\xff\0\0\0,\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0;", 35));
  std::string noise;
  // The filler is computed from k and not drawn at random, so the file is the same in each run and
  // a failure can be repeated.
  for (int k = 0; k < 3000; ++k) noise += static_cast<char>((k * 7919 + (k >> 3) * 104729) & 0xFF);
  write("noise.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 300 +X 300\n" + noise);
  write("layers.psd", std::string("8BPS\0\x01", 6) + std::string(20, '\0'));

  // The whole files are read, as the same pixels.
  const Outcome whole = runTool("extract " + path("bmp-whole.bmp") + " " + path("tif-whole.tif") + " -o " + path("ok"));
  ASSERT_EQ(whole.exitCode, 0) << whole.output;
  EXPECT_EQ(slurp(dir_ / "ok" / "bmp-whole.iso"), slurp(dir_ / "ok" / "tif-whole.iso"));

  struct Case {
    const char* file;
    const char* message;
  };
  // TGA files carry no signature at their start, so print.tga gets the general message with the
  // list of formats. The GIF, HDR and PSD files do begin with one and are refused by the name of
  // their format.
  const Case cases[] = {{"print.tga", "not an image in a supported format (PNG, BMP, JPEG, binary PGM/PPM, TIFF)"},
                        {"dot.gif", "GIF images are not read (supported formats: PNG, BMP"},
                        {"noise.hdr", "Radiance HDR images are not read"},
                        {"layers.psd", "Photoshop (PSD) images are not read"},
                        {"cut.bmp", "cannot decode the image: the pixel data end before the declared size"},
                        {"rle.bmp", "run-length encoded BMP files are not read"},
                        {"short.tif", "cannot decode the TIFF image data: Read error"}};
  // All seven go into one run on two threads, so the test also shows that one refusal does not
  // stop the others and that the final count adds up to seven failures.
  std::string args = "extract --threads 2 -o " + path("out");
  for (const Case& c : cases) args += " " + path(c.file);
  const Outcome o = runTool(args);
  EXPECT_EQ(o.exitCode, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_NE(o.output.find(path(c.file) + ": " + c.message), std::string::npos) << o.output;
    // The record, had it been written, would carry the image's stem: for cut.bmp that is
    // out/cut.iso.
    EXPECT_FALSE(fs::exists(dir_ / "out" / (fs::path(c.file).stem().string() + ".iso")));
  }
  EXPECT_NE(o.output.find("7 images, 0 extracted, 7 failed"), std::string::npos) << o.output;
}

// Two images that would write one record or picture are refused before anything is extracted.
TEST_F(TavroTool, ExtractRefusesImagesThatWouldWriteOneFile) {
  // Two different prints share the name 101_1.pgm in folders a and b. Their records fall on one
  // name as soon as both go to a common output folder.
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  const std::string a = path("a/101_1.pgm"), b = path("b/101_1.pgm");
  fs::copy_file(std::string(TAVRO_EXAMPLES_DIR) + "/101_1.pgm", a);
  fs::copy_file(std::string(TAVRO_EXAMPLES_DIR) + "/101_2.pgm", b);
  struct Case {
    std::string args, message;
  };
  // The first case clashes in the record folder. The second gives an overlay folder and no -o, so
  // the pictures clash. The third names one file in two spellings, which is found out only if
  // a/../a is recognised as the same place as a.
  const Case cases[] = {
      {a + " " + b + " -o " + path("out"), a + " and " + b + " would both write the record " + path("out/101_1.iso")},
      {a + " " + b + " --overlay " + path("pics"), a + " and " + b + " would both write the picture " + path("pics/101_1.png")},
      {a + " " + path("a/../a/101_1.pgm"), " would both write the record "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = runTool("extract --threads 2 " + c.args);
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_NE(o.output.find(c.message), std::string::npos) << o.output;
    // Neither output folder may have been made and no record may lie beside the images, which
    // shows that the clash is found before the first image is worked on.
    EXPECT_FALSE(fs::exists(dir_ / "out"));
    EXPECT_FALSE(fs::exists(dir_ / "pics"));
    EXPECT_FALSE(fs::exists(dir_ / "a" / "101_1.iso"));
    EXPECT_FALSE(fs::exists(dir_ / "b" / "101_1.iso"));
  }
}

// Records of the sample prints, made once by the tool.
class TavroToolWithRecords : public TavroTool {
 protected:
  // SetUp runs before each test, so each one extracts the three prints afresh and may alter or
  // delete the records freely. The base class has to go first, since it creates the folder that
  // path("r") lies in.
  void SetUp() override {
    TavroTool::SetUp();
    const Outcome o = runTool("extract " + std::string(TAVRO_EXAMPLES_DIR) + "/101_1.pgm " +
                              std::string(TAVRO_EXAMPLES_DIR) + "/101_2.pgm " + std::string(TAVRO_EXAMPLES_DIR) +
                              "/102_1.pgm -o " + path("r"));
    ASSERT_EQ(o.exitCode, 0) << o.output;
  }
  // Names a record by its print. The fixture makes three: 101_1 and 101_2, which are of the same
  // finger, and 102_1 of another.
  std::string record(const std::string& name) const { return path("r/" + name + ".iso"); }
};

// The tool has to report the score the library gives when called directly on the same bytes at the
// same level, both with the plain match and with the one over all orientations.
TEST_F(TavroToolWithRecords, MatchGivesTheLibraryScoreAndReportsBadInput) {
  const auto a = bytesOf(record("101_1")), b = bytesOf(record("101_2"));
  for (const bool rotations : {false, true}) {
    SCOPED_TRACE(rotations);
    const tavro::match::TemplateMatch expected =
        rotations ? tavro::match::matchTemplatesAllOrientations(std::span<const std::uint8_t>(a), std::span<const std::uint8_t>(b), 6)
                  : tavro::match::matchTemplates(std::span<const std::uint8_t>(a), std::span<const std::uint8_t>(b), 6);
    const Outcome o = runTool("match " + record("101_1") + " " + record("101_2") + " --level 6 --json" +
                              (rotations ? " --rotations" : ""));
    ASSERT_EQ(o.exitCode, 0) << o.output;
    const json doc = json::parse(o.output);
    EXPECT_EQ(doc["score"].get<std::uint32_t>(), expected.score);
    EXPECT_EQ(doc["decision"], "match");
    EXPECT_EQ(doc["first_outcome"], 1);
  }
  // An image is extracted on the fly and gives its record's score.
  const Outcome image = runTool("match " + record("101_1") + " " + std::string(TAVRO_EXAMPLES_DIR) + "/101_2.pgm");
  EXPECT_NE(image.output.find("match at security level 4, score 99180"), std::string::npos) << image.output;

  write("junk.bin", std::string(40, 'x'));
  struct Case {
    std::string args;
    int exitCode;
    std::string message;
  };
  // An absent file, a file that is no template, a level outside the range and a left-out second
  // argument all exit with 2. With 1 a script would take them for the answer "no match".
  const Case cases[] = {{"match " + path("none.iso") + " " + record("101_2"), 2, path("none.iso") + ": no such file"},
                        {"match " + record("101_1") + " " + path("junk.bin"), 2, path("junk.bin") + ": refused"},
                        {"match " + record("101_1") + " " + record("101_2") + " --level 9", 2, "--level"},
                        {"match " + record("101_1"), 2, "second"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = runTool(c.args);
    EXPECT_EQ(o.exitCode, c.exitCode) << o.output;
    EXPECT_NE(o.output.find(c.message), std::string::npos) << o.output;
  }
}

// The exit status of match is its decision, with text or JSON output alike, and the JSON document
// keeps its fields.
TEST_F(TavroToolWithRecords, MatchExitStatusIsTheDecision) {
  // The table covers the same finger, two pairs of different fingers, one of them at the strict
  // end of the levels, and a record against itself at the lowest level.
  const struct {
    const char* first;
    const char* second;
    const char* level;
    int exitCode;
    const char* decision;
  } cases[] = {{"101_1", "101_2", "4", 0, "match"},
               {"101_1", "102_1", "4", 1, "no match"},
               {"101_2", "102_1", "8", 1, "no match"},
               {"101_1", "101_1", "1", 0, "match"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second + " at " + c.level);
    const std::string args = "match " + record(c.first) + " " + record(c.second) + " --level " + c.level;
    const Outcome text = runTool(args, false);
    EXPECT_EQ(text.exitCode, c.exitCode) << text.output;
    // rfind with position 0 can match only at the very start, so this tests a prefix. It matters
    // here: "match at security level" is also contained in "no match at security level", and a
    // plain find would accept the wrong decision.
    EXPECT_EQ(text.output.rfind(std::string(c.decision) + " at security level", 0), 0u) << text.output;
    const Outcome doc = runTool(args + " --json", false);
    EXPECT_EQ(doc.exitCode, c.exitCode);
    const json j = json::parse(doc.output);
    EXPECT_EQ(j["decision"], c.decision);
    EXPECT_EQ(j["code"], c.exitCode == 0 ? 0 : -1);  // the library's codes, as before
    // nlohmann::json keeps the keys of an object sorted, so the expected list is alphabetical and
    // does not show the order in which the tool prints its fields. A field added, removed or
    // renamed makes the lists differ.
    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "decision", "first", "first_converted_from", "first_format",
                                              "first_outcome", "level", "rotations", "score", "second",
                                              "second_converted_from", "second_format", "second_outcome"}));
  }
  // A script may branch on the status alone.
  EXPECT_EQ(runShell(std::string(TAVRO_CLI_PATH) + " match " + record("101_1") + " " + record("102_1") +
                         " >/dev/null && echo same || echo different",
                     Streams::outputOnly)
                .output,
            "different\n");
}

// Compares what inspect prints with the bytes of the record itself, then goes through broken
// records one by one and checks the reason given for each.
TEST_F(TavroToolWithRecords, InspectShowsTheRecordAndSaysWhyItRefuses) {
  const Outcome o = runTool("inspect " + record("102_1") + " --json");
  ASSERT_EQ(o.exitCode, 0) << o.output;
  const json doc = json::parse(o.output);
  EXPECT_EQ(doc["reader_outcome"], 1);
  // The three header values agree with each other and the file: 28 + 6 * 50 + 2 = 330 bytes.
  EXPECT_EQ(doc["header"]["minutiae"], 50);
  EXPECT_EQ(doc["header"]["width"], 404);
  EXPECT_EQ(doc["header"]["record_length"], 330);
  ASSERT_EQ(doc["minutiae"].size(), 50u);
  const auto bytes = bytesOf(record("102_1"));
  const json& first = doc["minutiae"][0];
  // The first minutia starts at byte 28. The upper two bits of its first byte hold the type, so
  // 0x3F masks them off and leaves 14 bits for x: the bytes 0x41 0x2C give (1 << 8) | 0x2C = 300.
  // y follows in the same form at byte 30, and the quality is the sixth byte, 33.
  EXPECT_EQ(first["x"], ((bytes[28] & 0x3F) << 8) | bytes[29]);
  EXPECT_EQ(first["y"], ((bytes[30] & 0x3F) << 8) | bytes[31]);
  EXPECT_EQ(first["quality"], bytes[33]);

  // A standard record's header of `declared` bytes, zeros to `size` bytes.
  auto standard = [](std::uint32_t declared, std::size_t size) {
    std::string r = std::string("FMR\0 20\0", 8) + std::string(size - 8, '\0');
    for (int k = 0; k < 4; ++k) r[8 + k] = static_cast<char>(declared >> (24 - 8 * k));
    return r;
  };
  write("fmr.bin", standard(48, 48));
  // The header of this record still declares 330 bytes while 100 are left, so the declared length
  // has to be checked against the size of the file.
  write("short.iso", slurp(record("102_1")).substr(0, 100));
  write("text.bin", std::string(256, 'a'));
  write("length-0.iso", standard(0, 64));
  write("length-11.iso", standard(11, 64));
  write("length-29.iso", standard(29, 64));
  write("header-cut.iso", standard(48, 11));
  write("oversize.iso", standard(100000, 100000));
  // The lower bound of 30 is a record without minutiae: 28 header bytes and the 2 closing ones.
  // The lengths 0, 11 and 29 lie below it, with 29 just under the edge. The path and the reason
  // are looked for separately, as other words may stand between them.
  const std::pair<const char*, const char*> refused[] = {
      {"fmr.bin", "resolution bytes"},
      {"short.iso", "declares 330 bytes but ends before them"},
      {"text.bin", "neither a standard record"},
      {"length-0.iso", "declares 0 bytes, fewer than the 30 of the smallest record"},
      {"length-11.iso", "declares 11 bytes, fewer than the 30"},
      {"length-29.iso", "declares 29 bytes, fewer than the 30"},
      {"header-cut.iso", "shorter than 12 bytes"},
      {"oversize.iso", "declares 100000 bytes, more than the 67095 of the largest record"},
      {"none.iso", "no such file"}};
  for (const auto& [file, reason] : refused) {
    SCOPED_TRACE(file);
    const Outcome r = runTool("inspect " + path(file));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find(path(file) + ": "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(reason), std::string::npos) << r.output;
  }
  // The commands that take template files refuse them the same way.
  const Outcome m = runTool("match " + path("length-11.iso") + " " + record("101_1"));
  EXPECT_EQ(m.exitCode, 2);
  EXPECT_NE(m.output.find(path("length-11.iso") + ": declares 11 bytes"), std::string::npos) << m.output;
  // A record with bytes after it in the file is read for its declared length.
  write("trailing.iso", slurp(record("102_1")) + std::string(50, 'x'));
  EXPECT_EQ(json::parse(runTool("inspect --json " + path("trailing.iso")).output)["header"]["record_length"], 330);
}

// Endless or huge files are refused after a template's worth of bytes, not read to the end.
TEST_F(TavroTool, InspectStopsAtTheLargestTemplate) {
  constexpr int kPatience = 10;  // seconds; a refusal takes milliseconds
  // The declared length 0xFFFFFFF0 is 4294967280, which is 16 short of the 32-bit limit. Adding a
  // little to it in 32 bits would wrap round to a small number, so the record has to be refused on
  // the length as it stands.
  std::string header = std::string("FMR\0 20\0", 8) + std::string("\xFF\xFF\xFF\xF0", 4);
  write("huge.iso", header);
  fs::resize_file(dir_ / "huge.iso", std::uintmax_t{1} << 32);  // sparse: 4 GB of zeros
  // huge.bin is as large as huge.iso but has no header at all. One is refused for the length it
  // declares, the other for not being a template.
  write("huge.bin", "");
  fs::resize_file(dir_ / "huge.bin", std::uintmax_t{1} << 32);
  const std::pair<std::string, const char*> cases[] = {
      {"/dev/zero", "neither a standard record"},
      {path("huge.iso"), "declares 4294967280 bytes, more than the 67095"},
      {path("huge.bin"), "neither a standard record"}};
  for (const auto& [file, reason] : cases) {
    SCOPED_TRACE(file);
    // On a system without this device the case is left out; the two files made above are tested
    // either way.
    if (!fs::exists(file)) continue;
    const Outcome r = runToolWithinSeconds(kPatience, "inspect " + file);  // reading it all would not end
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find(file + ": "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(reason), std::string::npos) << r.output;
  }
}

// A block scrambled with key B shows as key B; one that fails the key-B check as well is named
// damaged, with only the minutiae before the failing one.
TEST_F(TavroToolWithRecords, InspectNamesABlockFailingEveryCheck) {
  auto bytes = bytesOf(record("102_1"));
  const std::size_t n = bytes[27];
  // The lambda takes the record by value, so `bytes` itself stays unscrambled and can be altered
  // and scrambled a second time below. The scrambling works in place on the minutiae from byte 28
  // on, with their number taken from byte 27; the header stays readable.
  const auto keyB = [](std::vector<std::uint8_t> r) {
    tavro::templates::scrambleMinutiae(&r[28], tavro::templates::kBuiltInScrambleKeys.b, static_cast<std::int16_t>(r[27]));
    return std::string(r.begin(), r.end());
  };
  write("b.iso", keyB(bytes));
  // The width is at bytes 14 and 15, high byte first. For 102_1 it is 404, so x becomes 405, which
  // no minutia inside the frame can have.
  const int x = ((bytes[14] << 8) | bytes[15]) + 1;  // one past the width
  // Picks the minutia in the middle: with 50 of them that is index 25, at byte 28 + 150 = 178. The
  // 25 before it stay valid, and that is the number inspect is expected to list.
  std::uint8_t* e = &bytes[28 + 6 * (n / 2)];
  // Keeps the two type bits and replaces the upper six bits of x; the next line sets the lower
  // eight. 405 is 0x195, so the two bytes carry 0x01 and 0x95.
  e[0] = static_cast<std::uint8_t>((e[0] & 0xC0) | (x >> 8));
  e[1] = static_cast<std::uint8_t>(x);
  write("damaged.iso", keyB(bytes));
  struct Case {
    const char* file;
    bool damaged;
    const char* format;
    std::size_t minutiae;
  };
  const Case cases[] = {{"b.iso", false, "ISO/IEC 19794-2 record, minutiae scrambled with key B", n},
                        {"damaged.iso", true, "ISO/IEC 19794-2 record, minutiae damaged, or scrambled with another key", n / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome o = runTool("inspect --json " + path(c.file));
    // Even the damaged record is shown with exit code 0. Its header still declares 50 minutiae,
    // while the list stops before the one that fails.
    ASSERT_EQ(o.exitCode, 0) << o.output;
    const json doc = json::parse(o.output);
    EXPECT_EQ(doc["reader_outcome"], 8);
    EXPECT_EQ(doc["damaged"], c.damaged);
    EXPECT_EQ(doc["format"], c.format);
    EXPECT_EQ(doc["header"]["minutiae"], n);  // as declared
    EXPECT_EQ(doc["minutiae"].size(), c.minutiae);
    // The wording of the text output is checked as well, and match has to describe the same file
    // in the same words as inspect.
    const Outcome text = runTool("inspect " + path(c.file));
    EXPECT_NE(text.output.find(std::string(c.format) + " (reader outcome 8)"), std::string::npos) << text.output;
    const Outcome m = runTool("match " + path(c.file) + " " + record("101_1"));
    EXPECT_NE(m.output.find(std::string(c.format) + " (reader outcome 8)"), std::string::npos) << m.output;
  }
}

// Conversions keep the minutiae: the standard forms match with the original's score, a compact
// template of minutiae inside its frame carries the same positions and directions.
TEST_F(TavroToolWithRecords, ConvertRoundTrips) {
  const auto other = bytesOf(record("101_2"));
  const auto original = bytesOf(record("101_1"));
  // The score of the untouched records is the baseline. Each converted form of 101_1 is matched
  // against the same partner at the same level 4 and must reach exactly this score.
  const std::uint32_t score =
      tavro::match::matchTemplates(std::span<const std::uint8_t>(original), std::span<const std::uint8_t>(other), 4).score;
  // Goes from plain to scrambled, back to plain and to scrambled again. If the first and second
  // scrambled files are equal, the way through the plain form has lost nothing.
  ASSERT_EQ(runTool("convert " + record("101_1") + " " + path("s.iso") + " --to scrambled").exitCode, 0);
  ASSERT_EQ(runTool("convert " + path("s.iso") + " " + path("p.iso") + " --to iso").exitCode, 0);
  ASSERT_EQ(runTool("convert " + path("p.iso") + " " + path("s2.iso") + " --to scrambled").exitCode, 0);
  EXPECT_EQ(bytesOf(path("s.iso")), bytesOf(path("s2.iso")));
  for (const char* converted : {"s.iso", "p.iso"}) {
    SCOPED_TRACE(converted);
    const auto bytes = bytesOf(path(converted));
    const auto m = tavro::match::matchTemplates(std::span<const std::uint8_t>(bytes), std::span<const std::uint8_t>(other), 4);
    EXPECT_EQ(m.score, score);
  }
  EXPECT_EQ(json::parse(runTool("inspect --json " + path("s.iso")).output)["reader_outcome"], 7);

  // A small record whose minutiae lie inside the compact frame.
  std::string small = std::string("FMR\0 20\0", 8) + std::string(20, '\0');
  const int n = 12;
  // The length is 30 + 6 * 12 = 102, which fits the lowest of the four length bytes; the others
  // stay zero. The same holds for the width of 200 and the height of 220 below, each set through
  // its low byte.
  small[11] = static_cast<char>(30 + 6 * n);
  small[15] = static_cast<char>(200);
  small[17] = static_cast<char>(220);
  small[19] = small[21] = static_cast<char>(197);
  small[22] = 1;
  small[27] = static_cast<char>(n);
  // x runs from 10 to 175, y from 200 down to 57 and the angle byte from 0 to 220. Each fits one
  // byte, and the positions lie inside both the frame of 200 x 220 and the range a compact
  // template can hold, so no scaling comes into play. The two types alternate.
  for (int i = 0; i < n; ++i) {
    const char e[6] = {static_cast<char>(i % 2 ? 0x40 : 0x80), static_cast<char>(10 + 15 * i), 0,
                       static_cast<char>(200 - 13 * i), static_cast<char>(20 * i), 60};
    small.append(e, 6);
  }
  // The two closing bytes bring the record to the 102 bytes its header declares.
  small.append(2, '\0');
  write("small.iso", small);
  const Outcome c = runTool("convert " + path("small.iso") + " " + path("small.cmp") + " --to compact");
  ASSERT_EQ(c.exitCode, 0) << c.output;
  // A compact template has a fixed size, 256 bytes whatever the number of minutiae: here for 12,
  // and in a later test for a record converted with scaling.
  EXPECT_EQ(bytesOf(path("small.cmp")).size(), 256u);
  const json iso = json::parse(runTool("inspect --json " + path("small.iso")).output);
  const json compact = json::parse(runTool("inspect --json " + path("small.cmp")).output);
  EXPECT_EQ(compact["reader_outcome"], 3);
  ASSERT_EQ(compact["minutiae"].size(), static_cast<std::size_t>(n));
  // Compares position and angle for each minutia in its place, so the order must be kept too. Type
  // and quality are not compared.
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    for (const char* key : {"x", "y", "angle"}) EXPECT_EQ(compact["minutiae"][i][key], iso["minutiae"][i][key]) << key;
  }
  // An unknown target format is a command-line error, code 2. An input that does not exist is a
  // file error, code 1.
  EXPECT_EQ(runTool("convert " + record("101_1") + " " + path("x") + " --to gif").exitCode, 2);
  EXPECT_EQ(runTool("convert " + path("none") + " " + path("x") + " --to iso").exitCode, 1);
}

TEST_F(TavroToolWithRecords, DrawMarksTheMinutiaeInColour) {
  const std::string image = std::string(TAVRO_EXAMPLES_DIR) + "/101_1.pgm";
  const Outcome o = runTool("draw " + image + " " + record("101_1") + " -o " + path("d.png"));
  ASSERT_EQ(o.exitCode, 0) << o.output;
  int w = 0, h = 0, channels = 0;
  // The last argument asks stb_image for three channels whatever the file holds, so pixel k starts
  // at 3 * k. The memory has to go back through stbi_image_free, which the unique_ptr sees to even
  // when an ASSERT leaves early.
  std::unique_ptr<stbi_uc, void (*)(void*)> rgb(stbi_load(path("d.png").c_str(), &w, &h, &channels, 3), stbi_image_free);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(w, 388);
  EXPECT_EQ(h, 374);
  int coloured = 0;
  // A grey pixel has equal red and green, so a difference between the two marks a pixel the tool
  // has drawn on. More than 230 such pixels are required, enough to tell drawn marks from a few
  // stray dots.
  for (int k = 0; k < w * h; ++k) coloured += rgb.get()[3 * k] != rgb.get()[3 * k + 1] ? 1 : 0;
  EXPECT_GT(coloured, 23 * 10);
  EXPECT_EQ(runTool("draw " + image + " " + path("none.iso") + " -o " + path("e.png")).exitCode, 1);
  EXPECT_EQ(runTool("draw " + image + " " + record("101_1")).exitCode, 2);
}

// A PNG declaring 64 x 64 grey pixels whose image data inflate to `inflated` zero bytes.
std::string pngInflatingTo(std::size_t inflated) {
  // Setting the structure to zero leaves its allocation functions null, which tells zlib to use
  // its own.
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
  // One block of 1 MiB of zeros is fed in over and over, so the full inflated size is never held
  // in memory. Compressed, 300 MiB of zeros come to a few hundred kilobytes.
  const std::vector<std::uint8_t> zeros(1 << 20, 0);
  std::vector<std::uint8_t> out(1 << 16);
  std::string data;
  // The condition is <= so that a final pass with Z_FINISH is made even when the size is a
  // multiple of the block. For 300 MiB there are 300 full passes and then one with no input, which
  // ends the stream. For 2.5 MiB the third pass takes the remaining half and ends it.
  for (std::size_t done = 0; done <= inflated; done += zeros.size()) {
    const bool last = done + zeros.size() > inflated;
    z.next_in = const_cast<std::uint8_t*>(zeros.data());
    z.avail_in = static_cast<uInt>(std::min(zeros.size(), inflated - done));
    // A completely filled output buffer means that deflate may hold more, so it is called again
    // until it leaves room. The last buffer is appended up to the part that was used.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      data.append(out.begin(), out.end() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  // A PNG chunk is the length of its body, its type, the body and a checksum, with the numbers
  // written high byte first. The length leaves out the type while the checksum covers it, which is
  // why `typed` is put together separately.
  auto chunk = [](const std::string& type, const std::string& body) {
    std::string c;
    for (int k = 3; k >= 0; --k) c += static_cast<char>((body.size() >> (8 * k)) & 0xFF);
    const std::string typed = type + body;
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
    c += typed;
    for (int k = 3; k >= 0; --k) c += static_cast<char>((crc >> (8 * k)) & 0xFF);
    return c;
  };
  // The length of 13 keeps the zero bytes in the string. Width and height are four bytes each,
  // 0x40 = 64, followed by the bit depth of 8 and four zero bytes.
  const std::string header("\0\0\0\x40\0\0\0\x40\x08\0\0\0\0", 13);  // 64 x 64, 8-bit grey
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", data) + chunk("IEND", "");
}

// The sanitizers reserve terabytes of address space, so under them a limit of the address space
// cannot be set; their own allocation limit does the same work.
#if defined(__SANITIZE_ADDRESS__)
#define TAVRO_TEST_SANITIZER_OPTIONS "ASAN_OPTIONS"
#elif defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with macros such as the two tested here, and Clang answers through
// __has_feature further down. When none of the tests holds, the macro stays undefined and
// runToolWithinMemory falls back on ulimit.
#define TAVRO_TEST_SANITIZER_OPTIONS "TSAN_OPTIONS"
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The __has_feature test stands in an #if of its own, nested inside the check that it exists.
// Joined to that check with &&, it would be a syntax error for a compiler that does not know it.
#define TAVRO_TEST_SANITIZER_OPTIONS "ASAN_OPTIONS"
#elif __has_feature(thread_sanitizer)
#define TAVRO_TEST_SANITIZER_OPTIONS "TSAN_OPTIONS"
#endif
#endif

// The tool run where an allocation of more than `megabytes` fails: under a limit of the address
// space, or by the sanitizer's own allocation limit.
Outcome runToolWithinMemory(int megabytes, const std::string& args) {
  const std::string tool = std::string(TAVRO_CLI_PATH) + " " + args;
#ifdef TAVRO_TEST_SANITIZER_OPTIONS
  const std::string options = TAVRO_TEST_SANITIZER_OPTIONS;
  // The assignment is put before the command, so it holds for this one run. It begins with the
  // value the variable already has, so options set for the whole test run stay in force and the
  // limit is added to them.
  return runShell(options + "=\"$" + options + ":max_allocation_size_mb=" + std::to_string(megabytes) + "\" " + tool, Streams::both);
#else
  // ulimit -v counts in units of 1024 bytes, so 256 megabytes are given as 262144. The limit
  // applies to the shell popen started and to the tool it runs, not to the test process.
  return runShell("ulimit -v " + std::to_string(megabytes * 1024) + " && " + tool, Streams::both);
#endif
}

// Small files declaring 16384 x 16384 pixels (a gigabyte to decode) are refused by every command
// that reads images, from their headers, with no large allocation.
TEST_F(TavroToolWithRecords, ImagesOfUnsupportedSizesAreRefusedBeforeDecoding) {
  const tavro::io::GreyImage grey = samplePrint("101_1");
  ASSERT_TRUE(stbi_write_bmp(path("print.bmp").c_str(), grey.width, grey.height, 1, grey.pixels.data()));
  constexpr std::int32_t kSide = 16384;
  // The declared size would need 268435456 pixels, while the file is filled up to just 1024 bytes.
  // huge.tif has no pixels at all.
  write("huge.bmp", bmpClaiming(slurp(path("print.bmp")), kSide, kSide) + std::string(1024 - 54, '\0'));
  write("huge.tif", stripTiff(kSide, kSide, ""));
  // This one is complete: three rows of 3 pixels at 3 bytes are 9 bytes each, which BMP pads to
  // 12, so 36 in all. The size of 3 x 3 is then the sole reason for refusing it.
  write("tiny.bmp", bmpClaiming(slurp(path("print.bmp")), 3, 3) + std::string(36, '\x80'));
  // At one byte a pixel the large images would already take 256 MiB, and at four bytes 1 GiB. A
  // tool that tried to decode them would run out of memory and fail with another message than the
  // one expected.
  constexpr int kMegabytes = 256;
  for (const char* file : {"huge.bmp", "huge.tif", "tiny.bmp"}) {
    const std::string image = path(file);
    const std::string size = std::string(file) == "tiny.bmp" ? "3 x 3" : "16384 x 16384";
    // Goes through five commands that read an image. The match command is the one whose expected
    // code differs, 2 in place of 1, and failureExitCode supplies it.
    const std::string commands[] = {"extract " + image + " -o " + path("x.iso"), "enhance " + image, "detect " + image,
                                    "draw " + image + " " + record("101_1") + " -o " + path("x.png"),
                                    "match " + image + " " + record("101_1")};
    for (const std::string& command : commands) {
      SCOPED_TRACE(command);
      const Outcome o = runToolWithinMemory(kMegabytes, command);
      EXPECT_EQ(o.exitCode, failureExitCode(command)) << o.output;
      EXPECT_NE(o.output.find(image + ": the image is " + size + " pixels: too small or too large"), std::string::npos)
          << o.output;
    }
  }
  EXPECT_FALSE(fs::exists(path("x.iso")));
  EXPECT_FALSE(fs::exists(path("x.png")));

  // A small PNG whose data inflate far beyond the size it declares is refused as well.
  write("inflating.png", pngInflatingTo(std::size_t{300} << 20));
  const Outcome o = runToolWithinMemory(kMegabytes, "extract " + path("inflating.png") + " -o " + path("x.iso"));
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_NE(o.output.find(path("inflating.png") + ": cannot decode the image: its compressed data inflate beyond"),
            std::string::npos)
      << o.output;
}

// A symbolic link loop, as an argument or inside a gallery folder, is a file error like any other:
// reported with its name and reason, exit code 1, and the rest of the gallery still searched.
TEST_F(TavroToolWithRecords, SymbolicLinkLoopsAreReportedByName) {
  fs::create_directories(dir_ / "g");
  fs::copy_file(record("101_2"), dir_ / "g" / "101_2.iso");
  // The links point at each other: loop-a leads to loop-b and back. The targets are relative
  // names, so they are looked up inside g, and opening either one fails in the system with the
  // reason below.
  fs::create_symlink("loop-b", dir_ / "g" / "loop-a");
  fs::create_symlink("loop-a", dir_ / "g" / "loop-b");
  const std::string loop = path("g/loop-a");
  const std::string reason = ": Too many levels of symbolic links";
  // The loop takes each place a path can stand in: an input, a template, a gallery, and the output
  // folder of extract and of --dump-stages.
  const std::string commands[] = {"extract " + loop,
                                  "extract " + std::string(TAVRO_EXAMPLES_DIR) + "/101_1.pgm -o " + loop + "/records",
                                  "match " + loop + " " + record("101_1"),
                                  "match " + record("101_1") + " " + loop,
                                  "identify " + loop + " " + path("g"),
                                  "identify " + record("101_1") + " " + loop,
                                  "convert " + loop + " " + path("c.iso") + " --to iso",
                                  "draw " + loop + " " + record("101_1") + " -o " + path("d.png"),
                                  "draw " + std::string(TAVRO_EXAMPLES_DIR) + "/101_1.pgm " + loop + " -o " + path("d.png"),
                                  "enhance " + loop,
                                  "enhance " + std::string(TAVRO_EXAMPLES_DIR) + "/101_1.pgm --dump-stages " + loop};
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const Outcome o = runTool(command);
    EXPECT_EQ(o.exitCode, failureExitCode(command)) << o.output;
    EXPECT_NE(o.output.find(loop), std::string::npos) << o.output;
    EXPECT_NE(o.output.find(reason), std::string::npos) << o.output;
  }
  // Inside the gallery: both links are left out by name, the template beside them is searched.
  const Outcome o = runTool("identify " + record("101_1") + " " + path("g") + " --json");
  // The search itself succeeds, but entries were left out, and the exit code of 1 says so.
  EXPECT_EQ(o.exitCode, 1);
  for (const char* link : {"g/loop-a", "g/loop-b"})
    EXPECT_NE(o.output.find(path(link) + reason + " (left out)"), std::string::npos) << o.output;
  // Both streams were captured, so the messages about the links may come before the JSON. The
  // document is taken to start at the first brace.
  const std::string json_ = o.output.substr(o.output.find('{'));
  const json doc = json::parse(json_);
  ASSERT_EQ(doc["left_out"].size(), 2u);
  EXPECT_EQ(doc["left_out"][0]["template"], path("g/loop-a"));
  // The reason in the document is the bare text of the system, so the leading colon and space are
  // cut off for the comparison.
  EXPECT_EQ(doc["left_out"][1]["reason"], reason.substr(2));
  ASSERT_EQ(doc["candidates"].size(), 1u);
  EXPECT_EQ(doc["candidates"][0]["template"], path("g/101_2.iso"));
}

// 1:N over the shared prints: the other impressions of the probe's finger rank first, the scores
// are the pairwise ones and do not depend on the number of threads.
TEST_F(TavroTool, IdentifyRanksTheSameFingerFirst) {
  const fs::path prints = fs::path(TAVRO_DATA_DIR) / "fvc2002-db1b" / "pgm";
  if (!fs::exists(prints)) TAVRO_DATA_MISSING(prints);
  // The gallery is impressions 2 to 4 of four fingers, 12 records. The probe is impression 1 of
  // finger 101 and is kept out of the gallery, so it cannot be found by matching itself.
  std::string args = "extract --threads 4 -o " + path("g");
  for (const char* finger : {"101", "102", "103", "104"})
    for (int k = 2; k <= 4; ++k) args += " " + (prints / (std::string(finger) + "_" + std::to_string(k) + ".pgm")).string();
  ASSERT_EQ(runTool(args).exitCode, 0);
  ASSERT_EQ(runTool("extract " + (prints / "101_1.pgm").string() + " -o " + path("probe.iso")).exitCode, 0);

  // The compact gallery ranks the same.
  std::map<std::string, json> byRun;
  // The same search is run on one thread, on five, and on three with the compact gallery. The
  // candidate lists are compared as JSON, so order, names and scores all have to agree.
  for (const char* run : {"--threads 1", "--threads 5", "--threads 3 --compact"}) {
    const Outcome o = runTool("identify " + path("probe.iso") + " " + path("g") + " --top 12 --json " + run, false);
    ASSERT_EQ(o.exitCode, 0);
    byRun[run] = json::parse(o.output)["candidates"];
  }
  const json& ranked = byRun["--threads 1"];
  ASSERT_EQ(ranked.size(), 12u);
  EXPECT_EQ(ranked, byRun["--threads 5"]);
  EXPECT_EQ(ranked, byRun["--threads 3 --compact"]);
  EXPECT_NE(ranked[0]["template"].get<std::string>().find("101_"), std::string::npos) << ranked.dump();
  const auto probe = bytesOf(path("probe.iso"));
  // Each score of the ranking is worked out again by a direct call for that pair, at level 4,
  // which is what identify uses when none is given.
  for (const json& c : ranked) {
    const auto g = bytesOf(c["template"].get<std::string>());
    EXPECT_EQ(c["score"].get<std::uint32_t>(),
              tavro::match::matchTemplates(std::span<const std::uint8_t>(probe), std::span<const std::uint8_t>(g), 4).score)
        << c.dump();
  }

  const Outcome m = runTool("identify " + path("probe.iso") + " " + path("g") + " --matrix " + path("m.csv"));
  ASSERT_EQ(m.exitCode, 0) << m.output;
  std::ifstream csv(path("m.csv"));
  std::string line;
  int rows = 0;
  while (std::getline(csv, line)) ++rows;
  // One header line, then a row for the probe and one for each of the 12 gallery records.
  EXPECT_EQ(rows, 1 + 13);
  EXPECT_EQ(runTool("identify " + path("none.iso") + " " + path("g")).exitCode, 1);
  EXPECT_EQ(runTool("identify " + path("probe.iso")).exitCode, 2);
}

// --- The tool's conventions ----------------------------------------------------------------

// A plain ISO record of the given frame and minutiae (x, y): endings at angle 0, quality 60.
std::string isoRecord(int width, int height, const std::vector<std::pair<int, int>>& minutiae) {
  // The length covers the 28-byte header, 6 bytes for each minutia and 2 closing bytes: 36 for one
  // minutia, 390 for sixty. It is written high byte first at byte 8.
  const std::size_t length = 28 + 6 * minutiae.size() + 2;
  std::string r = std::string("FMR\0 20\0", 8) + std::string(20, '\0');
  for (int k = 0; k < 4; ++k) r[8 + k] = static_cast<char>(length >> (24 - 8 * k));
  r[14] = static_cast<char>(width >> 8);
  // Width and height take two bytes each, high byte first, and the cast keeps the low eight bits:
  // 800 is written 03 20.
  r[15] = static_cast<char>(width);
  r[16] = static_cast<char>(height >> 8);
  r[17] = static_cast<char>(height);
  r[19] = r[21] = static_cast<char>(197);
  r[22] = 1;
  // The number of minutiae is a single byte, so a list may hold at most 255.
  r[27] = static_cast<char>(minutiae.size());
  for (const auto& [x, y] : minutiae) {
    // 0x40 puts the type of a ridge ending in the upper two bits and leaves 14 bits for x, so x
    // has to stay below 16384. 700 is 0x2BC and gives the bytes 42 BC. The last two bytes are the
    // angle, 0, and the quality, 60.
    const char e[6] = {static_cast<char>(0x40 | (x >> 8)), static_cast<char>(x), static_cast<char>(y >> 8),
                       static_cast<char>(y), 0, 60};
    r.append(e, 6);
  }
  return r + std::string(2, '\0');
}

std::string sample(const std::string& name) { return std::string(TAVRO_EXAMPLES_DIR) + "/" + name + ".pgm"; }

// A std::string and not the bare literal, so that command lines can be joined with + when they
// start with it.
const std::string kTool = TAVRO_CLI_PATH;

// Command-line mistakes are named after the subcommand they are made in, with CLI11's reason;
// a first word that is no subcommand is named as such.
TEST_F(TavroTool, CommandLineErrorsNameTheSubcommand) {
  struct Case {
    const char* args;
    const char* message;
  };
  // Each message is compared from the first character on, so nothing may be printed before it. In
  // the case with --top -2 the number must be taken as the option's value and not as another
  // option. An unknown option before any subcommand is reported under the tool's name alone.
  const Case cases[] = {{"bogus", "tavro: unknown subcommand \"bogus\" (the subcommands: extract, match,"},
                        {"match a.iso", "tavro match: second is required\nRun 'tavro match --help'"},
                        {"match a.iso b.iso --level 9", "tavro match: --level: Value 9 not in range 1 to 8"},
                        {"identify --top 0 a.iso b.iso", "tavro identify: --top: must be a whole number of at least 1, not 0"},
                        {"identify --top -2 a.iso b.iso", "tavro identify: --top: must be a whole number of at least 1"},
                        {"extract --threads x a.pgm", "tavro extract: --threads"},
                        {"convert a.iso b.iso --to gif", "tavro convert: --to"},
                        {"--bogus", "tavro: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = runTool(c.args, Streams::errorsOnly);
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_EQ(o.output.rfind(c.message, 0), 0u) << o.output;
  }
}

// `tavro help [SUBCOMMAND]` prints what --help prints, and -V is --version.
TEST_F(TavroTool, HelpSubcommandAndShortVersion) {
  const struct {
    const char* asked;
    const char* same;
  } cases[] = {{"help", "--help"}, {"help match", "match --help"}, {"help store-info", "store-info --help"},
               {"-V", "--version"}};
  // Both spellings are run and their whole output compared, so the help texts can change without
  // this test having to follow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const Outcome asked = runTool(c.asked, Streams::both), same = runTool(c.same, Streams::both);
    EXPECT_EQ(asked.exitCode, 0) << asked.output;
    EXPECT_EQ(asked.output, same.output);
  }
  EXPECT_NE(runTool("help match", false).output.find("Exit status: 0 when the templates match"), std::string::npos);
  const Outcome unknown = runTool("help frobnicate", Streams::errorsOnly);
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_EQ(unknown.output.rfind("tavro help: unknown subcommand \"frobnicate\" (the subcommands: extract, match,", 0), 0u)
      << unknown.output;
}

// "-" is standard input where one input is read and standard output where one file is written;
// standard output then carries the data alone, and no file named "-" appears.
TEST_F(TavroToolWithRecords, StandardStreamsStandForTheOneFile) {
  // Changes to the test's folder first. If "-" were taken for an ordinary name, the file would
  // appear there, where the checks below look for it.
  const std::string in = "cd " + dir_.string() + " && ";
  // Goes through runCommand because the line has its own redirection: standard error into the
  // captured pipe and standard output, the record itself, into a file. An empty captured text then
  // means that nothing was said on standard error.
  const Outcome extracted = runCommand(in + kTool + " extract " + sample("101_1") + " -o - 2>&1 > piped.iso");
  EXPECT_EQ(extracted.exitCode, 0);
  EXPECT_EQ(extracted.output, "");  // nothing on standard error either
  EXPECT_EQ(slurp(path("piped.iso")), slurp(record("101_1")));

  const Outcome scrambled =
      runShell(kTool + " convert " + record("101_1") + " - --to scrambled | " + kTool + " inspect - --json", Streams::outputOnly);
  // The exit code of a pipeline is that of its last command, here inspect. A failure of convert
  // would show through inspect having no record to read.
  ASSERT_EQ(scrambled.exitCode, 0);
  const json shown = json::parse(scrambled.output);
  EXPECT_EQ(shown["reader_outcome"], 7);
  EXPECT_EQ(shown["file"], "standard input");

  const json byFiles = json::parse(runTool("match " + record("101_1") + " " + record("101_2") + " --json", false).output);
  const Outcome piped = runShell(kTool + " match - " + record("101_2") + " --json < " + record("101_1"), Streams::outputOnly);
  ASSERT_EQ(piped.exitCode, 0);
  EXPECT_EQ(json::parse(piped.output)["score"], byFiles["score"]);

  ASSERT_EQ(runTool("draw " + sample("101_1") + " " + record("101_1") + " -o " + path("file.png")).exitCode, 0);
  // The picture goes through a file and not through the captured pipe, since it holds zero bytes.
  // The image comes from standard input while the record is still named, as just one input can be
  // "-".
  EXPECT_EQ(runShell(in + kTool + " draw - " + record("101_1") + " -o - < " + sample("101_1") + " > piped.png", Streams::both).exitCode, 0);
  EXPECT_EQ(slurp(path("piped.png")), slurp(path("file.png")));

  const Outcome matrix = runShell(kTool + " identify --matrix - " + record("101_1") + " " + record("101_2"), Streams::outputOnly);
  EXPECT_EQ(matrix.exitCode, 0);
  // The first line of the matrix has to be the very start of the output, so no message may come
  // before it on standard output.
  EXPECT_EQ(matrix.output.rfind("template," + record("101_1") + "," + record("101_2") + "\n", 0), 0u) << matrix.output;
  EXPECT_NE(runShell(kTool + " enhance - < " + sample("101_1"), Streams::both).output.find("standard input: enhancement result 0"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "-"));

  struct Case {
    std::string line;
    int exitCode;
    const char* message;
  };
  // The first four are contradictions in the command line and exit with 2: two inputs from one
  // stream, two records for one stream, a record and JSON on one stream, and an image without a
  // name to derive the record's name from. The last is an input error, code 1: 70000000 bytes are
  // more than 64 MiB, which is 67108864.
  const Case cases[] = {
      {kTool + " match - - < " + record("101_1"), 2, "tavro match: standard input: standard input stands for one input only"},
      {kTool + " extract " + sample("101_1") + " " + sample("101_2") + " -o -", 2, "-o - writes the record of one image"},
      {kTool + " extract " + sample("101_1") + " -o - --json", 2, "-o - and --json would both write standard output"},
      {kTool + " extract - < " + sample("101_1"), 2, "an image from standard input needs -o"},
      {"head -c 70000000 /dev/zero | " + kTool + " inspect -", 1, "standard input holds more than 64 MiB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome o = runShell(in + c.line, Streams::errorsOnly);
    EXPECT_EQ(o.exitCode, c.exitCode);
    EXPECT_NE(o.output.find(c.message), std::string::npos) << o.output;
  }
  EXPECT_FALSE(fs::exists(dir_ / "-"));
}

// A picture is written in the format its name's extension gives, or not at all.
TEST_F(TavroToolWithRecords, DrawWritesTheFormatItsExtensionNames) {
  const std::string args = "draw " + sample("101_1") + " " + record("101_1") + " -o ";
  // Decodes a file to three bytes a pixel and gives an empty string when that fails, so the size
  // comparison below also notices a file that cannot be read.
  auto pixels = [](const std::string& file) {
    int w = 0, h = 0, channels = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> rgb(stbi_load(file.c_str(), &w, &h, &channels, 3), stbi_image_free);
    return rgb ? std::string(rgb.get(), rgb.get() + 3 * w * h) : std::string();
  };
  ASSERT_EQ(runTool(args + path("d.png")).exitCode, 0);
  const std::string drawn = pixels(path("d.png"));
  ASSERT_EQ(drawn.size(), 3u * 388 * 374);
  struct Case {
    const char* file;
    std::string magic;
    bool lossless;
  };
  // The first bytes of each file show the format truly written, whatever its name says. "d.JPG"
  // checks that the case of the extension does not matter.
  const Case cases[] = {{"d.bmp", "BM", true},
                        {"d.ppm", "P6\n388 374\n255\n", true},
                        {"d.JPG", "\xff\xd8\xff", false},
                        {"d.jpeg", "\xff\xd8\xff", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(runTool(args + path(c.file)).exitCode, 0);
    EXPECT_EQ(slurp(path(c.file)).rfind(c.magic, 0), 0u);
    const std::string read = pixels(path(c.file));
    EXPECT_EQ(read.size(), drawn.size());
    // Lossless formats must give the PNG's pixels back, while for JPEG the size is enough.
    // EXPECT_TRUE is used on the comparison so that a failure does not print two strings of 435336
    // bytes.
    if (c.lossless) {
      EXPECT_TRUE(read == drawn);
    }
  }
  // Two extensions of formats that are not written, and a name without one. All are found out as
  // command-line errors, code 2, and no file is left behind.
  for (const char* refused : {"d.gif", "d.tif", "d"}) {
    SCOPED_TRACE(refused);
    const Outcome o = runTool(args + path(refused));
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_NE(o.output.find("tavro draw: " + path(refused) + ": the extension names no picture format written (.png, .bmp"),
              std::string::npos)
        << o.output;
    EXPECT_FALSE(fs::exists(path(refused)));
  }
}

// A folder stands for the images in it, told by their contents and taken in name order; its
// subfolders with --recursive, their records and pictures in the same places below the output
// folders.
TEST_F(TavroTool, ExtractTakesTheImagesOfAFolder) {
  // Three folders: one with two images, a text file and a subfolder, one that holds nothing but a
  // subfolder, and one that is empty. The last two have to be told apart in the message.
  fs::create_directories(dir_ / "prints" / "sub");
  fs::create_directories(dir_ / "only-folders" / "sub");
  fs::create_directories(dir_ / "empty");
  const tavro::io::GreyImage grey = samplePrint("101_1");
  // b.png is written before a.pgm, so the order in which the files were made is not the order of
  // their names that the output has to follow.
  ASSERT_TRUE(stbi_write_png(path("prints/b.png").c_str(), grey.width, grey.height, 1, grey.pixels.data(), grey.width));
  fs::copy_file(sample("101_2"), dir_ / "prints" / "a.pgm");
  fs::copy_file(sample("102_1"), dir_ / "prints" / "sub" / "c.pgm");
  write("prints/notes.txt", "not an image");

  const Outcome flat = runTool("extract --threads 2 " + path("prints") + " -o " + path("out"), false);
  ASSERT_EQ(flat.exitCode, 0) << flat.output;
  const std::size_t a = flat.output.find(path("prints/a.pgm") + ": result 0");
  EXPECT_NE(a, std::string::npos) << flat.output;
  EXPECT_GT(flat.output.find(path("prints/b.png") + ": result 0"), a);
  // Two images, not three: the one in the subfolder is not taken without --recursive. The text
  // file is passed over and does not count as a failure either.
  EXPECT_NE(flat.output.find("\n2 images, 2 extracted, 0 failed\n"), std::string::npos) << flat.output;
  // Extracts the same print under its own name to compare with. b.png holds the pixels of 101_1,
  // so its record has to equal this one.
  ASSERT_EQ(runTool("extract " + sample("101_1") + " -o " + path("reference.iso")).exitCode, 0);
  EXPECT_EQ(slurp(dir_ / "out" / "b.iso"), slurp(path("reference.iso")));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "notes.iso"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "sub"));

  const Outcome deep = runTool("extract -r " + path("prints") + " -o " + path("deep") + " --overlay " + path("pics"));
  ASSERT_EQ(deep.exitCode, 0) << deep.output;
  EXPECT_NE(deep.output.find("3 images, 3 extracted"), std::string::npos) << deep.output;
  EXPECT_TRUE(fs::exists(dir_ / "deep" / "sub" / "c.iso"));
  EXPECT_TRUE(fs::exists(dir_ / "pics" / "sub" / "c.png"));

  struct Case {
    std::string args, message;
  };
  // The empty folder's message ends right after the words, with no hint. Where subfolders exist,
  // the message points to --recursive, and once that option is given it says that they were
  // searched too.
  const Case cases[] = {
      {path("empty"), path("empty") + ": no images in the folder\n"},
      {path("only-folders"), path("only-folders") + ": no images in the folder (its subfolders are taken with --recursive)"},
      {"--recursive " + path("only-folders"), path("only-folders") + ": no images in the folder or its subfolders"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = runTool("extract " + c.args, Streams::errorsOnly);
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_NE(o.output.find("tavro extract: " + c.message), std::string::npos) << o.output;
  }
}

// inspect takes an image as the other commands do: extracted, and its record shown.
TEST_F(TavroToolWithRecords, InspectExtractsAnImageFirst) {
  const Outcome o = runTool("inspect --json " + sample("101_1"), false);
  ASSERT_EQ(o.exitCode, 0) << o.output;
  const json image = json::parse(o.output);
  const json recorded = json::parse(runTool("inspect --json " + record("101_1"), false).output);
  // For an image the field holds the size of the picture, and for a stored record it is null, so a
  // reader of the JSON can tell the two apart. The reader outcome, header and minutiae must not
  // differ.
  EXPECT_EQ(image["extracted_from_image"], json({{"width", 388}, {"height", 374}}));
  EXPECT_EQ(recorded["extracted_from_image"], nullptr);
  for (const char* key : {"reader_outcome", "header", "minutiae"}) EXPECT_EQ(image[key], recorded[key]) << key;
  EXPECT_NE(runTool("inspect " + sample("101_1")).output.find("an image of 388 x 374 pixels, extracted into its record"),
            std::string::npos);
}

// A refused template is named by its reader outcome's number and name, wherever it is refused.
TEST_F(TavroToolWithRecords, RefusalsNameTheReaderOutcome) {
  write("text.bin", std::string(256, 'a'));
  // This header declares 0x30 = 48 bytes and the file has 12 + 36 = 48, so the length is in order
  // and the refusal has to rest on the layout that follows.
  write("fmr.bin", std::string("FMR\0 20\0\0\0\0\x30", 12) + std::string(36, '\0'));
  write("short.bin", std::string(40, 'x'));
  // Each file stands for one reader outcome: no template at all, a standard beginning with
  // contents that fit no known layout, and a file too short to judge.
  const std::pair<const char*, const char*> files[] = {{"text.bin", "refused (reader outcome -1: not a template): it is neither"},
                                                       {"fmr.bin", "refused (reader outcome -2: unknown layout): it begins"},
                                                       {"short.bin", "refused (reader outcome -3: truncated): the file is"}};
  for (const auto& [file, refusal] : files) {
    const std::string t = path(file);
    // Five commands read a template, which makes 15 runs in all. The path, the outcome's number
    // and its name must stand together in one piece of text each time.
    for (const std::string& command : {"inspect " + t, "match " + t + " " + record("101_1"), "convert " + t + " " + path("c") + " --to iso",
                                       "draw " + sample("101_1") + " " + t + " -o " + path("d.png"), "identify " + t + " " + record("101_1")}) {
      SCOPED_TRACE(command);
      const Outcome o = runTool(command);
      EXPECT_EQ(o.exitCode, failureExitCode(command));
      EXPECT_NE(o.output.find(t + ": " + refusal), std::string::npos) << o.output;
    }
  }
}

// A file that cannot be written is named with the system's reason.
TEST_F(TavroToolWithRecords, WriteFailuresGiveTheSystemsReason) {
  // The folder "missing" does not exist and the tool is not expected to create it, so opening the
  // output fails with the system's "No such file or directory".
  const std::string out = path("missing/out");
  const std::pair<std::string, std::string> cases[] = {
      {"convert " + record("101_1") + " " + out + ".iso --to iso", "tavro convert: " + out + ".iso"},
      {"draw " + sample("101_1") + " " + record("101_1") + " -o " + out + ".png", "tavro draw: " + out + ".png"},
      {"extract " + sample("101_1") + " -o " + out + ".iso", "tavro extract: " + sample("101_1") + ": " + out + ".iso"},
      {"identify " + record("101_1") + " " + record("101_2") + " --matrix " + out + ".csv", "tavro identify: " + out + ".csv"}};
  // The prefix holds the subcommand and the path that failed; for extract the image comes in
  // between, since in a batch the output alone would not say which input was concerned.
  for (const auto& [command, prefix] : cases) {
    SCOPED_TRACE(command);
    const Outcome o = runTool(command, Streams::errorsOnly);
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_NE(o.output.find(prefix + ": cannot write the file: No such file or directory\n"), std::string::npos) << o.output;
  }
}

// Counts of one take the singular.
TEST_F(TavroToolWithRecords, CountsOfOneAreSingular) {
  // A record with a single minutia makes draw count to one.
  write("one.iso", isoRecord(300, 300, {{100, 120}}));
  fs::create_directories(dir_ / "g");
  fs::copy_file(record("101_2"), dir_ / "g" / "101_2.iso");
  // The texts include what comes right before or after the word, such as the line break before "1
  // image" and the space after "comparison", so that neither "11 image" nor "comparisons" can
  // pass.
  const std::pair<std::string, std::string> cases[] = {
      {"extract " + sample("101_1") + " -o " + path("x.iso"), "\n1 image, 1 extracted, 0 failed\n"},
      {"identify " + record("101_1") + " " + path("g"), "\n1 comparison in "},
      {"draw " + sample("101_1") + " " + path("one.iso") + " -o " + path("d.png"), "1 minutia drawn"}};
  for (const auto& [command, text] : cases) {
    SCOPED_TRACE(command);
    const Outcome o = runTool(command, false);
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_NE(o.output.find(text), std::string::npos) << o.output;
  }
}

// A gallery with nothing to search is an error; entries that cannot be searched (unreadable or
// refused) are left out of the count and listed, in the text and in the JSON document.
TEST_F(TavroToolWithRecords, IdentifyLeavesOutWhatItCannotSearch) {
  fs::create_directories(dir_ / "empty");
  fs::create_directories(dir_ / "g");
  fs::copy_file(record("101_2"), dir_ / "g" / "101_2.iso");
  fs::copy_file(record("102_1"), dir_ / "g" / "102_1.iso");
  write("g/junk.bin", std::string(256, 'a'));
  // An empty folder and a path that does not exist both leave nothing to search. Each is named
  // with its own reason, followed by the message about the gallery, and no summary line with a
  // count of comparisons may appear.
  const std::pair<std::string, std::string> nothing[] = {{path("empty"), path("empty") + ": a folder without files (left out)"},
                                                         {path("nowhere"), path("nowhere") + ": no such file (left out)"}};
  for (const auto& [gallery, reason] : nothing) {
    SCOPED_TRACE(gallery);
    const Outcome o = runTool("identify " + record("101_1") + " " + gallery);
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_NE(o.output.find(reason), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("tavro identify: the gallery is empty"), std::string::npos) << o.output;
    EXPECT_EQ(o.output.find("comparisons"), std::string::npos) << o.output;
  }
  const std::string refusal = path("g/junk.bin") + ": refused (reader outcome -1: not a template)";
  const Outcome text = runTool("identify " + record("101_1") + " " + path("g"));
  // Two records were compared, yet the exit code is 1 because the third file was left out. A
  // script can tell an incomplete search from a complete one that way.
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_NE(text.output.find("tavro identify: " + refusal), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("\n2 comparisons, 1 template left out in "), std::string::npos) << text.output;
  const Outcome o = runTool("identify " + record("101_1") + " " + path("g") + " --json", false);
  EXPECT_EQ(o.exitCode, 1);
  const json doc = json::parse(o.output);
  // The gallery count covers what was searched, 2 of the 3 files, so it agrees with the number of
  // candidates. The file left out appears in its own list with the path and the reason.
  EXPECT_EQ(doc["gallery"], 2);
  EXPECT_EQ(doc["candidates"].size(), 2u);
  ASSERT_EQ(doc["left_out"].size(), 1u);
  EXPECT_EQ(doc["left_out"][0]["template"], path("g/junk.bin"));
  EXPECT_EQ(doc["left_out"][0]["reason"].get<std::string>().rfind("refused (reader outcome -1: not a template): ", 0), 0u);
}

// With --matrix and no probe, the matrix is the gallery's alone; with one, the probe comes first.
TEST_F(TavroToolWithRecords, IdentifyMatrixOfTheGalleryAlone) {
  // Returns the first cell of each line, which is the header's word and then the name of each row.
  // It cuts at the first comma, so the paths must not contain one.
  auto rows = [](const std::string& file) {
    std::vector<std::string> lines;
    std::ifstream csv(file);
    for (std::string line; std::getline(csv, line);) lines.push_back(line.substr(0, line.find(',')));
    return lines;
  };
  // With --matrix and a single path, that path is the gallery and there is no probe. The three
  // records appear as rows in the order of their names.
  const Outcome alone = runTool("identify --matrix " + path("m.csv") + " " + path("r"));
  ASSERT_EQ(alone.exitCode, 0) << alone.output;
  EXPECT_NE(alone.output.find("3 x 3 scores -> " + path("m.csv")), std::string::npos) << alone.output;
  EXPECT_EQ(rows(path("m.csv")), (std::vector<std::string>{"template", record("101_1"), record("101_2"), record("102_1")}));
  std::ifstream csv(path("m.csv"));
  std::string header, first;
  std::getline(csv, header);
  std::getline(csv, first);
  const auto a = bytesOf(record("101_1")), b = bytesOf(record("101_2"));
  const auto score = tavro::match::matchTemplates(std::span<const std::uint8_t>(a), std::span<const std::uint8_t>(b), 4).score;
  // The row starts with the record against itself, 100000, the top of the scale, then the score
  // against 101_2 worked out by the library. The last cell, for 102_1, is taken from the line
  // itself, so its value is not checked here.
  EXPECT_EQ(first, record("101_1") + ",100000," + std::to_string(score) + "," + first.substr(first.rfind(',') + 1));

  ASSERT_EQ(runTool("identify " + record("102_1") + " " + path("r") + " --matrix " + path("p.csv")).exitCode, 0);
  // The probe is also a member of the gallery, so 102_1 stands in the list twice: first as the
  // probe and again in its place among the gallery's rows.
  EXPECT_EQ(rows(path("p.csv")),
            (std::vector<std::string>{"template", record("102_1"), record("101_1"), record("101_2"), record("102_1")}));
}

// Gallery images are extracted on the threads, with the progress line on a terminal, and the
// time reported is that of reading, extracting and matching, each given.
TEST_F(TavroToolWithRecords, IdentifyExtractsGalleryImagesOnTheThreads) {
  fs::create_directories(dir_ / "images");
  for (const char* name : {"101_1", "101_2", "102_1"}) fs::copy_file(sample(name), dir_ / "images" / (std::string(name) + ".pgm"));
  const std::string probe = record("101_1");
  const Outcome o = runTool("identify " + probe + " " + path("images") + " --json --threads 3", false);
  ASSERT_EQ(o.exitCode, 0) << o.output;
  const json byImages = json::parse(o.output);
  const json byRecords = json::parse(runTool("identify " + probe + " " + path("r") + " --json", false).output);
  ASSERT_EQ(byImages["candidates"].size(), 3u);
  // The two rankings must agree place by place. Scores are compared directly, names by their stem
  // alone, since one gallery holds .pgm and the other .iso files in another folder.
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(byImages["candidates"][k]["score"], byRecords["candidates"][k]["score"]);
    EXPECT_EQ(fs::path(byImages["candidates"][k]["template"].get<std::string>()).stem(),
              fs::path(byRecords["candidates"][k]["template"].get<std::string>()).stem());
  }
  for (const char* key : {"reading_seconds", "extracting_seconds", "matching_seconds"})
    ASSERT_TRUE(byImages.contains(key) && byRecords.contains(key)) << key;
  const double reading = byImages["reading_seconds"], extracting = byImages["extracting_seconds"],
               matching = byImages["matching_seconds"];
  EXPECT_GT(extracting, 0.0);
  // The gallery of records has nothing to extract, so its extracting time should be next to
  // nothing. Asking for more than ten times that checks that the work on images is booked under
  // extracting and not under reading.
  EXPECT_GT(extracting, 10 * byRecords["extracting_seconds"].get<double>());
  // The total must be the sum of the three parts; the margin of 1e-9 allows for rounding in the
  // printed numbers.
  EXPECT_NEAR(byImages["seconds"].get<double>(), reading + extracting + matching, 1e-9);

  // `script` gives the tool a terminal for standard error.
  const Outcome terminal = runCommand("script -qec '" + kTool + " identify " + probe + " " + path("images") + " --threads 2' /dev/null");
  // The -e option makes `script` return the exit code of the command it runs, which is what is
  // checked here. The count ends at 4 since the probe is read along with the three gallery images,
  // and the carriage return redraws the line in place.
  EXPECT_EQ(terminal.exitCode, 0) << terminal.output;
  EXPECT_NE(terminal.output.find("\r4 / 4 templates read"), std::string::npos) << terminal.output;
  EXPECT_NE(terminal.output.find("3 comparisons in "), std::string::npos);
  EXPECT_NE(terminal.output.find(" (reading "), std::string::npos);
  EXPECT_NE(terminal.output.find(" s, extracting "), std::string::npos);
  EXPECT_NE(terminal.output.find(" s, matching "), std::string::npos);
}

// A compact template holds coordinates 1 to 254: minutiae spread wider are refused unless
// --scale asks for them scaled, and only the first 50 minutiae, which are all it holds, count.
TEST_F(TavroToolWithRecords, ConvertScalesIntoACompactTemplateOnlyWhenAsked) {
  const json shown = json::parse(runTool("inspect --json " + record("101_1"), false).output);
  // Starting values outside what a coordinate can be: a record has 14 bits for each, at most
  // 16383, so the first minutia replaces all four.
  int minX = 1 << 16, maxX = -1, minY = 1 << 16, maxY = -1;
  for (std::size_t i = 0; i < std::min<std::size_t>(50, shown["minutiae"].size()); ++i) {
    const int x = shown["minutiae"][i]["x"], y = shown["minutiae"][i]["y"];
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
  }
  // Makes sure that the sample suits the test. Coordinates from 1 to 254 allow a spread of 253, so
  // a print that spread no wider would be converted without --scale and the refusal below would
  // not come.
  ASSERT_GT(std::max(maxX - minX, maxY - minY), 253);
  const Outcome refused = runTool("convert " + record("101_1") + " " + path("c.cmp") + " --to compact");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.output.find("tavro convert: " + record("101_1") + ": the minutiae spread over " +
                                std::to_string(maxX - minX) + " x " + std::to_string(maxY - minY) + " pixels"),
            std::string::npos)
      << refused.output;
  EXPECT_NE(refused.output.find("--scale"), std::string::npos);
  // A refused conversion leaves no file behind, so the one found after the run with --scale was
  // made by that run.
  EXPECT_FALSE(fs::exists(path("c.cmp")));

  const Outcome scaled = runTool("convert " + record("101_1") + " " + path("c.cmp") + " --to compact --scale");
  EXPECT_EQ(scaled.exitCode, 0) << scaled.output;
  EXPECT_NE(scaled.output.find("coordinates scaled by "), std::string::npos) << scaled.output;
  EXPECT_EQ(bytesOf(path("c.cmp")).size(), 256u);
  EXPECT_NE(runTool("convert --help").output.find("scores"), std::string::npos);

  // 60 minutiae of which the last 10, never written, lie far off: the first 50 are kept as they are.
  std::vector<std::pair<int, int>> minutiae;
  // The first 50 run from x = 20 to 216 and from y = 30 to 177, which fits without scaling. The
  // last ten are at x = 700; if they counted towards the spread, the conversion would be refused.
  for (int i = 0; i < 60; ++i) minutiae.emplace_back(i < 50 ? 20 + 4 * i : 700, 30 + 3 * i);
  write("wide.iso", isoRecord(800, 400, minutiae));
  const Outcome kept = runTool("convert " + path("wide.iso") + " " + path("w.cmp") + " --to compact");
  ASSERT_EQ(kept.exitCode, 0) << kept.output;
  EXPECT_NE(kept.output.find("only the first 50 of 60 minutiae fit"), std::string::npos) << kept.output;
  const json compact = json::parse(runTool("inspect --json " + path("w.cmp"), false).output);
  ASSERT_EQ(compact["minutiae"].size(), 50u);
  // The coordinates must come back exactly, neither scaled nor moved, as they already lie in the
  // range the template holds.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(compact["minutiae"][i]["x"], minutiae[i].first);
    EXPECT_EQ(compact["minutiae"][i]["y"], minutiae[i].second);
  }
}

}  // namespace

// The standard records of every edition (data/interop/formats, written by an independent
// library): inspect shows the edition and every view, convert writes each edition as that
// library does, and match and identify read them all, saying when they converted one.
TEST_F(TavroTool, EveryEditionIsShownConvertedAndMatched) {
  const fs::path formats = fs::path(TAVRO_DATA_DIR) / "interop" / "formats";
  if (!fs::exists(formats / "iso2005" / "101_1.iso")) TAVRO_DATA_MISSING(formats);
  auto fixture = [&](const std::string& f) { return (formats / f).string(); };
  const std::string source = fixture("iso2005/101_1.iso"), partner = fixture("iso2005/101_2.iso");
  // The score of the plain ISO 2005 pair is the yardstick. Each other edition of 101_1 is matched
  // with the same partner and has to reach it.
  const json self = json::parse(runTool("match --json " + source + " " + partner).output);

  const struct {
    const char* file;
    const char* edition;
    const char* convertedFrom;  // null: read as it stands
  } cases[] = {{"iso2005/101_1.iso", "iso2005", nullptr},
               {"iso2005-1000dpi/101_1.iso", "iso2005", "iso2005"},
               {"iso2011/101_1.iso", "iso2011", "iso2011"},
               {"ansi2004/101_1.ansi", "ansi2004", nullptr},
               {"ansi2009/101_1.ansi", "ansi2009", "ansi2009"}};
  // Takes each edition through inspect, match and convert. Two are read as they stand. The record
  // at 1000 dpi is reported as converted although its edition is iso2005 too, so the edition's
  // name alone does not decide it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const json shown = json::parse(runTool("inspect --json " + fixture(c.file)).output);
    EXPECT_EQ(shown["edition"], c.edition);
    ASSERT_EQ(shown["views"].size(), 1u);
    EXPECT_EQ(shown["views"][0]["minutiae"].size(), 23u);
    // The table's null pointer is turned into a JSON null by hand, because building a JSON string
    // from a null char pointer is not allowed.
    EXPECT_EQ(shown["converted_from"], c.convertedFrom ? json(c.convertedFrom) : json(nullptr));

    const json m = json::parse(runTool("match --json " + fixture(c.file) + " " + partner).output);
    EXPECT_EQ(m["first_converted_from"], c.convertedFrom ? json(c.convertedFrom) : json(nullptr));
    EXPECT_EQ(m["second_converted_from"], nullptr);
    EXPECT_EQ(m["score"], self["score"]);  // these few keep the source's score

    ASSERT_EQ(runTool("convert " + source + " " + path("out") + " --to " + c.edition).exitCode, 0);
    // The one folder with a dash in its name is the 1000 dpi variant. The conversion starts from
    // the ordinary record and names no resolution, so its bytes are not compared with that file;
    // the other four must be equal byte for byte.
    if (std::string(c.file).find('-') == std::string::npos) {
      EXPECT_EQ(slurp(path("out")), slurp(fixture(c.file)));
    }
  }

  // Two views: both shown, either one converted alone, a view that is not there refused.
  const json two = json::parse(runTool("inspect --json " + fixture("iso2005-twoviews/101_1.iso")).output);
  // Views are counted from 0, so --view 1 is the second of the two, and --view 2 below asks for
  // one past the last and is refused.
  ASSERT_EQ(two["views"].size(), 2u);
  EXPECT_EQ(two["views"][1]["finger_position"], 3);
  ASSERT_EQ(runTool("convert " + fixture("iso2005-twoviews/101_1.iso") + " " + path("v1.ansi") +
                    " --to ansi2009 --view 1").exitCode, 0);
  // Taking one view out of two has to give a record with a single view, not a copy of both.
  EXPECT_EQ(json::parse(runTool("inspect --json " + path("v1.ansi")).output)["views"].size(), 1u);
  const Outcome noView = runTool("convert " + fixture("iso2005-twoviews/101_1.iso") + " " + path("x") +
                                 " --to iso2011 --view 2");
  EXPECT_EQ(noView.exitCode, 1);
  EXPECT_NE(noView.output.find("no view 2"), std::string::npos) << noView.output;

  // An ANSI 2004 record at 1000 dpi: its resolution bytes do not say ANSI, its lengths do.
  ASSERT_EQ(runTool("convert " + fixture("iso2005-1000dpi/101_1.iso") + " " + path("1000.ansi") +
                    " --to ansi2004").exitCode, 0);
  const json m1000 = json::parse(runTool("match --json " + path("1000.ansi") + " " + partner).output);
  EXPECT_EQ(m1000["first_converted_from"], "ansi2004");

  // identify takes every edition, and names the conversions.
  const json found = json::parse(runTool("identify --json " + fixture("ansi2009/101_1.ansi") + " " +
                                         fixture("iso2011/101_2.iso") + " " + fixture("ansi2004/102_1.ansi")).output);
  EXPECT_EQ(found["probe_converted_from"], "ansi2009");
  EXPECT_EQ(found["gallery"], 2);
  EXPECT_EQ(found["candidates"][0]["template"], fixture("iso2011/101_2.iso"));
  EXPECT_EQ(found["candidates"][0]["converted_from"], "iso2011");
  // identify leaves the field out for a template read as it stands, whereas match writes it with
  // the value null. A reader of the JSON has to allow for both.
  EXPECT_FALSE(found["candidates"][1].contains("converted_from"));

  // A store keeps them as given and searches them converted.
  const std::string store = path("editions.db");
  ASSERT_EQ(runTool("enroll " + store + " " + fixture("ansi2009/101_2.ansi") + " " + fixture("iso2011/102_1.iso") +
                    " --id-from-name").exitCode, 0);
  const json stored = json::parse(runTool("identify --json " + source + " --store " + store).output);
  EXPECT_EQ(stored["gallery"], 2);
  // The names in the store are the file stems, as --id-from-name asks, so the candidate is "101_2"
  // and not a path.
  EXPECT_EQ(stored["candidates"][0]["template"], "101_2");
  EXPECT_EQ(stored["candidates"][0]["converted_from"], "ansi2009");
  const json pair = json::parse(runTool("match --json " + source + " " + fixture("ansi2009/101_2.ansi")).output);
  // The stored template was converted when it was searched, and its score must be the one match
  // gives for the same two files.
  EXPECT_EQ(stored["candidates"][0]["score"], pair["score"]);
}

// The progress line on a terminal: with many quick inputs on many threads its count only goes up
// and ends at the total; --quiet leaves it out.
TEST_F(TavroToolWithRecords, ProgressCountsNeverGoBack) {
  // Four hundred small inputs, each finished almost at once, make the threads report their
  // progress close together. That is when an older count could be printed after a newer one.
  constexpr int kInputs = 400;
  std::string inputs;
  const std::string bytes = slurp(record("101_2"));
  for (int k = 0; k < kInputs; ++k) {
    write("copy" + std::to_string(k) + ".iso", bytes);
    inputs += " " + path("copy" + std::to_string(k) + ".iso");
  }
  const struct {
    std::string args;
    const char* counted;
  } cases[] = {{"extract --threads 8" + inputs, "images"},  // none is an image: each fails at once
               {"identify --threads 8 " + record("101_1") + inputs, "templates read"},
               {"enroll --threads 8 " + path("store.db") + inputs, "files read"},
               {"synth --threads 8 " + path("synth") + " --fingers 10 --impressions 4", "impressions"}};
  const std::regex count(R"((\d+) / (\d+) )");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counted);
    constexpr std::size_t kImpressions = 10 * 4;
    const std::string counted = c.counted;
    // Each command counts something else. identify reads the probe as well, which makes 401, synth
    // counts 10 * 4 = 40 impressions, and the other two count the 400 inputs.
    const std::size_t total = counted == "templates read" ? kInputs + 1 : counted == "impressions" ? kImpressions : kInputs;
    // A wrong order between threads need not show in a single run, so each command is run three
    // times. The store is removed first so that each run enrols into a new one.
    for (int run = 0; run < 3; ++run) {
      fs::remove(path("store.db"));
      const Outcome o = runOnTerminal(c.args);
      std::vector<std::size_t> shown;
      std::string counts;  // as shown, for a failure's message
      // Picks each "k / n" out of the terminal's text, in the order shown. The total must be the
      // same in each of them, and the counts are kept for the checks after the loop.
      for (auto m = std::sregex_iterator(o.output.begin(), o.output.end(), count); m != std::sregex_iterator(); ++m) {
        EXPECT_EQ(std::stoul((*m)[2]), total);
        shown.push_back(std::stoul((*m)[1]));
        counts += " " + (*m)[1].str();
      }
      ASSERT_FALSE(shown.empty()) << o.output;
      // is_sorted accepts equal neighbours, so a count may be shown twice, but it may not go down.
      // The last one shown must be the total, or a user would be left looking at an unfinished
      // line.
      EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << counts;
      EXPECT_EQ(shown.back(), total);
    }
    fs::remove(path("store.db"));
    const Outcome quiet = runOnTerminal(c.args + " --quiet");
    // With --quiet neither the counter nor the word that goes with it may reach the terminal.
    EXPECT_EQ(quiet.output.find(" / "), std::string::npos) << quiet.output;
    EXPECT_EQ(quiet.output.find(c.counted), std::string::npos) << quiet.output;
  }
}

// The files of a folder (not its subfolders) by name, with their bytes.
static std::map<std::string, std::string> filesOf(const fs::path& dir) {
  // A directory is listed in no particular order, while the map sorts by name. Two folders can
  // then be compared with ==, which checks the names and the bytes in one step.
  std::map<std::string, std::string> out;
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = slurp(e.path());
  return out;
}

TEST_F(TavroTool, SynthWritesTheSameBytesOnAnyThreadCountAndAFingerAlone) {
  const std::string set = " --fingers 3 --impressions 2 --seed 9 -q";
  ASSERT_EQ(runTool("synth " + path("one") + set + " --threads 1").exitCode, 0);
  ASSERT_EQ(runTool("synth " + path("three") + set + " --threads 3").exitCode, 0);
  // --first counts from 0 and the file names from 1, so --first 1 makes the second finger, whose
  // files are named 2_1 and 2_2. They have to equal those of the full set, which means a finger
  // may not depend on the ones made before it.
  ASSERT_EQ(runTool("synth " + path("alone") + " --first 1 --fingers 1 --impressions 2 --seed 9 -q").exitCode, 0);
  const std::map<std::string, std::string> one = filesOf(dir_ / "one");
  // Three fingers with two impressions, each with an image and its ground truth, make 12 files.
  // The finger made alone has 4.
  ASSERT_EQ(one.size(), 12u);
  EXPECT_EQ(filesOf(dir_ / "three"), one);
  const std::map<std::string, std::string> alone = filesOf(dir_ / "alone");
  ASSERT_EQ(alone.size(), 4u);
  for (const auto& [name, bytes] : alone) EXPECT_EQ(bytes, one.at(name)) << name;
  EXPECT_TRUE(alone.count("2_1.png") && alone.count("2_2.truth.json"));

  // Each image is the size asked for, and its ground truth names it.
  for (int finger = 1; finger <= 3; ++finger)
    for (int impression = 1; impression <= 2; ++impression) {
      const std::string stem = std::to_string(finger) + "_" + std::to_string(impression);
      tavro::io::GreyImage img;
      std::string error;
      ASSERT_TRUE(tavro::io::readImage(path("one/" + stem + ".png"), img, error)) << stem << ": " << error;
      EXPECT_EQ(img.width, 388);
      EXPECT_EQ(img.height, 374);
      tavro::synth::Impression truth;
      ASSERT_TRUE(tavro::io::readTruthText(one.at(stem + ".truth.json"), truth, error)) << stem << ": " << error;
      EXPECT_EQ(truth.seed, 9u);
      // The ground truth counts fingers and impressions from 0 and the file names count from 1,
      // hence the subtraction: 3_2.png is finger 2, impression 1.
      EXPECT_EQ(truth.finger, static_cast<std::uint32_t>(finger - 1));
      EXPECT_EQ(truth.impression, static_cast<std::uint32_t>(impression - 1));
      EXPECT_EQ(truth.width, 388);
      EXPECT_FALSE(truth.minutiae.empty()) << stem;
    }
  // Another size, and another seed: other images.
  ASSERT_EQ(runTool("synth " + path("wide") + " --fingers 1 --impressions 1 --seed 9 --size 640x480 -q").exitCode, 0);
  tavro::io::GreyImage wide;
  std::string error;
  ASSERT_TRUE(tavro::io::readImage(path("wide/1_1.png"), wide, error)) << error;
  EXPECT_EQ(wide.width, 640);
  EXPECT_EQ(wide.height, 480);
  ASSERT_EQ(runTool("synth " + path("other") + " --fingers 1 --impressions 1 --seed 10 -q").exitCode, 0);
  // Finger and impression are the same as before and the seed alone differs, 10 in place of 9, so
  // the image must differ too.
  EXPECT_NE(slurp(dir_ / "other" / "1_1.png"), one.at("1_1.png"));
}

TEST_F(TavroTool, SynthRecordsAreTheExtractorsAndAreEnrolled) {
  const Outcome o = runTool("synth " + path("set") + " --fingers 2 --impressions 3 --seed 4 --store " + path("s.db"),
                            Streams::errorsOnly);
  ASSERT_EQ(o.exitCode, 0) << o.output;
  EXPECT_NE(o.output.find("2 fingers, 6 impressions"), std::string::npos) << o.output;
  // The records are counted as they are found and not assumed to be six. At least five of the six
  // impressions must have given one, and the store has to hold exactly as many entries.
  std::size_t records = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir_ / "set" / "records")) {
    ++records;
    // The record is what tavro extract makes of the image.
    const std::string stem = e.path().stem().string();
    // The image is extracted again on its own, and the record must match the one synth wrote. Here
    // -o is a name without an extension and stands for a folder, so the result lies in x under the
    // image's stem.
    ASSERT_EQ(runTool("extract " + path("set/" + stem + ".png") + " -o " + path("x") + " -q").exitCode, 0);
    EXPECT_EQ(slurp(e.path()), slurp(dir_ / "x" / (stem + ".iso"))) << stem;
  }
  EXPECT_GE(records, 5u) << o.output;
  const Outcome info = runTool("store-info --json " + path("s.db"), false);
  ASSERT_EQ(info.exitCode, 0) << info.output;
  EXPECT_EQ(nlohmann::json::parse(info.output)["entries"], records);
}

TEST_F(TavroTool, SynthRefusesBadArguments) {
  // A plain file, used below where synth expects a folder to write to.
  write("file", "x");
  const struct {
    std::string args;
    int exitCode;
    const char* says;
  } cases[] = {
      {"synth " + path("a"), 2, "--fingers"},
      {"synth " + path("a") + " --fingers 0", 2, "--fingers"},
      {"synth " + path("a") + " --fingers 1 --impressions 0", 2, "--impressions"},
      {"synth " + path("a") + " --fingers 1 --size 388", 2, "WIDTHxHEIGHT"},
      {"synth " + path("a") + " --fingers 1 --size 10x10", 2, "WIDTHxHEIGHT"},
      {"synth " + path("a") + " --fingers 1 --size 388x374x2", 2, "WIDTHxHEIGHT"},
      {"synth " + path("a") + " --fingers 2 --first 4294967295", 2, "past finger"},
      {"synth " + path("file") + " --fingers 1", 1, "file"},
      {"synth " + path("a") + " --fingers 1 --store " + path("missing/s.db"), 1, "missing"},
      {"synth " + path("a") + " --fingers 1 --store ftp://host/db", 2, "ftp"},
  };
  // Values that can be judged from the command line alone give code 2. A folder that cannot be
  // used and a store that cannot be opened give code 1.
  for (const auto& c : cases) {
    const Outcome o = runTool(c.args);
    EXPECT_EQ(o.exitCode, c.exitCode) << c.args << "\n" << o.output;
    EXPECT_NE(o.output.find(c.says), std::string::npos) << c.args << "\n" << o.output;
  }
  // None of the refused runs may have made the output folder, not even the one that failed on its
  // store.
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  // The last finger there is, named one past it.
  const Outcome last = runTool("synth " + path("last") + " --fingers 2 --first 4294967294 --impressions 1 -q");
  EXPECT_EQ(last.exitCode, 0) << last.output;
  // Fingers are numbered from 0 in 32 bits, so the second of two starting at 4294967294 is
  // 4294967295, the highest there is. File names count from 1, which gives 4294967296: a number
  // that no longer fits 32 bits and would become 0 if it were worked out in them.
  EXPECT_TRUE(fs::exists(dir_ / "last" / "4294967296_1.truth.json"));
}
