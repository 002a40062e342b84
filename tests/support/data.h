// The folders the tests read their data from: TAVRO_DATA_DIR (the prints and third-party records,
// by default the repository's data/) and TAVRO_GOLDEN_DIR (the cross-check tables, dumps and
// scores), both CMake cache variables. Missing data fails a test and names what was looked for.
#pragma once

#include <filesystem>
#include <string>

namespace tavro::testdata {

inline std::string missing(const std::filesystem::path& path) {
  return "test data missing: " + path.string() +
         " (the folders are set by the CMake cache variables TAVRO_DATA_DIR and TAVRO_GOLDEN_DIR)";
}

}  // namespace tavro::testdata
