#include "store/postgres_client.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace tavro::store::pq {
namespace {

// Read by the tests alone: a library name to load in place of the real one, to see the error
// of a machine without it.
constexpr const char* kTestLibraryVariable = "TAVRO_TEST_PQ_LIBRARY";

struct CloseLibrary {
  void operator()(void* handle) const { dlclose(handle); }
};

class Library {
 public:
  explicit Library(const std::string& name) : name_(name), handle_(dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_)
      throw std::runtime_error("PostgreSQL client library " + name + " not found: install " + kLibraryPackage);
    bind(api_.connectdb, "PQconnectdb");
    bind(api_.status, "PQstatus");
    bind(api_.setNoticeProcessor, "PQsetNoticeProcessor");
    bind(api_.transactionStatus, "PQtransactionStatus");
    bind(api_.errorMessage, "PQerrorMessage");
    bind(api_.finish, "PQfinish");
    bind(api_.exec, "PQexec");
    bind(api_.execParams, "PQexecParams");
    bind(api_.prepare, "PQprepare");
    bind(api_.execPrepared, "PQexecPrepared");
    bind(api_.resultStatus, "PQresultStatus");
    bind(api_.resultErrorField, "PQresultErrorField");
    bind(api_.ntuples, "PQntuples");
    bind(api_.getvalue, "PQgetvalue");
    bind(api_.getlength, "PQgetlength");
    bind(api_.getisnull, "PQgetisnull");
    bind(api_.cmdTuples, "PQcmdTuples");
    bind(api_.unescapeBytea, "PQunescapeBytea");
    bind(api_.freemem, "PQfreemem");
    bind(api_.clear, "PQclear");
  }

  [[nodiscard]] const Api& api() const { return api_; }

 private:
  template <typename Function>
  void bind(Function& slot, const char* symbol) {
    void* address = dlsym(handle_.get(), symbol);
    if (address == nullptr)
      throw std::runtime_error("PostgreSQL client library " + name_ + " lacks " + symbol + ": install " +
                               kLibraryPackage);
    slot = reinterpret_cast<Function>(address);
  }

  std::string name_;
  std::unique_ptr<void, CloseLibrary> handle_;
  Api api_{};
};

std::string libraryName() {
  const char* name = std::getenv(kTestLibraryVariable);
  return name != nullptr && *name != '\0' ? name : kLibraryName;
}

}  // namespace

const Api& api() {
  // A static whose construction throws is tried again on the next call.
  static const Library library(libraryName());
  return library.api();
}

}  // namespace tavro::store::pq
