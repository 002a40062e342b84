// A shared library opened at run time (dlopen) and the functions taken from it, for the database
// client libraries the tool maps only when a store of theirs is opened; internal to the store
// layer.
#pragma once

#include <memory>
#include <string>

namespace tavro::store {

class SharedLibrary {
 public:
  // Opens the library `name` (a soname), or throws std::runtime_error "<what> <name> not
  // found: install <package>".
  SharedLibrary(std::string name, std::string what, std::string package);

  // Sets `slot` to the library's function `symbol`, or throws as above, naming the function.
  template <typename Function>
  void bind(Function& slot, const char* symbol) const {
    slot = reinterpret_cast<Function>(address(symbol));
  }

 private:
  [[nodiscard]] void* address(const char* symbol) const;

  struct Close {
    void operator()(void* handle) const;
  };
  std::string name_, what_, package_;
  std::unique_ptr<void, Close> handle_;
};

// The soname to open: `name`, or the value of the environment variable `testVariable` where
// the tests set it, to see the error of a machine without the library.
[[nodiscard]] std::string libraryName(const char* testVariable, const char* name);

}  // namespace tavro::store
