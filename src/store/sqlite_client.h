// The SQLite library, opened at run time on the first SQLite store, so that the tool's other
// commands do not map it. Its header gives the types and codes; the functions the back end
// calls are taken from the library by name. Internal to the store layer.
#pragma once

#include <sqlite3.h>

namespace tavro::store::sq {

// The library's soname, and the Debian package that ships it.
inline constexpr const char* kLibraryName = "libsqlite3.so.0";
inline constexpr const char* kLibraryPackage = "libsqlite3-0";

// The functions the back end calls, typed as the header declares them and named as the library
// names them less its prefix.
struct Api {
  decltype(&sqlite3_bind_blob64) bind_blob64;
  decltype(&sqlite3_bind_int64) bind_int64;
  decltype(&sqlite3_bind_text) bind_text;
  decltype(&sqlite3_busy_timeout) busy_timeout;
  decltype(&sqlite3_changes) changes;
  decltype(&sqlite3_clear_bindings) clear_bindings;
  decltype(&sqlite3_close) close;
  decltype(&sqlite3_column_blob) column_blob;
  decltype(&sqlite3_column_bytes) column_bytes;
  decltype(&sqlite3_column_int) column_int;
  decltype(&sqlite3_column_int64) column_int64;
  decltype(&sqlite3_column_text) column_text;
  decltype(&sqlite3_column_type) column_type;
  decltype(&sqlite3_errmsg) errmsg;
  decltype(&sqlite3_exec) exec;
  decltype(&sqlite3_extended_errcode) extended_errcode;
  decltype(&sqlite3_extended_result_codes) extended_result_codes;
  decltype(&sqlite3_finalize) finalize;
  decltype(&sqlite3_get_autocommit) get_autocommit;
  decltype(&sqlite3_open_v2) open_v2;
  decltype(&sqlite3_prepare_v2) prepare_v2;
  decltype(&sqlite3_reset) reset;
  decltype(&sqlite3_step) step;
};

// The library's functions, loaded on the first call and kept until exit. Throws
// std::runtime_error with a message to show ("... not found: install libsqlite3-0") when the
// library or one of its functions cannot be had; a later call tries again.
[[nodiscard]] const Api& api();

}  // namespace tavro::store::sq
