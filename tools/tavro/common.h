// What the tool's subcommands share: folders made, templates loaded (an image in place of a
// template is extracted first).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavro/tavro.h"

namespace tavro::cli {

// Creates the folder (and its parents); false with the reason reported when it cannot be had.
bool makeFolder(const char* command, const std::string& dir);

// A template file's bytes, read and refused as the library's loads read and refuse it.
bool readTemplateBytes(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error);

// The minutiae of a template file (or image) and the reader's outcome, for the subcommands that
// need the set alone; false,
// with the reason printed after "tavro COMMAND: PATH: ", when it cannot be loaded or the reader
// refuses it.
bool readSetFrom(const char* command, const std::string& path, MinutiaSet& set,
                 ReaderOutcome& outcome);

// A template file (or image) read once into a match-ready set; false when it cannot be loaded.
// A template the reader refuses still comes back, with its outcome.
bool loadForMatching(const std::string& path, bool withTurns, ReadTemplate& t, std::string& error);

}  // namespace tavro::cli
