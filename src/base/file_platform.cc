#include "base/file_platform.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#if defined(_WIN32)
#include <process.h>

// The one Windows API function the saves need, from kernel32.dll (which every program links).
// Declared here rather than through the system headers, which would bring in the whole API.
extern "C" __declspec(dllimport) int __stdcall MoveFileExA(const char* existing, const char* replacement,
                                                           unsigned long flags);
#else
#include <unistd.h>
#endif

namespace tavro::files {
namespace {

#if defined(_WIN32)
// MoveFileExA flags: replace a file of the new name; return only once the move is on the disk.
constexpr unsigned long kMoveReplaceExisting = 0x1;
constexpr unsigned long kMoveWriteThrough = 0x8;
#endif

}  // namespace

unsigned long processId() noexcept {
#if defined(_WIN32)
  return static_cast<unsigned long>(_getpid());
#else
  return static_cast<unsigned long>(getpid());
#endif
}

bool isSpecialFile(const char* path) noexcept {
#if defined(_WIN32)
  struct _stat info {};
  if (_stat(path, &info) != 0) return false;
  return (info.st_mode & _S_IFMT) != _S_IFREG;
#else
  struct stat info {};
  if (stat(path, &info) != 0) return false;
  return !S_ISREG(info.st_mode);
#endif
}

std::string saveTarget(const char* path) {
#if defined(_WIN32)
  return path;
#else
  struct stat info {};
  if (lstat(path, &info) != 0 || !S_ISLNK(info.st_mode)) return path;
  const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path, nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
#endif
}

void copyPermissions([[maybe_unused]] const char* from, [[maybe_unused]] const char* to) noexcept {
#if !defined(_WIN32)
  constexpr mode_t kPermissionBits = 07777;
  struct stat info {};
  if (stat(from, &info) == 0) chmod(to, info.st_mode & kPermissionBits);
#endif
}

bool replaceFile(const char* from, const char* to) noexcept {
#if defined(_WIN32)
  // The C runtime's rename refuses an existing target on Windows.
  return MoveFileExA(from, to, kMoveReplaceExisting | kMoveWriteThrough) != 0;
#else
  return std::rename(from, to) == 0;
#endif
}

}  // namespace tavro::files
