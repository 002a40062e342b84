/*
 * Opens the SQLite library and keeps a table of pointers to the functions the back end calls. The
 * first api() constructs the static Client, which binds each pointer by name; from then on api()
 * only returns the table, so it is cheap enough to call at each SQLite operation. C++ guards the
 * static's construction, so threads that make the first call together still share one Client.
 */
#include "store/sqlite_client.h"

#include "store/shared_library.h"

namespace tavro::store::sq {
namespace {

// Read by the tests alone (see libraryName).
constexpr const char* kTestLibraryVariable = "TAVRO_TEST_SQLITE_LIBRARY";

class Client {
 public:
  // If one function is missing, bind() throws and the half-filled table is never returned to a
  // caller.
  Client() : library_(libraryName(kTestLibraryVariable, kLibraryName), "SQLite library", kLibraryPackage) {
    library_.bind(api_.bind_blob64, "sqlite3_bind_blob64");
    library_.bind(api_.bind_int64, "sqlite3_bind_int64");
    library_.bind(api_.bind_text, "sqlite3_bind_text");
    library_.bind(api_.busy_timeout, "sqlite3_busy_timeout");
    library_.bind(api_.changes, "sqlite3_changes");
    library_.bind(api_.clear_bindings, "sqlite3_clear_bindings");
    library_.bind(api_.close, "sqlite3_close");
    library_.bind(api_.column_blob, "sqlite3_column_blob");
    library_.bind(api_.column_bytes, "sqlite3_column_bytes");
    library_.bind(api_.column_int, "sqlite3_column_int");
    library_.bind(api_.column_int64, "sqlite3_column_int64");
    library_.bind(api_.column_text, "sqlite3_column_text");
    library_.bind(api_.column_type, "sqlite3_column_type");
    library_.bind(api_.errmsg, "sqlite3_errmsg");
    library_.bind(api_.exec, "sqlite3_exec");
    library_.bind(api_.extended_errcode, "sqlite3_extended_errcode");
    library_.bind(api_.extended_result_codes, "sqlite3_extended_result_codes");
    library_.bind(api_.finalize, "sqlite3_finalize");
    library_.bind(api_.get_autocommit, "sqlite3_get_autocommit");
    library_.bind(api_.open_v2, "sqlite3_open_v2");
    library_.bind(api_.prepare_v2, "sqlite3_prepare_v2");
    library_.bind(api_.reset, "sqlite3_reset");
    library_.bind(api_.step, "sqlite3_step");
  }
  [[nodiscard]] const Api& api() const { return api_; }

 private:
  // Must live as long as api_: the pointers there lead into the mapped library.
  SharedLibrary library_;
  Api api_{};
};

}  // namespace

const Api& api() {
  // A static whose construction throws is tried again on the next call.
  static const Client client;
  return client.api();
}

}  // namespace tavro::store::sq
