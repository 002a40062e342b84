// tavro convert: a template (or image) written as a plain or scrambled ISO record or as a
// compact template.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "tavro/tavro.h"

namespace tavro::cli {

int convertCommand(const std::string& input, const std::string& output, const std::string& to) {
  MinutiaSet set;
  ReaderOutcome o = ReaderOutcome::notATemplate;
  if (!readSetFrom("tavro convert", input, set, o)) return 1;
  const std::uint32_t key = kBuiltInScrambleKeys.a;
  std::vector<std::uint8_t> out;
  if (to == "iso") {
    out = encodeIso(set);
  } else if (to == "scrambled") {
    out = encodeIsoScrambled(set, key);
  } else if (to == "compact") {
    const CompactEncoding compact = encodeCompactScrambled(set, key);
    out.assign(compact.bytes.begin(), compact.bytes.end());
    if (compact.dropped > 0)
      std::fprintf(stderr, "tavro convert: %s: only the first 50 of %d minutiae fit a compact template\n",
                   input.c_str(), set.count);
    if (compact.fit == CompactFit::shifted)
      std::fprintf(stderr, "tavro convert: %s: minutiae shifted into the 256 x 256 frame\n", input.c_str());
    if (compact.fit == CompactFit::scaled)
      std::fprintf(stderr, "tavro convert: %s: coordinates scaled into the 256 x 256 frame\n", input.c_str());
  } else {
    std::fprintf(stderr, "tavro convert: --to takes iso, scrambled or compact\n");
    return 2;
  }
  if (!writeFile(output, out.data(), out.size())) {
    std::fprintf(stderr, "tavro convert: %s: cannot be written\n", output.c_str());
    return 1;
  }
  std::printf("%s (%s) -> %s (%s, %zu bytes)\n", input.c_str(), outcomeName(o, set.damaged), output.c_str(),
              to.c_str(), out.size());
  return 0;
}

}  // namespace tavro::cli
