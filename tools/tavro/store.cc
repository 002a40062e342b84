// tavro enroll, remove and store-info: templates kept in an enrolment store (store/store.h).
// Enrolment reads every template (and extracts every image) on a pool of threads, then writes
// all the accepted ones in one transaction.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>

#include "commands.h"
#include "common.h"
#include "store/sha256.h"
#include "store/store.h"
#include "tavro/tavro.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The format name a reader outcome stands for, as entries record it.
const char* formatName(ReaderOutcome o) {
  // The key variants of a format share one name, so isoKeyA and isoPlain are both recorded as iso.
  // readInto calls this only for accepted outcomes.
  switch (o) {
    case ReaderOutcome::isoPlain:
    case ReaderOutcome::isoKeyA:
    case ReaderOutcome::isoKeyB:
      return "iso";
    case ReaderOutcome::ansiPlain:
    case ReaderOutcome::ansiKeyA:
    case ReaderOutcome::ansiKeyB:
      return "ansi";
    case ReaderOutcome::compactKeyA:
    case ReaderOutcome::compactKeyC:
      return "compact";
    default:
      return "refused";
  }
}

// The store a command names, parsed; false (the reason printed) when the URL is refused.
bool locate(const char* command, const std::string& url, store::Location& where) {
  // Only parses the URL and opens nothing; the commands here return 2 when it fails, against 1
  // when the store itself fails.
  std::string error;
  if (store::parseLocation(url, where, error)) return true;
  std::fprintf(stderr, "%s: %s\n", command, shown(error).c_str());
  return false;
}

// One input of an enrolment: what it was read into, or why it is refused.
struct Enrolment {
  // Kept apart from the entry's id, which may be only the file's stem, so that messages can name
  // what was read.
  std::string input;  // as given on the command line (or found in a folder)
  store::Entry entry;
  std::string error;  // empty when the entry is to be stored
  // Means nothing until put has run for this entry; error and stored tell whether it was kept.
  store::PutResult result = store::PutResult::exists;
  // Set only after the commit, since an empty error before that means no more than ready to be
  // stored.
  bool stored = false;
};

// Runs on the pool threads and writes only to its own Enrolment, so it needs no lock. The entry's
// template fields are filled only once the reader has accepted the bytes.
void readInto(Enrolment& e) {
  LoadedTemplate loaded = loadTemplate(e.input);
  if (!loaded.ok()) {
    e.error = loaded.error;
    return;
  }
  MinutiaSet set;
  const ReaderOutcome outcome = readBytes(loaded.bytes, set, e.error);
  // enrollCommand recognises a refusal only by a non-empty error, so this return relies on
  // readBytes having put its reason in e.error.
  if (!isAccepted(outcome)) return;
  e.entry.outcome = static_cast<int>(outcome);
  e.entry.format = formatName(outcome);
  e.entry.minutiae = set.count;
  // The digest must be taken before the next line moves the bytes away.
  e.entry.sha256 = store::sha256Hex(loaded.bytes);
  e.entry.templateBytes = std::move(loaded.bytes);
}

}  // namespace

// Returns 0 when the store opens, 2 for a refused URL and 1 for a store that fails. synthCommand
// calls it before generating anything, and enrollCommand opens the store again later.
int checkStore(const char* command, const std::string& url, double busyTimeout) {
  store::Location where;
  if (!locate(command, url, where)) return 2;
  try {
    // Opened, made if need be, and closed again.
    const std::unique_ptr<store::Store> s = store::Store::open(where, {true, busyTimeout});
  } catch (const store::StoreError& e) {
    std::fprintf(stderr, "%s: %s\n", command, shown(e.what()).c_str());
    return 1;
  }
  return 0;
}

// Runs in a fixed order: ids settled, store opened, inputs read in parallel, accepted entries
// written by this thread alone, then results reported. Returns 2 for bad arguments, 1 if anything
// was refused, left out or failed, and 0 otherwise.
int enrollCommand(const EnrollOptions& o) {
  constexpr const char* kCommand = "tavro enroll";
  store::Location where;
  if (!locate(kCommand, o.store, where)) return 2;
  // One label is shared by the whole run, so a bad one stops it; a bad id refuses only its own
  // input, in the workers below.
  if (o.label && !store::isStorableText(*o.label)) {
    std::fprintf(stderr, "%s: --label is not UTF-8 text\n", kCommand);
    return 2;
  }
  std::vector<std::string> files;
  std::vector<LeftOut> leftOut;
  for (const std::string& arg : o.inputs) {
    if (isStandardStream(arg)) {
      std::fprintf(stderr, "%s: standard input has no name to give its entry an id: enrol a file\n", kCommand);
      return 2;
    }
    expandGallery(arg, files, leftOut);
  }
  // Every id is known before any work starts: two inputs of one id are refused, both named, and
  // nothing is stored.
  std::vector<Enrolment> enrolments(files.size());
  // Maps each id to the index of the first file that claimed it.
  std::map<std::string, std::size_t> byId;
  bool clash = false;
  for (std::size_t k = 0; k < files.size(); ++k) {
    Enrolment& e = enrolments[k];
    e.input = files[k];
    // The stem drops the folder and the last extension, so a/1_2.iso and b/1_2.iso both become 1_2
    // and clash below, while as full names they would not.
    e.entry.id = o.idFromName ? fs::path(files[k]).stem().string() : files[k];
    e.entry.finger = o.finger;
    e.entry.label = o.label;
    // emplace leaves an existing key alone, so a third file with the same id is again reported
    // against the first.
    const auto [at, inserted] = byId.emplace(e.entry.id, k);
    if (inserted) continue;
    std::fprintf(stderr, "%s: %s and %s would both be the entry %s\n", kCommand, shown(files[at->second]).c_str(),
                 shown(files[k]).c_str(), shown(e.entry.id).c_str());
    clash = true;
  }
  // Tested after the loop so that every clash is printed in one run.
  if (clash) return 1;
  // Inputs left out do not stop the run, but they do make the final status 1. They go to stderr
  // even with JSON output, which lists them as well.
  for (const LeftOut& l : leftOut)
    std::fprintf(stderr, "%s: %s: %s\n", kCommand, shown(l.name).c_str(), shown(l.reason).c_str());

  // The store is opened (and made) first, so that one that cannot be had costs no extraction.
  std::unique_ptr<store::Store> s;
  try {
    s = store::Store::open(where, {true, o.busyTimeout});
  } catch (const store::StoreError& e) {
    std::fprintf(stderr, "%s: %s\n", kCommand, shown(e.what()).c_str());
    return 1;
  }

  // Hands each index to exactly one worker. The enrolments vector is not resized after this point,
  // so the workers' references into it stay valid without a lock.
  std::atomic<std::size_t> next{0};
  std::mutex print;
  ProgressLine progress(showsProgress(o.quiet, o.json, enrolments.size()), enrolments.size(), "files read", print);
  auto work = [&] {
    for (std::size_t k = next++; k < enrolments.size(); k = next++) {
      Enrolment& e = enrolments[k];
      try {
        // The id is tested first, so an input that could not be stored is not read at all.
        if (!store::isStorableText(e.entry.id)) e.error = "the id is not UTF-8 text";
        else readInto(e);
      } catch (const std::exception& x) {  // out of memory, for one: this input is refused
        // Caught for each input, so the worker goes on to the next one and only this input is
        // refused.
        e.error = x.what();
      }
      progress.step();
    }
  };
  // No more threads than files: 8 threads for 3 files become 3. The inner max keeps the count from
  // falling to 0 when there are no files.
  runOnThreads(std::min<int>(threadCount(o.threads), static_cast<int>(std::max<std::size_t>(1, enrolments.size()))),
               work);
  progress.finish();

  // Every accepted entry in one transaction: all of them are stored, or none.
  try {
    // If a StoreError is thrown before commit, the transaction is left uncommitted, and the catch
    // below reports that nothing was stored.
    store::Transaction t(*s);
    for (Enrolment& e : enrolments) {
      if (!e.error.empty()) continue;
      e.entry.enrolledAt = store::utcNow();
      e.result = s->put(e.entry, o.replace);
      // An id already in the store is no exception: without --replace this one entry becomes
      // refused and the rest of the transaction still commits.
      if (e.result == store::PutResult::exists) e.error = "id exists: " + e.entry.id + "; --replace replaces it";
    }
    t.commit();
  } catch (const store::StoreError& e) {
    std::fprintf(stderr, "%s: %s (nothing stored)\n", kCommand, shown(e.what()).c_str());
    return 1;
  }

  std::size_t stored = 0, replaced = 0;
  json results = json::array();
  for (Enrolment& e : enrolments) {
    // Reached only after a successful commit, so an entry without an error is now really in the
    // store.
    e.stored = e.error.empty();
    stored += e.stored ? 1 : 0;
    replaced += e.stored && e.result == store::PutResult::replaced ? 1 : 0;
    if (o.json) {
      // An input refused because its id exists has a filled entry, so the outcome, format and
      // minutiae are blanked by e.stored rather than taken as they are.
      results.push_back({{"input", e.input},
                         {"id", e.entry.id},
                         {"ok", e.stored},
                         {"replaced", e.stored && e.result == store::PutResult::replaced},
                         {"outcome", e.stored ? e.entry.outcome : 0},
                         {"format", e.stored ? e.entry.format : ""},
                         {"minutiae", e.stored ? e.entry.minutiae : 0},
                         {"error", e.error}});
    } else if (!e.stored) {
      std::fprintf(stderr, "%s: %s: %s (nothing stored)\n", kCommand, shown(e.input).c_str(), shown(e.error).c_str());
    } else {
      std::printf("%s: %s as %s (%s, %s)\n", shown(e.input).c_str(),
                  e.result == store::PutResult::replaced ? "replaced" : "stored", shown(e.entry.id).c_str(),
                  e.entry.format.c_str(), plural(static_cast<std::size_t>(e.entry.minutiae), "minutia", "minutiae").c_str());
    }
  }
  // Counts refused files only; what expandGallery left out never became an enrolment and is listed
  // separately.
  const std::size_t refused = enrolments.size() - stored;
  if (o.json) {
    json left = json::array();
    for (const LeftOut& l : leftOut) left.push_back({{"input", l.name}, {"reason", l.reason}});
    std::printf("%s\n", jsonText(json{{"store", where.shown}, {"results", results}, {"inputs", enrolments.size()},
                                      {"stored", stored}, {"replaced", replaced}, {"refused", refused},
                                      {"left_out", left}})
                             .c_str());
  } else {
    // The temporary string behind the replaced count lives until the end of the printf statement,
    // so its c_str is valid for the call.
    std::printf("%s, %zu stored%s, %zu refused -> %s\n", plural(enrolments.size(), "file", "files").c_str(), stored,
                replaced > 0 ? (" (" + std::to_string(replaced) + " replaced)").c_str() : "", refused,
                shown(where.shown).c_str());
  }
  // An empty list of files also gives 1, so enrolling an empty folder does not pass for success.
  return refused == 0 && leftOut.empty() && !enrolments.empty() ? 0 : 1;
}

// Returns 2 for a refused URL, 1 if the store fails or an id is missing, and 0 when every id was
// removed. A missing id does not undo the removal of the others.
int removeCommand(const RemoveOptions& o) {
  constexpr const char* kCommand = "tavro remove";
  store::Location where;
  if (!locate(kCommand, o.store, where)) return 2;
  // Filled inside the transaction but reported only after the commit, so no id is announced as
  // removed and then kept.
  std::vector<bool> removed(o.ids.size(), false);
  try {
    // Passes false where enrolment passes true, so removing does not make a new store.
    const std::unique_ptr<store::Store> s = store::Store::open(where, {false, o.busyTimeout});
    store::Transaction t(*s);
    // An id that is not UTF-8 text is in no store (and PostgreSQL would refuse the statement).
    for (std::size_t k = 0; k < o.ids.size(); ++k) removed[k] = store::isStorableText(o.ids[k]) && s->remove(o.ids[k]);
    t.commit();
  } catch (const store::StoreError& e) {
    std::fprintf(stderr, "%s: %s (nothing removed)\n", kCommand, shown(e.what()).c_str());
    return 1;
  }
  std::size_t missing = 0;
  json results = json::array();
  for (std::size_t k = 0; k < o.ids.size(); ++k) {
    missing += removed[k] ? 0 : 1;
    // An element of vector<bool> is a proxy object, so it is cast to a real bool before it goes
    // into the JSON.
    if (o.json) results.push_back({{"id", o.ids[k]}, {"removed", static_cast<bool>(removed[k])}});
    else if (removed[k]) std::printf("%s: removed\n", shown(o.ids[k]).c_str());
    else std::fprintf(stderr, "%s: %s: no such id\n", kCommand, shown(o.ids[k]).c_str());
  }
  const std::size_t gone = o.ids.size() - missing;
  if (o.json) {
    std::printf("%s\n",
                jsonText(json{{"store", where.shown}, {"results", results}, {"removed", gone}, {"missing", missing}})
                    .c_str());
  } else {
    std::printf("%zu removed, %zu missing -> %s\n", gone, missing, shown(where.shown).c_str());
  }
  return missing == 0 ? 0 : 1;
}

int storeInfoCommand(const std::string& url, bool asJson, double busyTimeout) {
  constexpr const char* kCommand = "tavro store-info";
  store::Location where;
  if (!locate(kCommand, url, where)) return 2;
  store::Summary info;
  try {
    // The store is a temporary that is closed at the end of this statement; everything printed
    // below comes from the summary in info.
    info = store::Store::open(where, {false, busyTimeout})->summary();
  } catch (const store::StoreError& e) {
    std::fprintf(stderr, "%s: %s\n", kCommand, shown(e.what()).c_str());
    return 1;
  }
  // Picks the wording and also the JSON key of the storage size: file_bytes for SQLite,
  // relation_bytes for PostgreSQL.
  const bool sqlite = where.backend == store::Backend::sqlite;
  if (asJson) {
    json formats = json::object();
    for (const auto& [name, count] : info.formats) formats[name] = count;
    std::printf("%s\n", jsonText(json{{"store", where.shown}, {"backend", sqlite ? "sqlite" : "postgresql"},
                                      {"schema_version", info.schemaVersion}, {"entries", info.entries},
                                      {"formats", formats}, {"template_bytes", info.templateBytes},
                                      {sqlite ? "file_bytes" : "relation_bytes", info.storageBytes}})
                             .c_str());
    return 0;
  }
  // Joined as name and count pairs, such as "ansi 2, iso 5". It stays empty for a store without
  // formats, and the parentheses below are then dropped too.
  std::string formats;
  for (const auto& [name, count] : info.formats)
    formats += (formats.empty() ? "" : ", ") + shown(name) + " " + std::to_string(count);
  std::printf("store: %s (%s, schema version %d)\n", shown(where.shown).c_str(), sqlite ? "SQLite" : "PostgreSQL",
              info.schemaVersion);
  std::printf("entries: %llu%s%s%s\n", static_cast<unsigned long long>(info.entries), formats.empty() ? "" : " (",
              formats.c_str(), formats.empty() ? "" : ")");
  std::printf("template bytes: %llu\n", static_cast<unsigned long long>(info.templateBytes));
  std::printf("%s: %llu bytes\n", sqlite ? "file size" : "relation size",
              static_cast<unsigned long long>(info.storageBytes));
  return 0;
}

}  // namespace tavro::cli
