// The few file-system operations a template save needs beyond the C runtime's streams.
#pragma once

#include <string>

namespace tavro::files {

// A number that no other running process has: part of the name of a save's temporary file.
[[nodiscard]] unsigned long processId() noexcept;

// Whether `path` names something that exists and is not a regular file: a folder, a device, a
// pipe. Renaming a new file over it would replace the thing itself, so a save opens it directly.
[[nodiscard]] bool isSpecialFile(const char* path) noexcept;

// The file a save through `path` replaces: the end of the chain of symbolic links when `path` is
// one (so that the linked file gets the new bytes and the link stays, as when writing through
// it), else `path` itself. Empty when `path` is a link whose end cannot be resolved (a dangling
// link): the save then writes through it.
[[nodiscard]] std::string saveTarget(const char* path);

// Gives the file `to` the permission bits of the existing file `from`, so that a file replaced by a
// save stays as private as it was; nothing when `from` does not exist, or on Windows, where a new
// file takes its folder's permissions.
void copyPermissions(const char* from, const char* to) noexcept;

// Gives `from` the name `to` in one step, replacing a file `to` that exists; both are in the same
// folder. A reader of `to` sees either the old file or the new one, never a mixture. False, with
// both names as they were, when the system refuses.
[[nodiscard]] bool replaceFile(const char* from, const char* to) noexcept;

}  // namespace tavro::files
