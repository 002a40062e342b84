// The folders the tests read their data from: TAVRO_DATA_DIR (the prints and third-party records,
// by default the repository's data/) and TAVRO_GOLDEN_DIR (the cross-check tables, dumps and
// scores), both CMake cache variables. Missing data fails a test and names what was looked for,
// with one exception: the cross-check folder is not part of the repository (it belongs to the
// independent implementation and is read where it lies), so when that folder is absent as a whole
// the tests that compare with it are skipped, each saying so; a file missing from a present
// cross-check folder still fails.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tavro::testdata {

inline std::string missing(const std::filesystem::path& path) {
  return "test data missing: " + path.string() +
         " (the folders are set by the CMake cache variables TAVRO_DATA_DIR and TAVRO_GOLDEN_DIR)";
}

// True when `path` lies in the cross-check folder and that folder is absent altogether.
inline bool crossCheckFolderAbsent(const std::filesystem::path& path) {
  const std::string golden = TAVRO_GOLDEN_DIR;
  return path.string().rfind(golden, 0) == 0 && !std::filesystem::is_directory(golden);
}

inline std::string crossCheckAbsent() {
  return std::string("cross-check folder absent: ") + TAVRO_GOLDEN_DIR +
         " (kept outside the repository; set TAVRO_GOLDEN_DIR to compare with it)";
}

}  // namespace tavro::testdata

// In a test body: data that should be at `where` is missing. Fails the test, or skips it when the
// path is in an absent cross-check folder.
#define TAVRO_DATA_MISSING(where)                                                  \
  do {                                                                             \
    const std::filesystem::path missingPath_ = (where);                            \
    if (tavro::testdata::crossCheckFolderAbsent(missingPath_))                     \
      GTEST_SKIP() << tavro::testdata::crossCheckAbsent();                         \
    FAIL() << tavro::testdata::missing(missingPath_);                              \
  } while (false)
