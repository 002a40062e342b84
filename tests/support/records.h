// Real ISO records for tests that need genuine templates as fixtures: this library's own records of
// eleven of the shared prints (data/<set>/pgm), extracted once per test binary on first use. The
// names are "<set>-<image>", e.g. "fvc2002-db1b-101_1"; the list is sorted, and pairs of one
// finger sit side by side (101_1, 101_2, 101_3; 102_1, 102_2; ...).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "extract/extract.h"
#include "support/pgm.h"
#include "tavroapi.h"
#include "templates/templates.h"

namespace tavro::testdata {

inline constexpr std::array<std::string_view, 11> kSharedRecordNames = {
    "fvc2002-db1b-101_1", "fvc2002-db1b-101_2", "fvc2002-db1b-101_3", "fvc2002-db1b-102_1",
    "fvc2002-db1b-102_2", "fvc2002-db1b-105_1", "fvc2004-db1b-101_1", "fvc2004-db1b-102_1",
    "fvc2004-db1b-102_2", "fvc2004-db1b-102_3", "fvc2004-db1b-103_1"};

// The print a shared record is made from.
inline std::filesystem::path sharedRecordPrint(std::string_view name) {
  const std::string n(name);
  const std::size_t dash = n.rfind('-');
  return std::filesystem::path(TAVRO_DATA_DIR) / n.substr(0, dash) / "pgm" / (n.substr(dash + 1) + ".pgm");
}

// The record of one shared print, cut to its length; empty when the print is missing or does not
// extract (the test then reports the print's path with TAVRO_DATA_MISSING).
inline const std::vector<std::uint8_t>& sharedRecord(std::string_view name) {
  static const std::map<std::string, std::vector<std::uint8_t>, std::less<>> records = [] {
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> out;
    for (std::string_view n : kSharedRecordNames) {
      std::vector<std::uint8_t>& record = out[std::string(n)];
      const auto pgm = testing::readPgm(sharedRecordPrint(n).string());
      if (!pgm) continue;
      record.assign(templates::isoRecordBytes(templates::kIsoRecordMaxMinutiae), 0);
      if (extract::extractIsoTemplate(TAVRO_CONNECTION_HANDLE, pgm->pixels.data(), pgm->width, pgm->height,
                                      record.data()) == Status::ok)
        record.resize(templates::isoRecordBytes(record[templates::kIsoCountOffset]));
      else
        record.clear();
    }
    return out;
  }();
  static const std::vector<std::uint8_t> none;
  const auto it = records.find(name);
  return it == records.end() ? none : it->second;
}

// Every shared record in the order of kSharedRecordNames; empty when any of them is missing.
inline std::vector<std::vector<std::uint8_t>> sharedRecords() {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::string_view n : kSharedRecordNames) {
    if (sharedRecord(n).empty()) return {};
    out.push_back(sharedRecord(n));
  }
  return out;
}

// The first shared print whose record is missing (for TAVRO_DATA_MISSING); the data folder when
// none is.
inline std::filesystem::path sharedRecordsMissing() {
  for (std::string_view n : kSharedRecordNames)
    if (sharedRecord(n).empty()) return sharedRecordPrint(n);
  return TAVRO_DATA_DIR;
}

}  // namespace tavro::testdata
