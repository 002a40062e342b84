// tavro match: two templates (or images) scored at a security level.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <tuple>

#include "commands.h"
#include "common.h"
#include "tavro/tavro.h"

namespace tavro::cli {

using json = nlohmann::json;

namespace {

// The edition a record was converted from, or null.
json convertedFrom(const ReadingNotes& n) {
  // An unconverted record gives a JSON null here, so the key is present in the output either way.
  return n.convertedFrom.empty() ? json(nullptr) : json(n.convertedFrom);
}

// Starts with its own comma so that it can follow the outcome directly; an unconverted record adds
// nothing.
std::string convertedText(const ReadingNotes& n) {
  return n.convertedFrom.empty() ? "" : ", converted from " + n.convertedFrom;
}

}  // namespace

// Both inputs are loaded and accepted before the matcher runs. Failures on the way there, and a
// matcherError from it, return kMatchError; a completed comparison returns kMatchFound or
// kMatchNotFound.
int matchCommand(const MatchOptions& o) {
  ReadTemplate a, b;
  ReadingNotes notesA, notesB;
  std::string error;
  // One body serves both sides through pointers. Only the first template is loaded with
  // o.rotations; the second passes false. The same flag goes to matchRead below, so the two uses
  // must stay in step.
  for (const auto& [name, t, turns, notes] :
       {std::tuple{&o.first, &a, o.rotations, &notesA}, std::tuple{&o.second, &b, false, &notesB}}) {
    // A load can fail in two ways: here the input could not be loaded and the reason is in error;
    // below it was loaded but the reader refused it, and the reason is in its notes.
    if (!loadForMatching(*name, turns, *t, error, nullptr, notes)) {
      std::fprintf(stderr, "tavro match: %s: %s\n", shown(inputName(*name)).c_str(), shown(error).c_str());
      return kMatchError;
    }
    if (!isAccepted(t->outcome)) {
      std::fprintf(stderr, "tavro match: %s: %s: %s\n", shown(inputName(*name)).c_str(),
                   outcomeWithNumber(t->outcome).c_str(), notes->refusal.c_str());
      return kMatchError;
    }
  }
  // Checked after the inputs, so when both an input and the level are bad, the input is the one
  // reported.
  if (const std::string problem = checkSecurityLevel(o.level); !problem.empty()) {
    std::fprintf(stderr, "tavro match: %s\n", problem.c_str());
    return kMatchError;
  }
  MatchWorkspace workspace;
  const TemplateMatch m = matchRead(a, b, o.level, o.rotations, workspace);
  const char* decision = m.code == Status::ok ? "match" : m.code == Status::noMatch ? "no match" : "matcher error";
  if (o.json) {
    std::printf("%s\n", jsonText(json{{"first", inputName(o.first)}, {"second", inputName(o.second)}, {"level", o.level},
                             {"rotations", o.rotations}, {"code", toCode(m.code)}, {"decision", decision},
                             {"score", m.score}, {"first_outcome", static_cast<int>(m.first)},
                             {"first_format", outcomeName(m.first, a.set.damaged)},
                             {"second_outcome", static_cast<int>(m.second)},
                             {"second_format", outcomeName(m.second, b.set.damaged)},
                             {"first_converted_from", convertedFrom(notesA)},
                             {"second_converted_from", convertedFrom(notesB)}})
                             .c_str());
  } else {
    std::printf("%s at security level %d, score %u\n", decision, o.level, m.score);
    std::printf("  %s: %s%s\n", shown(inputName(o.first)).c_str(), outcomeWithNumber(m.first, a.set.damaged).c_str(),
                convertedText(notesA).c_str());
    std::printf("  %s: %s%s\n", shown(inputName(o.second)).c_str(), outcomeWithNumber(m.second, b.set.damaged).c_str(),
                convertedText(notesB).c_str());
  }
  if (m.code == Status::matcherError) return kMatchError;
  return m.code == Status::ok ? kMatchFound : kMatchNotFound;
}

}  // namespace tavro::cli
