// tavro convert: a template (or image) written as a plain or scrambled ISO record or as a
// compact template.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "io/image_io.h"
#include "io/template_views.h"
#include "templates/templates.h"

namespace tavro::cli {

using templates::ReaderOutcome;

int convertCommand(const std::string& input, const std::string& output, const std::string& to) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!loadTemplate(input, bytes, error)) {
    std::fprintf(stderr, "tavro convert: %s: %s\n", input.c_str(), error.c_str());
    return 1;
  }
  templates::MinutiaSet set;
  const ReaderOutcome o = templates::readTemplate(std::span<const std::uint8_t>(bytes), set);
  if (!templates::isAccepted(o)) {
    std::fprintf(stderr, "tavro convert: %s: refused: %s\n", input.c_str(), io::refusalReason(o).c_str());
    return 1;
  }
  const std::uint32_t key = templates::kBuiltInScrambleKeys.a;
  std::vector<std::uint8_t> out;
  if (to == "iso") {
    out = templates::encodeIso(set);
  } else if (to == "scrambled") {
    out = templates::encodeIsoScrambled(set, key);
  } else if (to == "compact") {
    const templates::CompactEncoding compact = templates::encodeCompactScrambled(set, key);
    out.assign(compact.bytes.begin(), compact.bytes.end());
    if (compact.dropped > 0)
      std::fprintf(stderr, "tavro convert: %s: only the first 50 of %d minutiae fit a compact template\n",
                   input.c_str(), set.count);
    if (compact.fit == templates::CompactFit::shifted)
      std::fprintf(stderr, "tavro convert: %s: minutiae shifted into the 256 x 256 frame\n", input.c_str());
    if (compact.fit == templates::CompactFit::scaled)
      std::fprintf(stderr, "tavro convert: %s: coordinates scaled into the 256 x 256 frame\n", input.c_str());
  } else {
    std::fprintf(stderr, "tavro convert: --to takes iso, scrambled or compact\n");
    return 2;
  }
  if (!io::writeFile(output, out.data(), out.size())) {
    std::fprintf(stderr, "tavro convert: %s: cannot be written\n", output.c_str());
    return 1;
  }
  std::printf("%s (%s) -> %s (%s, %zu bytes)\n", input.c_str(), io::outcomeName(o, set.damaged), output.c_str(),
              to.c_str(), out.size());
  return 0;
}

}  // namespace tavro::cli
