// tavro synth: a set of synthetic fingers, each finger's master made once on one thread and its
// impressions from it, written as grey PNG images in the FVC layout (FINGER_IMPRESSION.png,
// both counted from 1) with their ground truth beside them (FINGER_IMPRESSION.truth.json), and
// on request their ISO records (records/FINGER_IMPRESSION.iso) and the records' enrolment.
// Every file is a function of (seed, finger, impression) alone: the same bytes whatever the
// thread count.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "tavro/tavro.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCommand = "tavro synth";
constexpr const char* kRecordsFolder = "records";
// The sides asked of the generator: from a sensor's smallest window on a finger to a large
// sensor, and of a size the extraction takes (so that every image can be extracted and read back).
constexpr int kMinSide = 128;
constexpr int kMaxSide = 2048;

// Both numbers count from 0 inside and from 1 in names: finger 0, impression 2 gives 1_3. The
// addition is done in 64 bits, so the last finger, 4294967295, is named 4294967296 instead of
// wrapping to 0.
std::string stem(std::uint32_t finger, std::uint32_t impression) {
  return std::to_string(static_cast<std::uint64_t>(finger) + 1) + "_" +
         std::to_string(static_cast<std::uint64_t>(impression) + 1);
}

// The whole text must be the number: from_chars takes no leading space or plus sign, and at == end
// refuses a tail as in 300px. A value too large for int sets ec and is refused as well.
bool parseSide(std::string_view text, int& side) {
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, side);
  return ec == std::errc() && at == end && side >= kMinSide && side <= kMaxSide;
}

}  // namespace

// Splits at the first x or X. For 300x400x1 the second side is read as 400x1 and refused for its
// tail. The width and height given are changed only on success.
bool parseSize(const std::string& text, int& width, int& height, std::string& error) {
  const std::size_t x = text.find_first_of("xX");
  int w = 0, h = 0;
  if (x == std::string::npos || !parseSide(std::string_view(text).substr(0, x), w) ||
      !parseSide(std::string_view(text).substr(x + 1), h) || !extractionSizeSupported(w, h)) {
    error = "--size must be WIDTHxHEIGHT, each side " + std::to_string(kMinSide) + " to " +
            std::to_string(kMaxSide) + " pixels, not \"" + shown(text) + "\"";
    return false;
  }
  width = w;
  height = h;
  return true;
}

// Returns 2 for bad arguments and 1 for a failed run; with a store, the last status is that of
// enrollCommand, which takes the record files just written.
int synthCommand(const SynthOptions& o) {
  if (o.fingers == 0) {
    std::fprintf(stderr, "%s: --fingers must be at least 1\n", kCommand);
    return 2;
  }
  if (o.impressions == 0) {
    std::fprintf(stderr, "%s: --impressions must be at least 1\n", kCommand);
    return 2;
  }
  // The sum is made in 64 bits so that it cannot wrap: first 4294967295 with 1 finger passes, with
  // 2 it is refused. This keeps o.first + k below within 32 bits, and it relies on fingers being
  // at least 1.
  if (static_cast<std::uint64_t>(o.first) + o.fingers - 1 > UINT32_MAX) {
    std::fprintf(stderr, "%s: the fingers run past finger %u, the last there is\n", kCommand, UINT32_MAX);
    return 2;
  }
  // Enrolment reads the record files, so naming a store turns the records on.
  const bool records = o.records || !o.store.empty();
  // A store that cannot be had costs no generation.
  if (!o.store.empty())
    if (const int status = checkStore(kCommand, o.store, o.busyTimeout); status != 0) return status;
  if (!makeFolder(kCommand, o.output)) return 1;
  const std::string recordDir = (fs::path(o.output) / kRecordsFolder).string();
  if (records && !makeFolder(kCommand, recordDir)) return 1;

  const std::size_t total = static_cast<std::size_t>(o.fingers) * o.impressions;
  // Shared by the progress line and the messages of the workers, so that their output does not
  // mix.
  std::mutex print;
  ProgressLine progress(showsProgress(o.quiet, false, total), total, "impressions", print);
  synth::ImpressionSettings settings;
  settings.width = o.width;
  settings.height = o.height;

  std::atomic<std::uint32_t> next{0};
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> notExtracted{0};
  // One slot for each impression, placed by finger and impression and not by finishing time, so
  // threads write to separate elements and the enrolment order does not depend on them.
  std::vector<std::string> recordFiles(records ? total : 0);
  // Bytes rather than vector<bool>, which packs flags into shared words, so that threads setting
  // neighbouring slots would race.
  std::vector<std::uint8_t> recordWritten(records ? total : 0, 0);
  // Takes the print mutex itself, so it must not be called with that mutex held. Setting failed
  // makes the other workers stop at their next loop test; files already written stay.
  const auto fail = [&](const std::string& message) {
    const std::lock_guard<std::mutex> lock(print);
    if (progress.on()) std::fputc('\n', stderr);
    std::fprintf(stderr, "%s: %s\n", kCommand, message.c_str());
    failed = true;
  };

  // Work is handed out by whole fingers, so threads beyond the number of fingers would have
  // nothing to do.
  const int threads = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(threadCount(o.threads)), o.fingers));
  runOnThreads(threads, [&] {
    for (std::uint32_t k = next++; k < o.fingers && !failed; k = next++) {
      const std::uint32_t finger = o.first + k;
      try {
        const synth::MasterFingerprint master = synth::makeMaster(o.seed, finger);
        // The master is made once and stays with this thread for all the finger's impressions.
        for (std::uint32_t i = 0; i < o.impressions && !failed; ++i) {
          const synth::Impression imp = synth::makeImpression(master, i, settings);
          const std::string name = stem(finger, i);
          const fs::path base = fs::path(o.output) / name;
          const std::vector<std::uint8_t> png = encodeGreyPng(imp.width, imp.height, imp.image);
          const std::string truth = truthText(imp);
          std::string error;
          if (png.empty()) {
            fail(shown(name) + ": the image could not be encoded");
            return;
          }
          if (!writeBytes(base.string() + ".png", png.data(), png.size(), error) ||
              !writeBytes(base.string() + ".truth.json", reinterpret_cast<const std::uint8_t*>(truth.data()),
                          truth.size(), error)) {
            fail(shown(base.string()) + ": " + error);
            return;
          }
          if (records) {
            // With 4 impressions a finger, k = 2 and i = 1 give slot 9. It uses k and not the
            // finger number, which may start far above 0.
            const std::size_t slot = static_cast<std::size_t>(k) * o.impressions + i;
            const ExtractedRecord r = extractRecord(impressionImage(imp));
            // A failed extraction does not end the run: the image and its truth are kept, and the
            // slot's flag stays 0, so enrolment passes over it.
            if (r.code != Status::ok) {
              ++notExtracted;
              // Held only to the end of this branch, so it is released before progress.step(),
              // whose progress line was given the same mutex.
              const std::lock_guard<std::mutex> lock(print);
              if (progress.on()) std::fputc('\n', stderr);
              std::fprintf(stderr, "%s: %s: no record: %s\n", kCommand, shown(name).c_str(),
                           extractionError(r.code).c_str());
            } else {
              recordFiles[slot] = (fs::path(recordDir) / (name + ".iso")).string();
              if (!writeBytes(recordFiles[slot], r.record.data(), r.record.size(), error)) {
                fail(shown(recordFiles[slot]) + ": " + error);
                return;
              }
              // Set only after the write succeeded; the path alone does not show that the file is
              // there.
              recordWritten[slot] = 1;
            }
          }
          progress.step();
        }
      } catch (const std::bad_alloc&) {
        fail("finger " + std::to_string(finger) + ": out of memory");
      } catch (const std::invalid_argument& e) {
        fail(std::string("cannot make finger ") + std::to_string(finger) + ": " + e.what());
      }
    }
  });
  progress.finish();
  // A failed run enrols nothing, even if some records were written.
  if (failed) return 1;

  std::size_t written = 0;
  for (std::uint8_t w : recordWritten) written += w;
  if (!o.quiet) {
    std::string line = plural(o.fingers, "finger", "fingers") + ", " + plural(total, "impression", "impressions") +
                       " in " + shown(o.output);
    if (records) line += ", " + plural(written, "record", "records");
    if (notExtracted > 0) line += " (" + plural(notExtracted, "impression", "impressions") + " not extracted)";
    std::fprintf(stderr, "%s: %s\n", kCommand, line.c_str());
  }
  // Impressions that were not extracted are only counted in the summary; they do not change the
  // status.
  if (o.store.empty()) return 0;
  EnrollOptions enroll;
  enroll.store = o.store;
  for (std::size_t slot = 0; slot < recordFiles.size(); ++slot)
    if (recordWritten[slot]) enroll.inputs.push_back(recordFiles[slot]);
  // The stem becomes the id, so records/1_2.iso is enrolled as 1_2.
  enroll.idFromName = true;
  enroll.label = "synthetic seed " + std::to_string(o.seed);
  enroll.threads = o.threads;
  enroll.quiet = o.quiet;
  enroll.busyTimeout = o.busyTimeout;
  if (enroll.inputs.empty()) {
    std::fprintf(stderr, "%s: no record to enrol\n", kCommand);
    return 1;
  }
  return enrollCommand(enroll);
}

}  // namespace tavro::cli
