// Fuzz target of the template reader and the matcher: one input cut into two templates, read and
// matched through the C++ interface (which is given each template's size) and, when each
// template is complete by its own header, through the C exports with buffers of exactly the
// length that header declares.
//
// Input: byte 0 chooses the security level (low three bits: levels 1..8; bit 3 set: one of the
// unusual levels below) and the operation (bits 4..7, see kOperations);
// bytes 1..2 give the first template's length (modulo what is left); the rest are the templates.
#include "tavroapi.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz_support.h"
#include "tavro/tavro.h"

namespace {

using tavro::Status;
using tavro::fuzz::ExactBytes;
using tavro::MinutiaSet;
using tavro::ReaderOutcome;
namespace stages = tavro::stages;

constexpr std::int32_t kHandle = TAVRO_CONNECTION_HANDLE;

// Levels outside 1..8, and values whose low 16 bits are a level.
constexpr std::array<std::int32_t, 8> kUnusualLevels = {
    0, 9, -1, 0x10003, 0x10000, std::numeric_limits<std::int32_t>::min(),
    std::numeric_limits<std::int32_t>::max(), 0x7FFF0008};

// The work done besides the reader's checks: reading the first template for many matches and
// turning it, or a match through one of the exports or the read-once path, compared with the
// sized C++ form.
enum class Operation { read, codeMatch, codeMatchEx, isoMatchEx, readOnce, readOnceTurned };
constexpr Operation kOperations[16] = {
    Operation::read,        Operation::read,        Operation::read,        Operation::read,
    Operation::read,        Operation::codeMatch,   Operation::codeMatch,   Operation::codeMatch,
    Operation::codeMatch,   Operation::codeMatchEx, Operation::codeMatchEx, Operation::codeMatchEx,
    Operation::isoMatchEx,  Operation::readOnce,    Operation::readOnce,    Operation::readOnceTurned};

// The matcher's time grows with the fourth power of the counts, and sets of many minutiae with
// repeated relations (several on one position, on a line or a grid; the garbage of a block
// unscrambled with the wrong key) take up to thousands of times longer than a real pair, a few
// seconds under the sanitizers. So a pair whose counts multiply to more than kSmallPairs is
// matched only for one input in kLargeShare (chosen by a hash of the input, which the fuzzer
// cannot steer towards), and read otherwise: most executions go to the reader and small pairs.
constexpr int kSmallPairs = 32 * 32;
constexpr std::uint32_t kLargeShare = 256;

std::uint32_t inputHash(const std::uint8_t* data, std::size_t size) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

// Inputs that reached the matcher, reported when the process ends.
std::uint64_t gMatched = 0;
void reportMatched() {
  std::fprintf(stderr, "match_fuzzer: %llu inputs matched\n", static_cast<unsigned long long>(gMatched));
}

constexpr std::size_t kIncomplete = std::numeric_limits<std::size_t>::max();

// The bytes a template handed over without its size is read for, by the rule of the C header: a
// standard record up to the end of its minutia block (ISO 28 + 6n, ANSI 30 + 6n), a compact
// template 256 bytes, a record of neither layout up to the last resolution byte looked at.
// kIncomplete when the bytes end before that length is known.
std::size_t declaredLength(std::span<const std::uint8_t> t) {
  if (t.size() < sizeof stages::kFormatLetters) return kIncomplete;
  if (std::memcmp(t.data(), stages::kFormatLetters, sizeof stages::kFormatLetters) != 0)
    return stages::kCompactBytes;
  if (t.size() <= stages::kIsoXResolutionLow) return kIncomplete;
  if (t[stages::kIsoXResolutionLow] == stages::kStandardResolution) {
    if (t.size() <= stages::kIsoYResolutionLow) return kIncomplete;
    if (t[stages::kIsoYResolutionLow] != stages::kStandardResolution)
      return stages::kIsoYResolutionLow + 1;
    if (t.size() <= tavro::kIsoCountOffset) return kIncomplete;
    return stages::kIsoBlockOffset + stages::kMinutiaEntryBytes * t[tavro::kIsoCountOffset];
  }
  if (t.size() <= stages::kAnsiYResolutionLow) return kIncomplete;
  if (t[stages::kAnsiXResolutionLow] != stages::kStandardResolution ||
      t[stages::kAnsiYResolutionLow] != stages::kStandardResolution)
    return stages::kAnsiYResolutionLow + 1;
  if (t.size() <= stages::kAnsiCountOffset) return kIncomplete;
  return stages::kAnsiBlockOffset + stages::kMinutiaEntryBytes * t[stages::kAnsiCountOffset];
}

bool sameSet(const MinutiaSet& a, const MinutiaSet& b) {
  return a.count == b.count && a.width == b.width && a.height == b.height && a.x == b.x &&
         a.y == b.y && a.angle == b.angle && a.kind == b.kind && a.damaged == b.damaged;
}

bool isIso(ReaderOutcome o) {
  return o == ReaderOutcome::isoPlain || o == ReaderOutcome::isoKeyA || o == ReaderOutcome::isoKeyB;
}

bool isStandard(ReaderOutcome o) {
  return isIso(o) || o == ReaderOutcome::ansiPlain || o == ReaderOutcome::ansiKeyA ||
         o == ReaderOutcome::ansiKeyB;
}

// What an accepted standard record's set holds: only entries that passed the frame check (a
// block failing every check is cut to the key-B entries before the failing one, flagged, with
// zeros after), and no more than the record declares.
void checkStandardSet(std::span<const std::uint8_t> t, ReaderOutcome o, const MinutiaSet& set) {
  TAVRO_FUZZ_CHECK(!set.damaged || o == ReaderOutcome::isoKeyB || o == ReaderOutcome::ansiKeyB);
  if (!isStandard(o)) return;
  const std::size_t countOffset = isIso(o) ? tavro::kIsoCountOffset : stages::kAnsiCountOffset;
  const auto n = static_cast<std::size_t>(t[countOffset]);
  const auto count = static_cast<std::size_t>(set.count);
  TAVRO_FUZZ_CHECK(count <= std::min(n, tavro::kMinutiaSetCapacity));
  TAVRO_FUZZ_CHECK(set.damaged || count == std::min(n, tavro::kMinutiaSetCapacity));
  for (std::size_t i = 0; i < count; ++i)
    TAVRO_FUZZ_CHECK(set.x[i] <= set.width && set.y[i] >= 0 && set.y[i] <= set.height);
  if (o == ReaderOutcome::isoKeyB || o == ReaderOutcome::ansiKeyB) {
    // The key-B block, decoded here on its own: the set holds exactly its entries up to the
    // first one outside the frame, and is flagged when there is one.
    const std::size_t offset = countOffset + 1;
    std::vector<std::uint8_t> block(t.begin() + static_cast<std::ptrdiff_t>(offset),
                                    t.begin() + static_cast<std::ptrdiff_t>(offset + stages::kMinutiaEntryBytes * n));
    stages::unscrambleMinutiae(block.data(), tavro::kBuiltInScrambleKeys.b, static_cast<std::int16_t>(n));
    std::size_t passed = 0;
    for (; passed < n; ++passed) {
      const std::uint8_t* e = &block[stages::kMinutiaEntryBytes * passed];
      const auto x = static_cast<std::int16_t>(((e[0] & stages::kXHighMask) << 8) | e[1]);
      const auto y = static_cast<std::int16_t>((e[2] << 8) | e[3]);
      if (x > set.width || y > set.height || y < 0) break;
      if (passed < count) TAVRO_FUZZ_CHECK(set.x[passed] == x && set.y[passed] == y);
    }
    TAVRO_FUZZ_CHECK(set.damaged == (passed < n));
    TAVRO_FUZZ_CHECK(count == std::min(passed, tavro::kMinutiaSetCapacity));
  }
  if (set.damaged)
    for (std::size_t i = count; i < tavro::kMinutiaSetCapacity; ++i)
      TAVRO_FUZZ_CHECK(set.x[i] == 0 && set.y[i] == 0 && set.angle[i] == 0 && set.kind[i] == 0);
}

// The sized reader reads the template exactly up to its declared length: the same set from those
// bytes alone, a refusal as truncated one byte short of them or whenever they are not all there.
// Returns the declared length.
std::size_t checkReader(const ExactBytes& t) {
  MinutiaSet whole;
  const ReaderOutcome o = tavro::readTemplate(t.span(), whole);
  const std::size_t length = declaredLength(t.span());
  if (length == kIncomplete || length > t.size()) {
    TAVRO_FUZZ_CHECK(o == ReaderOutcome::truncated);
    return length;
  }
  TAVRO_FUZZ_CHECK(o != ReaderOutcome::truncated);
  const ExactBytes exact(t.span().first(length));
  MinutiaSet part;
  TAVRO_FUZZ_CHECK(tavro::readTemplate(exact.span(), part) == o);
  TAVRO_FUZZ_CHECK(sameSet(part, whole));
  const ExactBytes short1(t.span().first(length - 1));
  MinutiaSet none;
  TAVRO_FUZZ_CHECK(tavro::readTemplate(short1.span(), none) == ReaderOutcome::truncated);
  TAVRO_FUZZ_CHECK(sameSet(none, MinutiaSet{}));
  if (tavro::isAccepted(o)) {
    TAVRO_FUZZ_CHECK(whole.count >= 0 &&
                     static_cast<std::size_t>(whole.count) <= tavro::kMinutiaSetCapacity);
    checkStandardSet(t.span(), o, whole);
  } else {
    TAVRO_FUZZ_CHECK(sameSet(whole, MinutiaSet{}));  // a refusal leaves the set as it was
  }
  return length;
}

// A result's code agrees with its score and the level.
void checkDecision(const tavro::TemplateMatch& r, std::int32_t level) {
  const std::int32_t threshold = tavro::securityThreshold(level);
  TAVRO_FUZZ_CHECK(r.score <= 100000u);
  if (threshold == tavro::kBadSecurityLevel) {
    TAVRO_FUZZ_CHECK(r.code == Status::badSecurityLevel);
    TAVRO_FUZZ_CHECK(r.score == 0);
    return;
  }
  if (r.code == Status::matcherError) return;
  TAVRO_FUZZ_CHECK(r.code == (r.score >= static_cast<std::uint32_t>(threshold) ? Status::ok
                                                                               : Status::noMatch));
}

bool sameMatch(const tavro::TemplateMatch& a, const tavro::TemplateMatch& b) {
  return a.code == b.code && a.score == b.score && a.first == b.first && a.second == b.second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavro::fuzz::Input in(data, size);
  const std::uint8_t selector = in.byte();
  const std::int32_t level = (selector & 0x08) != 0
                                 ? kUnusualLevels[selector & 0x07]
                                 : static_cast<std::int32_t>((selector & 0x07) + 1);
  const Operation chosen = kOperations[selector >> 4];
  const std::size_t split = in.u16() % (in.rest().size() + 1);
  const ExactBytes first(in.take(split));
  const ExactBytes second(in.rest());

  const std::size_t firstLength = checkReader(first);
  const std::size_t secondLength = checkReader(second);

  // (A refused template is matched as an empty set: a pair with one is small.)
  MinutiaSet a, b;
  (void)tavro::readTemplate(first.span(), a);
  (void)tavro::readTemplate(second.span(), b);
  const bool small = a.count * b.count <= kSmallPairs;
  const Operation operation =
      small || inputHash(data, size) % kLargeShare == 0 ? chosen : Operation::read;
  if (operation == Operation::read) {
    // Read once for matching, with the turned forms of an ISO record, and turned in place as the
    // exports turn their copy.
    const tavro::ReadTemplate t = tavro::readForMatching(first.span(), true);
    MinutiaSet plain;
    TAVRO_FUZZ_CHECK(t.outcome == tavro::readTemplate(first.span(), plain));
    TAVRO_FUZZ_CHECK(sameSet(t.set, plain));
    TAVRO_FUZZ_CHECK(t.turned.size() == (isIso(t.outcome) ? 3u : 0u));
    auto tableFits = [](const tavro::ReadSet& s) {
      const auto n = static_cast<std::size_t>(s.set.count);
      return s.pairs.empty() || s.pairs.size() == n * n;
    };
    TAVRO_FUZZ_CHECK(tableFits(t));
    for (const tavro::ReadSet& s : t.turned) TAVRO_FUZZ_CHECK(tableFits(s));
    if (isIso(t.outcome)) {
      ExactBytes turned(first.span().first(firstLength));
      stages::rotateHalfTurn(turned.data(), turned.size());
      stages::rotateQuarterTurn(turned.data(), turned.size());
    }
    return 0;
  }

  static const bool registered = std::atexit(reportMatched) == 0;
  (void)registered;
  ++gMatched;
  const tavro::TemplateMatch sized = tavro::matchTemplates(first.span(), second.span(), level);
  checkDecision(sized, level);
  if (tavro::securityThreshold(level) != tavro::kBadSecurityLevel &&
      (!tavro::isAccepted(sized.first) || !tavro::isAccepted(sized.second)))
    TAVRO_FUZZ_CHECK(sized.code == Status::matcherError);  // a refused template is an empty set

  const bool complete = firstLength <= first.size() && secondLength <= second.size();
  switch (operation) {
    case Operation::read:
      break;
    case Operation::codeMatch:
      if (complete) {
        const ExactBytes a(first.span().first(firstLength));
        const ExactBytes b(second.span().first(secondLength));
        TAVRO_FUZZ_CHECK(FP_CodeMatch(kHandle, a.data(), b.data(), level) == tavro::toCode(sized.code));
      }
      break;
    case Operation::codeMatchEx:
    case Operation::isoMatchEx:
      if (complete) {
        ExactBytes a(first.span().first(firstLength));
        const ExactBytes b(second.span().first(secondLength));
        std::uint32_t score = 0xDEADBEEF;
        const std::int32_t code = operation == Operation::codeMatchEx
                                      ? FP_CodeMatchEx(kHandle, a.data(), b.data(), level, &score)
                                      : FP_ISOminutiaMatchEx(kHandle, a.data(), b.data(), level, &score);
        TAVRO_FUZZ_CHECK(a.equals(first.span().first(firstLength)));  // the caller's bytes stay
        tavro::TemplateMatch ex;
        ex.code = static_cast<Status>(code);
        ex.score = score;
        checkDecision(ex, level);
        TAVRO_FUZZ_CHECK(code != tavro::toCode(Status::matcherError));
        // The unturned try is the plain match; only an ISO record is also tried turned.
        const std::uint32_t unturned = sized.code == Status::matcherError ? 0 : sized.score;
        TAVRO_FUZZ_CHECK(score >= unturned);
        if (!isIso(sized.first)) TAVRO_FUZZ_CHECK(score == unturned);
      }
      break;
    case Operation::readOnce: {
      const tavro::ReadTemplate a = tavro::readForMatching(first.span(), false);
      const tavro::ReadTemplate b = tavro::readForMatching(second.span(), false);
      tavro::MatchWorkspace workspace;
      TAVRO_FUZZ_CHECK(sameMatch(tavro::matchRead(a, b, level, false, workspace), sized));
      break;
    }
    case Operation::readOnceTurned: {
      const tavro::TemplateMatch turned =
          tavro::matchTemplatesAllOrientations(first.span(), second.span(), level);
      checkDecision(turned, level);
      const tavro::ReadTemplate a = tavro::readForMatching(first.span(), true);
      const tavro::ReadTemplate b = tavro::readForMatching(second.span(), false);
      tavro::MatchWorkspace workspace;
      const tavro::TemplateMatch once = tavro::matchRead(a, b, level, true, workspace);
      TAVRO_FUZZ_CHECK(once.code == turned.code && once.score == turned.score);
      break;
    }
  }
  return 0;
}
