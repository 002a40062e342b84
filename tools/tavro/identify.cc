// tavro identify: a probe searched for in a gallery of templates (1:N), or the score matrix of
// them all.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "tavro/tavro.h"

namespace tavro::cli {

namespace fs = std::filesystem;
using json = nlohmann::json;

int identifyCommand(const IdentifyOptions& o) {
  if (const std::string problem = checkSecurityLevel(o.level); !problem.empty()) {
    std::fprintf(stderr, "tavro identify: %s\n", problem.c_str());
    return 2;
  }
  // The gallery, read once into match-ready sets. A folder's regular files are taken in name
  // order (its subfolders are not walked); an entry whose type cannot be told, a symbolic link
  // loop for one, is reported and left out like a file that cannot be read.
  std::vector<std::string> files;
  int unreadable = 0;
  auto leaveOut = [&](const std::string& name, const std::string& reason) {
    std::fprintf(stderr, "tavro identify: %s: %s (left out)\n", name.c_str(), reason.c_str());
    ++unreadable;
  };
  for (const std::string& g : o.gallery) {
    std::error_code ec;
    if (!fs::is_directory(g, ec)) {
      files.push_back(g);
      continue;
    }
    std::vector<std::string> inDir;
    fs::directory_iterator it(g, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code typeError;
      if (it->is_regular_file(typeError)) {
        inDir.push_back(it->path().string());
      } else if (typeError) {
        leaveOut(it->path().string(), typeError.message());
      }
    }
    if (ec) leaveOut(g, "cannot list the folder: " + ec.message());
    std::sort(inDir.begin(), inDir.end());
    files.insert(files.end(), inDir.begin(), inDir.end());
  }
  // The probe first: the first template of every pair, so it carries the turns.
  ReadTemplate probe;
  std::string error;
  if (!loadForMatching(o.probe, o.rotations, probe, error)) {
    std::fprintf(stderr, "tavro identify: %s: %s\n", o.probe.c_str(), error.c_str());
    return 1;
  }
  const bool matrix = !o.matrix.empty();
  if (!matrix && !isAccepted(probe.outcome)) {
    std::fprintf(stderr, "tavro identify: %s: refused: %s\n", o.probe.c_str(), refusalReason(probe.outcome).c_str());
    return 1;
  }
  // In the matrix every template is also a first one: the probe is the gallery's first entry.
  // The rows' probes of the matrix keep their turns; the gallery keeps what matching reads.
  std::vector<std::string> names;
  std::vector<ReadTemplate> rows;
  Gallery gallery(o.compact ? GalleryLayout::compact : GalleryLayout::fast);
  if (matrix) {
    names.push_back(o.probe);
    gallery.add(probe);
    rows.push_back(std::move(probe));
  }
  for (const std::string& f : files) {
    ReadTemplate t;
    if (!loadForMatching(f, matrix && o.rotations, t, error)) {
      leaveOut(f, error);
      continue;
    }
    if (!isAccepted(t.outcome))
      std::fprintf(stderr, "tavro identify: %s: refused: %s\n", f.c_str(), refusalReason(t.outcome).c_str());
    names.push_back(f);
    gallery.add(t);
    if (matrix) rows.push_back(std::move(t));
  }
  gallery.shrinkToFit();
  const int threads = threadCount(o.threads);
  const SearchOptions search{o.level, o.rotations, threads};

  if (matrix) {
    const std::size_t n = gallery.size();
    std::ofstream csv(o.matrix);
    csv << "template";
    for (const std::string& name : names) csv << ',' << name;
    csv << '\n';
    for (std::size_t i = 0; i < n; ++i) {
      csv << names[i];
      for (const TemplateMatch& m : gallery.matchAll(rows[i], search)) csv << ',' << m.score;
      csv << '\n';
    }
    if (!csv) {
      std::fprintf(stderr, "tavro identify: %s: cannot be written\n", o.matrix.c_str());
      return 1;
    }
    std::printf("%zu x %zu scores -> %s\n", n, n, o.matrix.c_str());
    return unreadable == 0 ? 0 : 1;
  }

  const auto start = std::chrono::steady_clock::now();
  // Every entry ranked by the library (score, then gallery index); equal scores then go by name.
  std::vector<Candidate> ranked = gallery.identify(probe, gallery.size(), search);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::stable_sort(ranked.begin(), ranked.end(), [&](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return names[a.index] < names[b.index];
  });
  const std::size_t shown = std::min<std::size_t>(static_cast<std::size_t>(std::max(0, o.top)), ranked.size());
  json candidates = json::array();
  for (std::size_t r = 0; r < shown; ++r) {
    const Candidate& c = ranked[r];
    const bool matched = c.code == Status::ok;
    if (o.json) {
      candidates.push_back({{"rank", r + 1}, {"template", names[c.index]}, {"score", c.score}, {"match", matched}});
    } else {
      std::printf("%3zu  %-50s %6u  %s\n", r + 1, names[c.index].c_str(), c.score, matched ? "match" : "no match");
    }
  }
  if (o.json) {
    std::printf("%s\n", json{{"probe", o.probe}, {"level", o.level}, {"gallery", gallery.size()},
                             {"left_out", unreadable}, {"candidates", candidates},
                             {"seconds", seconds}}
                            .dump(2)
                            .c_str());
  } else {
    std::printf("%zu comparisons in %.3f s on %d thread%s\n", gallery.size(), seconds, threads, threads == 1 ? "" : "s");
  }
  return unreadable == 0 ? 0 : 1;
}

}  // namespace tavro::cli
