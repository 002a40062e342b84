/*
 * Opens a library with dlopen, looks its functions up with dlsym, and turns either failure into an
 * exception that names the package to install.
 */
#include "store/shared_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace tavro::store {

void SharedLibrary::Close::operator()(void* handle) const { dlclose(handle); }

// RTLD_NOW resolves the library's own references here, so one with a missing dependency fails at
// opening and not at a later call.
SharedLibrary::SharedLibrary(std::string name, std::string what, std::string package)
    : name_(std::move(name)), what_(std::move(what)), package_(std::move(package)),
      handle_(dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (!handle_) throw std::runtime_error(what_ + " " + name_ + " not found: install " + package_);
}

void* SharedLibrary::address(const char* symbol) const {
  void* found = dlsym(handle_.get(), symbol);
  if (found == nullptr)
    throw std::runtime_error(what_ + " " + name_ + " lacks " + symbol + ": install " + package_);
  return found;
}

std::string libraryName(const char* testVariable, const char* name) {
  const char* chosen = std::getenv(testVariable);
  return chosen != nullptr && *chosen != '\0' ? chosen : name;
}

}  // namespace tavro::store
